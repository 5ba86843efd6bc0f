/*
 * Drives the settings page through headless frames: a test sets up the App, opens tab 1, clicks
 * widgets by their visible labels and then looks at the App's state. Picks land in app.settings,
 * the bindings document or the quality-of-life lines, and set the shared settingsDirty flag.
 * Nothing is looked for on disk until Save has been clicked, after which the files are read back
 * from the test's temporary folder. Labels follow the interface language, so a test that switches
 * it has to use the other language's labels from then on.
 */
#include "formats/json_document.h"
#include "formats/qol_lines.h"
#include "shell/launcher_settings.h"
#include "shell/qol_file.h"
#include "ui_fixture.h"

namespace {

class SettingsPageTest : public PageTest {
 protected:
  SettingsPageTest() { ui.SetDisplaySize(ImVec2(900.0f, 1400.0f)); }  // the whole page

  // Loads into a fresh object, so the result shows what Save wrote to disk and not what
  // app.settings holds in memory.
  LauncherSettings Saved() const {
    LauncherSettings saved;
    EXPECT_TRUE(LoadLauncherIni(saved, (dir / "config" / "launcher.ini").wstring()));
    return saved;
  }
};

TEST_F(SettingsPageTest, TheLauncherLanguageChangesEveryTextFromTheNextFrame) {
  Open(1);
  EXPECT_TRUE(ui.Shows("Launcher language"));
  ASSERT_TRUE(OpenList("Launcher language"));
  ASSERT_TRUE(Click("Deutsch"));
  EXPECT_EQ(GetUiLanguage(), 0);
  EXPECT_EQ(app.settings.language, "de");
  EXPECT_TRUE(app.settingsDirty);
  // The click switches the language at once, but the new texts are only looked for after one more
  // frame has drawn them.
  Frame();
  EXPECT_TRUE(ui.Shows("Sprache des Launchers"));
  // Dear ImGui takes the identity from the part after ###, so the tab stays the same one while its
  // visible title is translated.
  EXPECT_TRUE(ui.Shows("Einstellungen###tab1"));
  ASSERT_TRUE(Click("Speichern"));
  EXPECT_EQ(Saved().language, "de");
  EXPECT_TRUE(ui.ShowsText("Gespeichert."));

  ASSERT_TRUE(OpenList("Sprache des Launchers"));
  ASSERT_TRUE(Click("English"));
  EXPECT_EQ(GetUiLanguage(), 1);
  EXPECT_EQ(app.settings.language, "en");
}

TEST_F(SettingsPageTest, AListIsWideEnoughForItsLongestEntryBesideTheArrow) {
  // Has to come before Open, since the fixture starts in English and the width is measured against
  // the German entry.
  SetUiLanguage(0);
  app.settings.readback = "balanced";
  Open(1);
  const headless::Item* list = ui.Find("Bildgenauigkeit");
  ASSERT_NE(list, nullptr);
  // The least width is the entry's text, the frame padding on both sides and the arrow button, a
  // square as wide as the frame is high.
  const ImGuiStyle& style = ImGui::GetStyle();
  // A list's item is its frame, without the label.
  EXPECT_GE(list->max.x - list->min.x, ImGui::CalcTextSize("Ausgewogen (schneller)").x + 2.0f * style.FramePadding.x +
                       ImGui::GetFrameHeight());
  // Lists whose entries fit keep their 14 F.
  const headless::Item* languages = ui.Find("Sprache des Launchers");
  ASSERT_NE(languages, nullptr);
  EXPECT_FLOAT_EQ(languages->max.x - languages->min.x, 14.0f * ImGui::GetFontSize());
}

TEST_F(SettingsPageTest, AWindowSizeOutsideTheListIsShownAsItIs) {
  // 1366 x 768 is none of the five sizes offered below, so the closed list must build its text
  // from the settings themselves.
  app.settings.window_width = 1366;
  app.settings.window_height = 768;
  Open(1);
  EXPECT_TRUE(ui.ShowsText("1366 x 768"));
  ASSERT_TRUE(OpenList("Window size"));
  for (const char* size : {"1280 x 720", "1600 x 900", "1920 x 1080", "2560 x 1440", "3840 x 2160"}) {
    EXPECT_TRUE(ui.Shows(size)) << size;
  }
  ASSERT_TRUE(Click("2560 x 1440"));
  EXPECT_EQ(app.settings.window_width, 2560);
  EXPECT_EQ(app.settings.window_height, 1440);
  EXPECT_TRUE(app.settingsDirty);
}

TEST_F(SettingsPageTest, ListsShowTheStoredTextsAndStoreThePickedOnes) {
  struct Case {
    const char* list;
    const char* entry;
    // A pointer to member lets one table cover settings kept in different fields.
    std::string LauncherSettings::*setting;
    const char* stored;
  };
  // The rows run in order on one App, so a later row starts from what an earlier one stored:
  // Bilinear is picked while "cas" is set, and WASAPI while "directsound" is.
  const Case cases[] = {
      {"Output filter", "AMD CAS", &LauncherSettings::present_effect, "cas"},
      {"Output filter", "Bilinear", &LauncherSettings::present_effect, "bilinear"},
      {"Image accuracy", "Exact (slower)", &LauncherSettings::readback, "exact"},
      {"Audio output", "DirectSound", &LauncherSettings::audio_backend, "directsound"},
      {"Audio output", "WASAPI", &LauncherSettings::audio_backend, "wasapi"},
  };
  Open(1);
  for (const Case& c : cases) {
    // Cleared for each row, so the flag seen afterwards comes from this row's click and not from
    // an earlier one.
    app.settingsDirty = false;
    ASSERT_TRUE(OpenList(c.list)) << c.list;
    ASSERT_TRUE(Click(c.entry)) << c.entry;
    EXPECT_EQ(app.settings.*c.setting, c.stored) << c.entry;
    EXPECT_TRUE(app.settingsDirty) << c.entry;
  }
  ASSERT_TRUE(OpenList("Anisotropic filtering"));
  ASSERT_TRUE(Click("16x"));
  // The setting does not hold the factor shown: picking 16x stores 5.
  EXPECT_EQ(app.settings.anisotropic, 5);
}

TEST_F(SettingsPageTest, AnUnknownOutputFilterShowsBilinearAndStaysUntilAnotherIsPicked) {
  app.settings.present_effect = "fsr";
  Open(1);
  EXPECT_TRUE(ui.ShowsText("AMD FSR"));
  // Changed behind the page's back: "fsr" had a text of its own, while "sharp" has none and falls
  // back to showing Bilinear.
  app.settings.present_effect = "sharp";
  Frames(2);
  EXPECT_TRUE(ui.ShowsText("Bilinear"));
  // The fallback is for display only. Drawing must not write "bilinear" back or mark the settings
  // as changed, or a later save would lose the stored value.
  EXPECT_EQ(app.settings.present_effect, "sharp");
  EXPECT_FALSE(app.settingsDirty);
}

TEST_F(SettingsPageTest, CheckBoxesEditTheirSettings) {
  struct Case {
    const char* box;
    bool LauncherSettings::*setting;
  };
  const Case cases[] = {
      {"Fullscreen", &LauncherSettings::fullscreen},
      {"VSync", &LauncherSettings::vsync},
      {"60 FPS (experimental)", &LauncherSettings::fps60},
      {"Mute", &LauncherSettings::mute},
      {"Unlock all story missions and chapters", &LauncherSettings::unlock_missions},
      {"All masks, outfits and tattoos buyable right away (no rank/story)", &LauncherSettings::cosmetics_buyable},
  };
  Open(1);
  for (const Case& c : cases) {
    // Read first instead of assuming a default, so the test holds whether a box starts on or off.
    const bool before = app.settings.*c.setting;
    EXPECT_EQ(ui.IsChecked(c.box), before) << c.box;
    app.settingsDirty = false;
    ASSERT_TRUE(Click(c.box)) << c.box;
    EXPECT_NE(app.settings.*c.setting, before) << c.box;
    EXPECT_TRUE(app.settingsDirty) << c.box;
  }
  ASSERT_TRUE(TypeIntoSlider("Resolution scale", "3"));
  EXPECT_EQ(app.settings.resolution_scale, 3);
}

TEST_F(SettingsPageTest, TheGameLanguageListNeedsTheBindingsDocument) {
  Open(1);
  EXPECT_FALSE(ui.Shows("Game language (text and speech)"));

  ASSERT_TRUE(ParseJson(R"({"language": "fr"})", app.inputBindings));
  // The list depends on the loaded document, so the test supplies both its content and the flag
  // before drawing again.
  app.bindingsLoaded = true;
  Frame();
  ASSERT_TRUE(ui.Shows("Game language (text and speech)"));
  ASSERT_TRUE(OpenList("Game language (text and speech)"));
  EXPECT_TRUE(ui.Shows("Italiano"));
  ASSERT_TRUE(Click("Italiano"));
  // The game language is stored in the bindings document, not in app.settings, yet it marks the
  // same settingsDirty flag.
  const JsonValue* language = FindMember(app.inputBindings, "language");
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->stringValue, "it");
  EXPECT_TRUE(app.settingsDirty);
}

