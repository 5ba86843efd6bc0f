/*
 * Drives the controls page through a headless interface and a fake desktop, then checks both what
 * it draws and what it leaves in the app's state. A test usually loads a bindings document, opens
 * page 2, and clicks, types or presses keys; each frame drawn moves a key capture one step on. The
 * document in app.inputBindings is the shared state: the page completes it, edits it in place and
 * writes it to disk on Save.
 */
#include <string>

#include "formats/json_document.h"
#include "shell/native_mouse_file.h"
#include "ui_fixture.h"

namespace {

const HWND kLauncherWindow = reinterpret_cast<HWND>(0x5150);

class ControlsPageTest : public PageTest {
 protected:
  ControlsPageTest() {
    ui.SetDisplaySize(ImVec2(900.0f, 1600.0f));  // the whole page
    app.window = kLauncherWindow;
    // The fake desktop reports the app's own window as the foreground one, so the capture tests
    // run as if the launcher had the focus.
    desktop.SetForegroundWindow(kLauncherWindow);
  }
  // The document must be loaded before Open, since the page draws the key table from it. A failed
  // parse ends only this helper, before bindingsLoaded is set.
  void LoadBindings(const char* json) {
    ASSERT_TRUE(ParseJson(json, app.inputBindings));
    app.bindingsLoaded = true;
  }
  // Gives null both when the group is missing and when the group lacks the name.
  const JsonValue* Member(const char* group, const char* name) const {
    const JsonValue* object = FindMember(app.inputBindings, group);
    return object != nullptr ? FindMember(*object, name) : nullptr;
  }
};

TEST_F(ControlsPageTest, WithoutTheBindingsDocumentOnlyTheMouseAndGunSettingsShow) {
  Open(2);
  for (const char* item :
       {"Mouse sensitivity", "Invert mouse Y axis", "Gun horizontal", "Gun vertical", "Invert gun Y axis"}) {
    EXPECT_TRUE(ui.Shows(item)) << item;
  }
  EXPECT_FALSE(ui.Shows("Save"));
  EXPECT_FALSE(ui.Shows("Sensitivity in stick mode (F2)"));
  EXPECT_FALSE(ui.ShowsText("Keys (port)"));
  // It says when the key table appears instead.
  EXPECT_TRUE(ui.ShowsText("The key table appears here once config\\input-bindings.json exists"));

  // The change still reaches native-mouse.json, at the next save.
  ASSERT_TRUE(Click("Invert gun Y axis"));
  EXPECT_TRUE(app.nativeMouse.turret_invert_y);
  EXPECT_TRUE(app.settingsDirty);
  ASSERT_TRUE(app.SaveAllSettings());
  NativeMouseSettings saved;
  ASSERT_TRUE(LoadNativeMouseJson(saved, (dir / "config" / "native-mouse.json").wstring()));
  EXPECT_TRUE(saved.turret_invert_y);
}

TEST_F(ControlsPageTest, ABindingsDocumentThatCannotBeReadIsNamedAsSuch) {
  // The text breaks off inside a string, so the file exists but does not parse. LoadSettings has
  // to run after the write to meet it.
  fixtures::WriteFile(dir / "config" / "input-bindings.json", "{\"hotkeys\": {\"port_menu\": \"F");
  app.LoadSettings();
  app.gameInstalled = true;
  Open(2);
  EXPECT_TRUE(ui.ShowsText("config\\input-bindings.json exists but could not be read as a JSON object"));
  EXPECT_FALSE(ui.ShowsText("The key table appears here once"));
  EXPECT_FALSE(ui.ShowsText("Keys (port)"));
  EXPECT_FALSE(ui.Shows("Save"));
}

TEST_F(ControlsPageTest, MouseSensitivityCountsInMultiplesOfTheBase) {
  // Twice kDefaultRadiansPerCount, hence the 2.00 on the slider. Typing 0.5 stores half the base;
  // 0.5 and 4.25 are exact in binary, so the comparisons below can ask for equality.
  app.nativeMouse.radians_per_count = 0.0024836853800000004;
  Open(2);
  EXPECT_TRUE(ui.ShowsText("2.00"));
  ASSERT_TRUE(TypeIntoSlider("Mouse sensitivity", "0.5"));
  EXPECT_EQ(app.nativeMouse.radians_per_count, 0.5 * kDefaultRadiansPerCount);
  EXPECT_TRUE(app.settingsDirty);

  ASSERT_TRUE(TypeIntoSlider("Gun vertical", "4.25"));
  EXPECT_EQ(app.nativeMouse.turret_vertical, 4.25);
}

TEST_F(ControlsPageTest, TheEditorShowsTheDocumentAndAddsItsMissingObjects) {
  // Here "keybinds" is a string instead of an object, and there is no "mnk_sensitivity". Opening
  // the page replaces the string with an object but does not count as a change by the user, so
  // settingsDirty stays false.
  LoadBindings(R"({"keybinds": "broken", "hotkeys": {"bravo_mode": "G", "port_menu": ""}, "x": 1})");
  Open(2);
  EXPECT_TRUE(ui.ShowsText("Keys (port)"));
  EXPECT_TRUE(ui.ShowsText("Bravo mode on/off"));
  EXPECT_TRUE(ui.ShowsText("Key bindings (controller buttons)"));
  EXPECT_TRUE(ui.ShowsText("Right stick press (R3)"));
  EXPECT_TRUE(ui.ShowsText("(unbound)"));
  EXPECT_TRUE(ui.ShowsText("3.0"));  // no stick sensitivity yet
  // An empty hotkey shows its default.
  const std::string& text = ui.text();
  EXPECT_LT(text.find("Port menu in game"), text.find("F4"));
  EXPECT_NE(text.find("G"), std::string::npos);
  const JsonValue* keybinds = FindMember(app.inputBindings, "keybinds");
  ASSERT_NE(keybinds, nullptr);
  EXPECT_EQ(keybinds->type, JsonType::Object);
  EXPECT_FALSE(app.settingsDirty);
  EXPECT_TRUE(ui.Shows("Save"));
  EXPECT_FALSE(ui.ShowsText("The key table appears"));
}

TEST_F(ControlsPageTest, ChangeCapturesAKeyAndDisablesEveryRowMeanwhile) {
  LoadBindings(R"({"keybinds": {"lstick_up": "W"}})");
  Open(2);
  // The index counts from 0: buttons 0 to 2 belong to the hotkeys, and 3 is the first key binding
  // row, lstick_up.
  ASSERT_TRUE(Click("Change", 3));  // the three hotkey rows come first
  EXPECT_EQ(app.captureTarget, "kb:lstick_up");
  EXPECT_FALSE(app.captureAppend);
  EXPECT_FALSE(app.captureArmed);
  // The next frame arms the capture: no key is down.
  Frame();
  EXPECT_TRUE(app.captureArmed);
  EXPECT_TRUE(ui.ShowsText("Press a key... (Esc = cancel)"));
  EXPECT_FALSE(ui.IsEnabled("Change"));
  EXPECT_FALSE(ui.IsEnabled("+"));

  // The key may go down only once the capture is armed. Letter keys have their capital's character
  // code as virtual key code. The frame after the release is the one whose buttons are checked for
  // being enabled again.
  desktop.SetKeysDown({'I'});
  Frame();
  desktop.SetKeysDown({});
  Frame();
  ASSERT_NE(Member("keybinds", "lstick_up"), nullptr);
  EXPECT_EQ(Member("keybinds", "lstick_up")->stringValue, "I");
  EXPECT_TRUE(ui.IsEnabled("Change"));
  EXPECT_TRUE(app.settingsDirty);
}

TEST_F(ControlsPageTest, PlusAddsAKeyAndXUnbindsTheRow) {
  LoadBindings(R"({"keybinds": {"lstick_up": "W"}})");
  Open(2);
  // The first "+" on the page already belongs to lstick_up, because the hotkey rows above have
  // none.
  ASSERT_TRUE(Click("+"));
  EXPECT_EQ(app.captureTarget, "kb:lstick_up");
  EXPECT_TRUE(app.captureAppend);
  Frame();
  // 38 is the virtual key code of the up arrow. Appending keeps the old key and joins the two
  // names with a comma.
  desktop.SetKeysDown({38});
  Frame();
  EXPECT_EQ(Member("keybinds", "lstick_up")->stringValue, "W,Up");

  ASSERT_TRUE(Click("x"));
  EXPECT_EQ(Member("keybinds", "lstick_up")->stringValue, "");
  EXPECT_TRUE(ui.ShowsText("(unbound)"));
}

TEST_F(ControlsPageTest, ARefusedHotkeyShowsTheMessageUnderTheTables) {
  LoadBindings("{}");
  Open(2);
  ASSERT_TRUE(Click("Change"));
  EXPECT_EQ(app.captureTarget, "hk:port_menu");
  Frame();
  // 37 is the left arrow. It is refused as a hotkey, and nothing is stored, although an arrow is
  // accepted for a controller button.
  desktop.SetKeysDown({37});
  Frame();
  EXPECT_EQ(Member("hotkeys", "port_menu"), nullptr);
  EXPECT_TRUE(ui.ShowsText("This key does not work here"));
}

TEST_F(ControlsPageTest, StickSensitivityIsStoredRoundedToOneDecimalInSinglePrecision) {
  LoadBindings(R"({"mnk_sensitivity": 2.5})");
  Open(2);
  EXPECT_TRUE(ui.ShowsText("2.5"));
  ASSERT_TRUE(TypeIntoSlider("Sensitivity in stick mode (F2)", "1.25"));
  const JsonValue* stored = FindMember(app.inputBindings, "mnk_sensitivity");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->type, JsonType::Number);
  // 1.25 lies halfway between 1.2 and 1.3 and goes up. The float 1.3f widened to double is about
  // 1.29999995, so a comparison with the double 1.3 would fail.
  EXPECT_EQ(stored->numberValue, static_cast<double>(1.3f));
  EXPECT_TRUE(app.settingsDirty);
}

