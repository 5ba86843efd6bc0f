/*
 * Checks that the quality-of-life settings file is handled as a list of lines, so comments, blank
 * lines and unknown keys survive a load, a change and a save. Saving goes through a temporary file
 * beside the target, which also keeps two writers apart. The last test reads the file an assembled
 * installation ships.
 */
#include "shell/qol_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures/installation.h"
#include "fixtures/temp_dir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;

TEST(QolFile, LfFileComesBackWithCrLfAndTheSameLines) {
  TempDir dir;
  const std::wstring path = (dir / "quality-of-life.ini").wstring();
  // Only LF line ends, and none after the last line. Saving writes CRLF after every line, the last
  // included.
  fixtures::WriteFile(path, "[fixes]\n# note\nBildrate_60=aus\n\nunknown = 7\nmg_ansage_fix = an");
  QolLines lines = {"stale"};
  ASSERT_TRUE(LoadQolFile(lines, path));
  EXPECT_EQ(lines, (QolLines{"[fixes]", "# note", "Bildrate_60=aus", "", "unknown = 7", "mg_ansage_fix = an"}));
  // The key is found in spite of its capital letter, and its whole line is rewritten in place,
  // spacing too: Bildrate_60=aus becomes bildrate_60 = an.
  SetQolBool(lines, "bildrate_60", true);
  ASSERT_TRUE(SaveQolFile(lines, path));
  EXPECT_EQ(ReadFile(path), "[fixes]\r\n# note\r\nbildrate_60 = an\r\n\r\nunknown = 7\r\nmg_ansage_fix = an\r\n");

  QolLines reread;
  ASSERT_TRUE(LoadQolFile(reread, path));
  EXPECT_EQ(reread, lines);
  EXPECT_TRUE(GetQolBool(reread, "bildrate_60", false));
}

TEST(QolFile, MissingFileIsNeitherReadNorCreated) {
  TempDir dir;
  const std::wstring path = (dir / "quality-of-life.ini").wstring();
  QolLines lines = {"kept"};
  EXPECT_FALSE(LoadQolFile(lines, path));
  EXPECT_EQ(lines, QolLines{"kept"});
  EXPECT_FALSE(std::filesystem::exists(path));

  // An empty file is a successful load that clears the list, while the missing file above left it
  // alone.
  fixtures::WriteFile(path, "");
  EXPECT_TRUE(LoadQolFile(lines, path));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(SaveQolFile({}, path));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(QolFile, SecondWriterFailsWhileTheFirstHoldsTheTemporaryFile) {
  TempDir dir;
  const std::wstring path = (dir / "quality-of-life.ini").wstring();
  fixtures::WriteFile(path, "bildrate_60 = aus\r\n");
  // Share mode 0 keeps everyone else from opening the temporary file until the handle is closed.
  // This depends on SaveQolFile using the same .tmp name.
  HANDLE first = CreateFileW((path + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SaveQolFile({"bildrate_60 = an"}, path));
  CloseHandle(first);
  EXPECT_EQ(ReadFile(path), "bildrate_60 = aus\r\n");
  EXPECT_TRUE(SaveQolFile({"bildrate_60 = an"}, path));
  EXPECT_EQ(ReadFile(path), "bildrate_60 = an\r\n");
}

TEST(QolFile, InstallationShipsTheDefaultsFile) {
  const char* source = std::getenv("QZ7_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  TempDir root;
  ASSERT_TRUE(fixtures::AssembleInstallation(root.path(), {"config/quality-of-life.ini"}));
  const std::filesystem::path shipped = root / "config" / "quality-of-life.ini";
  QolLines lines;
  ASSERT_TRUE(LoadQolFile(lines, shipped.wstring()));
  EXPECT_EQ(ReadFile(shipped), ReadFile(std::filesystem::path(source) / "launcher/dist/config/quality-of-life.ini"));
  // The fallback passed is the opposite of the expected value, so a key absent from the file fails
  // the test.
  EXPECT_TRUE(GetQolBool(lines, "dialogzweig_fix", false));
  EXPECT_FALSE(GetQolBool(lines, "bildrate_60", true));
}

}  // namespace
