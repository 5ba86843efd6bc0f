/*
 * Answers the toolkit's platform calls directly from Win32.
 */
#include <windows.h>

#include "hook_toolkit.h"

namespace qz7 {

uint64_t TickCount() { return GetTickCount64(); }

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

bool IsKeyDown(int virtual_key) { return (GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

bool IsOwnProcessInFront() {
  // Stays 0 when no window is in front, so the answer is false.
  DWORD process = 0;
  GetWindowThreadProcessId(GetForegroundWindow(), &process);
  return process == GetCurrentProcessId();
}

}  // namespace qz7
