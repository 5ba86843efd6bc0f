/*
 * Runs the launcher process from start to exit. LauncherMain lets one instance through, resolves
 * the folders, creates window, device and Dear ImGui context in that order, and then loops until a
 * quit message arrives. The window procedure and the loop share state in file-level variables: a
 * pending size and held mouse releases are recorded while messages are pumped and used up by
 * RenderFrame. Shutdown ends the worker and saves settings before the graphics parts and the
 * window are taken down.
 */
#include "launcher_window.h"

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include "../app/app.h"
#include "../formats/launcher_options.h"
#include "launcher_frame.h"
#include "launcher_style.h"
#include "render_device.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace {

constexpr wchar_t kMutexName[] = L"Local\\QZ7NativePortLauncher";
constexpr wchar_t kWindowClass[] = L"QZ7NativeLauncher";
constexpr wchar_t kWindowTitle[] = L"Hollowmere - Native Port";
constexpr wchar_t kMessageCaption[] = L"QZ7 Launcher";
constexpr wchar_t kDeviceFailure[] =
    L"Direct3D 11 konnte nicht initialisiert werden.\nDirect3D 11 could not be initialized.";
constexpr wchar_t kPathFailure[] =
    L"Der Pfad des Launchers kann nicht gelesen werden; er legt keine Datei an.\n"
    L"The launcher's path cannot be read; it makes no file.";

// Written by the window procedure, consumed by the main loop; 0 = no resize pending.
UINT pendingWidth = 0;
UINT pendingHeight = 0;

// Dear ImGui 1.86 reads the mouse buttons' state once per frame, so a press and its
// release within one frame would be no click: such a release is held back until the
// frame that saw the press has been drawn.
constexpr int kMouseButtons = 5;
bool pressedSinceFrame[kMouseButtons] = {};
struct HeldRelease {
  bool held = false;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};
HeldRelease heldReleases[kMouseButtons];

// The button of a mouse button message and whether it presses it; -1 for other messages.
int MouseButtonOf(UINT message, WPARAM wParam, bool& press) {
  press = message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDOWN ||
          message == WM_RBUTTONDBLCLK || message == WM_MBUTTONDOWN || message == WM_MBUTTONDBLCLK ||
          message == WM_XBUTTONDOWN || message == WM_XBUTTONDBLCLK;
  switch (message) {
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: case WM_LBUTTONUP: return 0;
    case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: case WM_RBUTTONUP: return 1;
    case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: case WM_MBUTTONUP: return 2;
    case WM_XBUTTONDOWN: case WM_XBUTTONDBLCLK: case WM_XBUTTONUP:
      // Both side buttons share the same messages; wParam tells them apart, as Dear ImGui buttons
      // 3 and 4.
      return GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 3 : 4;
    default: return -1;
  }
}

// True when the message is a release held back for the next frame.
bool HoldSameFrameRelease(UINT message, WPARAM wParam, LPARAM lParam) {
  bool press = false;
  const int button = MouseButtonOf(message, wParam, press);
  if (button < 0) return false;
  if (press) {
    pressedSinceFrame[button] = true;
    return false;
  }
  // A release whose press was already drawn goes through at once; holding it would only delay it.
  if (!pressedSinceFrame[button]) return false;
  // Example: left down and left up arrive in one pump. The down reaches Dear ImGui, the up waits
  // here, the frame draws the button as pressed, and DeliverHeldReleases then lets it go. A second
  // click before the frame overwrites the slot, so one release is delivered.
  heldReleases[button] = {true, message, wParam, lParam};
  return true;
}

// After a frame: the presses are seen, so the held releases reach Dear ImGui.
void DeliverHeldReleases(HWND window) {
  for (int button = 0; button < kMouseButtons; ++button) {
    pressedSinceFrame[button] = false;
    HeldRelease& release = heldReleases[button];
    if (!release.held) continue;
    release.held = false;
    // Goes straight to the Dear ImGui handler, because the message already passed through
    // LauncherWndProc once.
    ImGui_ImplWin32_WndProcHandler(window, release.message, release.wParam, release.lParam);
  }
}

// Brings the window of the launcher that already runs to the front.
void RestoreRunningLauncher() {
  const HWND running = FindWindowW(kWindowClass, nullptr);
  if (running == nullptr) return;
  ShowWindow(running, SW_RESTORE);
  SetForegroundWindow(running);
}

float DpiScaleAtOrigin() {
  // The point (0, 0) lies on the primary monitor. The scale is needed before a window exists,
  // since it sets the window's size.
  return ImGui_ImplWin32_GetDpiScaleForMonitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

HWND CreateLauncherWindow(HINSTANCE instance, float scale) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_CLASSDC;
  windowClass.lpfnWndProc = LauncherWndProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);
  return CreateWindowW(kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                       static_cast<int>(900.0f * scale), static_cast<int>(700.0f * scale), nullptr, nullptr,
                       instance, nullptr);
}

void DestroyLauncherWindow(HWND window, HINSTANCE instance) {
  DestroyWindow(window);
  UnregisterClassW(kWindowClass, instance);
}

