/*
 * Opens a Win32 window with a Direct3D 11 swap chain and turns its messages into resizing, key
 * input and closing. Open creates the handle, then the device and render target, and puts the
 * window in the context's list, from which the message loop calls Paint. WindowProcedure finds the
 * object through the handle's user data and passes the message to HandleMessage, where the drawer
 * sees it first. Destroying the handle takes the window off the list and ends the loop.
 */
#include <d3d11.h>

#include "rex/ui.h"

namespace rex::ui {
namespace {

constexpr wchar_t kWindowClass[] = L"rex_ui_window";

// Takes the pointer by reference and clears it, so a second release does nothing and a null check
// tells whether the object exists.
template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

bool RegisterWindowClass(WNDPROC procedure) {
  // A static local runs the registration once in the process; later calls get the first result, a
  // failure included, and their procedure is not used.
  static const bool registered = [procedure] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = kWindowClass;
    return RegisterClassExW(&window_class) != 0;
  }();
  return registered;
}

}  // namespace

Window::Window(WindowedAppContext& context, std::wstring title, int width, int height)
    : context_(context), title_(std::move(title)), width_(width), height_(height) {}

Window::~Window() {
  context_.RemoveWindow(this);
  ReleaseAndClear(render_target_);
  ReleaseAndClear(swap_chain_);
  ReleaseAndClear(device_context_);
  ReleaseAndClear(device_);
  if (hwnd_ != nullptr) {
    // Clearing the user data sends the messages of DestroyWindow to the default procedure instead
    // of this dying object, so WM_DESTROY does not ask the loop to quit here.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

bool Window::Open() {
  if (!RegisterWindowClass(&Window::WindowProcedure)) return false;
  // width_ and height_ are the drawing area; the frame grows outwards from it. With 8-pixel side
  // borders a width of 1280 gives left -8 and right 1288, so the window is 1296 wide.
  RECT frame{0, 0, width_, height_};
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  hwnd_ = CreateWindowExW(0, kWindowClass, title_.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                          frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  if (hwnd_ == nullptr) return false;
  // Until this is set, the messages sent during creation go to the default procedure.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // The presenter exists before the window is shown, so the sizes reported from then on have a
  // swap chain to resize.
  if (!CreatePresenter()) return false;
  ShowWindow(hwnd_, SW_SHOWDEFAULT);
  UpdateWindow(hwnd_);
  context_.AddWindow(this);
  return true;
}

bool Window::CreatePresenter() {
  DXGI_SWAP_CHAIN_DESC description{};
  description.BufferCount = 2;
  description.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  description.OutputWindow = hwnd_;
  description.SampleDesc.Count = 1;
  description.Windowed = TRUE;
  description.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  // WARP, the software renderer, is tried when no hardware device can be created.
  for (D3D_DRIVER_TYPE driver : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    if (SUCCEEDED(D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                                &description, &swap_chain_, &device_, nullptr, &device_context_))) {
      // Zero sizes mean the window's client area. This also creates the first render target,
      // without which opening fails.
      ResizeBuffers(0, 0);
      return render_target_ != nullptr;
    }
  }
  return false;
}

void Window::ResizeBuffers(UINT width, UINT height) {
  // The view refers to the back buffer, and DXGI refuses to resize buffers that are still
  // referenced. If a later step fails, the target stays null and Paint draws nothing.
  ReleaseAndClear(render_target_);
  // Count 0 and the unknown format keep the present buffer count and format.
  if (FAILED(swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0))) return;
  ID3D11Texture2D* back_buffer = nullptr;
  if (SUCCEEDED(swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back_buffer)))) {
    device_->CreateRenderTargetView(back_buffer, nullptr, &render_target_);
    back_buffer->Release();
  }
}

void Window::Paint() {
  if (render_target_ == nullptr) return;
  const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  device_context_->OMSetRenderTargets(1, &render_target_, nullptr);
  device_context_->ClearRenderTargetView(render_target_, black);
  if (drawer_ != nullptr) drawer_->Draw();
  // A sync interval of 1 waits for the display's vertical blank.
  swap_chain_->Present(1, 0);
}

LRESULT CALLBACK Window::WindowProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return window != nullptr ? window->HandleMessage(message, wparam, lparam)
                           : DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Window::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  // A message the drawer handles ends here, so a key it takes does not reach the input listeners.
  if (drawer_ != nullptr && drawer_->HandleMessage(hwnd_, message, wparam, lparam)) return 1;
  switch (message) {
    case WM_SIZE:
      // A minimized window would report 0 by 0, so its old buffers are kept.
      if (swap_chain_ != nullptr && wparam != SIZE_MINIMIZED) ResizeBuffers(LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if ((lparam & (1 << 30)) == 0) {  // not a repeat
        for (WindowInputListener* listener : input_listeners_) listener->OnKeyDown(static_cast<int>(wparam));
      }
      // Keys still go on to the default procedure, which turns Alt+F4 into a close request.
      break;
    case WM_CLOSE:
      for (WindowListener* listener : listeners_) listener->OnClosing(this);
      // Sends WM_DESTROY before it returns, so the case below has already cleared hwnd_ by then;
      // the listeners above still saw a valid handle.
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      // The handle is gone after this message; null keeps the destructor from destroying it again.
      hwnd_ = nullptr;
      context_.RemoveWindow(this);
      context_.QuitFromUIThread();
      return 0;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace rex::ui
