/*
 * Wraps the Windows calls for time, input, threads, waiting, symbols and file output in small
 * functions with plain results. They share no state, and where a failure is reported it comes back
 * as false, not as a system error code.
 */
#include <windows.h>
// After windows.h.
#include <dbghelp.h>

#include <system_error>
#include <thread>

#include "toolkit/hook_toolkit.h"

namespace qz7 {

uint64_t TickCount() { return GetTickCount64(); }

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

bool StartModuleThread(const char* name, std::function<void()> body) {
  try {
    // The thread is detached and captures name as a pointer, so the text must outlive the thread.
    std::thread([name, body = std::move(body)] { GuardHookWork(name, body); }).detach();
    return true;
  } catch (const std::system_error& error) {
    LogThreadNotStarted(name, error.what());
    return false;
  }
}

// The high bit means the key is down now; the low bit is masked out.
bool IsKeyDown(int virtual_key) { return (GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

bool IsOwnProcessInFront() {
  // Stays 0 when no window is in front, so the comparison fails.
  DWORD process = 0;
  GetWindowThreadProcessId(GetForegroundWindow(), &process);
  return process == GetCurrentProcessId();
}

void PlayBeep(uint32_t frequency_hz, uint32_t duration_ms) { Beep(frequency_hz, duration_ms); }

uint64_t PerformanceCounter() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return static_cast<uint64_t>(counter.QuadPart);
}

uint64_t PerformanceFrequency() {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(frequency.QuadPart);
}

// A timeout and a failed wait both give false.
bool AwaitEvent(HANDLE event, uint32_t milliseconds) { return WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0; }

bool SetUpSymbolHandler() {
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  return SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
}

// A short write counts as a failure.
bool WriteToFile(HANDLE file, const void* bytes, uint32_t length) {
  DWORD written = 0;
  return WriteFile(file, bytes, length, &written, nullptr) != FALSE && written == length;
}

bool FlushFile(HANDLE file) { return FlushFileBuffers(file) != FALSE; }

}  // namespace qz7
