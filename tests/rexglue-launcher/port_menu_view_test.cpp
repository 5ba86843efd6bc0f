/*
 * Draws the port menu frame by frame without a real window, drives it with simulated clicks and
 * typing, and checks the items drawn, the MenuState behind them and the files written. MenuView
 * keeps that state, a temporary folder and the draw callback that its helpers replay in every
 * frame; PartnerTab and MenuFontFit bring in the main module as well. The module is loaded on the
 * first use of MainModule::Get and stays loaded, so the test that needs it absent has to run
 * before those fixtures. Environment variables, the mute flag and MenuFont outlive a test, so the
 * tests that change them set them back.
 */
#include "port_menu_view.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <rex/cvar.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fixtures/font_files.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/texture_builder.h"
#include "launcher/ui/headless_ui.h"
#include "launcher/ui/text_readability.h"
#include "shell/native_mouse_file.h"
#include "shell/partner_files.h"
#include "shell/qol_file.h"
#include "shell/settings_files.h"
#include "ui/font_atlas.h"
#include "ui/text_tiles.h"

// The port menu's tabs in headless Dear ImGui frames, with the English texts
// (QZ7_LAUNCHER_LANG=en), over the main module's stand-in: qz7_main_native.dll of the
// folder QZ7_TEST_MAIN_STANDIN names beside the tests, answering from a state file.

namespace {

namespace fs = std::filesystem;
using qz7menu::MenuState;

// Starts from the running executable rather than the current directory, so the module is found
// wherever the tests are started from.
fs::path TestFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// An unset variable leaves the zeroed buffer as it is, so unset and empty both read as an empty
// string. The buffer has room for 255 characters and the terminator.
std::wstring EnvText(const wchar_t* name) {
  wchar_t value[256] = {};
  GetEnvironmentVariableW(name, value, 256);
  return value;
}

// The stand-in, loaded once per process, with its state file in a folder of its own.
class MainModule {
 public:
  // The function's static is built at the first call, which is what delays loading the library
  // until a test asks for it. All later tests of the process share this one object and its state
  // file, so a fixture writes the state it needs instead of relying on what is there.
  static MainModule& Get() {
    static MainModule module;
    return module;
  }
  // The assertion returns from this function only: after a failed write the calling test goes on
  // with the previous state.
  void Write(std::string_view state) { ASSERT_TRUE(fixtures::WriteFile(state_, state)); }
  // The module's record of toggle calls, one line each; no file means no call so far. Nothing here
  // empties it, so a test that compares the whole text counts on no earlier toggles in its
  // process.
  std::string Toggles() const {
    return fs::exists(toggles_) ? fixtures::ReadFile(toggles_) : std::string();
  }

 private:
  MainModule() : state_(dir_ / "state.txt"), toggles_(dir_ / "state.txt.toggles") {
    // The variable and a first state file are in place before the library is loaded, so the module
    // has both from its start.
    SetEnvironmentVariableW(L"QZ7_STANDIN_MAIN_STATE", state_.wstring().c_str());
    Write("visible=0\nbravo=0\npartner_gear=0\nbravo_key=F9\ngear_key=F6\n");
    const fs::path dll = TestFolder() / "standins" / EnvText(L"QZ7_TEST_MAIN_STANDIN") / "qz7_main_native.dll";
    EXPECT_NE(LoadLibraryW(dll.wstring().c_str()), nullptr) << dll;
  }
  // Has to stay the first member: both paths below are built from it in the constructor's
  // initialiser list, and members are initialised in the order of declaration.
  fixtures::TempDir dir_;
  fs::path state_;
  fs::path toggles_;
};

// The helpers draw through the draw member, so a test either calls Draw for a single tab or
// assigns its own callback, for example to draw the whole menu window.
class MenuView : public testing::Test {
 protected:
  MenuView() {
    ui.SetDisplaySize(ImVec2(900.0f, 1400.0f));
    // One menu unit, so the sensitivity slider starts at 1.00.
    state.mouse.radians_per_count = qz7menu::kMouseSensitivityUnit;
  }

  // Draws `tab` in a fixed window with room below it.
  void Draw(void (*tab)(MenuState&, float)) {
    // The callback reads state, unit and ui_width through this in each frame, so a test may change
    // them later and the next frame follows.
    draw = [this, tab] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(ui_width, 1400.0f));
      ImGui::Begin("tab", nullptr, ImGuiWindowFlags_NoSavedSettings);
      tab(state, unit);
      ImGui::End();
    };
    // Dear ImGui lays out partly from what it measured in the frame before, so the second frame is
    // the one worth checking.
    ui.Frames(2, draw);
  }
  // A click on the empty bottom of the window, which ends any edit.
  void ClickEmptySpace() {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(20.0f, 1380.0f);
    // A frame with the button still up lets Dear ImGui find what lies under the mouse. Press and
    // release then need frames of their own, because a click is seen as a change of MouseDown from
    // one frame to the next.
    ui.Frame(draw);
    io.MouseDown[0] = true;
    ui.Frame(draw);
    io.MouseDown[0] = false;
    ui.Frames(2, draw);
  }
  bool Click(std::string_view label) { return ui.Click(label, draw); }

  fixtures::TempDir dir;
  MenuState state;
  float unit = 20.0f;  // gear buttons of 52
  float ui_width = 600.0f;
  headless::Ui ui;
  // Must be set, by Draw or by the test, before Click or ClickEmptySpace is used.
  headless::Ui::Draw draw;
};

