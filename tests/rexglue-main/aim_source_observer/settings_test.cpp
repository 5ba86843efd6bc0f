/*
 * Drives the native mouse poller through fake keyboard, beeper, sleep and thread services and
 * checks the shared settings, the settings file, the log and the beeps. The Poller suite starts
 * one thread and keeps it for all its tests, so settings, file and pass count carry over from one
 * test to the next. A test changes keys, window focus, file or motion, lets a set number of passes
 * run, and looks at the result while the thread waits in its sleep.
 */
#include <gtest/gtest.h>
#include <rex/qz7_input.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "aim_source_observer/aim_source_observer.h"
#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"
#include "shell/settings_files.h"
#include "toolkit/hook_toolkit.h"

// The settings poller as a real thread on the real file that QZ7_MOUSE_SETTINGS names,
// paced pass by pass through its sleeps. Run with QZ7_MOUSE_RADIANS_PER_COUNT=0.003,
// QZ7_MOUSE_INVERT_Y=1 and QZ7_AIM_SOURCE_TRACE=1, except the suites that say otherwise.

namespace {

using fixtures::FakeBeeper;
using fixtures::FakeKeyboard;
using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::LogCapture;

constexpr char kPoller[] = "QZ7_NATIVE_MOUSE";
constexpr int kF2 = 0x71;
constexpr int kF3 = 0x72;
constexpr int kF4 = 0x73;
constexpr int kF12 = 0x7B;

std::filesystem::path SettingsFile() {
  const std::optional<std::wstring> path = qz7::EnvValue(L"QZ7_MOUSE_SETTINGS", 32768);
  return path ? std::filesystem::path(*path) : std::filesystem::path();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file through a move, as the host's menu does, with a new write time.
void WriteForeign(const std::string& text) {
  // Each call adds two seconds more than the one before: the first sets the file's current time
  // plus 2 s, the second plus 4 s. The time moves forward even when two writes fall in the same
  // instant.
  static int generation = 0;
  const std::filesystem::path path = SettingsFile();
  const std::filesystem::path temporary = path.wstring() + L".tmp";
  // The unnamed stream closes at the end of this statement. Were it still open, a late flush could
  // overwrite the write time set below.
  std::ofstream(temporary, std::ios::binary) << text;
  const auto time = std::filesystem::last_write_time(path) + std::chrono::seconds(++generation * 2);
  std::filesystem::last_write_time(temporary, time);
  std::filesystem::rename(temporary, path);
}

std::vector<std::filesystem::path> TemporaryFiles() {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(SettingsFile().parent_path())) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.starts_with(SettingsFile().filename().wstring()) && name.ends_with(L".tmp")) found.push_back(entry.path());
  }
  return found;
}

// The poller of this process, started once; passes run when a test lets them.
class Poller : public testing::Test {
 protected:
  // Holding the new thread lets at_start_ record what NativeMouseStart took from the environment
  // before the thread can read the file. The file is written first, so it is there when the thread
  // is released.
  static void SetUpTestSuite() {
    static bool started = false;
    if (started) return;
    started = true;
    std::ofstream(SettingsFile(), std::ios::binary)
        << R"({"extra": {"kept": true}, "invert_y": false, "radians_per_count": 0.004})";
    FakeThreads::HoldNew(true);
    NativeMouseStart();
    FakeThreads::HoldNew(false);
    at_start_ = NativeMouse.Load();
    FakeThreads::Release(kPoller);
    ASSERT_TRUE(FakeSleep::AwaitStarted(kPoller, 1));
  }

  // The fakes outlive a test, so keys, beeps and motion are cleared here. Reset also has to bring
  // the window back to the front, which some tests leave behind another.
  Poller() {
    FakeKeyboard::Reset();
    FakeBeeper::Clear();
    rex::qz7_input_test::Reset();
  }
  ~Poller() override { FakeKeyboard::Reset(); }

