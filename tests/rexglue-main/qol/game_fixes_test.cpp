/*
 * Runs two hooks over hand-built guest memory, with doubles in place of the game functions they
 * wrap, then checks the registers the doubles saw, the memory and the log. One hook narrows a draw
 * to the candidates that can play; the other remembers a machine-gun track and puts it into later
 * heads-up nodes. The function at 0x82E5C2F8 serves both, as the probe of the first and as the
 * wrapped call of the second. The remembered track, the log limits and the switches outlast a
 * single test, so test order matters.
 */
#include <gtest/gtest.h>
#include <rex/kernel.h>
#include <rex/translated.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "qol/qol_fixes.h"
#include "toolkit/guest_access.h"

// The dialogue-branch and machine-gun callout fixes with their switches on (no settings
// file), and in a process of their own with both switched off.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

// The return address the draw hook acts on; a call returning 4 bytes further on already passes
// through unchanged.
constexpr uint32_t kDialogueCall = 0x82E627F4;
constexpr uint32_t kStackTop = 0x7000F000;
constexpr uint32_t kConversation = 0x84282420;
constexpr uint32_t kContainer = 0x842822A8;

// Slot-0 functions of the candidates' type tables, found through the lookup table behind
// the image (or the dispatcher), each answering one type descriptor.
constexpr uint32_t kConversationTypeFunction = 0x82D00000;
constexpr uint32_t kContainerTypeFunction = 0x82D00010;
constexpr uint32_t kOtherTypeFunction = 0x82D00020;
// Gets no entry, but its place lies on the page committed for the three above, so it reads as
// null.
constexpr uint32_t kUnlistedFunction = 0x82D00030;
// Its entry would be at 0x84640000, on a page the fixture does not commit.
constexpr uint32_t kDispatcherOnlyFunction = 0x82E00000;

// The table has an 8-byte host pointer for each 4-byte instruction, hence twice the code offset:
// 0x82D00000 lies 0x50000 past the start, so its entry is at 0x843A0000 + 0xA0000 = 0x84440000.
uint32_t TableEntry(uint32_t function) { return 0x843A0000 + 2 * (function - 0x82CB0000); }

void AnswerConversation(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = kConversation; }
void AnswerContainer(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = kContainer; }
// Answers a descriptor equal to neither of the two above, which makes the candidate one of another
// type.
void AnswerOther(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0x84280000; }

// Common ground for both hooks: a stack, type functions reachable through the lookup table, and
// programmed doubles. The hooks find the type functions by guest address, so the table entries
// must be in place before a test calls a hook.
class QolGuest : public testing::Test {
 protected:
  QolGuest() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    guest_.Commit(kStackTop - 0x10000, 0x11000);
    // One page is enough: the entries of the functions from 0x82D00000 on lie 0x20 bytes apart.
    guest_.Commit(TableEntry(kConversationTypeFunction), 0x1000);
    WriteHostPointer(TableEntry(kConversationTypeFunction), AnswerConversation);
    WriteHostPointer(TableEntry(kContainerTypeFunction), AnswerContainer);
    WriteHostPointer(TableEntry(kOtherTypeFunction), AnswerOther);
    // Returns the lower bound plus a chosen offset and ignores r5, so a wrong upper bound does not
    // show in the result; tests read it from the recorded call.
    FindDouble(0x82DA6198)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = ctx.r4.u64 + game_draw_; });
    FindDouble(0x82E5C2F8)->Program();
  }
  // The doubles are looked up by address and are not members, so a program left in them would keep
  // a dangling this.
  ~QolGuest() override {
    FindDouble(0x82DA6198)->Reset();
    FindDouble(0x82E5C2F8)->Reset();
  }

  void WriteHostPointer(uint32_t address, GuestFunction function) {
    const auto value = reinterpret_cast<uintptr_t>(function);
    // Low byte first, the order in which a little-endian host loads a pointer.
    for (int i = 0; i < 8; ++i) guest_.WriteU8(address + i, static_cast<uint8_t>(value >> (8 * i)));
  }

  GuestMemory guest_;
  GuestObjects objects_;
  fixtures::LogCapture log_;
  uint32_t game_draw_ = 0;
};

// Dialogue candidates: a conversation the game's probe accepts or refuses, a container
// the probe accepts or refuses whose list for that answer is empty or not, an object of
// another type.
enum class Shape { kPlayable, kSilent, kContainerPlayable, kContainerSilent, kContainerRefusedPlayable, kOther, kNull };

// Builds arrays of candidates and draws over them. The probe double answers from accepted_, which
// Candidate fills, so a shape fixes both the memory the hook reads and the answer it gets.
class DialogueBranch : public QolGuest {
 protected:
  DialogueBranch() {
    FindDouble(0x82E5C2F8)->Program([this](PPCContext& ctx, uint8_t*) {
      // r4 points to a word that holds candidate + 12, so taking 12 off gives the candidate back.
      const uint32_t candidate = guest_.ReadU32(ctx.r4.u32) - 12;
      // Only the low byte is the answer. The set upper bits make a refusal nonzero as a whole
      // register, so a hook that tested all of r3 would take each candidate as playable.
      ctx.r3.u64 = 0xFFFFFF00u | (accepted_[candidate] ? 1u : 0u);
    });
  }