// Must run first: the module is not loaded yet.
TEST_F(MenuView, PartnerTabIsEmptyWithoutTheMainModule) {
  // With a path set, the gear grid has what it needs from the state, so only the missing module
  // can keep the tab empty.
  state.partner_path = (dir / "partner-equipment.ini").wstring();
  Draw(qz7menu::DrawPartnerTab);
  EXPECT_FALSE(ui.Shows("Bravo mode"));
  EXPECT_FALSE(ui.Shows(std::string(CustomizationCatalog[0].label)));
}

TEST(MenuLayout, ScaleAndColumns) {
  // The scale is the display height over 1080, held between 0.55 and 2: a height of 540 gives 0.5
  // and is raised to 0.55, and 4320 gives 4 and is lowered to 2.
  EXPECT_FLOAT_EQ(qz7menu::MenuScale(540.0f), 0.55f);
  EXPECT_FLOAT_EQ(qz7menu::MenuScale(300.0f), 0.55f);
  EXPECT_FLOAT_EQ(qz7menu::MenuScale(1080.0f), 1.0f);
  EXPECT_FLOAT_EQ(qz7menu::MenuScale(4320.0f), 2.0f);
  // A column takes 52 + 2 * 4 + 8 = 68, so a width of 320 holds four and a part of a fifth. A
  // width of 40 holds none, yet the result is still one column.
  EXPECT_EQ(qz7menu::GearGridColumns(320.0f, 8.0f, 4.0f, 52.0f), 4);
  EXPECT_EQ(qz7menu::GearGridColumns(100.0f, 8.0f, 4.0f, 52.0f), 1);
  EXPECT_EQ(qz7menu::GearGridColumns(40.0f, 8.0f, 4.0f, 52.0f), 1);
}

TEST(MenuLayout, TheUnitIsTheMenuFontsSizeInWholePixels) {
  // The unit is 26 times the menu scale. At a height of 360 the lowest scale of 0.55 makes that
  // 14.3 instead of 8.67, and at 4320 the upper limit of 2 makes it 52.
  EXPECT_FLOAT_EQ(qz7menu::MenuUnit(720.0f), 17.0f);  // 17.33
  EXPECT_FLOAT_EQ(qz7menu::MenuUnit(360.0f), 14.0f);  // 14.3
  EXPECT_FLOAT_EQ(qz7menu::MenuUnit(1080.0f), 26.0f);
  EXPECT_FLOAT_EQ(qz7menu::MenuUnit(4320.0f), 52.0f);
}

// With the drawer's built-in font (no menu font here), drawn at the menu font's size.
TEST_F(MenuView, TheWindowFitsItsContentWithoutAScrollBar) {
  ImGuiIO& io = ImGui::GetIO();
  draw = [&] { qz7menu::DrawMenuWindow(state, io); };
  for (const ImVec2 display : {ImVec2(1280.0f, 720.0f), ImVec2(1920.0f, 1080.0f)}) {
    ui.SetDisplaySize(display);
    // Sizes and scroll bars follow the content of an earlier frame, so the window gets three
    // frames to settle after the display has changed.
    ui.Frames(3, draw);
    // Dear ImGui identifies a window by the part of its name from ### on, so this finds it
    // whatever title stands in front.
    const ImGuiWindow* window = ImGui::FindWindowByName("###qz7menu");
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->ScrollbarY) << display.y;
    // The font keeps its own pixel size and the window's scale makes up the difference: a font of
    // 13 pixels at a display height of 720 needs a scale of 17 / 13.
    EXPECT_FLOAT_EQ(ImGui::GetFont()->FontSize * window->FontWindowScale, qz7menu::MenuUnit(display.y));
  }
}

TEST(MenuLanguage, EnglishOnlyForALowerCaseE) {
  // A leading e is not enough: "en" and "e" pass while "englishx" does not, and an unset variable
  // does not mean English.
  const struct {
    const wchar_t* value;
    bool english;
  } cases[] = {{L"en", true}, {L"e", true}, {L"de", false}, {L"E", false}, {L"englishx", false}, {nullptr, false}};
  // Put back after the cases, because other tests of the process look items up by their English
  // labels.
  const std::wstring kept = EnvText(L"QZ7_LAUNCHER_LANG");
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"QZ7_LAUNCHER_LANG", c.value);
    EXPECT_EQ(qz7menu::ReadEnglishLanguage(), c.english) << (c.value != nullptr ? "set" : "unset");
  }
  SetEnvironmentVariableW(L"QZ7_LAUNCHER_LANG", kept.c_str());
  EXPECT_TRUE(qz7menu::IsEnglishLanguage());
}

