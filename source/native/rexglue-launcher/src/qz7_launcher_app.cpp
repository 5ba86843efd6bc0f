/*
 * Ties the game host to the framework's start, overlay, font and shutdown callbacks. The entry
 * image record carries the callback that registers the splash and build-info modules, while the
 * main module is registered once the runtime is constructed. Status overlay and port menu start on
 * the same drawer and end in OnShutdown. QZ7_PORT_MENU decides whether the menu font is loaded and
 * is one condition for filtering game input.
 */
#include "qz7_launcher_app.h"

#include <imgui.h>

#include <string>
#include <vector>

#include "default_xex_translated.h"
#include "formats/font_file.h"
#include "ui/font_atlas.h"
#include "toolkit/hook_toolkit.h"
#include "port_menu_view.h"
#include "shell/font_files.h"
#include "shell/settings_files.h"
#include "windows_fault_trace.h"

const PPCImageInfo kDefaultXexImageInfo{
    0x82010000, 0x10B28, 0x82000000, 0xC0000, default_xex_function_table, 0, RegisterSecondaryModules, 0};

Qz7LauncherApp::Qz7LauncherApp(rex::ui::WindowedAppContext& context)
    : rex::ReXApp(context, "qz7_launcher", "", kDefaultXexImageInfo) {}

// Forgets the overlay instead of deleting it, as its drawer may be gone by now; the poller must
// still be joined before its std::thread is destroyed. After OnShutdown nothing is left to stop.
Qz7LauncherApp::~Qz7LauncherApp() { status_overlay_.Stop(false); }

void Qz7LauncherApp::OnRuntimeConstructed() {
  InstallFaultTrace();
  runtime()->kernel_state()->RegisterRecompiledModule("qz7.main.xex", "qz7.main.xex", "qz7_main_native");
  // A controller not yet started at this point gets no input filter, and this class does not try
  // again later.
  HookGameInput(port_menu_, runtime()->input_system());
}

void Qz7LauncherApp::OnSetupOverlays(rex::ui::ImGuiDrawer* drawer) {
  status_overlay_.Start(drawer, &app_context());
  port_menu_.Start(drawer, &app_context(), immediate_drawer());
}

void Qz7LauncherApp::OnShutdown() {
  port_menu_.Shutdown();
  status_overlay_.Stop(true);
}

void Qz7LauncherApp::OnSetupFonts(ImFontAtlas* atlas) { LoadMenuFont(atlas); }

void RegisterSecondaryModules(rex::system::KernelState* kernel_state) {
  kernel_state->RegisterRecompiledModule("qz7.splash.xex", "qz7.splash.xex", "qz7_launcher_QZ7_Splash");
  kernel_state->RegisterRecompiledModule("engine.buildinfo.xex", "engine.buildinfo.xex",
                                         "qz7_launcher_Engine_BuildInfo");
}

std::unique_ptr<rex::ui::WindowedApp> CreateQz7LauncherApp(rex::ui::WindowedAppContext& context) {
  return std::make_unique<Qz7LauncherApp>(context);
}

rex::ui::WindowedAppCreator GetAppCreator() { return &CreateQz7LauncherApp; }

void HookGameInput(qz7menu::Controller& port_menu, rex::input::InputSystem* input) {
  if (input != nullptr && IsPortMenuOn() && port_menu.started()) port_menu.HookInput(input);
}

bool IsPortMenuOn() { return qz7::EnvStartsWithOne(L"QZ7_PORT_MENU", 8); }

void LoadMenuFont(ImFontAtlas* atlas) {
  if (!IsPortMenuOn()) return;
  wchar_t windows[260] = {};
  GetWindowsDirectoryW(windows, 260);
  MenuFont = AddMenuFontFile(atlas, std::wstring(windows) + L"\\Fonts\\segoeui.ttf");
}

ImFont* AddMenuFontFile(ImFontAtlas* atlas, const std::wstring& path) {
  // Dear ImGui reads pairs of first and last character up to a 0 and keeps the pointer, so the
  // array is static.
  static const ImWchar kLatin1[] = {0x0020, 0x00FF, 0};
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  std::vector<uint8_t> bytes;
  const FontFault read = ReadFontFile(path, bytes);
  // ImGui::GetStyle needs a current context; without one the layout is checked against a default
  // style.
  const ImGuiStyle style = ImGui::GetCurrentContext() != nullptr ? ImGui::GetStyle() : ImGuiStyle();
  // An empty string accepts the font; other text is the reason against it. The lambda holds style
  // by reference, so it is only valid during this call.
  const FontLayoutCheck fits = [&](const ImFont& font) {
    const std::string misfit = qz7menu::MenuLayoutMisfit(font, style, qz7menu::IsEnglishLanguage());
    return misfit.empty() ? misfit : "the menu does not fit its window: " + misfit;
  };
  const AddedFont added = read == FontFault::kNone ? AddFontAndBuild(atlas, bytes, kMenuFontPixels, kLatin1, fits)
                                                   : LeaveFontOut(atlas, read);
  if (added.font == nullptr) {
    QZ7_LOG_WARN("QZ7_PORT_MENU {} is no usable font ({}); the menu keeps the default font", WideToUtf8(path),
                 added.refusal);
  }
  return added.font;
}
