/*
 * Draws grids of selectable catalogue items and keeps their pictures in `app.thumbnails`. In each
 * frame DrawGearPicker asks GetThumbnail for the picture of each row it shows. The first request
 * for an id reads the PNG and uploads it to the GPU within that frame; later ones find the stored
 * entry. An entry without a view records a failure and makes the grid fall back to a text tile.
 */
#include "gear_picker.h"

#include <cmath>
#include <string>
#include <vector>

#include "../app/app.h"
#include "../formats/customization_catalog.h"
#include "../shell/thumbnails.h"
#include "imgui_compat.h"
#include "render_device.h"
#include "text_tiles.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

const ImVec4 kSelectedButton(0.95f, 0.62f, 0.25f, 1.0f);
const ImVec4 kOtherButton(0.16f, 0.16f, 0.18f, 1.0f);

// Null when there is no device or a creation step fails. The local texture pointer is released on
// return; the view holds its own reference to the texture.
Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> UploadPicture(int width, int height,
                                                               const std::vector<uint8_t>& pixels) {
  ID3D11Device* device = LauncherDevice();
  if (device == nullptr) return nullptr;
  D3D11_TEXTURE2D_DESC description = {};
  description.Width = static_cast<UINT>(width);
  description.Height = static_cast<UINT>(height);
  description.MipLevels = 1;
  description.ArraySize = 1;
  description.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  description.SampleDesc.Count = 1;
  description.Usage = D3D11_USAGE_IMMUTABLE;
  description.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  // The row pitch is four bytes per pixel without padding: a picture 256 wide has rows of 1024
  // bytes. An immutable texture must get its pixels at creation.
  const D3D11_SUBRESOURCE_DATA initial = {pixels.data(), static_cast<UINT>(width) * 4, 0};
  Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;
  if (FAILED(device->CreateTexture2D(&description, &initial, &texture))) return nullptr;
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> view;
  if (FAILED(device->CreateShaderResourceView(texture.Get(), nullptr, &view))) return nullptr;
  return view;
}

ThumbnailEntry LoadThumbnail(const App& app, uint32_t id) {
  ThumbnailEntry entry;
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  if (!LoadThumbnailPng(IconFolder(app.folders), id, width, height, pixels)) return entry;
  entry.view = UploadPicture(width, height, pixels);
  if (entry.view) {
    entry.width = width;
    entry.height = height;
  }
  return entry;
}

}  // namespace

int GearGridColumns(float availableWidth, float itemSpacingX, float framePaddingX, float edge) {
  // The last button of a line has no spacing after it, so one spacing is added to the width before
  // dividing. Width 400, spacing 8, padding 4 and edge 84 give 408 / 100, so 4 columns, which take
  // 392.
  const float columns = std::floor((availableWidth + itemSpacingX) / (2.0f * framePaddingX + edge + itemSpacingX));
  // The result is never 0, because DrawGearPicker uses it as a divisor.
  return columns >= 2.0f ? static_cast<int>(columns) : 1;
}

// `width` must not be 0. A 128 x 64 picture drawn 84 wide becomes 42 high.
float ThumbnailDisplayHeight(int width, int height, float wantedWidth) {
  return static_cast<float>(height) * wantedWidth / static_cast<float>(width);
}

ID3D11ShaderResourceView* GetThumbnail(App& app, uint32_t id, ImVec2& size) {
  auto found = app.thumbnails.find(id);
  // Failed loads are stored too, which is what stops a missing file from being read again in the
  // next frame.
  if (found == app.thumbnails.end()) found = app.thumbnails.emplace(id, LoadThumbnail(app, id)).first;
  const ThumbnailEntry& entry = found->second;
  if (!entry.view) return nullptr;
  size.y = ThumbnailDisplayHeight(entry.width, entry.height, size.x);
  return entry.view.Get();
}

bool DrawGearPicker(App& app, const char* heading, uint32_t& selected, size_t firstRow, size_t rowCount) {
  SeparatorWithText(heading);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float edge = ImGui::GetFontSize() * 4.2f;
  const int columns =
      GearGridColumns(ImGui::GetContentRegionAvail().x, style.ItemSpacing.x, style.FramePadding.x, edge);
  // Stays "?" when the selected id is not among these rows.
  std::string selectedLabel = "?";
  bool clicked = false;
  // Counts from 1 so that `i` is the number of tiles drawn so far. With 5 rows and 4 columns,
  // SameLine follows tiles 1 to 3, tile 4 ends the line and tile 5 ends the grid.
  for (size_t i = 1; i <= rowCount; ++i) {
    const CustomizationItem& item = CustomizationCatalog[firstRow + i - 1];
    const bool isSelected = selected == item.id;
    const std::string label(item.label);
    if (isSelected) selectedLabel = label;
    // The picture buttons share the id "##g", so the item id is what tells them apart.
    ImGui::PushID(static_cast<int>(item.id));
    ImVec2 size(edge, edge);
    ID3D11ShaderResourceView* view = GetThumbnail(app, item.id, size);
    ImGui::PushStyleColor(ImGuiCol_Button, isSelected ? kSelectedButton : kOtherButton);
    // A text tile takes the place of a square picture tile, so mixed rows keep their
    // columns, and shows its whole label.
    const bool pressed = view != nullptr ? ImageButtonWithId("##g", view, size)
                                         : WrappedLabelButton(label.c_str(), TextTileSize(edge, style.FramePadding));
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", label.c_str());
    if (pressed) {
      // The colour and label were chosen before this point, so the clicked item shows as selected
      // from the next frame on.
      selected = item.id;
      clicked = true;
    }
    ImGui::PopID();
    if (i < rowCount && i % static_cast<size_t>(columns) != 0) ImGui::SameLine();
  }
  ImGui::Text("%s: %s", UiPair("Gewählt", "Selected"), selectedLabel.c_str());
  return clicked;
}
