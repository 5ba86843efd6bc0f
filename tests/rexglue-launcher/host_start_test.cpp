#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fixtures/temp_dir.h"
#include "formats/windows_command_line.h"
#include "shell/game_command_line.h"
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

// An installation under `root` whose bin is the distribution's, with `qol` as
// quality-of-life.ini.
FolderLayout Installation(const fs::path& root, std::string_view qol) {
  for (const char* folder : {"config", "logs", "profiles", "game/disc", "game/hd", "game/icons"}) {
    fs::create_directories(root / folder);
  }
  EXPECT_TRUE(fixtures::WriteFile(root / "config" / "quality-of-life.ini", qol));
  FolderLayout layout = FolderLayoutForRoot(root.wstring());
  layout.bin = DistributionBin().wstring();
  return layout;
}

LauncherSettings WindowedSettings() {
  LauncherSettings settings;
  settings.fullscreen = false;
  settings.slot1 = "p12345678";
  return settings;
}

const std::vector<PlayerProfile> kProfiles = {{"p12345678", "Spieler Eins", "E000000012345678"}};

bool HasEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Closes the process's window once it shows; false when none showed (within 60 s, or
// before the process ended) or the process did not end (within 30 s, then it is ended).
// `exit_code` receives its code.
bool CloseWindowAndAwaitExit(HANDLE process, DWORD& exit_code) {
  const DWORD id = GetProcessId(process);
  WaitFor([&] { return FindProcessWindow(id) != nullptr || HasEnded(process); }, std::chrono::seconds(60));
  HWND window = FindProcessWindow(id);
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  const bool exited = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
  if (!exited) TerminateProcess(process, 1);
  GetExitCodeProcess(process, &exit_code);
  return window != nullptr && exited;
}

// Starts the host as the launcher does with `qol` as quality-of-life.ini, waits for the
// guest flow to end, closes the window; returns the run's log, in which the host refused
// `refused` alone of its arguments (none when empty).
std::string RunHost(std::string_view qol, const std::string& refused = "") {
  fixtures::TempDir temp;
  const FolderLayout layout = Installation(temp / "QZ7 Port", qol);
  GameProcesses processes;
  std::wstring error;
  if (!LaunchGame(layout, WindowedSettings(), kProfiles, processes, error)) {
    ADD_FAILURE() << WideToUtf8(error);
    return "";
  }
  const fs::path log = processes.logPath;

  const bool flow_ended = WaitFor([&] { return ReadAll(log).find("Title main thread ended") != std::string::npos; },
                                  std::chrono::seconds(60));
  DWORD exit_code = 1;
  EXPECT_TRUE(CloseWindowAndAwaitExit(processes.gameProcess, exit_code));
  ReleaseGameProcesses(processes);

  const std::string text = ReadAll(log);
  EXPECT_TRUE(flow_ended) << text;
  EXPECT_EQ(exit_code, 0u);
  const std::string refusal = "Unknown or invalid flag";
  const size_t first = text.find(refusal);
  if (refused.empty()) {
    EXPECT_EQ(first, std::string::npos) << text;
  } else {
    EXPECT_NE(text.find(refusal + " " + refused), std::string::npos) << text;
    EXPECT_EQ(text.find(refusal, first + 1), std::string::npos) << text;
  }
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

// A hand-made command line whose window height no window can have (after the
// launcher's own): the host refuses that argument by its name, as other bad arguments,
// and opens its window all the same (at the launcher's height).
TEST(HostStart, RefusesAWindowSideNoWindowCanHave) {
  SetEnvironmentVariableW(L"QZ7_TEST_EXTRA_ARGS", L"--window_height=-5");
  const std::string text = RunHost("", "--window_height=-5");
  SetEnvironmentVariableW(L"QZ7_TEST_EXTRA_ARGS", nullptr);
  EXPECT_EQ(text.find("Cannot open the window"), std::string::npos) << text;
  ExpectInOrder(text, {"qz7_launcher starting", "Loaded QZ7.Main.xex from qz7_main_native.dll",
                       "Title main thread ended", "Window closing, shutting down..."});
}

// The launcher's log path names a folder (as a path in a read-only installation, the
// file cannot be opened): the host starts all the same, its log on the console, and
// says so there; it runs the guest flow and ends by its window.
TEST(HostStart, StartsWithItsLogOnTheConsoleWhenTheLogFileCannotBeOpened) {
  fixtures::TempDir temp;
  const FolderLayout layout = Installation(temp / "QZ7 Port", "");
  const fs::path folder = fs::path(layout.logs) / "game-1.log";
  fs::create_directories(folder);
  const std::wstring program = layout.bin + L"\\qz7_launcher.exe";
  std::wstring command_line =
      JoinCommandLine(program, BuildGameCommandLine(layout, WindowedSettings(), kProfiles, folder.wstring()));

  SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
  const fs::path console = temp / "console.txt";
  const HANDLE output = CreateFileW(console.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             layout.bin.c_str(), &startup, &started));
  CloseHandle(output);
  CloseHandle(started.hThread);

  WaitFor(
      [&] {
        return ReadAll(console).find("Title main thread ended") != std::string::npos || HasEnded(started.hProcess);
      },
      std::chrono::seconds(60));
  DWORD exit_code = 1;
  EXPECT_TRUE(CloseWindowAndAwaitExit(started.hProcess, exit_code));
  CloseHandle(started.hProcess);

  const std::string text = ReadAll(console);
  EXPECT_EQ(exit_code, 0u) << text;
  ExpectInOrder(text, {
      "qz7_launcher starting",
      "The log file cannot be used (",
      "); logging to the console and the debugger output only",
      "Loaded QZ7.Main.xex from qz7_main_native.dll",
      "Title main thread ended",
  });
  EXPECT_NE(text.find(folder.filename().string()), std::string::npos) << text;
}

