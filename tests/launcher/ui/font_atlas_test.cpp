#include "ui/font_atlas.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/font_files.h"
#include "launcher/ui/text_readability.h"
#include "text/ui_text.h"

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

// The launcher's texts, in German and English, and a line of every character the
// programs' texts use (a profile's name may hold any of them).
const std::vector<std::string>& LauncherTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all = {"!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~ ÄÖÜäöüß"};
    for (const int language : {0, 1}) {
      SetUiLanguage(language);
      for (unsigned id = 0; std::string_view(UiText(id)) != "?"; ++id) all.push_back(UiText(id));
    }
    SetUiLanguage(0);
    return all;
  }();
  return texts;
}

// The first of the launcher's texts `font` draws unreadably (beside Dear ImGui's default
// font); empty when it draws them all readably.
std::string FirstUnreadable(const ImFont& font) {
  static ImFontAtlas reference;
  if (!reference.IsBuilt()) {
    reference.AddFontDefault();
    reference.Build();
  }
  for (const std::string& text : LauncherTexts()) {
    if (std::string why = UnreadableText(font, *reference.Fonts[0], text); !why.empty()) return why;
  }
  return {};
}

// Added beside the default font at 26 pixels, as the game host adds its menu font, and
// alone at 19, as the launcher adds its font: a font is added only when the check finds
// no fault, and then draws every text readably; the atlas is built either way.
void ExpectAddedOnlyWhenReadable(const std::string& bytes, const FontFault* fault) {
  ImFontAtlas beside;
  beside.AddFontDefault();
  const AddedFont host = AddFontAndBuild(&beside, Bytes(bytes), 26.0f, kLatin1);
  ImFontAtlas alone;
  const AddedFont launcher = AddFontAndBuild(&alone, Bytes(bytes), 19.0f, nullptr);
  for (const AddedFont* added : {&host, &launcher}) {
    if (fault != nullptr) {
      EXPECT_EQ(added->verdict.fault, *fault);
      EXPECT_EQ(added->font != nullptr, *fault == FontFault::kNone);
    }
    EXPECT_EQ(added->refusal.empty(), added->font != nullptr) << added->refusal;
    if (added->font != nullptr) {
      EXPECT_EQ(FirstUnreadable(*added->font), "");
    }
  }
  ExpectBuilt(beside, host.font != nullptr ? 2 : 1);
  if (host.font != nullptr) {
    EXPECT_EQ(beside.Fonts[1], host.font);
  }
  ExpectBuilt(alone, 1);
}

TEST(FontAtlas, ADamagedFontIsAddedOnlyWhenItDrawsReadableText) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    SCOPED_TRACE(c.name);
    ExpectAddedOnlyWhenReadable(c.bytes, &c.fault);
  }
}

// Fonts damaged at random in the tables the drawing reads: each is refused or readable.
TEST(FontAtlas, ARandomlyDamagedFontIsRefusedOrDrawsReadableText) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const fixtures::FontDamage& damaged : fixtures::RandomlyDamagedFonts(font, 300)) {
    SCOPED_TRACE(damaged.what);
    ExpectAddedOnlyWhenReadable(damaged.bytes, nullptr);
  }
}

// What the check refuses for its line, advances or glyphs, the builder would draw
// unreadably: blank, piled up, scattered, tiny, small or giant glyphs. (Left out: fonts without
// glyphs, which the builder does not handle, and those whose lines are a unit or a
// sixteenth of an em high, whose glyphs overrun its buffers.)
TEST(FontAtlas, WhatTheCheckRefusesTheBuilderWouldDrawUnreadably) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  int drawn = 0;
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    const bool shown = c.fault == FontFault::kLine || c.fault == FontFault::kBlankGlyph ||
                       c.fault == FontFault::kAdvance || c.fault == FontFault::kOutsideLine ||
                       c.fault == FontFault::kSmallLetters;
    if (!shown || c.name == "hhea-tiny-lines.ttf" || c.name == "hhea-short-lines.ttf") continue;
    SCOPED_TRACE(c.name);
    ImFontAtlas atlas;
    void* data = IM_ALLOC(c.bytes.size());
    std::memcpy(data, c.bytes.data(), c.bytes.size());
    ImFont* added = atlas.AddFontFromMemoryTTF(data, static_cast<int>(c.bytes.size()), 26.0f, nullptr, kLatin1);
    if (!atlas.Build()) continue;
    EXPECT_NE(FirstUnreadable(*added), "");
    ++drawn;
  }
  EXPECT_GE(drawn, 15);
}