  uint32_t TypeTable(uint32_t function) {
    const uint32_t table = objects_.Allocate(16);
    guest_.WriteU32(table, function);
    return table;
  }

  uint32_t Candidate(Shape shape) {
    if (shape == Shape::kNull) return 0;
    const uint32_t candidate = objects_.Allocate(32);
    const bool refused_playable = shape == Shape::kContainerRefusedPlayable;
    const bool container = shape == Shape::kContainerPlayable || shape == Shape::kContainerSilent || refused_playable;
    const uint32_t function = shape == Shape::kOther ? kOtherTypeFunction
                              : container            ? kContainerTypeFunction
                                                     : kConversationTypeFunction;
    guest_.WriteU32(candidate, TypeTable(function));
    // Made from the candidate's address, so the probe test can tell that r5 was read from this
    // candidate.
    guest_.WriteU32(candidate + 28, 0x5A5A0000 + candidate % 0x10000);
    // False for a container of the refused but playable kind too: there the probe says no, and the
    // other list decides.
    accepted_[candidate] = shape == Shape::kPlayable || shape == Shape::kContainerPlayable;
    // Accepted containers play the list at +20, refused ones the one at +24.
    const std::vector<uint32_t> full = {1};
    // A silent container still has a full list at +20, but the probe refuses it and its list at
    // +24 is empty. Looking at +20 without regard to the answer would make it playable.
    guest_.WriteU32(candidate + 20, objects_.Array(refused_playable ? std::vector<uint32_t>{} : full));
    guest_.WriteU32(candidate + 24, objects_.Array(refused_playable ? full : std::vector<uint32_t>{}));
    return candidate;
  }

  // The candidate array, with a playable decoy right after its last element that its
  // count word leaves out.
  uint32_t Candidates(const std::vector<Shape>& shapes) {
    std::vector<uint32_t> addresses;
    for (const Shape shape : shapes) addresses.push_back(Candidate(shape));
    // The decoy: a hook that reads one element too many counts one more playable candidate, and
    // the upper bound goes wrong.
    addresses.push_back(Candidate(Shape::kPlayable));
    const uint32_t array = objects_.Array(addresses);
    // The count is the word just before the first element. It is set to the shapes alone, so that
    // the decoy stays outside.
    guest_.WriteU32(array - 4, static_cast<uint32_t>(shapes.size()));
    return array;
  }

  // Registers as the hook expects them at the dialogue call: bounds 0 to count - 1 in r4 and r5,
  // both inclusive, a nonzero owner in r25, the array in r30 and the node, which the log line
  // prints, in r31. The count must be at least 1, or r5 wraps.
  PPCContext DrawContext(uint32_t array, uint32_t count) {
    PPCContext ctx{};
    ctx.lr = kDialogueCall;
    ctx.r1.u64 = kStackTop;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = count - 1;
    ctx.r25.u64 = 0x40001234;
    ctx.r30.u64 = array;
    ctx.r31.u64 = 0x4000ABCD;
    return ctx;
  }

  // The index the hook returns for a game draw over the candidates.
  uint32_t Draw(const std::vector<Shape>& shapes, uint32_t game_draw) {
    game_draw_ = game_draw;
    PPCContext ctx = DrawContext(Candidates(shapes), static_cast<uint32_t>(shapes.size()));
    sub_82DA6198(ctx, guest_.base());
    return ctx.r3.u32;
  }

  // The bound as the game function received it, after any change by the hook.
  uint32_t GameUpperBound() const { return FindDouble(0x82DA6198)->calls().back().r5.u32; }

  std::map<uint32_t, bool> accepted_;
};

TEST(PlayableFlags, NthPlayableIndex) {
  struct Case {
    std::vector<bool> flags;
    uint32_t n;
    int index;
  };
  // n counts the playable entries from zero: in false, true, false, true, n = 1 gives index 3. The
  // result is -1 when n is too large, but also when the flags are all true or all false, since
  // then the game's own draw can stand.
  const Case cases[] = {
      {{true, false, true}, 0, 0},        {{true, false, true}, 1, 2}, {{false, false, true}, 0, 2},
      {{true, false, true}, 2, -1},       {{true, true, true}, 0, -1}, {{false, false}, 0, -1},
      {{false, true, false, true}, 1, 3},
  };
  for (const Case& c : cases) {
    qol::PlayableFlags flags;
    flags.count = static_cast<uint32_t>(c.flags.size());
    for (size_t i = 0; i < c.flags.size(); ++i) flags.bits[i] = c.flags[i];
    EXPECT_EQ(qol::NthPlayableIndex(flags, c.n), c.index) << c.n;
  }
}