// Starts the host by hand with the launcher's arguments for `log` and with `report` as
// its abort report; null when it cannot be started.
HANDLE StartByHand(const FolderLayout& layout, const fs::path& log, const fs::path& report) {
  const std::wstring program = layout.bin + L"\\qz7_launcher.exe";
  std::wstring command_line =
      JoinCommandLine(program, BuildGameCommandLine(layout, WindowedSettings(), kProfiles, log.wstring()));
  SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", report.wstring().c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  const bool created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      layout.bin.c_str(), &startup, &started);
  SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", nullptr);
  if (!created) return nullptr;
  CloseHandle(started.hThread);
  return started.hProcess;
}

bool AwaitLogLine(const fs::path& log, const std::string& line, HANDLE process) {
  return WaitFor([&] { return ReadAll(log).find(line) != std::string::npos || HasEnded(process); },
                 std::chrono::seconds(60)) &&
         ReadAll(log).find(line) != std::string::npos;
}

// Two hosts started by hand with the same log and report names (as two starts in the
// same second get them): the second, while the first runs, takes the names numbered 2,
// and its abort is reported there; the first's log and report stay its own.
TEST(HostStart, ASecondHostGivenTheNamesOfARunningOneTakesNumberedNames) {
  fixtures::TempDir temp;
  const FolderLayout layout = Installation(temp / "QZ7 Port", "");
  const fs::path logs = layout.logs;
  const fs::path log = logs / "game-20261224-235900.log";
  const fs::path report = logs / "game-20261224-235900.log.abort.txt";
  const fs::path second_log = logs / "game-20261224-235900-2.log";
  const fs::path second_report = logs / "game-20261224-235900-2.log.abort.txt";

  const HANDLE first = StartByHand(layout, log, report);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(AwaitLogLine(log, "Title main thread ended", first)) << ReadAll(log);
  const HANDLE second = StartByHand(layout, log, report);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(AwaitLogLine(second_log, "Title main thread ended", second)) << ReadAll(second_log);

  // The second aborts on a thread of its own (the C run-time's abort is at the same
  // address in every process).
  const auto abort_entry = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "abort")));
  ASSERT_NE(abort_entry, nullptr);
  const HANDLE aborting = CreateRemoteThread(second, nullptr, 0, abort_entry, nullptr, 0, nullptr);
  ASSERT_NE(aborting, nullptr);
  CloseHandle(aborting);
  EXPECT_EQ(WaitForSingleObject(second, 60000), WAIT_OBJECT_0);
  DWORD second_exit = 0;
  GetExitCodeProcess(second, &second_exit);
  EXPECT_EQ(second_exit, 3u);
  if (!HasEnded(second)) TerminateProcess(second, 1);
  CloseHandle(second);

  DWORD first_exit = 1;
  EXPECT_TRUE(CloseWindowAndAwaitExit(first, first_exit));
  CloseHandle(first);
  EXPECT_EQ(first_exit, 0u);

  const std::string first_text = ReadAll(log);
  EXPECT_LT(first_text.find("qz7_launcher starting"), first_text.find('\n')) << "its first line: " << first_text;
  ExpectInOrder(first_text, {"qz7_launcher starting", "Loaded QZ7.Main.xex from qz7_main_native.dll",
                             "Title main thread ended", "Window closing, shutting down..."});
  EXPECT_EQ(first_text.find("held by another program"), std::string::npos) << first_text;
  EXPECT_EQ(first_text.find("QZ7_ABORT_STACK"), std::string::npos) << first_text;
  EXPECT_EQ(ReadAll(report), "") << "the first did not abort";

  const std::string second_text = ReadAll(second_log);
  ExpectInOrder(second_text,
                {"qz7_launcher starting",
                 ("The log file " + log.string() + " or a file named after it is held by another program; this run "
                  "logs to " + second_log.string()).c_str(),
                 ("QZ7 abort report " + report.string() + " follows the log's name: this run reports to " +
                  second_report.string()).c_str(),
                 "Title main thread ended", "QZ7_ABORT_STACK #0 "});
  const std::string second_report_text = ReadAll(second_report);
  EXPECT_EQ(second_report_text.rfind("frame 0 module=", 0), 0u) << second_report_text;
  EXPECT_NE(second_report_text.find("\\qz7_launcher.exe rva="), std::string::npos) << second_report_text;
}

}  // namespace