TEST_F(ControlsPageTest, SaveWritesTheDocumentAndShowsTheNote) {
  LoadBindings(R"({"keybinds": {"a": "Space"}})");
  Open(2);
  EXPECT_TRUE(ui.ShowsText("Applies from the next game start."));
  ASSERT_TRUE(Click("Save"));
  EXPECT_TRUE(ui.ShowsText("Saved."));
  const std::string saved = fixtures::ReadFile(dir / "config" / "input-bindings.json");
  EXPECT_NE(saved.find("\"Space\""), std::string::npos);
  // The loaded document had no "hotkeys"; the page added the object, and Save writes it too.
  EXPECT_NE(saved.find("\"hotkeys\""), std::string::npos);
}

TEST_F(ControlsPageTest, DrawnInGerman) {
  // With an empty document no controller button has a key, which brings up the text for unbound
  // rows.
  LoadBindings("{}");
  SetUiLanguage(0);
  Open(2);
  for (const char* item : {"Maus-Empfindlichkeit", "Geschütz horizontal", "Geschütz Y-Achse umkehren",
                           "Empfindlichkeit im Stick-Modus (F2)", "Ändern", "Speichern"}) {
    EXPECT_TRUE(ui.Shows(item)) << item;
  }
  EXPECT_TRUE(ui.ShowsText("Tastenbelegung (Controller-Tasten)"));
  EXPECT_TRUE(ui.ShowsText("Steuerkreuz links"));
  EXPECT_TRUE(ui.ShowsText("(nicht belegt)"));
}

}  // namespace
