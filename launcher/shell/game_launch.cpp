/*
 * Starts the game host as a separate process and keeps its handle, together with that of a co-op
 * server in mode 2. LaunchGame works in a fixed order: path checks, the folders and a reserved log
 * name, environment and arguments built around that log, then the server and last the host. The
 * log path ties the steps together, as it goes into GameProcesses, the abort trace variable and
 * the command line. The caller polls the same GameProcesses object with IsGameRunning and hands it
 * to ReleaseGameProcesses for closing.
 */
#include "game_launch.h"

#include <charconv>
#include <cwchar>

#include "../formats/windows_command_line.h"
#include "coop_server.h"
#include "game_command_line.h"
#include "native_mouse_file.h"
#include "partner_files.h"
#include "path_limits.h"
#include "qol_file.h"

namespace {

// A wait of zero milliseconds returns at once. Only a timeout means the process still runs, so a
// failed wait counts as ended.
bool IsStillRunning(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

void CloseAndClear(HANDLE& process) {
  CloseHandle(process);
  process = nullptr;
}

void EndCoopServer(GameProcesses& processes) {
  if (processes.coopServerProcess == nullptr) return;
  if (IsStillRunning(processes.coopServerProcess)) TerminateProcess(processes.coopServerProcess, 0);
  CloseAndClear(processes.coopServerProcess);
}

// The C %.17g conversion.
std::wstring FormatDouble17(double value) {
  char text[64];
  // to_chars writes no NUL, so the string ends at result.ptr. With sign, point, 17 digits and
  // exponent the longest number takes 24 characters, for example -2.2250738585072014e-308, well
  // inside the 64.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
  return std::wstring(text, result.ptr);
}

void SetMouseVariables(LauncherEnvironment& environment, const FolderLayout& layout) {
  NativeMouseSettings mouse;
  // A file that can't be read leaves the struct's defaults in place, so both variables are set
  // either way.
  LoadNativeMouseJson(mouse, ConfigFilePath(layout, L"native-mouse.json"));
  environment[L"QZ7_MOUSE_RADIANS_PER_COUNT"] = FormatDouble17(mouse.radians_per_count);
  environment[L"QZ7_MOUSE_INVERT_Y"] = mouse.invert_y ? L"1" : L"0";
}

void SetModeVariables(LauncherEnvironment& environment, const LauncherSettings& settings) {
  switch (settings.mode) {
    case 0:
      for (std::wstring_view name : BravoModeSwitches) environment[std::wstring(name)] = L"1";
      break;
    case 1:
      environment[L"QZ7_LOCAL_COOP"] = L"1";
      break;
    default:
      environment[L"QZ7_ONLINE_ROLE_ISOLATION"] = L"1";
      environment[L"QZ7_ONLINE_VOICE_REBIND"] = L"1";
      environment[L"QZ7_XMA_TAIL_DEMAND"] = L"1";
      // Leaves before the line below the switch, so unlock_missions has no effect in the online
      // modes 2 and 3.
      return;
  }
  if (settings.unlock_missions) environment[L"QZ7_UNLOCK_MISSIONS"] = L"1";
}

// The host's port menu may have changed the switch since; the launcher's choice wins.
void CopyFrameRateChoice(const FolderLayout& layout, const LauncherSettings& settings) {
  const std::wstring path = ConfigFilePath(layout, L"quality-of-life.ini");
  QolLines lines;
  if (!LoadQolFile(lines, path)) return;
  // A missing key counts as false: with fps60 off the file then stays untouched, with fps60 on the
  // key is set.
  if (GetQolBool(lines, "bildrate_60", false) == settings.fps60) return;
  SetQolBool(lines, "bildrate_60", settings.fps60);
  SaveQolFile(lines, path);
}

std::wstring GameLogPath(const std::wstring& logsFolder, const std::wstring& stamp) {
  return logsFolder + L"\\game-" + stamp + L".log";
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates the file when nothing of that name exists; false otherwise, with the reason as
// the last error.
bool CreateNewFile(const std::wstring& path) {
  // CREATE_NEW makes the check and the creation one step, so of two starts trying the same name
  // only one succeeds.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::wstring LocalRunStamp() {
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  return FormatRunStamp(now);
}

// The flag of an argument without its value; an argument that is a value up to its NUL.
std::wstring FlagName(const std::wstring& argument) {
  // The explicit length 2 keeps the NUL in the set; without it the view would hold just the equals
  // sign. For --key=value the result is --key, and with neither character present it is the whole
  // argument.
  constexpr std::wstring_view kEnds(L"=\0", 2);
  return argument.substr(0, argument.find_first_of(kEnds));
}

std::wstring HostProgram(const FolderLayout& layout) { return layout.bin + L"\\qz7_launcher.exe"; }

// The message of the first path this start needs that is longer than the call it goes
// to takes, checked before anything is written; empty when all fit. The programs go to
// CreateProcessW (their working folders are shorter); the partner files, which the host
// and the main module read and the module also sets keys in, to the profile functions
// (partner-active.ini, beside it, is the shorter of the two).
std::wstring StartPathProblem(const FolderLayout& layout, const LauncherSettings& settings) {
  constexpr std::wstring_view kFailure = L"Spiel konnte nicht gestartet werden";
  if (HostProgram(layout).size() > kLongestCallPath) return PathTooLongMessage(kFailure, HostProgram(layout));
  if (settings.mode == 2) {
    if (std::wstring problem = CoopServerPathProblem(layout); !problem.empty()) return problem;
  }
  const std::wstring equipment = ConfigFilePath(layout, L"partner-equipment.ini");
  if (!ProfileFilePath(equipment)) return PathTooLongMessage(kFailure, equipment);
  return {};
}

// commandLine is a copy because CreateProcessW may write into that buffer. hostProcess is set only
// on success and then belongs to the caller.
bool StartHost(const FolderLayout& layout, std::wstring commandLine, const std::wstring& environmentBlock,
               HANDLE& hostProcess) {
  const std::wstring program = HostProgram(layout);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created = {};
  // The flag marks the block as wide characters; without it CreateProcessW would read it as ANSI
  // text. FALSE keeps the launcher's inheritable handles out of the host.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      const_cast<wchar_t*>(environmentBlock.c_str()), layout.bin.c_str(), &startup, &created)) {
    return false;
  }
  CloseHandle(created.hThread);
  hostProcess = created.hProcess;
  return true;
}

}  // namespace

std::wstring FormatRunStamp(const SYSTEMTIME& time) {
  wchar_t text[64] = {};
  swprintf(text, std::size(text), L"%04u%02u%02u-%02u%02u%02u", time.wYear, time.wMonth, time.wDay, time.wHour,
           time.wMinute, time.wSecond);
  return text;
}

std::wstring ReserveRunStamp(const std::wstring& logsFolder, const std::wstring& stamp) {
  for (unsigned start = 1;; ++start) {
    const std::wstring candidate = start == 1 ? stamp : stamp + L"-" + std::to_wstring(start);
    const std::wstring log = GameLogPath(logsFolder, candidate);
    // Both names must be free: if only the abort report of stamp S is left, S is passed over and
    // S-2 is tried next.
    if (Exists(log) || Exists(log + L".abort.txt")) continue;
    // ERROR_FILE_EXISTS means another start took the name after the check above, so the next
    // number is tried. Other errors end the loop, which has no upper bound of its own.
    if (CreateNewFile(log) || GetLastError() != ERROR_FILE_EXISTS) return candidate;
  }
}

LauncherEnvironment BuildLauncherEnvironment(const FolderLayout& layout, const LauncherSettings& settings,
                                             const std::wstring& logPath) {
  // The abort report is named after the log plus .abort.txt, the same name ReserveRunStamp tests.
  // Changing one side alone would let a launch take the name of an older report.
  LauncherEnvironment environment = {
      {L"QZ7_QOL_SETTINGS", layout.config + L"\\quality-of-life.ini"},
      {L"QZ7_INPUT_BINDINGS", layout.config + L"\\input-bindings.json"},
      {L"QZ7_PARTNER_CONFIG", layout.config + L"\\partner-equipment.ini"},
      {L"QZ7_MOUSE_SETTINGS", layout.config + L"\\native-mouse.json"},
      {L"QZ7_ABORT_TRACE", logPath + L".abort.txt"},
      {L"QZ7_NATIVE_MOUSE", L"1"},
      {L"QZ7_TURRET_TEST", L"1"},
      {L"QZ7_MOUSE_HOTKEYS", L"0"},
      {L"QZ7_PORT_MENU", L"1"},
      {L"QZ7_LAUNCHER_LANG", Utf8ToWide(settings.language)},
      {L"QZ7_ICON_DIR", IconFolder(layout)},
      {L"QZ7_XMA_VALID_FIX", L"1"},
      {L"QZ7_XMA_TAIL_FLUSH", L"0"},
      {L"SDL_AUDIO_DRIVER", Utf8ToWide(settings.audio_backend)},
  };
  if (settings.cosmetics_buyable) environment[L"QZ7_COSMETICS_BUYABLE"] = L"1";
  SetMouseVariables(environment, layout);
  SetModeVariables(environment, settings);
  return environment;
}

std::wstring BuildEnvironmentBlock(const LauncherEnvironment& launcher) {
  wchar_t* own = GetEnvironmentStringsW();
  const std::vector<std::wstring> inherited = SplitEnvironmentBlock(own);
  if (own != nullptr) FreeEnvironmentStringsW(own);
  return BuildEnvironmentBlock(inherited, launcher);
}

bool LaunchGame(const FolderLayout& layout, const LauncherSettings& settings,
                const std::vector<PlayerProfile>& profiles, GameProcesses& processes, std::wstring& error) {
  if (std::wstring problem = StartPathProblem(layout, settings); !problem.empty()) {
    error = std::move(problem);
    return false;
  }
  // The results are ignored, since the call also fails when the folder is already there. The logs
  // folder has to exist before the stamp is reserved, or no log can be created to hold the name.
  CreateDirectoryW(layout.logs.c_str(), nullptr);
  CreateDirectoryW(layout.profiles.c_str(), nullptr);
  const std::wstring runStamp = ReserveRunStamp(layout.logs, LocalRunStamp());
  processes.logPath = GameLogPath(layout.logs, runStamp);

  const LauncherEnvironment environment = BuildLauncherEnvironment(layout, settings, processes.logPath);
  const GameCommandLine arguments = BuildGameCommandLine(layout, settings, profiles, processes.logPath);
  // Cut at the NUL, the host would miss the rest of the line: it is not started at all.
  if (const std::wstring* cut = FindArgumentWithNul(arguments)) {
    error = L"Spiel nicht gestartet: der Startparameter " + FlagName(*cut) + L" enthält ein Nullzeichen.";
    // Nothing has used the log reserved for it.
    DeleteFileW(processes.logPath.c_str());
    return false;
  }
  // Comes after the refusals above, so a start turned down for a path or an argument leaves the
  // ini unchanged.
  CopyFrameRateChoice(layout, settings);
  // The object may still carry the id of an earlier launch, which would be wrong for one without a
  // server.
  processes.coopServerProcessId = 0;
  if (settings.mode == 2) {
    if (!StartCoopServer(layout, settings, runStamp, processes.coopServerProcess, error)) return false;
    processes.coopServerProcessId = GetProcessId(processes.coopServerProcess);
  }

  const std::wstring commandLine = JoinCommandLine(HostProgram(layout), arguments);
  if (StartHost(layout, commandLine, BuildEnvironmentBlock(environment), processes.gameProcess)) return true;

  error = L"Spiel konnte nicht gestartet werden (bin\\qz7_launcher.exe fehlt?).";
  // In mode 2 the server has already been started and would stay behind without a host.
  EndCoopServer(processes);
  if (processes.gameProcess != nullptr) CloseAndClear(processes.gameProcess);
  return false;
}

bool IsGameRunning(const GameProcesses& processes) {
  return processes.gameProcess != nullptr && IsStillRunning(processes.gameProcess);
}

// Closing the game handle drops only the launcher's reference to the process; IsGameRunning
// returns false from then on, even while the host runs.
void ReleaseGameProcesses(GameProcesses& processes) {
  EndCoopServer(processes);
  if (processes.gameProcess != nullptr) CloseAndClear(processes.gameProcess);
}
