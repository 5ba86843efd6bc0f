#include "font_atlas.h"

#include <cstring>
#include <vector>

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

// The atlas built without the font added last.
AddedFont LeaveOut(ImFontAtlas* atlas, AddedFont added, std::string refusal) {
  if (added.font != nullptr) RemoveLastFont(atlas);
  atlas->Build();
  added.font = nullptr;
  added.refusal = std::move(refusal);
  return added;
}

}  // namespace

AddedFont AddFontAndBuild(ImFontAtlas* atlas, std::span<const uint8_t> bytes, float pixels, const ImWchar* ranges,
                          const FontLayoutCheck& layout) {
  if (ranges == nullptr) ranges = atlas->GetGlyphRangesDefault();
  AddedFont added;
  added.verdict = CheckFontFile(bytes, pixels, GlyphRanges(ranges));
  if (added.verdict.fault != FontFault::kNone) return LeaveOut(atlas, added, DescribeFontVerdict(added.verdict));
  // The atlas owns the copy and frees it as it frees a font file it read itself.
  void* data = IM_ALLOC(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  added.font = atlas->AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), pixels, nullptr, ranges);
  if (added.font == nullptr || !atlas->Build()) return LeaveOut(atlas, added, "the font atlas cannot be built with it");
  if (layout) {
    if (std::string misfit = layout(*added.font); !misfit.empty()) return LeaveOut(atlas, added, std::move(misfit));
  }
  return added;
}

AddedFont LeaveFontOut(ImFontAtlas* atlas, FontFault fault) {
  AddedFont added;
  added.verdict = {fault};
  return LeaveOut(atlas, added, DescribeFontVerdict(added.verdict));
}