TEST_F(DialogueBranch, DrawFallsOnlyOnPlayableCandidates) {
  struct Case {
    std::vector<Shape> shapes;
    uint32_t game_draw;
    // One less than the number of playable candidates when some are silent and some not; otherwise
    // the game's own bound.
    uint32_t upper_bound;  // r5 the game saw
    uint32_t chosen;
  };
  using enum Shape;
  // Sixteen candidates, the most the fix takes, with the playable one last: the bound falls from
  // 15 to 0 and draw 0 becomes index 15.
  std::vector<Shape> sixteen(15, kSilent);
  sixteen.push_back(kPlayable);
  // With playable, silent, playable the bound is 1, and a draw of 1 means the second playable one,
  // index 2. When none can play, the draw stands as it is. A null counts as silent and an object
  // of another type as playable, so null, silent, other, playable with draw 1 gives 3.
  const Case cases[] = {
      {sixteen, 0, 0, 15},
      {{kPlayable, kPlayable, kPlayable}, 2, 2, 2},
      {{kSilent, kSilent, kSilent}, 1, 2, 1},
      {{kSilent, kSilent, kPlayable}, 0, 0, 2},
      {{kPlayable, kSilent, kPlayable}, 1, 1, 2},
      {{kPlayable, kSilent, kPlayable}, 0, 1, 0},
      {{kContainerSilent, kContainerPlayable}, 0, 0, 1},
      {{kContainerRefusedPlayable, kSilent}, 0, 0, 0},
      {{kOther, kNull}, 0, 0, 0},
      {{kNull, kSilent, kOther, kPlayable}, 1, 1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Draw(c.shapes, c.game_draw), c.chosen) << c.shapes.size() << " " << c.game_draw;
    EXPECT_EQ(GameUpperBound(), c.upper_bound);
  }
}

TEST_F(DialogueBranch, TheLowestStackTheFixTakes) {
  game_draw_ = 0;
  PPCContext ctx = DrawContext(Candidates({Shape::kNull, Shape::kOther}), 2);
  // The smallest accepted stack pointer; 4095 is refused in a later test. The bound of 0 and the
  // index of 1 below show that the fix ran: the null was left out and the object of another type
  // kept.
  ctx.r1.u64 = 4096;
  sub_82DA6198(ctx, guest_.base());
  EXPECT_EQ(GameUpperBound(), 0u);
  EXPECT_EQ(ctx.r3.u32, 1u);
}

TEST_F(DialogueBranch, LogsDrawsWithSilentCandidatesOnly) {
  // Nothing is silent here, so there is no line.
  Draw({Shape::kPlayable, Shape::kPlayable}, 1);
  EXPECT_EQ(log_.Count("QZ7_QOL_DIALOG_BRANCH"), 0u);
  // Nothing can play, so the line reports the draw unchanged (adjusted=false), while the next call
  // moves draw 0 to index 1.
  Draw({Shape::kSilent, Shape::kSilent}, 1);
  Draw({Shape::kNull, Shape::kOther, Shape::kSilent}, 0);
  std::vector<std::string> lines = log_.texts();
  // Keeps only the draw lines, whatever else has been logged so far.
  std::erase_if(lines, [](const std::string& line) { return !line.starts_with("QZ7_QOL_DIALOG_BRANCH"); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      "QZ7_QOL_DIALOG_BRANCH node=4000ABCD candidates=2 playable=0 draw=1 chosen=1 adjusted=false "))
      << lines[0];
  EXPECT_NE(lines[0].find(":conversation:silent"), std::string::npos);
  EXPECT_NE(lines[1].find("playable=1 draw=0 chosen=1 adjusted=true 00000000:other:silent "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(":other:playable "), std::string::npos);
}

TEST_F(DialogueBranch, ProbeRunsTheGameTestBelowTheStackAndKeepsTheRegisters) {
  const uint32_t candidate = Candidate(Shape::kPlayable);
  PPCContext ctx = DrawContext(0, 1);
  // Marks in r3 and f1, two registers the probe loads for its own call and so has to put back.
  ctx.r3.u64 = 0x1111;
  ctx.f1.f64 = 2.5;
  const PPCContext before = ctx;
  EXPECT_TRUE(qol::ProbeConversationPlayable(ctx, guest_.base(), 0x40005678, candidate));
  // Compares the whole context byte by byte, so a change to any register fails.
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0);
  const PPCContext call = FindDouble(0x82E5C2F8)->calls().back();
  // The probe's frame starts 768 bytes below the caller's stack pointer, while its scratch word
  // sits 32 bytes below it. That word holds candidate + 12, and r4 passes its address.
  EXPECT_EQ(call.r1.u32, kStackTop - 768);
  EXPECT_EQ(call.r3.u32, 0x40005678u);
  EXPECT_EQ(call.r4.u32, kStackTop - 32);
  EXPECT_EQ(guest_.ReadU32(kStackTop - 32), candidate + 12);
  EXPECT_EQ(call.r5.u32, guest_.ReadU32(candidate + 28));
  EXPECT_EQ(call.f1.f64, 1e30);
}