  // Runs `count` passes of the poller and waits until the last has ended.
  static void Passes(uint32_t count) {
    // The count is read before the passes are allowed. Read afterwards it could already include
    // one of the new sleeps, and the wait would ask for a sleep that does not come.
    const uint64_t started = FakeSleep::Started(kPoller);
    FakeSleep::Allow(kPoller, count);
    ASSERT_TRUE(FakeSleep::AwaitStarted(kPoller, started + count));
    passes_ += count;
  }
  // Runs passes until the next file check (passes 0, 20, 40 ...) has run.
  static void PassesThroughFileCheck() {
    // passes_ is the index of the next pass to run. At 0 or 20 the result is 1, the check itself;
    // at 7 it is 14, which covers passes 7 to 20; at 1 it is 0, which stands for a full round of
    // 20.
    const uint64_t count = (21 - passes_ % 20) % 20;
    Passes(count == 0 ? 20 : static_cast<uint32_t>(count));
  }

  // The second pass lets the poller see the key up, without which the next press of the same key
  // would not count as new.
  void Press(int key) {
    FakeKeyboard::SetKeyDown(key, true);
    Passes(1);
    FakeKeyboard::SetKeyDown(key, false);
    Passes(1);
  }

  static inline NativeMouseSettings at_start_;
  static inline uint64_t passes_ = 0;
  LogCapture log_;
};

TEST_F(Poller, TheEnvironmentComesFirstThenTheFileWins) {
  EXPECT_EQ(at_start_.radians_per_count, 0.003);
  EXPECT_TRUE(at_start_.invert_y);
  EXPECT_DOUBLE_EQ(at_start_.turret_horizontal, 1.5);
  EXPECT_DOUBLE_EQ(at_start_.turret_vertical, 1.5);
  EXPECT_TRUE(at_start_.turret_invert_y);
  EXPECT_EQ(FakeThreads::Started(kPoller), 1u);
  const NativeMouseSettings now = NativeMouse.Load();
  EXPECT_EQ(now.radians_per_count, 0.004);
  EXPECT_FALSE(now.invert_y);
  EXPECT_DOUBLE_EQ(now.turret_horizontal, 2.0);
  EXPECT_FALSE(now.turret_invert_y);
  NativeMouseStart();
  EXPECT_EQ(FakeThreads::Started(kPoller), 1u);
  EXPECT_EQ(FakeSleep::Lengths(kPoller).front(), 25u);
}

// A press counts at the change from up to down, so four passes with the key held step once. From
// 0.004 the two presses lead to 0.0044 and 0.00484.
TEST_F(Poller, F4StepsUpOncePerPressAndSavesKeepingOtherKeys) {
  const double before = NativeMouse.radians_per_count.load();
  FakeKeyboard::SetKeyDown(kF4, true);
  Passes(4);
  EXPECT_DOUBLE_EQ(NativeMouse.radians_per_count.load(), before * 1.1);
  FakeKeyboard::SetKeyDown(kF4, false);
  Passes(1);
  Press(kF4);
  EXPECT_DOUBLE_EQ(NativeMouse.radians_per_count.load(), before * 1.1 * 1.1);
  NativeMouseSettings saved;
  const std::string text = ReadFile(SettingsFile());
  ASSERT_TRUE(ReadNativeMouseJson(text, saved)) << text;
  // Compared exactly, so the saved number needs enough digits to read back as the same double.
  EXPECT_EQ(saved.radians_per_count, NativeMouse.radians_per_count.load());
  EXPECT_NE(text.find("\"kept\": true"), std::string::npos) << text;
  EXPECT_EQ(FakeBeeper::Played(), (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 60}, {1000, 60}}));
  EXPECT_EQ(log_.Count("QZ7_NATIVE_MOUSE sensitivity="), 2u);
  EXPECT_TRUE(log_.Contains("(F4 up)"));
  EXPECT_TRUE(TemporaryFiles().empty());
  // Its own save is not taken again as a file change.
  PassesThroughFileCheck();
  PassesThroughFileCheck();
  EXPECT_FALSE(log_.Contains("(file)"));
}

TEST_F(Poller, AForeignWriteIsTakenWithinTwentyPasses) {
  WriteForeign(R"({"radians_per_count": 0.002, "invert_y": true, "turret_vertical": 4})");
  // Any 20 passes in a row include one file check, whatever passes_ is. The missing
  // turret_horizontal is derived anew as 0.002 / 0.002 = 1, while turret_vertical takes the 4
  // given.
  Passes(20);
  const NativeMouseSettings now = NativeMouse.Load();
  EXPECT_EQ(now.radians_per_count, 0.002);
  EXPECT_TRUE(now.invert_y);
  EXPECT_DOUBLE_EQ(now.turret_horizontal, 1.0);
  EXPECT_DOUBLE_EQ(now.turret_vertical, 4.0);
  EXPECT_TRUE(log_.Contains("QZ7_NATIVE_MOUSE sensitivity=0.002 invert_y=true turret_h=1 turret_v=4 "
                            "turret_invert=true (file)"));
  // A file it refuses changes nothing.
  WriteForeign(R"({"radians_per_count": 0.1, "invert_y": false})");
  Passes(20);
  EXPECT_EQ(NativeMouse.radians_per_count.load(), 0.002);
}

