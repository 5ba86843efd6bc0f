// qz7_end_mark.dll, imported by every program the tests run under the exit code recorder:
// when the process ends by its own ExitProcess (a return from main, exit() or _exit(),
// ExitProcess on any thread, the end of its last thread), it sets the event that the
// recorder made for it, named after the process that started it (the recorder) and its
// own process id. A process whose Unix side is killed leaves no mark, nor does one
// that TerminateProcess ends. (Wine calls no TLS callback of the program itself as the
// process ends, so the mark lives in a library.)
#include <windows.h>
#include <winternl.h>

#include "runner/end_mark_name.h"

namespace {

// The process that started this one; 0 when it cannot be asked.
DWORD StarterProcessId() {
  PROCESS_BASIC_INFORMATION basic{};
  if (!NT_SUCCESS(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic),
                                            nullptr))) {
    return 0;
  }
  return static_cast<DWORD>(basic.InheritedFromUniqueProcessId);
}

void SetEndMark() {
  const HANDLE mark =
      OpenEventW(EVENT_MODIFY_STATE, FALSE, EndMarkName(StarterProcessId(), GetCurrentProcessId()).data());
  if (mark == nullptr) return;
  SetEvent(mark);
  CloseHandle(mark);
}

}  // namespace

// What a program references to import this library (qz7_leave_end_mark in cmake/Testing.cmake).
extern "C" __declspec(dllexport) void EndMarkImported() {}

// `reserved` is null when the library is unloaded, not null when the process ends.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) SetEndMark();
  return TRUE;
}
