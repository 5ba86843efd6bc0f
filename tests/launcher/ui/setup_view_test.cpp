#include <algorithm>
#include <chrono>
#include <thread>

#include "app/edit_buffer.h"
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

// A change of the view while the pointer rests on one of its buttons, after which another
// button stands at the pointer.
struct ButtonChange {
  const char* name;
  SetupState before;
  SetupState after;
  bool setUpAgain;         // the view opened from the Help page on an installed game
  const wchar_t* status;   // the worker's last message
  const char* was;         // the button under the pointer before the change
  int wasOccurrence;
  const char* comes;       // the button that takes its place
  int comesOccurrence;
  bool (*pressed)(const App&);  // what a press on `comes` does
};

bool StartedAWorker(const App& app) { return app.worker.joinable(); }
bool AskedToCancel(const App& app) { return app.cancelRequested; }
bool LeftTheView(const App& app) { return !app.setupRequested; }

const ButtonChange kButtonChanges[] = {
    {"the check passes", SetupState::Checking, SetupState::CheckPassed, false, L"", "Cancel", 0, "Install", 0,
     StartedAWorker},
    {"the check passes, set up again", SetupState::Checking, SetupState::CheckPassed, true, L"", "Cancel", 0,
     "Install", 0, StartedAWorker},
    {"the check fails", SetupState::Checking, SetupState::CheckFailed, false, L"ISO kann nicht ge\u00F6ffnet werden.",
     "Cancel", 0, "Check", 0, StartedAWorker},
    {"the check ends cancelled, set up again", SetupState::Checking, SetupState::Idle, true, L"cancelled", "Cancel", 0,
     "Cancel", 0, LeftTheView},
    {"the install ends cancelled, set up again", SetupState::Installing, SetupState::InstallFailed, true,
     L"cancelled", "Cancel", 0, "Cancel", 0, LeftTheView},
    {"a check starts", SetupState::Idle, SetupState::Checking, false, L"", "Check", 0, "Cancel", 0, AskedToCancel},
    {"a check starts again", SetupState::CheckFailed, SetupState::Checking, false,
     L"ISO kann nicht ge\u00F6ffnet werden.", "Check", 0, "Cancel", 0, AskedToCancel},
};

// When the press that meets the changed view begins: frames after the change (0: in the
// frame that first draws it), or before it, released after.
constexpr int kPressedBefore = -1;
constexpr int kPressFrames[] = {kPressedBefore, 0, 1, 4};

class ButtonChangeTest : public SetupViewTest {
 protected:
  ButtonChangeTest() { SetEditBuffer(app.isoPathInput, WideToUtf8((dir / "missing.iso").wstring())); }

  // The view before the change, drawn until its buttons have stood for a while.
  void ShowBefore(const ButtonChange& change) {
    if (app.worker.joinable()) app.worker.join();
    app.gameInstalled = change.setUpAgain;
    app.setupRequested = change.setUpAgain;
    app.cancelRequested = false;
    app.statusText = change.status;
    app.setupState = change.before;
    Frames(8);
  }
  // The view after the change; the first frame that draws it.
  void ShowAfter(const ButtonChange& change) {
    app.setupState = change.after;
    Frame();
  }
  // A point of both buttons, where a press meant for the one lands on the other.
  ImVec2 SharedPoint(const ButtonChange& change) {
    ShowBefore(change);
    const headless::Item* was = ui.Find(change.was, change.wasOccurrence);
    if (was == nullptr) return ImVec2(-1.0f, -1.0f);
    const headless::Item before = *was;
    ShowAfter(change);
    const headless::Item* comes = ui.Find(change.comes, change.comesOccurrence);
    if (comes == nullptr) return ImVec2(-1.0f, -1.0f);
    const ImVec2 min(std::max(before.min.x, comes->min.x), std::max(before.min.y, comes->min.y));
    const ImVec2 max(std::min(before.max.x, comes->max.x), std::min(before.max.y, comes->max.y));
    if (min.x >= max.x || min.y >= max.y) return ImVec2(-1.0f, -1.0f);
    return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
  }
  // Whether the button that the point falls on is this one.
  bool PointIsOn(ImVec2 point, const char* label, int occurrence) const {
    const headless::Item* at = ui.ItemAt(point);
    const headless::Item* button = ui.Find(label, occurrence);
    return at != nullptr && button != nullptr && at->id == button->id;
  }
  // Nothing of the view's buttons has acted.
  void ExpectUntouched(const ButtonChange& change) {
    EXPECT_EQ(app.setupState, change.after);
    EXPECT_FALSE(app.worker.joinable());
    EXPECT_FALSE(app.cancelRequested);
    EXPECT_EQ(app.setupRequested, change.setUpAgain);
  }
};

TEST_F(ButtonChangeTest, APressMeantForTheButtonBeforeAChangeDoesNothingAndASettledOneActs) {
  for (const ButtonChange& change : kButtonChanges) {
    SCOPED_TRACE(change.name);
    const ImVec2 point = SharedPoint(change);
    ASSERT_GE(point.x, 0.0f) << "no point of both buttons";
    ASSERT_TRUE(PointIsOn(point, change.comes, change.comesOccurrence));

    for (int pressFrame : kPressFrames) {
      SCOPED_TRACE(pressFrame);
      ShowBefore(change);
      ui.PutMouse(point);
      Frames(2);
      ASSERT_TRUE(PointIsOn(point, change.was, change.wasOccurrence));
      if (pressFrame == kPressedBefore) {
        ui.HoldMouseButton(true);
        Frame();
        ShowAfter(change);
        Frame();
      } else {
        app.setupState = change.after;
        Frames(pressFrame);
        ui.HoldMouseButton(true);
        Frame();
      }
      ui.HoldMouseButton(false);
      Frame();
      ExpectUntouched(change);
    }

    ShowBefore(change);
    ShowAfter(change);
    ASSERT_TRUE(Click(change.comes, change.comesOccurrence));
    EXPECT_TRUE(change.pressed(app));
  }
}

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

// A root longer than the calls held to MAX_PATH take is named before the install; one
// at their bound is not.
TEST_F(SetupViewTest, ARootTooLongForTheGamesCallsIsNamed) {
  const std::string note = "The installation folder's path is too long (";
  app.folders = FolderLayoutForRoot(fixtures::PathOfLength(dir.path().wstring(), 231));
  Frame();
  EXPECT_TRUE(ui.ShowsText(note + "231 characters, at most 230)"));
  app.folders = FolderLayoutForRoot(fixtures::PathOfLength(dir.path().wstring(), 230));
  Frame();
  EXPECT_FALSE(ui.ShowsText(note));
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

// What the finished install left in place is named under its success.
TEST_F(SetupViewTest, TheFinishedInstallNamesWhatItLeftInPlace) {
  app.gameInstalled = true;
  app.setupState = SetupState::Installed;
  app.statusText = L"Datei kann nicht entfernt werden, bleibt liegen: C:\\game\\disc\\a.qz7tmp.1-0";
  Frame();
  EXPECT_TRUE(ui.ShowsText("Setup complete."));
  EXPECT_TRUE(ui.ShowsText("Datei kann nicht entfernt werden, bleibt liegen: C:\\game\\disc\\a.qz7tmp.1-0"));
  EXPECT_TRUE(ui.IsEnabled("OK"));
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
