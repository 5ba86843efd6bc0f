// The font check and Dear ImGui's FreeType atlas build on any bytes, as the game host
// adds its menu font beside the default font: the atlas is always built, with the font
// or without it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <imgui.h>

#include "ui/font_atlas.h"

namespace {

constexpr ImWchar kLatin1[] = {0x0020, 0x00FF, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImFontAtlas atlas;
  atlas.AddFontDefault();
  const bool added = AddFontAndBuild(&atlas, std::span(data, size), 26.0f, kLatin1).font != nullptr;
  if (!atlas.IsBuilt() || atlas.TexPixelsAlpha8 == nullptr || atlas.Fonts.Size != (added ? 2 : 1)) std::abort();
  for (const ImFont* font : atlas.Fonts) {
    if (!font->IsLoaded() || font->FallbackGlyph == nullptr) std::abort();
  }
  return 0;
}
