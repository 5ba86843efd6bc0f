#include "font_atlas.h"

#include <cstring>
#include <vector>

#include "../formats/font_file.h"

namespace {

std::vector<GlyphRange> GlyphRanges(const ImWchar* ranges) {
  std::vector<GlyphRange> result;
  for (; ranges[0] != 0 && ranges[1] != 0; ranges += 2) result.push_back({ranges[0], ranges[1]});
  return result;
}

// Takes the font added last out of the atlas again, with its configuration and data.
void RemoveLastFont(ImFontAtlas* atlas) {
  ImFontConfig& config = atlas->ConfigData.back();
  if (config.FontDataOwnedByAtlas) IM_FREE(config.FontData);
  atlas->ConfigData.pop_back();
  IM_DELETE(atlas->Fonts.back());
  atlas->Fonts.pop_back();
  atlas->ClearTexData();
}

}  // namespace

ImFont* AddFontAndBuild(ImFontAtlas* atlas, std::span<const uint8_t> bytes, float pixels, const ImWchar* ranges) {
  if (ranges == nullptr) ranges = atlas->GetGlyphRangesDefault();
  ImFont* font = nullptr;
  if (IsUsableFontFile(bytes, pixels, GlyphRanges(ranges))) {
    // The atlas owns the copy and frees it as it frees a font file it read itself.
    void* data = IM_ALLOC(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    font = atlas->AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), pixels, nullptr, ranges);
  }
  if (font != nullptr && atlas->Build()) return font;
  if (font != nullptr) RemoveLastFont(atlas);
  atlas->Build();
  return nullptr;
}