TEST_F(DialogueBranch, StackThatCannotTakeTheScratchWordCountsAsPlayable) {
  const uint32_t candidate = Candidate(Shape::kSilent);
  // The page just below the stack top holds the scratch word at kStackTop - 32, so the store
  // cannot succeed.
  guest_.Protect(kStackTop - 0x1000, 0x1000, PageAccess::kReadOnly);
  PPCContext ctx = DrawContext(0, 1);
  // The candidate is silent, so true can only come from the fallback; the call count confirms that
  // the game's test never ran.
  EXPECT_TRUE(qol::ProbeConversationPlayable(ctx, guest_.base(), 0x40005678, candidate));
  EXPECT_EQ(FindDouble(0x82E5C2F8)->call_count(), 0u);
}

TEST_F(DialogueBranch, OtherCallsRunTheGameFunctionUnchanged) {
  // With the fix at work, a draw of 0 would give bound 1 and index 1 here, so an unchanged bound
  // and result prove that a case passed through.
  const uint32_t array = Candidates({Shape::kSilent, Shape::kPlayable, Shape::kPlayable});
  struct Case {
    const char* what;
    void (*change)(PPCContext&);
  };
  // Each case breaks a single condition of an otherwise valid call. With r5 at 1 the registers say
  // two candidates while the count word says three.
  const Case cases[] = {
      {"other caller", [](PPCContext& ctx) { ctx.lr = kDialogueCall + 4; }},
      {"r4 not 0", [](PPCContext& ctx) { ctx.r4.u64 = 1; }},
      {"r5 of 0", [](PPCContext& ctx) { ctx.r5.u64 = 0; }},
      {"r5 of 16", [](PPCContext& ctx) { ctx.r5.u64 = 16; }},
      {"count word differs", [](PPCContext& ctx) { ctx.r5.u64 = 1; }},
      {"no owner", [](PPCContext& ctx) { ctx.r25.u64 = 0; }},
      {"no array", [](PPCContext& ctx) { ctx.r30.u64 = 0; }},
      {"low stack", [](PPCContext& ctx) { ctx.r1.u64 = 4095; }},
  };
  for (const Case& c : cases) {
    PPCContext ctx = DrawContext(array, 3);
    c.change(ctx);
    const PPCContext before = ctx;
    game_draw_ = 0;
    sub_82DA6198(ctx, guest_.base());
    EXPECT_EQ(FindDouble(0x82DA6198)->calls().back().r5.u64, before.r5.u64) << c.what;
    // With game_draw_ at 0 the double returns r4 itself, which is 1 in the case that changes r4.
    EXPECT_EQ(ctx.r3.u64, before.r4.u64) << c.what;
  }
  // The bounds, with count words that match them: one candidate and seventeen.
  for (const uint32_t count : {1u, 17u}) {
    // These candidates are all silent, so the bound would stay the same even if the fix ran; the
    // probe count of 0 below is what shows that it did not.
    PPCContext ctx = DrawContext(Candidates(std::vector<Shape>(count, Shape::kSilent)), count);
    sub_82DA6198(ctx, guest_.base());
    EXPECT_EQ(FindDouble(0x82DA6198)->calls().back().r5.u32, count - 1);
  }
  // One game call for each hook call: the eight cases and the two counts.
  EXPECT_EQ(FindDouble(0x82DA6198)->call_count(), std::size(cases) + 2);
  EXPECT_EQ(FindDouble(0x82E5C2F8)->call_count(), 0u);
  EXPECT_EQ(log_.Count("QZ7_QOL_DIALOG_BRANCH"), 0u);
}

TEST_F(DialogueBranch, UninspectableTypeTablesCountAsOtherAndPlayable) {
  // Each candidate would be a silent conversation, were its type found.
  const auto candidate_with_slot0 = [&](uint32_t slot0) {
    const uint32_t candidate = Candidate(Shape::kSilent);
    guest_.WriteU32(guest_.ReadU32(candidate), slot0);
    return candidate;
  };
  // The first function past the code has an entry that answers a type.
  const uint32_t past_the_code = 0x82CB0000 + 0x13AF260;
  // The entry exists and would answer conversation, so only the upper limit of the code range can
  // turn this function away.
  guest_.Commit(TableEntry(past_the_code) & ~0xFFFu, 0x1000);
  WriteHostPointer(TableEntry(past_the_code), AnswerConversation);
  // Rounding up inside 0x2000 bytes leaves one whole page within the allocation, so the protection
  // touches no other object.
  const uint32_t unreadable = (objects_.Allocate(0x2000) + 0x1000) & ~0xFFFu;
  guest_.Protect(unreadable, 0x1000, PageAccess::kNoAccess);
  // Readability answers are cached for a time; moving the clock on makes the new protection count.
  fixtures::ManualClock::Advance(1000);
  const uint32_t on_unreadable_table = Candidate(Shape::kSilent);
  guest_.WriteU32(on_unreadable_table, unreadable);
  const std::vector<uint32_t> candidates = {
      candidate_with_slot0(kConversationTypeFunction + 2),  // misaligned: its entry would straddle two
      candidate_with_slot0(kUnlistedFunction),              // null entry, unknown to the runtime
      candidate_with_slot0(0x82CA0000),                     // below the code
      candidate_with_slot0(past_the_code),
      on_unreadable_table,
      candidate_with_slot0(kDispatcherOnlyFunction),  // entry on a page never committed
  };
  game_draw_ = 0;
  PPCContext ctx = DrawContext(objects_.Array(candidates), static_cast<uint32_t>(candidates.size()));
  sub_82DA6198(ctx, guest_.base());
  // No probe and no log line together mean that none of the six was taken as a silent
  // conversation.
  EXPECT_EQ(FindDouble(0x82E5C2F8)->call_count(), 0u);
  EXPECT_EQ(log_.Count("QZ7_QOL_DIALOG_BRANCH"), 0u) << log_.texts().front();
}

