#include "ui/launcher_style.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "fixtures/font_files.h"
#include "formats/font_file.h"
#include "shell/thumbnails.h"
#include "fixtures/temp_dir.h"

namespace {

// The atlas is built with one font that has glyphs: the file's or the built-in one.
void ExpectBuiltWithOneFont(const ImFontAtlas& atlas) {
  EXPECT_NE(atlas.TexPixelsAlpha8, nullptr);
  ASSERT_EQ(atlas.Fonts.Size, 1);
  EXPECT_TRUE(atlas.Fonts[0]->IsLoaded());
  EXPECT_GT(atlas.Fonts[0]->Glyphs.Size, 0);
}

// QZ7_TEST_FONT names a real TrueType font (DejaVu Sans). A segoeui.ttf that Dear
// ImGui's builder cannot draw readable text with is left out and the built-in font is
// built instead.
TEST(LauncherFont, OnlyAUsableFontFileIsAdded) {
  fixtures::TempDir dir;
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u);
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fixtures::WriteFile(dir / c.name, c.bytes));
    ImFontAtlas atlas;
    EXPECT_EQ(AddLauncherFontFile(&atlas, (dir / c.name).wstring(), 19.0f), c.fault == FontFault::kNone);
    ExpectBuiltWithOneFont(atlas);
  }
  ASSERT_TRUE(fixtures::WriteFile(dir / "segoeui.ttf", font));
  ImFontAtlas atlas;
  EXPECT_TRUE(AddLauncherFontFile(&atlas, (dir / "segoeui.ttf").wstring(), 19.0f));
  ExpectBuiltWithOneFont(atlas);
  EXPECT_EQ(atlas.Fonts[0]->FontSize, 19.0f);
  ImFontAtlas without;
  EXPECT_FALSE(AddLauncherFontFile(&without, (dir / "absent.ttf").wstring(), 19.0f));
  ExpectBuiltWithOneFont(without);
}

// A file larger than any font is refused before it is read; one byte less is read.
TEST(LauncherFont, AFileAboveTheLimitIsNotRead) {
  fixtures::TempDir dir;
  std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u);
  font.resize(kMaxFontFileBytes);
  ASSERT_TRUE(fixtures::WriteFile(dir / "at-limit.ttf", font));
  font.push_back('\0');
  ASSERT_TRUE(fixtures::WriteFile(dir / "above-limit.ttf", font));
  std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(ReadFileBytes((dir / "above-limit.ttf").wstring(), kMaxFontFileBytes, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3})) << "left unchanged";
  ASSERT_TRUE(ReadFileBytes((dir / "at-limit.ttf").wstring(), kMaxFontFileBytes, bytes));
  EXPECT_EQ(bytes.size(), kMaxFontFileBytes);
  ImFontAtlas above;
  EXPECT_FALSE(AddLauncherFontFile(&above, (dir / "above-limit.ttf").wstring(), 19.0f));
  ExpectBuiltWithOneFont(above);
  ImFontAtlas at;
  EXPECT_TRUE(AddLauncherFontFile(&at, (dir / "at-limit.ttf").wstring(), 19.0f));
}

}  // namespace
