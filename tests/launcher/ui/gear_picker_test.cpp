/*
 * Checks the gear picker's grid arithmetic on plain numbers first, then the grid itself as drawn
 * by a headless interface. The fixture's Picker makes a draw function that opens a window of a
 * given width, draws a range of catalog rows and notes the content width and the clicks. The tests
 * run it for one or more frames and read back the positions, sizes and texts of the items.
 * Expected sizes are worked out from the current font and style, so they follow a change of
 * either.
 */
#include "ui/gear_picker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/app.h"
#include "fixtures/temp_dir.h"
#include "formats/customization_catalog.h"
#include "fixtures/texture_builder.h"
#include "headless_ui.h"
#include "ui/imgui_compat.h"
#include "ui/text_tiles.h"
#include "text/ui_text.h"

namespace {

TEST(GearGridColumns, AsManyButtonsAsFitWithTheirPaddingAndSpacing) {
  // Each button takes 2 x 8 + 50 + 10 = 76 of the width; the last one needs no spacing.
  struct Case {
    float width;
    int columns;
  };
  // n buttons need n x 76 - 10: 142 for two, 218 for three, 750 for ten. Widths of 141 and 217.9
  // just miss the next column. One button needs 66, but 0, 65 and even a negative width still give
  // one column, so the result can serve as a divisor.
  const Case cases[] = {{0.0f, 1}, {65.0f, 1}, {141.0f, 1}, {142.0f, 2}, {217.9f, 2}, {218.0f, 3}, {750.0f, 10}};
  for (const Case& c : cases) EXPECT_EQ(GearGridColumns(c.width, 10.0f, 8.0f, 50.0f), c.columns) << c.width;
  EXPECT_EQ(GearGridColumns(-40.0f, 10.0f, 8.0f, 50.0f), 1);
}

TEST(ThumbnailDisplayHeight, KeepsThePicturesAspectRatio) {
  // The height is the shown width times picture height over picture width: 80 x 64 / 128 = 40.
  EXPECT_FLOAT_EQ(ThumbnailDisplayHeight(128, 64, 80.0f), 40.0f);
  EXPECT_FLOAT_EQ(ThumbnailDisplayHeight(64, 128, 80.0f), 160.0f);
  EXPECT_FLOAT_EQ(ThumbnailDisplayHeight(100, 100, 54.6f), 54.6f);
}

// The outfit grid in a window whose content is `contentWidth` wide.
class GearPickerTest : public testing::Test {
 protected:
  GearPickerTest() {
    SetUiLanguage(1);
    ui.SetDisplaySize(ImVec2(1300.0f, 2200.0f));  // no scroll bar, even with one column
  }
  ~GearPickerTest() override { SetUiLanguage(0); }

  // The window is `windowWidth` wide; `contentWidth_` is what it leaves to the grid.
  headless::Ui::Draw Picker(float windowWidth, size_t firstRow, size_t rowCount) {
    // The function keeps a pointer to the fixture and copies of the other arguments, so it can be
    // run for many frames but must not outlive the test.
    return [this, windowWidth, firstRow, rowCount] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(windowWidth, 2200.0f));
      ImGui::Begin("##picker", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
      // Read before the grid is drawn, while the whole content width is still available.
      contentWidth_ = ImGui::GetContentRegionAvail().x;
      if (DrawGearPicker(app, "Outfit", selected, firstRow, rowCount)) ++clicks;
      ImGui::End();
    };
  }
  static std::string Label(size_t row) { return std::string(CustomizationCatalog[row].label); }

  // The order matters: app is built from dir's path, so dir must be declared first, and it is then
  // also destroyed after app.
  fixtures::TempDir dir;
  App app{FolderLayoutForRoot(dir.path().wstring())};
  headless::Ui ui;
  uint32_t selected = 0;
  int clicks = 0;
  float contentWidth_ = 0.0f;
};

