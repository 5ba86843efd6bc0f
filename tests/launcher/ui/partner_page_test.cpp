/*
 * Clicks through the partner page, tab 3, and reads its two ini files back from the temporary
 * config folder. The page saves each click straight to its own file, so the tests also check that
 * the launcher's general `settingsDirty` flag stays off. Expected labels and ids both come from
 * rows of CustomizationCatalog.
 */
#include <string>

#include "formats/customization_catalog.h"
#include "shell/partner_files.h"
#include "ui_fixture.h"

namespace {

class PartnerPageTest : public PageTest {
 protected:
  PartnerPageTest() { ui.SetDisplaySize(ImVec2(900.0f, 1600.0f)); }  // the whole page

  std::filesystem::path Config(const char* name) const { return dir / "config" / name; }
  static std::string Label(size_t row) { return std::string(CustomizationCatalog[row].label); }
};

TEST_F(PartnerPageTest, CheckBoxesWriteTheStateFileAtOnce) {
  Open(3);
  // Opening the page writes nothing; the file appears with the first click.
  EXPECT_FALSE(std::filesystem::exists(Config("partner-active.ini")));
  ASSERT_TRUE(Click("Play as Bravo (AI partner is Alpha)"));
  PartnerActiveState saved;
  ASSERT_TRUE(LoadPartnerActiveState(saved, Config("partner-active.ini").wstring()));
  EXPECT_TRUE(saved.bravo);
  EXPECT_FALSE(saved.active);

  ASSERT_TRUE(Click("Use custom gear"));
  ASSERT_TRUE(LoadPartnerActiveState(saved, Config("partner-active.ini").wstring()));
  // The file holds both boxes, so the second click must carry the first one's state along.
  EXPECT_TRUE(saved.bravo);
  EXPECT_TRUE(saved.active);
  EXPECT_FALSE(app.settingsDirty);
}

TEST_F(PartnerPageTest, APickedItemIsWrittenAtOnceAlsoWhenItWasChosenAlready) {
  // The ids stand in the order mask, outfit, tattoo. Outfit 0 has no label to show, hence the "?"
  // below.
  app.partnerEquipment = {CustomizationCatalog[kCatalogFirstMask + 40].id, 0,
                          CustomizationCatalog[kCatalogFirstTattoo].id};
  Open(3);
  EXPECT_TRUE(ui.ShowsText("Selected: " + Label(kCatalogFirstMask + 40)));
  EXPECT_TRUE(ui.ShowsText("Selected: ?"));  // the game's own outfit
  ASSERT_TRUE(Click(Label(kCatalogFirstOutfit + 2)));
  PartnerEquipment saved;
  ASSERT_TRUE(LoadPartnerEquipment(saved, Config("partner-equipment.ini").wstring()));
  EXPECT_EQ(saved.mask, CustomizationCatalog[kCatalogFirstMask + 40].id);
  EXPECT_EQ(saved.outfit, CustomizationCatalog[kCatalogFirstOutfit + 2].id);
  EXPECT_EQ(saved.tattoo, CustomizationCatalog[kCatalogFirstTattoo].id);

  // With the file gone, its return proves that picking the mask already chosen writes again,
  // although no value changes.
  std::filesystem::remove(Config("partner-equipment.ini"));
  ASSERT_TRUE(Click(Label(kCatalogFirstMask + 40)));
  EXPECT_TRUE(std::filesystem::exists(Config("partner-equipment.ini")));
  EXPECT_FALSE(app.settingsDirty);
}

TEST_F(PartnerPageTest, AllSixtyFourMasksAreOffered) {
  Open(3);
  // Catalog rows are grouped by kind: the masks end right before kCatalogFirstOutfit, so the row
  // before it is the last mask, clicked below.
  for (size_t row = kCatalogFirstMask; row < kCatalogFirstOutfit; ++row) EXPECT_TRUE(ui.Shows(Label(row))) << row;
  ASSERT_TRUE(Click(Label(kCatalogFirstOutfit - 1)));
  EXPECT_EQ(app.partnerEquipment.mask, CustomizationCatalog[kCatalogFirstOutfit - 1].id);
}

TEST_F(PartnerPageTest, TheNoteOnPreviewPicturesShowsUntilThereAreSome) {
  Open(3);
  EXPECT_TRUE(ui.ShowsText("Preview pictures are made from your game files after the first-time setup."));
  // The count changes while the page is open, and the next frame alone must drop the note.
  app.iconsReady = 12;
  Frame();
  EXPECT_FALSE(ui.ShowsText("Preview pictures are made"));
}

TEST_F(PartnerPageTest, DrawnInGerman) {
  SetUiLanguage(0);
  Open(3);
  EXPECT_TRUE(ui.Shows("Als Bravo spielen (KI-Partner ist Alpha)"));
  EXPECT_TRUE(ui.Shows("Eigene Ausrüstung verwenden"));
  EXPECT_TRUE(ui.ShowsText("Ausrüstung des KI-Partners"));
  EXPECT_TRUE(ui.ShowsText("Maske"));
  EXPECT_TRUE(ui.ShowsText("Gewählt: ?"));
}

}  // namespace
