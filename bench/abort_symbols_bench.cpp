// The symbol set-up of the main module's abort-stack log as an abort in the game host
// meets it: the distribution's host is started as the launcher starts it, in a fresh
// installation, and once the main module has loaded the symbol handler is set up for
// that process as the stack log does it (undecorated names, deferred loads, the process's
// modules loaded); then one symbol is looked up in each module of an abort's stack, and
// one in every other module. Run under a display (the host opens its window); an
// argument names another bin folder (the distribution's with the debug files beside).
#include <windows.h>
// After windows.h.
#include <dbghelp.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "shell/game_launch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr DWORD kSymbolOptions = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS;
// The modules an abort on a guest thread passes through.
constexpr const wchar_t* kAbortStackModules[] = {L"qz7_main_native.dll", L"rexruntime.dll", L"qz7_launcher.exe",
                                                 L"msvcrt.dll",          L"libstdc++-6.dll", L"kernel32.dll",
                                                 L"ntdll.dll"};

fs::path DistributionBin() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path().parent_path() / "dist" / "bin";
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Module {
  std::wstring name;
  DWORD64 base;
};

std::vector<Module> ModulesOf(HANDLE process) {
  HMODULE handles[1024];
  DWORD bytes = 0;
  std::vector<Module> modules;
  if (!EnumProcessModules(process, handles, sizeof(handles), &bytes)) return modules;
  for (DWORD i = 0; i < bytes / sizeof(HMODULE); ++i) {
    wchar_t name[MAX_PATH] = {};
    GetModuleBaseNameW(process, handles[i], name, MAX_PATH);
    modules.push_back({name, reinterpret_cast<uintptr_t>(handles[i])});
  }
  return modules;
}

bool IsOnAbortStack(const std::wstring& name) {
  for (const wchar_t* module : kAbortStackModules) {
    if (_wcsicmp(module, name.c_str()) == 0) return true;
  }
  return false;
}

// Looks up one address in each module that `pick` chooses; the number of modules.
template <typename Pick>
size_t LookUpOneSymbolEach(HANDLE process, const std::vector<Module>& modules, Pick pick) {
  size_t count = 0;
  for (const Module& module : modules) {
    if (!pick(module.name)) continue;
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 256;
    DWORD64 displacement = 0;
    SymFromAddr(process, module.base + 0x1010, &displacement, symbol);
    ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  fixtures::TempDir temp;
  const fs::path root = temp / "QZ7 Port";
  for (const char* folder : {"config", "logs", "profiles", "game/disc", "game/hd", "game/icons"}) {
    fs::create_directories(root / folder);
  }
  FolderLayout layout = FolderLayoutForRoot(root.wstring());
  layout.bin = argc > 1 ? fs::absolute(argv[1]).wstring() : DistributionBin().wstring();
  LauncherSettings settings;
  settings.fullscreen = false;
  GameProcesses processes;
  std::wstring error;
  if (!LaunchGame(layout, settings, {}, processes, error)) {
    std::fprintf(stderr, "the host did not start: %s\n", WideToUtf8(error).c_str());
    return 1;
  }
  const fs::path log = processes.logPath;
  const Clock::time_point started = Clock::now();
  while (fixtures::ReadFile(log).find("Loaded QZ7.Main.xex") == std::string::npos) {
    if (SecondsSince(started) > 120 || WaitForSingleObject(processes.gameProcess, 0) == WAIT_OBJECT_0) {
      std::fprintf(stderr, "the main module did not load:\n%s\n", fixtures::ReadFile(log).c_str());
      TerminateProcess(processes.gameProcess, 1);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  HANDLE process = processes.gameProcess;
  const std::vector<Module> modules = ModulesOf(process);
  SymSetOptions(kSymbolOptions);
  const Clock::time_point setup = Clock::now();
  const bool initialised = SymInitialize(process, nullptr, TRUE) != FALSE;
  const double setup_seconds = SecondsSince(setup);
  const Clock::time_point stack = Clock::now();
  const size_t stack_modules = LookUpOneSymbolEach(process, modules, IsOnAbortStack);
  const double stack_seconds = SecondsSince(stack);
  const Clock::time_point rest = Clock::now();
  const size_t other_modules =
      LookUpOneSymbolEach(process, modules, [](const std::wstring& name) { return !IsOnAbortStack(name); });
  const double rest_seconds = SecondsSince(rest);
  SymCleanup(process);
  TerminateProcess(process, 0);
  ReleaseGameProcesses(processes);

  std::printf("host process modules: %zu\n", modules.size());
  std::printf("SymInitialize (invade): %.2f s%s\n", setup_seconds, initialised ? "" : " (failed)");
  std::printf("first look-ups, %zu modules of an abort stack: %.2f s\n", stack_modules, stack_seconds);
  std::printf("set-up and abort-stack look-ups: %.2f s\n", setup_seconds + stack_seconds);
  std::printf("first look-ups, %zu other modules: %.2f s\n", other_modules, rest_seconds);
  return 0;
}