TEST_F(DialogueBranch, EntryOnAnUncommittedPageIsResolvedByTheRuntime) {
  static GuestFunctionEntry table[] = {{kDispatcherOnlyFunction, 0, AnswerConversation}, {0, 0, nullptr}};
  // Registers the function that the test above found unknown, so this time its type can be found
  // although the table page is missing.
  guest_.runtime().function_dispatcher()->RegisterModule(
      "dialogue_test", PPCImageInfo{0x82E00000, 0x100, 0x82E00000, 0x100, table, 0, nullptr, 0});
  const uint32_t candidate = Candidate(Shape::kSilent);
  guest_.WriteU32(guest_.ReadU32(candidate), kDispatcherOnlyFunction);
  PPCContext ctx = DrawContext(objects_.Array({candidate, Candidate(Shape::kPlayable)}), 2);
  game_draw_ = 0;
  sub_82DA6198(ctx, guest_.base());
  // Draw 0 moves to index 1 only if the first candidate was recognised as a conversation and
  // probed.
  EXPECT_EQ(ctx.r3.u32, 1u);
  EXPECT_TRUE(log_.Contains(fmt::format(" {:08X}:conversation:silent", candidate)));
  // Takes the function out again, as other tests count on it being unknown.
  guest_.runtime().function_dispatcher()->UnregisterModule("dialogue_test");
}

TEST_F(DialogueBranch, AfterTheFirst256LoggedDrawsStillAdjustsSilently) {
  const uint32_t array = Candidates({Shape::kSilent, Shape::kPlayable});
  // 300 draws go past the limit of 256 lines even when no earlier test has used up a part of it.
  for (int i = 0; i < 300; ++i) {
    PPCContext ctx = DrawContext(array, 2);
    game_draw_ = 0;
    sub_82DA6198(ctx, guest_.base());
    ASSERT_EQ(ctx.r3.u32, 1u);
  }
  // At most, not exactly: the limit holds for the process, and earlier draws may have spent some
  // of it.
  EXPECT_LE(log_.Count("QZ7_QOL_DIALOG_BRANCH"), 256u);
  PPCContext ctx = DrawContext(array, 2);
  log_.Clear();
  sub_82DA6198(ctx, guest_.base());
  EXPECT_EQ(ctx.r3.u32, 1u);
  EXPECT_EQ(log_.Count("QZ7_QOL_DIALOG_BRANCH"), 0u);
}

// Conversation nodes with tracks whose clip chains end in names.
class MachineGunCallout : public QolGuest {
 protected:
  MachineGunCallout() = default;

  uint32_t Track(std::string_view name) { return fixtures::ConversationTrack(objects_, name); }
  uint32_t Node(const std::vector<uint32_t>& tracks) { return fixtures::ConversationNode(objects_, tracks); }
  void Play(uint32_t node) {
    // The game function gets the address of a word holding node + 12, the same form the probe uses
    // for a candidate.
    guest_.WriteU32(holder_, node + 12);
    PPCContext ctx{};
    ctx.r4.u64 = holder_;
    const uint64_t calls = FindDouble(0x82E5C2F8)->call_count();
    sub_82E5C2F8(ctx, guest_.base());
    // The hook must call the game function once per node, whether it swaps a track or not. ASSERT
    // returns from the function it stands in, so Play has to be void.
    ASSERT_EQ(FindDouble(0x82E5C2F8)->call_count(), calls + 1);
  }
  // The word at node + 40 leads to the track list; its first element is the one a swap replaces.
  uint32_t FirstTrack(uint32_t node) { return guest_.ReadU32(guest_.ReadU32(node + 40)); }
  // Where the track's name string lies.
  uint32_t ClipName(uint32_t track) {
    // The chain runs from track + 24 to a list, its first element, that element's list at +12, the
    // first clip there and the string address at clip + 8.
    const uint32_t clips = guest_.ReadU32(guest_.ReadU32(track + 24));
    return guest_.ReadU32(guest_.ReadU32(guest_.ReadU32(clips + 12)) + 8);
  }

  // The two names differ in case on purpose: the hook has to find its words in either.
  uint32_t HeadsUp() { return Track("VO_OS_08_02_01_Alpha_Heads_Up"); }
  uint32_t MachineGun() { return Track("vo_os_08_02_bravo_mounted_machine_gun_07"); }

