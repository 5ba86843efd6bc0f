/*
 * Drives the launcher's image check and install from start to end against generated disc images in
 * a temporary root, then judges them by the state, status text and files they leave. The usual
 * path is to write an image, put its path into the input field, run StartCheck, join the worker
 * through Finish, then run StartInstall and join again. Worker and test share the App object:
 * setupMutex guards the status text, and the other results are mostly read after the join. Two
 * tests call CheckThreadMain directly on the test thread, so that a cancel falls at an exact
 * point. Several tests build a second App on the same root to see what the next start would find.
 */
#include "app/setup_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/edit_buffer.h"
#include "fixtures/game_image.h"
#include "fixtures/temp_dir.h"
#include "fixtures/texture_builder.h"
#include "formats/customization_catalog.h"
#include "shell/launcher_settings.h"
#include "shell/version_check.h"

namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

// The value is divided by 2^30 and shown with one decimal: 7969177600 / 1073741824 is 7.42, so
// "7.4 GB". UINT64_MAX lies just below 2^34 units and rounds up to a whole number, which also
// shows that the largest input does not wrap.
TEST(FormatGigabytes, CountsInUnitsOfTwoToTheThirtieth) {
  EXPECT_EQ(FormatGigabytes(0), "0.0 GB");
  EXPECT_EQ(FormatGigabytes(1073741824), "1.0 GB");
  EXPECT_EQ(FormatGigabytes(7969177600), "7.4 GB");
  EXPECT_EQ(FormatGigabytes(UINT64_MAX), "17179869184.0 GB");
}

// The two executables of the right sizes but another release.
fixtures::XdvdfsBuilder OtherReleaseImage() {
  // Sizes equal those of the supported executables, so a check by size alone would accept this
  // image; only the generated bytes differ. It holds just these two files, the count a later test
  // expects in the listing.
  fixtures::XdvdfsBuilder image;
  image.AddGeneratedFile("Default.xex", fixtures::kFixtureDefaultXexSize, fixtures::PatternBytes(7));
  image.AddGeneratedFile("QZ7.Main.xex", fixtures::kFixtureMainXexSize, fixtures::PatternBytes(8));
  return image;
}

// An App on a fresh root whose setup view would name `image`.
class SetupWorkerTest : public testing::Test {
 protected:
  // The config folder is made here, after dir and app are constructed, because launcher.ini is
  // later read from it.
  SetupWorkerTest() { fs::create_directories(dir / "config"); }
  ~SetupWorkerTest() override {
    // A test that leaves early through an ASSERT may still have a worker running. Joining here,
    // before the members are destroyed, keeps that worker from using an App or a folder that is
    // gone.
    if (app.worker.joinable()) app.worker.join();
  }

  // Each call overwrites the same game.iso, which is how tests swap the image behind a path
  // already chosen. ASSERT_TRUE needs a function returning void, and on failure it leaves only
  // this helper, not the calling test.
  void WriteImage(const fixtures::XdvdfsBuilder& image) { ASSERT_TRUE(image.Build().WriteTo(dir / "game.iso")); }
  // Only fills the input field, as typing would; nothing is read from the image until StartCheck.
  void ChooseImage(const fs::path& path) { SetEditBuffer(app.isoPathInput, WideToUtf8(path.wstring())); }
  // Waits for the worker and returns the state it left.
  SetupState Finish() {
    // After the join the worker's writes are visible to this thread, so tests can read fields such
    // as isoVolume without the lock. The joinable test lets Finish be called when no worker is
    // left to wait for.
    if (app.worker.joinable()) app.worker.join();
    return app.setupState;
  }
  std::wstring Status() {
    std::lock_guard lock(app.setupMutex);
    return app.statusText;
  }

  // dir must stay declared before app: app's folder layout is built from dir's path, and the
  // reverse order of destruction ends app before the folder goes.
  TempDir dir;
  App app{FolderLayoutForRoot(dir.path().wstring())};
};

TEST_F(SetupWorkerTest, ASupportedImagePassesTheCheckWithItsListing) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  EXPECT_EQ(Finish(), SetupState::CheckPassed);
  EXPECT_FALSE(app.isoVolume.files.empty());
  EXPECT_FALSE(app.gameInstalled);
}

TEST_F(SetupWorkerTest, APastedPathIsCheckedAndKeptWithoutItsQuotesAndBlanks) {
  WriteImage(fixtures::InstallableGameImage());
  const std::string path = WideToUtf8((dir / "game.iso").wstring());
  // Two blanks and a quote before the path, a quote and one blank after it. The cleaned path must
  // also be written back to the input field, not just used for opening the file.
  SetEditBuffer(app.isoPathInput, "  \"" + path + "\" ");
  app.StartCheck();
  EXPECT_EQ(Finish(), SetupState::CheckPassed);
  EXPECT_EQ(std::string(app.isoPathInput), path);
}

