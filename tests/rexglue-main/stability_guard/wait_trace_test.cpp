/*
 * Runs nine hooks that log wait messages, HUD changes and gate events around translated game
 * functions, and checks which calls leave a line and what it says. Doubles take the place of the
 * game functions and can write guest memory or registers as the game would, which separates what a
 * hook reads before the call from what it reads after. Call() is the common path: it enters the
 * hook, checks that the game's function ran once and leaves the lines in log_ for the test.
 * Strings and objects are placed at page ends or on unreadable pages to test the limits of the
 * reads.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <windows.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "stability_guard/stability_guard.h"

// Wait, HUD and gate traces. Their bounds are per process: each test uses owners of its
// own and is the only one to fill the bound it checks.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

// Committed in the fixture without access rights, so it serves as a pointer that looks plausible
// but cannot be read.
constexpr uint32_t kNoAccess = 0x40F00000;

class WaitTrace : public testing::Test {
 protected:
  WaitTrace() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    guest_.Commit(kNoAccess, 0x1000, PageAccess::kNoAccess);
    for (const uint32_t address : kHooks) FindDouble(address)->Program();
  }
  // Several tests program doubles with lambdas that capture their locals by reference. Those
  // locals are gone once the test body ends, so every double is reset here.
  ~WaitTrace() override {
    for (const uint32_t address : kHooks) FindDouble(address)->Reset();
  }

  // Calls the hook and checks that it called its translation exactly once.
  PPCContext Call(GuestFunction hook, uint32_t address, PPCContext ctx) {
    // ctx is a copy, so a test can pass the same registers again after the hook and the double
    // have changed theirs.
    const uint64_t calls = FindDouble(address)->call_count();
    hook(ctx, guest_.base());
    EXPECT_EQ(FindDouble(address)->call_count(), calls + 1) << std::hex << address;
    return ctx;
  }
  // The default lr is what the expected lines show as caller=82E00010. r3 to r5 mean something
  // different for each hook.
  static PPCContext Registers(uint32_t r3, uint32_t r4, uint32_t r5 = 0, uint32_t lr = 0x82E00010) {
    PPCContext ctx{};
    ctx.r1.u64 = 0x7000F000;
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    ctx.r5.u64 = r5;
    ctx.lr = lr;
    return ctx;
  }
  uint32_t Text(const std::string& text) { return objects_.String(text); }
  uint32_t GateOwner(const std::string& label, float timer = 0.0f) {
    return fixtures::GateOwner(objects_, label, timer);
  }

  // The constructor and destructor go through this list, so a hook added to the tests needs its
  // address here to get its double programmed and reset.
  static constexpr uint32_t kHooks[] = {0x83234888, 0x834A4560, 0x83227438, 0x83497DF0, 0x830A54C0,
                                        0x8349E4C0, 0x83227B30, 0x832D87F8, 0x832D8550};
  // Declared ahead of objects_, which is constructed from it.
  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
};

// The limit of 95 includes the terminator, so 94 characters pass and 95 do not. Unreadable or
// unterminated text gives nullopt, which is distinct from the empty string of a text that is
// really empty.
TEST_F(WaitTrace, ProtectedStringsEndInsideTheirLimits) {
  guest_.Commit(0x40F10000, 0x1000);
  guest_.WriteBytes(0x40F10FFA, "EDGE_1");  // runs into the no-access page behind
  guest_.Commit(0x40F11000, 0x1000, PageAccess::kNoAccess);
  guest_.WriteString(0x40F10F00, "");
  guest_.Commit(0x40F12000, 0x2000);
  // Six characters lie on the first page, the rest and the terminator on the second, so a read
  // must go on over a boundary when both sides are readable.
  guest_.WriteString(0x40F12FFA, "ACROSS_PAGES");
  guest_.Commit(0x40F14000, 0x1000);  // nothing behind it
  guest_.WriteString(0x40F14FFA, "EDGE_");  // its 0 the page's last byte
  guest_.Commit(0xDFFFF000, 0x2000);  // around the jump of the mapping
  // Eight characters end at 0xDFFFFFFF and the rest starts at 0xE0000000. A reader that only
  // advances a host pointer would miss the second part, so the address has to be translated again.
  guest_.WriteString(0xDFFFFFF8, "ACROSS_THE_JUMP");
  const uint32_t longest = Text(std::string(94, 'W'));
  const uint32_t too_long = Text(std::string(95, 'W'));
  const struct {
    uint32_t address;
    std::optional<std::string> text;
  } cases[] = {
      {Text("PLEASE WAIT"), "PLEASE WAIT"},
      {0x40F10F00, ""},
      {longest, std::string(94, 'W')},
      {too_long, std::nullopt},
      {0x40F10FFA, std::nullopt},
      {0x40F12FFA, "ACROSS_PAGES"},
      {0x40F14FFA, "EDGE_"},
      {0xDFFFFFF8, "ACROSS_THE_JUMP"},
      {kNoAccess, std::nullopt},
      {0xFFFF, std::nullopt},
      {0, std::nullopt},
      {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadProtectedString(guest_.base(), c.address, 95), c.text) << std::hex << c.address;
  }
  // With the last argument set, a text that is too long is cut to 95 characters instead of
  // refused. Running into an unreadable page still fails.
  EXPECT_EQ(ReadProtectedString(guest_.base(), too_long, 95, true), std::string(95, 'W'));
  EXPECT_EQ(ReadProtectedString(guest_.base(), 0x40F10FFA, 95, true), std::nullopt);
}

// The words count only in capitals, but anywhere in the label, as "xWAITx" shows. Labels that
// cannot be read are passed over in silence.
TEST_F(WaitTrace, WaitMessagesAreCaseSensitiveAndBounded) {
  const uint32_t loading = Text("LOADING LEVEL");
  const struct {
    uint32_t label;
    bool logs;
  } cases[] = {{Text("Loading level"), false},
               {Text("please wait"), false},
               {kNoAccess, false},
               {0, false},
               {Text("xWAITx"), true},
               {loading, true}};
  for (const auto& c : cases) {
    log_.Clear();
    PPCContext ctx = Registers(0x40001000, c.label, 3);
    ctx.r6.u64 = 0x40002000;
    Call(sub_83234888, 0x83234888, ctx);
    EXPECT_EQ(log_.Count("QZ7_WAIT_MESSAGE"), c.logs ? 1u : 0u) << std::hex << c.label;
  }
  EXPECT_TRUE(
      log_.Contains("QZ7_WAIT_MESSAGE label=LOADING LEVEL owner=40001000 count=3 args=40002000 "
                    "caller=82E00010"));
  log_.Clear();
  // The same label is logged each time, up to 64 lines per process. The loop above has used two,
  // so 62 of these 70 calls leave a line.
  for (int i = 0; i < 70; ++i) Call(sub_83234888, 0x83234888, Registers(0x40001000, loading));
  EXPECT_EQ(log_.Count("QZ7_WAIT_MESSAGE"), 64u - 2u);  // two were logged above
}

TEST_F(WaitTrace, WaitIdsAreReadFromWhatTheGameReturned) {
  const uint32_t wait = Text("ID_UI_PLEASE_WAIT");
  const uint32_t other = Text("ID_UI_OK");
  // The double answers code 7 with the wait label and any other code with a plain one. It
  // overwrites r3, so the hook must keep the code from before the call and take the label from
  // after it.
  FindDouble(0x83227438)->Program([&](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = ctx.r3.u32 == 7 ? wait : other; });
  Call(sub_83227438, 0x83227438, Registers(8, 0));
  EXPECT_EQ(log_.Count("QZ7_WAIT_ID"), 0u);
  for (int i = 0; i < 70; ++i) Call(sub_83227438, 0x83227438, Registers(7, 0));
  EXPECT_EQ(log_.Count("QZ7_WAIT_ID code=7 label=ID_UI_PLEASE_WAIT caller=82E00010"), 64u);
}

TEST_F(WaitTrace, HudSelectionLogsOnlyAChangedSelection) {
  const uint32_t owner = objects_.Allocate(160);
  guest_.WriteU32(owner + 120, 5);
  guest_.WriteU32(owner + 48, 0xAB);
  // The selection at +120 moves only for event 1 on this owner, while the word at +132 is written
  // on every call. Clearing r3 means the hook must have kept the owner itself to read the state
  // afterwards.
  FindDouble(0x83497DF0)->Program([&](PPCContext& ctx, uint8_t*) {
    if (ctx.r3.u32 == owner && ctx.r4.u32 == 1) guest_.WriteU32(owner + 120, guest_.ReadU32(owner + 120) + 1);
    guest_.WriteU32(owner + 132, 9);
    ctx.r3.u64 = 0;  // what the game returns
  });
  // Neither call may log: the first leaves the selection at 5, although +132 changes, and the
  // second names an owner that cannot be read.
  Call(sub_83497DF0, 0x83497DF0, Registers(owner, 0, 1));
  Call(sub_83497DF0, 0x83497DF0, Registers(kNoAccess, 1, 1));
  EXPECT_EQ(log_.Count("QZ7_HUD_SELECTION"), 0u);
  Call(sub_83497DF0, 0x83497DF0, Registers(owner, 1, 1));
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_HUD_SELECTION owner={:08X} caller=82E00010 event_id=00000001 refresh=1 "
                                "before=00000005 after=00000006 revision=9 ui: +0=000000AB +4=00000000",
                                owner)));
  // Each call raises the selection and would be worth a line. Together with the one above, the
  // total stops at 256.
  for (int i = 0; i < 300; ++i) Call(sub_83497DF0, 0x83497DF0, Registers(owner, 1));
  EXPECT_EQ(log_.Count("QZ7_HUD_SELECTION"), 256u);
}

TEST_F(WaitTrace, HudTextDispatchTakesWaitWordsOrTheSelectionCaller) {
  // The words in the expected line are the text's bytes in big-endian order: 42 69 74 74 is
  // "Bitt".
  const uint32_t german = Text("Bitte warten");
  // From an ordinary caller a text needs one of the wait words in the spellings accepted, so
  // "wait" passes and "Wait" does not. From 0x83497F10 every text is logged, even an unreadable
  // one. The target belongs to the key, which is why the German text appears again for target 2.
  const struct {
    uint32_t text;
    uint32_t caller;
    uint32_t target;
    std::string expected;  // empty: nothing logged
  } cases[] = {
      {german, 0x82E00010, 1, "text=Bitte warten words: +0=42697474"},
      {german, 0x82E00010, 1, ""},  // the same key
      {german, 0x82E00010, 2, "target=00000002"},
      {Text("WARTEN"), 0x82E00010, 1, "text=WARTEN"},
      {Text("wait"), 0x82E00010, 1, "text=wait"},
      {Text("Wait"), 0x82E00010, 1, ""},
      {Text("hello"), 0x82E00010, 1, ""},
      {kNoAccess, 0x82E00010, 1, ""},
      {kNoAccess, 0x83497F10, 1, "text=unreadable words: +0=unreadable"},
      {0, 0x83497F10, 3, "text=unreadable words: null"},
      {Text("hello"), 0x83497F10, 1, "text=hello"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Call(sub_830A54C0, 0x830A54C0, Registers(c.target, 0x40003000, c.text, c.caller));
    // An assertion, since the check below prints the last captured line on failure and needs one
    // to exist.
    ASSERT_EQ(log_.Count("QZ7_HUD_TEXT_DISPATCH"), c.expected.empty() ? 0u : 1u) << c.expected;
    if (!c.expected.empty()) {
      EXPECT_TRUE(log_.Contains(c.expected)) << log_.texts().back();
    }
  }
}

TEST_F(WaitTrace, HudPropertyLogsEachOwnerAndRevisionOnce) {
  const uint32_t owner = objects_.Allocate(160);
  const uint32_t output = objects_.Allocate(32);
  guest_.WriteU32(owner + 120, 0x11);
  guest_.WriteU32(owner + 132, 4);
  // The output word is written during the call, so the expected 0000CAFE proves that the dump is
  // taken afterwards. Clearing r4 forces the hook to remember the output address.
  FindDouble(0x8349E4C0)->Program([&](PPCContext& ctx, uint8_t*) {
    guest_.WriteU32(output, 0xCAFE);
    ctx.r4.u64 = 0;
  });
  Call(sub_8349E4C0, 0x8349E4C0, Registers(owner, output));
  Call(sub_8349E4C0, 0x8349E4C0, Registers(owner, output));
  Call(sub_8349E4C0, 0x8349E4C0, Registers(kNoAccess, output));
  EXPECT_EQ(log_.Count("QZ7_HUD_PROPERTY"), 1u);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_HUD_PROPERTY owner={:08X} selected=00000011 revision=4 output: +0=0000CAFE +4=00000000", owner)));
  // A new value at +132 makes the same owner worth a line again. The repeat above, with the value
  // still 4, was not.
  guest_.WriteU32(owner + 132, 5);
  Call(sub_8349E4C0, 0x8349E4C0, Registers(owner, output));
  EXPECT_EQ(log_.Count("QZ7_HUD_PROPERTY"), 2u);
}

TEST_F(WaitTrace, WaitLocalisationShowsWherePleaseWaitCameFrom) {
  const uint32_t key = Text("ID_UI_PLEASE_WAIT");
  const uint32_t output = objects_.Allocate(128);
  const uint32_t text_object = objects_.Allocate(32);
  guest_.WriteU32(text_object, 0x7E7E7E7E);
  // The hook takes the translator to start 20 bytes before the output buffer, and this word shows
  // up as the first of translator_words.
  guest_.WriteU32(output - 20, 0x22222222);
  guest_.CommitStack();
  const uint32_t frame = GuestMemory::kStackTop - 0x2000;
  // The caller of the caller is read at r1 + 2168, so the stack has to be committed and the frame
  // placed far enough below its top for that offset to exist.
  guest_.WriteU32(frame + 2168, 0x83200000);
  // r3 carries the output address in and the result out. The hook has to save the address first,
  // or it would read the text from address 1.
  FindDouble(0x83227B30)->Program([&](PPCContext& ctx, uint8_t*) {
    guest_.WriteString(output, "Bitte warten");
    ctx.r3.u64 = 1;
  });
  PPCContext ctx = Registers(output, key, 0, 0x83239420);
  ctx.r1.u64 = frame;
  ctx.r29.u64 = text_object;
  Call(sub_83227B30, 0x83227B30, ctx);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_WAIT_LOCALIZATION key=ID_UI_PLEASE_WAIT caller=83239420 output={:08X} "
                                "result=1 text=Bitte warten words: +0=42697474",
                                output)));
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_PLEASE_WAIT_SOURCE caller=83200000 saved_lr_readable=true "
                                "translator={:08X} text_object={:08X} translator_words: +0=22222222",
                                output - 20, text_object)));
  Call(sub_83227B30, 0x83227B30, ctx);  // the same key
  EXPECT_EQ(log_.Count("QZ7_WAIT_LOCALIZATION"), 1u);

  const uint32_t other_output = objects_.Allocate(128);
  PPCContext no_frame = Registers(other_output, key, 0, 0x83239420);
  // The saved return address now falls on the no-access page. The source line is still written,
  // with caller 0 and the flag telling this apart from a real zero.
  no_frame.r1.u64 = kNoAccess;
  Call(sub_83227B30, 0x83227B30, no_frame);
  EXPECT_TRUE(log_.Contains("QZ7_PLEASE_WAIT_SOURCE caller=00000000 saved_lr_readable=false"));
  EXPECT_EQ(log_.Count("QZ7_PLEASE_WAIT_SOURCE"), 2u);

  for (const uint32_t ignored : {Text("ID_UI_OK"), kNoAccess, 0u}) {
    Call(sub_83227B30, 0x83227B30, Registers(objects_.Allocate(128), ignored));
  }
  // Both calls leave a localisation line, as the output buffers are new, but no source line: that
  // needs the please-wait key and the caller 0x83239420 together. The lines add up to 1 + 1 + 2 =
  // 4.
  Call(sub_83227B30, 0x83227B30, Registers(objects_.Allocate(128), Text("LOADING"), 0, 0x83239420));
  Call(sub_83227B30, 0x83227B30, Registers(objects_.Allocate(128), key, 0, 0x83239424));  // another caller
  EXPECT_EQ(log_.Count("QZ7_WAIT_LOCALIZATION"), 4u);
  EXPECT_EQ(log_.Count("QZ7_PLEASE_WAIT_SOURCE"), 2u);
}

// The hook follows event +16 to the reference, reference -8 to the player, the player's first word
// to its vtable and vtable +32 to the getter. Where a step fails, the values from there on are
// reported as zero and the event is still logged.
TEST_F(WaitTrace, GateWaitEventFollowsTheRecipientAsFarAsItIsReadable) {
  const uint32_t owner = GateOwner("ID_UI_PLEASE_WAIT");
  const uint32_t player = objects_.Allocate(64);
  const uint32_t vtable = objects_.Allocate(64);
  guest_.WriteU32(player, vtable);
  guest_.WriteU32(vtable + 32, 0x83300000);
  // The reference points 8 bytes into its allocation so that the word before it, which holds the
  // player, lies inside the object.
  const uint32_t reference = objects_.Allocate(16) + 8;
  guest_.WriteU32(reference - 8, player);
  const uint32_t event = objects_.Allocate(32);
  guest_.WriteU32(event + 16, reference);
  const uint32_t small_reference = objects_.Allocate(16) + 8;
  // 7 can be read from memory but is too low to be an object, so the player is reported as 0.
  guest_.WriteU32(small_reference - 8, 7);
  const uint32_t small_event = objects_.Allocate(32);
  guest_.WriteU32(small_event + 16, small_reference);
  const uint32_t lost_event = objects_.Allocate(32);
  guest_.WriteU32(lost_event + 16, kNoAccess + 8);
  const struct {
    uint32_t owner;
    uint32_t event;
    std::string recipient;  // empty: nothing logged
  } cases[] = {
      {owner, event,
       fmt::format("reference={:08X} player={:08X} vtable={:08X} getter=83300000 player_words: +0={:08X}", reference,
                   player, vtable, vtable)},
      {owner, small_event, "player=00000000 vtable=00000000 getter=00000000 player_words: null"},
      {owner, lost_event, "player=00000000 vtable=00000000"},
      {owner, 0, "reference=00000000 player=00000000"},
      {owner, kNoAccess, "reference=00000000"},
      {GateOwner("ID_UI_PLEASE_WAIT_2"), event, ""},
      {GateOwner("ID_UI_PLEASE"), event, ""},
      {kNoAccess, event, ""},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Call(sub_832D87F8, 0x832D87F8, Registers(c.owner, c.event));
    const size_t lines = c.recipient.empty() ? 0 : 1;
    ASSERT_EQ(log_.Count("QZ7_GATE_WAIT_RECIPIENT"), lines) << c.recipient;
    // The "owner=" keeps the _AFTER lines out of this count, so each of the two lines is checked
    // for itself.
    EXPECT_EQ(log_.Count("QZ7_GATE_WAIT_EVENT owner="), lines);
    EXPECT_EQ(log_.Count("QZ7_GATE_WAIT_EVENT_AFTER"), lines);
    if (lines != 0) {
      EXPECT_TRUE(log_.Contains(c.recipient)) << log_.texts().front();
    }
  }
  log_.Clear();
  // The event is not limited to once: it is logged until 1024 are reached, and five cases above
  // have already been counted.
  for (int i = 0; i < 1100; ++i) Call(sub_832D87F8, 0x832D87F8, Registers(owner, event));
  EXPECT_EQ(log_.Count("QZ7_GATE_WAIT_EVENT_AFTER"), 1024u - 5u);
}

TEST_F(WaitTrace, GateWaitTickLogsEachWholeSecondOnce) {
  const uint32_t owner = GateOwner("ID_UI_PLEASE_WAIT");
  // Only timers from 0 up to but not including 60 count, and each whole second once: 59.2 falls
  // into the same second as 59.9. A plain conversion to an integer would turn -0.5 into second 0
  // and use it up before 0.0 comes, so the sign has to be checked first.
  const struct {
    float timer;
    bool logs;
  } cases[] = {
      {59.9f, true}, {59.2f, false}, {60.0f, false}, {-0.5f, false}, {std::numeric_limits<float>::quiet_NaN(), false},
      {0.0f, true},  {0.7f, false},  {1.0f, true}};
  for (const auto& c : cases) {
    log_.Clear();
    guest_.WriteF32(owner + 20, c.timer);
    Call(sub_832D8550, 0x832D8550, Registers(owner, 0));
    EXPECT_EQ(log_.Count("QZ7_GATE_WAIT_TICK owner="), c.logs ? 1u : 0u) << c.timer;
    EXPECT_EQ(log_.Count("QZ7_GATE_WAIT_TICK_AFTER"), c.logs ? 1u : 0u) << c.timer;
  }
  Call(sub_832D8550, 0x832D8550, Registers(GateOwner("ID_UI_OK", 3.0f), 0));
  Call(sub_832D8550, 0x832D8550, Registers(kNoAccess, 0));
  // Without "owner=" the fragment matches both lines of a tick. The log was last cleared before
  // the 1.0 round, so these two are from there and the two calls above added nothing.
  EXPECT_EQ(log_.Count("QZ7_GATE_WAIT_TICK"), 2u);  // those of 1.0
}

TEST_F(WaitTrace, HudWaitEventsAreLoggedOncePerKey) {
  const uint32_t owner = objects_.Allocate(64);
  const uint32_t entries = objects_.Allocate(128);
  guest_.WriteU32(owner + 4, entries);
  guest_.WriteU32(entries, 0xE0E0E0E0);
  // Each call builds a new event object, so cases with the same type and id are still separate
  // events. Only passing first twice repeats a key.
  const auto event_with = [&](uint32_t type, uint32_t id, uint32_t label) {
    return fixtures::HudEvent(objects_, type, id, label);
  };
  const uint32_t cut_label = Text(std::string(120, 'L'));
  const uint32_t first = event_with(0x005973B9, 0x25514861, Text("ignored"));
  // The label is read for id 0x5E75ED67 alone; the first event has one, yet its line leaves it
  // empty. A label that is too long is cut to 95 characters, and an unreadable one is left empty
  // without dropping the event. The type and the id must both match, as the two cases that are one
  // off show.
  const struct {
    uint32_t event;
    std::string expected;  // empty: nothing logged
  } cases[] = {
      {first, "label= event_words:"},
      {first, ""},
      {event_with(0x005973B9, 0x5E75ED67, Text("ID_UI_PLEASE_WAIT")), "label=ID_UI_PLEASE_WAIT event_words:"},
      {event_with(0x005973B9, 0x5E75ED67, cut_label), "label=" + std::string(95, 'L') + " event_words:"},
      {event_with(0x005973B9, 0x5E75ED67, kNoAccess), "label= event_words:"},
      {event_with(0x005973B9, 0x385F2387, 0), "label= event_words:"},
      {event_with(0x005973B9, 0xB88B0D98, 0), "label= event_words:"},
      {event_with(0x005973B9, 0xCE6D9E2A, 0), "label= event_words:"},
      {event_with(0x005973B8, 0x25514861, 0), ""},
      {event_with(0x005973B9, 0x25514862, 0), ""},
      {kNoAccess, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Call(sub_834A4560, 0x834A4560, Registers(owner, c.event));
    const size_t lines = c.expected.empty() ? 0 : 1;
    ASSERT_EQ(log_.Count("QZ7_HUD_WAIT_EVENT owner="), lines) << c.expected;
    EXPECT_EQ(log_.Count("QZ7_HUD_WAIT_EVENT_AFTER"), lines);
    if (lines == 0) continue;
    EXPECT_TRUE(log_.Contains(c.expected)) << log_.texts().front();
    EXPECT_TRUE(log_.Contains(fmt::format("owner={:08X} event={:08X} caller=82E00010", owner, c.event)));
    // The hook reaches these words through the pointer at owner +4.
    EXPECT_TRUE(log_.Contains("entries: +0=E0E0E0E0"));
  }
}

// Alone in its process with the test below: every trace has its whole line budget.
using WaitTraceTexts = WaitTrace;

// A text is looked at again whenever a byte of it changed, also at the same address; a
// word is found across the 8-byte steps the texts are read in.
TEST_F(WaitTraceTexts, EveryChangedTextIsLookedAtAgain) {
  // Rounded up to a multiple of 8 so that the text begins on a step and the cases below split
  // where intended. The 128 bytes leave ample room for the shift.
  const uint32_t at = (objects_.Allocate(128) + 7) & ~7u;
  // Neighbouring cases differ in different steps. "ID_UI_MENU_TITLE" fills two steps exactly, so
  // adding "WAIT" changes only the third, while "1234567WAIT" splits the word as "1234567W" and
  // "AIT". An earlier verdict kept for the address, or one based on the first step, would be wrong
  // here.
  const struct {
    const char* text;
    bool logs;
  } cases[] = {
      {"ID_UI_MENU_TITLE", false}, {"ID_UI_MENU_TITLE", false}, {"ID_UI_MENU_WAIT", true},
      {"ID_UI_MENU_TITLE", false}, {"ID_UI_MENU_TITLEWAIT", true}, {"ID_UI_MENU_TITLE", false},
      {"1234567WAIT", true},       {"1234567W", false},         {"LOADING", true},
      {"Loading", false},          {"Idle", false},             {"WAIT", true},  // one step, all of it changed
  };
  for (const auto& c : cases) {
    guest_.WriteString(at, c.text);
    log_.Clear();
    Call(sub_83234888, 0x83234888, Registers(0x40001000, at));
    EXPECT_EQ(log_.Count("QZ7_WAIT_MESSAGE"), c.logs ? 1u : 0u) << c.text;
  }
}

// The game gives the pages a hook reads back: during its call, and between two calls
// while the readability answers of the first still stand (49 ms; the clock stands
// still here). Each trace finds what it looks for and reads on.
using WaitTracePagesGivenBack = WaitTrace;

TEST_F(WaitTracePagesGivenBack, EveryTraceReadsOnWithoutFaulting) {
  constexpr uint32_t kDoomed = 0x40F40000;
  constexpr uint32_t kDoomedBytes = 0x2000;
  constexpr uint32_t kText = kDoomed + 0x1000;
  // Lays out the gate owner by hand, since every object a hook reads must lie in the pages that
  // are given back: +16 leads to a block whose word at +12 points to the label, and +20 holds the
  // timer.
  const auto owner_with_label = [&](const char* label, float timer) {
    guest_.WriteU32(kDoomed + 16, kDoomed + 0x800);
    guest_.WriteF32(kDoomed + 20, timer);
    guest_.WriteU32(kDoomed + 0x800 + 12, kText);
    guest_.WriteString(kText, label);
    return Registers(kDoomed, kDoomed + 0x400);
  };
  // lay_out fills the pages and returns the registers for the call; game is what the double does
  // to that state. Where a trace logs only changes or new keys, game moves the selection, revision
  // or timer on, so that the second call has something to log as well.
  const struct {
    GuestFunction hook;
    uint32_t address;
    std::function<PPCContext()> lay_out;
    std::function<void(PPCContext&)> game = [](PPCContext&) {};
  } cases[] = {
      {sub_83234888, 0x83234888, [&] {
         guest_.WriteString(kText, "LOADING");
         return Registers(kDoomed, kText);
       }},
      {sub_834A4560, 0x834A4560, [&] {
         // The event sits at +0x400 with its type at +4, its id at +8 and its label pointer at
         // +0x30. The type and id chosen are those that make the hook read the label too.
         guest_.WriteU32(kDoomed + 0x404, 0x005973B9);
         guest_.WriteU32(kDoomed + 0x408, 0x5E75ED67);
         guest_.WriteU32(kDoomed + 0x430, kText);
         guest_.WriteString(kText, "ID_UI_PLEASE_WAIT");
         guest_.WriteU32(kDoomed + 4, kDoomed + 0x600);
         return Registers(kDoomed, kDoomed + 0x400);
       }},
      {sub_83227438, 0x83227438, [&] {
         guest_.WriteString(kText, "ID_UI_PLEASE_WAIT");
         return Registers(7, 0);
       },
       [&](PPCContext& ctx) { ctx.r3.u64 = kText; }},
      {sub_83497DF0, 0x83497DF0, [&] { return Registers(kDoomed, 1, 1); },
       [&](PPCContext&) { guest_.WriteU32(kDoomed + 120, guest_.ReadU32(kDoomed + 120) + 1); }},
      {sub_830A54C0, 0x830A54C0, [&] {
         guest_.WriteString(kText, "Bitte warten");
         return Registers(kDoomed, kDoomed + 0x400, kText);
       }},
      {sub_8349E4C0, 0x8349E4C0, [&] {
         guest_.WriteU32(kDoomed + 132, 7);
         return Registers(kDoomed, kDoomed + 0x400);
       },
       [&](PPCContext&) { guest_.WriteU32(kDoomed + 132, guest_.ReadU32(kDoomed + 132) + 1); }},
      {sub_83227B30, 0x83227B30, [&] {
         guest_.WriteString(kText, "ID_UI_PLEASE_WAIT");
         PPCContext ctx = Registers(kDoomed + 0x400, kText, 0, 0x83239420);
         // Puts the stack frame into the same pages, so the saved return address at r1 + 2168,
         // here kDoomed + 0x878, disappears with the rest.
         ctx.r1.u64 = kDoomed;
         ctx.r29.u64 = kDoomed + 0x600;
         return ctx;
       }},
      {sub_832D87F8, 0x832D87F8, [&] { return owner_with_label("ID_UI_PLEASE_WAIT", 0.0f); }},
      {sub_832D8550, 0x832D8550, [&] { return owner_with_label("ID_UI_PLEASE_WAIT", 1.5f); },
       [&](PPCContext&) { guest_.WriteF32(kDoomed + 20, guest_.ReadF32(kDoomed + 20) + 1.0f); }},
  };
  for (const auto& c : cases) {
    // Needed in every round, as the case before has given the pages back.
    guest_.Commit(kDoomed, kDoomedBytes);
    const PPCContext ctx = c.lay_out();
    bool give_back = false;
    bool given_back = false;
    FindDouble(c.address)->Program([&](PPCContext& call, uint8_t*) {
      // Once the pages are gone the game step must not run again, because it reads and writes them
      // itself and would fault in the test instead of the hook.
      if (given_back) return;
      c.game(call);
      if (give_back) {
        // A failed assertion leaves only this lambda, not the test. The flag is set after it and
        // so tells that the pages are really gone.
        ASSERT_TRUE(VirtualFree(guest_.Host(kDoomed), kDoomedBytes, MEM_DECOMMIT));
        given_back = true;
      }
    });
    log_.Clear();
    Call(c.hook, c.address, ctx);
    // The first call runs with all memory in place and must log. Otherwise the next two could pass
    // merely because the hook never got as far as its reads.
    EXPECT_FALSE(log_.texts().empty()) << std::hex << c.address << ": the trace found what it looks for";
    give_back = true;
    Call(c.hook, c.address, ctx);  // gone during the game's call
    give_back = false;
    // Nothing about the log is checked any more: this call passes if the hook gets through its
    // reads and still calls the game's function once.
    Call(c.hook, c.address, ctx);  // gone before the hook's reads
  }
}

}  // namespace
