/*
 * Exercises the profiles page, tab 4: listing, creating, renaming, deleting and importing saves.
 * Most tests select a row first, because the buttons that act on a profile exist only while one is
 * selected. Creating, renaming and deleting write profiles.ini at once, so results are checked in
 * `app.profiles` and in the file. Imports go through the fake desktop's file dialog, whose answer
 * must be set before the click.
 */
#include <string>

#include "app/edit_buffer.h"
#include "shell/profiles_file.h"
#include "ui_fixture.h"

namespace {

namespace fs = std::filesystem;

class ProfilesPageTest : public PageTest {
 protected:
  // Anna and Ben occupy the player slots and Clara is free, which decides who can be deleted.
  // Clara's name has 18 bytes, three more than an edit field takes.
  ProfilesPageTest() {
    app.profiles = {{"pAAAAAAAA", "Anna", "B13FFFFFAAAAAAAA"},
                    {"pBBBBBBBB", "Ben", "B13FFFFFBBBBBBBB"},
                    {"pCCCCCCCC", "Clara Longname1234", "B13FFFFFCCCCCCCC"}};
    app.settings.slot1 = "pAAAAAAAA";
    app.settings.slot2 = "pBBBBBBBB";
  }
  fs::path ProfilesIni() const { return dir / "config" / "profiles.ini"; }
  std::vector<PlayerProfile> Saved() const {
    std::vector<PlayerProfile> saved;
    EXPECT_TRUE(LoadProfilesIni(saved, ProfilesIni().wstring()));
    return saved;
  }
  void Select(const char* name) {
    Open(4);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(Click(name));
  }
};

TEST_F(ProfilesPageTest, TheTableListsProfilesWithTheirSlots) {
  Open(4);
  const std::string& text = ui.text();
  for (const char* part : {"Name", "XUID", "Anna", "B13FFFFFAAAAAAAA", "Ben", "Clara Longname1234"}) {
    EXPECT_TRUE(ui.ShowsText(part)) << part;
  }
  // Text is recorded in drawing order, so a slot's name between two profile names belongs to the
  // row of the first.
  EXPECT_LT(text.find("Anna"), text.find("Player slot 1"));
  EXPECT_LT(text.find("Player slot 1"), text.find("Ben"));
  EXPECT_LT(text.find("Ben"), text.find("Player slot 2"));
  EXPECT_TRUE(ui.ShowsText("Save games: " + WideToUtf8(app.folders.profiles)));
  EXPECT_FALSE(ui.Shows("Rename"));  // nothing selected
}

TEST_F(ProfilesPageTest, SelectingARowFillsTheRenameFieldCutTo15Bytes) {
  app.profileMessage = "old message";
  Select("Clara Longname1234");
  EXPECT_EQ(app.selectedProfile, 2);
  EXPECT_STREQ(app.renameInput, "Clara Longname1");
  EXPECT_TRUE(app.profileMessage.empty());
  EXPECT_TRUE(ui.Shows("Rename"));
  EXPECT_TRUE(ui.Shows("Import save..."));
  EXPECT_TRUE(ui.Shows("Delete"));
}

TEST_F(ProfilesPageTest, NewProfileIsAppendedAndWrittenAtOnce) {
  // The flag does not hold back the write: creating a profile saves the list and clears it.
  app.keepProfilesFile = true;
  Open(4);
  // The button stays disabled while the name field is empty.
  EXPECT_FALSE(ui.IsEnabled("New profile"));
  ASSERT_TRUE(Type("##new", "Dora"));
  EXPECT_TRUE(ui.IsEnabled("New profile"));
  ASSERT_TRUE(Click("New profile"));
  ASSERT_EQ(app.profiles.size(), 4u);
  EXPECT_EQ(app.profiles.back().name, "Dora");
  EXPECT_STREQ(app.newProfileName, "");
  EXPECT_EQ(Saved().size(), 4u);
  EXPECT_FALSE(app.keepProfilesFile);
  // The field takes at most 15 bytes.
  ASSERT_TRUE(Type("##new", "ABCDEFGHIJKLMNOPQRST"));
  EXPECT_STREQ(app.newProfileName, "ABCDEFGHIJKLMNO");
}

TEST_F(ProfilesPageTest, RenameKeepsTheNameWhenNothingUsableIsLeft) {
  Select("Ben");
  // Every character here is one that renaming strips, so nothing remains and the old name stays.
  // The file is written all the same; removing it makes the next check read a new one.
  SetEditBuffer(app.renameInput, ";|;|");
  ASSERT_TRUE(Click("Rename"));
  EXPECT_EQ(app.profiles[1].name, "Ben");
  ASSERT_TRUE(fs::exists(ProfilesIni()));
  fs::remove(ProfilesIni());

  // The typed "a" goes to the end, giving "B|e;rta", and stripping "|" and ";" leaves "Berta".
  SetEditBuffer(app.renameInput, "B|e;rt");
  ASSERT_TRUE(Type("##rename", "a"));
  ASSERT_TRUE(Click("Rename"));
  EXPECT_EQ(app.profiles[1].name, "Berta");
  EXPECT_EQ(Saved()[1].name, "Berta");
}

TEST_F(ProfilesPageTest, ProfilesInAPlayerSlotCannotBeDeleted) {
  fs::remove(ProfilesIni());  // written by the first start
  for (const char* name : {"Anna", "Ben"}) {
    Select(name);
    ASSERT_TRUE(Click("Delete"));
    EXPECT_EQ(app.profiles.size(), 3u) << name;
    EXPECT_EQ(app.profileMessage, "Profile is in use and cannot be deleted.");
    Frame();
    EXPECT_TRUE(ui.ShowsText("Profile is in use and cannot be deleted."));
  }
  // Neither refused deletion may have written the list.
  EXPECT_FALSE(fs::exists(ProfilesIni()));

  Select("Clara Longname1234");
  ASSERT_TRUE(Click("Delete"));
  ASSERT_EQ(app.profiles.size(), 2u);
  // Clara was index 2, which lies past the end of the two remaining profiles, so the selection has
  // to be dropped.
  EXPECT_EQ(app.selectedProfile, -1);
  EXPECT_EQ(app.profileMessage, "The save games stay in the profiles folder.");
  EXPECT_EQ(Saved().size(), 2u);
  Frame();
  EXPECT_FALSE(ui.Shows("Delete"));
}

TEST_F(ProfilesPageTest, ImportAsksForTheSaveAndShowsTheResult) {
  Select("Ben");
  desktop.SetDialogAnswer(std::nullopt);
  ASSERT_TRUE(Click("Import save..."));
  ASSERT_EQ(desktop.dialogCalls().size(), 1u);
  // The length is given because the text contains zeros, at the first of which the constructor
  // would otherwise stop: 16 + 16 + 4 + 4 units with their zeros, plus the closing one, make 41.
  EXPECT_EQ(desktop.dialogCalls()[0].filter, std::wstring(L"PROFILE_OPTIONS\0PROFILE_OPTIONS\0*.*\0*.*\0\0", 41));
  EXPECT_EQ(desktop.dialogCalls()[0].title,
            L"PROFILE_OPTIONS (...\\5D2C07F3\\00000001\\PROFILE_OPTIONS\\PROFILE_OPTIONS)");
  EXPECT_TRUE(app.profileMessage.empty());

  const fs::path save = dir / "elsewhere" / "PROFILE_OPTIONS";
  fs::create_directories(save.parent_path());
  ASSERT_TRUE(fixtures::WriteFile(save, "save bytes"));
  desktop.SetDialogAnswer(save.wstring());
  ASSERT_TRUE(Click("Import save..."));
  EXPECT_EQ(app.profileMessage, "Save imported for Ben");
  // The copy lands in a folder named after Ben's XUID, not his profile id or name.
  EXPECT_EQ(fixtures::ReadFile(dir / "profiles" / "B13FFFFFBBBBBBBB" / "5D2C07F3" / "00000001" / "PROFILE_OPTIONS" /
                               "PROFILE_OPTIONS"),
            "save bytes");

  desktop.SetDialogAnswer((dir / "gone").wstring());
  SetUiLanguage(0);
  // Click looks the item up in the last frame, so the German label must be drawn once before it
  // can be clicked.
  Frame();
  ASSERT_TRUE(Click("Spielstand importieren..."));
  // Only the lead-in is translated; the reason stays in English.
  EXPECT_EQ(app.profileMessage, "Import fehlgeschlagen: PROFILE_OPTIONS not found");
}

TEST_F(ProfilesPageTest, ImportTellsWhereASaveComesFrom) {
  Select("Ben");
  ASSERT_TRUE(ui.Hover("Import save...", draw));
  // Four more frames give the tooltip 0.2 s with the mouse at rest.
  Frames(4);
  EXPECT_TRUE(ui.ShowsText("content\\<XUID>\\5D2C07F3\\00000001\\PROFILE_OPTIONS"));
  EXPECT_TRUE(ui.ShowsText("The old save is kept as .bak."));
}

TEST_F(ProfilesPageTest, DrawnInGerman) {
  SetUiLanguage(0);
  // Profile names are not translated, so rows are found by the same name in either language.
  Select("Anna");
  for (const char* item : {"Neues Profil", "Umbenennen", "Spielstand importieren...", "Löschen"}) {
    EXPECT_TRUE(ui.Shows(item)) << item;
  }
  EXPECT_TRUE(ui.ShowsText("Spielerplatz 1"));
  EXPECT_TRUE(ui.ShowsText("Spielstände: "));
}

}  // namespace
