#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rex/input.h"
#include "rex/ppc_context.h"
#include "rex/runtime.h"
#include "rex/ui.h"

// The application framework, compiled into the host program: the windowed-application
// entry and ReXApp, which sets up the environment, the window and its overlays, builds
// the runtime with the entry executable and launches it.

namespace rex::ui {

class WindowedApp {
 public:
  WindowedApp(WindowedAppContext& context, std::string_view name, std::string_view usage)
      : context_(context), name_(name), usage_(usage) {}
  virtual ~WindowedApp() = default;
  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;

  WindowedAppContext& app_context() const { return context_; }
  const std::string& name() const { return name_; }
  // False ends the program before the message loop.
  virtual bool OnInitialize() = 0;
  // The ordinary teardown, after the message loop.
  virtual void OnDestroy() {}

 private:
  WindowedAppContext& context_;
  std::string name_;
  std::string usage_;
};

using WindowedAppCreator = std::unique_ptr<WindowedApp> (*)(WindowedAppContext& context);

}  // namespace rex::ui

// Defined by the host program: how the entry makes its application.
rex::ui::WindowedAppCreator GetAppCreator();

namespace rex {

class ReXApp : public ui::WindowedApp, public ui::WindowListener, public ui::WindowInputListener {
 public:
  ReXApp(ui::WindowedAppContext& context, std::string_view name, std::string_view usage, const PPCImageInfo& image);
  ~ReXApp() override;

  bool OnInitialize() override;
  void OnDestroy() override;

 protected:
  // The last step of a successful ConstructRuntime, before any guest code runs.
  virtual void OnRuntimeConstructed() {}
  // The last step of SetupOverlays.
  virtual void OnSetupOverlays(ui::ImGuiDrawer* drawer) {}
  // The first step of the ordinary teardown.
  virtual void OnShutdown() {}
  // Called by the GUI drawer when it builds its font atlas.
  virtual void OnSetupFonts(ImFontAtlas* atlas) {}

  Runtime* runtime() const { return runtime_.get(); }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_.get(); }
  ui::ImmediateDrawer* immediate_drawer() const { return immediate_drawer_.get(); }

  // The window's close: terminates the title, flushes the logs, ends the process (with an
  // abort under way, as that abort ends it: toolkit/abort_claim.h).
  void OnClosing(ui::Window* window) override;
  // Keys go to the key binds.
  void OnKeyDown(int virtual_key) override;

 private:
  void SetupEnvironment();
  bool SetupPresentation();
  void SetupOverlays();
  // The framework's own dialog, on F3.
  void ToggleDebugOverlay();
  bool ConstructRuntime();

  const PPCImageInfo& image_;
  std::unique_ptr<ui::Window> window_;
  std::unique_ptr<input::InputSystem> input_system_;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  std::unique_ptr<ui::ImmediateDrawer> immediate_drawer_;
  std::unique_ptr<ui::ImGuiDialog> debug_overlay_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace rex
