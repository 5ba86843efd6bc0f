/*
 * Measures whether a text can be read in a font and gives back the first fault found, or an empty
 * string. One walk over the UTF-8 text checks glyph after glyph while a pen adds up the advances;
 * only then is the whole text compared with the reference font. Widths and heights are divided by
 * each font's own size, so fonts built at different sizes can be compared. The checked font's
 * atlas must still hold its alpha pixels.
 */
#include "text_readability.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr float kSlackLines = 0.25f;
constexpr float kMinWidthRatio = 1.0f / 3.0f;
constexpr float kMaxWidthRatio = 2.0f;
constexpr float kMinTallestLines = 0.4f;
// DejaVu Sans's glyphs stand 0.82 to 1.06 times as high in their line as the default
// font's in its own.
constexpr float kMinHeightRatio = 0.57f;

// Width of the text in lines of the font's own size.
float WidthInLines(const ImFont& font, std::string_view text) {
  return font.CalcTextSizeA(font.FontSize, 1e30f, 0.0f, text.data(), text.data() + text.size()).x / font.FontSize;
}

// The tallest glyph's ink, in lines of the font's own size.
float TallestInLines(const ImFont& font, std::string_view text) {
  // Stays 0 for a text that is empty or all blanks. Characters the font lacks are skipped, so in
  // the reference font they only lower the bar.
  float tallest = 0.0f;
  for (const char* at = text.data(); at < text.data() + text.size();) {
    unsigned character = 0;
    at += ImTextCharFromUtf8(&character, at, text.data() + text.size());
    const ImFontGlyph* glyph = font.FindGlyphNoFallback(static_cast<ImWchar>(character));
    if (glyph != nullptr && character != ' ') tallest = std::max(tallest, glyph->Y1 - glyph->Y0);
  }
  return tallest / font.FontSize;
}

bool DrawsInk(const ImFont& font, const ImFontGlyph& glyph) {
  const ImFontAtlas& atlas = *font.ContainerAtlas;
  // Without alpha pixels the first character other than a blank is reported as "no ink".
  if (atlas.TexPixelsAlpha8 == nullptr) return false;
  // Texture coordinates are fractions of the atlas; adding 0.5 before the cast rounds to the
  // nearest pixel edge, so 9.999 becomes 10 and not 9.
  const int left = static_cast<int>(glyph.U0 * atlas.TexWidth + 0.5f);
  const int right = static_cast<int>(glyph.U1 * atlas.TexWidth + 0.5f);
  const int top = static_cast<int>(glyph.V0 * atlas.TexHeight + 0.5f);
  const int bottom = static_cast<int>(glyph.V1 * atlas.TexHeight + 0.5f);
  for (int y = std::max(top, 0); y < std::min(bottom, atlas.TexHeight); ++y) {
    for (int x = std::max(left, 0); x < std::min(right, atlas.TexWidth); ++x) {
      if (atlas.TexPixelsAlpha8[static_cast<size_t>(y) * atlas.TexWidth + x] != 0) return true;
    }
  }
  return false;
}

std::string Fault(std::string_view text, const char* what, unsigned character = 0) {
  char detail[96];
  // Zero stands for a fault of the whole text, which names no character. Otherwise U+0041 gives:
  // no glyph (U+0041) in "A".
  if (character != 0) {
    std::snprintf(detail, sizeof detail, "%s (U+%04X)", what, character);
  } else {
    std::snprintf(detail, sizeof detail, "%s", what);
  }
  return std::string(detail) + " in \"" + std::string(text) + "\"";
}

}  // namespace

std::string UnreadableText(const ImFont& font, const ImFont& reference, std::string_view text) {
  const float line = font.FontSize;
  const float slack = kSlackLines * line;
  const float width = WidthInLines(font, text) * line;
  float pen = 0.0f;
  // Far enough left that the first glyph passes the order check.
  float previous_left = -1e30f;
  for (const char* at = text.data(); at < text.data() + text.size();) {
    unsigned character = 0;
    at += ImTextCharFromUtf8(&character, at, text.data() + text.size());
    const ImFontGlyph* glyph = font.FindGlyphNoFallback(static_cast<ImWchar>(character));
    if (glyph == nullptr) return Fault(text, "no glyph", character);
    if (character != ' ') {
      if (!glyph->Visible || !DrawsInk(font, *glyph)) return Fault(text, "no ink", character);
      const float left = pen + glyph->X0;
      // For a 16 pixel font the slack is 4, so ink may span -4 to 20 vertically.
      if (glyph->Y0 < -slack || glyph->Y1 > line + slack || left < -slack || pen + glyph->X1 > width + slack) {
        return Fault(text, "ink off the line", character);
      }
      if (left <= previous_left) return Fault(text, "ink not moving along the line", character);
      previous_left = left;
    }
    pen += glyph->AdvanceX;
  }
  const float ratio = WidthInLines(font, text) / WidthInLines(reference, text);
  // Written as a negated range so that NaN fails too: an empty text gives 0 / 0 here.
  if (!(ratio >= kMinWidthRatio && ratio <= kMaxWidthRatio)) return Fault(text, "width out of proportion");
  const float tallest = TallestInLines(font, text);
  if (tallest < kMinTallestLines) return Fault(text, "glyphs too small");
  if (tallest < kMinHeightRatio * TallestInLines(reference, text)) return Fault(text, "glyphs small beside the reference");
  return {};
}
