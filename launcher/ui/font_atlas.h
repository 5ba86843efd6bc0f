#pragma once

// Font files into Dear ImGui's font atlas, which draws them with its FreeType builder.
// Portable: the launcher and the game host compile it with their own Dear ImGui.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "../formats/font_file.h"

// A program's own test of a built font: empty when its texts laid out with the font fit
// where they are drawn, else what does not fit.
using FontLayoutCheck = std::function<std::string(const ImFont& font)>;

struct AddedFont {
  ImFont* font = nullptr;  // null when the font was left out
  FontVerdict verdict;     // the file check's
  std::string refusal;     // why the font was left out; empty when it was added
};

// Adds the font in `bytes` (copied) at `pixels` for the characters of `ranges` (Dear
// ImGui's zero-ended pairs; null: its default ones) and builds the atlas. The font is left
// out when CheckFontFile finds a fault, the build fails or `layout` (when given) refuses
// the built font: the atlas then holds only the fonts it held before (Dear ImGui's
// default font when it held none), built, so the renderer is never handed an empty font
// texture.
AddedFont AddFontAndBuild(ImFontAtlas* atlas, std::span<const uint8_t> bytes, float pixels, const ImWchar* ranges,
                          const FontLayoutCheck& layout = {});

// Builds the atlas without a font whose file gave no bytes to add (`fault` says why: a
// folder, a file too large or unreadable), as AddFontAndBuild leaves a font out.
AddedFont LeaveFontOut(ImFontAtlas* atlas, FontFault fault);
