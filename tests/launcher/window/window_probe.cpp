// Acts on the running launcher's window for the window test: "minimize", "restored"
// (exit 0 when it is shown and not minimised) and "close" (asks it to close); and
// "park-pointer" moves the mouse pointer to the bottom right corner of the screen, away
// from the window, so screenshots show no hovered item.
#include <windows.h>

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

}  // namespace

int wmain(int argc, wchar_t** argv) {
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
