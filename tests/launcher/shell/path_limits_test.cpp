#include "shell/path_limits.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "fixtures/temp_dir.h"
#include "shell/game_files.h"

namespace {

using fixtures::PathOfLength;
using fixtures::TempDir;

// The longest path below `folder` that `takes` takes, looked for up to the system's
// 32767 units.
size_t LongestTaken(const std::wstring& folder, const std::function<bool(const std::wstring&)>& takes) {
  size_t taken = folder.size() + 2, refused = 32768;
  while (taken + 1 < refused) {
    const size_t middle = (taken + refused) / 2;
    (takes(PathOfLength(folder, middle)) ? taken : refused) = middle;
  }
  return taken;
}

bool MakeFolder(const std::wstring& path) {
  return CreateDirectories(path) && CreateDirectoryW(path.c_str(), nullptr) != 0;
}

bool MakeFile(const std::wstring& path) {
  if (!CreateDirectories(path)) return false;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The search below relies on paths of exactly the length asked for; a length that leaves
// no name below the folder is refused rather than looped on.
TEST(PathOfLength, ExactlyTheLengthAskedOrRefused) {
  const std::wstring folder = L"C:\\" + std::wstring(40, L'd');
  for (const size_t length : {folder.size() + 2, size_t{143}, size_t{146}, size_t{1600}}) {
    const std::wstring path = PathOfLength(folder, length);
    EXPECT_EQ(path.size(), length);
    EXPECT_EQ(path.rfind(folder + L"\\", 0), 0u);
    EXPECT_NE(path.back(), L'\\');
  }
  for (const size_t length : {folder.size() + 1, folder.size(), size_t{3}}) {
    EXPECT_THROW(PathOfLength(folder, length), std::length_error) << length;
  }
}

// Where the limit stops taking a path, the system's calls stop too: the longest folder
// and file it takes can be made, one unit more cannot. Under Wine that is the Unix
// path's limit, thousands of units past MAX_PATH.
TEST(FilePathLimit, TakesExactlyThePathsTheFileCallsTake) {
  TempDir dir;
  const FilePathLimit limit(dir.path().wstring() + L"\\not\\made\\yet");

  const std::wstring folders = (dir / "folders").wstring();
  const size_t folder = LongestTaken(folders, [&](const std::wstring& path) { return limit.TakesFolder(path); });
  EXPECT_TRUE(MakeFolder(PathOfLength(folders, folder))) << folder;
  EXPECT_FALSE(MakeFolder(PathOfLength(folders, folder + 1))) << folder + 1;

  const std::wstring files = (dir / "files").wstring();
  const size_t file = LongestTaken(files, [&](const std::wstring& path) { return limit.TakesFile(path); });
  EXPECT_TRUE(MakeFile(PathOfLength(files, file))) << file;
  EXPECT_FALSE(MakeFile(PathOfLength(files, file + 1))) << file + 1;
  EXPECT_GE(file, folder);
}

}  // namespace
