#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "toolkit/hook_toolkit.h"
#include "role_observer/overlay_state.h"
#include "role_observer/role_observer.h"

// The module's start, one process per environment (see tests/CMakeLists.txt):
// ModuleStartCoop with QZ7_LOCAL_COOP (and once also QZ7_ONLINE_ROLE_ISOLATION),
// QZ7_PLAYER1_PAI and a QZ7_PARTNER_CONFIG in a folder that does not exist;
// ModuleStartRefused and ModuleStartPoller without switches; ModuleDll, which loads the
// built module, and ModuleDllSymbols, which loads a copy of it beside its debug file.

namespace {

using fixtures::FakeKeyboard;
using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::LogCapture;

constexpr char kHotkeyThread[] = "QZ7_HOTKEYS";

TEST(ModuleStartCoop, SwitchesOffNoThreadNoFileAndTheCoopLine) {
  LogCapture log;
  qz7::RunLoadSteps();
  EXPECT_EQ(BravoMode.load(), 0);  // QZ7_PLAYER1_PAI would have set it
  EXPECT_EQ(BravoModeRequested.load(), 0);
  EXPECT_EQ(PartnerGearActive.load(), 0);
  EXPECT_EQ(FakeThreads::Started(kHotkeyThread), 0u);
  const char* mode = qz7::EnvPresent(L"QZ7_ONLINE_ROLE_ISOLATION") ? "online" : "split screen";
  EXPECT_TRUE(log.Contains(std::string("QZ7_COOP role/partner hotkeys disabled; original roles retained (") + mode + ")"));
  EXPECT_EQ(QZ7_ToggleFeature(kFeatureBravoMode), 0xFFFFFFFFu);
  EXPECT_EQ(QZ7_ToggleFeature(kFeaturePartnerGear), 0xFFFFFFFFu);
  EXPECT_FALSE(std::filesystem::exists(PartnerActivePath()));
}

TEST(ModuleStartRefused, AHotkeyThreadThatCannotStartLeavesTheSwitchesAndTheGame) {
  LogCapture log;
  FakeThreads::Refuse(kHotkeyThread, true);
  qz7::RunLoadSteps();
  EXPECT_TRUE(log.Contains("QZ7_HOTKEYS thread not started"));
  EXPECT_EQ(FakeThreads::Started(kHotkeyThread), 0u);
  EXPECT_EQ(QZ7_ToggleFeature(kFeatureBravoMode), 1u);  // the menu still flips the request
  BravoModeRequested.store(0);
}

TEST(ModuleStartPoller, TheHotkeyThreadTicksEvery30Milliseconds) {
  LogCapture log;
  FakeKeyboard::Reset();
  qz7::RunLoadSteps();
  ASSERT_TRUE(FakeSleep::AwaitStarted(kHotkeyThread, 1));
  FakeSleep::Allow(kHotkeyThread, 1);  // the first tick reads the bindings
  ASSERT_TRUE(FakeSleep::AwaitStarted(kHotkeyThread, 2));
  EXPECT_TRUE(log.Contains("QZ7_HOTKEYS bravo_mode=F9 partner_gear=F6"));
  FakeKeyboard::SetKeyDown(0x78, true);
  FakeSleep::Allow(kHotkeyThread, 1);
  ASSERT_TRUE(FakeSleep::AwaitStarted(kHotkeyThread, 3));
  FakeKeyboard::SetKeyDown(0x78, false);
  EXPECT_EQ(BravoModeRequested.load(), 1);
  EXPECT_EQ(BravoMode.load(), 1);  // no guest memory seen: in force at once
  EXPECT_EQ(FakeSleep::Lengths(kHotkeyThread), (std::vector<uint32_t>{30, 30, 30}));
}

std::filesystem::path BuiltModule() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path().parent_path() / "dist" / "bin" / "qz7_main_native.dll";
}

HMODULE LoadBuiltModule() {
  return LoadLibraryExW(BuiltModule().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The built module's debug information, which the distribution does not ship.
std::filesystem::path BuiltModuleDebugFile() {
  return BuiltModule().parent_path().parent_path().parent_path() / "debug" / "bin" / "qz7_main_native.dll.debug";
}

void ExitFromHandler(int) { _exit(42); }

TEST(ModuleDll, AnAbortAfterTheModuleLoadedReachesTheHandlerInstalledBefore) {
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, ExitFromHandler);
        if (LoadBuiltModule() == nullptr) _exit(3);
        std::abort();
      },
      testing::ExitedWithCode(42), "");
}

// The shipped module, stripped, with its debug file beside it (as whoever reads an abort
// log puts it): the log names the module's own frames. QZ7_TEST_MODULE_FOLDER is where
// the two are copied to.
TEST(ModuleDllSymbols, TheAbortLogNamesTheModulesFramesWithItsDebugFileBesideIt) {
  const char* folder = std::getenv("QZ7_TEST_MODULE_FOLDER");
  ASSERT_NE(folder, nullptr);
  const std::filesystem::path module = std::filesystem::path(folder) / "qz7_main_native.dll";
  std::filesystem::remove_all(module.parent_path());
  std::filesystem::create_directories(module.parent_path());
  std::filesystem::copy_file(BuiltModule(), module);
  std::filesystem::copy_file(BuiltModuleDebugFile(), module.parent_path() / "qz7_main_native.dll.debug");
  LogCapture log;
  ASSERT_NE(LoadLibraryExW(module.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
  std::raise(SIGABRT);  // the module's handler logs, then hands on to this program's, which returns
  EXPECT_TRUE(log.Contains("QZ7_ABORT_STACK #0 qz7_main_native.dll!LogAbortStack+0x"));
}

TEST(ModuleDll, ExportsAnswerByName) {
  const HMODULE module = LoadBuiltModule();
  ASSERT_NE(module, nullptr);
  using GetState = void (*)(OverlayState*);
  using Toggle = uint32_t (*)(int32_t);
  const auto get_state = reinterpret_cast<GetState>(reinterpret_cast<void (*)()>(GetProcAddress(module, "QZ7_GetOverlayState")));
  const auto toggle = reinterpret_cast<Toggle>(reinterpret_cast<void (*)()>(GetProcAddress(module, "QZ7_ToggleFeature")));
  ASSERT_NE(get_state, nullptr);
  ASSERT_NE(toggle, nullptr);
  get_state(nullptr);
  OverlayState state{};
  get_state(&state);
  EXPECT_EQ(state.visible, 0u);
  EXPECT_EQ(state.bravo, 0u);
  EXPECT_EQ(toggle(3), 0xFFFFFFFFu);
  EXPECT_EQ(toggle(kFeaturePartnerGear), 1u);
  get_state(&state);
  EXPECT_EQ(state.partner_gear, 1u);
  EXPECT_EQ(PartnerGearActive.load(), 0);  // the module's own switches, not this program's
}

}  // namespace
