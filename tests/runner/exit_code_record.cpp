// Runs a program to its end and writes its exit code into a file before this process
// ends, so a test's result is the program's own code even when Wine's server ends a
// slow process teardown with SIGKILL (the shell then sees 137). Arguments: [--no-end-mark]
// the file, the program, its arguments.
//
// Under Wine a process whose Unix side is killed hands its waiter exit code 0, so a 0
// counts only with the mark the program leaves at its own end (end_mark.cpp); a program
// built without it runs with --no-end-mark, and its 0 is taken as it is. The file holds
// "begun" from the start on, so a run that left it empty never started the program.
// A start that fails (CreateProcessW, or an event of the end mark's name that exists
// already: the program never ran) is tried again a few times.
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
#include "runner/find_program.h"

namespace {

constexpr int kNotRecorded = 125;
constexpr int kStartTries = 4;
constexpr DWORD kPauseBeforeRetryMs = 1000;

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

// A failed start's error as standard error says it.
std::wstring StartError(DWORD error) {
  std::wstring text = L"error " + std::to_wstring(error);
  if (error == ERROR_ALREADY_EXISTS) text += L", an event of its end mark's name exists already";
  return text;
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
        std::fwprintf(stderr, L"exit_code_record: %ls could not be started (%ls)\n", name, StartError(error).c_str());
        return nullptr;
      }
      std::fwprintf(stderr, L"exit_code_record: %ls could not be started (%ls); starting it again (try %d of %d)\n",
                    name, StartError(error).c_str(), tries + 1, kStartTries);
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

  // Starts the program suspended, makes the event of its end mark and lets it run; the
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
    DWORD error = MakeEndMark(process.dwProcessId);
    if (error == ERROR_SUCCESS && ResumeThread(process.hThread) == static_cast<DWORD>(-1)) error = GetLastError();
    if (error != ERROR_SUCCESS) TerminateProcess(process_, kNotRecorded);
    CloseHandle(process.hThread);
    return error;
  }

  // An event of the name that exists already is another process's: its mark is never
  // taken for this program's (ERROR_ALREADY_EXISTS).
  DWORD MakeEndMark(DWORD process_id) {
    end_mark_ = CreateEventW(nullptr, TRUE, FALSE, EndMarkName(GetCurrentProcessId(), process_id).data());
    if (end_mark_ == nullptr) return GetLastError();
    return GetLastError() == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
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
