#include "shell/background_flush.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace {

using fixtures::TempDir;

HANDLE OpenFor(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whether nothing holds the file open any more: it can be opened without sharing.
bool IsClosed(const std::filesystem::path& path) {
  const HANDLE file = OpenFor(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

HANDLE WrittenFile(const std::filesystem::path& path) {
  const HANDLE file = OpenFor(path, GENERIC_WRITE, CREATE_NEW);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "data", 4, &written, nullptr));
  return file;
}

TEST(BackgroundFlush, FlushesAndClosesEveryFileByFinish) {
  TempDir dir;
  BackgroundFlush flush;
  EXPECT_EQ(flush.Finish(), L"");  // nothing added yet
  for (int i = 0; i < 20; ++i) {
    const std::filesystem::path path = dir / ("f" + std::to_string(i));
    flush.Add(WrittenFile(path), path.wstring());
  }
  EXPECT_EQ(flush.Finish(), L"");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(IsClosed(dir / ("f" + std::to_string(i)))) << i;
  EXPECT_EQ(fixtures::ReadFile(dir / "f19"), "data");
}

// A flush that fails (here: a handle without write access) is named, the first one
// only, and every file is closed all the same.
TEST(BackgroundFlush, NamesTheFirstFileWhoseFlushFailed) {
  TempDir dir;
  BackgroundFlush flush;
  const std::filesystem::path good = dir / "good", bad = dir / "bad", worse = dir / "worse";
  flush.Add(WrittenFile(good), good.wstring());
  for (const std::filesystem::path& path : {bad, worse}) {
    CloseHandle(WrittenFile(path));
    flush.Add(OpenFor(path, GENERIC_READ, OPEN_EXISTING), path.wstring());
  }
  EXPECT_EQ(flush.Finish(), bad.wstring());
  for (const std::filesystem::path& path : {good, bad, worse}) EXPECT_TRUE(IsClosed(path)) << path;
}

}  // namespace