TEST_F(SetupWorkerTest, AnotherReleaseFailsButReplacesTheListing) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);

  ASSERT_TRUE(OtherReleaseImage().Build().WriteTo(dir / "other.iso"));
  ChooseImage(dir / "other.iso");
  app.StartCheck();
  EXPECT_EQ(Finish(), SetupState::CheckFailed);
  EXPECT_FALSE(Status().empty());
  // Two files are the whole of the other image, so the listing was replaced before the version
  // check refused it. The failed check does not bring the first image's listing back.
  EXPECT_EQ(app.isoVolume.files.size(), 2u);
}

TEST_F(SetupWorkerTest, AnImageThatCannotBeOpenedKeepsTheEarlierListing) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);
  // Remembered for comparison: an image that cannot be opened yields no new listing, so the count
  // must be the same afterwards.
  const size_t listed = app.isoVolume.files.size();

  ChooseImage(dir / "missing.iso");
  app.StartCheck();
  EXPECT_EQ(Finish(), SetupState::CheckFailed);
  EXPECT_EQ(Status(), L"ISO kann nicht ge\u00F6ffnet werden.");
  EXPECT_EQ(app.isoVolume.files.size(), listed);
}

TEST_F(SetupWorkerTest, ACheckAskedToStopEndsWithoutAResultAndTheNextCheckRunsWhole) {
  WriteImage(fixtures::InstallableGameImage());
  // Cancel and state are set by hand and the thread function is called directly, because a cancel
  // set ahead of StartCheck does not stop that check, as the second half of this test shows.
  app.cancelRequested = true;
  app.setupState = SetupState::Checking;
  CheckThreadMain(app, (dir / "game.iso").wstring());
  // Not "not supported": the view offers the check again.
  EXPECT_EQ(app.setupState, SetupState::Idle);
  EXPECT_EQ(Status(), L"cancelled");

  // A cancel left from an earlier install or check does not stop the next check.
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  EXPECT_EQ(Finish(), SetupState::CheckPassed);
  EXPECT_FALSE(app.isoVolume.files.empty());
}

TEST_F(SetupWorkerTest, AnInstallReportsProgressAndEndsInstalled) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);

  app.StartInstall();
  EXPECT_EQ(Finish(), SetupState::Installed);
  EXPECT_TRUE(app.gameInstalled);
  EXPECT_TRUE(Status().empty());
  // Without this, the next comparison would also hold for an install that never reported anything,
  // as 0 equals 0.
  EXPECT_GT(app.progressTotal, 0u);
  EXPECT_EQ(app.progressDone, app.progressTotal);
  EXPECT_TRUE(app.currentFile.empty());
  EXPECT_TRUE(fs::exists(dir / "game" / "disc" / "Default.xex"));

  // The chosen image is remembered in launcher.ini.
  LauncherSettings saved;
  ASSERT_TRUE(LoadLauncherIni(saved, (dir / "config" / "launcher.ini").wstring()));
  EXPECT_EQ(saved.iso, (dir / "game.iso").wstring());

  // The next start finds the installed game and makes the gear previews from its files.
  const CustomizationItem& mask = CustomizationCatalog[kCatalogFirstMask];
  const CustomizationItem& tattoo = CustomizationCatalog[kCatalogFirstTattoo];
  // Puts source textures for one mask and one tattoo, 16 by 16 each, into the installed disc
  // folder. These two account for the count of 2 that the next start must report.
  ASSERT_TRUE(fixtures::WriteIconGameFiles(
      fixtures::BuildIconGameFiles({{mask.id, std::string(mask.thumbnailPath), 16, 16},
                                    {tattoo.id, std::string(tattoo.thumbnailPath), 16, 16}}),
      dir / "game" / "disc"));
  App next(FolderLayoutForRoot(dir.path().wstring()));
  next.LoadSettings();
  EXPECT_TRUE(next.gameInstalled);
  // Read straight after LoadSettings with no join, so the previews must be finished when that call
  // returns.
  EXPECT_EQ(next.iconsReady, 2);
  EXPECT_TRUE(fs::exists(dir / "game" / "icons" / (std::to_string(mask.id) + ".png")));
}

