/*
 * Drives the hotkey ticker one tick at a time and the play observation one call at a time, then
 * checks the shared atomics, the ini file, the beeps and the log. A key press flips a request and
 * saves it; for Bravo mode a tick brings the request in force only without soldiers and without a
 * second human player. The observation publishes the guest base, through which a tick can read the
 * player lists, along with the co-op flag, the soldier pair and the last tick in play. All of this
 * is process-wide, so both fixtures reset the switches around each test.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "role_observer/overlay_state.h"
#include "role_observer/role_observer.h"
#include "role_observer/hotkeys.h"

// Hotkey ticks driven directly, with the fake keyboard, clock and beeper, a real
// partner-active.ini and bindings file; and the play observation.

namespace {

using fixtures::FakeBeeper;
using fixtures::FakeKeyboard;
using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::ManualClock;
using fixtures::PlayerLists;
using Beeps = std::vector<std::pair<uint32_t, uint32_t>>;

// Windows virtual key codes: F1 is 0x70, so F9 is 0x70 + 8 = 0x78.
constexpr int kF9 = 0x78;
constexpr int kF6 = 0x75;
constexpr int kF10 = 0x79;

void ResetSwitches() {
  for (std::atomic<uint8_t>* flag : {&BravoMode, &BravoModeRequested, &PartnerGearActive, &LocalCoopDetected}) {
    flag->store(0);
  }
  // A base left over from one test would let the ticks of the next read player lists that are not
  // its own.
  ObservedGuestBase.store(nullptr);
  LastInPlayTick.store(0);
}

class Hotkeys : public testing::Test {
 protected:
  Hotkeys() : ticker_((dir_ / "input-bindings.json").wstring()) {
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", (dir_ / "partner-equipment.ini").wstring().c_str());
    ResetSwitches();
    FakeKeyboard::Reset();
    FakeBeeper::Clear();
  }
  ~Hotkeys() override {
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", nullptr);
    ResetSwitches();
    FakeKeyboard::Reset();
    std::lock_guard lock(HotkeyBindingsMutex);
    HotkeyBindings = {{0x78, "F9"}, {0x75, "F6"}};
  }

  // One tick with the key down, one with it up.
  void Press(int key) {
    // The ticker acts on the change from up to down, so the second tick is what makes the key
    // ready for another press.
    FakeKeyboard::SetKeyDown(key, true);
    ticker_.Tick();
    FakeKeyboard::SetKeyDown(key, false);
    ticker_.Tick();
  }
  uint32_t Saved(const wchar_t* key) const {
    return GetPrivateProfileIntW(L"state", key, 7, (dir_ / "partner-active.ini").wstring().c_str());
  }
  void WriteBindings(const std::string& text) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(fixtures::WriteFile(dir_ / "input-bindings.json", text));
    // A write time of its own, whatever the file system's resolution.
    static uint64_t minutes = 0;
    const HANDLE file = CreateFileW((dir_ / "input-bindings.json").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // File times count units of 100 nanoseconds, so 600000000 is one minute. The counter is static
    // and each call gets a time one minute after the last, even when two writes follow at once.
    const uint64_t time = 133000000000000000ull + ++minutes * 600000000ull;
    const FILETIME write{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    SetFileTime(file, nullptr, nullptr, &write);
    CloseHandle(file);
  }
  // Ticks up to the next bindings check (every 33rd tick).
  void TickToTheNextCheck() {
    for (int i = 0; i < 33; ++i) ticker_.Tick();
  }
  // Reads the names through the exported record, so a test sees what the overlay would get and not
  // only the bindings themselves.
  static std::string BindingNames() {
    OverlayState state{};
    QZ7_GetOverlayState(&state);
    return std::string(state.bravo_key) + " " + state.gear_key;
  }

  // Must stay declared before ticker_: members are built in this order, and the ticker's path is
  // made from the folder.
  fixtures::TempDir dir_;
  LogCapture log_;
  HotkeyTicker ticker_;
};

TEST_F(Hotkeys, APressFlipsSavesBeepsAndBringsBravoModeInForceWithoutSoldiers) {
  ticker_.Tick();
  Press(kF9);
  EXPECT_EQ(BravoModeRequested.load(), 1);
  EXPECT_EQ(BravoMode.load(), 1);
  EXPECT_EQ(Saved(L"bravo"), 1u);
  // The save for F9 wrote the gear switch too, as 0; a key that is not in the file would read as
  // 7.
  EXPECT_EQ(Saved(L"active"), 0u);
  Press(kF6);
  EXPECT_EQ(PartnerGearActive.load(), 1);
  EXPECT_EQ(Saved(L"active"), 1u);
  Press(kF9);
  EXPECT_EQ(BravoMode.load(), 0);
  // One beep for each press, in order: 880 for F9 on and F6 on, 440 for F9 off.
  EXPECT_EQ(FakeBeeper::Played(), (Beeps{{880, 120}, {880, 120}, {440, 120}}));
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP bravo key pressed -> on (saved, now)"));
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP Bravo mode on (no soldiers)"));
  EXPECT_TRUE(log_.Contains("QZ7_PARTNER_EQUIPMENT key pressed -> on (saved)"));
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP Bravo mode off (no soldiers)"));
}

TEST_F(Hotkeys, AKeyFiresOnceWhenPressedWhileTheGameIsInFront) {
  ticker_.Tick();
  FakeKeyboard::SetKeyDown(kF9, true);
  for (int i = 0; i < 5; ++i) ticker_.Tick();
  EXPECT_EQ(BravoModeRequested.load(), 1);  // held: one flip
  FakeKeyboard::SetKeyDown(kF9, false);
  ticker_.Tick();
  // The tick must follow the key even while another process is in front. Otherwise the held key
  // would look newly pressed once the game is back.
  FakeKeyboard::SetOwnProcessInFront(false);
  FakeKeyboard::SetKeyDown(kF9, true);
  ticker_.Tick();
  FakeKeyboard::SetOwnProcessInFront(true);
  ticker_.Tick();  // still held when the game comes back: no press
  EXPECT_EQ(BravoModeRequested.load(), 1);
  EXPECT_EQ(FakeBeeper::Played().size(), 1u);
}

TEST_F(Hotkeys, BothKeysOnOneKeyFlipBothInOneTick) {
  WriteBindings(R"({"hotkeys": {"bravo_mode": "F6", "partner_gear": "F6"}})");
  // The ticker's first tick already reads the bindings file, so F6 stands for both features before
  // the press.
  ticker_.Tick();
  Press(kF6);
  EXPECT_EQ(PartnerGearActive.load(), 1);
  EXPECT_EQ(BravoModeRequested.load(), 1);
  EXPECT_EQ(FakeBeeper::Played(), (Beeps{{880, 120}, {880, 120}}));
}

TEST_F(Hotkeys, DuringPlayTheRequestWaitsForTheSoldiersToGo) {
  GuestMemory guest;
  PlayerLists lists(guest);
  // A human and the active partner: as long as both are in the lists, the mode in force must not
  // change under them.
  lists.Write({{0, 0}, {1, 1}});
  ObservedGuestBase.store(guest.base());
  LastInPlayTick.store(ManualClock::Now());
  ticker_.Tick();
  Press(kF9);
  EXPECT_EQ(BravoModeRequested.load(), 1);
  EXPECT_EQ(Saved(L"bravo"), 1u);
  EXPECT_EQ(BravoMode.load(), 0);
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP bravo key pressed -> on (saved, from the next checkpoint or level load)"));
  lists.Write({{0, 0}});  // the partner is gone
  ticker_.Tick();
  // The test does not move the clock after LastInPlayTick was set. The change in the lists alone
  // lets the waiting request through, with no second key press.
  EXPECT_EQ(BravoMode.load(), 1);
}

TEST_F(Hotkeys, TwoHumanPlayersHoldBravoModeOffAndKeepTheRequest) {
  BravoMode.store(1);
  BravoModeRequested.store(1);
  LocalCoopDetected.store(1);
  ticker_.Tick();
  // The second tick changes nothing and must not log again; the count of 1 below depends on it.
  ticker_.Tick();
  EXPECT_EQ(BravoMode.load(), 0);
  EXPECT_EQ(BravoModeRequested.load(), 1);
  EXPECT_EQ(log_.Count("QZ7_CONTROL_SWAP Bravo mode off: two human players"), 1u);
  LocalCoopDetected.store(0);
  ticker_.Tick();
  // The request outlived the co-op session, so the mode returns without a key press.
  EXPECT_EQ(BravoMode.load(), 1);
}

// A name of any bytes: the lines show its first 64 printable characters.
TEST_F(Hotkeys, KeyNamesInTheLinesAreCutTo64PrintableCharacters) {
  const std::string unknown = "\x01" + std::string(70, 'Q') + "\t";
  const std::string accepted = "F1\x7F" + std::string(70, 'x');  // F1: the number ends at the first non-digit
  WriteBindings(R"({"hotkeys": {"bravo_mode": ")" + accepted + R"(", "partner_gear": ")" + unknown + R"("}})");
  ticker_.Tick();
  EXPECT_TRUE(log_.Contains("QZ7_HOTKEYS unknown key '" + std::string(64, 'Q') + "' for partner_gear; keeping F6"));
  // The 0x7F is dropped and does not count towards the limit: 2 characters of F1 and 62 times x
  // make 64.
  EXPECT_TRUE(log_.Contains("QZ7_HOTKEYS bravo_mode=F1" + std::string(62, 'x') + " partner_gear=F6"));
  std::lock_guard lock(HotkeyBindingsMutex);
  EXPECT_EQ(HotkeyBindings.bravo_mode.name, accepted) << "the binding keeps the name as written";
}

TEST_F(Hotkeys, BindingsFromTheFileKeepTheirSpellingAndUnknownNamesKeepTheBinding) {
  // A name is matched without regard to case. F25 is one past F24, the last function key with a
  // virtual key code.
  WriteBindings(R"({"hotkeys": {"bravo_mode": "f10", "partner_gear": "F25"}})");
  ticker_.Tick();
  EXPECT_EQ(BindingNames(), "f10 F6");
  EXPECT_TRUE(log_.Contains("QZ7_HOTKEYS unknown key 'F25' for partner_gear; keeping F6"));
  EXPECT_TRUE(log_.Contains("QZ7_HOTKEYS bravo_mode=f10 partner_gear=F6"));
  ticker_.Tick();  // a changed binding: the code of this tick is the new one
  Press(kF10);
  EXPECT_EQ(BravoModeRequested.load(), 1);
  // F9 is no longer bound. Were it still active, this press would flip the request back to 0.
  Press(kF9);
  EXPECT_EQ(BravoModeRequested.load(), 1);
}

TEST_F(Hotkeys, TheFileIsReadAgainOnlyAfterItsWriteTimeChanged) {
  WriteBindings(R"({"hotkeys": {"bravo_mode": "F2"}})");
  ticker_.Tick();
  TickToTheNextCheck();
  // The first tick read the file and logged it. The check 33 ticks later found the same write
  // time, so there is still one line.
  EXPECT_EQ(log_.Count("QZ7_HOTKEYS bravo_mode="), 1u);
  WriteBindings(R"({"hotkeys": {"bravo_mode": "F3"}})");
  // The last check fell on the last tick before the write, so 32 ticks stop one short of the next.
  for (int i = 0; i < 32; ++i) ticker_.Tick();
  EXPECT_EQ(BindingNames(), "F2 F6");  // not before the next check
  ticker_.Tick();
  EXPECT_EQ(BindingNames(), "F3 F6");
  std::filesystem::remove(dir_ / "input-bindings.json");
  TickToTheNextCheck();
  EXPECT_EQ(BindingNames(), "F9 F6");  // the defaults once the file is gone
  // One line for each reading that took place: F2, F3 and the return to the defaults.
  EXPECT_EQ(log_.Count("QZ7_HOTKEYS bravo_mode="), 3u);
}

TEST_F(Hotkeys, AFileAboveOneMebibyteGivesTheDefaults) {
  const std::string bindings = R"({"hotkeys": {"bravo_mode": "F2"}})";
  // Padded to exactly 1048576 bytes. Spaces after the closing brace are valid JSON, so only the
  // size can decide.
  WriteBindings(bindings + std::string((1 << 20) - bindings.size(), ' '));
  ticker_.Tick();
  EXPECT_EQ(BindingNames(), "F2 F6");
  // One byte more. The result is the default F9 and not the F2 read before, so a file that is too
  // large does not keep the old binding.
  WriteBindings(bindings + std::string((1 << 20) - bindings.size() + 1, ' '));
  TickToTheNextCheck();
  EXPECT_EQ(BindingNames(), "F9 F6");
}

TEST_F(Hotkeys, WithoutAStatePathNothingIsWrittenAndThePressSaysSaved) {
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", nullptr);
  ticker_.Tick();
  Press(kF6);
  EXPECT_EQ(PartnerGearActive.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "partner-active.ini"));
  EXPECT_TRUE(log_.Contains("QZ7_PARTNER_EQUIPMENT key pressed -> on (saved)"));
}

// The keys flip Bravo mode 101 times while the menu flips each feature 50 times. The order is left
// open; what must hold is that a flip and its save stay together, or an older value could be
// written last and the file would differ from the switches.
TEST_F(Hotkeys, KeyAndMenuFlipsRacingLeaveTheFileEqualToTheSwitches) {
  ticker_.Tick();
  std::thread keys([&] {
    for (int i = 0; i < 101; ++i) Press(kF9);
  });
  std::thread menu([] {
    for (int i = 0; i < 100; ++i) QZ7_ToggleFeature(i % 2 == 0 ? kFeatureBravoMode : kFeaturePartnerGear);
  });
  keys.join();
  menu.join();
  EXPECT_EQ(Saved(L"bravo"), BravoModeRequested.load());
  EXPECT_EQ(Saved(L"active"), PartnerGearActive.load());
}

class PlayObservation : public testing::Test {
 protected:
  PlayObservation() : lists_(guest_) {
    ResetSwitches();
    ManualClock::Advance(1000);  // any earlier observation is over
  }
  ~PlayObservation() override { ResetSwitches(); }

  // Moves the clock by the full interval first, so that the call is not turned away as too early.
  bool Observe() {
    ManualClock::Advance(500);
    return ObserveHumanCoop(guest_.base());
  }

  GuestMemory guest_;
  PlayerLists lists_;
  LogCapture log_;
};

TEST_F(PlayObservation, AtMostOneObservationEvery500Milliseconds) {
  EXPECT_TRUE(Observe());
  EXPECT_EQ(ObservedGuestBase.load(), guest_.base());
  ManualClock::Advance(499);
  EXPECT_FALSE(ObserveHumanCoop(guest_.base()));
  // The refused call did not restart the interval: 499 + 1 = 500 milliseconds after the last
  // observation made, the next is due.
  ManualClock::Advance(1);
  EXPECT_TRUE(ObserveHumanCoop(guest_.base()));
}

TEST_F(PlayObservation, OneOfTwoRacingThreadsClaimsTheObservation) {
  ManualClock::Advance(500);
  for (int round = 0; round < 20; ++round) {
    ManualClock::Advance(500);
    std::atomic<int> arrived{0};  // both threads ask once both are running
    bool observed[2] = {false, false};
    std::vector<std::thread> threads;
    for (bool& result : observed) {
      // The captured result names the element of observed, which outlives the loop step. Each
      // thread writes only its own element, and they are read after the join.
      threads.emplace_back([&] {
        arrived.fetch_add(1);
        while (arrived.load() < 2) std::this_thread::yield();
        result = ObserveHumanCoop(guest_.base());
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Unequal means exactly one claim: two would be a double observation, none a lost one.
    EXPECT_NE(observed[0], observed[1]) << "round " << round;
  }
}

TEST_F(PlayObservation, LocalCoopFollowsTheHumanCountAndThePartner) {
  struct Case {
    std::vector<fixtures::PlayerShape> players;
    uint8_t before;
    uint8_t after;
  };
  // Two humans set the flag, one human with an active partner clears it, and the other lists leave
  // it alone. Unchanged rows that start at 1 would show a wrong clearing; the last row starts at 0
  // and would show a wrong count of two.
  const Case cases[] = {
      {{{0, 0}, {0, 0}}, 0, 1},          // two humans
      {{{0, 0}, {0, 0}, {1, 1}}, 0, 1},  // two humans beside the partner
      {{{0, 0}, {1, 1}}, 1, 0},          // one human and the partner
      {{{0, 0}}, 1, 1},                  // one human, no partner: unchanged
      {{{0, 0}, {1, 0}}, 1, 1},          // an inactive bot is no partner
      {{}, 1, 1},                        // an empty list
      {{{0, 0}, {0, 0, true, 0x82A00000}}, 0, 0},  // another class does not count
  };
  for (const Case& c : cases) {
    LocalCoopDetected.store(c.before);
    lists_.Write(c.players);
    Observe();
    EXPECT_EQ(LocalCoopDetected.load(), c.after) << c.players.size() << " players";
  }
  EXPECT_TRUE(log_.Contains("QZ7_LOCAL_COOP on (human players=2 pai=false)"));
  EXPECT_TRUE(log_.Contains("QZ7_LOCAL_COOP off (human players=1 pai=true)"));
  guest_.WriteU32(0x841350DC, 0x30000000);  // unreadable list: unchanged
  // The last row left 0. Starting from 1 shows that a failed read does not count as the end of
  // co-op.
  LocalCoopDetected.store(1);
  Observe();
  EXPECT_EQ(LocalCoopDetected.load(), 1);
}

TEST_F(PlayObservation, SoldierPairAndItsRevisionChangeOnlyWithThePair) {
  lists_.Write({{0, 0}, {1, 1}});
  // The counter runs on from test to test, so only the difference from here can be checked.
  const uint32_t revision = SoldierPairRevision.load();
  Observe();
  // Both soldiers in one atomic value, so a reader cannot get halves of two different pairs: the
  // human's in the high 32 bits, the partner's in the low.
  const uint64_t pair = uint64_t{lists_.Soldier(0)} << 32 | lists_.Soldier(1);
  EXPECT_EQ(SoldierPair.load(), pair);
  EXPECT_EQ(LastInPlayTick.load(), ManualClock::Now());
  Observe();
  // Two observations of the same pair raise the revision once.
  EXPECT_EQ(SoldierPairRevision.load(), revision + 1);
  const uint64_t seen = LastInPlayTick.load();
  lists_.Write({{0, 0}});
  Observe();
  EXPECT_EQ(SoldierPair.load(), 0u);
  EXPECT_EQ(SoldierPairRevision.load(), revision + 2);
  // Losing the pair is a change too, to 0, and raises the revision again. The last tick in play
  // stays at the earlier observation, although the clock has moved on by 500.
  EXPECT_EQ(LastInPlayTick.load(), seen);
}

}  // namespace
