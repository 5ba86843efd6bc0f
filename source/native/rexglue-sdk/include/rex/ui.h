#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rex/export.h"

struct ImFontAtlas;
struct ImGuiIO;
struct ID3D11Device;
struct ID3D11DeviceContext;
struct IDXGISwapChain;
struct ID3D11RenderTargetView;

namespace rex::ui {

class ImGuiDrawer;
class Window;

// The UI thread's loop: window messages, functions posted by other threads, and one
// frame of each open window per turn.
class REX_API WindowedAppContext {
 public:
  // The calling thread becomes the UI thread.
  WindowedAppContext();
  ~WindowedAppContext();
  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;

  bool IsInUIThread() const { return GetCurrentThreadId() == ui_thread_id_; }
  // Runs `function` on the UI thread at its next turn; false once the loop has ended.
  bool CallInUIThread(std::function<void()> function);
  // Runs `function` on the UI thread after the current frame.
  bool CallInUIThreadDeferred(std::function<void()> function);
  // Until QuitFromUIThread; returns the exit code.
  int RunMainMessageLoop();
  void QuitFromUIThread();

  void AddWindow(Window* window);
  void RemoveWindow(Window* window);

 private:
  using Queue = std::deque<std::function<void()>>;
  void RunQueued(Queue& queue);

  DWORD ui_thread_id_;
  HANDLE wake_event_;
  std::mutex mutex_;
  Queue posted_;
  Queue deferred_;
  bool ended_ = false;
  bool quit_ = false;
  std::vector<Window*> windows_;
};

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // The user asked to close the window.
  virtual void OnClosing(Window* window) = 0;
};

class WindowInputListener {
 public:
  virtual ~WindowInputListener() = default;
  virtual void OnKeyDown(int virtual_key) = 0;
};

// A top-level Win32 window with its Direct3D 11 presenter.
class REX_API Window {
 public:
  Window(WindowedAppContext& context, std::wstring title, int width, int height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Creates and shows the window; false when the window or the device cannot be made.
  bool Open();
  HWND hwnd() const { return hwnd_; }
  ID3D11Device* device() const { return device_; }
  ID3D11DeviceContext* device_context() const { return device_context_; }
  void AddListener(WindowListener* listener) { listeners_.push_back(listener); }
  void AddInputListener(WindowInputListener* listener) { input_listeners_.push_back(listener); }
  // Drawn over every frame.
  void SetDrawer(ImGuiDrawer* drawer) { drawer_ = drawer; }
  void Paint();

 private:
  static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  bool CreatePresenter();
  void ResizeBuffers(UINT width, UINT height);

  WindowedAppContext& context_;
  std::wstring title_;
  int width_;
  int height_;
  HWND hwnd_ = nullptr;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* device_context_ = nullptr;
  IDXGISwapChain* swap_chain_ = nullptr;
  ID3D11RenderTargetView* render_target_ = nullptr;
  ImGuiDrawer* drawer_ = nullptr;
  std::vector<WindowListener*> listeners_;
  std::vector<WindowInputListener*> input_listeners_;
};

class ImGuiDialog;

// The Dear ImGui context of a window; draws every live dialog each frame.
class REX_API ImGuiDrawer {
 public:
  // `setup_fonts` runs with the font atlas when the drawer builds it.
  ImGuiDrawer(Window* window, std::function<void(ImFontAtlas*)> setup_fonts);
  ~ImGuiDrawer();
  ImGuiDrawer(const ImGuiDrawer&) = delete;
  ImGuiDrawer& operator=(const ImGuiDrawer&) = delete;

  ImGuiIO& GetIO();
  bool HasDialogs() const { return !dialogs_.empty(); }
  size_t DialogCount() const { return dialogs_.size(); }
  void AddDialog(ImGuiDialog* dialog);
  void RemoveDialog(ImGuiDialog* dialog);
  // One frame (UI thread).
  void Draw();
  // Dear ImGui's share of a window message; true when it used the message.
  bool HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  Window* window_;
  std::vector<ImGuiDialog*> dialogs_;
};

// A window drawn by an ImGuiDrawer every frame while the dialog lives.
class REX_API ImGuiDialog {
 public:
  explicit ImGuiDialog(ImGuiDrawer* drawer);
  virtual ~ImGuiDialog();
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;

  ImGuiDrawer* drawer() const { return drawer_; }
  virtual void OnDraw(ImGuiIO& io) = 0;

 private:
  ImGuiDrawer* drawer_;
};

// A texture of the immediate drawer. Opaque: its address is the Dear ImGui texture
// identifier to draw it with.
class ImmediateTexture;
struct REX_API ImmediateTextureDeleter {
  void operator()(ImmediateTexture* texture) const;
};
using ImmediateTexturePtr = std::unique_ptr<ImmediateTexture, ImmediateTextureDeleter>;

class REX_API ImmediateDrawer {
 public:
  explicit ImmediateDrawer(Window* window) : window_(window) {}
  // From 8-bit RGBA pixels, rows top to bottom; null on failure. The stand-in draws
  // every texture with Dear ImGui's own sampler, whatever the filter and repeat.
  ImmediateTexturePtr CreateTexture(uint32_t width, uint32_t height, int filter, bool repeat, const uint8_t* rgba);

 private:
  Window* window_;
};

// Key binds: a callback per name, run on the UI thread when its key goes down. The
// key is the runtime flag of the bind's name when set, else `default_key` ("F1" to
// "F12", "Backtick", "Escape", letters and digits).
REX_API void RegisterBind(std::string_view name, std::string_view default_key, std::string_view description,
                          std::function<void()> callback);
REX_API void UnregisterBind(std::string_view name);
// Runs the callbacks bound to the key; false when none is.
REX_API bool TriggerBinds(int virtual_key);

}  // namespace rex::ui