TEST_F(MenuView, LoadsTheFilesTheVariablesName) {
  const fs::path mouse = dir / "native-mouse.json", qol = dir / "quality-of-life.ini";
  ASSERT_TRUE(fixtures::WriteFile(mouse, R"({"radians_per_count": 0.002, "invert_y": true})"));
  ASSERT_TRUE(fixtures::WriteFile(qol, "bildrate_60 = an\r\n"));
  SetEnvironmentVariableW(L"QZ7_MOUSE_SETTINGS", mouse.wstring().c_str());
  SetEnvironmentVariableW(L"QZ7_QOL_SETTINGS", qol.wstring().c_str());
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", (dir / "absent.ini").wstring().c_str());
  SetEnvironmentVariableW(L"QZ7_ICON_DIR", L"C:\\icons");
  // Mute comes from this process-wide flag and not from one of the files, so it is set apart from
  // them and cleared again below.
  ASSERT_TRUE(rex::cvar::SetFlagByName("audio_mute", "true"));
  MenuState loaded = qz7menu::LoadMenuState(nullptr);
  EXPECT_EQ(loaded.mouse.radians_per_count, 0.002);
  EXPECT_TRUE(loaded.mouse.invert_y);
  // The file has no such key, so the value is the default: loading replaces only what the file
  // names.
  EXPECT_EQ(loaded.mouse.turret_vertical, 2.187761623949553);
  EXPECT_TRUE(loaded.qol_read);
  EXPECT_EQ(loaded.qol_lines, QolLines{"bildrate_60 = an"});
  EXPECT_TRUE(loaded.partner_path.empty()) << "an absent equipment file empties the path";
  EXPECT_EQ(loaded.icon_folder, L"C:\\icons");
  EXPECT_TRUE(loaded.audio_mute);

  // Cleared for the tests that follow, and so that the second load has to fall back to the
  // defaults.
  for (const wchar_t* name : {L"QZ7_MOUSE_SETTINGS", L"QZ7_QOL_SETTINGS", L"QZ7_PARTNER_CONFIG", L"QZ7_ICON_DIR"}) {
    SetEnvironmentVariableW(name, nullptr);
  }
  ASSERT_TRUE(rex::cvar::SetFlagByName("audio_mute", "false"));
  loaded = qz7menu::LoadMenuState(nullptr);
  EXPECT_EQ(loaded.mouse.radians_per_count, 0.00124184269);
  EXPECT_FALSE(loaded.qol_read);
  EXPECT_FALSE(loaded.audio_mute);
}

// The menu reads the gear file through the profile functions, which take a file of at
// most 259 characters: past that the gear grid is left out, with a line naming the file
// and the limit.
TEST_F(MenuView, AGearFileLongerThanTheProfileFunctionsTakeIsNotShown) {
  const fixtures::LogCapture log;
  // A path of 259 characters and its terminator just fill MAX_PATH; one more character does not
  // fit.
  for (const size_t length : {size_t{259}, size_t{260}}) {
    SCOPED_TRACE(length);
    const bool fits = length == 259;
    const std::wstring path = fixtures::PathOfLength((dir / std::to_string(length)).wstring(), length);
    ASSERT_TRUE(fixtures::WriteLongFile(path, "[equipment]\r\nmask=77\r\n"));
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", path.c_str());
    const MenuState loaded = qz7menu::LoadMenuState(nullptr);
    EXPECT_EQ(loaded.partner_path, fits ? path : L"");
    // The refused file does hold mask=77, so a zero here shows that it was not read at all.
    EXPECT_EQ(loaded.equipment.mask, fits ? 77u : 0u);
    // The log spans both passes, but the message names its file, so neither pass can count the
    // other's line.
    EXPECT_EQ(log.Count("QZ7_PORT_MENU partner gear file=" + WideToUtf8(path) +
                        " not read: 260 characters, the profile functions take at most 259"),
              fits ? 0u : 1u);
  }
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", nullptr);
}

TEST_F(MenuView, SensitivitySliderCountsInTheMenuUnitAndSavesOnRelease) {
  state.mouse_path = (dir / "native-mouse.json").wstring();
  ASSERT_TRUE(fixtures::WriteFile(state.mouse_path, R"({"foreign": [1, 2], "radians_per_count": 0.00248368538})"));
  state.mouse.radians_per_count = 0.00248368538;
  Draw(qz7menu::DrawGeneralTab);
  // The slider shows a multiple of the menu unit: 0.00248368538 / 0.00124184269 = 2.
  EXPECT_TRUE(ui.ShowsText("2.00"));

  // An edit that ends without a change saves nothing.
  fs::remove(state.mouse_path);
  // The file was deleted beforehand, so even a save of the same value would show, as a new file.
  ASSERT_TRUE(ui.TypeIntoSlider("Mouse sensitivity", "2.00", draw));
  ClickEmptySpace();
  EXPECT_FALSE(fs::exists(state.mouse_path));

  // Written without the sensitivity key, so that finding the key before the release would give
  // away an early save.
  ASSERT_TRUE(fixtures::WriteFile(state.mouse_path, R"({"foreign": [1, 2]})"));
  ASSERT_TRUE(ui.TypeIntoSlider("Mouse sensitivity", "5", draw));
  EXPECT_EQ(state.mouse.radians_per_count, 5.0 * 0.00124184269);
  const std::string before_release = fixtures::ReadFile(state.mouse_path);
  EXPECT_EQ(before_release.find("radians_per_count"), std::string::npos) << "saved before the release";
  ClickEmptySpace();
  EXPECT_FALSE(state.mouse_unsaved);
  NativeMouseSettings saved;
  // Zeroed first, so that the value checked below can only come from the file and not from the
  // default.
  saved.radians_per_count = 0;
  ASSERT_TRUE(LoadNativeMouseJson(saved, state.mouse_path));
  // 5 * 0.00124184269 is 0.00620921345; the tolerance covers the shortened constant and rounding
  // in the saved text.
  EXPECT_NEAR(saved.radians_per_count, 0.0062092, 1e-7);
  // The save changes the file's own keys and keeps one it does not know.
  EXPECT_NE(fixtures::ReadFile(state.mouse_path).find("\"foreign\""), std::string::npos);
}

