#include "ui/font_atlas.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "fixtures/font_files.h"

// QZ7_TEST_FONT names a real TrueType font (DejaVu Sans).

namespace {

constexpr ImWchar kLatin1[] = {0x0020, 0x00FF, 0};

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Built, with `fonts` fonts, each with glyphs.
void ExpectBuilt(const ImFontAtlas& atlas, int fonts) {
  EXPECT_TRUE(atlas.IsBuilt());
  EXPECT_NE(atlas.TexPixelsAlpha8, nullptr);
  ASSERT_EQ(atlas.Fonts.Size, fonts);
  for (const ImFont* font : atlas.Fonts) {
    EXPECT_TRUE(font->IsLoaded());
    EXPECT_GT(font->Glyphs.Size, 0);
    EXPECT_NE(font->FallbackGlyph, nullptr);
  }
}

// Beside the default font, as the game host adds its menu font; alone, as the launcher
// adds its font: a font the builder cannot draw leaves the atlas built without it.
TEST(FontAtlas, ADamagedFontLeavesTheAtlasBuiltWithoutIt) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    SCOPED_TRACE(c.name);
    ImFontAtlas beside;
    beside.AddFontDefault();
    ImFont* added = AddFontAndBuild(&beside, Bytes(c.bytes), 26.0f, kLatin1);
    EXPECT_EQ(added != nullptr, c.drawable);
    ExpectBuilt(beside, c.drawable ? 2 : 1);
    if (added != nullptr) {
      EXPECT_EQ(beside.Fonts[1], added);
    }

    ImFontAtlas alone;
    EXPECT_EQ(AddFontAndBuild(&alone, Bytes(c.bytes), 19.0f, nullptr) != nullptr, c.drawable);
    ExpectBuilt(alone, 1);
  }
}

TEST(FontAtlas, ScrambledFontsLeaveTheAtlasBuilt) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const std::string& scrambled : fixtures::ScrambledFonts(font, 20, 200)) {
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    const bool added = AddFontAndBuild(&atlas, Bytes(scrambled), 26.0f, kLatin1) != nullptr;
    ExpectBuilt(atlas, added ? 2 : 1);
  }
}

TEST(FontAtlas, AWholeFontIsAddedAndBuilt) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  ImFontAtlas atlas;
  atlas.AddFontDefault();
  ImFont* added = AddFontAndBuild(&atlas, Bytes(font), 26.0f, kLatin1);
  ASSERT_NE(added, nullptr);
  ExpectBuilt(atlas, 2);
  EXPECT_EQ(added->FontSize, 26.0f);
  EXPECT_NE(added->FindGlyphNoFallback(0xE4), nullptr) << "a-umlaut";
  EXPECT_EQ(added->FindGlyphNoFallback(0x100), nullptr) << "past Latin-1";
}

// One glyph larger than the builder's glyph buffer, and many glyphs taller together than
// its texture: the font is refused before the builder draws it.
TEST(FontAtlas, GlyphsTooLargeForTheBuilderLeaveTheFontOut) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  const struct {
    const char* what;
    uint16_t line;
    ImWchar ranges[3];
  } cases[] = {
      {"'A' some 600 pixels high", 64, {'A', 'A', 0}},
      {"Latin-1 at some 150 pixels each", 400, {0x20, 0xFF, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    EXPECT_EQ(AddFontAndBuild(&atlas, Bytes(fixtures::WithLineHeight(font, c.line)), 26.0f, c.ranges), nullptr);
    ExpectBuilt(atlas, 1);
  }
  ImFontAtlas atlas;
  EXPECT_NE(AddFontAndBuild(&atlas, Bytes(fixtures::WithLineHeight(font, 400)), 26.0f, cases[0].ranges), nullptr)
      << "'A' alone at some 150 pixels";
}

// A builder that draws the atlas only while it holds one font.
bool BuildOneFontOnly(ImFontAtlas* atlas) {
  return atlas->ConfigData.Size == 1 && ImGuiFreeType::GetBuilderForFreeType()->FontBuilder_Build(atlas);
}

TEST(FontAtlas, AFailedBuildIsBuiltAgainWithoutTheFont) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  ImFontBuilderIO failing{};
  failing.FontBuilder_Build = BuildOneFontOnly;
  ImFontAtlas atlas;
  atlas.FontBuilderIO = &failing;
  atlas.AddFontDefault();
  EXPECT_EQ(AddFontAndBuild(&atlas, Bytes(font), 26.0f, kLatin1), nullptr);
  ExpectBuilt(atlas, 1);
  EXPECT_EQ(atlas.ConfigData.Size, 1);
}

}  // namespace
