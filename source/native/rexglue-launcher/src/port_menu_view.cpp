/*
 * Loads the settings into a MenuState when a menu opens, then draws the window from that state
 * frame by frame. Edits change the state first and are then written to the path they were read
 * from. Sizes derive from the display height through MenuUnit, and the layout check uses the same
 * functions, so measuring and drawing agree. DrawMenuWindow only reports a wish to close; its
 * caller acts on it.
 */
#include "port_menu_view.h"

#include <rex/cvar.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

#include "toolkit/hook_toolkit.h"
#include "shell/native_mouse_file.h"
#include "shell/partner_files.h"
#include "shell/path_limits.h"
#include "shell/qol_file.h"
#include "shell/settings_files.h"
#include "ui/imgui_compat.h"

ImFont* MenuFont = nullptr;

namespace qz7menu {
namespace {

// Windows limits an environment variable to 32,767 characters, so no path set there is longer than
// this.
constexpr size_t kPathUnits = 32768;

// Unset and empty both come out as an empty path, which the callers treat as "no file".
std::wstring EnvPath(const wchar_t* name) { return qz7::EnvValue(name, kPathUnits).value_or(L""); }

// QZ7_PARTNER_CONFIG; empty, with a log line, when the profile functions cannot read it
// there (they would read a file of another name).
std::wstring PartnerPathToShow() {
  const std::wstring path = EnvPath(L"QZ7_PARTNER_CONFIG");
  if (path.empty() || ProfileFilePath(path)) return path;
  const std::wstring full = FullPath(path).value_or(path);
  QZ7_LOG_WARN("QZ7_PORT_MENU partner gear file={} not read: {} characters, the profile functions take at most {}",
               WideToUtf8(full), full.size(), kLongestCallPath);
  return {};
}

void SaveMouse(MenuState& state) {
  if (!state.mouse_path.empty()) SaveNativeMouseJson(state.mouse, state.mouse_path);
  // Cleared without a path too; the edit then stays in this MenuState alone.
  state.mouse_unsaved = false;
}

// A logarithmic slider over a double, shown and stored through single precision as
// value / unit; a release after an edit saves.
void MouseSlider(MenuState& state, const char* label, double& value, double unit, float low, float high,
                 float item_width) {
  // The slider edits this rounded copy, and `value` is written only on a change, so merely showing
  // the tab does not round the stored double. The default sensitivity shows as 1.00, and 2.00
  // stores twice the unit.
  float shown = static_cast<float>(value / unit);
  ImGui::SetNextItemWidth(item_width);
  if (ImGui::SliderFloat(label, &shown, low, high, "%.2f", ImGuiSliderFlags_Logarithmic)) {
    value = static_cast<double>(shown) * unit;
    state.mouse_unsaved = true;
  }
  // Saving waits for the release, so a drag does not write the file on each frame.
  if (ImGui::IsItemDeactivatedAfterEdit() && state.mouse_unsaved) SaveMouse(state);
}

}  // namespace

MenuState LoadMenuState(MakeTexture make_texture) {
  MenuState state;
  state.make_texture = std::move(make_texture);
  // Set before the mouse file is loaded; afterwards it would overwrite the user's saved value.
  state.mouse.radians_per_count = kMouseSensitivityUnit;
  state.icon_folder = EnvPath(L"QZ7_ICON_DIR");
  state.mouse_path = EnvPath(L"QZ7_MOUSE_SETTINGS");
  state.qol_path = EnvPath(L"QZ7_QOL_SETTINGS");
  if (!state.mouse_path.empty()) LoadNativeMouseJson(state.mouse, state.mouse_path);
  // False hides the Next start tab, so lines that were not read are never edited and written over
  // the file.
  state.qol_read = !state.qol_path.empty() && LoadQolFile(state.qol_lines, state.qol_path);
  state.partner_path = PartnerPathToShow();
  if (!state.partner_path.empty() && !LoadPartnerEquipment(state.equipment, state.partner_path)) {
    // The empty path makes the Partner tab stop before its grids, and with them before any save.
    state.partner_path.clear();
  }
  state.audio_mute = rex::cvar::GetFlagByName("audio_mute") == "true";
  return state;
}

bool ReadEnglishLanguage() {
  const std::optional<std::wstring> language = qz7::EnvValue(L"QZ7_LAUNCHER_LANG", 8);
  // Only a lower-case "e" counts: "en" gives English, while "de", "En" or an unset variable gives
  // German.
  return language && !language->empty() && (*language)[0] == L'e';
}

bool IsEnglishLanguage() {
  static const bool english = ReadEnglishLanguage();
  return english;
}

const char* Text(const char* english, const char* german) { return IsEnglishLanguage() ? english : german; }

const char* Text(const MenuText& text) { return Text(text.english, text.german); }

// A height of 720 gives 0.667, while 360 would give 0.333 and is raised to 0.55.
float MenuScale(float display_height) { return std::clamp(display_height / 1080.0f, 0.55f, 2.0f); }

// 720 gives 26 x 0.667 = 17.3, so 17; 1080 gives 26 and 2160 gives 52.
float MenuUnit(float display_height) { return std::round(kMenuFontPixels * MenuScale(display_height)); }

float TextWidth(const ImFont& font, float font_size, std::string_view text) {
  if (text.empty()) return 0.0f;
  // Rounds up to whole pixels, 40.2 to 41, but leaves an exact 40 alone.
  return std::floor(font.CalcTextSizeA(font_size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x + 0.99999f);
}

// At 1280 x 720 this is 26 x 17 = 442; the 95 % limit only matters on narrow displays.
float MenuWidth(const ImVec2& display) { return std::min(0.95f * display.x, 26.0f * MenuUnit(display.y)); }

int GearGridColumns(float available, float item_spacing_x, float frame_padding_x, float button) {
  // A row has one gap fewer than it has buttons, so one spacing is added before dividing. With 400
  // available, spacing 8, padding 4 and buttons of 80, 408 / 96 gives 4.
  const int columns = static_cast<int>((available + item_spacing_x) / (2.0f * frame_padding_x + button + item_spacing_x));
  return columns < 2 ? 1 : columns;
}

void GreyedWrapped(const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::TextWrapped("%s", text);
  ImGui::PopStyleColor();
}

bool DrawMenuWindow(MenuState& state, const ImGuiIO& io) {
  ImFont* font = MenuFont;
  if (font != nullptr) ImGui::PushFont(font);
  const float unit = MenuUnit(io.DisplaySize.y);
  // Measured after the font is pushed and before Begin, so the ratio is taken from the unscaled
  // size. A 26 pixel font at unit 17 gets 0.654.
  const float font_scale = unit / ImGui::GetFontSize();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  const float width = MenuWidth(io.DisplaySize);
  // Equal minimum and maximum widths fix the width, while the height follows the content up to 95
  // % of the display.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, 0.95f * io.DisplaySize.y));
  ImGui::SetNextWindowBgAlpha(0.92f);
  bool open = true;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin(Text(kWindowTitle), &open, flags)) {
    // Applies to the current window, so it has to come after Begin and before the first text.
    ImGui::SetWindowFontScale(font_scale);
    GreyedWrapped(Text(kPausedHint));
    if (ImGui::BeginTabBar("##tabs")) {
      if (ImGui::BeginTabItem(Text(kGeneralTab))) {
        DrawGeneralTab(state, unit);
        ImGui::EndTabItem();
      }
      if (ImGui::BeginTabItem(Text(kPartnerTab))) {
        DrawPartnerTab(state, unit);
        ImGui::EndTabItem();
      }
      if (state.qol_read && ImGui::BeginTabItem(Text(kNextStartTab))) {
        DrawNextStartTab(state);
        ImGui::EndTabItem();
      }
      ImGui::EndTabBar();
    }
    ImGui::Spacing();
    // 10 units wide, or as wide as its label needs ("Weiterspielen (F4)" in the built-in font).
    const char* resume = Text(kResume);
    const float resume_width =
        std::max(10.0f * unit, ImGui::CalcTextSize(resume).x + 2.0f * ImGui::GetStyle().FramePadding.x);
    if (ImGui::Button(resume, ImVec2(resume_width, 0.0f))) open = false;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) open = false;
  }
  // End is required even when Begin returned false, unlike the tab calls above, which are closed
  // only when they opened.
  ImGui::End();
  if (font != nullptr) ImGui::PopFont();
  return open;
}

