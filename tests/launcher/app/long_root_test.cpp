#include <windows.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/edit_buffer.h"
#include "fixtures/game_image.h"
#include "fixtures/temp_dir.h"
#include "shell/game_files.h"

// Run from an installation root of 300 characters, which QZ7_TEST_ROOT names, by
// long_root_test.sh: the launcher's folders and an install through the application
// object, as the launcher makes them at its start.

namespace {

// The standard library's file queries stop at MAX_PATH here; the system's do not.
bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring TestRoot() {
  std::wstring root(32768, L'\0');
  root.resize(GetEnvironmentVariableW(L"QZ7_TEST_ROOT", root.data(), static_cast<DWORD>(root.size())));
  return root;
}

TEST(LongRoot, TheFoldersLieInTheRoot) {
  const std::wstring root = TestRoot();
  ASSERT_GT(root.size(), 260u);
  const std::optional<FolderLayout> folders = ResolveFolders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->root, root);
  EXPECT_EQ(folders->config, root + L"\\config");
  EXPECT_EQ(folders->disc, root + L"\\game\\disc");
}

// The script checks that nothing was written outside the root.
TEST(LongRoot, AnInstallPutsTheGameTheMarkAndTheSettingsIntoTheRoot) {
  fixtures::TempDir images;
  ASSERT_TRUE(fixtures::InstallableGameImage().Build().WriteTo(images / "game.iso"));
  const std::optional<FolderLayout> folders = ResolveFolders();
  ASSERT_TRUE(folders);
  App app(*folders);
  app.LoadSettings();
  SetEditBuffer(app.isoPathInput, WideToUtf8((images / "game.iso").wstring()));
  app.StartCheck();
  app.worker.join();
  ASSERT_EQ(app.setupState, SetupState::CheckPassed) << WideToUtf8(app.statusText);
  app.StartInstall();
  app.worker.join();
  EXPECT_EQ(app.setupState, SetupState::Installed) << WideToUtf8(app.statusText);

  for (const wchar_t* file : {L"game\\disc\\Default.xex", L"game\\disc\\QZ7.Main.xex", L"game\\hd\\Data\\Xenon\\HD.sb",
                              L"game\\install-complete", L"config\\launcher.ini", L"config\\profiles.ini"}) {
    EXPECT_TRUE(IsFile(TestRoot() + L"\\" + file)) << WideToUtf8(file);
  }
  EXPECT_TRUE(IsGameInstalled(folders->disc, folders->hd));
}

}  // namespace
