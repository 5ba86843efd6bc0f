/*
 * Checks the hooks on two guest functions, the input poll and the weapons component's message, by
 * calling them as the game would and reading the log lines they write. The fixture lays out the
 * chain of guest objects from the root to the local player's weapons and puts doubles behind both
 * hooks. Each poll or message goes through the hook to its double, and the call helpers check that
 * it arrived exactly once. Time moves just when a test advances the counter.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "aim_source_observer/weapon_action_trace.h"

// The weapon input trace on the fake 10 MHz counter. WeaponTraceOff runs without
// QZ7_WEAPON_ACTION_TRACE, WeaponTrace with it, WeaponTraceBudget with it and alone.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::ManualCounter;
using fixtures::PageAccess;
using rex::translated::FindDouble;

constexpr uint32_t kInput = 0x82F86A48;
constexpr uint32_t kMessage = 0x82FFEE60;
constexpr uint64_t kTicksPerMs = ManualCounter::kFrequency / 1000;

class WeaponTrace : public testing::Test {
 protected:
  WeaponTrace() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    FindDouble(kInput)->Program();
    FindDouble(kMessage)->Program();
    guest_.CommitGameGlobals();
    BuildLocalHuman();
  }
  ~WeaponTrace() override {
    FindDouble(kInput)->Reset();
    FindDouble(kMessage)->Reset();
  }

  // Root -> game -> first local player -> soldier holder -> soldier -> weapons component,
  // whose selector (+484) holds slot 1 of a list of three weapons.
  void BuildLocalHuman() {
    const uint32_t root = objects_.Allocate(64);
    const uint32_t game = objects_.Allocate(256);
    player_ = objects_.Allocate(1024 + 16);
    const uint32_t player = player_;
    const uint32_t holder = objects_.Allocate(16);
    soldier_ = objects_.Allocate(1400);
    const uint32_t soldier = soldier_;
    weapons_ = objects_.Allocate(512);
    selector_ = objects_.Allocate(16);
    list_ = objects_.Allocate(16);
    guest_.WriteU32(0x841350DC, root);
    guest_.WriteU32(root + 52, game);
    guest_.WriteU32(game + 184, player);
    guest_.WriteU32(player, 0x82A3F850);
    guest_.WriteU32(player + 1004, holder);
    // The holder points four bytes into the soldier, so the reader has to step back by 4 to find
    // the class word.
    guest_.WriteU32(holder, soldier + 4);
    guest_.WriteU32(soldier, 0x82AAB0D0);
    guest_.WriteU32(soldier + 1380, weapons_);
    guest_.WriteU32(weapons_, 0x82AAB3B0);
    guest_.WriteU32(weapons_ + 484, selector_);
    // Slot 1 picks the second word of the list, 0x4A000001. The list ends at +12, so slots 0 to 2
    // are valid.
    guest_.WriteU32(selector_ + 4, 1);
    guest_.WriteU32(weapons_ + 460, list_);
    guest_.WriteU32(weapons_ + 464, list_ + 12);
    for (uint32_t i = 0; i < 3; ++i) guest_.WriteU32(list_ + 4 * i, 0x4A000000 + i);
  }
  uint32_t Input() {
    const uint32_t input = objects_.Allocate(32);
    // A nonzero word at +8 marks the input as live; with 0 its buttons are ignored.
    guest_.WriteU32(input + 8, 1);
    return input;
  }
  void Poll(uint32_t input, uint16_t buttons) {
    // The buttons are the upper half of the word at +16: 0x4000 is stored as 0x40001234, and the
    // lower half must not matter.
    guest_.WriteU32(input + 16, uint32_t{buttons} << 16 | 0x1234);
    PollAsItIs(input);
  }
  void PollAsItIs(uint32_t input) {
    PPCContext ctx{};
    ctx.r3.u64 = input;
    // The double counts across all calls of a test, so the difference is checked. The hook must
    // pass the call on even where it can read nothing from the input.
    const uint64_t calls = FindDouble(kInput)->call_count();
    sub_82F86A48(ctx, guest_.base());
    EXPECT_EQ(FindDouble(kInput)->call_count(), calls + 1);
  }
  void Message(uint32_t component, uint32_t message) {
    PPCContext ctx{};
    ctx.r3.u64 = component;
    ctx.r4.u64 = message;
    ctx.lr = 0x82F00010;
    const uint64_t calls = FindDouble(kMessage)->call_count();
    sub_82FFEE60(ctx, guest_.base());
    EXPECT_EQ(FindDouble(kMessage)->call_count(), calls + 1);
  }
  std::string Selection() const {
    return fmt::format("component={:08X} selector_offset=484 slot=1 weapon=4A000001 selection_valid=true", weapons_);
  }

  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
  uint32_t player_ = 0;
  uint32_t soldier_ = 0;
  uint32_t weapons_ = 0;
  uint32_t selector_ = 0;
  uint32_t list_ = 0;
};

using WeaponTraceOff = WeaponTrace;
using WeaponTraceBudget = WeaponTrace;

// WeaponTraceOff is another name for the same fixture, which gives this test a suite name that a
// process with its own environment can select.
TEST_F(WeaponTraceOff, NothingIsLogged) {
  const uint32_t input = Input();
  Poll(input, 0x4000);
  Message(weapons_, objects_.Allocate(32));
  EXPECT_EQ(log_.Count("QZ7_WEAPON"), 0u);
}

TEST_F(WeaponTrace, AReloadPressAndReleaseCarryHoldTimeAndPollGap) {
  const uint32_t input = Input();
  Poll(input, 0);
  ManualCounter::Advance(16 * kTicksPerMs);
  Poll(input, 0x4000);
  ManualCounter::Advance(150 * kTicksPerMs);
  Poll(input, 0x4000 | 0x0100);  // other buttons are no event
  // The release is timed from the press two polls back, 150 ms or 150000 us. The gap is 0 as the
  // counter has not moved since the poll before.
  Poll(input, 0);
  EXPECT_EQ(log_.Count("QZ7_WEAPON_TRACE I3 title-input + local-component-messages; observation-only"), 1u);
  ASSERT_EQ(log_.Count("QZ7_WEAPON_BUTTON"), 2u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_WEAPON_BUTTON layer=title-input action=reload down=true held_us=0 "
                                "poll_gap_us=16000 input={:08X} {}",
                                input, Selection())));
  EXPECT_TRUE(log_.Contains(fmt::format("action=reload down=false held_us=150000 poll_gap_us=0 input={:08X}", input)));
}

TEST_F(WeaponTrace, BothButtonsInOnePollLogReloadFirst) {
  const uint32_t input = Input();
  Poll(input, 0xC000);  // a new record: the first poll's gap is 0
  ASSERT_EQ(log_.Count("QZ7_WEAPON_BUTTON"), 2u);
  EXPECT_NE(log_.texts()[0].find("action=reload down=true held_us=0 poll_gap_us=0"), std::string::npos);
  EXPECT_NE(log_.texts()[1].find("action=switch down=true"), std::string::npos);
  Poll(input, 0x4000);
  EXPECT_TRUE(log_.Contains("action=switch down=false"));
  EXPECT_EQ(log_.Count("QZ7_WEAPON_BUTTON"), 3u);
}

TEST_F(WeaponTrace, DeadOrUnreadableInputsHaveNoButtons) {
  const uint32_t dead = Input();
  guest_.WriteU32(dead + 8, 0);
  guest_.WriteU32(dead + 16, 0xC0000000);
  guest_.Commit(0x40F00000, 0x1000, PageAccess::kNoAccess);
  // An input marked dead with both button bits set, a page without access, two addresses the test
  // has not set up, and null. Each call must still reach the double, which PollAsItIs checks.
  for (const uint32_t input : {dead, 0x40F00000u, 0x3FFFFFF0u, 0xDFFFFFF0u, 0u}) PollAsItIs(input);
  EXPECT_EQ(log_.Count("QZ7_WEAPON_BUTTON"), 0u);
}

TEST_F(WeaponTrace, TheSelectionIsReadAsFarAsItMakesSense) {
  // Each change breaks one link or bound, apart from the flag bit. A list of 257 bytes would still
  // hold slot 1, so its size alone makes the selection invalid; slot 64 is logged but looks up no
  // weapon.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string expected;
  } cases[] = {
      {"flag bit selects +488",
       [&] {
         guest_.WriteU32(weapons_ + 12, 0x00200000);
         guest_.WriteU32(weapons_ + 488, selector_);
       },
       "selector_offset=488 slot=1 weapon=4A000001 selection_valid=true"},
      {"slot past the list", [&] { guest_.WriteU32(selector_ + 4, 3); },
       "slot=3 weapon=00000000 selection_valid=false"},
      {"slot above 63", [&] { guest_.WriteU32(selector_ + 4, 64); }, "slot=64 weapon=00000000 selection_valid=false"},
      {"list end before begin", [&] { guest_.WriteU32(weapons_ + 464, list_ - 4); }, "selection_valid=false"},
      {"list of 257 bytes", [&] { guest_.WriteU32(weapons_ + 464, list_ + 257); }, "selection_valid=false"},
      {"weapon word unreadable",
       [&] {
         // Slot 1 lies inside this 16-byte list at 0x40F00004, but the page grants no access, so
         // the read itself fails.
         guest_.WriteU32(weapons_ + 460, 0x40F00000);
         guest_.WriteU32(weapons_ + 464, 0x40F00010);
       },
       "slot=1 weapon=00000000 selection_valid=false"},
      {"soldier of another class", [&] { guest_.WriteU32(soldier_, 0x82AAB0D4); },
       "component=00000000 selector_offset=0 slot=0 weapon=00000000 selection_valid=false"},
      {"player of another class", [&] { guest_.WriteU32(player_, 0x82A3F854); },
       "component=00000000 selector_offset=0 slot=0 weapon=00000000 selection_valid=false"},
      {"soldier without its holder", [&] { guest_.WriteU32(player_ + 1004, soldier_ + 4); },
       "component=00000000 selector_offset=0 slot=0 weapon=00000000 selection_valid=false"},
      {"no local player", [&] { guest_.WriteU32(0x841350DC, 0); },
       "component=00000000 selector_offset=0 slot=0 weapon=00000000 selection_valid=false"},
  };
  guest_.Commit(0x40F00000, 0x1000, PageAccess::kNoAccess);
  for (const auto& c : cases) {
    // Builds the objects afresh so that no change reaches the next case. A new input for each case
    // makes its press a first poll and so an event.
    BuildLocalHuman();
    c.change();
    log_.Clear();
    Poll(Input(), 0x4000);
    ASSERT_EQ(log_.Count("QZ7_WEAPON_BUTTON"), 1u) << c.name;
    EXPECT_TRUE(log_.Contains(c.expected)) << c.name << ": " << log_.texts()[0];
  }
}

TEST_F(WeaponTrace, MessagesToTheHumansWeaponsAreLoggedForThreeSeconds) {
  const uint32_t message = objects_.Allocate(32);
  // Word i holds 0xA0 + i: the id at +4 is A1 and the words from +8 to +20 are A2 to A5.
  for (uint32_t i = 1; i < 6; ++i) guest_.WriteU32(message + 4 * i, 0xA0 + i);
  const uint32_t other = objects_.Allocate(16);
  // Has the class of a weapons component but is not the local player's, so the class alone does
  // not qualify.
  guest_.WriteU32(other, 0x82AAB3B0);
  const uint32_t input = Input();
  ManualCounter::Advance(4000 * kTicksPerMs);  // past every earlier deadline
  Message(weapons_, message);
  EXPECT_EQ(log_.Count("QZ7_WEAPON_MESSAGE"), 0u);
  Poll(input, 0x8000);
  ManualCounter::Advance(2999 * kTicksPerMs);
  Message(weapons_, message);
  Message(other, message);
  Message(0, message);
  Message(weapons_, 0xE0000000);
  EXPECT_EQ(log_.Count("QZ7_WEAPON_MESSAGE"), 1u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_WEAPON_MESSAGE component={:08X} id=000000A1 message={:08X} "
                                "caller=82F00010 words8_20=000000A2,000000A3,000000A4,000000A5 slot=1 "
                                "weapon=4A000001 selection_valid=true",
                                weapons_, message)));
  // The switch press opened the window: 2999 ms later a message is logged, at exactly 3000 ms it
  // is not.
  ManualCounter::Advance(kTicksPerMs);
  Message(weapons_, message);
  EXPECT_EQ(log_.Count("QZ7_WEAPON_MESSAGE"), 1u);
}

TEST_F(WeaponTrace, AThreadFollowsAtMost64Inputs) {
  std::vector<uint32_t> inputs;
  for (int i = 0; i < 65; ++i) inputs.push_back(Input());
  // A fresh thread starts without records, while the test's own thread may already follow inputs
  // from earlier tests.
  std::thread poller([&] {
    for (const uint32_t input : inputs) Poll(input, 0x4000);
  });
  poller.join();
  EXPECT_EQ(log_.Count("QZ7_WEAPON_BUTTON"), 64u);
  EXPECT_FALSE(log_.Contains(fmt::format("input={:08X}", inputs.back())));
  Poll(inputs.back(), 0x4000);  // another thread has its own records
  EXPECT_EQ(log_.Count("QZ7_WEAPON_BUTTON"), 65u);
}

TEST_F(WeaponTraceBudget, After2048LinesTrackingGoesOnSilently) {
  const uint32_t input = Input();
  const uint32_t message = objects_.Allocate(32);
  // Each round writes two lines, one button change and one message, so 1100 rounds would give
  // 2200, more than 2048.
  for (int i = 0; i < 1100; ++i) {
    Poll(input, i % 2 == 0 ? 0x4000 : 0);
    Message(weapons_, message);
  }
  EXPECT_EQ(log_.Count("QZ7_WEAPON_"), 2048u + 1u);  // and the start line
  ManualCounter::Advance(5000 * kTicksPerMs);
  // The last round, i = 1099, left the button up, so this poll changes nothing and the press after
  // it is the event that must stay unlogged.
  Poll(input, 0);
  Poll(input, 0x4000);
  EXPECT_EQ(log_.Count("QZ7_WEAPON_"), 2049u);
}

}  // namespace
