/*
 * Draws the Partner tab from two sources: the switches come from the main module's exports on each
 * frame, while the gear selection lives in MenuState and is saved to the partner file after a
 * click. The grids take their rows from slices of one catalogue and share one tile size measured
 * over all of it. Pictures are loaded when a tile first needs them and then kept in the menu's
 * cache; a tile without one shows its label instead.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "overlay_exports.h"
#include "port_menu_view.h"
#include "shell/partner_files.h"
#include "shell/thumbnails.h"
#include "ui/imgui_compat.h"
#include "ui/text_tiles.h"

namespace qz7menu {
namespace {

const ImVec4 kKeyColour(1.0f, 0.85f, 0.4f, 1.0f);
const ImVec4 kSelectedButton(0.95f, 0.65f, 0.2f, 1.0f);
const ImVec4 kOtherButton(0.12f, 0.12f, 0.12f, 1.0f);

// `first + count` must stay within the catalogue; subspan does not check it.
std::span<const CustomizationItem> CatalogRows(size_t first, size_t count) {
  return std::span<const CustomizationItem>(CustomizationCatalog).subspan(first, count);
}

void KeyName(const char* name) {
  ImGui::SameLine();
  ImGui::TextColored(kKeyColour, "[%s]", name);
}

// Each failure returns an entry with a null texture, which GetThumbnail caches like a success.
ThumbnailEntry LoadThumbnail(const MenuState& state, uint32_t id) {
  ThumbnailEntry entry;
  if (!state.make_texture || state.icon_folder.empty()) return entry;
  // A picture larger than any the launcher writes would stall this thread while it is
  // decoded and hold hundreds of megabytes: it gets the text tile.
  const std::wstring path = ThumbnailPath(state.icon_folder, id);
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  if (!HasThumbnailSize(path) || !LoadThumbnailPng(path, width, height, pixels)) return entry;
  entry.texture = state.make_texture(width, height, pixels);
  entry.width = width;
  entry.height = height;
  return entry;
}

// The picture at `size`, or the whole label on a text tile in the place of a square
// picture of `edge`; a tooltip names the item.
bool GearButton(const std::string& label, ImTextureID texture, const ImVec2& size, float edge, bool selected) {
  ImGui::PushStyleColor(ImGuiCol_Button, selected ? kSelectedButton : kOtherButton);
  const bool pressed =
      texture != nullptr
          ? ImageButtonWithId("##g", texture, size, ImVec2(0, 0), ImVec2(1, 1), ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, 1))
          : WrappedLabelButton(label.c_str(), TextTileSize(edge, ImGui::GetStyle().FramePadding));
  ImGui::PopStyleColor();
  // The hover test refers to the last submitted item, so no other item may come between the button
  // and this line.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", label.c_str());
  return pressed;
}

}  // namespace

void DrawPartnerTab(MenuState& state, float unit) {
  OverlayState overlay;
  if (!ReadOverlayState(overlay)) return;
  const ToggleFeatureExport toggle = FindToggleFeature();
  ImGui::BeginDisabled(toggle == nullptr);
  // A local copy for the check box to flip. The module owns the switch, so a click only calls the
  // export, and the next frame shows whatever state the module then reports.
  bool bravo = overlay.bravo != 0;
  if (ImGui::Checkbox(Text(kBravoMode), &bravo) && toggle != nullptr) toggle(kFeatureBravoMode);
  KeyName(overlay.bravo_key);
  GreyedWrapped(Text(kBravoModeHint));
  bool gear = overlay.partner_gear != 0;
  if (ImGui::Checkbox(Text(kPartnerGear), &gear) &&
      toggle != nullptr) {
    toggle(kFeaturePartnerGear);
  }
  KeyName(overlay.gear_key);
  // Stands before the early return below, so BeginDisabled is balanced on both paths.
  ImGui::EndDisabled();
  if (state.partner_path.empty()) return;

  ImGui::BeginChild("##gear", ImVec2(0.0f, 13.0f * unit), false, 0);
  // The results are kept in separate variables so that all three grids are drawn on each frame.
  // Joining the calls with || would skip the remaining grids in the frame of a click.
  const bool mask = DrawGearGrid(state, Text(kMaskHeading), CatalogRows(kCatalogFirstMask, kCatalogMaskCount),
                                 state.equipment.mask, unit);
  const bool outfit = DrawGearGrid(state, Text(kOutfitHeading), CatalogRows(kCatalogFirstOutfit, kCatalogOutfitCount),
                                   state.equipment.outfit, unit);
  const bool tattoo = DrawGearGrid(state, Text(kTattooHeading), CatalogRows(kCatalogFirstTattoo, kCatalogTattooCount),
                                   state.equipment.tattoo, unit);
  ImGui::EndChild();
  if (mask || outfit || tattoo) SavePartnerEquipment(state.equipment, state.partner_path);
}

bool DrawGearGrid(MenuState& state, const char* title, std::span<const CustomizationItem> table, uint32_t& selected,
                  float unit) {
  SeparatorWithText(title);
  const float button = GearTileEdge(unit);
  const ImGuiStyle& style = ImGui::GetStyle();
  // GearGridColumns returns at least 1, so the modulo below never divides by zero.
  const size_t columns = static_cast<size_t>(
      GearGridColumns(ImGui::GetContentRegionAvail().x, style.ItemSpacing.x, style.FramePadding.x, button));
  bool clicked = false;
  for (size_t n = 1; n <= table.size(); ++n) {
    const CustomizationItem& item = table[n - 1];
    const std::string label(item.label);
    // Picture buttons all use the label "##g"; the item's id on the stack is what tells them
    // apart.
    ImGui::PushID(static_cast<int>(item.id));
    ImVec2 size(button, button);
    const ImTextureID texture = GetThumbnail(state, item.id, size);
    if (GearButton(label, texture, size, button, item.id == selected)) {
      selected = item.id;
      clicked = true;
    }
    ImGui::PopID();
    // Counting from 1 makes the row ends multiples of `columns`. With 7 items in 3 columns,
    // SameLine follows items 1, 2, 4 and 5, giving rows of 3, 3 and 1.
    if (n < table.size() && n % columns != 0) ImGui::SameLine();
  }
  return clicked;
}

float GearTileEdge(float unit) { return GearTileEdge(*ImGui::GetFont(), ImGui::GetFontSize(), unit); }

float GearTileEdge(const ImFont& font, float font_size, float unit) {
  // Starts at the minimum and grows for the widest word and for the tallest stack of words. At
  // unit and font size 26 the minimum is 67.6, but a label of three words needs 78.
  float edge = 2.6f * unit;
  for (const CustomizationItem& item : CustomizationCatalog) {
    const std::vector<std::string_view> words = LabelWords(item.label);
    for (std::string_view word : words) edge = std::max(edge, TextWidth(font, font_size, word));
    edge = std::max(edge, static_cast<float>(words.size()) * font_size);
  }
  return edge;
}

ImTextureID GetThumbnail(MenuState& state, uint32_t id, ImVec2& size) {
  auto found = state.thumbnails.find(id);
  // Failures are stored too, so a missing picture does not cost a file access on each frame.
  if (found == state.thumbnails.end()) found = state.thumbnails.emplace(id, LoadThumbnail(state, id)).first;
  const ThumbnailEntry& entry = found->second;
  if (!entry.texture) return nullptr;
  // A 128 x 64 picture on a button 80 wide gets a height of 40.
  size.y = static_cast<float>(entry.height) * size.x / static_cast<float>(entry.width);
  return entry.texture.get();
}

}  // namespace qz7menu