TEST_F(GearPickerTest, ItemsWithoutPicturesAreTextButtonsTriedOnce) {
  // A picture that appears after the first request is not picked up.
  const CustomizationItem& late = CustomizationCatalog[kCatalogFirstOutfit + 3];
  const auto draw = Picker(600.0f, kCatalogFirstOutfit, kCatalogOutfitCount);
  ui.Frame(draw);
  // The first frame leaves one entry for each item drawn, even though no picture exists. That
  // entry is what keeps the later frames from trying again.
  EXPECT_EQ(app.thumbnails.size(), kCatalogOutfitCount);
  ASSERT_TRUE(fixtures::WriteSolidPng(dir / "game" / "icons" / (std::to_string(late.id) + ".png"), 16, 16,
                                      {0x80, 0x80, 0x80, 0xFF}));
  ui.Frames(2, draw);
  EXPECT_EQ(app.thumbnails.size(), kCatalogOutfitCount);
  for (const auto& [id, entry] : app.thumbnails) EXPECT_FALSE(entry.view) << id;

  // Each text button is as large as a square picture button with its frame padding.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float edge = ImGui::GetFontSize() * 4.2f;
  // The outfits end where the tattoos begin, so this covers just the rows that were asked for.
  for (size_t row = kCatalogFirstOutfit; row < kCatalogFirstTattoo; ++row) {
    const headless::Item* button = ui.Find(Label(row));
    ASSERT_NE(button, nullptr) << row;
    EXPECT_FLOAT_EQ(button->max.x - button->min.x, edge + 2.0f * style.FramePadding.x) << row;
    EXPECT_FLOAT_EQ(button->max.y - button->min.y, edge + 2.0f * style.FramePadding.y) << row;
  }
  EXPECT_FALSE(ui.Shows(Label(kCatalogFirstTattoo)));
  EXPECT_TRUE(ui.clashes().empty());
}

TEST_F(GearPickerTest, EveryTextTileShowsItsWholeLabelInsideItsPadding) {
  // A frame has to be drawn first, because the font size and the text measuring below need the
  // current font that a frame sets. The loop then goes through the whole catalog, not only the
  // masks drawn here.
  ui.Frame(Picker(600.0f, kCatalogFirstMask, kCatalogMaskCount));
  const ImGuiStyle& style = ImGui::GetStyle();
  // The room for text is the tile less the padding on both sides.
  const float inner = TextTileSize(ImGui::GetFontSize() * 4.2f, style.FramePadding).x - 2.0f * style.FramePadding.x;
  const float height = TextTileSize(ImGui::GetFontSize() * 4.2f, style.FramePadding).y - 2.0f * style.FramePadding.y;
  for (const CustomizationItem& item : CustomizationCatalog) {
    const std::vector<std::string_view> lines = WrapLabel(item.label, inner);
    std::string joined;
    for (std::string_view line : lines) {
      EXPECT_LE(ImGui::CalcTextSize(line.data(), line.data() + line.size()).x, inner) << item.label;
      // Wrapping drops the blank at which it breaks, so joining the lines with single blanks must
      // give the label back exactly.
      joined += (joined.empty() ? "" : " ") + std::string(line);
    }
    EXPECT_EQ(joined, item.label);
    EXPECT_LE(ImGui::GetFontSize() * static_cast<float>(lines.size()), height) << item.label;
  }
  // A word wider than the tile alone is broken inside; nothing is lost.
  const std::vector<std::string_view> broken = WrapLabel("Superlongwordwithoutblanks", inner);
  ASSERT_GE(broken.size(), 2u);
  std::string rejoined;
  // Joined without blanks this time, since the breaks fall inside a word and no blank was dropped.
  for (std::string_view line : broken) rejoined += line;
  EXPECT_EQ(rejoined, "Superlongwordwithoutblanks");
}