TEST_F(SetupWorkerTest, ACancelledInstallFailsAndTheNextOneStartsAfresh) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);

  {
    // The worker's first progress report waits for the lock; the cancel comes meanwhile.
    std::unique_lock lock(app.setupMutex);
    // Started with setupMutex held, so the worker stalls at its first report and cannot finish
    // before the cancel is set. The loop waits at most 2000 times 5 ms, about 10 seconds, for
    // progressTotal, which the worker must therefore set without needing the lock.
    app.StartInstall();
    for (int i = 0; i < 2000 && app.progressTotal == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(app.progressTotal, 0u);
    app.cancelRequested = true;
  }
  // The lock has to be released by the end of the block above: joining while holding it would wait
  // forever for a worker that is itself waiting for the lock.
  EXPECT_EQ(Finish(), SetupState::InstallFailed);
  EXPECT_EQ(Status(), L"cancelled");
  EXPECT_FALSE(app.gameInstalled);

  app.StartInstall();
  // Looked at while the new worker may still be running, so the old cancel must be cleared before
  // StartInstall returns. No new check is needed after a failed install.
  EXPECT_FALSE(app.cancelRequested);
  EXPECT_EQ(Finish(), SetupState::Installed);
  EXPECT_TRUE(app.gameInstalled);
}

// A Cancel that comes as a step of the check returns leaves the step's result: only a
// step that stopped counts as cancelled.
TEST_F(SetupWorkerTest, ACancelAfterTheCheckReturnedKeepsItsResult) {
  WriteImage(fixtures::InstallableGameImage());
  ASSERT_TRUE(OtherReleaseImage().Build().WriteTo(dir / "other.iso"));
  // Each case sets the cancel flag just after the given step has returned, so a finished result
  // and a stopped step can be told apart.
  struct Case {
    const char* image;
    int cancelAfterStep;  // 1 the listing, 2 the version check
    SetupState state;
    std::wstring status;
  };
  const Case cases[] = {
      {"missing.iso", 1, SetupState::CheckFailed, L"ISO kann nicht ge\u00F6ffnet werden."},
      {"other.iso", 2, SetupState::CheckFailed, OtherReleaseMessage()},
      {"game.iso", 2, SetupState::CheckPassed, L"Unterst\u00FCtzte Version erkannt (Europa, En/De/It)."},
      {"game.iso", 1, SetupState::Idle, L"cancelled"},  // the version check stops
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " step " + std::to_string(c.cancelAfterStep));
    app.cancelRequested = false;
    app.setupState = SetupState::Checking;
    int step = 0;
    // The callback runs after each step, on this same thread, so no join is needed. For game.iso
    // with 1, the flag is set between listing and version check, the version check stops, and the
    // state is Idle; with 2, the version is already recognised and CheckPassed stays.
    CheckThreadMain(app, (dir / c.image).wstring(), [&] {
      if (++step == c.cancelAfterStep) app.cancelRequested = true;
    });
    EXPECT_EQ(app.setupState, c.state);
    EXPECT_EQ(Status(), c.status);
  }
}

// The image passed its check and was then replaced by one whose executables differ
// (same sizes, same listing): the install refuses it as the check would.
TEST_F(SetupWorkerTest, AnImageReplacedAfterItsCheckIsNotInstalled) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);

  fixtures::XdvdfsBuilder replaced = OtherReleaseImage();
  // These additions give the replacement the same listing as the installable image, leaving the
  // bytes of the executables as the difference to be found.
  replaced.AddFile("Data/layout.toc", fixtures::Bytes("layout table of contents"));
  replaced.AddGeneratedFile("$SystemUpdate/su20076000_00000000", 70000, fixtures::PatternBytes(5));
  fixtures::AddContentPackage(replaced, fixtures::InstallablePackage());
  WriteImage(replaced);

  // No StartCheck in between: the install has to look at the version itself. It ends in
  // CheckFailed rather than InstallFailed, and before either executable has been copied.
  app.StartInstall();
  EXPECT_EQ(Finish(), SetupState::CheckFailed);
  EXPECT_EQ(Status(), OtherReleaseMessage());
  EXPECT_FALSE(app.gameInstalled);
  EXPECT_FALSE(fs::exists(dir / "game" / "disc" / "Default.xex"));
  EXPECT_FALSE(fs::exists(dir / "game" / "disc" / "QZ7.Main.xex"));
  App next(FolderLayoutForRoot(dir.path().wstring()));
  next.LoadSettings();
  EXPECT_FALSE(next.gameInstalled);
}

