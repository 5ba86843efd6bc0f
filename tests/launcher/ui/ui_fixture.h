#pragma once

#include <gtest/gtest.h>

#include "app/app.h"
#include "fixtures/temp_dir.h"
#include "headless_ui.h"
#include "ui/launcher_frame.h"
#include "ui/ui_text.h"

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
  bool Click(std::string_view label) { return ui.Click(label, draw); }
  bool Type(std::string_view label, std::string_view text) { return ui.Type(label, text, draw); }

  fixtures::TempDir dir;
  App app{FolderLayoutForRoot(dir.path().wstring())};
  headless::Ui ui;
  headless::Ui::Draw draw = [this] { DrawLauncherFrame(app); };
};
