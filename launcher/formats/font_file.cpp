#include "font_file.h"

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

  // The first font of the bytes with its Unicode character map at `pixels`, as the
  // builder opens it; null when FreeType refuses it.
  FT_Face Open(std::span<const uint8_t> bytes, float pixels) {
    if (!ready_ || FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face_) != 0) {
      face_ = nullptr;
      return nullptr;
    }
    if (FT_Select_Charmap(face_, FT_ENCODING_UNICODE) != 0) return nullptr;
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = static_cast<FT_Long>(static_cast<uint32_t>(pixels)) * 64;
    FT_Request_Size(face_, &request);
    return face_;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  bool ready_ = false;
};

enum class Glyph { kSkipped, kFits, kTooLarge };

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

// The glyph of `character` drawn as the builder draws it, its height in `rows`; skipped
// where the builder skips it (no glyph, or FreeType cannot load or draw it).
Glyph DrawGlyph(FT_Face face, uint32_t character, uint32_t& rows) {
  const FT_UInt glyph = FT_Get_Char_Index(face, character);
  if (glyph == 0 || FT_Load_Glyph(face, glyph, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_NORMAL) != 0) return Glyph::kSkipped;
  if (!OutlineFits(face->glyph)) return Glyph::kTooLarge;
  if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return Glyph::kSkipped;
  if (!BitmapFits(face->glyph->bitmap)) return Glyph::kTooLarge;
  rows = face->glyph->bitmap.rows;
  return Glyph::kFits;
}

}  // namespace

bool IsUsableFontFile(std::span<const uint8_t> bytes, float pixels, std::span<const GlyphRange> characters) {
  if (bytes.empty() || bytes.size() > kMaxFontFileBytes || !(pixels >= 1.0f && pixels <= kMaxGlyphSide)) return false;
  FontLibrary library;
  const FT_Face face = library.Open(bytes, pixels);
  if (face == nullptr) return false;
  uint64_t drawn = 0;
  uint64_t column = 0;
  for (const GlyphRange& range : characters) {
    for (uint64_t character = range.first; character <= range.last; ++character) {
      uint32_t rows = 0;
      const Glyph glyph = DrawGlyph(face, static_cast<uint32_t>(character), rows);
      if (glyph == Glyph::kTooLarge) return false;
      if (glyph == Glyph::kSkipped) continue;
      column += rows + kGlyphPadding;
      ++drawn;
    }
  }
  return drawn > 0 && column <= kMaxGlyphColumn;
}
