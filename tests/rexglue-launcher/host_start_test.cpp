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

TEST(HostStart, RunsTheGuestFlowWhenTheLauncherStartsIt) {
  fixtures::TempDir temp;
  const fs::path root = temp / "QZ7 Port";
  for (const char* folder : {"config", "logs", "profiles", "game/disc", "game/hd", "game/icons"}) {
    fs::create_directories(root / folder);
  }
  ASSERT_TRUE(fixtures::WriteFile(root / "config" / "quality-of-life.ini", "splash_ueberspringen = aus\r\n"));

  // An installation under `root` whose bin is the distribution's.
  FolderLayout layout = FolderLayoutForRoot(root.wstring());
  layout.bin = DistributionBin().wstring();
  LauncherSettings settings;
  settings.fullscreen = false;
  settings.slot1 = "p12345678";
  const std::vector<PlayerProfile> profiles = {{"p12345678", "Spieler Eins", "E000000012345678"}};
  GameProcesses processes;
  std::wstring error;
  ASSERT_TRUE(LaunchGame(layout, settings, profiles, processes, error)) << WideToUtf8(error);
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
  ASSERT_TRUE(flow_ended) << text;
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(exited);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(text.find("Unknown or invalid flag"), std::string::npos) << text;
  const char* expected_order[] = {
      "qz7_launcher starting",
      "Loaded entry image game:\\default.xex",
      "Registered recompiled module qz7.splash.xex (qz7.splash.xex) -> qz7_launcher_QZ7_Splash.dll",
      "Registered recompiled module engine.buildinfo.xex (engine.buildinfo.xex) -> qz7_launcher_Engine_BuildInfo.dll",
      "Registered recompiled module qz7.main.xex (qz7.main.xex) -> qz7_main_native.dll",
      "Starting title at 82010000",
      "Loaded QZ7.Splash.xex from qz7_launcher_QZ7_Splash.dll",
      "Unloaded QZ7.Splash.xex",
      "Loaded QZ7.Main.xex from qz7_main_native.dll",
      "Title main thread ended",
      "Window closing, shutting down...",
      "Title terminated; hard-exiting process.",
  };
  size_t position = 0;
  for (const char* line : expected_order) {
    const size_t found = text.find(line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    position = found;
  }
}

}  // namespace
