#include "font_file.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

namespace {

// The builder keeps each glyph in 256 KiB buffers of 4-byte pixels and packs them into
// a texture at least 512 pixels wide and at most 32768 high; a font's glyphs together
// stay well inside that, beside the other fonts of the atlas.
constexpr uint32_t kMaxGlyphSide = 256;
constexpr uint64_t kMaxGlyphColumn = 16384;
constexpr uint32_t kGlyphPadding = 1;

// Text fonts have lines of 1 to 1.5 em; a line far outside that is a damaged one, and
// the builder, which sizes a font by its line, would draw its letters tiny or huge.
constexpr int64_t kMinLineTenthsOfEm = 8;
constexpr int64_t kMaxLineTenthsOfEm = 30;
// The widest letters of a text font advance by about one line; a monospaced font's full
// stop leaves the most blank beside its ink, some 0.4 lines.
constexpr int64_t kMaxAdvanceLines = 2;
constexpr int64_t kBlankPerLine = 2;  // at most half a line
// Accents, descenders and italic overhangs reach a little past the line and the advance.
constexpr int64_t kSlackPerLine = 4;
// The builder fits the line, not the letters, into the pixel size: a line tall for its
// letters draws every label small. Dear ImGui's default font, which the programs fall
// back to, draws its capital H 8 pixels high on its 13-pixel line; text fonts draw theirs
// half to two thirds of their line high. An H below three quarters of the default
// font's share of its line is small text.
constexpr int64_t kDefaultCapitalRows = 8;
constexpr int64_t kDefaultLineRows = 13;
constexpr int64_t kMinCapitalQuarters = 3;

// The characters of the programs' texts: printable ASCII and the German letters.
constexpr std::u32string_view kGermanLetters = U"ÄÖÜäöüß";

bool IsTextCharacter(uint32_t character) {
  return (character >= 0x20 && character <= 0x7E) || kGermanLetters.find(static_cast<char32_t>(character)) !=
                                                           std::u32string_view::npos;
}

// 26.6 fixed point rounded up to whole pixels, as the builder rounds metrics.
int64_t CeilPixels(int64_t value) { return (value + 63) >> 6; }

// A FreeType library of its own, for one font.
class FontLibrary {
 public:
  FontLibrary() { ready_ = FT_Init_FreeType(&library_) == 0; }
  ~FontLibrary() {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (ready_) FT_Done_FreeType(library_);
  }
  FontLibrary(const FontLibrary&) = delete;
  FontLibrary& operator=(const FontLibrary&) = delete;

  // The first font of the bytes with its Unicode character map, as the builder opens
  // it; null when FreeType refuses it.
  FT_Face Open(std::span<const uint8_t> bytes) {
    if (!ready_ || FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face_) != 0) {
      face_ = nullptr;
      return nullptr;
    }
    return FT_Select_Charmap(face_, FT_ENCODING_UNICODE) == 0 ? face_ : nullptr;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  bool ready_ = false;
};

// The line the builder lays the font's text out on, in pixels: as high as the pixel
// size, the baseline at the ascender from its top.
struct Line {
  int64_t height = 0;
  int64_t baseline = 0;
};

// Sizes the face as the builder does (its line, ascender minus descender, at `pixels`).
FontFault SizeFace(FT_Face face, uint32_t pixels, Line& line) {
  FT_Size_RequestRec request{};
  request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  request.height = static_cast<FT_Long>(pixels) * 64;
  if (FT_Request_Size(face, &request) != 0) return FontFault::kNoSize;
  const int64_t units = int64_t{face->ascender} - face->descender;
  if (units * 10 < kMinLineTenthsOfEm * face->units_per_EM || units * 10 > kMaxLineTenthsOfEm * face->units_per_EM) {
    return FontFault::kLine;
  }
  line.height = pixels;
  line.baseline = CeilPixels(face->size->metrics.ascender);
  const int64_t descender = CeilPixels(face->size->metrics.descender);
  if (line.baseline < 1 || line.baseline > line.height || descender > 0) return FontFault::kLine;
  return FontFault::kNone;
}

// Whether the glyph's outline, loaded at the face's size, lies within the largest glyph;
// checked before it is drawn, as FreeType draws a glyph of any size.
bool OutlineFits(FT_GlyphSlot slot) {
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return false;
  FT_BBox box;
  FT_Outline_Get_CBox(&slot->outline, &box);
  constexpr int64_t kMaxSide = int64_t{kMaxGlyphSide + 2} * 64;  // 26.6 fixed point, rounding out
  return int64_t{box.xMax} - box.xMin <= kMaxSide && int64_t{box.yMax} - box.yMin <= kMaxSide;
}

bool BitmapFits(const FT_Bitmap& bitmap) {
  return bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.width <= kMaxGlyphSide && bitmap.rows <= kMaxGlyphSide &&
         bitmap.pitch >= static_cast<int>(bitmap.width);
}

bool HasInk(const FT_Bitmap& bitmap) {
  for (uint32_t row = 0; row < bitmap.rows; ++row) {
    const uint8_t* pixels = bitmap.buffer + static_cast<size_t>(row) * static_cast<size_t>(bitmap.pitch);
    for (uint32_t x = 0; x < bitmap.width; ++x) {
      if (pixels[x] != 0) return true;
    }
  }
  return false;
}

// The drawn glyph where the builder places it: its box from the line's top and the pen
// inside the line and the advance, but for the slack.
bool InsideLine(FT_GlyphSlot slot, const Line& line, int64_t advance) {
  const int64_t slack = line.height / kSlackPerLine;
  const int64_t top = line.baseline - slot->bitmap_top;
  const int64_t left = slot->bitmap_left;
  return top >= -slack && top + slot->bitmap.rows <= line.height + slack && left >= -slack &&
         left + slot->bitmap.width <= advance + slack;
}

struct Glyph {
  FontFault fault = FontFault::kNone;
  bool drawn = false;
  uint32_t rows = 0;
};

// The glyph of `character` drawn as the builder draws it. The builder skips a character
// without a glyph, or whose glyph FreeType cannot load or draw; the programs' texts need
// each of theirs.
Glyph DrawGlyph(FT_Face face, uint32_t character, const Line& line) {
  const bool text = IsTextCharacter(character);
  const FontFault missing = text ? FontFault::kMissingGlyph : FontFault::kNone;
  const FT_UInt index = FT_Get_Char_Index(face, character);
  if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_NORMAL) != 0) return {missing};
  const FT_GlyphSlot slot = face->glyph;
  if (!OutlineFits(slot)) return {FontFault::kTooLarge};
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return {missing};
  if (!BitmapFits(slot->bitmap)) return {FontFault::kTooLarge};
  const int64_t advance = CeilPixels(slot->advance.x);
  if (advance > kMaxAdvanceLines * line.height || (text && advance < 1)) return {FontFault::kAdvance};
  const bool ink = HasInk(slot->bitmap);
  if (text && character != ' ' && !ink) return {FontFault::kBlankGlyph};
  if (text && ink && advance - slot->bitmap.width > line.height / kBlankPerLine) return {FontFault::kAdvance};
  if (ink && !InsideLine(slot, line, advance)) return {FontFault::kOutsideLine};
  return {FontFault::kNone, true, slot->bitmap.rows};
}