TEST_F(MenuView, CheckBoxesSaveAtEveryClickAndMuteOnlySetsTheFlag) {
  state.mouse_path = (dir / "native-mouse.json").wstring();
  ASSERT_TRUE(fixtures::WriteFile(state.mouse_path, R"({"keep": "me"})"));
  Draw(qz7menu::DrawGeneralTab);
  ASSERT_TRUE(Click("Invert mouse Y axis"));
  NativeMouseSettings saved;
  ASSERT_TRUE(LoadNativeMouseJson(saved, state.mouse_path));
  EXPECT_TRUE(saved.invert_y);
  EXPECT_NE(fixtures::ReadFile(state.mouse_path).find("\"keep\""), std::string::npos);

  // The next click then has to create the file, not just update it.
  fs::remove(state.mouse_path);
  ASSERT_TRUE(Click("Invert gun Y axis"));
  ASSERT_TRUE(LoadNativeMouseJson(saved, state.mouse_path));
  EXPECT_TRUE(saved.turret_invert_y);

  // Deleted again, so that a save caused by the mute box would be noticed.
  fs::remove(state.mouse_path);
  ASSERT_TRUE(Click("Mute audio"));
  EXPECT_EQ(rex::cvar::GetFlagByName("audio_mute"), "true");
  EXPECT_FALSE(fs::exists(state.mouse_path));
  // Besides checking the way back, this second click leaves the process-wide flag off for later
  // tests.
  ASSERT_TRUE(Click("Mute audio"));
  EXPECT_EQ(rex::cvar::GetFlagByName("audio_mute"), "false");
}

TEST_F(MenuView, WithoutAPathNothingIsSaved) {
  Draw(qz7menu::DrawGeneralTab);
  ASSERT_TRUE(ui.TypeIntoSlider("Horizontal", "3", draw));
  ClickEmptySpace();
  // mouse_path is empty here. The edit still reaches the state, and ending it clears the unsaved
  // mark, so no save stays pending.
  EXPECT_FALSE(state.mouse_unsaved);
  EXPECT_FLOAT_EQ(static_cast<float>(state.mouse.turret_horizontal), 3.0f);
}

TEST_F(MenuView, NextStartTabOnlyWithAReadFileAndEachClickWritesIt) {
  ImGuiIO& io = ImGui::GetIO();
  draw = [&] { qz7menu::DrawMenuWindow(state, io); };
  ui.Frames(2, draw);
  EXPECT_TRUE(ui.Shows("General"));
  EXPECT_FALSE(ui.Shows("Next start"));

  state.qol_path = (dir / "quality-of-life.ini").wstring();
  ASSERT_TRUE(fixtures::WriteFile(state.qol_path, "# mine\r\nfoo = bar\r\n"));
  ASSERT_TRUE(LoadQolFile(state.qol_lines, state.qol_path));
  state.qol_read = true;
  ui.Frames(2, draw);
  ASSERT_TRUE(Click("Next start"));
  // The click only selects the tab; this frame draws its switches.
  ui.Frame(draw);
  // The file names neither switch, so both show their defaults: the dialogue fix on, 60 FPS off.
  EXPECT_TRUE(ui.IsChecked("Dialogue branch fix"));
  EXPECT_FALSE(ui.IsChecked("60 FPS (experimental)"));
  ASSERT_TRUE(Click("Dialogue branch fix"));
  ASSERT_TRUE(Click("60 FPS (experimental)"));
  // Each click turns a default round and adds one line at the end, in the order of the clicks,
  // while the comment and the unknown entry stay in place.
  EXPECT_EQ(fixtures::ReadFile(state.qol_path),
            "# mine\r\nfoo = bar\r\ndialogzweig_fix = aus\r\nbildrate_60 = an\r\n");
}

TEST_F(MenuView, ResumeClosesTheWindow) {
  ImGuiIO& io = ImGui::GetIO();
  bool open = true;
  // The window must be drawn in every frame, so the call stands before the &&. The old value of
  // open keeps a close that happened once, even if a later frame of the same click returns true
  // again.
  draw = [&] { open = qz7menu::DrawMenuWindow(state, io) && open; };
  ui.Frames(2, draw);
  EXPECT_TRUE(open);
  EXPECT_TRUE(ui.ShowsText("Game input is paused"));
  ASSERT_TRUE(Click("Resume (F4)"));
  EXPECT_FALSE(open);
}

