#include "formats/font_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// QZ7_TEST_FONT names a real TrueType font (DejaVu Sans).

namespace {

std::vector<uint8_t> TestFont() {
  const char* path = std::getenv("QZ7_TEST_FONT");
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(FontFile, OnlyAWholeFontIsUsable) {
  const std::vector<uint8_t> font = TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  EXPECT_TRUE(IsUsableFontFile(font));
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", Bytes("[fonts]\r\nsegoeui = a font file, honestly\r\n")},
      {"the offset table alone", std::vector<uint8_t>(font.begin(), font.begin() + 12)},
      {"cut in the table directory", std::vector<uint8_t>(font.begin(), font.begin() + 100)},
      {"cut in the tables", std::vector<uint8_t>(font.begin(), font.begin() + font.size() / 2)},
      {"one byte short", std::vector<uint8_t>(font.begin(), font.end() - 1)},
      {"a collection pointing past its end", Bytes(std::string("ttcf\0\1\0\0\0\0\0\1\0\0\x10\0", 16))},
  };
  for (const auto& c : cases) EXPECT_FALSE(IsUsableFontFile(c.bytes)) << c.what;
}

TEST(FontFile, AFontWithoutTheTablesToDrawWithIsNone) {
  std::vector<uint8_t> font = TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  // Renames the character map table ("cmap"), which stb_truetype needs.
  const size_t tables = size_t{font[4]} << 8 | font[5];
  for (size_t i = 0; i < tables; ++i) {
    uint8_t* tag = font.data() + 12 + 16 * i;
    if (std::string(reinterpret_cast<char*>(tag), 4) == "cmap") tag[0] = 'x';
  }
  EXPECT_FALSE(IsUsableFontFile(font));
}

}  // namespace