// The capital H drawn `rows` high on the line stands far lower than the default font's.
bool IsSmallCapital(uint32_t rows, const Line& line) {
  return int64_t{rows} * kDefaultLineRows * 4 < kMinCapitalQuarters * kDefaultCapitalRows * line.height;
}

}  // namespace

FontVerdict CheckFontFile(std::span<const uint8_t> bytes, float pixels, std::span<const GlyphRange> characters) {
  if (bytes.size() > kMaxFontFileBytes) return {FontFault::kFileTooLarge};
  if (bytes.empty()) return {FontFault::kNotAFont};
  if (!(pixels >= 1.0f && pixels <= kMaxGlyphSide)) return {FontFault::kNoSize};
  FontLibrary library;
  const FT_Face face = library.Open(bytes);
  if (face == nullptr) return {FontFault::kNotAFont};
  Line line;
  if (const FontFault fault = SizeFace(face, static_cast<uint32_t>(pixels), line); fault != FontFault::kNone) {
    return {fault};
  }
  uint64_t drawn = 0;
  uint64_t column = 0;
  bool small_capital = false;
  for (const GlyphRange& range : characters) {
    for (uint64_t character = range.first; character <= range.last; ++character) {
      const Glyph glyph = DrawGlyph(face, static_cast<uint32_t>(character), line);
      if (glyph.fault != FontFault::kNone) return {glyph.fault, static_cast<uint32_t>(character)};
      if (!glyph.drawn) continue;
      column += glyph.rows + kGlyphPadding;
      ++drawn;
      if (character == 'H') small_capital = IsSmallCapital(glyph.rows, line);
    }
  }
  if (drawn == 0) return {FontFault::kMissingGlyph};
  if (column > kMaxGlyphColumn) return {FontFault::kTooLarge};
  if (small_capital) return {FontFault::kSmallLetters};
  return {};
}

bool IsUsableFontFile(std::span<const uint8_t> bytes, float pixels, std::span<const GlyphRange> characters) {
  return CheckFontFile(bytes, pixels, characters).fault == FontFault::kNone;
}

std::string DescribeFontVerdict(const FontVerdict& verdict) {
  char glyph[32];
  std::snprintf(glyph, sizeof glyph, "the glyph of U+%04X", static_cast<unsigned>(verdict.character));
  switch (verdict.fault) {
    case FontFault::kNone:
      return "usable";
    case FontFault::kFolder:
      return "a folder, not a font file";
    case FontFault::kFileTooLarge:
      return "a file larger than any font (over " + std::to_string(kMaxFontFileBytes >> 20) + " MiB)";
    case FontFault::kUnreadable:
      return "a file that cannot be read";
    case FontFault::kNotAFont:
      return "no font FreeType reads with a Unicode character map";
    case FontFault::kNoSize:
      return "FreeType cannot size it";
    case FontFault::kLine:
      return "its baseline lies outside its line, or its line is out of proportion to its em";
    case FontFault::kMissingGlyph:
      return verdict.character != 0 ? std::string(glyph) + " is missing" : "no glyph for the characters asked for";
    case FontFault::kBlankGlyph:
      return std::string(glyph) + " draws nothing";
    case FontFault::kAdvance:
      return std::string(glyph) + " advances by nothing, by far more than its ink or by more than two lines";
    case FontFault::kOutsideLine:
      return std::string(glyph) + " reaches outside its line";
    case FontFault::kTooLarge:
      return verdict.character != 0 ? std::string(glyph) + " is too large for the font builder"
                                    : "its glyphs together are too large for the font builder";
    case FontFault::kSmallLetters:
      return "its letters draw small: its capital H fills under three quarters as much of its line as the default "
             "font's";
  }
  return "unknown";
}
