// Starts the game host of the installation at argv[1] as the launcher's Play button does:
// the installation's saved settings and profiles, then LaunchGame with its command line,
// environment and working folder. Waits for the host and ends with its exit code (2: no
// installation given, 3: the start failed, with the launcher's message).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/game_launch.h"
#include "shell/launcher_settings.h"
#include "shell/profiles_file.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const FolderLayout layout = FolderLayoutForRoot(argv[1]);
  LauncherSettings settings;
  LoadLauncherIni(settings, ConfigFilePath(layout, L"launcher.ini"));
  std::vector<PlayerProfile> profiles;
  LoadProfilesIni(profiles, ConfigFilePath(layout, L"profiles.ini"));
  GameProcesses processes;
  std::wstring error;
  if (!LaunchGame(layout, settings, profiles, processes, error)) {
    std::fprintf(stderr, "%s\n", WideToUtf8(error).c_str());
    return 3;
  }
  WaitForSingleObject(processes.gameProcess, INFINITE);
  DWORD exit_code = 3;
  GetExitCodeProcess(processes.gameProcess, &exit_code);
  ReleaseGameProcesses(processes);
  return static_cast<int>(exit_code);
}
