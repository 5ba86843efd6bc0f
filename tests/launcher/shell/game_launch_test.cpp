#include "shell/game_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixtures/temp_dir.h"
#include "formats/windows_command_line.h"
#include "shell/game_command_line.h"
#include "standins/standin_installation.h"

namespace {

namespace fs = std::filesystem;
using standins::ReceivedRecord;
using standins::StandinInstallation;

// Changes nothing but the mode, so the other fields keep the defaults of LauncherSettings.
LauncherSettings InMode(int32_t mode) {
  LauncherSettings settings;
  settings.mode = mode;
  return settings;
}

// A second handle on a process, kept by the test after the launcher closed its own.
class ProcessWatch {
 public:
  explicit ProcessWatch(HANDLE process) {
    // DUPLICATE_SAME_ACCESS carries over the rights of the launcher's handle, which the waiting,
    // terminating and exit code queries below rely on. If duplication fails, handle_ stays null
    // and the destructor does nothing.
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &handle_, 0, FALSE, DUPLICATE_SAME_ACCESS);
  }
  ~ProcessWatch() {
    if (handle_ == nullptr) return;
    TerminateProcess(handle_, 0);
    WaitForSingleObject(handle_, 10000);
    CloseHandle(handle_);
  }
  // A copy would hold the same handle value, and the second destructor would close it again.
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // A timeout of 0 polls without blocking: WAIT_TIMEOUT means the process object is not signalled
  // yet, so the process still runs.
  bool Running() const { return WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT; }
  bool WaitForExit() const { return WaitForSingleObject(handle_, 10000) == WAIT_OBJECT_0; }
  // Meaningful after WaitForExit has succeeded; while the process runs, the answer is
  // STILL_ACTIVE.
  DWORD ExitCode() const {
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(handle_, &code);
    return code;
  }

 private:
  HANDLE handle_ = nullptr;
};

// True once the process has ended (or is gone altogether).
bool ProcessEnds(DWORD processId) {
  // SYNCHRONIZE is the one right needed to wait. The process is looked up by id because a failed
  // launch leaves no handle in GameProcesses to watch.
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  // The query fails for a value that is not an open handle of this process. Windows may hand out a
  // closed value again, so ask straight after the release, before anything else opens a handle.
  return GetHandleInformation(handle, &flags) != 0;
}

// Sets variables of the test process for one scope.
class InheritedVariables {
 public:
  explicit InheritedVariables(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> variables) {
    for (const auto& [name, value] : variables) {
      // Stores the pointer, not the text, so each name must outlive this object; the string
      // literals used here do.
      names_.push_back(name);
      SetEnvironmentVariableW(name, value);
    }
  }
  ~InheritedVariables() {
    // A null value deletes the variable. An earlier value is not put back, so the variable is
    // unset after the scope even if it was set before.
    for (const wchar_t* name : names_) SetEnvironmentVariableW(name, nullptr);
  }

 private:
  std::vector<const wchar_t*> names_;
};

// Wine sets these again in every new process, which moves them to the end of its block.
std::vector<std::wstring> WithoutSetByWine(std::vector<std::wstring> entries) {
  std::erase_if(entries, [](const std::wstring& entry) {
    // Prefixes ending in "=" match one exact variable name. WINEDLLDIR has none, so it also covers
    // names that continue after it, such as WINEDLLDIR0.
    static constexpr std::wstring_view kSetByWine[] = {
        L"SystemDrive=", L"SystemRoot=", L"WINECONFIGDIR=", L"WINEDATADIR=", L"WINEDLLDIR", L"WINEDLLOVERRIDES=",
        L"WINEHOMEDIR=", L"WINELOADER=", L"WINEUSERLOCALE=", L"WINEUSERNAME="};
    return std::any_of(std::begin(kSetByWine), std::end(kSetByWine),
                       [&entry](std::wstring_view prefix) { return entry.starts_with(prefix); });
  });
  return entries;
}