TEST_F(SettingsPageTest, GameFixesShowOnlyWithTheFileAndDefaultToOn) {
  Open(1);
  EXPECT_FALSE(ui.ShowsText("Game fixes"));

  // Only one fix has a line here, and "aus" turns it off. The other two have none, so their boxes
  // must show the default, which is on.
  app.qolLines = {"# fixes", "mg_ansage_fix = aus"};
  app.qolLoaded = true;
  Frame();
  EXPECT_TRUE(ui.ShowsText("Game fixes"));
  EXPECT_TRUE(ui.ShowsText("Fixes bugs of the original game."));
  EXPECT_TRUE(ui.IsChecked("Dialogue branch fix"));
  EXPECT_FALSE(ui.IsChecked("Machine-gun callout fix"));
  EXPECT_TRUE(ui.IsChecked("Equipment load fix"));

  ASSERT_TRUE(Click("Dialogue branch fix"));
  EXPECT_TRUE(app.settingsDirty);
  ASSERT_TRUE(Click("Save"));
  QolLines saved;
  ASSERT_TRUE(LoadQolFile(saved, (dir / "config" / "quality-of-life.ini").wstring()));
  // The fallback passed is true, so a false can only come from a line in the saved file. The first
  // fix was added by the click, the second kept from before.
  EXPECT_FALSE(GetQolBool(saved, "dialogzweig_fix", true));
  EXPECT_FALSE(GetQolBool(saved, "mg_ansage_fix", true));
  // Saving edits the lines in place, so the user's own comment stays at the top.
  EXPECT_EQ(saved.front(), "# fixes");
}

