#pragma once

#include <cstdint>
#include <span>
#include <string>

// TrueType font files as Dear ImGui's FreeType font builder draws them. The builder
// trusts what FreeType hands it: a glyph larger than its buffers, or a font that draws
// no glyph at all, would corrupt memory. FreeType itself reads the file. The builder
// lays text out on lines of the pixel size, the baseline at the font's ascender, each
// glyph at its advance: a font whose line, advances or glyph boxes are out of proportion
// draws text nobody can read.

// Larger font files are refused before they are read.
inline constexpr uint64_t kMaxFontFileBytes = uint64_t{64} << 20;

// Characters first to last, both included.
struct GlyphRange {
  uint32_t first;
  uint32_t last;
};

// Why a font file is no usable font.
enum class FontFault {
  kNone,
  kFolder,        // the path names a folder
  kFileTooLarge,  // larger than kMaxFontFileBytes
  kUnreadable,    // the file cannot be read
  kNotAFont,      // FreeType does not read it, or it has no Unicode character map
  kNoSize,        // FreeType cannot size it at the pixel size
  kLine,          // the baseline lies outside the line, or the line is out of proportion to the em
  kMissingGlyph,  // a character the programs draw has no glyph, or none of the characters has one
  kBlankGlyph,    // a letter, digit or punctuation mark draws nothing
  kAdvance,       // a glyph advances by nothing or far past its ink where text needs it, or by more than two lines
  kOutsideLine,   // a glyph reaches far outside its line or past its advance
  kTooLarge,      // a glyph, or all of them together, too large for the builder's buffers and texture
  kSmallLetters,  // the capital H fills far less of the line than in the default font: small text
};

struct FontVerdict {
  FontFault fault = FontFault::kNone;
  uint32_t character = 0;  // the glyph's character, for the faults of one glyph
};

// What the builder would make of the bytes' first font at `pixels` for `characters`:
// FreeType reads the font and its Unicode character map and sizes it; its baseline lies
// inside its line; every character of the programs' texts among `characters` (Latin
// letters, digits, punctuation and the German letters) draws a glyph with ink, and at
// least one character draws; every glyph drawn advances by at most two lines (for those
// texts by at least a pixel and by at most half a line past its ink's width), stays
// inside its line and advance but for a quarter line, and fits the builder's glyph
// buffers and texture; its capital H, where asked for, fills at least three quarters
// as much of its line as Dear ImGui's default font's H fills of its own. A font that is
// empty, a text, larger than kMaxFontFileBytes, cut off or damaged anywhere inside its
// tables is none.
FontVerdict CheckFontFile(std::span<const uint8_t> bytes, float pixels, std::span<const GlyphRange> characters);

// CheckFontFile finds no fault.
bool IsUsableFontFile(std::span<const uint8_t> bytes, float pixels, std::span<const GlyphRange> characters);

// The verdict's shape in words, for a log line: "the glyph of U+00C4 reaches outside its line".
std::string DescribeFontVerdict(const FontVerdict& verdict);
