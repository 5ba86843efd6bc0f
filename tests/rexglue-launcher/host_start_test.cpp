#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fixtures/temp_dir.h"
#include "shell/game_launch.h"
#include "shell/settings_files.h"

// The game host as the launcher's Play button starts it: bin\qz7_launcher.exe of the
// distribution, started by LaunchGame with its command line, environment and working
// folder, under Wine and Xvfb.

namespace {

namespace fs = std::filesystem;

fs::path DistributionBin() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path().parent_path() / "dist" / "bin";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

struct WindowSearch {
  DWORD process;
  HWND found;
};

HWND FindProcessWindow(DWORD process) {
  WindowSearch search{process, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM parameter) -> BOOL {
        auto* search = reinterpret_cast<WindowSearch*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != search->process || !IsWindowVisible(hwnd)) return TRUE;
        search->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Starts the host as the launcher does with `qol` as quality-of-life.ini, waits for the
// guest flow to end, closes the window; returns the run's log.
std::string RunHost(std::string_view qol) {
  fixtures::TempDir temp;
  const fs::path root = temp / "QZ7 Port";
  for (const char* folder : {"config", "logs", "profiles", "game/disc", "game/hd", "game/icons"}) {
    fs::create_directories(root / folder);
  }
  EXPECT_TRUE(fixtures::WriteFile(root / "config" / "quality-of-life.ini", qol));

  // An installation under `root` whose bin is the distribution's.
  FolderLayout layout = FolderLayoutForRoot(root.wstring());
  layout.bin = DistributionBin().wstring();
  LauncherSettings settings;
  settings.fullscreen = false;
  settings.slot1 = "p12345678";
  const std::vector<PlayerProfile> profiles = {{"p12345678", "Spieler Eins", "E000000012345678"}};
  GameProcesses processes;
  std::wstring error;
  if (!LaunchGame(layout, settings, profiles, processes, error)) {
    ADD_FAILURE() << WideToUtf8(error);
    return "";
  }
  const fs::path log = processes.logPath;
  const DWORD process = GetProcessId(processes.gameProcess);

  const bool flow_ended = WaitFor([&] { return ReadAll(log).find("Title main thread ended") != std::string::npos; },
                                  std::chrono::seconds(60));
  HWND window = FindProcessWindow(process);
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  const bool exited = WaitForSingleObject(processes.gameProcess, 30000) == WAIT_OBJECT_0;
  if (!exited) TerminateProcess(processes.gameProcess, 1);
  DWORD exit_code = 1;
  GetExitCodeProcess(processes.gameProcess, &exit_code);
  ReleaseGameProcesses(processes);

  const std::string text = ReadAll(log);
  EXPECT_TRUE(flow_ended) << text;
  EXPECT_NE(window, nullptr);
  EXPECT_TRUE(exited);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(text.find("Unknown or invalid flag"), std::string::npos) << text;
  return text;
}

void ExpectInOrder(const std::string& text, const std::vector<const char*>& lines) {
  size_t position = 0;
  for (const char* line : lines) {
    const size_t found = text.find(line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    position = found;
  }
}

TEST(HostStart, RunsTheGuestFlowWhenTheLauncherStartsIt) {
  const std::string text = RunHost("splash_ueberspringen = aus\r\n");
  ExpectInOrder(text, {
      "qz7_launcher starting",
      "Loaded entry image game:\\default.xex",
      "Registered recompiled module qz7.splash.xex (qz7.splash.xex) -> qz7_launcher_QZ7_Splash.dll",
      "Registered recompiled module engine.buildinfo.xex (engine.buildinfo.xex) -> qz7_launcher_Engine_BuildInfo.dll",
      "Registered recompiled module qz7.main.xex (qz7.main.xex) -> qz7_main_native.dll",
      "Starting title at 82010000",
      "Loaded QZ7.Splash.xex from qz7_launcher_QZ7_Splash.dll",
      "Unloaded QZ7.Splash.xex",
      "QZ7 unload: cleared Splash AOT dispatch after final guest unload",
      "Loaded QZ7.Main.xex from qz7_main_native.dll",
      "Title main thread ended",
      "Window closing, shutting down...",
      "Title terminated; hard-exiting process.",
  });
}

TEST(HostStart, SkipsTheSplashWhenTheSettingIsOn) {
  const std::string text = RunHost("splash_ueberspringen = an\r\n");
  ExpectInOrder(text, {
      "Starting title at 82010000",
      "QZ7_QOL splash_ueberspringen: QZ7.Splash skipped, loading QZ7.Main directly",
      "Loaded QZ7.Main.xex from qz7_main_native.dll",
      "Title main thread ended",
  });
  EXPECT_EQ(text.find("Loaded QZ7.Splash.xex"), std::string::npos) << text;
  EXPECT_EQ(text.find("QZ7 unload"), std::string::npos) << text;
}

}  // namespace