TEST_F(SettingsPageTest, TooltipsExplainTheOptions) {
  // Without this flag the game fixes are not drawn, and there would be no box to hover.
  app.qolLoaded = true;
  Open(1);
  ASSERT_TRUE(ui.Hover("Equipment load fix", draw));
  // The pointer rests on the item for some frames before the tooltip's text is expected.
  Frames(4);
  EXPECT_TRUE(ui.ShowsText("Reloads missing body/outfit resources of both characters after spawning and loading."));
  ASSERT_TRUE(ui.Hover("Image accuracy", draw));
  Frames(4);
  EXPECT_TRUE(ui.ShowsText("How GPU results are returned to the game."));
}

TEST_F(SettingsPageTest, DrawnInGerman) {
  app.qolLoaded = true;
  SetUiLanguage(0);
  Open(1);
  for (const char* item : {"Sprache des Launchers", "Vollbild", "Fenstergröße", "Bildfilter", "Bildgenauigkeit",
                           "Tonausgabe", "Stumm", "Dialogzweig-Fix", "Speichern"}) {
    EXPECT_TRUE(ui.Shows(item)) << item;
  }
  EXPECT_TRUE(ui.ShowsText("Spiel-Korrekturen"));
  EXPECT_TRUE(ui.ShowsText("Gilt ab dem nächsten Spielstart."));
}

}  // namespace
