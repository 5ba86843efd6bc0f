// Runs a program (the exit code recorder) while set events of end mark names lie in its
// way, one for each process id below kIdsCovered, held until the program has ended:
//   earlier-runs  the names that other runs could have left set: one made from the process
//                 id alone, and the names of a recorder running beside (this process's)
//   this-run      the names of the recorder it starts, made before that recorder runs
// Arguments: the names, the program, its arguments. Exits with the program's code, or 125
// when it could not be run or the events could not be made.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "formats/windows_command_line.h"
#include "runner/end_mark_name.h"
#include "runner/find_program.h"
#include "runner/start_program.h"

namespace {

constexpr int kNotRun = 125;
constexpr DWORD kIdsCovered = 0x10000;  // Wine's process ids are multiples of 4

class HeldEvents {
 public:
  HeldEvents() = default;
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;
  ~HeldEvents() {
    for (const HANDLE event : events_) CloseHandle(event);
  }

  // A set event of the name; one that exists already is another process's and is left as
  // it is. False when it could not be made.
  bool Hold(const wchar_t* name) {
    const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, name);
    if (event == nullptr) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(event);
      return true;
    }
    events_.push_back(event);
    return true;
  }

 private:
  std::vector<HANDLE> events_;
};

// The name an end mark had when it was made from the process id alone.
std::wstring IdOnlyName(DWORD process_id) { return L"Local\\qz7_end_mark_" + std::to_wstring(process_id); }

bool HoldDecoys(HeldEvents& held, bool earlier_runs, DWORD recorder_id) {
  for (DWORD id = 0; id < kIdsCovered; id += 4) {
    if (earlier_runs && !held.Hold(IdOnlyName(id).c_str())) return false;
    if (!held.Hold(EndMarkName(recorder_id, id).data())) return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool earlier_runs = argc >= 3 && std::wcscmp(argv[1], L"earlier-runs") == 0;
  if (argc < 3 || (!earlier_runs && std::wcscmp(argv[1], L"this-run") != 0)) {
    std::fwprintf(stderr, L"usage: end_mark_decoys earlier-runs|this-run <program> [arguments...]\n");
    return kNotRun;
  }
  PROCESS_INFORMATION program{};
  if (!StartProgram(argv[2], JoinCommandLine(FindProgram(argv[2]), std::vector<std::wstring>(argv + 3, argv + argc)),
                    CREATE_SUSPENDED, program)) {
    std::fwprintf(stderr, L"end_mark_decoys: %ls could not be started (error %lu)\n", argv[2], GetLastError());
    return kNotRun;
  }
  HeldEvents held;
  const DWORD recorder_id = earlier_runs ? GetCurrentProcessId() : program.dwProcessId;
  DWORD exit_code = kNotRun;
  if (!HoldDecoys(held, earlier_runs, recorder_id)) {
    std::fwprintf(stderr, L"end_mark_decoys: the decoy events could not be made (error %lu)\n", GetLastError());
    TerminateProcess(program.hProcess, kNotRun);
  } else if (ResumeThread(program.hThread) == static_cast<DWORD>(-1) ||
             WaitForSingleObject(program.hProcess, INFINITE) != WAIT_OBJECT_0 ||
             !GetExitCodeProcess(program.hProcess, &exit_code)) {
    std::fwprintf(stderr, L"end_mark_decoys: %ls could not be run to its end (error %lu)\n", argv[2], GetLastError());
    TerminateProcess(program.hProcess, kNotRun);
    exit_code = kNotRun;
  }
  CloseHandle(program.hThread);
  CloseHandle(program.hProcess);
  return static_cast<int>(exit_code);
}