// Damage of the right size in an executable and in the package's bundle: an install
// repairs it, whether it resumes or sets up again from Help.
TEST_F(SetupWorkerTest, EveryInstallRepairsDamageOfTheRightSize) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);
  app.StartInstall();
  ASSERT_EQ(Finish(), SetupState::Installed);
  const fs::path main = dir / "game" / "disc" / "QZ7.Main.xex";
  const fs::path bundle = dir / "game" / "hd" / "Data" / "Xenon" / "HD.sb";
  const std::string mainBytes = fixtures::ReadFile(main), bundleBytes = fixtures::ReadFile(bundle);
  for (bool fromHelp : {false, true}) {
    SCOPED_TRACE(fromHelp ? "set up again" : "resumed");
    // Four bytes are overwritten in the middle of each file, so its size stays right and an
    // install that skips files by size would keep the damage.
    ASSERT_TRUE(fixtures::OverwriteFile(main, 0x500000, "\xDE\xAD\xBE\xEF"));
    ASSERT_TRUE(fixtures::OverwriteFile(bundle, 5000, "\xDE\xAD\xBE\xEF"));
    app.setupRequested = fromHelp;  // "Set up game files again"
    app.setupState = SetupState::Idle;
    app.StartInstall();
    EXPECT_EQ(Finish(), SetupState::Installed);
    EXPECT_TRUE(app.gameInstalled);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file content, as
    // EXPECT_EQ would.
    EXPECT_TRUE(fixtures::ReadFile(main) == mainBytes);
    EXPECT_TRUE(fixtures::ReadFile(bundle) == bundleBytes);
  }
}

