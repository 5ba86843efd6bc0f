// Acts on the game host's window ("rex_ui_window") for the window test: "f3", "f4" and
// "escape" press and release the key, "click X Y" clicks at client point (X, Y),
// "click-screen X Y" at screen point (X, Y), "move X Y" puts the pointer at client point
// (X, Y), "resize W H" gives the window a client area of W x H, and "close" asks the
// window to close.
#include <windows.h>

#include <cwchar>
#include <cwctype>

namespace {

HWND FindHostWindow() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const HWND window = FindWindowW(L"rex_ui_window", nullptr)) return window;
    Sleep(100);
  }
  return nullptr;
}

bool PressKey(HWND window, WPARAM key) {
  return PostMessageW(window, WM_KEYDOWN, key, 1) && (Sleep(100), PostMessageW(window, WM_KEYUP, key, 0xC0000001));
}

// Puts the pointer at the screen point and checks that it stays there: on a loaded
// machine the display can report an earlier move after this one, which puts Wine's
// pointer back.
bool MovePointer(POINT point) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!SetCursorPos(point.x, point.y)) return false;
    int steady = 0;
    for (POINT now{}; steady < 3 && GetCursorPos(&now) && now.x == point.x && now.y == point.y; ++steady) Sleep(100);
    if (steady == 3) return true;
  }
  return false;
}

bool Click(HWND window, int x, int y) {
  SetForegroundWindow(window);
  POINT point{x, y};
  ClientToScreen(window, &point);
  if (!MovePointer(point)) return false;  // the window's frames see the pointer there
  const LPARAM at = MAKELPARAM(x, y);
  if (!PostMessageW(window, WM_MOUSEMOVE, 0, at) || !PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at)) return false;
  Sleep(200);
  return PostMessageW(window, WM_LBUTTONUP, 0, at);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const HWND window = FindHostWindow();
  if (window == nullptr) return 1;
  if (std::wcscmp(argv[1], L"f3") == 0) return PressKey(window, VK_F3) ? 0 : 1;
  if (std::wcscmp(argv[1], L"f4") == 0) return PressKey(window, VK_F4) ? 0 : 1;
  if (std::wcscmp(argv[1], L"escape") == 0) return PressKey(window, VK_ESCAPE) ? 0 : 1;
  if (std::wcscmp(argv[1], L"click") == 0 && argc == 4) {
    return Click(window, _wtoi(argv[2]), _wtoi(argv[3])) ? 0 : 1;
  }
  if (std::wcscmp(argv[1], L"click-screen") == 0 && argc == 4) {
    POINT point{_wtoi(argv[2]), _wtoi(argv[3])};
    return ScreenToClient(window, &point) && Click(window, point.x, point.y) ? 0 : 1;
  }
  if (std::wcscmp(argv[1], L"move") == 0 && argc == 4) {
    POINT point{_wtoi(argv[2]), _wtoi(argv[3])};
    return ClientToScreen(window, &point) && MovePointer(point) ? 0 : 1;
  }
  if (std::wcscmp(argv[1], L"resize") == 0 && argc == 4) {
    RECT frame{0, 0, _wtoi(argv[2]), _wtoi(argv[3])};
    AdjustWindowRect(&frame, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE);
    return SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 1;
  }
  if (std::wcscmp(argv[1], L"close") == 0) return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  return 2;
}
