#pragma once

#include <cstdint>
#include <span>

// TrueType and OpenType font files, as far as a font reader that trusts its input
// (stb_truetype, inside Dear ImGui) needs them checked first.

// True when the bytes hold a font whose first font's table directory and tables lie
// inside them, and stb_truetype finds that font and its tables (what it needs to draw).
// An empty, a text or a cut-off file is none.
bool IsUsableFontFile(std::span<const uint8_t> bytes);
