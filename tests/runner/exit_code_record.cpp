// Runs a program to its end and writes its exit code into a file before this process
// ends, so a test's result is the program's own code even when Wine's server ends a
// slow process teardown with SIGKILL (the shell then sees 137). Arguments: the file, the
// program, its arguments. Exits with the program's code, or 125 when it could not be run
// or its code could not be written down.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "formats/windows_command_line.h"

namespace {

constexpr int kNotRecorded = 125;

// The program's full path as a search from this process finds it (a Unix path becomes
// its drive path, as Wine's loader gives it); the name itself when no file is found.
std::wstring FindProgram(const wchar_t* name) {
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = SearchPathW(nullptr, name, L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return name;
    if (length < found.size()) {
      found.resize(length);
      return found;
    }
    found.resize(length);
  }
}

// Starts the command line with this process's standard handles and waits for its end.
bool RunToEnd(std::wstring command_line, DWORD& exit_code) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  return ended;
}

bool WriteExitCode(const wchar_t* path, DWORD exit_code) {
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = std::to_string(exit_code) + "\n";
  DWORD written = 0;
  const bool complete = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                        written == text.size();
  return CloseHandle(file) && complete;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fwprintf(stderr, L"usage: exit_code_record <file> <program> [arguments...]\n");
    return kNotRecorded;
  }
  const std::vector<std::wstring> arguments(argv + 3, argv + argc);
  DWORD exit_code = 0;
  if (!RunToEnd(JoinCommandLine(FindProgram(argv[2]), arguments), exit_code)) {
    std::fwprintf(stderr, L"exit_code_record: %ls could not be run to its end (error %lu)\n", argv[2], GetLastError());
    return kNotRecorded;
  }
  if (!WriteExitCode(argv[1], exit_code)) {
    std::fwprintf(stderr, L"exit_code_record: the exit code %lu of %ls could not be written to %ls (error %lu)\n",
                  exit_code, argv[2], argv[1], GetLastError());
    return kNotRecorded;
  }
  return static_cast<int>(exit_code);
}
