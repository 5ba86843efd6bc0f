/*
 * Draws the launcher's whole frame without a window and checks what surrounds the pages: setup
 * view or tabs, which tab is open, and the housekeeping a frame does. Each test sets fields of the
 * shared `app`, draws frames, then reads back the recorded items and text or the fields the frame
 * changed. The open tab appears in neither record, so VisibleTab takes it from Dear ImGui's
 * internal tab bar state.
 */
#include <imgui_internal.h>

#include <string>

#include "ui_fixture.h"

namespace {

// The tab whose page the last frame drew, or -1.
int VisibleTab() {
  ImGuiWindow* main = ImGui::FindWindowByName("##main");
  if (main == nullptr) return -1;
  // Repeats Dear ImGui's own ID chain: window ID, then "tabs" seeded with it, then the tab label
  // seeded with the bar's ID. Hashing restarts at "###", so "###tab5" gives the same ID as
  // "Help###tab5" in either language.
  const ImGuiID barId = ImHashStr("tabs", 0, main->ID);
  const ImGuiTabBar* bar = GImGui->TabBars.GetByKey(barId);
  if (bar == nullptr) return -1;
  for (int n = 0; n < 6; ++n) {
    const std::string label = "###tab" + std::to_string(n);
    if (bar->VisibleTabId == ImHashStr(label.c_str(), 0, barId)) return n;
  }
  return -1;
}

class LauncherFrameTest : public LauncherUiTest {
 protected:
  LauncherFrameTest() { app.gameInstalled = true; }
};

TEST_F(LauncherFrameTest, FirstTimeSetupTakesThePlaceOfTheTabsUntilInstalled) {
  app.gameInstalled = false;
  Frame();
  EXPECT_TRUE(ui.ShowsText(UiText(0)));
  EXPECT_TRUE(ui.ShowsText("First-time setup"));
  EXPECT_TRUE(ui.Shows("Browse..."));
  EXPECT_FALSE(ui.Shows("Play###tab0"));

  app.gameInstalled = true;
  Frame();
  EXPECT_FALSE(ui.Shows("Browse..."));
  for (const char* tab : {"Play###tab0", "Settings###tab1", "Controls###tab2", "Partner###tab3", "Profiles###tab4",
                          "Help###tab5"}) {
    EXPECT_TRUE(ui.Shows(tab)) << tab;
  }
}

TEST_F(LauncherFrameTest, TabsAreInTheirOrderInGermanToo) {
  SetUiLanguage(0);
  Frames(2);  // tabs are placed by the frame after their first
  const char* labels[] = {"Spielen###tab0", "Einstellungen###tab1", "Steuerung###tab2",
                          "Partner###tab3", "Profile###tab4",       "Hilfe###tab5"};
  float left = -1.0f;
  for (const char* label : labels) {
    const headless::Item* tab = ui.Find(label);
    ASSERT_NE(tab, nullptr) << label;
    EXPECT_GT(tab->min.x, left) << label;
    left = tab->min.x;
  }
}

// The request is passed on the first frame only; a new tab bar of this Dear ImGui shows
// the selection from its second frame on.
TEST_F(LauncherFrameTest, EveryRequestedTabOpensAndStaysOpen) {
  for (int n = 0; n < 6; ++n) {
    // A Ui of its own brings a new tab bar, so no selection from the previous round can pass for
    // the requested one.
    headless::Ui fresh;
    app.requestedTab = n;
    fresh.Frame(draw);
    EXPECT_EQ(app.requestedTab, -1);
    fresh.Frame(draw);
    EXPECT_EQ(VisibleTab(), n);
    fresh.Frames(2, draw);
    EXPECT_EQ(VisibleTab(), n);
    EXPECT_TRUE(fresh.clashes().empty()) << n;
  }
}

TEST_F(LauncherFrameTest, NoRequestOrOneOutsideTheTabsShowsTheFirstTab) {
  Frames(2);
  EXPECT_EQ(VisibleTab(), 0);
  headless::Ui fresh;
  // Tabs run from 0 to 5. A number outside them is still used up, so it cannot linger and act
  // later.
  app.requestedTab = 9;
  fresh.Frames(2, draw);
  EXPECT_EQ(VisibleTab(), 0);
  EXPECT_EQ(app.requestedTab, -1);
}

TEST_F(LauncherFrameTest, TheUserSwitchesTabsAfterTheRequestedOne) {
  app.requestedTab = 4;
  Frames(2);
  ASSERT_EQ(VisibleTab(), 4);
  ASSERT_TRUE(Click("Help###tab5"));
  Frame();
  EXPECT_EQ(VisibleTab(), 5);
}

TEST_F(LauncherFrameTest, ChangingTheLanguageKeepsTheOpenTab) {
  app.requestedTab = 1;
  Frames(2);
  // Only the part before "###" is translated; the tab's identity stays and with it the selection.
  SetUiLanguage(0);
  Frames(2);
  EXPECT_EQ(VisibleTab(), 1);
  EXPECT_TRUE(ui.Shows("Einstellungen###tab1"));
}

TEST_F(LauncherFrameTest, SetupRequestedOnAnInstalledGameIsLeftWithCancel) {
  app.setupRequested = true;
  Frame();
  EXPECT_TRUE(ui.Shows("Browse..."));
  ASSERT_TRUE(Click("Cancel"));
  EXPECT_FALSE(app.setupRequested);
  Frame();
  EXPECT_TRUE(ui.Shows("Play###tab0"));
}

TEST_F(LauncherFrameTest, AFrameNotesThatTheGameHasEnded) {
  // A signalled event stands for a host process that has exited.
  app.gameProcesses.gameProcess = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  Frame();
  // The frame clears the field itself, so no handle is left here to close.
  EXPECT_EQ(app.gameProcesses.gameProcess, nullptr);
  EXPECT_EQ(app.playStatus, "Game exited.");
}

TEST_F(LauncherFrameTest, TheSavedNoteTimerRunsDownByTheFrameTime) {
  app.savedTimer = 0.12f;
  Frame();
  // Frames are 0.05 s apart: 0.12 becomes 0.07, and two more frames bring it to zero or below.
  EXPECT_NEAR(app.savedTimer, 0.07f, 1e-5f);
  Frames(2);
  EXPECT_LE(app.savedTimer, 0.0f);
}

}  // namespace