TEST_F(GearPickerTest, TextAndSquarePictureTilesTakeTheSameSpace) {
  // A row as the grid draws it: a square picture, then a text tile, so mixed rows keep
  // their columns.
  const std::string label = Label(kCatalogFirstOutfit);
  float edge = 0.0f;
  ui.Frame([&] {
    ImGui::Begin("##row");
    edge = ImGui::GetFontSize() * 4.2f;
    ImageButtonWithId("##g", reinterpret_cast<ImTextureID>(uintptr_t{1}), ImVec2(edge, edge));
    ImGui::SameLine();
    // An image button is its picture plus the frame padding on each side; TextTileSize has to add
    // the same padding to the edge for the two to match.
    WrappedLabelButton(label.c_str(), TextTileSize(edge, ImGui::GetStyle().FramePadding));
    ImGui::End();
  });
  const headless::Item* picture = ui.Find("##g");
  const headless::Item* text = ui.Find(label);
  ASSERT_NE(picture, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_FLOAT_EQ(text->max.x - text->min.x, picture->max.x - picture->min.x);
  EXPECT_FLOAT_EQ(text->max.y - text->min.y, picture->max.y - picture->min.y);
  EXPECT_FLOAT_EQ(text->min.y, picture->min.y);
}

TEST_F(GearPickerTest, LinesEndAfterEveryNthButton) {
  const ImGuiStyle& style = ImGui::GetStyle();
  ui.Frame(Picker(400.0f, kCatalogFirstOutfit, kCatalogOutfitCount));
  // What the window itself takes from its width, measured once at 400. Adding it to a wanted
  // content width gives the window width to ask for.
  const float margins = 400.0f - contentWidth_;
  const float edge = ImGui::GetFontSize() * 4.2f;
  const float step = 2.0f * style.FramePadding.x + edge + style.ItemSpacing.x;
  for (int columns : {1, 2, 4, 7}) {
    // Just enough width for the columns; a little less gives one column fewer (windows
    // have whole-pixel sizes).
    const float enough = columns * step - style.ItemSpacing.x;
    // The quarter pixel keeps both widths off the exact limit: should `enough` be 300, they are
    // 301 and 299. Without it, both would be 300 and the narrower case would be lost.
    for (float width : {std::ceil(enough + 0.25f), std::floor(enough - 0.25f)}) {
      // One column is the least there is, so the narrower window still has one when `columns` is
      // 1.
      const int expected = width < enough && columns > 1 ? columns - 1 : columns;
      headless::Ui fresh;
      fresh.SetDisplaySize(ImVec2(1300.0f, 2200.0f));
      fresh.Frames(2, Picker(width + margins, kCatalogFirstOutfit, kCatalogOutfitCount));
      ASSERT_FLOAT_EQ(contentWidth_, width);
      for (size_t i = 1; i <= kCatalogOutfitCount; ++i) {
        const headless::Item* button = fresh.Find(Label(kCatalogFirstOutfit + i - 1));
        const headless::Item* first = fresh.Find(Label(kCatalogFirstOutfit));
        ASSERT_NE(button, nullptr);
        // With 4 columns, button 5 has (5 - 1) % 4 = 0 and must start a line: at the first
        // button's x and below button 4. Button 4 has column 3 and must do neither. Comparing with
        // `column == 0` checks both directions, so a break that is too early fails like one that
        // is missing.
        const size_t column = (i - 1) % static_cast<size_t>(expected);
        EXPECT_EQ(button->min.x == first->min.x, column == 0) << "width " << width << " button " << i;
        if (i > 1) {
          const headless::Item* before = fresh.Find(Label(kCatalogFirstOutfit + i - 2));
          EXPECT_EQ(button->min.y > before->min.y, column == 0) << "width " << width << " button " << i;
        }
      }
    }
  }
}

TEST_F(GearPickerTest, AClickSelectsAlsoTheSelectedItem) {
  const auto draw = Picker(600.0f, kCatalogFirstTattoo, kCatalogTattooCount);
  ui.Frame(draw);
  // `selected` starts at 0, which matches no tattoo, so the line shows a question mark instead of
  // a label.
  EXPECT_TRUE(ui.ShowsText("Selected: ?"));
  const size_t row = kCatalogFirstTattoo + 5;
  ASSERT_TRUE(ui.Click(Label(row), draw));
  EXPECT_EQ(selected, CustomizationCatalog[row].id);
  EXPECT_EQ(clicks, 1);
  ui.MoveMouseAway(draw);  // the hovered button's tooltip would end the logged text
  EXPECT_TRUE(ui.ShowsText("Selected: " + Label(row)));
  // Clicking the item that is already selected changes nothing in `selected`, but the picker still
  // reports the click, so the count goes up to 2.
  ASSERT_TRUE(ui.Click(Label(row), draw));
  EXPECT_EQ(selected, CustomizationCatalog[row].id);
  EXPECT_EQ(clicks, 2);

  ASSERT_TRUE(ui.Hover(Label(row + 1), draw));
  EXPECT_TRUE(ui.ShowsText(Label(row + 1)));

  selected = 12345;  // not in the group
  SetUiLanguage(0);
  // Moving the mouse away also draws again, which is what brings the new selection and language
  // onto the screen.
  ui.MoveMouseAway(draw);
  EXPECT_TRUE(ui.ShowsText("Gewählt: ?"));
}

TEST_F(GearPickerTest, TheMaskGridDrawsAllItsRows) {
  const auto draw = Picker(1200.0f, kCatalogFirstMask, kCatalogMaskCount);
  ui.Frame(draw);
  // The masks end where the outfits begin. The entry count below shows that pictures are looked up
  // only for the rows drawn, not for the whole catalog.
  for (size_t row = kCatalogFirstMask; row < kCatalogFirstOutfit; ++row) EXPECT_TRUE(ui.Shows(Label(row))) << row;
  EXPECT_FALSE(ui.Shows(Label(kCatalogFirstOutfit)));
  EXPECT_EQ(app.thumbnails.size(), kCatalogMaskCount);
}

}  // namespace
