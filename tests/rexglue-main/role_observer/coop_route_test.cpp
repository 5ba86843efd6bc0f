/*
 * Runs the dialogue, game-state and conversation hooks on guest objects and checks what reaches
 * the game's functions, what stays in guest memory and what is logged. CoopScene sets up a human
 * and a partner, gives both a voice object and turns Bravo mode on. Dialogue routing shows as a
 * different event in the double's r4, the game-state swap as a different hash in a copied request,
 * and the speaker swap as entries rewritten in place before the game's function gets them. The
 * route cache and the trace table outlive a single call, so the tests that fill them need a
 * process of their own.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/voice_objects.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"

// Co-op dialogue routing, the mission game-state swap and the conversation source swap
// in Bravo mode. The main process runs with the route fix, the game-state and source
// swaps and their traces.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

constexpr uint32_t kDialogue = 0x82E581C8;
constexpr uint32_t kGameState = 0x8335AE00;
constexpr uint32_t kConversation = 0x82E56538;
// Return address at which dialogue events are routed and traced; a call returning 4 bytes later is
// left alone.
constexpr uint32_t kRoutedCall = 0x82F6F1C4;
constexpr uint32_t kAlphaHash = 0x677CD87E;
constexpr uint32_t kBravoHash = 0xE497AC62;

class CoopScene : public testing::Test {
 protected:
  CoopScene() : window_(fixtures::NextObjectWindow()), objects_(guest_, window_, 0x100000), lists_(guest_) {
    for (const uint32_t address : {kDialogue, kGameState, kConversation}) FindDouble(address)->Program();
    fixtures::PropertyHashWords(guest_);
    // Written after PropertyHashWords so that these two values stand. The swap takes its hashes
    // from these guest words, as the test that clears one of them shows.
    guest_.WriteU32(0x841BE804, kAlphaHash);
    guest_.WriteU32(0x841BE808, kBravoHash);
    guest_.CommitStack();
    // Soldier 0 is the human and soldier 1 the partner; soldier 2 is neither and must never trade.
    lists_.Write({{0, 0}, {1, 1}, {1, 0}});
    human_vo_ = objects_.Allocate(16);
    partner_vo_ = objects_.Allocate(16);
    fixtures::VoiceOwnerChain(objects_, lists_.Soldier(0), "Alpha", human_vo_);
    fixtures::VoiceOwnerChain(objects_, lists_.Soldier(1), "Bravo", partner_vo_);
    // BravoMode is shared by the whole process, so the destructor sets it back to 0.
    BravoMode.store(1);
  }
  ~CoopScene() override {
    for (const uint32_t address : {kDialogue, kGameState, kConversation}) FindDouble(address)->Reset();
    BravoMode.store(0);
  }

  uint32_t Human() const { return lists_.Soldier(0); }
  uint32_t Partner() const { return lists_.Soldier(1); }

  // The event the game's dialogue function was given.
  uint32_t Dialogue(uint32_t event, uint32_t lr = kRoutedCall) {
    // Returns the r4 the double saw last: the same event when nothing was routed, its other side
    // when it was.
    PPCContext ctx{};
    ctx.r4.u64 = event;
    ctx.lr = lr;
    sub_82E581C8(ctx, guest_.base());
    return FindDouble(kDialogue)->calls().back().r4.u32;
  }

  // The order counts: members are initialised as declared, objects_ takes guest_ and window_, and
  // lists_ takes guest_.
  GuestMemory guest_;
  fixtures::LogCapture log_;
  uint32_t window_;
  GuestObjects objects_;
  fixtures::PlayerLists lists_;
  uint32_t human_vo_ = 0;
  uint32_t partner_vo_ = 0;
};

// --- Dialogue routing ---------------------------------------------------------------------

TEST_F(CoopScene, APairsEventIsRoutedToItsOtherSideAndBack) {
  const uint32_t alpha = fixtures::DialogueEvent(objects_, "OS_04_00", {}, 0x0A0A);
  const uint32_t bravo = fixtures::DialogueEvent(objects_, "OS_04_01_00", {}, 0x0B0B);
  fixtures::DialogueEvent(objects_, "OS_04_01_00X");  // the name goes on: no match
  EXPECT_EQ(Dialogue(alpha), bravo);
  EXPECT_EQ(Dialogue(bravo), alpha);
  EXPECT_EQ(Dialogue(alpha), bravo);  // from the cache
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_COOP_ROUTE OS_04_00 -> OS_04_01_00 source={:08X} target={:08X}; original conversation", alpha, bravo)));
  // The trace describes the event after routing: alpha was handed in, but the line carries bravo's
  // name, asset and owner 0B0B.
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_COOP_DIALOGUE event=OS_04_01_00 asset={:08X} owner=00000B0B bravo=true "
                                        "gamestate_swap=1 source_swap=1 lr=82F6F1C4",
                                        bravo)));
  log_.Clear();
  EXPECT_EQ(Dialogue(alpha, kRoutedCall + 4), alpha);
  EXPECT_EQ(log_.lines().size(), 0u);
  // Outside Bravo mode the event is still traced but keeps its side, although its route is in the
  // cache.
  BravoMode.store(0);
  EXPECT_EQ(Dialogue(alpha), alpha);
  EXPECT_TRUE(log_.Contains("QZ7_COOP_DIALOGUE event=OS_04_00"));
  const uint32_t lonely = fixtures::DialogueEvent(objects_, "GT_12_07");
  BravoMode.store(1);
  EXPECT_EQ(Dialogue(lonely), lonely);
}

TEST_F(CoopScene, ACachedTargetGivenToAnotherAssetIsSearchedAgain) {
  const uint32_t source = fixtures::DialogueEvent(objects_, "OS_06_13");
  const uint32_t first = fixtures::DialogueEvent(objects_, "OS_06_14");
  EXPECT_EQ(Dialogue(source), first);
  // Gives the cached target another name. The cached address must be checked against the wanted
  // name before use, or the source would go on being routed to an unrelated asset.
  guest_.WriteU32(first + 8, objects_.String("Reused_Asset"));
  const uint32_t second = fixtures::DialogueEvent(objects_, "OS_06_14");
  EXPECT_EQ(Dialogue(source), second);
}

TEST_F(CoopScene, AnAmbiguousSearchIsReportedOnceAndRetriedAfterASecond) {
  const uint32_t source = fixtures::DialogueEvent(objects_, "BR_04_03_01");
  const uint32_t one = fixtures::DialogueEvent(objects_, "BR_04_03_02");
  const uint32_t two = fixtures::DialogueEvent(objects_, "BR_04_03_02");
  // With two assets of the wanted name there is no telling which one is right, so the source
  // itself goes to the game.
  EXPECT_EQ(Dialogue(source), source);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_COOP_ROUTE unresolved target=BR_04_03_02 source={:08X} matches=2", source)),
            1u);
  // Clearing the class word takes the second candidate out of the search.
  guest_.WriteU32(two, 0);  // one candidate left, but within the second no new search
  EXPECT_EQ(Dialogue(source), source);
  fixtures::ManualClock::Advance(1000);
  EXPECT_EQ(Dialogue(source), one);
  EXPECT_EQ(log_.Count("unresolved"), 1u);
}

TEST_F(CoopScene, SnapshotsStayInsideTheUsableSpace) {
  // The layout is three readable pages, a hole at 0x40003000, a page without access, a readable
  // page and a guard page. The snapshot has to step over the hole and the closed page and still go
  // on to 0x40005000.
  guest_.Commit(0x40000000, 0x3000);
  guest_.Commit(0x40004000, 0x1000, PageAccess::kNoAccess);
  guest_.Commit(0x40005000, 0x1000);
  guest_.Commit(0x40006000, 0x1000, PageAccess::kGuard);
  // The search reaches to both sides of the address. 0x40001000 - 0x200000 would be 0x3FE01000, so
  // the start is held at 0x40000000.
  const std::vector<GuestRegion> regions = SnapshotGuestRegions(guest_.base(), 0x40001000, 0x200000);
  // At least two, since other guest memory within reach may add regions after these.
  ASSERT_GE(regions.size(), 2u);
  EXPECT_EQ(regions[0].start, 0x40000000u);
  EXPECT_EQ(regions[0].bytes.size(), 0x3000u);
  EXPECT_EQ(regions[1].start, 0x40005000u);
  for (size_t i = 1; i < regions.size(); ++i) EXPECT_GT(regions[i].start, regions[i - 1].start);
  // 0x200000 is the largest reach accepted; one more gives nothing. The next two calls try the
  // ends of the address range: 0x3FFFFFFF lies just below it, and 0xE0000000 is the first address
  // past it.
  EXPECT_TRUE(SnapshotGuestRegions(guest_.base(), 0x40001000, 0x200001).empty());
  EXPECT_TRUE(SnapshotGuestRegions(guest_.base(), 0x3FFFFFFF, 0x1000).empty());
  EXPECT_TRUE(SnapshotGuestRegions(guest_.base(), 0xE0000000, 0x1000).empty());
  for (const GuestRegion& region : SnapshotGuestRegions(guest_.base(), 0xDFFFF000, 0x200000)) {
    // 0xDFFFF000 + 0x200000 would run past the end, so the regions must stop at 0xE0000000. The
    // sum is made in 64 bits so that it cannot wrap.
    EXPECT_LE(uint64_t{region.start} + region.bytes.size(), 0xE0000000u);
  }
}

// Alone in its process: the route cache fills.
TEST_F(CoopScene, AFullRouteCacheIsEmptied) {
  // Events 2 MiB apart, so that each search sees only its own page.
  for (uint32_t i = 0; i < 1025; ++i) {
    // The last event, i = 1024, lies at 0x401FF000 + 0x80000000 = 0xC01FF000, still under the
    // 0xE0000000 limit.
    const uint32_t event = 0x401FF000 + 0x200000 * i;
    guest_.Commit(event, 0x1000);
    guest_.WriteU32(event, fixtures::kDialogueEventClass);
    guest_.WriteU32(event + 8, event + 0x100);
    guest_.WriteString(event + 0x100, "OS_03_02");
    Dialogue(event);
  }
  // A source whose search found nothing takes an entry too: 1024 of them fill the cache, and the
  // 1025th empties it.
  EXPECT_EQ(log_.Count("QZ7_COOP_ROUTE cache full (1024 entries); emptied"), 1u);
  // All 1025 searches fail, but no more than 64 of them are written.
  EXPECT_EQ(log_.Count("QZ7_COOP_ROUTE unresolved"), 64u);
}

// --- Mission game-state swap --------------------------------------------------------------

class GameState : public CoopScene {
 protected:
  GameState() {
    result_ = objects_.Allocate(48);
    FindDouble(kGameState)->Program([this](PPCContext& ctx, uint8_t*) {
      // Reads the hash while the call runs, from the request the game's function was really given:
      // the caller's own or the copy on the stack.
      seen_hash_ = guest_.ReadU32(ctx.r5.u32 + 12);
      ctx.r3.u64 = 1;
    });
  }
  // Builds a request of three marker words and the hash at +12. A test can move r1 to put the copy
  // on other memory, and change lr to pose as another caller.
  PPCContext Ask(uint32_t hash, uint32_t r1 = GuestMemory::kStackTop - 0x100, uint32_t lr = 0x83400000) {
    const uint32_t request = objects_.Allocate(16);
    for (uint32_t i = 0; i < 3; ++i) guest_.WriteU32(request + 4 * i, 0xABC00000 + i);
    guest_.WriteU32(request + 12, hash);
    PPCContext ctx{};
    ctx.r1.u64 = r1;
    ctx.r5.u64 = request;
    ctx.r7.u64 = result_;
    ctx.lr = lr;
    sub_8335AE00(ctx, guest_.base());
    return ctx;
  }
  uint32_t result_ = 0;
  uint32_t seen_hash_ = 0;
};

TEST_F(GameState, InBravoModeThePlayerPropertiesAreAskedTheOtherWay) {
  const PPCContext after = Ask(kAlphaHash, GuestMemory::kStackTop - 0x108);
  const PPCContext call = FindDouble(kGameState)->calls().back();
  EXPECT_EQ(seen_hash_, kBravoHash);
  EXPECT_EQ(call.r1.u64, GuestMemory::kStackTop - 0x108 - 256);
  // r1 is rounded down to 16 bytes, then 64 are taken off: 0x108 becomes 0x110, and the copy lies
  // at kStackTop - 0x150. That is above the callee's r1 at kStackTop - 0x208, so the callee's
  // frame does not overwrite it.
  EXPECT_EQ(call.r5.u32, GuestMemory::kStackTop - 0x110 - 64);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(guest_.ReadU32(call.r5.u32 + 4 * i), 0xABC00000 + i);
  EXPECT_EQ(after.r1.u64, GuestMemory::kStackTop - 0x108);
  Ask(kBravoHash);
  EXPECT_EQ(seen_hash_, kAlphaHash);
  for (const uint32_t hash : {0x2000u, 0u}) {
    Ask(hash);
    EXPECT_EQ(seen_hash_, hash);
  }
  // With the Alpha word at 0, a hash of 0 would equal it. It must still pass unchanged instead of
  // turning into the Bravo hash.
  guest_.WriteU32(0x841BE804, 0);
  Ask(0);
  EXPECT_EQ(seen_hash_, 0u);
}

TEST_F(GameState, TheScratchRequestNeedsWritableStack) {
  // Rounds to a whole page inside the block, so that protecting it leaves neighbouring objects
  // writable.
  const uint32_t read_only = (objects_.Allocate(0x3000) + 0x1000) & ~0xFFFu;
  guest_.Protect(read_only, 0x1000, PageAccess::kReadOnly);
  // The copy would lie at read_only + 0x40, inside the protected page. The hook has to find that
  // out before it writes, and then passes the caller's request on with r1 as it was.
  const PPCContext after = Ask(kAlphaHash, read_only + 0x80);
  EXPECT_EQ(seen_hash_, kAlphaHash);
  EXPECT_EQ(after.r1.u64, read_only + 0x80u);
  Ask(kAlphaHash, 0x7FFF0000);  // unmapped
  EXPECT_EQ(seen_hash_, kAlphaHash);
}

TEST_F(GameState, ThePlayerPropertyTraceWritesOneLinePerChange) {
  // One word holds a soldier and the other a voice object: the trace must recognise a role from
  // either.
  guest_.WriteU32(result_, Human());
  guest_.WriteU32(result_ + 4, partner_vo_);
  Ask(kBravoHash);
  Ask(kBravoHash);
  EXPECT_EQ(log_.Count("QZ7_MISSION_VO_GAMESTATE property=SP_BravoPlayer"), 1u);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_MISSION_VO_GAMESTATE property=SP_BravoPlayer data={:08X} data_role=human data4={:08X} data4_role=partner "
      "swapped=true",
      Human(), partner_vo_)));
  EXPECT_TRUE(log_.Contains("QZ7_VOGAME SP_BravoPlayer handled=1 type=0"));
  EXPECT_TRUE(log_.Contains(" (Alpha/Bravo swapped) lr=83400000"));
  // A changed result word makes a new line, where the repeated question above made none. With
  // Bravo mode off, the new line must not carry the swapped note.
  guest_.WriteU32(result_ + 4, 0);
  BravoMode.store(0);
  Ask(kBravoHash);
  EXPECT_TRUE(log_.Contains("data4=00000000 data4_role=none swapped=false"));
  EXPECT_EQ(log_.Count("(Alpha/Bravo swapped)"), 1u);
}

// Alone in its process: the trace table fills.
TEST_F(GameState, AFullTraceTableSaysSoOnceAndStops) {
  // The caller's lr is part of the key, so the same hash from 1030 places makes 1030 keys: 1024
  // are written, and the last six share one closing message.
  for (uint32_t caller = 0; caller < 1030; ++caller) Ask(0x3000, GuestMemory::kStackTop - 0x100, 0x83500000 + 4 * caller);
  EXPECT_EQ(log_.Count("QZ7_VOGAME hash_00003000"), 1024u);
  EXPECT_EQ(log_.Count("QZ7_VOGAME table full (1024 keys); trace stopped"), 1u);
}

// --- Conversation speakers ----------------------------------------------------------------

TEST_F(CoopScene, TheHumansAndThePartnersSpeakersTradePlaces) {
  const uint32_t other = lists_.Soldier(2);
  // A fourth entry after the three handed in stays as it is.
  const uint32_t array =
      fixtures::SpeakerArray(objects_, {{Human(), 0x11}, {Partner(), 0x22}, {other, 0x33}, {Human(), 0x44}});
  PPCContext ctx{};
  ctx.r4.u64 = 0xC0C0;
  ctx.r5.u64 = array;
  // r7 counts entries of 8 bytes, a soldier and its voice word, starting at r5.
  ctx.r7.u64 = 3;
  sub_82E56538(ctx, guest_.base());
  EXPECT_EQ(FindDouble(kConversation)->call_count(), 1u);
  EXPECT_EQ(guest_.ReadU32(array), Partner());
  // The voice word is looked up from the new soldier: it becomes partner_vo_, not the 0x22 that
  // stood beside the partner in the array.
  EXPECT_EQ(guest_.ReadU32(array + 4), partner_vo_);
  EXPECT_EQ(guest_.ReadU32(array + 8), Human());
  EXPECT_EQ(guest_.ReadU32(array + 12), human_vo_);
  EXPECT_EQ(guest_.ReadU32(array + 16), other);
  EXPECT_EQ(guest_.ReadU32(array + 20), 0x33u);
  EXPECT_EQ(guest_.ReadU32(array + 24), Human());
  EXPECT_EQ(guest_.ReadU32(array + 28), 0x44u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_VOSRC conversation=0000C0C0 track=0 soldier={:08X} vo={:08X} -> {:08X} "
                                        "human={:08X} partner={:08X}",
                                        Human(), partner_vo_, Partner(), Human(), Partner())));
  // Handed in again, the array trades back.
  sub_82E56538(ctx, guest_.base());
  // The hook does not remember which arrays it has traded, so a second pass undoes the first.
  EXPECT_EQ(guest_.ReadU32(array), Human());
  // 64 entries, the most that trade, down to the last.
  const std::vector<std::pair<uint32_t, uint32_t>> partners(64, {Partner(), 0x22});
  const uint32_t full = fixtures::SpeakerArray(objects_, partners);
  ctx.r5.u64 = full;
  ctx.r7.u64 = 64;
  sub_82E56538(ctx, guest_.base());
  EXPECT_EQ(guest_.ReadU32(full), Human());
  EXPECT_EQ(guest_.ReadU32(full + 8 * 63), Human());
  EXPECT_EQ(guest_.ReadU32(full + 8 * 63 + 4), human_vo_);
}

TEST_F(CoopScene, SpeakersStayWithoutBothSoldiersOrOnTooManyOrReadOnlyEntries) {
  // One entry more than the 64 that trade: the whole array stays, not just the entry too many.
  std::vector<std::pair<uint32_t, uint32_t>> many(65, {Human(), 0x11});
  const uint32_t long_array = fixtures::SpeakerArray(objects_, many);
  const uint32_t read_only = (objects_.Allocate(0x2000) + 0x1000) & ~0xFFFu;
  guest_.WriteU32(read_only, Human());
  guest_.Protect(read_only, 0x1000, PageAccess::kReadOnly);
  for (const auto& [array, count] : {std::pair{long_array, 65u}, std::pair{read_only, 1u}}) {
    PPCContext ctx{};
    ctx.r5.u64 = array;
    ctx.r7.u64 = count;
    sub_82E56538(ctx, guest_.base());
    EXPECT_EQ(guest_.ReadU32(array), Human());
  }
  lists_.Write({{0, 0}});
  // Cuts the range to a single 4-byte entry, so that the human is found and the partner is not.
  lists_.SetRange(lists_.SoldierRangeField(), lists_.Entries(), lists_.Entries() + 4);
  const uint32_t array = fixtures::SpeakerArray(objects_, {{Human(), 0x11}});
  PPCContext ctx{};
  ctx.r5.u64 = array;
  ctx.r7.u64 = 1;
  sub_82E56538(ctx, guest_.base());
  EXPECT_EQ(guest_.ReadU32(array), Human());
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_VOSRC conversation=00000000 track=0 soldier={:08X} vo=00000011 human={:08X} partner=00000000", Human(),
      Human())))
      << "the human that was found";
  // Outside Bravo mode the line is still written but the two soldiers are not looked up, so human
  // is 0 although there is one.
  BravoMode.store(0);
  log_.Clear();
  sub_82E56538(ctx, guest_.base());
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_VOSRC conversation=00000000 track=0 soldier={:08X} vo=00000011 human=00000000 partner=00000000", Human())));
}

// --- Without the game-state swap ----------------------------------------------------------

TEST_F(CoopScene, WithoutTheGameStateSwapDialoguesAreOnlyTraced) {
  const uint32_t alpha = fixtures::DialogueEvent(objects_, "OS_04_00");
  fixtures::DialogueEvent(objects_, "OS_04_01_00");
  // Bravo mode is on and the other side exists, so only the missing swaps keep the event from
  // being routed.
  EXPECT_EQ(Dialogue(alpha), alpha);
  EXPECT_TRUE(log_.Contains("QZ7_COOP_DIALOGUE event=OS_04_00"));
  EXPECT_TRUE(log_.Contains("gamestate_swap=0 source_swap=0"));
}

}  // namespace