  uint32_t holder_ = kStackTop - 0x100;  // the word holding node + 12, away from the nodes
};

// The remembered track lives for the process: the cases run in this order in one test.
TEST_F(MachineGunCallout, HeadsUpNodesPlayTheLastMachineGunTrackSeen) {
  const uint32_t early_heads_up = Node({HeadsUp()});
  Play(early_heads_up);
  // Kept from before the swap, because the log line has to name the old track.
  const uint32_t heads_up_track = FirstTrack(early_heads_up);
  // The byte at +64 starts at 1 and goes to 0 with a swap, so it tells whether one happened.
  EXPECT_EQ(guest_.ReadU8(early_heads_up + 64), 1) << "no machine-gun track seen yet";

  const uint32_t first_gun = MachineGun();
  const uint32_t second_gun = Track("VO_OS_08_02_BRAVO_MOUNTED_MACHINE_GUN_09");
  Play(Node({Track("vo_other"), first_gun, second_gun}));

  // Has a second track besides the heads-up one, and such a node is left alone.
  const uint32_t two_tracks = Node({HeadsUp(), Track("vo_other")});
  Play(two_tracks);
  EXPECT_NE(FirstTrack(two_tracks), second_gun);

  // The same node as at the start: with a track remembered by now, it is swapped this time.
  Play(early_heads_up);
  EXPECT_EQ(FirstTrack(early_heads_up), second_gun) << "the later machine-gun track wins";
  EXPECT_EQ(guest_.ReadU8(early_heads_up + 64), 0);
  EXPECT_EQ(log_.Count("QZ7_QOL_MG_CALLOUT"), 1u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_QOL_MG_CALLOUT node={:08X} track {:08X} -> {:08X} "
                                "(VO_OS_08_02_BRAVO_MOUNTED_MACHINE_GUN_09)",
                                early_heads_up, heads_up_track, second_gun)));

  log_.Clear();
  Play(early_heads_up);
  EXPECT_EQ(log_.Count("QZ7_QOL_MG_CALLOUT"), 0u) << "a node already holding the track";

  // A node that cannot be written is skipped without a log line, and its track stays.
  const uint32_t read_only = Node({HeadsUp()});
  // Fills the space behind the node, since the protection below covers two pages.
  objects_.Allocate(0x2000);
  guest_.Protect(read_only & ~0xFFFu, 0x2000, PageAccess::kReadOnly);
  Play(read_only);
  guest_.Protect(read_only & ~0xFFFu, 0x2000, PageAccess::kReadWrite);
  EXPECT_EQ(log_.Count("QZ7_QOL_MG_CALLOUT"), 0u);
  EXPECT_NE(FirstTrack(read_only), second_gun);

  // The remembered track's memory reused by an object of another name: forgotten.
  guest_.WriteString(ClipName(second_gun), "x");
  const uint32_t later = Node({HeadsUp()});
  Play(later);
  EXPECT_NE(FirstTrack(later), second_gun);
  // The right name is back at the same address, yet the track stays forgotten: only playing a node
  // that holds it can bring it back.
  guest_.WriteString(ClipName(second_gun), "vo_os_08_02_bravo_mounted_machine_gun");
  Play(later);
  EXPECT_NE(FirstTrack(later), second_gun) << "forgotten for good";
}

// A node's tracks are searched up to its count (at most 8): a machine-gun track right
// after the last one is not the node's.
TEST_F(MachineGunCallout, OnlyTheNodesOwnTracksAreSearchedUpToEight) {
  const uint32_t decoyed = Node({Track("vo_other"), Track("vo_other"), MachineGun()});
  // The list holds three tracks but its count word now says two, which leaves the machine-gun
  // track just outside.
  guest_.WriteU32(guest_.ReadU32(decoyed + 40) - 4, 2);
  Play(decoyed);
  const uint32_t heads_up = Node({HeadsUp()});
  const uint32_t heads_up_track = FirstTrack(heads_up);
  Play(heads_up);
  // Holds only if no track was remembered before, which is how the test above leaves the process.
  EXPECT_EQ(FirstTrack(heads_up), heads_up_track);
  const uint32_t gun = MachineGun();
  // Seven others put the machine-gun track at index 7, the last place searched.
  std::vector<uint32_t> eight(7, Track("vo_other"));
  eight.push_back(gun);
  Play(Node(eight));
  Play(heads_up);
  EXPECT_EQ(FirstTrack(heads_up), gun);
}

