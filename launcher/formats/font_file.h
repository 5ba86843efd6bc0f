#pragma once

#include <cstdint>
#include <span>

// TrueType font files as Dear ImGui's FreeType font builder draws them. The builder
// trusts what FreeType hands it: a glyph larger than its buffers, or a font that draws
// no glyph at all, would corrupt memory. FreeType itself reads the file.

// Larger font files are refused before they are read.
inline constexpr uint64_t kMaxFontFileBytes = uint64_t{64} << 20;

// Characters first to last, both included.
struct GlyphRange {
  uint32_t first;
  uint32_t last;
};

// True when the builder can draw the bytes' first font at `pixels` for `characters`:
// FreeType reads the font and its Unicode character map, at least one of the characters
// draws, and every glyph drawn fits the builder's glyph buffers and texture. A font that
// is empty, a text, cut off or damaged anywhere inside its tables is none.
bool IsUsableFontFile(std::span<const uint8_t> bytes, float pixels, std::span<const GlyphRange> characters);