// The context comes first, because style, font and backends all work on the current one. The
// Direct3D device must exist by now, as the renderer backend is given its pointers.
void SetUpImGui(HWND window, float scale) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  // Without a file name Dear ImGui neither reads nor writes its imgui.ini.
  ImGui::GetIO().IniFilename = nullptr;
  ApplyLauncherStyle(scale);
  LoadLauncherFont(scale);
  ImGui_ImplWin32_Init(window);
  ImGui_ImplDX11_Init(LauncherDevice(), LauncherDeviceContext());
}

void ShutDownImGui() {
  // The backends go before the context, which holds their data.
  ImGui_ImplDX11_Shutdown();
  ImGui_ImplWin32_Shutdown();
  ImGui::DestroyContext();
}

// Removes and dispatches every queued message; false once a quit message was among them.
bool PumpMessages() {
  bool quit = false;
  MSG message;
  // Draining the queue before each frame folds a burst of size messages into one resize.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
    if (message.message == WM_QUIT) quit = true;
  }
  return !quit;
}

void RenderFrame(App& app) {
  // The swap chain is resized here, between frames, and not inside WM_SIZE. A zero width or height
  // is left alone.
  if (pendingWidth != 0 && pendingHeight != 0) {
    ResizeRenderTarget(pendingWidth, pendingHeight);
    pendingWidth = 0;
    pendingHeight = 0;
  }
  ImGui_ImplDX11_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  DrawLauncherFrame(app);
  ImGui::Render();
  BeginFrameTarget(kLauncherClearColor);
  ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
  PresentFrame();
  DeliverHeldReleases(app.window);
}

void RunMainLoop(App& app) {
  while (PumpMessages()) {
    if (IsIconic(app.window)) {
      // Minimised: nothing is drawn; the game is watched instead.
      Sleep(50);
      if (app.CollectEndedGame()) ShowWindow(app.window, SW_RESTORE);
      continue;
    }
    RenderFrame(app);
  }
}

void ShutDownApp(App& app) {
  // The flag is set before the join, so that the worker can see it while this thread waits.
  // Settings are saved once the worker has ended.
  app.cancelRequested.exchange(true);
  if (app.worker.joinable()) app.worker.join();
  if (app.settingsDirty) app.SaveAllSettings();
}

}  // namespace

int LauncherMain(HINSTANCE instance, HINSTANCE, const wchar_t* commandLine, int showCommand) {
  const LauncherOptions options = ParseLauncherOptions(commandLine != nullptr ? commandLine : L"");
  // Must precede the scale query and the window, or Windows would report virtualised values for
  // both.
  ImGui_ImplWin32_EnableDpiAwareness();

  const HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutexName);
  // Read directly after CreateMutexW, before another call can replace the error. Any other failure
  // leaves a null handle and the launcher starts without the instance check, hence the null tests
  // before each CloseHandle.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    RestoreRunningLauncher();
    if (mutex != nullptr) CloseHandle(mutex);
    return 0;
  }

  // Every file the launcher writes lies below its own folder: without it, none is written.
  const std::optional<FolderLayout> folders = ResolveFolders();
  if (!folders) {
    MessageBoxW(nullptr, kPathFailure, kMessageCaption, MB_OK | MB_ICONERROR);
    if (mutex != nullptr) CloseHandle(mutex);
    return 1;
  }

  const float scale = DpiScaleAtOrigin();
  const HWND window = CreateLauncherWindow(instance, scale);
  if (!CreateRenderDevice(window)) {
    MessageBoxW(window, kDeviceFailure, kMessageCaption, MB_OK | MB_ICONERROR);
    DestroyLauncherWindow(window, instance);
    if (mutex != nullptr) CloseHandle(mutex);
    return 1;
  }
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  SetUpImGui(window, scale);

  {
    App app(*folders);
    app.window = window;
    app.requestedTab = options.requestedTab;
    app.LoadSettings();
    // Settings are loaded before this, as the start depends on them.
    if (options.autostart && app.CanStartGame()) app.StartGame();

    RunMainLoop(app);

    // The order matters: the renderer backend needs the device, and the swap chain needs its
    // window. `app` itself is destroyed last, at the end of the block.
    ShutDownApp(app);
    ShutDownImGui();
    ReleaseRenderDevice();
    DestroyLauncherWindow(window, instance);
    if (mutex != nullptr) CloseHandle(mutex);
  }
  return 0;
}

LRESULT CALLBACK LauncherWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Runs before Dear ImGui sees the message; afterwards the release could no longer be held back.
  if (HoldSameFrameRelease(message, wParam, lParam)) return 0;
  if (ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam)) return 1;
  switch (message) {
    case WM_SIZE:
      // Minimising reports a size of 0 x 0, which is no usable target size. Otherwise the low word
      // is the width and the high word the height: 0x02BC0384 is 900 x 700.
      if (wParam != SIZE_MINIMIZED) {
        pendingWidth = LOWORD(lParam);
        pendingHeight = HIWORD(lParam);
      }
      return 0;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of wParam itself, so they are masked off. Swallowing
      // SC_KEYMENU keeps Alt from opening the window menu, whose modal loop would stop the
      // drawing.
      if ((wParam & 0xFFF0) == SC_KEYMENU) return 0;
      break;
    case WM_DESTROY:
      // PumpMessages drains the queue, so it meets the quit message in the same call and no frame
      // is drawn for the destroyed window.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int showCommand) {
  return LauncherMain(instance, previous, commandLine, showCommand);
}
