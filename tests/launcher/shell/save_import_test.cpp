/*
 * Checks the import of a save file from another folder tree into a profile's folder, with its
 * header file and a backup of the save it replaces. The fixture builds source and target paths in
 * one temporary folder; each test puts files there, runs the import and looks at the files and the
 * error text. Several tests block a step by placing a folder where a file belongs, or the reverse,
 * so each failure can be told by its message.
 */
#include "shell/save_import.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::WriteFile;

constexpr char kXuid[] = "B1300000000000AE";

// Another emulator's content folder as the source, the launcher's profiles folder as
// the target.
class SaveImportTest : public testing::Test {
 protected:
  // Creates only the parent of the profiles folder. Tests rely on this to see that a refused
  // import does not create the profiles folder.
  SaveImportTest() {
    title = dir / "content" / "E000ABCD12345678" / "5D2C07F3";
    source = title / "00000001" / "PROFILE_OPTIONS" / "PROFILE_OPTIONS";
    sourceHeader = title / "Headers" / "00000001" / "PROFILE_OPTIONS.header";
    profiles = dir / "QZ7" / "profiles";
    base = profiles / kXuid / "5D2C07F3";
    target = base / "00000001" / "PROFILE_OPTIONS" / "PROFILE_OPTIONS";
    targetHeader = base / "Headers" / "00000001" / "PROFILE_OPTIONS.header";
    fs::create_directories(profiles.parent_path());  // the launcher's root
  }
  // Returns void because ASSERT_TRUE needs that. A failure ends only this helper, not the test
  // that called it.
  static void Put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(WriteFile(path, bytes));
  }
  // The error text is cleared first, so what a test reads afterwards comes from this import.
  bool Import(const fs::path& from, const std::string& xuid = kXuid) {
    error.clear();
    return ImportSave(from.wstring(), profiles.wstring(), xuid, error);
  }

  fixtures::TempDir dir;
  fs::path title, source, sourceHeader, profiles, base, target, targetHeader;
  std::wstring error;
};

TEST(SaveHeaderPath, ThreeFoldersUpThenTheHeadersFolder) {
  EXPECT_EQ(SaveHeaderPath(L"C:\\c\\5D2C07F3\\00000001\\PROFILE_OPTIONS\\PROFILE_OPTIONS"),
            L"C:\\c\\5D2C07F3\\Headers\\00000001\\PROFILE_OPTIONS.header");
  // Both kinds of slash count as separators when going up, but the added part uses backslashes.
  EXPECT_EQ(SaveHeaderPath(L"D:/saves/t/x/y/file"), L"D:/saves/t\\Headers\\00000001\\PROFILE_OPTIONS.header");
  // With fewer than three folders the climb stops at the first part: a\b gives a, and a bare name
  // stays as it is.
  EXPECT_EQ(SaveHeaderPath(L"a\\b"), L"a\\Headers\\00000001\\PROFILE_OPTIONS.header");
  EXPECT_EQ(SaveHeaderPath(L"file"), L"file\\Headers\\00000001\\PROFILE_OPTIONS.header");
}

TEST_F(SaveImportTest, TheSaveAndItsHeaderLandInTheProfilesSaveFolder) {
  Put(source, "save one");
  Put(sourceHeader, "header one");
  ASSERT_TRUE(Import(source)) << error;
  EXPECT_EQ(ReadFile(target), "save one");
  EXPECT_EQ(ReadFile(targetHeader), "header one");
  // There was no earlier save, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(target.string() + ".bak"));
  EXPECT_TRUE(error.empty());
  // The source is left as it was.
  EXPECT_EQ(ReadFile(source), "save one");
}

TEST_F(SaveImportTest, AFileWithoutHeaderIsImportedAloneUnderTheSaveName) {
  // The file's own name is dropped and the target is still called PROFILE_OPTIONS. The header's
  // folder is made even though no header is copied.
  const fs::path loose = dir / "downloads" / "my save.dat";
  Put(loose, "loose save");
  ASSERT_TRUE(Import(loose)) << error;
  EXPECT_EQ(ReadFile(target), "loose save");
  EXPECT_FALSE(fs::exists(targetHeader));
  EXPECT_TRUE(fs::is_directory(targetHeader.parent_path()));
}

TEST_F(SaveImportTest, EachImportKeepsTheSaveBeforeItAsTheOneBackup) {
  Put(target, "own save");
  Put(targetHeader, "own header");
  Put(source, "first");
  ASSERT_TRUE(Import(source)) << error;
  EXPECT_EQ(ReadFile(target.string() + ".bak"), "own save");
  EXPECT_EQ(ReadFile(targetHeader), "own header");  // no header beside the source

  // The second import replaces the backup, so "own save" is gone and .bak holds "first", the save
  // directly before this one.
  Put(source, "second");
  Put(sourceHeader, "second header");
  ASSERT_TRUE(Import(source)) << error;
  EXPECT_EQ(ReadFile(target), "second");
  EXPECT_EQ(ReadFile(target.string() + ".bak"), "first");
  EXPECT_EQ(ReadFile(targetHeader), "second header");
}

TEST_F(SaveImportTest, AMissingSourceCreatesNothing) {
  EXPECT_FALSE(Import(dir / "nothing" / "PROFILE_OPTIONS"));
  EXPECT_EQ(error, L"PROFILE_OPTIONS not found");
  EXPECT_FALSE(fs::exists(profiles));
}

TEST_F(SaveImportTest, OnlyAnXuidOfSixteenHexDigitsNamesTheFolder) {
  Put(source, "save");
  // The list covers no digits, 15, 17, a G, and climbing out with "..". The last two are exactly
  // 16 characters long but contain a separator, so checking the length alone would let them
  // through.
  for (const char* xuid : {"", "B130000000000AE", "B1300000000000AE0", "B13000000000000G", "..\\..\\..\\escape",
                           "B1300000\\000000A", "B1300000/..00000"}) {
    EXPECT_FALSE(Import(source, xuid)) << xuid;
    EXPECT_EQ(error, L"invalid XUID") << xuid;
  }
  EXPECT_FALSE(fs::exists(profiles));
  // Lower-case digits are accepted.
  EXPECT_TRUE(Import(source, "b1300000000000ae")) << error;
}

TEST_F(SaveImportTest, AnUnwritableTargetIsACopyFailure) {
  Put(source, "save");
  Put(profiles / kXuid, "a file where the profile's folder belongs");
  EXPECT_FALSE(Import(source));
  EXPECT_EQ(error, L"copy failed");
}

TEST_F(SaveImportTest, AFailedBackupLeavesTheOldSaveUntouched) {
  Put(target, "own save");
  // A folder of that name blocks the backup file. The backup has to come before the copy,
  // otherwise the old save would already be lost when it fails.
  fs::create_directories(target.string() + ".bak");  // the backup cannot be written
  Put(source, "new save");
  EXPECT_FALSE(Import(source));
  EXPECT_EQ(error, L"backup failed");
  EXPECT_EQ(ReadFile(target), "own save");
}

TEST_F(SaveImportTest, AHeaderThatFailsToCopyIsReported) {
  Put(source, "new save");
  Put(sourceHeader, "new header");
  // The failure is reported with its own text even though the save file itself has nothing in its
  // way.
  fs::create_directories(targetHeader);  // the header cannot be written
  EXPECT_FALSE(Import(source));
  EXPECT_EQ(error, L"header copy failed");
}

}  // namespace