class PartnerTab : public MenuView {
 protected:
  PartnerTab() {
    // The two switches start in different states, so a mix-up of their values would be seen.
    module.Write("visible=1\nbravo=0\npartner_gear=1\nbravo_key=F9\ngear_key=SCROLLLOCK\n");
    // No file exists there yet; the first click on a gear tile creates it.
    state.partner_path = (dir / "partner-equipment.ini").wstring();
    // Fixed here because the grid's arithmetic depends on them: a tile of 52 gets 4 on either side
    // and 8 to the next one.
    ImGui::GetStyle().FramePadding = ImVec2(4.0f, 3.0f);
    ImGui::GetStyle().ItemSpacing = ImVec2(8.0f, 4.0f);
  }
  static std::string Label(size_t row) { return std::string(CustomizationCatalog[row].label); }
  // Reads into a fresh object, so the tests check what reached the disk and not state.equipment.
  // It returns a value and therefore cannot use ASSERT; a failed load is recorded and the defaults
  // are returned.
  PartnerEquipment Saved() const {
    PartnerEquipment saved;
    EXPECT_TRUE(LoadPartnerEquipment(saved, state.partner_path));
    return saved;
  }

  // Runs before the constructor's body, so the module is loaded by the time its state is written
  // there.
  MainModule& module = MainModule::Get();
};

TEST_F(PartnerTab, SwitchesShowTheModuleStateAndToggleThroughIt) {
  Draw(qz7menu::DrawPartnerTab);
  EXPECT_FALSE(ui.IsChecked("Bravo mode"));
  EXPECT_TRUE(ui.IsChecked("Custom gear for the AI partner"));
  EXPECT_TRUE(ui.ShowsText("[F9]"));
  EXPECT_TRUE(ui.ShowsText("[SCROLLLOCK]"));
  ASSERT_TRUE(Click("Bravo mode"));
  // The switch shows what the module reports and not the click itself, so the change appears in
  // the next frame.
  ui.Frame(draw);
  EXPECT_TRUE(ui.IsChecked("Bravo mode"));
  EXPECT_EQ(module.Toggles(), "kind=1 result=1\n");

  module.Write("visible=1\nbravo=0\npartner_gear=1\nrefuse=1\n");
  ui.Frame(draw);
  ASSERT_TRUE(Click("Custom gear for the AI partner"));
  ui.Frame(draw);
  EXPECT_TRUE(ui.IsChecked("Custom gear for the AI partner")) << "a refused toggle changes nothing";
  // The refused call is recorded too, after the first one and with a result of its own.
  EXPECT_EQ(module.Toggles(), "kind=1 result=1\nkind=2 result=4294967295\n");
}

TEST_F(PartnerTab, AKeyNameWithoutTerminatorIsCutTo23Characters) {
  module.Write("visible=1\nunterminated=1\n");
  Draw(qz7menu::DrawPartnerTab);
  EXPECT_TRUE(ui.ShowsText("[" + std::string(23, 'K') + "]"));
}

TEST_F(PartnerTab, WithoutAnEquipmentFileOnlyTheSwitches) {
  state.partner_path.clear();
  Draw(qz7menu::DrawPartnerTab);
  EXPECT_TRUE(ui.Shows("Bravo mode"));
  EXPECT_FALSE(ui.Shows(Label(0)));
}

TEST_F(PartnerTab, EveryClickWritesTheWholeEquipmentAndKeepsUnknownIds) {
  // In the order mask, outfit, tattoo: no mask, an id the catalogue does not have, and a known
  // one. Only the mask is clicked, but all three must reach the file.
  state.equipment = {0, 12345, CustomizationCatalog[kCatalogFirstTattoo].id};
  Draw(qz7menu::DrawPartnerTab);
  ASSERT_TRUE(Click(Label(kCatalogFirstMask + 2)));
  PartnerEquipment saved = Saved();
  EXPECT_EQ(saved.mask, CustomizationCatalog[kCatalogFirstMask + 2].id);
  EXPECT_EQ(saved.outfit, 12345u);
  EXPECT_EQ(saved.tattoo, CustomizationCatalog[kCatalogFirstTattoo].id);

  // With the file gone, its return proves that a click on the selected tile saves again, and the
  // id in it that such a click does not deselect.
  fs::remove(state.partner_path);
  ASSERT_TRUE(Click(Label(kCatalogFirstMask + 2)));  // the selected one again
  EXPECT_EQ(Saved().mask, CustomizationCatalog[kCatalogFirstMask + 2].id);
}

TEST_F(PartnerTab, EachTableEndsItsLastRow) {
  ui_width = 380.0f;  // 5 columns of 52 + 2 * 4 + 8: no table fills its last row
  Draw(qz7menu::DrawPartnerTab);
  const headless::Item* first_mask = ui.Find(Label(kCatalogFirstMask));
  const headless::Item* last_mask = ui.Find(Label(kCatalogFirstOutfit - 1));
  const headless::Item* first_outfit = ui.Find(Label(kCatalogFirstOutfit));
  const headless::Item* first_tattoo = ui.Find(Label(kCatalogFirstTattoo));
  ASSERT_TRUE(first_mask && last_mask && first_outfit && first_tattoo);
  EXPECT_NE(last_mask->min.x, first_mask->min.x) << "the last mask row is not full";
  // The same left edge and a lower top mean that the outfits begin a row of their own instead of
  // filling up the last row of masks.
  EXPECT_EQ(first_outfit->min.x, first_mask->min.x);
  EXPECT_GT(first_outfit->min.y, last_mask->max.y);
  EXPECT_EQ(first_tattoo->min.x, first_mask->min.x);
}

