/*
 * Calls each probe hook on laid-out guest memory, with the game function behind it replaced by a
 * programmable double, and compares the log and the double's call count. ProbeScene programs the
 * doubles, fills one committed window with objects at fixed offsets and points TrackedGameTime at
 * one of them. Call then puts the arguments into registers and runs a hook, which should log and
 * still reach the game. The message counters outlive a test, so the fixture empties them by asking
 * for a report before it clears the log.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/probe_hooks.h"

// DiagnosticProbes and ProbeLimits run with every word of the probe hooks in the mode
// string, ProbesOff without a mode string (tests/CMakeLists.txt).

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::ManualClock;
using rex::translated::FindDouble;

// An object whose first word has this value is counted as a soldier. The updater starts with
// 0x82B00000 instead and is counted as other.
constexpr uint32_t kSoldierVtable = 0x82AAB0D0;
// The fixture commits 0x10000 bytes from here, so kWindow + 0xFFFF is the last readable byte. The
// offsets below keep the objects apart: the list owner is written up to +2399 and still ends
// before the active list, 0x1000 further on.
constexpr uint32_t kWindow = 0x40D00000;
constexpr uint32_t kGameTime = kWindow + 0x100;
constexpr uint32_t kKeyRecord = kWindow + 0x180;
constexpr uint32_t kUpdater = kWindow + 0x200;
constexpr uint32_t kSoldier = kWindow + 0x400;
constexpr uint32_t kMessage = kWindow + 0x500;
constexpr uint32_t kStimulus = kWindow + 0x600;
constexpr uint32_t kSettingKey = kWindow + 0x700;
constexpr uint32_t kSettingObject = kWindow + 0x800;
constexpr uint32_t kListOwner = kWindow + 0x1000;
constexpr uint32_t kActiveList = kWindow + 0x2000;
// The fixture doesn't commit this address, so a probe given it has to log zeros or nothing instead
// of reading.
constexpr uint32_t kUnreadable = 0x50000000;
// Committed and given the soldier's first word, so that its address alone makes it count as other.
constexpr uint32_t kLowObject = 0x3FFF0000;

// Ties a hook to the guest address under which its double is found, so one loop can call the hook
// and check what reached the game.
struct ProbeHook {
  GuestFunction hook;
  GuestAddress address;
};

// The order matters: MessageProbeFunctions() is compared with this table index by index, and the
// report prints its pairs in the same order.
constexpr ProbeHook kMessageHooks[] = {
    {sub_832A4EA0, 0x832A4EA0}, {sub_832A5198, 0x832A5198}, {sub_833390C0, 0x833390C0}, {sub_83339288, 0x83339288},
    {sub_83338600, 0x83338600}, {sub_832A8988, 0x832A8988}, {sub_832A9AC8, 0x832A9AC8}, {sub_832AA798, 0x832AA798},
    {sub_832ABF30, 0x832ABF30}, {sub_82E15AF0, 0x82E15AF0},
};
constexpr ProbeHook kOtherHooks[] = {
    {sub_82D4FC68, 0x82D4FC68}, {sub_82D4F320, 0x82D4F320}, {sub_82D517A8, 0x82D517A8}, {sub_82D51880, 0x82D51880},
    {sub_83037550, 0x83037550}, {sub_83037508, 0x83037508}, {sub_833E6050, 0x833E6050}, {sub_82D76860, 0x82D76860},
    {sub_82E3D420, 0x82E3D420}, {sub_830320E0, 0x830320E0},
};

class ProbeScene : public testing::Test {
 protected:
  // A double programmed without a handler leaves r3 as it was. The sleep test relies on this to
  // tell a forwarded call, which returns kSoldier, from a skipped one, which returns 0.
  ProbeScene() {
    for (const ProbeHook& hook : kMessageHooks) FindDouble(hook.address)->Program();
    for (const ProbeHook& hook : kOtherHooks) FindDouble(hook.address)->Program();
    guest_.Commit(kWindow, 0x10000);
    guest_.Commit(kLowObject, 0x1000);
    // The word at +52 is the one the registration lines print as tick=7.
    guest_.WriteU32(kGameTime + 52, 7);
    // Two key words, then the updater's address at +8. The lines print the key words joined, as
    // 1111111122222222.
    guest_.WriteU32(kKeyRecord, 0x11111111);
    guest_.WriteU32(kKeyRecord + 4, 0x22222222);
    guest_.WriteU32(kKeyRecord + 8, kUpdater);
    guest_.WriteU32(kUpdater, 0x82B00000);
    guest_.WriteU32(kSoldier, kSoldierVtable);
    guest_.WriteU32(kLowObject, kSoldierVtable);
    TrackedGameTime.store(kGameTime);
    FpsListCandLog();  // counts of earlier tests go
    // Has to follow the report, which may have logged a line of its own.
    log_.Clear();
  }
  ~ProbeScene() override {
    for (const ProbeHook& hook : kMessageHooks) FindDouble(hook.address)->Reset();
    for (const ProbeHook& hook : kOtherHooks) FindDouble(hook.address)->Reset();
    // The guest memory goes away with the fixture, so the address must not stay behind for a later
    // test.
    TrackedGameTime.store(0);
  }

  // Returns the registers as the hook left them. The default lr lies outside the range 0x82FC4491
  // to 0x82FC48FF, in which the sleep switch acts, so a test has to ask for that range explicitly.
  PPCContext Call(GuestFunction hook, uint32_t r3, uint32_t r4 = 0, uint32_t r5 = 0, uint32_t lr = 0x82000000) {
    PPCContext ctx{};
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    ctx.r5.u64 = r5;
    ctx.lr = lr;
    hook(ctx, guest_.base());
    return ctx;
  }
  // Gives the first matching line, or an empty string if there is none, so a missing line shows up
  // as a failed comparison.
  std::string LineWith(const std::string& fragment) const {
    for (const std::string& text : log_.texts()) {
      if (text.find(fragment) != std::string::npos) return text;
    }
    return {};
  }

  GuestMemory guest_;
  LogCapture log_;
};

using DiagnosticProbes = ProbeScene;

// For the reg lines the printed pass lies 0x20 below the register: 0x40D00120 is logged as
// 40D00100, and 0x20 as 00000000. The enq lines print theirs unchanged. With an unreadable
// component the comp remove line shows r5 as 0 although 5 was passed.
TEST_F(DiagnosticProbes, RegistrationProbesLogTheirValuesWithUnreadableWordsAsZero) {
  const struct {
    GuestFunction hook;
    GuestAddress address;
    uint32_t r3, r4, r5;
    // Compared as a fragment that ends at "stack ", so the stack addresses after it are left open.
    const char* line;
  } cases[] = {
      {sub_82D4FC68, 0x82D4FC68, 0, kWindow + 0x120, kKeyRecord,
       "QZ7_FPSTEST reg add pass=40D00100 key=1111111122222222 updater=40D00200 tick=7 stack "},
      {sub_82D4F320, 0x82D4F320, kWindow + 0x120, kKeyRecord, 0,
       "QZ7_FPSTEST reg remove pass=40D00100 key=1111111122222222 updater=40D00200 tick=7 stack "},
      {sub_82D4F320, 0x82D4F320, 0x20, kUnreadable, 0,
       "QZ7_FPSTEST reg remove pass=00000000 key=0000000000000000 updater=00000000 tick=7 stack "},
      {sub_82D517A8, 0x82D517A8, 0x40D00300, kUpdater, 0,
       "QZ7_FPSTEST enq add pass=40D00300 updater=40D00200 vt=82B00000 tick=7 stack "},
      {sub_82D51880, 0x82D51880, 0x40D00300, 0x1000, 0,
       "QZ7_FPSTEST enq remove pass=40D00300 updater=00001000 vt=00000000 tick=7 stack "},
      {sub_83037550, 0x83037550, kSoldier, kUpdater, 5,
       "QZ7_FPSTEST comp add owner=40D00400 comp=40D00200 vt=82B00000 r5=00000005 tick=7 stack "},
      {sub_83037508, 0x83037508, kSoldier, kUnreadable, 5,
       "QZ7_FPSTEST comp remove owner=40D00400 comp=50000000 vt=00000000 r5=00000000 tick=7 stack "},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Call(c.hook, c.r3, c.r4, c.r5);
    EXPECT_EQ(log_.Count(c.line), 1u) << c.line;
    ASSERT_EQ(FindDouble(c.address)->call_count(), 1u) << c.line;
    // The game must get the register as the caller set it, not the value adjusted for the log.
    EXPECT_EQ(FindDouble(c.address)->calls().back().r4.u32, c.r4) << c.line;
    // sub_82D4F320 occurs twice in the table. Without a fresh double its second case would see two
    // calls.
    FindDouble(c.address)->Reset();
    FindDouble(c.address)->Program();
  }
}

TEST_F(DiagnosticProbes, MessageFunctionsCountSoldierAndOtherReceiversUntilTheReport) {
  ASSERT_EQ(MessageProbeFunctions().size(), std::size(kMessageHooks));
  for (size_t kind = 0; kind < std::size(kMessageHooks); ++kind) {
    ASSERT_EQ(MessageProbeFunctions()[kind], kMessageHooks[kind].address) << kind;
    // Each function gets one soldier call more than the one before, so a count booked under the
    // wrong function shows. Kind 0 has 1 soldier and 2 others, 3 calls in all, and kind 9 has 10
    // and 2.
    for (size_t i = 0; i <= kind; ++i) Call(kMessageHooks[kind].hook, kSoldier);
    Call(kMessageHooks[kind].hook, kUpdater);
    Call(kMessageHooks[kind].hook, kLowObject);  // a soldier's word below 0x40000000 is not read
    EXPECT_EQ(FindDouble(kMessageHooks[kind].address)->call_count(), kind + 3) << kind;
  }
  FpsListCandLog();
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST listcand soldier/other 832A4EA0:1/2 832A5198:2/2 833390C0:3/2 83339288:4/2 "
                            "83338600:5/2 832A8988:6/2 832A9AC8:7/2 832AA798:8/2 832ABF30:9/2 82E15AF0:10/2"));
  log_.Clear();
  // The second report shows zeros because the first one reset the counts.
  FpsListCandLog();
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST listcand soldier/other 832A4EA0:0/0 832A5198:0/0"));
}

TEST_F(DiagnosticProbes, MessageKeysAreListedInKeyOrderAndAFullMapTakesNoNewKey) {
  // The key is taken from the words at +4 and +8 of the message in r4, high word first.
  const auto key_message = [&](uint32_t high, uint32_t low) {
    guest_.WriteU32(kMessage + 4, high);
    guest_.WriteU32(kMessage + 8, low);
    Call(sub_832ABF30, kSoldier, kMessage);
  };
  key_message(2, 1);
  key_message(2, 1);
  // Added last but listed first: the high word decides the order before the low one, however large
  // that is.
  key_message(1, 0xFFFFFFFF);
  Call(sub_832ABF30, kSoldier, kWindow + 0xFFF8);  // the key would run past the window
  FpsListCandLog();
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST msg 00000001/FFFFFFFF:1 00000002/00000001:2"));
  // Comparing the whole line shows that the message with the unreadable key left no entry.
  EXPECT_EQ(LineWith("QZ7_FPSTEST msg "), "QZ7_FPSTEST msg 00000001/FFFFFFFF:1 00000002/00000001:2");
  // The report above emptied the map, so keys 0 to 4095 fill its 4096 places and key 4096 finds it
  // full.
  for (uint32_t key = 0; key <= 4096; ++key) key_message(0x100, key);
  log_.Clear();
  FpsListCandLog();
  const std::string full = LineWith("QZ7_FPSTEST msg ");
  EXPECT_NE(full.find(" 00000100/00000FFF:1"), std::string::npos);
  EXPECT_EQ(full.find(" 00000100/00001000:1"), std::string::npos) << "the 4097th key";
  log_.Clear();
  key_message(0x100, 4096);
  FpsListCandLog();
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST msg 00000100/00001000:1")) << "the report emptied the map";
}

TEST_F(DiagnosticProbes, StimulusLinesEveryFiveSecondsAndTwelveStackDumpsAtMost) {
  // The byte at +176 decides whether a call counts as on or off.
  guest_.WriteU8(kStimulus + 176, 1);
  Call(sub_833E6050, 0x11, kStimulus);
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST stim on=1 off=0"));
  EXPECT_TRUE(log_.Contains(
      "QZ7_FPSTEST stack stim-on r3=00000011 r4=40D00600 f1=0.00000 tid=" + std::to_string(GetCurrentThreadId()) + " "));
  guest_.WriteU8(kStimulus + 176, 0);
  Call(sub_833E6050, 0x11, kStimulus);
  Call(sub_833E6050, 0x11, kStimulus);
  Call(sub_833E6050, 0x11, kUnreadable);  // counts nothing
  // The clock has not moved since the first line, so these calls are added up for the next one.
  EXPECT_EQ(log_.Count("QZ7_FPSTEST stim on="), 1u);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST stack stim-off"), 1u) << "one line per name every 5 s";
  ManualClock::Advance(5000);
  guest_.WriteU8(kStimulus + 176, 1);
  Call(sub_833E6050, 0x11, kStimulus);
  // This call is the one on. The two off calls were held back from the earlier interval, and the
  // first on call was already reported.
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST stim on=1 off=2"));
  for (int call = 0; call < 12; ++call) {
    ManualClock::Advance(5000);
    Call(sub_833E6050, 0x11, kStimulus);
  }
  // The calls so far asked for four dumps and got three, as the second stim-off came too early.
  // Eight more reach the limit of twelve, which gives 3 + 8 = 11 lines. The last four calls of the
  // loop get none.
  EXPECT_EQ(log_.Count("QZ7_FPSTEST stack stim-"), 11u) << "twelve asked, one fell within its name's 5 s";
  EXPECT_EQ(log_.Count("QZ7_FPSTEST stim on=1 off=0"), 13u);
  // 1 + 3 + 1 + 12 calls, the one with the unreadable stimulus included.
  EXPECT_EQ(FindDouble(0x833E6050)->call_count(), 17u);
}

TEST_F(DiagnosticProbes, SettingDumpOncePerKeyWithTheObjectTheGameAnswered) {
  for (uint32_t i = 0; i < 4; ++i) guest_.WriteU32(kSettingKey + 4 * i, i + 1);
  // The 36th and last word of the dump, since 35 * 4 = 140.
  guest_.WriteU32(kSettingObject + 140, 0xABCDEF01);
  uint32_t answer = kSettingObject;
  // The handler reads answer at the time of the call, so assigning to it changes what the game
  // returns next. The object is known only after the game has answered, so the probe must take r3
  // after the call.
  FindDouble(0x82D76860)->Program([&](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = answer; });
  Call(sub_82D76860, 0, kSettingKey);
  const std::string line = LineWith("QZ7_FPSTEST setting key=40D00700");
  EXPECT_EQ(line.rfind("QZ7_FPSTEST setting key=40D00700[ 00000001 00000002 00000003 00000004 ] obj=40D00800: 00000000",
                       0),
            0u)
      << line;
  EXPECT_TRUE(line.ends_with(" 00000000 ABCDEF01")) << "36 words of the object";
  answer = kSoldier;
  Call(sub_82D76860, 0, kSettingKey);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST setting "), 1u) << "a key seen before, even with another object";
  answer = kUnreadable;
  Call(sub_82D76860, 0, kUnreadable);
  // Neither the key nor the object can be read, but the line still appears with both addresses and
  // no words.
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST setting key=50000000[ ] obj=50000000:"));
  EXPECT_EQ(FindDouble(0x82D76860)->call_count(), 3u);
}

TEST_F(DiagnosticProbes, ListDumpCountsClassWordsOfTheFirst256BytesOncePerFiveSeconds) {
  // Writes the elements and the begin and end addresses of two lists. The sizes come from the
  // differences: 0x3008 - 0x3000 is 8 bytes, hence incoming=2.
  const auto lay = [&](uint32_t owner, const std::vector<uint32_t>& elements) {
    for (size_t i = 0; i < elements.size(); ++i) guest_.WriteU32(kActiveList + 4 * i, elements[i]);
    guest_.WriteU32(owner + 1348, kActiveList);
    guest_.WriteU32(owner + 1352, kActiveList + 4 * static_cast<uint32_t>(elements.size()));
    guest_.WriteU32(owner + 2392, kWindow + 0x3000);
    guest_.WriteU32(owner + 2396, kWindow + 0x3008);
  };
  ManualClock::Advance(5000);
  // Null, 0x1234 and 0xFFFFFFFE have no readable class word and are counted together under
  // 00000000. A word at 0xFFFFFFFE would run past the end of the 32-bit address space.
  lay(kListOwner, {kSoldier, 0, kSoldier, 0x1234, kUpdater, 0xFFFFFFFE});
  Call(sub_82E3D420, kListOwner);
  EXPECT_TRUE(
      log_.Contains("QZ7_FPSTEST list owner=40D01000 active=6 incoming=2 vt 00000000:3 82AAB0D0:2 82B00000:1"));
  Call(sub_82E3D420, kListOwner);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST list "), 1u);
  ManualClock::Advance(5000);
  // One hundred elements take 400 bytes. The size still reads 100, but class words are counted for
  // the first 256 bytes, which is 64 elements.
  lay(kListOwner, std::vector<uint32_t>(100, kSoldier));
  Call(sub_82E3D420, kListOwner);
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST list owner=40D01000 active=100 incoming=2 vt 82AAB0D0:64"));
  ManualClock::Advance(5000);
  Call(sub_82E3D420, kUnreadable);
  EXPECT_EQ(LineWith("owner=50000000"), "QZ7_FPSTEST list owner=50000000 active=0 incoming=0 vt");
  EXPECT_EQ(FindDouble(0x82E3D420)->call_count(), 4u);
}

// The caller's return address decides. Both ends of the range are tested from either side:
// 0x82FC4490 and 0x82FC4900 still reach the game.
TEST_F(DiagnosticProbes, SleepSwitchAnswersZeroOnlyInsideTheSoldierUpdate) {
  const struct {
    uint32_t lr;
    bool skipped;
  } cases[] = {{0x82FC4490, false}, {0x82FC4491, true}, {0x82FC48FF, true}, {0x82FC4900, false}};
  uint64_t calls = 0;
  for (const auto& c : cases) {
    const PPCContext after = Call(sub_830320E0, kSoldier, 0, 0, c.lr);
    calls += c.skipped ? 0 : 1;
    EXPECT_EQ(FindDouble(0x830320E0)->call_count(), calls) << std::hex << c.lr;
    EXPECT_EQ(after.r3.u64, c.skipped ? 0u : kSoldier) << std::hex << c.lr;
  }
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST nosleep soldier 40D00400 (count 1)"));
  // Two skips came from the table, so these bring the total to 1025. A line appears at count 1 and
  // again 1024 skips later.
  for (int skip = 0; skip < 1023; ++skip) Call(sub_830320E0, kSoldier, 0, 0, 0x82FC4500);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST nosleep soldier"), 2u);
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST nosleep soldier 40D00400 (count 1025)"));
}

using ProbeLimits = ProbeScene;

TEST_F(ProbeLimits, EachRegistrationProbeStopsAtItsOwnLimit) {
  const struct {
    GuestFunction add;
    GuestFunction remove;
    const char* fragment;
    size_t limit;
  } cases[] = {{sub_82D4FC68, sub_82D4F320, "QZ7_FPSTEST reg ", 3001},
               {sub_82D517A8, sub_82D51880, "QZ7_FPSTEST enq ", 6001},
               {sub_83037550, sub_83037508, "QZ7_FPSTEST comp ", 8001}};
  for (const auto& c : cases) {
    // Add and remove alternate because they share one limit. The three calls beyond it must add no
    // line.
    for (size_t call = 0; call < c.limit + 3; ++call) Call(call % 2 == 0 ? c.add : c.remove, kSoldier, kKeyRecord);
    EXPECT_EQ(log_.Count(c.fragment), c.limit) << c.fragment;
  }
}

TEST_F(ProbeLimits, SettingKeysEndAfterThreeHundred) {
  FindDouble(0x82D76860)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = kSettingObject; });
  // The keys are small unreadable addresses, which are remembered and logged like others. Key 301
  // is refused for want of room, key 1 afterwards because it is already known.
  for (uint32_t key = 1; key <= 301; ++key) Call(sub_82D76860, 0, key);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST setting "), 300u);
  Call(sub_82D76860, 0, 301);
  Call(sub_82D76860, 0, 1);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST setting "), 300u);
}

using ProbesOff = ProbeScene;

TEST_F(ProbesOff, WithoutTheirWordsTheMembersOnlyCallTheGame) {
  guest_.WriteU8(kStimulus + 176, 1);
  for (const ProbeHook& hook : kMessageHooks) Call(hook.hook, kSoldier, kMessage);
  // This lr lies inside the sleep switch's range, so the single call counted below shows that the
  // switch is off too.
  for (const ProbeHook& hook : kOtherHooks) Call(hook.hook, kListOwner, kStimulus, kKeyRecord, 0x82FC4500);
  for (const ProbeHook& hook : kMessageHooks) EXPECT_EQ(FindDouble(hook.address)->call_count(), 1u) << hook.address;
  for (const ProbeHook& hook : kOtherHooks) EXPECT_EQ(FindDouble(hook.address)->call_count(), 1u) << hook.address;
  FpsListCandLog();
  // Called directly, as no hook would ask for a dump in this mode.
  FpsStackDump("stim-on", 1, 2, 0.0);
  EXPECT_TRUE(log_.texts().empty());
}

}  // namespace