void DrawGeneralTab(MenuState& state, float unit) {
  const float item_width = kSliderUnits * unit;
  SeparatorWithText(Text(kMouseHeading));
  MouseSlider(state, Text(kMouseSensitivity), state.mouse.radians_per_count,
              kMouseSensitivityUnit, 0.2f, 5.0f, item_width);
  // A click is a complete edit, so it saves at once, including any slider change not yet saved.
  if (ImGui::Checkbox(Text(kInvertMouse), &state.mouse.invert_y)) SaveMouse(state);
  SeparatorWithText(Text(kGunsHeading));
  MouseSlider(state, Text(kGunHorizontal), state.mouse.turret_horizontal, 1.0, 0.1f, 10.0f, item_width);
  MouseSlider(state, Text(kGunVertical), state.mouse.turret_vertical, 1.0, 0.1f, 10.0f, item_width);
  if (ImGui::Checkbox(Text(kInvertGun), &state.mouse.turret_invert_y)) {
    SaveMouse(state);
  }
  SeparatorWithText(Text(kAudioHeading));
  if (ImGui::Checkbox(Text(kMuteAudio), &state.audio_mute)) {
    rex::cvar::SetFlagByName("audio_mute", state.audio_mute ? "true" : "false");
  }
  GreyedWrapped(Text(kKeysHint));
}

void DrawNextStartTab(MenuState& state) {
  for (const NextStartSwitch& entry : kNextStartSwitches) {
    // Read from the lines on each frame, so they remain the only copy of the switch.
    bool value = GetQolBool(state.qol_lines, entry.key, entry.fallback);
    if (ImGui::Checkbox(Text(entry.text), &value)) {
      SetQolBool(state.qol_lines, entry.key, value);
      SaveQolFile(state.qol_lines, state.qol_path);
    }
  }
  GreyedWrapped(Text(kMoreOptionsHint));
}

}  // namespace qz7menu
