/*
 * Tests the two exported overlay calls through what they leave behind: the record
 * QZ7_GetOverlayState fills, and the return value, ini file and log lines of QZ7_ToggleFeature.
 * The switches, the key bindings and the observed play state are process-wide, so the fixture
 * resets them both before and after a test. It also points QZ7_PARTNER_CONFIG into a temporary
 * folder, and partner-active.ini is then expected beside the file named there.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "role_observer/overlay_state.h"
#include "role_observer/role_observer.h"
#include "soldier_observer/soldier_observer.h"

namespace {

using fixtures::LogCapture;
using fixtures::ManualClock;

// Only its address is used, as a guest base that is not null.
uint8_t guest_stand_in[16];

// The switches and the play state as a test sets them; put back afterwards.
class OverlayExports : public testing::Test {
 protected:
  OverlayExports() {
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", (dir_ / "partner-equipment.ini").wstring().c_str());
    Reset();
  }
  ~OverlayExports() override {
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", nullptr);
    Reset();
    std::lock_guard lock(HotkeyBindingsMutex);
    HotkeyBindings = {{0x78, "F9"}, {0x75, "F6"}};
  }
  static void Reset() {
    for (std::atomic<uint8_t>* flag : {&BravoMode, &BravoModeRequested, &PartnerGearActive, &LocalCoopDetected}) {
      flag->store(0);
    }
    FrontEndSpawn.store(false);
    FrontEndStartGameFlag.store(false);
    ObservedGuestBase.store(nullptr);
    LastInPlayTick.store(0);
  }
  static OverlayState State() {
    OverlayState state{};
    // Filled with 0xEE first, so that a test can tell bytes the call wrote from bytes it left
    // alone.
    std::memset(&state, 0xEE, sizeof(state));
    QZ7_GetOverlayState(&state);
    return state;
  }
  uint32_t Saved(const wchar_t* key) const {
    // The default 7 is neither 0 nor 1: a missing file or key cannot pass for a saved switch.
    return GetPrivateProfileIntW(L"state", key, 7, (dir_ / "partner-active.ini").wstring().c_str());
  }

  fixtures::TempDir dir_;
  LogCapture log_;
};

TEST_F(OverlayExports, NullRecordIsIgnored) { QZ7_GetOverlayState(nullptr); }

TEST_F(OverlayExports, RecordCarriesTheSavedSwitchesAndTheKeyNames) {
  BravoModeRequested.store(1);
  BravoMode.store(0);
  {
    std::lock_guard lock(HotkeyBindingsMutex);
    // The second name has 30 characters. The record is expected to hold the first 23, F1 and 21
    // times x, and then the NUL.
    HotkeyBindings = {{0x91, "SCROLLLOCK"}, {0x70, "F1" + std::string(28, 'x')}};
  }
  const OverlayState state = State();
  EXPECT_EQ(state.bravo, 1u);
  EXPECT_EQ(state.partner_gear, 0u);
  EXPECT_STREQ(state.bravo_key, "SCROLLLOCK");
  EXPECT_EQ(static_cast<uint8_t>(state.bravo_key[11]), 0xEE);  // behind the NUL: untouched
  EXPECT_EQ(std::string(state.gear_key), "F1" + std::string(21, 'x'));
}

TEST_F(OverlayExports, VisibleOnlyInTheStartGameScreenWithoutSoldiersForThreeSeconds) {
  struct Case {
    const char* name;
    bool front_end;
    bool base;
    uint64_t since_play;
    bool start_game;
    uint32_t visible;
  };
  // Each row after the first breaks one condition. The three seconds are inclusive: 3000 since
  // play shows the overlay, 2999 does not.
  const Case cases[] = {
      {"all", true, true, 3000, true, 1},         {"not the front end", false, true, 3000, true, 0},
      {"no hook yet", true, false, 3000, true, 0}, {"soldiers just seen", true, true, 2999, true, 0},
      {"other screen", true, true, 3000, false, 0},
  };
  for (const Case& c : cases) {
    FrontEndSpawn.store(c.front_end);
    ObservedGuestBase.store(c.base ? guest_stand_in : nullptr);
    LastInPlayTick.store(ManualClock::Now() - c.since_play);
    FrontEndStartGameFlag.store(c.start_game);
    EXPECT_EQ(State().visible, c.visible) << c.name;
  }
}

TEST_F(OverlayExports, ToggleFlipsAndSavesTheRequestButNotTheModeInForce) {
  EXPECT_EQ(QZ7_ToggleFeature(kFeatureBravoMode), 1u);
  EXPECT_EQ(Saved(L"bravo"), 1u);
  // A 0 and not the default 7: one toggle saves both switches.
  EXPECT_EQ(Saved(L"active"), 0u);
  EXPECT_EQ(BravoMode.load(), 0);
  EXPECT_EQ(QZ7_ToggleFeature(kFeatureBravoMode), 0u);
  EXPECT_EQ(Saved(L"bravo"), 0u);
  EXPECT_EQ(QZ7_ToggleFeature(kFeaturePartnerGear), 1u);
  EXPECT_EQ(Saved(L"active"), 1u);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_CONTROL_SWAP bravo menu switch -> on (saved)",
                                                    "QZ7_CONTROL_SWAP bravo menu switch -> off (saved)",
                                                    "QZ7_PARTNER_EQUIPMENT menu switch -> on (saved)"}));
}

TEST_F(OverlayExports, RefusedTogglesChangeWriteAndLogNothing) {
  // The refusal value is told apart from the new states 0 and 1, which a successful toggle
  // returns.
  for (const int32_t kind : {0, 3, -1}) EXPECT_EQ(QZ7_ToggleFeature(kind), 0xFFFFFFFFu) << kind;
  LocalCoopDetected.store(1);
  EXPECT_EQ(QZ7_ToggleFeature(kFeatureBravoMode), 0xFFFFFFFFu);
  EXPECT_EQ(QZ7_ToggleFeature(kFeaturePartnerGear), 0xFFFFFFFFu);
  EXPECT_EQ(BravoModeRequested.load() | PartnerGearActive.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "partner-active.ini"));
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(OverlayExports, FailedSaveIsReportedAsNotSaved) {
  // The save cannot open a folder as a file, yet the switch still flips and the call returns 1.
  std::filesystem::create_directory(dir_ / "partner-active.ini");  // a folder in the file's place
  EXPECT_EQ(QZ7_ToggleFeature(kFeaturePartnerGear), 1u);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"QZ7_PARTNER_EQUIPMENT menu switch -> on (not saved)"});
  // Without the variable there is no path to write to, and the log counts that as saved. The
  // switch goes from 1 back to 0.
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", nullptr);
  EXPECT_EQ(QZ7_ToggleFeature(kFeaturePartnerGear), 0u);
  EXPECT_TRUE(log_.Contains("QZ7_PARTNER_EQUIPMENT menu switch -> off (saved)"));  // nothing to save
}

}  // namespace