TEST_F(Poller, F3StepsDownAndTheLimitsHold) {
  WriteForeign(R"({"radians_per_count": 0.002, "invert_y": true})");
  PassesThroughFileCheck();
  Press(kF3);
  EXPECT_DOUBLE_EQ(NativeMouse.radians_per_count.load(), 0.002 / 1.1);
  EXPECT_TRUE(log_.Contains("QZ7_NATIVE_MOUSE sensitivity=0.00181818 (F3 down)"));
  NativeMouseSettings saved;
  ASSERT_TRUE(ReadNativeMouseJson(ReadFile(SettingsFile()), saved));
  EXPECT_TRUE(saved.invert_y) << "the step saves the inversion in force";
  EXPECT_TRUE(NativeMouse.invert_y.load());
  WriteForeign(R"({"radians_per_count": 0.05, "invert_y": false})");
  PassesThroughFileCheck();
  Press(kF4);
  // A step up from 0.05 would give 0.055, so the value stays and the beep is 300 in place of the
  // 1000 of a step that succeeds.
  EXPECT_EQ(NativeMouse.radians_per_count.load(), 0.05);
  EXPECT_EQ(FakeBeeper::Played(), (std::vector<std::pair<uint32_t, uint32_t>>{{600, 60}, {300, 60}}));
  // Only while the game window is in front.
  FakeKeyboard::SetOwnProcessInFront(false);
  Press(kF3);
  EXPECT_EQ(NativeMouse.radians_per_count.load(), 0.05);
  EXPECT_FALSE(GameWindowInFront.load());
}