// Text tiles at the font sizes of the menu window (its unit), from the smallest display
// with the built-in font to a large one: every word of every label fits inside the
// tile's padding, and so do its lines, one word each at most.
TEST_F(PartnerTab, EveryTextTileShowsItsWholeLabel) {
  // 7.15 is 13 * 0.55, the built-in font's 13 pixels at the lowest menu scale.
  for (const float font_size : {7.15f, 13.0f, 26.0f}) {
    SCOPED_TRACE(font_size);
    unit = font_size;
    draw = [this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(ui_width, 1400.0f));
      ImGui::Begin("tab", nullptr, ImGuiWindowFlags_NoSavedSettings);
      ImGui::SetWindowFontScale(unit / ImGui::GetFont()->FontSize);
      qz7menu::DrawPartnerTab(state, unit);
      ImGui::End();
    };
    ui.Frames(2, draw);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // The texts are measured outside the tab's window, where its font scale does not apply, so
    // each width is multiplied by it here.
    const float font_scale = unit / ImGui::GetFont()->FontSize;
    const headless::Item* first = ui.Find(Label(0));
    ASSERT_NE(first, nullptr);
    for (const CustomizationItem& item : CustomizationCatalog) {
      const headless::Item* tile = ui.Find(std::string(item.label));
      ASSERT_NE(tile, nullptr) << item.label;
      EXPECT_FLOAT_EQ(tile->max.x - tile->min.x, first->max.x - first->min.x) << item.label;
      const float inner_width = tile->max.x - tile->min.x - 2.0f * padding.x;
      const float inner_height = tile->max.y - tile->min.y - 2.0f * padding.y;
      const std::vector<std::string_view> words = LabelWords(item.label);
      for (std::string_view word : words) {
        EXPECT_LE(ImGui::CalcTextSize(word.data(), word.data() + word.size()).x * font_scale, inner_width)
            << item.label;
      }
      // The worst case is a line for each word: three words at a font size of 26 need 3 * 26 = 78
      // pixels.
      EXPECT_LE(static_cast<float>(words.size()) * unit, inner_height) << item.label;
    }
  }
}

TEST_F(PartnerTab, PicturesKeepTheirAspectAndAreTriedOncePerMenu) {
  const fs::path icons = dir / "icons";
  fs::create_directories(icons);
  const uint32_t wide = CustomizationCatalog[0].id, broken = CustomizationCatalog[1].id;
  ASSERT_TRUE(fixtures::WriteSolidPng(icons / (std::to_string(wide) + ".png"), 256, 128, {10, 20, 30, 255}));
  ASSERT_TRUE(fixtures::WriteFile(icons / (std::to_string(broken) + ".png"), "not a picture"));
  state.icon_folder = icons.wstring();
  int made = 0;
  state.make_texture = [&](int width, int height, const std::vector<uint8_t>& rgba) {
    ++made;
    EXPECT_EQ(rgba.size(), static_cast<size_t>(width * height * 4));
    // A made-up handle, different for each picture and never null; the deleter does nothing
    // because no texture stands behind it.
    return qz7menu::ThumbnailTexture(reinterpret_cast<void*>(uintptr_t{0x1000} * made), [](void*) {});
  };
  Draw(qz7menu::DrawPartnerTab);
  // Two frames were drawn, but the one good picture became a texture once, and the unreadable one
  // never got as far as make_texture.
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(ui.Shows(Label(0))) << "a picture button instead of the label";
  EXPECT_TRUE(ui.Shows(Label(1)));
  // Passed in as the box to fill and changed to the picture's size within it: 256 x 128 in 52 x 52
  // becomes 52 x 26.
  ImVec2 size(52.0f, 52.0f);
  EXPECT_NE(qz7menu::GetThumbnail(state, wide, size), nullptr);
  EXPECT_FLOAT_EQ(size.x, 52.0f);
  EXPECT_FLOAT_EQ(size.y, 26.0f);

  // Pictures with a side longer than the launcher ever writes are not decoded.
  const uint32_t too_wide = CustomizationCatalog[2].id, too_tall = CustomizationCatalog[3].id,
                 largest = CustomizationCatalog[4].id;
  // One pixel past the limit of 8192 in width, then in height, then exactly at it. The other side
  // is 1, so only the long side can be the reason for a refusal.
  ASSERT_TRUE(fixtures::WriteSolidPng(icons / (std::to_string(too_wide) + ".png"), 8193, 1, {1, 2, 3, 255}));
  ASSERT_TRUE(fixtures::WriteSolidPng(icons / (std::to_string(too_tall) + ".png"), 1, 8193, {1, 2, 3, 255}));
  ASSERT_TRUE(fixtures::WriteSolidPng(icons / (std::to_string(largest) + ".png"), 8192, 1, {1, 2, 3, 255}));
  // The earlier frames already tried these entries and remembered that they had no picture;
  // without clearing, the new files would not be looked at.
  state.thumbnails.clear();
  made = 0;
  ui.Frames(2, draw);
  EXPECT_TRUE(ui.Shows(Label(2)));
  EXPECT_TRUE(ui.Shows(Label(3)));
  EXPECT_FALSE(ui.Shows(Label(4)));
  EXPECT_EQ(made, 2) << "the wide picture and the largest one the launcher writes";

  // A picture that failed is not tried again in this menu.
  ASSERT_TRUE(fixtures::WriteSolidPng(icons / (std::to_string(broken) + ".png"), 16, 16, {1, 2, 3, 255}));
  // The file is a valid picture by now, but the failure kept in state.thumbnails still decides, so
  // the label stays and no texture is made.
  ui.Frames(2, draw);
  EXPECT_TRUE(ui.Shows(Label(1)));
  EXPECT_EQ(made, 2);
}