// Installs that fail, or succeed in every file yet leave the game incomplete: each ends
// with a status that names the file, and neither this run nor the next start counts the
// game as installed.
TEST_F(SetupWorkerTest, AnInstallThatFailsSaysWhyAndNeverCountsAsInstalled) {
  // package alters the content package before the image is built, and before runs between the
  // passed check and the install; either may be null. status is the exact text expected.
  struct Case {
    const char* what;
    std::function<void(fixtures::StfsBuilder&)> package;
    std::function<void()> before;
    std::wstring status;
  };
  const fs::path defaultXex = dir / "game" / "disc" / "Default.xex";
  const Case cases[] = {
      {"a read-only Default.xex of zeros", nullptr,
       [&] {
         // The file has the right size but the wrong content, so the install must rewrite it, and
         // the read-only attribute makes that write fail.
         fs::create_directories(defaultXex.parent_path());
         ASSERT_TRUE(fixtures::WriteFile(defaultXex, std::string(fixtures::kFixtureDefaultXexSize, '\0')));
         ASSERT_TRUE(SetFileAttributesW(defaultXex.c_str(), FILE_ATTRIBUTE_READONLY));
       },
       L"Datei kann nicht geschrieben werden: " + fs::path(defaultXex).make_preferred().wstring()},
      {"no file-table blocks", [](fixtures::StfsBuilder& p) { p.SetHeaderTableBlocks(0); }, nullptr,
       L"Datei fehlt nach der Installation: " + (dir / "game" / "hd" / "package.mft").make_preferred().wstring()},
      {"a folder that is its own parent",
       [](fixtures::StfsBuilder& p) { p.Entry(p.IndexOf("Xenon")).parentField = static_cast<uint16_t>(p.IndexOf("Xenon")); },
       nullptr, L"HD-Paket: Ordner liegt in sich selbst: HD/Xenon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::StfsBuilder package = fixtures::InstallablePackage();
    if (c.package) c.package(package);
    WriteImage(fixtures::InstallableGameImage(package));
    ChooseImage(dir / "game.iso");
    app.StartCheck();
    ASSERT_EQ(Finish(), SetupState::CheckPassed);
    if (c.before) c.before();

    app.StartInstall();
    EXPECT_EQ(Finish(), SetupState::InstallFailed);
    EXPECT_EQ(Status(), c.status);
    EXPECT_FALSE(app.gameInstalled);
    App next(FolderLayoutForRoot(dir.path().wstring()));
    next.LoadSettings();
    EXPECT_FALSE(next.gameInstalled);
    // A read-only file can keep remove_all from deleting the folder. Removing it makes every case
    // a first install; the result is ignored, since Default.xex need not exist in every case.
    SetFileAttributesW(defaultXex.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(dir / "game");
  }
}

// A bundle block that its hash refuses: neither a first install nor setting up again
// ends in "Setup complete.", and the next start shows the setup view.
TEST_F(SetupWorkerTest, APackageItsHashesRefuseIsNeverSetUp) {
  const fixtures::StfsBuilder package = fixtures::InstallablePackage();
  WriteImage(fixtures::InstallableGameImage(package));
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);
  // Position in the image file: where the package starts in the image plus where the bundle's
  // block lies in the package. It needs the listing of the passed check, and it stays valid later
  // because the image is rewritten with the same package.
  const uint64_t block = fixtures::ContentPackageOffset(app.isoVolume) + package.FileBlockPosition(package.IndexOf("HD.sb"), 2);
  auto startsInstalled = [&] {
    App next(FolderLayoutForRoot(dir.path().wstring()));
    next.LoadSettings();
    // load() makes the lambda return a plain bool; the atomic itself could not be copied out of
    // the local App.
    return next.gameInstalled.load();
  };

  ASSERT_TRUE(fixtures::OverwriteFile(dir / "game.iso", block, "\xDE\xAD\xBE\xEF"));
  app.StartInstall();
  EXPECT_EQ(Finish(), SetupState::InstallFailed);
  EXPECT_EQ(Status(), L"HD-Paket: Pr\u00FCfsumme falsch in HD/Data/Xenon/HD.sb");
  EXPECT_FALSE(app.gameInstalled);
  EXPECT_FALSE(startsInstalled());

  WriteImage(fixtures::InstallableGameImage(package));
  app.StartInstall();
  ASSERT_EQ(Finish(), SetupState::Installed);
  // Proves that the game counted as installed before the second damage, so the false at the end
  // comes from the failed repeat and not from the first failure.
  ASSERT_TRUE(startsInstalled());

  ASSERT_TRUE(fixtures::OverwriteFile(dir / "game.iso", block, "\xDE\xAD\xBE\xEF"));
  app.setupRequested = true;  // "Set up game files again"
  app.setupState = SetupState::Idle;
  app.StartInstall();
  EXPECT_EQ(Finish(), SetupState::InstallFailed);
  EXPECT_EQ(Status(), L"HD-Paket: Pr\u00FCfsumme falsch in HD/Data/Xenon/HD.sb");
  EXPECT_FALSE(app.gameInstalled);
  EXPECT_FALSE(startsInstalled());
}

// Leftovers of cut-off writes that another program holds stay where they are: the
// finished install names each under "Setup complete.", and a failed one after its reason.
TEST_F(SetupWorkerTest, AnInstallNamesTheLeftoversItLeftInPlace) {
  WriteImage(fixtures::InstallableGameImage());
  ChooseImage(dir / "game.iso");
  app.StartCheck();
  ASSERT_EQ(Finish(), SetupState::CheckPassed);
  const fs::path leftovers[] = {dir / "game" / "disc" / "QZ7.Main.xex.qz7tmp.12-0",
                                dir / "game" / "hd" / "Data" / "Xenon" / "HD.sb.qz7tmp.12-1"};
  std::vector<HANDLE> holders;
  std::wstring named;
  for (const fs::path& leftover : leftovers) {
    fs::create_directories(leftover.parent_path());
    ASSERT_TRUE(fixtures::WriteFile(leftover, "cut off"));
    // FILE_SHARE_DELETE is left out on purpose of the test: while this handle is open, Windows
    // refuses to delete the file, though others may read and write it.
    holders.push_back(CreateFileW(leftover.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(holders.back(), INVALID_HANDLE_VALUE);
    // Every entry begins with a line break, so the text can follow a failure reason unchanged. The
    // order, disc before hd, is part of the expected status.
    named += L"\nDatei kann nicht entfernt werden, bleibt liegen: " + fs::path(leftover).make_preferred().wstring();
  }

  app.StartInstall();
  EXPECT_EQ(Finish(), SetupState::Installed);
  EXPECT_TRUE(app.gameInstalled);
  // A successful install has no reason line ahead of the list, so the first line break is dropped.
  EXPECT_EQ(Status(), named.substr(1));

  const fs::path defaultXex = dir / "game" / "disc" / "Default.xex";
  // Zeros of the right size and a read-only flag force a failing rewrite, this time over an
  // installed game, while both leftovers are still held.
  ASSERT_TRUE(fixtures::WriteFile(defaultXex, std::string(fixtures::kFixtureDefaultXexSize, '\0')));
  ASSERT_TRUE(SetFileAttributesW(defaultXex.c_str(), FILE_ATTRIBUTE_READONLY));
  app.setupState = SetupState::Idle;
  app.StartInstall();
  EXPECT_EQ(Finish(), SetupState::InstallFailed);
  EXPECT_EQ(Status(), L"Datei kann nicht geschrieben werden: " + fs::path(defaultXex).make_preferred().wstring() + named);
  SetFileAttributesW(defaultXex.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The handles must be closed before the temporary folder is removed. The contents are then read
  // to show that neither install wrote into the leftovers.
  for (HANDLE holder : holders) CloseHandle(holder);
  for (const fs::path& leftover : leftovers) EXPECT_EQ(fixtures::ReadFile(leftover), "cut off");
}

}  // namespace
