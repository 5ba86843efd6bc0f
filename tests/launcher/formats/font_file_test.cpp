#include "formats/font_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/font_files.h"

// QZ7_TEST_FONT names a real TrueType font (DejaVu Sans).

namespace {

constexpr GlyphRange kLatin1[] = {{0x20, 0xFF}};

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> TestFont() { return Bytes(fixtures::TestFont()); }

bool Usable(const std::vector<uint8_t>& bytes) { return IsUsableFontFile(bytes, 26.0f, kLatin1); }

TEST(FontFile, OnlyAWholeFontIsUsable) {
  const std::vector<uint8_t> font = TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  EXPECT_TRUE(Usable(font));
  EXPECT_TRUE(IsUsableFontFile(font, 19.0f, kLatin1));
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", Bytes("[fonts]\r\nsegoeui = a font file, honestly\r\n")},
      {"the offset table alone", std::vector<uint8_t>(font.begin(), font.begin() + 12)},
      {"cut in the table directory", std::vector<uint8_t>(font.begin(), font.begin() + 100)},
      {"cut in the tables", std::vector<uint8_t>(font.begin(), font.begin() + font.size() / 2)},
      {"a collection pointing past its end", Bytes(std::string("ttcf\0\1\0\0\0\0\0\1\0\0\x10\0", 16))},
  };
  for (const auto& c : cases) EXPECT_FALSE(Usable(c.bytes)) << c.what;
  // FreeType leaves out a table that does not lie whole inside the file; here the last one,
  // "prep", whose hinting instructions the glyphs draw without.
  EXPECT_TRUE(Usable(std::vector<uint8_t>(font.begin(), font.end() - 1))) << "one byte short";
}

TEST(FontFile, AFontWithoutTheTablesToDrawWithIsNone) {
  std::vector<uint8_t> font = TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  // Renames the character map table ("cmap").
  const size_t tables = size_t{font[4]} << 8 | font[5];
  for (size_t i = 0; i < tables; ++i) {
    uint8_t* tag = font.data() + 12 + 16 * i;
    if (std::string(reinterpret_cast<char*>(tag), 4) == "cmap") tag[0] = 'x';
  }
  EXPECT_FALSE(Usable(font));
}

// Each damage inside the tables: FreeType reads every table within its bounds, and what
// it draws is text Dear ImGui's builder lays out readably within the sizes it handles, or
// the check names the damage's shape, at the sizes of both programs.
TEST(FontFile, EachDamagedFontIsRefusedForItsShape) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    for (const float pixels : {19.0f, 26.0f}) {
      const FontVerdict verdict = CheckFontFile(Bytes(c.bytes), pixels, kLatin1);
      EXPECT_EQ(verdict.fault, c.fault) << c.name << " at " << pixels << ": " << DescribeFontVerdict(verdict);
    }
  }
  for (const std::string& scrambled : fixtures::ScrambledFonts(font, 20, 200)) Usable(Bytes(scrambled));
}

// The verdict names the character whose glyph is at fault: the first of the characters
// asked for, the German letters among the texts' characters.
TEST(FontFile, AGlyphsFaultNamesItsCharacter) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  constexpr GlyphRange kLettersAndAUmlaut[] = {{'A', 'Z'}, {0xC4, 0xC4}};
  const struct {
    const char* name;
    const char* verdict;
  } cases[] = {
      {"glyf-umlauts-far-above.ttf", "the glyph of U+00C4 reaches outside its line"},
      {"hhea-no-metrics.ttf", "the glyph of U+0041 advances by nothing, by far more than its ink or by more than two lines"},
      {"loca-past-glyf.ttf", "the glyph of U+0041 draws nothing"},
  };
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    for (const auto& expected : cases) {
      if (c.name != expected.name) continue;
      EXPECT_EQ(DescribeFontVerdict(CheckFontFile(Bytes(c.bytes), 26.0f, kLettersAndAUmlaut)), expected.verdict);
    }
  }
  EXPECT_EQ(DescribeFontVerdict({FontFault::kMissingGlyph}), "no glyph for the characters asked for");
}

TEST(FontFile, OnlyTheCharactersAskedForAreDrawn) {
  const std::vector<uint8_t> font = TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  constexpr GlyphRange kPrivateUse[] = {{0xE000, 0xE0FF}};
  EXPECT_FALSE(IsUsableFontFile(font, 26.0f, kPrivateUse)) << "DejaVu Sans has none of them";
  constexpr GlyphRange kControls[] = {{0x7F, 0x9F}, {'A', 'A'}};
  EXPECT_TRUE(IsUsableFontFile(font, 26.0f, kControls)) << "none for the control characters, which no text draws";
  EXPECT_FALSE(IsUsableFontFile(font, 26.0f, {})) << "no characters";
  EXPECT_FALSE(IsUsableFontFile(font, 0.0f, kLatin1)) << "no size";
}

TEST(FontFile, AFileAboveTheLimitIsNone) {
  std::vector<uint8_t> font = TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  font.resize(kMaxFontFileBytes);
  EXPECT_TRUE(Usable(font)) << "padding after the tables";
  font.push_back(0);
  EXPECT_FALSE(Usable(font));
}

}  // namespace
