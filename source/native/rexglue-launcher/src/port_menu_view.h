#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/customization_catalog.h"
#include "formats/native_mouse.h"
#include "formats/partner_settings.h"
#include "formats/qol_lines.h"
#include "port_menu_texts.h"

// What the port menu shows and edits, and its drawing, apart from the dialog class so the
// tabs can be drawn in any Dear ImGui frame.

// The port menu's font; null when none was added.
extern ImFont* MenuFont;
// Its size, for which the menu is laid out.
inline constexpr float kMenuFontPixels = 26.0f;

namespace qz7menu {

// The menu's mouse default and the unit of its sensitivity slider.
inline constexpr double kMouseSensitivityUnit = 0.00124184269;

// A texture of the immediate drawer; its address is the Dear ImGui texture identifier.
using ThumbnailTexture = std::shared_ptr<void>;
// Makes a texture from 8-bit RGBA pixels; null on failure.
using MakeTexture = std::function<ThumbnailTexture(int width, int height, const std::vector<uint8_t>& rgba)>;

struct ThumbnailEntry {
  ThumbnailTexture texture;  // null: the item is drawn as a text button
  int width = 0;
  int height = 0;
};
// By item identifier; an item is tried once per menu.
using ThumbnailCache = std::map<uint32_t, ThumbnailEntry>;

// The settings of one open menu, read from their files when it opens.
struct MenuState {
  MakeTexture make_texture;  // null without an immediate drawer
  std::wstring icon_folder;
  ThumbnailCache thumbnails;
  std::wstring mouse_path;
  std::wstring qol_path;
  std::wstring partner_path;  // empty when unset or the file is absent
  PartnerEquipment equipment;
  NativeMouseSettings mouse;
  QolLines qol_lines;
  bool qol_read = false;
  bool mouse_unsaved = false;
  bool audio_mute = false;
};

// The defaults, then the files QZ7_ICON_DIR, QZ7_MOUSE_SETTINGS, QZ7_QOL_SETTINGS and
// QZ7_PARTNER_CONFIG name and the "audio_mute" flag.
MenuState LoadMenuState(MakeTexture make_texture);

// QZ7_LAUNCHER_LANG begins with "e"; ReadEnglishLanguage asks each time,
// IsEnglishLanguage once per process.
bool ReadEnglishLanguage();
bool IsEnglishLanguage();
// `english` or `german` by IsEnglishLanguage.
const char* Text(const char* english, const char* german);
const char* Text(const MenuText& text);

// Display height / 1080, clamped to 0.55 .. 2.0.
float MenuScale(float display_height);
// The menu window's font size, its unit: the menu font's size at that scale, in whole
// pixels, whichever font draws it (the drawer's smaller built-in one, without the menu
// font). Whole pixels keep the window's auto-fitted height from falling a fraction short
// of its content, which shows a scroll bar.
float MenuUnit(float display_height);
// The width of `text` in `font` at `font_size`, rounded as Dear ImGui measures text.
float TextWidth(const ImFont& font, float font_size, std::string_view text);
// What of the menu laid out with `font` (its texts in English or German, the drawer's
// `style`) does not fit the menu window at the display sizes of the game's window, from
// 640 x 360 to 3840 x 2160; empty when everything fits.
std::string MenuLayoutMisfit(const ImFont& font, const ImGuiStyle& style, bool english);
// The menu window's width on a display: 26 units, at most 95 % of the display's width.
float MenuWidth(const ImVec2& display);
// The width of the General tab's sliders, in units.
inline constexpr float kSliderUnits = 12.0f;
// Buttons of `button` across `available`; fewer than 2 become 1.
int GearGridColumns(float available, float item_spacing_x, float frame_padding_x, float button);

// A greyed line, wrapped at the window's edge.
void GreyedWrapped(const char* text);

// The menu window for one frame; false once the user asked to close it.
bool DrawMenuWindow(MenuState& state, const ImGuiIO& io);
void DrawGeneralTab(MenuState& state, float unit);
void DrawNextStartTab(MenuState& state);
void DrawPartnerTab(MenuState& state, float unit);
// The edge of the gear grids' square buttons: 2.6 units, or more where a catalogue
// label needs it to be shown whole on a text tile, each word on a line; in the current
// font, or in `font` drawn at `font_size`.
float GearTileEdge(float unit);
float GearTileEdge(const ImFont& font, float font_size, float unit);
// One gear table as buttons; true when a row was clicked (its id is then `selected`).
bool DrawGearGrid(MenuState& state, const char* title, std::span<const CustomizationItem> table, uint32_t& selected,
                  float unit);
// The item's picture, or null; `size` comes in as the button size and leaves with the
// height that keeps the picture's aspect at that width.
ImTextureID GetThumbnail(MenuState& state, uint32_t id, ImVec2& size);

}  // namespace qz7menu