// Lets two environments be compared by content alone, for entries whose position in the block can
// differ.
std::vector<std::wstring> Sorted(std::vector<std::wstring> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::wstring StampOf(const std::wstring& path, std::wstring_view prefix) {
  const size_t start = path.rfind(prefix);
  // Takes the 15 characters after the last occurrence of the prefix, the length of a stamp such as
  // 20240102-030405 (8 + 1 + 6). A suffix such as "-2" is cut off, and a path without the prefix
  // gives an empty string.
  return start == std::wstring::npos ? L"" : path.substr(start + prefix.size(), 15);
}

TEST(RunStamp, DateHyphenTime) {
  SYSTEMTIME time = {};
  time.wYear = 2024;
  time.wMonth = 1;
  time.wDay = 2;
  time.wHour = 3;
  time.wMinute = 4;
  time.wSecond = 5;
  EXPECT_EQ(FormatRunStamp(time), L"20240102-030405");
  // A three-digit year shows that the year is padded to four digits, which keeps the stamp at 15
  // characters.
  time.wYear = 999;
  time.wMonth = 12;
  time.wDay = 31;
  time.wHour = 23;
  time.wMinute = 59;
  time.wSecond = 59;
  EXPECT_EQ(FormatRunStamp(time), L"09991231-235959");
}

// Two starts at the same stamp, as a start from outside the launcher can make: each
// gets a log of its own, so what the earlier one wrote stays whole; a name whose abort
// report is left from an earlier start is passed over too, and nothing of theirs is
// touched.
TEST(RunStamp, TwoStartsAtTheSameStampKeepBothLogsWhole) {
  const fixtures::TempDir logs;
  const std::wstring stamp = L"20240102-030405";
  // Builds the path of the log for a stamp: "20240102-030405-2" becomes game-20240102-030405-2.log
  // in the temporary folder.
  auto log = [&](const std::wstring& name) { return logs / (L"game-" + name + L".log"); };

  EXPECT_EQ(ReserveRunStamp(logs.path().wstring(), stamp), stamp);
  ASSERT_TRUE(fs::exists(log(stamp))) << "reserved at once";
  ASSERT_TRUE(fixtures::WriteFile(log(stamp), "the first start's lines\n"));
  // The plain name is taken by the log written above, so counting starts at "-2".
  EXPECT_EQ(ReserveRunStamp(logs.path().wstring(), stamp), stamp + L"-2");
  ASSERT_TRUE(fixtures::WriteFile(log(stamp + L"-2"), "the second start's lines\n"));
  // Places an abort report for "-3" without a log beside it. "-2" is taken by its log and "-3" by
  // this report, so the next reservation must come out as "-4".
  ASSERT_TRUE(fixtures::WriteFile(fs::path(log(stamp + L"-3").wstring() + L".abort.txt"), "a report"));
  EXPECT_EQ(ReserveRunStamp(logs.path().wstring(), stamp), stamp + L"-4");

  EXPECT_EQ(fixtures::ReadFile(log(stamp)), "the first start's lines\n");
  EXPECT_EQ(fixtures::ReadFile(log(stamp + L"-2")), "the second start's lines\n");
  EXPECT_FALSE(fs::exists(log(stamp + L"-3")));
  EXPECT_EQ(fixtures::ReadFile(fs::path(log(stamp + L"-3").wstring() + L".abort.txt")), "a report");
  // The reservation itself creates the log, and leaves it empty for the host to fill.
  EXPECT_EQ(fs::file_size(log(stamp + L"-4")), 0u);
  EXPECT_EQ(ReserveRunStamp(logs.path().wstring(), L"20240102-030406"), L"20240102-030406") << "another second";
}

// Logs that cannot be created (the folder is missing): the name stays, for the host to
// say why it cannot use it.
TEST(RunStamp, AFolderWithoutLogsKeepsTheStamp) {
  const fixtures::TempDir temp;
  EXPECT_EQ(ReserveRunStamp((temp / "missing").wstring(), L"20240102-030405"), L"20240102-030405");
  // The reservation must not create the missing folder as a side effect.
  EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST(LauncherEnvironmentTest, SinglePlayerSetsTheFixedRowsMouseDefaultsAndBravoSwitches) {
  const FolderLayout layout = FolderLayoutForRoot(L"C:\\nowhere\\QZ7");
  LauncherSettings settings;
  settings.language = "de";
  settings.audio_backend = "directsound";
  // The whole map is compared, so an extra row fails the test just as a missing or wrong one does.
  // The mouse rows hold the same fallback values that MouseRowsComeFromTheMouseFile expects for an
  // unreadable file.
  const LauncherEnvironment expected = {
      {L"QZ7_QOL_SETTINGS", L"C:\\nowhere\\QZ7\\config\\quality-of-life.ini"},
      {L"QZ7_INPUT_BINDINGS", L"C:\\nowhere\\QZ7\\config\\input-bindings.json"},
      {L"QZ7_PARTNER_CONFIG", L"C:\\nowhere\\QZ7\\config\\partner-equipment.ini"},
      {L"QZ7_MOUSE_SETTINGS", L"C:\\nowhere\\QZ7\\config\\native-mouse.json"},
      {L"QZ7_ABORT_TRACE", L"C:\\logs\\game-1.log.abort.txt"},
      {L"QZ7_NATIVE_MOUSE", L"1"},
      {L"QZ7_TURRET_TEST", L"1"},
      {L"QZ7_MOUSE_HOTKEYS", L"0"},
      {L"QZ7_PORT_MENU", L"1"},
      {L"QZ7_LAUNCHER_LANG", L"de"},
      {L"QZ7_ICON_DIR", L"C:\\nowhere\\QZ7\\game\\icons"},
      {L"QZ7_XMA_VALID_FIX", L"1"},
      {L"QZ7_XMA_TAIL_FLUSH", L"0"},
      {L"SDL_AUDIO_DRIVER", L"directsound"},
      {L"QZ7_MOUSE_RADIANS_PER_COUNT", L"0.0012418426900000002"},
      {L"QZ7_MOUSE_INVERT_Y", L"0"},
      {L"QZ7_LOOK_SWAP", L"1"},
      {L"QZ7_CONTROL_SWAP", L"1"},
      {L"QZ7_PLAYER1_PAI", L"1"},
      {L"QZ7_VO_GAMESTATE_SWAP", L"1"},
      {L"QZ7_VO_SOURCE_SWAP", L"1"},
      {L"QZ7_AI_ALPHA_OUTFIT", L"1"},
      {L"QZ7_SKIN_BRAVO", L"1"},
  };
  EXPECT_EQ(BuildLauncherEnvironment(layout, settings, L"C:\\logs\\game-1.log"), expected);
}

TEST(LauncherEnvironmentTest, ModeRowsAndSwitches) {
  const FolderLayout layout = FolderLayoutForRoot(L"C:\\nowhere\\QZ7");
  const std::vector<std::wstring> bravo(BravoModeSwitches.begin(), BravoModeSwitches.end());
  const std::vector<std::wstring> online = {L"QZ7_ONLINE_ROLE_ISOLATION", L"QZ7_ONLINE_VOICE_REBIND",
                                            L"QZ7_XMA_TAIL_DEMAND"};
  // One settings combination with the switches it must set to "1" and those that must not appear.
  // A switch named in neither list is still caught, by the count of rows.
  struct Case {
    int32_t mode;
    bool unlockMissions;
    bool cosmetics;
    std::vector<std::wstring> present;
    std::vector<std::wstring> absent;
  };
  auto plus = [](std::vector<std::wstring> a, const std::vector<std::wstring>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Unlocked missions count in modes 0 and 1 and are ignored in the others, while buyable
  // cosmetics also reach mode 2. Mode -1 expects the same rows as mode 3, so an unknown mode falls
  // back to the online set without local co-op.
  const Case cases[] = {
      {0, true, false, plus(bravo, {L"QZ7_UNLOCK_MISSIONS"}),
       plus(online, {L"QZ7_LOCAL_COOP", L"QZ7_COSMETICS_BUYABLE"})},
      {1, true, true, {L"QZ7_LOCAL_COOP", L"QZ7_UNLOCK_MISSIONS", L"QZ7_COSMETICS_BUYABLE"}, plus(bravo, online)},
      {1, false, false, {L"QZ7_LOCAL_COOP"}, plus(bravo, {L"QZ7_UNLOCK_MISSIONS"})},
      {2, true, true, plus(online, {L"QZ7_COSMETICS_BUYABLE"}),
       plus(bravo, {L"QZ7_UNLOCK_MISSIONS", L"QZ7_LOCAL_COOP"})},
      {3, true, false, online, plus(bravo, {L"QZ7_UNLOCK_MISSIONS", L"QZ7_LOCAL_COOP"})},
      {-1, true, false, online, plus(bravo, {L"QZ7_UNLOCK_MISSIONS", L"QZ7_LOCAL_COOP"})},
  };
  for (const Case& c : cases) {
    LauncherSettings settings = InMode(c.mode);
    settings.unlock_missions = c.unlockMissions;
    settings.cosmetics_buyable = c.cosmetics;
    const LauncherEnvironment environment = BuildLauncherEnvironment(layout, settings, L"C:\\x.log");
    // Sixteen rows are present in every mode and the switches come on top: mode 3 gives 16 + 3 =
    // 19, mode 2 with cosmetics 16 + 4 = 20.
    EXPECT_EQ(environment.size(), 16 + c.present.size()) << "mode " << c.mode;
    for (const std::wstring& name : c.present) {
      // The count is checked first because at() throws for a missing name; a missing switch then
      // shows up as an empty string and the loop goes on.
      EXPECT_EQ(environment.count(name) == 1 ? environment.at(name) : L"", L"1") << "mode " << c.mode;
    }
    for (const std::wstring& name : c.absent) EXPECT_EQ(environment.count(name), 0u) << "mode " << c.mode;
  }
}

TEST(LauncherEnvironmentTest, MouseRowsComeFromTheMouseFile) {
  StandinInstallation install;
  const FolderLayout& layout = install.layout();
  fs::create_directories(layout.config);
  const fs::path file = ConfigFilePath(layout, L"native-mouse.json");
  struct Case {
    const char* document;
    const wchar_t* radians;
    const wchar_t* invert;
  };
  // A number is passed on with up to 17 significant digits, hence 0.20000000000000001 for 0.2.
  // Values of the wrong type (a quoted number, 1 instead of true) and a document that is not JSON
  // fall back to the defaults.
  const Case cases[] = {
      {"{\"radians_per_count\":0.002,\"invert_y\":true}", L"0.002", L"1"},
      {"{\"radians_per_count\":0.2,\"invert_y\":false}", L"0.20000000000000001", L"0"},
      {"{\"radians_per_count\":\"0.002\",\"invert_y\":1}", L"0.0012418426900000002", L"0"},
      {"not json", L"0.0012418426900000002", L"0"},
  };
  for (const Case& c : cases) {
    // Overwrites the same file for each case, so the environment must be built from the file's
    // current content on every call.
    fixtures::WriteFile(file, c.document);
    const LauncherEnvironment environment = BuildLauncherEnvironment(layout, LauncherSettings{}, L"x.log");
    EXPECT_EQ(environment.at(L"QZ7_MOUSE_RADIANS_PER_COUNT"), c.radians) << c.document;
    EXPECT_EQ(environment.at(L"QZ7_MOUSE_INVERT_Y"), c.invert) << c.document;
  }
}

TEST(LaunchGame, HostReceivesItsCommandLineEnvironmentAndWorkingFolder) {
  StandinInstallation install;
  install.PlaceGameHost(0);
  const FolderLayout& layout = install.layout();
  const std::vector<PlayerProfile> profiles = {{"p00000001", "Player 1", "B130000000000002"}};
  LauncherSettings settings;
  settings.slot1 = "p00000001";
  // Set before the launch, because the host's block is built from the variables of this process.
  // The list mixes names the launcher overrides (QZ7_QOL_SETTINGS, SDL_AUDIO_DRIVER), five QZ7_
  // names it lets through, and names it must drop. QZ7_TEST_KEY_FILES differs from a kept name by
  // one letter, so keeping goes by the exact name; FPSTEST stays although FPSTEST_MODE goes.
  const InheritedVariables inherited({{L"=C:", L"C:\\work"},
                                      {L"QZ7_QOL_SETTINGS", L"C:\\inherited.ini"},
                                      {L"QZ7_READBACK_POLICY_FILE", L"C:\\policy.txt"},
                                      {L"QZ7_TEST_KEY_FILE", L"keys"},
                                      {L"QZ7_PORT_MENU_TEST", L"menu"},
                                      {L"QZ7_MSR_THREAD_LOCAL", L"msr"},
                                      {L"QZ7_PROFILE_WRITE_TRACE", L"trace"},
                                      {L"QZ7_TEST_KEY_FILES", L"dropped"},
                                      {L"QZ7_UNLOCK_MISSIONS", L"1"},
                                      {L"FPSTEST_MODE", L"1"},
                                      {L"FPSTEST", L"kept"},
                                      {L"SDL_AUDIO_DRIVER", L"alsa"}});
  GameProcesses processes;
  std::wstring error;
  ASSERT_TRUE(LaunchGame(layout, settings, profiles, processes, error)) << error;
  ProcessWatch host(processes.gameProcess);
  ReceivedRecord received;
  ASSERT_TRUE(install.WaitForHostRecord(received));
  ASSERT_TRUE(host.WaitForExit());

  EXPECT_TRUE(fs::is_directory(layout.logs));
  EXPECT_TRUE(fs::is_directory(layout.profiles));
  const std::wstring stamp = StampOf(processes.logPath, L"\\game-");
  // Rebuilding the path from the cut-out stamp proves that nothing else is in the name: a log with
  // a suffix such as "-2" would not match, and in a fresh installation none is expected.
  EXPECT_EQ(processes.logPath, layout.logs + L"\\game-" + stamp + L".log");
  EXPECT_EQ(stamp.size(), 15u);

  const std::wstring program = layout.bin + L"\\qz7_launcher.exe";
  GameCommandLine expected = BuildGameCommandLine(layout, settings, profiles, processes.logPath);
  // The raw command line is compared before the program is inserted into the list, since
  // JoinCommandLine takes the program separately. The split arguments do include it as their first
  // element, so the insertion has to come between the two checks.
  EXPECT_EQ(received.commandLine, JoinCommandLine(program, expected));
  expected.insert(expected.begin(), program);
  EXPECT_EQ(received.arguments, expected);
  EXPECT_EQ(received.currentFolder, layout.bin);

  const LauncherEnvironment launcher = BuildLauncherEnvironment(layout, settings, processes.logPath);
  const std::vector<std::wstring> entries = SplitEnvironmentBlock(received.environmentBlock.c_str());
  // Built again in the test while the inherited variables are still set, so it merges the same
  // surroundings the launch saw.
  const std::vector<std::wstring> sent = SplitEnvironmentBlock(BuildEnvironmentBlock(launcher).c_str());
  // Two comparisons share the work: without Wine's own entries the order must match exactly, and
  // sorted, the complete content must match.
  EXPECT_EQ(WithoutSetByWine(entries), WithoutSetByWine(sent));
  EXPECT_EQ(Sorted(entries), Sorted(sent));
  auto has = [&entries](std::wstring_view entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  };
  EXPECT_TRUE(has(L"QZ7_QOL_SETTINGS=" + layout.config + L"\\quality-of-life.ini"));
  EXPECT_TRUE(has(L"QZ7_READBACK_POLICY_FILE=C:\\policy.txt"));
  EXPECT_TRUE(has(L"QZ7_TEST_KEY_FILE=keys"));
  EXPECT_TRUE(has(L"QZ7_PORT_MENU_TEST=menu"));
  EXPECT_TRUE(has(L"QZ7_MSR_THREAD_LOCAL=msr"));
  EXPECT_TRUE(has(L"QZ7_PROFILE_WRITE_TRACE=trace"));
  EXPECT_FALSE(has(L"QZ7_TEST_KEY_FILES=dropped"));
  EXPECT_TRUE(has(L"QZ7_ABORT_TRACE=" + processes.logPath + L".abort.txt"));
  ASSERT_FALSE(entries.empty());
  // The entry for the current folder of drive C has a name that itself begins with "=", and it
  // must stay at the front of the block.
  EXPECT_EQ(entries.front(), L"=C:=C:\\work");
  EXPECT_TRUE(has(L"FPSTEST=kept"));
  EXPECT_TRUE(has(L"SDL_AUDIO_DRIVER=wasapi"));
  // The settings leave missions locked here, so a value left over in the launcher's surroundings
  // must not unlock them.
  EXPECT_FALSE(has(L"QZ7_UNLOCK_MISSIONS=1"));
  EXPECT_FALSE(has(L"FPSTEST_MODE=1"));
  ReleaseGameProcesses(processes);
}

// Two launches one after the other (in the same second or not): each host gets a log
// of its own, created before it starts, and its abort report follows that log's name.
TEST(LaunchGame, EachLaunchHasALogOfItsOwn) {
  StandinInstallation install;
  install.PlaceGameHost(0);
  std::vector<std::wstring> logs;
  for (int launch = 0; launch < 2; ++launch) {
    // Removes the record of the previous host; otherwise the wait below could be satisfied by the
    // first launch's file. In the first round there is nothing to remove, which is not an error.
    fs::remove(fs::path(install.layout().bin) / standins::kReceivedFileName);
    GameProcesses processes;
    std::wstring error;
    ASSERT_TRUE(LaunchGame(install.layout(), InMode(0), {}, processes, error)) << error;
    ProcessWatch host(processes.gameProcess);
    ReceivedRecord received;
    ASSERT_TRUE(install.WaitForHostRecord(received));
    ASSERT_TRUE(host.WaitForExit());
    ReleaseGameProcesses(processes);
    // The release closes handles but leaves logPath filled, so the path can still be used here and
    // below.
    EXPECT_TRUE(fs::exists(processes.logPath));
    // The flag and its value are separate arguments, so the path is the element after the flag.
    // The assertion keeps the code from stepping past the end when the flag is missing.
    const auto log_flag = std::find(received.arguments.begin(), received.arguments.end(), L"--log_file");
    ASSERT_NE(log_flag, received.arguments.end());
    EXPECT_EQ(*std::next(log_flag), processes.logPath);
    const std::vector<std::wstring> entries = SplitEnvironmentBlock(received.environmentBlock.c_str());
    EXPECT_NE(std::find(entries.begin(), entries.end(), L"QZ7_ABORT_TRACE=" + processes.logPath + L".abort.txt"),
              entries.end());
    logs.push_back(processes.logPath);
  }
  EXPECT_NE(logs[0], logs[1]);
}

TEST(LaunchGame, IsGameRunningFollowsTheHostsLife) {
  StandinInstallation install;
  // Long enough for the host to be seen running, short enough for it to exit by itself within the
  // ten seconds of WaitForExit.
  install.PlaceGameHost(1500);
  GameProcesses processes;
  EXPECT_FALSE(IsGameRunning(processes));
  std::wstring error;
  ASSERT_TRUE(LaunchGame(install.layout(), InMode(0), {}, processes, error)) << error;
  EXPECT_EQ(processes.coopServerProcess, nullptr);
  ProcessWatch host(processes.gameProcess);
  EXPECT_TRUE(IsGameRunning(processes));
  ASSERT_TRUE(host.WaitForExit());
  // The handle is still open at this point, so the answer must come from the state of the process
  // and not from the handle being set.
  EXPECT_FALSE(IsGameRunning(processes));
  // Keeps the raw value, because the release sets the field to null and the value is needed to
  // check that the handle was really closed.
  const HANDLE closed = processes.gameProcess;
  ReleaseGameProcesses(processes);
  EXPECT_EQ(processes.gameProcess, nullptr);
  EXPECT_FALSE(IsOpenHandle(closed));
  EXPECT_FALSE(IsGameRunning(processes));
}

TEST(LaunchGame, HostModeStartsTheServerFirstAndReleaseEndsOnlyTheServer) {
  StandinInstallation install;
  // Both programs would stay far longer than the test needs, so an exit seen after the release was
  // caused by it.
  install.PlaceGameHost(30000);
  install.PlaceCoopInterpreter(30000);
  GameProcesses processes;
  std::wstring error;
  ASSERT_TRUE(LaunchGame(install.layout(), InMode(2), {}, processes, error)) << error;
  ASSERT_NE(processes.coopServerProcess, nullptr);
  ProcessWatch host(processes.gameProcess);
  ProcessWatch server(processes.coopServerProcess);

  ReceivedRecord serverReceived;
  ASSERT_TRUE(install.WaitForServerRecord(serverReceived));
  EXPECT_EQ(serverReceived.processId, processes.coopServerProcessId);
  ASSERT_FALSE(serverReceived.arguments.empty());
  // The server's last argument is a path with its own prefix but the same stamp as the game log,
  // which lets the two files of one start be matched.
  EXPECT_EQ(StampOf(serverReceived.arguments.back(), L"\\wicket-"), StampOf(processes.logPath, L"\\game-"));
  ReceivedRecord hostReceived;
  ASSERT_TRUE(install.WaitForHostRecord(hostReceived));
  EXPECT_NE(std::find(hostReceived.arguments.begin(), hostReceived.arguments.end(), L"--net_bind_ip=127.0.0.1"),
            hostReceived.arguments.end());

  const HANDLE hostHandle = processes.gameProcess;
  const HANDLE serverHandle = processes.coopServerProcess;
  EXPECT_TRUE(IsGameRunning(processes));
  ReleaseGameProcesses(processes);
  EXPECT_EQ(processes.gameProcess, nullptr);
  EXPECT_EQ(processes.coopServerProcess, nullptr);
  EXPECT_FALSE(IsOpenHandle(hostHandle));
  EXPECT_FALSE(IsOpenHandle(serverHandle));
  // The server has to end first; checking the host afterwards shows that the release spared it.
  // The host is then ended by its watch.
  ASSERT_TRUE(server.WaitForExit());
  EXPECT_EQ(server.ExitCode(), 0u);
  EXPECT_TRUE(host.Running());
}

TEST(LaunchGame, JoinModeStartsNoServer) {
  StandinInstallation install;
  install.PlaceGameHost(0);
  // With a working interpreter in place, a missing server process is down to the mode and not to a
  // failed start.
  install.PlaceCoopInterpreter(30000);
  GameProcesses processes;
  std::wstring error;
  ASSERT_TRUE(LaunchGame(install.layout(), InMode(3), {}, processes, error)) << error;
  ProcessWatch host(processes.gameProcess);
  EXPECT_EQ(processes.coopServerProcess, nullptr);
  ReceivedRecord received;
  ASSERT_TRUE(install.WaitForHostRecord(received));
  // The explicit length of 29 (27 characters of text and a NUL on each side) keeps the literal
  // from ending at its first NUL. The surrounding NULs make the search match a whole entry and not
  // part of a longer one.
  EXPECT_NE(received.environmentBlock.find(std::wstring(L"\0QZ7_ONLINE_ROLE_ISOLATION=1\0", 29)), std::wstring::npos);
  EXPECT_FALSE(install.WaitForServerRecord(received, 0));
  ASSERT_TRUE(host.WaitForExit());
  ReleaseGameProcesses(processes);
}

TEST(LaunchGame, MissingHostFailsAndEndsTheServer) {
  StandinInstallation install;
  // The interpreter is placed but no game host, so the launch gets past the server and fails at
  // the second process.
  install.PlaceCoopInterpreter(30000);
  GameProcesses processes;
  std::wstring error;
  EXPECT_FALSE(LaunchGame(install.layout(), InMode(2), {}, processes, error));
  EXPECT_EQ(error, L"Spiel konnte nicht gestartet werden (bin\\qz7_launcher.exe fehlt?).");
  EXPECT_EQ(processes.gameProcess, nullptr);
  EXPECT_EQ(processes.coopServerProcess, nullptr);
  EXPECT_FALSE(processes.logPath.empty());
  // The server may be ended before it could record anything: its id says it was started.
  ASSERT_NE(processes.coopServerProcessId, 0u);
  EXPECT_TRUE(ProcessEnds(processes.coopServerProcessId));
}

TEST(LaunchGame, FailingServerEndsTheLaunchBeforeTheHost) {
  StandinInstallation install;
  // Here the host is present and the interpreter is missing. That no host record appears shows the
  // server is started first and its failure stops the launch.
  install.PlaceGameHost(0);
  GameProcesses processes;
  std::wstring error;
  EXPECT_FALSE(LaunchGame(install.layout(), InMode(2), {}, processes, error));
  EXPECT_EQ(error, L"Koop-Server konnte nicht gestartet werden (server\\python fehlt?).");
  EXPECT_EQ(processes.gameProcess, nullptr);
  EXPECT_EQ(processes.coopServerProcess, nullptr);
  ReceivedRecord received;
  EXPECT_FALSE(install.WaitForHostRecord(received, 500));
}

// The start's longest paths go to calls held to 259 characters: the host and the co-op
// server's interpreter to CreateProcessW, the partner files to the profile functions.
// From a root of 230 (config\partner-equipment.ini at 259) a game starts, in host mode
// with its server; past it each start is refused, naming the first path that does not
// fit, before it writes anything: no log, no folder, no frame-rate copy.
TEST(LaunchGame, StartsOnlyWhereEveryPathFitsItsCallAndARefusedStartWritesNothing) {
  {
    // The inner scope ends these processes and removes this installation object before the refused
    // starts begin.
    StandinInstallation install(230);
    install.PlaceGameHost(0);
    install.PlaceCoopInterpreter(30000);
    GameProcesses processes;
    std::wstring error;
    ASSERT_TRUE(LaunchGame(install.layout(), InMode(2), {}, processes, error)) << error;
    ProcessWatch host(processes.gameProcess);
    ProcessWatch server(processes.coopServerProcess);
    ReceivedRecord received;
    EXPECT_TRUE(install.WaitForServerRecord(received));
    EXPECT_TRUE(install.WaitForHostRecord(received));
    ReleaseGameProcesses(processes);
  }
  struct Case {
    size_t root;
    int32_t mode;
    const wchar_t* failure;
    const wchar_t* path;  // below the root
  };
  // Each root makes one path exactly 260 long: 231 + 29 for the partner file, 235 + 25 for the
  // interpreter, 239 + 21 for the host. Where several are too long, the table fixes which is
  // named: the interpreter before the partner file in host mode, the host before the partner file
  // in join mode. At 239 the interpreter would not fit either, but join mode does not use it.
  const Case cases[] = {
      {231, 0, L"Spiel konnte nicht gestartet werden", L"\\config\\partner-equipment.ini"},
      {231, 2, L"Spiel konnte nicht gestartet werden", L"\\config\\partner-equipment.ini"},
      {235, 2, L"Koop-Server konnte nicht gestartet werden", L"\\server\\python\\python.exe"},
      {239, 3, L"Spiel konnte nicht gestartet werden", L"\\bin\\qz7_launcher.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "root " << c.root << ", mode " << c.mode);
    StandinInstallation install(c.root);
    install.PlaceGameHost(0);
    install.PlaceCoopInterpreter(30000);
    const FolderLayout& layout = install.layout();
    ASSERT_TRUE(fixtures::WriteLongFile(ConfigFilePath(layout, L"quality-of-life.ini"), "bildrate_60 = an\r\n"));
    // Taken after the quality file is written, so the later comparison covers that file as well as
    // any new log or folder.
    const std::map<std::wstring, std::string> before = fixtures::TreeBelow(layout.root);
    GameProcesses processes;
    std::wstring error;
    EXPECT_FALSE(LaunchGame(layout, InMode(c.mode), {}, processes, error));
    EXPECT_EQ(error, std::wstring(c.failure) + L": Pfad länger als 259 Zeichen: " + layout.root + c.path);
    EXPECT_EQ(processes.gameProcess, nullptr);
    EXPECT_EQ(processes.coopServerProcess, nullptr);
    EXPECT_EQ(processes.coopServerProcessId, 0u) << "no server was started";
    EXPECT_EQ(fixtures::TreeBelow(layout.root), before);
  }
}

TEST(LaunchGame, AnArgumentHoldingANulStartsNothing) {
  StandinInstallation install;
  install.PlaceGameHost(0);
  install.PlaceCoopInterpreter(30000);
  // The explicit length of 4 keeps the "e" after the NUL; built from the bare literal, the name
  // would end at "Zo". A command line is itself ended by a NUL, so such an argument would cut off
  // everything behind it.
  const std::vector<PlayerProfile> nulInName = {{"p12345678", std::string("Zo\0e", 4), "B130000012345678"}};
  LauncherSettings host = InMode(2);
  host.slot1 = "p12345678";
  GameProcesses processes;
  std::wstring error;
  EXPECT_FALSE(LaunchGame(install.layout(), host, nulInName, processes, error));
  EXPECT_EQ(error, L"Spiel nicht gestartet: der Startparameter --user_name enthält ein Nullzeichen.");
  EXPECT_EQ(processes.gameProcess, nullptr);
  EXPECT_EQ(processes.coopServerProcess, nullptr);
  // In host mode the server is started before the host, so an id of 0 shows that the arguments are
  // checked before either process is started.
  EXPECT_EQ(processes.coopServerProcessId, 0u);
  EXPECT_TRUE(fixtures::TreeBelow(install.layout().logs).empty()) << "the log reserved for it is gone";

  // A key list of the bindings document can hold one too.
  fs::create_directories(install.layout().config);
  ASSERT_TRUE(fixtures::WriteFile(ConfigFilePath(install.layout(), L"input-bindings.json"),
                                  "{\"keybinds\": {\"a\": \"Space\\u0000E\"}}"));
  EXPECT_FALSE(LaunchGame(install.layout(), InMode(0), {}, processes, error));
  EXPECT_EQ(error, L"Spiel nicht gestartet: der Startparameter --keybind_a enthält ein Nullzeichen.");
  EXPECT_TRUE(fixtures::TreeBelow(install.layout().logs).empty());
  ReceivedRecord received;
  // Covers both refused starts, since either host would have left its record in this installation.
  EXPECT_FALSE(install.WaitForHostRecord(received, 500));
}

TEST(LaunchGame, CopiesTheFrameRateChoiceIntoTheQualityFile) {
  struct Case {
    bool fps60;
    const char* before;
    const char* after;  // nullptr: no file afterwards
  };
  // A differing value is replaced, and a missing row is added when 60 is chosen; in both cases the
  // file is rewritten with CRLF line ends. It stays byte for byte the same when the value already
  // fits, with the key matched regardless of case, or when the row is missing and the choice is
  // off. A missing file is not created.
  const Case cases[] = {
      {false, "[fixes]\n# note\nbildrate_60 = an\n", "[fixes]\r\n# note\r\nbildrate_60 = aus\r\n"},
      {true, "dialogzweig_fix = an\n", "dialogzweig_fix = an\r\nbildrate_60 = an\r\n"},
      {false, "Bildrate_60=aus\n", "Bildrate_60=aus\n"},
      {false, "dialogzweig_fix = an\n", "dialogzweig_fix = an\n"},
      {true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    StandinInstallation install;
    const FolderLayout& layout = install.layout();
    fs::create_directories(layout.config);
    const fs::path file = ConfigFilePath(layout, L"quality-of-life.ini");
    if (c.before != nullptr) fixtures::WriteFile(file, c.before);
    LauncherSettings settings;
    settings.fps60 = c.fps60;
    GameProcesses processes;
    std::wstring error;
    // No host is placed, so each launch fails, yet the file is already updated: the copy happens
    // before the host is started.
    EXPECT_FALSE(LaunchGame(layout, settings, {}, processes, error));
    if (c.after == nullptr) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(fixtures::ReadFile(file), c.after) << c.before;
    }
  }
}

}  // namespace