TEST(FontAtlas, ScrambledFontsLeaveTheAtlasBuilt) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const std::string& scrambled : fixtures::ScrambledFonts(font, 20, 200)) {
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    const bool added = AddFontAndBuild(&atlas, Bytes(scrambled), 26.0f, kLatin1).font != nullptr;
    ExpectBuilt(atlas, added ? 2 : 1);
  }
}

TEST(FontAtlas, AWholeFontIsAddedAndBuilt) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  ImFontAtlas atlas;
  atlas.AddFontDefault();
  ImFont* added = AddFontAndBuild(&atlas, Bytes(font), 26.0f, kLatin1).font;
  ASSERT_NE(added, nullptr);
  ExpectBuilt(atlas, 2);
  EXPECT_EQ(added->FontSize, 26.0f);
  EXPECT_NE(added->FindGlyphNoFallback(0xE4), nullptr) << "a-umlaut";
  EXPECT_EQ(added->FindGlyphNoFallback(0x100), nullptr) << "past Latin-1";
  EXPECT_EQ(FirstUnreadable(*added), "");
}

// One glyph larger than the builder's glyph buffer, and many glyphs taller together than
// its texture: the font is refused before the builder draws it.
TEST(FontAtlas, GlyphsTooLargeForTheBuilderLeaveTheFontOut) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  const struct {
    const char* what;
    std::string bytes;
    float pixels;
    ImWchar ranges[3];
    bool added;
  } cases[] = {
      {"A-umlaut some 280 pixels high", fixtures::WithLineHeight(font, 1700), 256.0f, {0xC4, 0xC4, 0}, false},
      {"A alone some 225 pixels high", fixtures::WithLineHeight(font, 1700), 256.0f, {'A', 'A', 0}, true},
      {"Latin-1 at 200 pixels each", font, 200.0f, {0x20, 0xFF, 0}, false},
      {"A alone at 200 pixels", font, 200.0f, {'A', 'A', 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    const AddedFont added = AddFontAndBuild(&atlas, Bytes(c.bytes), c.pixels, c.ranges);
    EXPECT_EQ(added.font != nullptr, c.added);
    EXPECT_EQ(added.verdict.fault, c.added ? FontFault::kNone : FontFault::kTooLarge);
    ExpectBuilt(atlas, c.added ? 2 : 1);
  }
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
  const AddedFont added = AddFontAndBuild(&atlas, Bytes(font), 26.0f, kLatin1);
  EXPECT_EQ(added.font, nullptr);
  EXPECT_EQ(added.refusal, "the font atlas cannot be built with it");
  ExpectBuilt(atlas, 1);
  EXPECT_EQ(atlas.ConfigData.Size, 1);
}

// The program's layout check sees the built font; its refusal leaves the font out.
TEST(FontAtlas, AFontTheLayoutRefusesIsLeftOut) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const bool fits : {true, false}) {
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    float seen_size = 0.0f;
    const AddedFont added = AddFontAndBuild(&atlas, Bytes(font), 26.0f, kLatin1, [&](const ImFont& built) {
      seen_size = built.FontSize;
      EXPECT_NE(built.FindGlyphNoFallback('A'), nullptr);
      return fits ? std::string() : std::string("too wide");
    });
    EXPECT_EQ(seen_size, 26.0f);
    EXPECT_EQ(added.font != nullptr, fits);
    EXPECT_EQ(added.refusal, fits ? "" : "too wide");
    ExpectBuilt(atlas, fits ? 2 : 1);
  }
}

}  // namespace
