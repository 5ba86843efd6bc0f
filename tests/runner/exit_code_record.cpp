// Runs a program to its end and writes its exit code into a file before this process
// ends, so a test's result is the program's own code even when Wine's server ends a
// slow process teardown with SIGKILL (the shell then sees 137). Arguments: [--no-end-mark]
// the file, the program, its arguments.
//
// Under Wine a process whose Unix side is killed hands its waiter exit code 0, so a 0
// counts only with the mark the program leaves at its own end (end_mark.cpp); a program
// built without it runs with --no-end-mark, and its 0 is taken as it is. The file holds
// "begun" from the start on, so a run that left it empty never started the program.
// A start that fails (CreateProcessW: the program never ran) is tried again a few times.
// Exits with the program's code, or 125 when it could not be run, did not end by itself
// or its code could not be written down.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "formats/windows_command_line.h"
#include "runner/end_mark_name.h"

namespace {

constexpr int kNotRecorded = 125;
constexpr int kStartTries = 4;
constexpr DWORD kPauseBeforeRetryMs = 1000;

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

bool WriteRecord(const wchar_t* path, const std::string& text) {
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool complete = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                        written == text.size();
  return CloseHandle(file) && complete;
}

// A start that fails for these reasons fails again.
bool FailsAgain(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT;
}

// A program started with this process's standard handles, and the event its end mark sets.
class StartedProgram {
 public:
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (end_mark_ != nullptr) CloseHandle(end_mark_);
    if (process_ != nullptr) CloseHandle(process_);
  }

  // Starts the command line, again after a pause while the start fails and may not fail
  // again; says each new try on standard error. Null when no try started it.
  static std::unique_ptr<StartedProgram> Start(const wchar_t* name, std::wstring command_line) {
    for (int tries = 1;; ++tries) {
      auto program = std::unique_ptr<StartedProgram>(new StartedProgram);
      const DWORD error = program->TryStart(command_line);
      if (error == ERROR_SUCCESS) return program;
      if (tries == kStartTries || FailsAgain(error)) {
        std::fwprintf(stderr, L"exit_code_record: %ls could not be started (error %lu)\n", name, error);
        return nullptr;
      }
      std::fwprintf(stderr, L"exit_code_record: %ls could not be started (error %lu); starting it again (try %d of %d)\n",
                    name, error, tries + 1, kStartTries);
      Sleep(kPauseBeforeRetryMs);
    }
  }

  // Waits for the program's end; false when its exit code could not be read.
  bool WaitForEnd(DWORD& exit_code) const {
    return WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &exit_code);
  }

  // After its end: the program ended by its own ExitProcess.
  bool LeftEndMark() const { return WaitForSingleObject(end_mark_, 0) == WAIT_OBJECT_0; }

 private:
  StartedProgram() = default;

  // Starts the program suspended, makes the event of its process id and lets it run; the
  // error of the step that failed (a program that was made but cannot run is ended
  // before it ran).
  DWORD TryStart(std::wstring& command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
      return GetLastError();
    }
    process_ = process.hProcess;
    end_mark_ = CreateEventW(nullptr, TRUE, FALSE, EndMarkName(process.dwProcessId).data());
    DWORD error = ERROR_SUCCESS;
    if (end_mark_ == nullptr || ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
      error = GetLastError();
      TerminateProcess(process_, kNotRecorded);
    }
    CloseHandle(process.hThread);
    return error;
  }

  HANDLE process_ = nullptr;
  HANDLE end_mark_ = nullptr;
};

struct Arguments {
  bool end_mark = true;
  const wchar_t* record = nullptr;
  const wchar_t* program = nullptr;
  std::vector<std::wstring> program_arguments;
};

bool ParseArguments(int argc, wchar_t** argv, Arguments& arguments) {
  int next = 1;
  if (next < argc && std::wcscmp(argv[next], L"--no-end-mark") == 0) {
    arguments.end_mark = false;
    ++next;
  }
  if (argc - next < 2) return false;
  arguments.record = argv[next];
  arguments.program = argv[next + 1];
  arguments.program_arguments.assign(argv + next + 2, argv + argc);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) {
    std::fwprintf(stderr, L"usage: exit_code_record [--no-end-mark] <file> <program> [arguments...]\n");
    return kNotRecorded;
  }
  if (!WriteRecord(arguments.record, "begun\n")) {
    std::fwprintf(stderr, L"exit_code_record: %ls could not be written (error %lu)\n", arguments.record, GetLastError());
    return kNotRecorded;
  }
  const auto program = StartedProgram::Start(
      arguments.program, JoinCommandLine(FindProgram(arguments.program), arguments.program_arguments));
  if (program == nullptr) return kNotRecorded;
  DWORD exit_code = 0;
  if (!program->WaitForEnd(exit_code)) {
    std::fwprintf(stderr, L"exit_code_record: the end of %ls could not be waited for (error %lu)\n", arguments.program,
                  GetLastError());
    return kNotRecorded;
  }
  if (exit_code == 0 && arguments.end_mark && !program->LeftEndMark()) {
    std::fwprintf(stderr,
                  L"exit_code_record: %ls did not end by itself: exit code 0 without its end mark (killed from "
                  L"outside, or built without qz7_end_mark.dll)\n",
                  arguments.program);
    return kNotRecorded;
  }
  if (!WriteRecord(arguments.record, std::to_string(exit_code) + "\n")) {
    std::fwprintf(stderr, L"exit_code_record: the exit code %lu of %ls could not be written to %ls (error %lu)\n",
                  exit_code, arguments.program, arguments.record, GetLastError());
    return kNotRecorded;
  }
  return static_cast<int>(exit_code);
}
