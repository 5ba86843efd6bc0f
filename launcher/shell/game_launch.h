#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "../formats/launch_environment.h"
#include "../formats/profiles_text.h"
#include "launcher_settings.h"
#include "settings_files.h"

// Starting the game host (bin\qz7_launcher.exe) from the saved settings, and watching it.

// The processes of the latest launch. Both handles are owned here: whoever clears a
// field closes its handle first.
struct GameProcesses {
  HANDLE gameProcess = nullptr;
  HANDLE coopServerProcess = nullptr;  // network host mode only
  DWORD coopServerProcessId = 0;       // the latest launch's server, also once it was ended
  std::wstring logPath;                // the latest launch's log, also of a failed one
};

// The local time as "%04u%02u%02u-%02u%02u%02u"; it names the logs of one launch.
std::wstring FormatRunStamp(const SYSTEMTIME& time);

// The run stamp of a launch at `stamp`: the stamp itself, or with "-2", "-3"... after it
// when an earlier or running start has its log (logs\game-<stamp>.log) or that log's
// abort report, so that none of theirs is emptied. The log is created, empty, which keeps
// another start from taking its name. A log that cannot be created (no write access)
// keeps the name, for the host to say why it cannot use it.
std::wstring ReserveRunStamp(const std::wstring& logsFolder, const std::wstring& stamp);

// The variables the launcher sets for the host and the main module, for a launch whose
// log is `logPath`. Reads config\native-mouse.json for the two mouse values.
LauncherEnvironment BuildLauncherEnvironment(const FolderLayout& layout, const LauncherSettings& settings,
                                             const std::wstring& logPath);

// The host's block from the launcher's own environment and `launcher`.
std::wstring BuildEnvironmentBlock(const LauncherEnvironment& launcher);

// Starts the host (in network host mode the co-op server first) with the command line,
// environment block and working folder bin. True when the host process was created;
// otherwise `error` holds the German message and both handles are null. A start refused
// for a path longer than its call takes writes nothing; one refused for an argument
// holding a NUL leaves no log.
bool LaunchGame(const FolderLayout& layout, const LauncherSettings& settings,
                const std::vector<PlayerProfile>& profiles, GameProcesses& processes, std::wstring& error);

// Whether the host of the last launch has not yet ended; never blocks.
bool IsGameRunning(const GameProcesses& processes);

// Ends a co-op server that still runs and closes both handles; the host is never ended.
void ReleaseGameProcesses(GameProcesses& processes);
