#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fixtures/temp_dir.h"

// The game host as the launcher starts it: bin\qz7_launcher.exe of the distribution,
// with the launcher's command line, environment and working folder, under Wine and Xvfb.

namespace {

namespace fs = std::filesystem;

fs::path DistributionBin() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path().parent_path() / "dist" / "bin";
}

// Windows argument quoting, read back by CommandLineToArgvW.
std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// The own environment with `extra` set, sorted by name.
std::wstring EnvironmentBlock(const std::map<std::wstring, std::wstring>& extra) {
  std::map<std::wstring, std::wstring> variables;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    const size_t equals = text.find(L'=', 1);
    if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : extra) variables[name] = value;
  std::wstring block;
  for (const auto& [name, value] : variables) block += name + L"=" + value + L'\0';
  return block + L'\0';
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

TEST(HostStart, RunsTheGuestFlowWithTheLaunchersCommandLineAndEnvironment) {
  fixtures::TempDir temp;
  const fs::path root = temp / "QZ7 Port";
  for (const char* folder : {"config", "logs", "profiles", "game/disc", "game/hd", "game/icons"}) {
    fs::create_directories(root / folder);
  }
  const fs::path log = root / "logs" / "20260101-120000.log";
  const fs::path config = root / "config";
  ASSERT_TRUE(fixtures::WriteFile(config / "quality-of-life.ini", "splash_ueberspringen = aus\r\n"));

  const fs::path bin = DistributionBin();
  const std::vector<std::wstring> arguments = {L"--game_data_root",
                                               (root / "game" / "disc").wstring() + L"\\",
                                               L"--update_data_root",
                                               (root / "game" / "hd").wstring(),
                                               L"--user_data_root",
                                               (root / "profiles").wstring(),
                                               L"--log_file",
                                               log.wstring(),
                                               L"--log_level=info",
                                               L"--gpu_plugin=xenos",
                                               L"--mnk_mode",
                                               L"--mnk_mouse",
                                               L"--readback_resolve=full",
                                               L"--readback_resolve_max_bytes=32768",
                                               L"--audio_maxqframes=16",
                                               L"--depth_test_only_keeps_color_alias_mode=2",
                                               L"--render_target_path_d3d12=rtv",
                                               L"--execute_unclipped_draw_vs_on_cpu=true",
                                               L"--execute_unclipped_draw_vs_on_cpu_with_scissor=true",
                                               L"--user_language=1",
                                               L"--user_country=103",
                                               L"--mnk_sensitivity=1.5",
                                               L"--keybind_a=,",
                                               L"--keybind_x=Q,E",
                                               L"--bind_port_menu=F4",
                                               L"--mnk_mouse_stick_deadzone=8000",
                                               L"--fullscreen=false",
                                               L"--window_width=640",
                                               L"--window_height=360",
                                               L"--resolution_scale=1",
                                               L"--present_effect=",
                                               L"--anisotropic_override=16",
                                               L"--vsync=true",
                                               L"--timer_resolution_1ms=true",
                                               L"--readback_resolve_full_lengths=4096",
                                               L"--readback_memexport_deferred=true",
                                               L"--occlusion_query_publish_async=true",
                                               L"--audio_mute=false",
                                               L"--video_mode_refresh_rate=120",
                                               L"--user_name=Spieler Eins",
                                               L"--user_xuid=E000012345678901",
                                               L"--local_users=1",
                                               L"--online_signin=false"};
  std::wstring command_line = Quote((bin / "qz7_launcher.exe").wstring());
  for (const std::wstring& argument : arguments) command_line += L" " + Quote(argument);

  const std::map<std::wstring, std::wstring> launcher_variables = {
      {L"QZ7_QOL_SETTINGS", (config / "quality-of-life.ini").wstring()},
      {L"QZ7_MOUSE_SETTINGS", (config / "native-mouse.json").wstring()},
      {L"QZ7_PARTNER_CONFIG", (config / "partner-equipment.ini").wstring()},
      {L"QZ7_INPUT_BINDINGS", (config / "input-bindings.json").wstring()},
      {L"QZ7_ICON_DIR", (root / "game" / "icons").wstring()},
      {L"QZ7_ABORT_TRACE", log.wstring() + L".abort.txt"},
      {L"QZ7_PORT_MENU", L"1"},
      {L"QZ7_NATIVE_MOUSE", L"1"},
      {L"QZ7_TURRET_TEST", L"1"},
      {L"QZ7_MOUSE_HOTKEYS", L"0"},
      {L"QZ7_MOUSE_RADIANS_PER_COUNT", L"0.0012418426900000002"},
      {L"QZ7_MOUSE_INVERT_Y", L"0"},
      {L"QZ7_LAUNCHER_LANG", L"en"},
      {L"QZ7_LOOK_SWAP", L"1"},
      {L"QZ7_CONTROL_SWAP", L"1"},
      {L"QZ7_PLAYER1_PAI", L"1"},
      {L"QZ7_VO_GAMESTATE_SWAP", L"1"},
      {L"QZ7_VO_SOURCE_SWAP", L"1"},
      {L"QZ7_AI_ALPHA_OUTFIT", L"1"},
      {L"QZ7_SKIN_BRAVO", L"1"}};
  std::wstring environment = EnvironmentBlock(launcher_variables);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                             environment.data(), bin.c_str(), &startup, &process));
  CloseHandle(process.hThread);

  const bool flow_ended = WaitFor([&] { return ReadAll(log).find("Title main thread ended") != std::string::npos; },
                                  std::chrono::seconds(60));
  HWND window = FindProcessWindow(process.dwProcessId);
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  const bool exited = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  if (!exited) TerminateProcess(process.hProcess, 1);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);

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
