#include <chrono>
#include <thread>

#include "app/setup_worker.h"
#include "fixtures/game_image.h"
#include "fixtures/texture_builder.h"
#include "formats/customization_catalog.h"
#include "shell/settings_files.h"
#include "ui_fixture.h"

namespace {

class SetupViewTest : public LauncherUiTest {
 protected:
  // Draws frames until the worker has moved the state away from `from` (at most 60 s).
  SetupState FramesWhile(SetupState from) {
    for (int i = 0; i < 1200 && app.setupState == from; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Frame();
    }
    Frame();
    return app.setupState;
  }
};

TEST_F(SetupViewTest, CheckWaitsForAPathAndEditingEndsAnEarlierResult) {
  Frame();
  EXPECT_TRUE(ui.ShowsText("This port contains no game data."));
  ASSERT_TRUE(ui.Shows("Check"));
  EXPECT_FALSE(ui.IsEnabled("Check"));
  EXPECT_TRUE(ui.IsEnabled("##iso"));
  EXPECT_TRUE(ui.IsEnabled("Browse..."));

  ASSERT_TRUE(Type("##iso", "C:\\x.iso"));
  EXPECT_STREQ(app.isoPathInput, "C:\\x.iso");
  EXPECT_TRUE(ui.IsEnabled("Check"));
  EXPECT_EQ(app.setupState, SetupState::Idle);

  for (SetupState ended : {SetupState::CheckPassed, SetupState::CheckFailed, SetupState::InstallFailed}) {
    app.setupState = ended;
    ASSERT_TRUE(Type("##iso", "y"));
    EXPECT_EQ(app.setupState, SetupState::Idle) << static_cast<int>(ended);
  }
}

TEST_F(SetupViewTest, ThePathRowIsDisabledWhileAWorkerRuns) {
  app.setupState = SetupState::Checking;
  Frame();
  EXPECT_FALSE(ui.IsEnabled("##iso"));
  EXPECT_FALSE(ui.IsEnabled("Browse..."));
  EXPECT_TRUE(ui.ShowsText("..."));
  EXPECT_FALSE(ui.Shows("Check"));
  EXPECT_FALSE(ui.Shows("Install"));
  // A check can be cancelled as an install can.
  ASSERT_TRUE(Click("Cancel"));
  EXPECT_TRUE(app.cancelRequested);
  EXPECT_EQ(app.setupState, SetupState::Checking);

  app.setupState = SetupState::Installing;
  Frame();
  EXPECT_FALSE(ui.IsEnabled("##iso"));
  EXPECT_FALSE(ui.IsEnabled("Browse..."));
}

TEST_F(SetupViewTest, InstallingShowsProgressAndCancelAsksTheWorkerToStop) {
  app.setupState = SetupState::Installing;
  app.progressTotal = 1ull << 31;
  app.progressDone = 1ull << 30;
  app.currentFile = L"Data\\Xenon\\Gr\u00F6\u00DFe.sb";
  app.gameInstalled = true;
  app.setupRequested = true;  // set up again: still no way back to the tabs while installing
  Frame();
  EXPECT_TRUE(ui.ShowsText("Extracting game files..."));
  EXPECT_TRUE(ui.ShowsText("1.0 GB / 2.0 GB"));
  EXPECT_TRUE(ui.ShowsText("Data\\Xenon\\Gr\xC3\xB6\xC3\x9F" "e.sb"));
  ASSERT_TRUE(Click("Cancel"));
  EXPECT_TRUE(app.cancelRequested);
  EXPECT_EQ(app.setupState, SetupState::Installing);

  app.progressTotal = 0;
  app.progressDone = 0;
  Frame();
  EXPECT_TRUE(ui.ShowsText("0.0 GB / 0.0 GB"));
}

TEST_F(SetupViewTest, FailuresShowTheWorkersMessage) {
  app.setupState = SetupState::CheckFailed;
  app.statusText = L"ISO kann nicht ge\u00F6ffnet werden.";
  Frame();
  EXPECT_TRUE(ui.ShowsText("This version is not supported."));
  EXPECT_TRUE(ui.ShowsText("ISO kann nicht ge\xC3\xB6" "ffnet werden."));
  EXPECT_TRUE(ui.IsEnabled("Check"));

  app.setupState = SetupState::InstallFailed;
  app.statusText = L"cancelled";
  Frame();
  EXPECT_TRUE(ui.ShowsText("cancelled"));
  EXPECT_TRUE(ui.IsEnabled("Install"));
  EXPECT_FALSE(ui.Shows("Check"));
}

TEST_F(SetupViewTest, ThePassedCheckOffersTheInstallAndTheFreeSpace) {
  app.setupState = SetupState::CheckPassed;
  Frame();
  EXPECT_TRUE(ui.ShowsText("Supported version detected (Europe, En/De/It)."));
  EXPECT_TRUE(ui.IsEnabled("Install"));
  EXPECT_TRUE(ui.ShowsText("Free space on the target drive: "));
  EXPECT_TRUE(ui.ShowsText("(Game folder: " + WideToUtf8(app.folders.root) + "\\game)"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "game"));
}

TEST_F(SetupViewTest, OkAfterTheInstallReturnsToTheTabs) {
  app.gameInstalled = true;
  app.setupRequested = true;
  app.setupState = SetupState::Installed;
  Frame();
  EXPECT_TRUE(ui.ShowsText("Setup complete."));
  EXPECT_FALSE(ui.Shows("Cancel"));
  ASSERT_TRUE(Click("OK"));
  EXPECT_FALSE(app.setupRequested);
  EXPECT_EQ(app.setupState, SetupState::Idle);
  Frame();
  EXPECT_TRUE(ui.Shows("Play###tab0"));
}

TEST_F(SetupViewTest, ChecksAndInstallsASyntheticImage) {
  ASSERT_TRUE(fixtures::InstallableGameImage().Build().WriteTo(dir / "game.iso"));
  Frame();
  ASSERT_TRUE(Type("##iso", WideToUtf8((dir / "game.iso").wstring())));
  ASSERT_TRUE(Click("Check"));
  ASSERT_EQ(FramesWhile(SetupState::Checking), SetupState::CheckPassed);

  ASSERT_TRUE(Click("Install"));
  ASSERT_EQ(FramesWhile(SetupState::Installing), SetupState::Installed);
  EXPECT_TRUE(app.gameInstalled);
  EXPECT_GT(app.progressTotal, 0u);
  EXPECT_EQ(app.progressDone, app.progressTotal);
  // The finished first install stays on screen until it is acknowledged, which makes the
  // gear previews.
  EXPECT_TRUE(ui.ShowsText("Setup complete."));
  const CustomizationItem& outfit = CustomizationCatalog[kCatalogFirstOutfit];
  ASSERT_TRUE(fixtures::WriteIconGameFiles(
      fixtures::BuildIconGameFiles({{outfit.id, std::string(outfit.thumbnailPath), 16, 16}}), dir / "game" / "disc"));
  EXPECT_EQ(app.iconsReady, 0);
  ASSERT_TRUE(Click("OK"));
  EXPECT_EQ(app.iconsReady, 1);
  Frame();
  EXPECT_TRUE(ui.Shows("Play###tab0"));
}

}  // namespace