// Its own process with the stand-in that lacks QZ7_ToggleFeature.
TEST_F(PartnerTab, WithoutTheToggleExportTheSwitchesAreDisabled) {
  Draw(qz7menu::DrawPartnerTab);
  ASSERT_TRUE(ui.Shows("Bravo mode"));
  EXPECT_FALSE(ui.IsEnabled("Bravo mode"));
  EXPECT_FALSE(ui.IsEnabled("Custom gear for the AI partner"));
  EXPECT_TRUE(ui.IsEnabled(Label(0)));
  // Click succeeds because the item is found, even though it is disabled; the empty record shows
  // that no toggle followed.
  ASSERT_TRUE(Click("Bravo mode"));
  EXPECT_EQ(module.Toggles(), "");
}

// The host's menu fonts against the menu laid out in them: each font added beside the
// drawer's default font in a headless context of its own as the host adds its menu font
// (the check, then the menu's layout check), and the menu window drawn with it, each tab
// at the smallest display and a common one, with the drawer's style (Dear ImGui's own
// sizes), in the language of QZ7_LAUNCHER_LANG (English, and German in a process of its
// own).
class MenuFontFit : public testing::Test {
 protected:
  MenuFontFit() {
    module.Write("visible=1\nbravo=0\npartner_gear=0\nbravo_key=F9\ngear_key=F6\n");
    state.mouse.radians_per_count = qz7menu::kMouseSensitivityUnit;
    state.partner_path = (dir / "partner-equipment.ini").wstring();
    // This alone brings up the Next start tab, without a file or lines behind it; DrawnMisfit
    // reports a tab it cannot click.
    state.qol_read = true;
  }
  // MenuFont points into the context owned by ui. The destructor's body runs before the members
  // are destroyed, so the pointer is cleared while the font still exists.
  ~MenuFontFit() override { MenuFont = nullptr; }

  // The font added as the host adds its menu font, in a fresh context.
  AddedFont Add(const std::string& bytes) {
    // Pairs of first and last character, ended by 0. Dear ImGui keeps only the pointer to such a
    // table until the atlas is built, hence static.
    static constexpr ImWchar kLatin1[] = {0x0020, 0x00FF, 0};
    ui.reset();  // its context goes before the new one is made current
    ui = std::make_unique<headless::Ui>();
    // Set before the font is added, since the layout check in the callback below measures with the
    // current style.
    ImGui::GetStyle() = ImGuiStyle();
    const std::span font(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return AddFontAndBuild(ImGui::GetIO().Fonts, font, kMenuFontPixels, kLatin1, [](const ImFont& added) {
      return qz7menu::MenuLayoutMisfit(added, ImGui::GetStyle(), qz7menu::IsEnglishLanguage());
    });
  }

  // What of the menu drawn in `font` does not fit its window: a window whose items reach
  // past its edge, or a tab narrower than its label; empty when all fits.
  std::string DrawnMisfit(ImFont* font) {
    // Stays set after the return, while the font goes with the next Add; the menu may be drawn
    // again only after another call here.
    MenuFont = font;
    const ImGuiIO& io = ImGui::GetIO();
    const headless::Ui::Draw draw = [&] { qz7menu::DrawMenuWindow(state, io); };
    for (const ImVec2 display : {ImVec2(640.0f, 360.0f), ImVec2(1280.0f, 720.0f)}) {
      ui->SetDisplaySize(display);
      ui->Frames(2, draw);
      for (const qz7menu::MenuText& tab : {qz7menu::kGeneralTab, qz7menu::kPartnerTab, qz7menu::kNextStartTab}) {
        const std::string label = qz7menu::Text(tab);
        if (!ui->Click(label, draw)) return "no tab " + label;
        ui->Frames(3, draw);
        if (std::string cut = CutWindow(); !cut.empty()) return label + " at " + Size(display) + ": " + cut;
        if (std::string cut = CutTab(*font, display); !cut.empty()) return cut;
      }
    }
    return {};
  }

  static std::string Size(ImVec2 display) {
    return std::to_string(static_cast<int>(display.x)) + "x" + std::to_string(static_cast<int>(display.y));
  }

  static std::string CutWindow() {
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
      // The context also lists windows that are no longer drawn. Hidden windows and tooltips are
      // left out, as neither is part of the menu's own layout.
      if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_Tooltip) != 0) continue;
      // CursorMaxPos is the farthest point the window's items reached, InnerClipRect what it can
      // show of them; half a pixel is allowed for rounding.
      if (window->DC.CursorMaxPos.x > window->InnerClipRect.Max.x + 0.5f) {
        return std::string(window->Name) + " holds items to " + std::to_string(window->DC.CursorMaxPos.x) + " of " +
               std::to_string(window->InnerClipRect.Max.x);
      }
    }
    return {};
  }

  std::string CutTab(const ImFont& font, ImVec2 display) const {
    const float unit = qz7menu::MenuUnit(display.y);
    for (const qz7menu::MenuText& tab : {qz7menu::kGeneralTab, qz7menu::kPartnerTab, qz7menu::kNextStartTab}) {
      const headless::Item* item = ui->Find(qz7menu::Text(tab));
      // Dear ImGui narrows tabs that do not fit their bar and cuts the labels, so a tab below text
      // width plus both paddings is a cut one.
      const float needed = qz7menu::TextWidth(font, unit, qz7menu::Text(tab)) + 2.0f * ImGui::GetStyle().FramePadding.x;
      if (item == nullptr || item->max.x - item->min.x + 0.5f < needed) {
        return std::string("tab ") + qz7menu::Text(tab) + " cut at " + Size(display);
      }
    }
    return {};
  }

  // The first of the menu's texts, in both languages, that `font` draws unreadably beside
  // the drawer's default font.
  static std::string UnreadableMenuText(const ImFont& font) {
    // A new text of the menu must be entered here by hand; the switches of the Next start tab come
    // from their own table below.
    const qz7menu::MenuText texts[] = {
        qz7menu::kPausedHint,    qz7menu::kGeneralTab,     qz7menu::kPartnerTab,    qz7menu::kNextStartTab,
        qz7menu::kResume,        qz7menu::kMouseHeading,   qz7menu::kMouseSensitivity, qz7menu::kInvertMouse,
        qz7menu::kGunsHeading,   qz7menu::kGunHorizontal,  qz7menu::kGunVertical,   qz7menu::kInvertGun,
        qz7menu::kAudioHeading,  qz7menu::kMuteAudio,      qz7menu::kKeysHint,      qz7menu::kBravoMode,
        qz7menu::kBravoModeHint, qz7menu::kPartnerGear,    qz7menu::kMaskHeading,   qz7menu::kOutfitHeading,
        qz7menu::kTattooHeading, qz7menu::kMoreOptionsHint,
    };
    // The drawer's default font is the first in the atlas, with the menu font added after it.
    const ImFont& reference = *ImGui::GetIO().Fonts->Fonts[0];
    for (const qz7menu::MenuText& text : texts) {
      for (const char* shown : {text.english, text.german}) {
        if (std::string why = UnreadableText(font, reference, shown); !why.empty()) return why;
      }
    }
    for (const qz7menu::NextStartSwitch& entry : qz7menu::kNextStartSwitches) {
      for (const char* shown : {entry.text.english, entry.text.german}) {
        if (std::string why = UnreadableText(font, reference, shown); !why.empty()) return why;
      }
    }
    return {};
  }

  // Added only when the menu drawn in it fits its window and reads; false when refused.
  bool ExpectAddedOnlyWhereTheMenuFits(const std::string& bytes) {
    const AddedFont added = Add(bytes);
    // Exactly one of the two is given: a font, or the reason for refusing it.
    EXPECT_EQ(added.refusal.empty(), added.font != nullptr) << added.refusal;
    if (added.font == nullptr) return false;
    EXPECT_EQ(DrawnMisfit(added.font), "");
    EXPECT_EQ(UnreadableMenuText(*added.font), "");
    return true;
  }

  MainModule& module = MainModule::Get();
  fixtures::TempDir dir;
  MenuState state;
  std::unique_ptr<headless::Ui> ui;
};