// The two saves fail at different steps, yet the sensitivity in memory goes on from 0.002 to
// 0.0022 and 0.00242 while the file keeps its text.
TEST_F(Poller, FailedWritesAndMovesKeepTheOldFileAndLeaveNoTemporary) {
  WriteForeign(R"({"radians_per_count": 0.002, "invert_y": false})");
  PassesThroughFileCheck();
  const std::string old_text = ReadFile(SettingsFile());
  // The temporary file's name is taken by a folder: the write fails.
  const std::filesystem::path blocked = SettingsFile().wstring() + L".game-" +
                                        std::to_wstring(GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(fixtures::ManualClock::Now()) + L".tmp";
  // The folder has the exact name the save will build from file name, process id and clock, so the
  // manual clock must not move before the key press.
  std::filesystem::create_directory(blocked);
  Press(kF4);
  std::filesystem::remove(blocked);
  EXPECT_DOUBLE_EQ(NativeMouse.radians_per_count.load(), 0.0022);
  EXPECT_EQ(ReadFile(SettingsFile()), old_text);
  // The file is held open for reading only: the move over it fails.
  HANDLE holder =
      CreateFileW(SettingsFile().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // FILE_SHARE_READ alone denies others the delete access that replacing the file needs, so the
  // move of the temporary file onto it is refused.
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  Press(kF4);
  CloseHandle(holder);
  EXPECT_DOUBLE_EQ(NativeMouse.radians_per_count.load(), 0.0022 * 1.1);
  EXPECT_EQ(ReadFile(SettingsFile()), old_text);
  EXPECT_TRUE(TemporaryFiles().empty());
}

TEST_F(Poller, F2SwitchesToTheStickAndDiscardsTheMotion) {
  ASSERT_TRUE(DirectMouse.load());
  rex::qz7_input_test::AddMouseMotion(40, -7);
  Press(kF2);
  EXPECT_FALSE(DirectMouse.load());
  // One entry with key 0 is one discard by the poller. The count is still one after switching
  // back, so that change throws no motion away.
  EXPECT_EQ(rex::qz7_input_test::ConsumeKeys(), std::vector<uint32_t>{0});
  EXPECT_TRUE(log_.Contains("QZ7_NATIVE_MOUSE toggle=stick fallback (F2)"));
  Press(kF2);
  EXPECT_TRUE(DirectMouse.load());
  EXPECT_EQ(rex::qz7_input_test::ConsumeKeys().size(), 1u);
  EXPECT_TRUE(log_.Contains("QZ7_NATIVE_MOUSE toggle=direct (F2)"));
  // A key held while the window comes to the front counts as a new press.
  FakeKeyboard::SetOwnProcessInFront(false);
  FakeKeyboard::SetKeyDown(kF2, true);
  Passes(1);
  EXPECT_TRUE(DirectMouse.load());
  FakeKeyboard::SetOwnProcessInFront(true);
  Passes(2);
  // Two passes tell a press from a held key: the first flips to the stick, and a second flip would
  // have brought direct mode back.
  EXPECT_FALSE(DirectMouse.load());
  FakeKeyboard::SetKeyDown(kF2, false);
  Passes(1);
  Press(kF2);
  EXPECT_TRUE(DirectMouse.load());
}

TEST_F(Poller, F12MarksTheLogAndStartsOneBurst) {
  Press(kF12);
  EXPECT_TRUE(log_.Contains("QZ7_TEST_MARKER F12"));
  EXPECT_TRUE(log_.Contains("QZ7_AIM_BURST start (F12, 10 s)"));
  EXPECT_TRUE(AimBurstOn.load());
  // The clock counts milliseconds and stands still between the presses, so the second press falls
  // inside the running burst and just adds a marker.
  EXPECT_EQ(AimBurstDeadline.load(), fixtures::ManualClock::Now() + 10000);
  Press(kF12);
  EXPECT_EQ(log_.Count("QZ7_TEST_MARKER F12"), 2u);
  EXPECT_EQ(log_.Count("QZ7_AIM_BURST start"), 1u);
}

// The motion still to be taken, taken here.
std::pair<float, float> PendingMotion() {
  float dx = 0.0f;
  float dy = 0.0f;
  RuntimeMouseEntries().consume(7, &dx, &dy);
  return {dx, dy};
}

TEST_F(Poller, TheWindowComingBackToTheFrontDropsTheMotionGatheredBehindIt) {
  ASSERT_TRUE(DirectMouse.load());
  FakeKeyboard::SetOwnProcessInFront(false);
  // The poller first has to see the window behind another, because the discard hangs on the change
  // to the front.
  Passes(1);
  rex::qz7_input_test::AddMouseMotion(300, -40);
  Passes(1);
  EXPECT_TRUE(rex::qz7_input_test::ConsumeKeys().empty()) << "nothing taken while another window is in front";
  FakeKeyboard::SetOwnProcessInFront(true);
  Passes(1);
  EXPECT_EQ(rex::qz7_input_test::ConsumeKeys(), std::vector<uint32_t>{0});
  EXPECT_EQ(PendingMotion(), (std::pair<float, float>{0.0f, 0.0f}));
  rex::qz7_input_test::Reset();
  rex::qz7_input_test::AddMouseMotion(5, 0);
  Passes(2);
  EXPECT_EQ(PendingMotion(), (std::pair<float, float>{5.0f, 0.0f})) << "in front, the aim code takes it";
  // The stick fallback keeps what the runtime gathers.
  DirectMouse.store(false);
  FakeKeyboard::SetOwnProcessInFront(false);
  Passes(1);
  FakeKeyboard::SetOwnProcessInFront(true);
  rex::qz7_input_test::Reset();
  Passes(1);
  DirectMouse.store(true);
  EXPECT_TRUE(rex::qz7_input_test::ConsumeKeys().empty());
}

TEST_F(Poller, EachPassWhileAMenuCoversTheLevelHudDropsTheMotion) {
  fixtures::GuestMemory guest;
  fixtures::GuestObjects objects(guest, fixtures::NextObjectWindow(), 0x10000);
  const auto screen = [&](std::string_view name) {
    const uint32_t made = objects.Allocate(16);
    const uint32_t descriptor = objects.Allocate(16);
    guest.WriteU32(made + 4, descriptor);
    guest.WriteU32(descriptor + 8, objects.String(name));
    return made;
  };
  const uint32_t manager = objects.Allocate(32);
  const uint32_t stack = objects.Allocate(8);
  // The screen stack is given by a begin pointer at +12 and an end pointer at +16. An end four
  // bytes after the begin makes it a single screen, which is also the top one.
  guest.WriteU32(manager + 12, stack);
  guest.WriteU32(manager + 16, stack + 4);
  guest.WriteU32(stack, screen("UI/Flow/Screen/Pause"));
  LevelHudManager.store(manager);
  ObservedGuestBase.store(guest.base());
  rex::qz7_input_test::AddMouseMotion(1000, 0);
  Passes(1);
  EXPECT_EQ(rex::qz7_input_test::ConsumeKeys(), std::vector<uint32_t>{0});
  Passes(1);
  EXPECT_EQ(rex::qz7_input_test::ConsumeKeys().size(), 2u);
  guest.WriteU32(stack, screen("UI/Flow/Screen/HDGameplay"));
  rex::qz7_input_test::Reset();
  Passes(1);
  EXPECT_TRUE(rex::qz7_input_test::ConsumeKeys().empty()) << "the level HUD on top: the aim code takes the motion";
  // The poller outlives this test while guest does not, so the pointers must be cleared before
  // guest goes, or a later pass would read released memory.
  ObservedGuestBase.store(nullptr);
  LevelHudManager.store(0);
}

TEST_F(Poller, TheFileIsReadSharedForTheReplacingMoveOfASave) {
  const std::wstring path = (SettingsFile().parent_path() / L"shared-read.json").wstring();
  ASSERT_TRUE(WriteFileAtomically(path, "old text"));
  MouseSettingsFile reading(path);
  // Read goes on from where it stopped, and the file stays open between the two reads while the
  // check below runs.
  EXPECT_EQ(reading.Read(3), "old");
  // A move that replaces the file opens it for deletion first (Wine refuses to replace a
  // file that is open at all, so the move itself is not tried here).
  HANDLE target = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // Opening for DELETE succeeds just when the reader's own handle shares deletion.
  EXPECT_NE(target, INVALID_HANDLE_VALUE) << GetLastError();
  if (target != INVALID_HANDLE_VALUE) CloseHandle(target);
  EXPECT_EQ(reading.Read(100), " text");
  EXPECT_EQ(MouseSettingsFile(path + L".missing").Read(100), "");
}

// Run with QZ7_MOUSE_HOTKEYS=0x, a QZ7_MOUSE_RADIANS_PER_COUNT of 64 bytes and
// QZ7_NATIVE_MOUSE_START_STICK=1, without QZ7_MOUSE_SETTINGS.
TEST(PollerWithoutKeys, LongSensitivityIsUnsetTheStickComesFirstAndF3F4AreOff) {
  FakeThreads::HoldNew(true);
  NativeMouseStart();
  FakeThreads::HoldNew(false);
  // The thread is still held, so these values come from the start alone: 0.002 replaces the
  // sensitivity text that is too long.
  EXPECT_EQ(NativeMouse.radians_per_count.load(), 0.002);
  EXPECT_FALSE(NativeMouse.invert_y.load());
  EXPECT_FALSE(DirectMouse.load());
  FakeThreads::Release(kPoller);
  ASSERT_TRUE(FakeSleep::AwaitStarted(kPoller, 1));
  FakeKeyboard::SetKeyDown(kF4, true);
  FakeSleep::Allow(kPoller, 2);
  ASSERT_TRUE(FakeSleep::AwaitStarted(kPoller, 3));
  FakeKeyboard::Reset();
  EXPECT_EQ(NativeMouse.radians_per_count.load(), 0.002);
  EXPECT_TRUE(FakeBeeper::Played().empty());
}

// The settings are in place even though no thread runs: 0.003 from the environment and 0.003 /
// 0.002 = 1.5 for the turret.
TEST(PollerRefused, AThreadThatCannotStartIsLoggedAndTheStartGoesOn) {
  LogCapture log;
  FakeThreads::Refuse(kPoller, true);
  NativeMouseStart();
  FakeThreads::Refuse(kPoller, false);
  EXPECT_TRUE(log.Contains("QZ7_NATIVE_MOUSE thread not started: "));
  EXPECT_EQ(NativeMouse.radians_per_count.load(), 0.003);
  EXPECT_DOUBLE_EQ(NativeMouse.turret_vertical.load(), 1.5);
}

}  // namespace