TEST_F(MachineGunCallout, TrackNamesFollowTheWholeChain) {
  const uint32_t track = MachineGun();
  EXPECT_EQ(qol::ConversationTrackName(guest_.base(), track), "vo_os_08_02_bravo_mounted_machine_gun_07");
  const uint32_t clips = guest_.ReadU32(guest_.ReadU32(track + 24));
  const uint32_t clip = guest_.ReadU32(guest_.ReadU32(clips + 12));
  // One word to overwrite and the bad value it gets.
  struct Break {
    uint32_t address;
    uint32_t value;
  };
  // Wrong type words, null pointers and counts of 0 or 17, spread over the chain. Each must give
  // an empty name and not a partly followed chain.
  const Break breaks[] = {
      {track, 0x82A1CC79},
      {guest_.ReadU32(track + 24) - 4, 0},
      {guest_.ReadU32(track + 24) - 4, 17},
      {clips, 0},
      {guest_.ReadU32(clips + 12) - 4, 0},
      {clip, 0x82A1CDC0},
      {clip + 8, 0},
      {track + 24, 0},
  };
  for (const Break& b : breaks) {
    const uint32_t kept = guest_.ReadU32(b.address);
    guest_.WriteU32(b.address, b.value);
    EXPECT_EQ(qol::ConversationTrackName(guest_.base(), track), "") << std::hex << b.address;
    // Puts the word back, so that each break is tested alone.
    guest_.WriteU32(b.address, kept);
  }
  // Lists exactly at their cap of 16 elements still lead to the name.
  for (const uint32_t count_word : {guest_.ReadU32(track + 24) - 4, guest_.ReadU32(clips + 12) - 4}) {
    const uint32_t kept = guest_.ReadU32(count_word);
    // The list has fewer elements than the count claims, but the name hangs on the first one; 16
    // passes where 17 was refused.
    guest_.WriteU32(count_word, 16);
    EXPECT_EQ(qol::ConversationTrackName(guest_.base(), track), "vo_os_08_02_bravo_mounted_machine_gun_07");
    guest_.WriteU32(count_word, kept);
  }
  EXPECT_FALSE(qol::ConversationTrackName(guest_.base(), track).empty());
}

// The game's conversation data lies in its heap and image: a chain word that leads below
// 0x40000000 or to 0xE0000000 and above reads as 0 there, however readable that memory is.
TEST_F(MachineGunCallout, TrackNamesAreNotFollowedOutOfTheGameHeapAndImage) {
  const uint32_t track = MachineGun();
  const uint32_t clips = guest_.ReadU32(guest_.ReadU32(track + 24));
  // One window ends below 0x40000000, the other starts above 0xE0000000.
  for (const uint32_t window : {0x3FFF0000u, 0xE0010000u}) {
    SCOPED_TRACE(window);
    GuestObjects outside(guest_, window, 0x1000);
    // A valid list that leads to the same clips, so its place in memory is the only thing wrong
    // with it.
    guest_.WriteU32(track + 24, outside.Array({clips}));
    EXPECT_EQ(qol::ConversationTrackName(guest_.base(), track), "");
  }
  // The same list inside the heap gives the name again, which rules out damage to the rest of the
  // chain.
  guest_.WriteU32(track + 24, objects_.Array({clips}));
  EXPECT_EQ(qol::ConversationTrackName(guest_.base(), track), "vo_os_08_02_bravo_mounted_machine_gun_07");
}

TEST_F(MachineGunCallout, CStringsAndLowerCaseSearch) {
  const uint32_t text = objects_.String("Vo_Os_08");
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), text), "Vo_Os_08");
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), text + 3), "Os_08");
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), 0), "");
  // Bytes from 0x20 to 0x7E are accepted, so 0x7F and 0x1F each void the whole string and not just
  // its end.
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), objects_.String("bad\x7F")), "");
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), objects_.String("bad\x1F")), "");
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), objects_.String("a b~")), "a b~");
  // 159 characters are the longest accepted text; one more gives an empty string, not a cut one.
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), objects_.String(std::string(159, 'a'))), std::string(159, 'a'));
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), objects_.String(std::string(160, 'a'))), "");
  // A string running into an unreadable page ends there.
  const uint32_t page = (objects_.Allocate(0x3000) + 0x1000) & ~0xFFFu;
  // Three letters up to the last byte of the page, with no terminator, so the next read falls on
  // the protected page.
  guest_.WriteBytes(page + 0x1000 - 3, "abc");
  guest_.Protect(page + 0x1000, 0x1000, PageAccess::kNoAccess);
  fixtures::ManualClock::Advance(1000);  // past the readability answers cached before
  EXPECT_EQ(qol::ReadGuestCString(guest_.base(), page + 0x1000 - 3), "abc");
  // Two of the word's four bytes are unreadable, and that makes the whole word 0.
  EXPECT_EQ(ReadUsableGuestWordOrZero(guest_.base(), page + 0x1000 - 2), 0u);
  EXPECT_EQ(ReadUsableGuestWordOrZero(guest_.base(), 0x3FFFFFFC), 0u);
  // The word starts inside the allowed range but its last two bytes lie at 0xE0000000 and above.
  EXPECT_EQ(ReadUsableGuestWordOrZero(guest_.base(), 0xDFFFFFFE), 0u);

  EXPECT_TRUE(qol::ContainsLower("VO_Heads_Up", "heads_up"));
  EXPECT_FALSE(qol::ContainsLower("VO_Heads_Up", ""));
  EXPECT_FALSE(qol::ContainsLower("up", "heads_up"));
  // Only the text is lower-cased, so a search word with capitals never matches, even against
  // itself. An empty one does not match either.
  EXPECT_FALSE(qol::ContainsLower("HEADS_UP", "HEADS_UP"));
}

