#pragma once

#include <rex/app.h>

#include <memory>
#include <string>

#include "port_menu.h"
#include "status_overlay.h"

struct ImFont;
struct ImFontAtlas;

// The game host's application over the kit's framework: the entry executable's image
// record, the registration of the translated modules, the fault trace, the status
// overlay, the port menu with its font and the game-input filter.

class Qz7LauncherApp : public rex::ReXApp {
 public:
  explicit Qz7LauncherApp(rex::ui::WindowedAppContext& context);
  ~Qz7LauncherApp() override;

 protected:
  void OnRuntimeConstructed() override;
  void OnSetupOverlays(rex::ui::ImGuiDrawer* drawer) override;
  void OnShutdown() override;
  void OnSetupFonts(ImFontAtlas* atlas) override;

 private:
  Qz7StatusOverlayController status_overlay_;
  qz7menu::Controller port_menu_;
};

// default.xex, translated into the host; it exports nothing.
extern const PPCImageInfo kDefaultXexImageInfo;

// The image record's module registration: the splash, then the engine build-info module.
void RegisterSecondaryModules(rex::system::KernelState* kernel_state);
std::unique_ptr<rex::ui::WindowedApp> CreateQz7LauncherApp(rex::ui::WindowedAppContext& context);

// Installs the port menu's game-input filter only when there is an input system, the
// port menu is on and its controller was started.
void HookGameInput(qz7menu::Controller& port_menu, rex::input::InputSystem* input);
// QZ7_PORT_MENU: on when its value fits 8 UTF-16 units and begins with "1".
bool IsPortMenuOn();
// With the port menu on, adds segoeui.ttf from the Windows folder as MenuFont.
void LoadMenuFont(ImFontAtlas* atlas);
// The font file at kMenuFontPixels with the Latin-1 characters, the atlas built with it;
// or null, the atlas built without it: when the file is missing, and (logged, with the
// reason) when the path names a folder, the file cannot be read or is larger than
// kMaxFontFileBytes, is no font Dear ImGui's builder draws readable text with
// (CheckFontFile), or lays the menu out wider than its window.
ImFont* AddMenuFontFile(ImFontAtlas* atlas, const std::wstring& path);
