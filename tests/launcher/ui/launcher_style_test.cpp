#include "ui/launcher_style.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <string>

#include "fixtures/temp_dir.h"

namespace {

// QZ7_TEST_FONT names a real TrueType font (DejaVu Sans). A damaged segoeui.ttf would
// fault inside Dear ImGui's font reader: it is left out and the built-in font stays.
TEST(LauncherFont, OnlyAUsableFontFileIsAdded) {
  fixtures::TempDir dir;
  const std::string font = fixtures::ReadFile(std::getenv("QZ7_TEST_FONT"));
  ASSERT_GT(font.size(), 1000u);
  const struct {
    const char* name;
    std::string bytes;
    bool added;
  } cases[] = {{"empty.ttf", "", false},
               {"text.ttf", "This is not a font.\r\n", false},
               {"truncated.ttf", font.substr(0, font.size() / 2), false},
               {"segoeui.ttf", font, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fixtures::WriteFile(dir / c.name, c.bytes));
    ImFontAtlas atlas;
    EXPECT_EQ(AddLauncherFontFile(&atlas, (dir / c.name).wstring(), 19.0f), c.added);
    EXPECT_EQ(atlas.Fonts.Size, c.added ? 1 : 0);
    if (!c.added) atlas.AddFontDefault();
    EXPECT_TRUE(atlas.Build());
  }
  ImFontAtlas atlas;
  EXPECT_FALSE(AddLauncherFontFile(&atlas, (dir / "absent.ttf").wstring(), 19.0f));
}

}  // namespace