TEST_F(MachineGunCallout, ASwapWhoseFlagCannotBeStoredLeavesTheTrackAsItWas) {
  const uint32_t gun = MachineGun();
  // Makes the hook remember this track, without which the node below would not be swapped in any
  // case.
  Play(Node({gun}));
  // The node's last bytes, its flag among them, on a read-only page; its tracks elsewhere.
  const uint32_t page = (objects_.Allocate(0x3000) + 0x1FFF) & ~0xFFFu;
  // Puts the flag at +64 on the protected page, 32 bytes in, while the track list stays writable.
  // The track store alone would succeed, so the hook must not leave it done when the flag store
  // fails.
  const uint32_t node = page - 32;
  const uint32_t heads_up = HeadsUp();
  guest_.WriteU32(node, 0x82A1CB64);
  guest_.WriteU32(node + 40, objects_.Array({heads_up}));
  guest_.WriteU8(node + 64, 1);
  guest_.Protect(page, 0x1000, PageAccess::kReadOnly);
  Play(node);
  guest_.Protect(page, 0x1000, PageAccess::kReadWrite);
  EXPECT_EQ(FirstTrack(node), heads_up);
  EXPECT_EQ(guest_.ReadU8(node + 64), 1);
  EXPECT_EQ(log_.Count("QZ7_QOL_MG_CALLOUT"), 0u);
}

// After the tests above: it leaves a machine-gun track remembered.
TEST_F(MachineGunCallout, SwapLinesStopAfter64WhileTheSwapsGoOn) {
  const uint32_t gun = MachineGun();
  Play(Node({gun}));
  // 64 swaps use up the line limit, however many earlier tests have logged.
  for (int i = 0; i < 64; ++i) Play(Node({HeadsUp()}));
  log_.Clear();
  const uint32_t later = Node({HeadsUp()});
  Play(later);
  EXPECT_EQ(FirstTrack(later), gun);
  EXPECT_EQ(guest_.ReadU8(later + 64), 0);
  EXPECT_EQ(log_.Count("QZ7_QOL_MG_CALLOUT"), 0u);
}

// Both switches off through the settings file this process names.
class QolFixesOff : public MachineGunCallout {
 protected:
  // Runs before the first test of the suite, so the file is there when the switches are read,
  // once, for this process.
  static void SetUpTestSuite() {
    ASSERT_TRUE(fixtures::WriteFile("qz7_qol_fixes_off.ini", "dialogzweig_fix = aus\nmg_ansage_fix = aus\n"));
  }
};

TEST_F(QolFixesOff, BothHooksOnlyCallTheGameFunction) {
  // Stops here if the settings file was not picked up, since the checks below only mean something
  // with the fixes off.
  ASSERT_EQ(Qz7Qol().dialogzweig_fix, 0);
  // Refuses each candidate, so the conversation below would be silent to an active fix.
  FindDouble(0x82E5C2F8)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0; });
  const uint32_t candidate = objects_.Allocate(32);
  guest_.WriteU32(candidate, objects_.Allocate(16));
  guest_.WriteU32(guest_.ReadU32(candidate), kConversationTypeFunction);
  PPCContext ctx{};
  ctx.lr = kDialogueCall;
  ctx.r1.u64 = kStackTop;
  ctx.r5.u64 = 1;
  ctx.r25.u64 = 0x40001234;
  ctx.r30.u64 = objects_.Array({candidate, 0});
  game_draw_ = 1;
  sub_82DA6198(ctx, guest_.base());
  EXPECT_EQ(ctx.r3.u32, 1u);
  EXPECT_EQ(FindDouble(0x82DA6198)->calls().back().r5.u32, 1u);
  // A silent conversation and a null leave the draw unchanged even with the fix on, so the missing
  // probe call is the real proof that it is off.
  EXPECT_EQ(FindDouble(0x82E5C2F8)->call_count(), 0u);

  // A bare node with only its type word set: the hook must still pass the call on once.
  const uint32_t node = objects_.Allocate(80);
  guest_.WriteU32(node, 0x82A1CB64);
  const uint32_t holder = objects_.Allocate(4);
  guest_.WriteU32(holder, node + 12);
  PPCContext node_ctx{};
  node_ctx.r4.u64 = holder;
  sub_82E5C2F8(node_ctx, guest_.base());
  EXPECT_EQ(FindDouble(0x82E5C2F8)->call_count(), 1u);

  // A machine-gun track seen, then a heads-up node: left as it is.
  Play(Node({MachineGun()}));
  const uint32_t heads_up = Node({HeadsUp()});
  const uint32_t heads_up_track = FirstTrack(heads_up);
  Play(heads_up);
  EXPECT_EQ(FirstTrack(heads_up), heads_up_track);
  EXPECT_EQ(guest_.ReadU8(heads_up + 64), 1);
  EXPECT_EQ(log_.Count("QZ7_QOL_"), 0u);
}

}  // namespace