// The layout check sees what the menu drawn in the font shows: DejaVu Sans fits, and text
// half again as wide runs past the window's edge.
TEST_F(MenuFontFit, TheLayoutCheckRefusesAFontThatPushesTheMenuPastItsWindow) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  // The undamaged font must pass first, or the refusals below would say nothing about the damage.
  const AddedFont whole = Add(font);
  ASSERT_NE(whole.font, nullptr) << whole.refusal;
  EXPECT_EQ(DrawnMisfit(whole.font), "");
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    if (c.menu_fits) continue;
    SCOPED_TRACE(c.name);
    const AddedFont refused = Add(c.bytes);
    EXPECT_EQ(refused.font, nullptr);
    // This word marks a refusal by the layout check, as opposed to one for a font that cannot be
    // used at all.
    EXPECT_NE(refused.refusal.find("needs"), std::string::npos) << refused.refusal;
    // The atlas takes over this memory and frees it with Dear ImGui's allocator, so it gets a copy
    // and not the bytes of c.
    void* data = IM_ALLOC(c.bytes.size());
    std::memcpy(data, c.bytes.data(), c.bytes.size());
    // Goes round the host's check on purpose: drawing the refused font shows that the menu really
    // would not fit.
    ImFont* wide = ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data, static_cast<int>(c.bytes.size()), kMenuFontPixels);
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    EXPECT_NE(DrawnMisfit(wide), "") << "drawn in the font anyway";
  }
}

// Of the damaged table and a random damaged set, the host adds only fonts that draw the
// whole menu inside its window and every one of its texts readably.
TEST_F(MenuFontFit, EveryMenuFontTheHostAddsFitsTheMenuAndReads) {
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u) << "QZ7_TEST_FONT";
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpectAddedOnlyWhereTheMenuFits(c.bytes), c.fault == FontFault::kNone && c.menu_fits);
  }
  for (const fixtures::FontDamage& damaged : fixtures::RandomlyDamagedFonts(font, 300)) {
    SCOPED_TRACE(damaged.what);
    // The result is ignored, because random damage may leave a font usable or not; what counts are
    // the checks made on a font that was added.
    ExpectAddedOnlyWhereTheMenuFits(damaged.bytes);
  }
}

}  // namespace
