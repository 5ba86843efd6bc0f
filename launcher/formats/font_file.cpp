#include "font_file.h"

#include <climits>
#include <cstddef>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace {

constexpr size_t kOffsetTableSize = 12;
constexpr size_t kTableRecordSize = 16;
constexpr size_t kCollectionHeaderSize = 16;
constexpr uint32_t kCollectionTag = 0x74746366;  // "ttcf"
// TrueType 1.0, "true", "typ1", "OTTO" and "1\0\0\0", as stb_truetype knows them.
constexpr uint32_t kFontTags[] = {0x00010000, 0x74727565, 0x74797031, 0x4F54544F, 0x31000000};

uint32_t Be16(std::span<const uint8_t> bytes, size_t at) { return uint32_t{bytes[at]} << 8 | bytes[at + 1]; }

uint32_t Be32(std::span<const uint8_t> bytes, size_t at) { return Be16(bytes, at) << 16 | Be16(bytes, at + 2); }

// Where the first font's offset table begins: at 0, or where a collection's header says.
bool FirstFontOffset(std::span<const uint8_t> bytes, size_t& offset) {
  if (bytes.size() < kOffsetTableSize) return false;
  offset = 0;
  if (Be32(bytes, 0) != kCollectionTag) return true;
  if (bytes.size() < kCollectionHeaderSize || Be32(bytes, 8) == 0) return false;
  offset = Be32(bytes, 12);
  return true;
}

// A font tag, and a table directory whose records and tables all lie inside the bytes.
bool TablesLieInside(std::span<const uint8_t> bytes, size_t offset) {
  if (offset > bytes.size() - kOffsetTableSize) return false;
  bool tagged = false;
  for (uint32_t tag : kFontTags) tagged = tagged || Be32(bytes, offset) == tag;
  const size_t tables = Be16(bytes, offset + 4);
  if (!tagged || tables == 0) return false;
  const size_t directory = offset + kOffsetTableSize;
  if (tables > (bytes.size() - directory) / kTableRecordSize) return false;
  for (size_t i = 0; i < tables; ++i) {
    const size_t record = directory + i * kTableRecordSize;
    const size_t start = Be32(bytes, record + 8);
    const size_t length = Be32(bytes, record + 12);
    if (start > bytes.size() || length > bytes.size() - start) return false;
  }
  return true;
}

}  // namespace

bool IsUsableFontFile(std::span<const uint8_t> bytes) {
  size_t offset = 0;
  if (bytes.size() > INT_MAX || !FirstFontOffset(bytes, offset) || !TablesLieInside(bytes, offset)) return false;
  if (stbtt_GetFontOffsetForIndex(bytes.data(), 0) != static_cast<int>(offset)) return false;
  stbtt_fontinfo info;
  return stbtt_InitFont(&info, bytes.data(), static_cast<int>(offset)) != 0;
}
