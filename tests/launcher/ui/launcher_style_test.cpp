#include "ui/launcher_style.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

#include "fixtures/font_files.h"
#include "fixtures/temp_dir.h"

namespace {

// QZ7_TEST_FONT names a real TrueType font (DejaVu Sans). A damaged segoeui.ttf would
// fault inside Dear ImGui's font reader: it is left out and the built-in font stays.
TEST(LauncherFont, OnlyAUsableFontFileIsAdded) {
  fixtures::TempDir dir;
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u);
  for (const fixtures::NamedFile& c : fixtures::DamagedFontFiles(font)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fixtures::WriteFile(dir / c.name, c.bytes));
    ImFontAtlas atlas;
    EXPECT_FALSE(AddLauncherFontFile(&atlas, (dir / c.name).wstring(), 19.0f));
    EXPECT_EQ(atlas.Fonts.Size, 0);
    atlas.AddFontDefault();
    EXPECT_TRUE(atlas.Build());
  }
  ASSERT_TRUE(fixtures::WriteFile(dir / "segoeui.ttf", font));
  ImFontAtlas atlas;
  EXPECT_TRUE(AddLauncherFontFile(&atlas, (dir / "segoeui.ttf").wstring(), 19.0f));
  EXPECT_TRUE(atlas.Build());
  EXPECT_FALSE(AddLauncherFontFile(&atlas, (dir / "absent.ttf").wstring(), 19.0f));
}

}  // namespace
