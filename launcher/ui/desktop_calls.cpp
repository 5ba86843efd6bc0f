#include "desktop_calls.h"

#include <shellapi.h>

#include "file_dialog.h"

namespace {

bool IsKeyDownNow(int virtualKey) { return (GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

HWND ForegroundWindowNow() { return GetForegroundWindow(); }

void ShellExecuteNormal(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters) {
  ShellExecuteW(nullptr, verb, file, parameters, nullptr, SW_SHOWNORMAL);
}

}  // namespace

DesktopCalls& Desktop() {
  static DesktopCalls calls = {IsKeyDownNow, ForegroundWindowNow, ChooseFileToOpen, ShellExecuteNormal};
  return calls;
}
