// Acts on the running launcher's window for the window test: "minimize", "restored"
// (exit 0 when it is shown and not minimised) and "close" (asks it to close); and
// "park-pointer" moves the mouse pointer to the bottom right corner of the screen, away
// from the window, so screenshots show no hovered item; "tap-opens-dialog <x> <y>"
// clicks at that screen point with the press and the release reaching the launcher
// together, as a touchpad tap does, and exits 0 once a dialog window opened (which it
// then cancels).
#include <windows.h>

#include <cstdlib>
#include <cwchar>

namespace {

HWND FindLauncherWindow() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const HWND window = FindWindowW(L"QZ7NativeLauncher", nullptr)) return window;
    Sleep(100);
  }
  return nullptr;
}

// Waits up to 10 s for the window to reach the wanted minimised state.
bool WaitForIconic(HWND window, bool iconic) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if ((IsIconic(window) != FALSE) == iconic) return true;
    Sleep(100);
  }
  return false;
}

HWND WaitForDialog(bool open) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    const HWND dialog = FindWindowW(L"#32770", nullptr);
    if ((dialog != nullptr) == open) return dialog;
    Sleep(100);
  }
  return nullptr;
}

// Press and release are posted while the window's thread is suspended, so one pass of
// its message loop takes both.
bool TapTogether(HWND window, int x, int y) {
  if (!SetCursorPos(x, y)) return false;
  POINT client = {x, y};
  ScreenToClient(window, &client);
  const LPARAM at = MAKELPARAM(client.x, client.y);
  const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(window, nullptr));
  if (thread == nullptr) return false;
  const bool suspended = SuspendThread(thread) != static_cast<DWORD>(-1);
  const bool posted = PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at) && PostMessageW(window, WM_LBUTTONUP, 0, at);
  if (suspended) ResumeThread(thread);
  CloseHandle(thread);
  return suspended && posted;
}

int TapOpensDialog(HWND window, int x, int y) {
  if (!TapTogether(window, x, y)) return 1;
  const HWND dialog = WaitForDialog(true);
  if (dialog == nullptr) return 1;
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  WaitForDialog(false);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"tap-opens-dialog") == 0) {
    const HWND window = FindLauncherWindow();
    return window != nullptr ? TapOpensDialog(window, _wtoi(argv[2]), _wtoi(argv[3])) : 1;
  }
  if (argc != 2) return 2;
  if (std::wcscmp(argv[1], L"park-pointer") == 0) {
    return SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1) ? 0 : 1;
  }
  const HWND window = FindLauncherWindow();
  if (window == nullptr) return 1;
  if (std::wcscmp(argv[1], L"minimize") == 0) {
    ShowWindow(window, SW_MINIMIZE);
    return WaitForIconic(window, true) ? 0 : 1;
  }
  if (std::wcscmp(argv[1], L"restored") == 0) {
    return WaitForIconic(window, false) && IsWindowVisible(window) ? 0 : 1;
  }
  if (std::wcscmp(argv[1], L"close") == 0) {
    return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  return 2;
}
