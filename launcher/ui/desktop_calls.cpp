/*
 * Keeps one table of function pointers for the whole process, so replacing an entry through the
 * returned reference changes what later callers run.
 */
#include "desktop_calls.h"

#include <shellapi.h>

#include "file_dialog.h"

namespace {

// The mask drops the low bit, which can be set by an earlier press.
bool IsKeyDownNow(int virtualKey) { return (GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

HWND ForegroundWindowNow() { return GetForegroundWindow(); }

bool ShellExecuteNormal(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters) {
  // A value above 32 means success.
  return reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, verb, file, parameters, nullptr, SW_SHOWNORMAL)) > 32;
}

}  // namespace

DesktopCalls& Desktop() {
  static DesktopCalls calls = {IsKeyDownNow, ForegroundWindowNow, ChooseFileToOpen, ShellExecuteNormal};
  return calls;
}
