#pragma once

#include <gtest/gtest.h>

#include "app/app.h"
#include "fake_desktop.h"
#include "fixtures/temp_dir.h"
#include "headless_ui.h"
#include "ui/launcher_frame.h"
#include "text/ui_text.h"

// An App on a fresh root folder, drawn whole by DrawLauncherFrame in headless frames with
// the English interface. No identity may clash in any frame of a test.
class LauncherUiTest : public testing::Test {
 protected:
  LauncherUiTest() { SetUiLanguage(1); }
  ~LauncherUiTest() override {
    if (app.worker.joinable()) app.worker.join();
    SetUiLanguage(0);
  }
  void TearDown() override { EXPECT_TRUE(ui.clashes().empty()) << testing::PrintToString(ui.clashes()); }

  void Frame() { ui.Frame(draw); }
  void Frames(int count) { ui.Frames(count, draw); }
  bool Click(std::string_view label, int occurrence = 0) { return ui.Click(label, draw, occurrence); }
  bool Type(std::string_view label, std::string_view text) { return ui.Type(label, text, draw); }
  bool TypeIntoSlider(std::string_view label, std::string_view text) { return ui.TypeIntoSlider(label, text, draw); }
  // Clicks a drop-down list open and draws the frame that places its popup.
  bool OpenList(std::string_view label) {
    if (!Click(label)) return false;
    Frame();
    return true;
  }

  fixtures::TempDir dir;
  App app{FolderLayoutForRoot(dir.path().wstring())};
  headless::Ui ui;
  headless::Ui::Draw draw = [this] { DrawLauncherFrame(app); };
};

// The App loaded from its fresh root (one profile "Player 1" in slot 1) with the game
// data counted as installed, and fake desktop calls; Open draws the frame with a tab.
class PageTest : public LauncherUiTest {
 protected:
  PageTest() {
    app.LoadSettings();
    app.gameInstalled = true;
  }

  // Asks for the tab and draws until its page shows and its tables have their widths.
  void Open(int tab) {
    app.requestedTab = tab;
    Frames(4);
  }
  // Draws one page alone in a window of its own, as the tab would draw it.
  void DrawPageAlone(void (*page)(App&)) {
    ui.Frames(2, [this, page] {
      ImGui::Begin("page alone");
      page(app);
      ImGui::End();
    });
  }
  FakeDesktop desktop;
};
