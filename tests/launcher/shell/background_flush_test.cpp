#include "shell/background_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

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

// A flush held on the thread until it is let go.
class HeldFlush {
 public:
  HeldFlush() : held_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), letGo_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~HeldFlush() {
    CloseHandle(held_);
    CloseHandle(letGo_);
  }
  // In the held flush: waits until it is let go.
  void Hold() {
    SetEvent(held_);
    WaitForSingleObject(letGo_, INFINITE);
  }
  void AwaitHeld() const { WaitForSingleObject(held_, INFINITE); }
  void LetGo() const { SetEvent(letGo_); }

 private:
  HANDLE held_;
  HANDLE letGo_;
};

// While the thread holds one flush, Finish puts the files queued behind it on the disk
// itself, on the calling thread, and returns only once the held flush has ended.
TEST(BackgroundFlush, FinishFlushesTheQueuedFilesItselfAndWaitsForTheHeldOne) {
  TempDir dir;
  HeldFlush hold;
  const DWORD caller = GetCurrentThreadId();
  auto path = [&](int i) { return (dir / ("f" + std::to_string(i))).wstring(); };
  std::mutex mutex;
  std::vector<std::wstring> byCaller;
  std::atomic<bool> heldEnded = false;
  BackgroundFlush flush([&](HANDLE file, const std::wstring& name) {
    if (name == path(0)) hold.Hold();
    if (GetCurrentThreadId() == caller) {
      const std::lock_guard lock(mutex);
      byCaller.push_back(name);
    }
    if (name == path(4)) hold.LetGo();
    const bool flushed = FlushFileBuffers(file);
    if (name == path(0)) heldEnded = true;
    return flushed;
  });
  flush.Add(WrittenFile(path(0)), path(0));
  hold.AwaitHeld();
  for (int i = 1; i <= 4; ++i) flush.Add(WrittenFile(path(i)), path(i));

  EXPECT_EQ(flush.Finish(), L"");
  EXPECT_TRUE(heldEnded);
  EXPECT_EQ(byCaller, (std::vector<std::wstring>{path(1), path(2), path(3), path(4)}));
  for (int i = 0; i <= 4; ++i) EXPECT_TRUE(IsClosed(path(i))) << i;
}

// Two flushes fail, the later added one first (Finish's own, while the thread holds the
// earlier): the one named is the earlier added.
TEST(BackgroundFlush, NamesTheFirstAddedFailureWhicheverEndedFirst) {
  TempDir dir;
  HeldFlush hold;
  const std::wstring early = (dir / "early").wstring(), late = (dir / "late").wstring(), good = (dir / "good").wstring();
  BackgroundFlush flush([&](HANDLE, const std::wstring& name) {
    if (name == early) hold.Hold();
    // Taken once the late one's failure is in: the held one may end now.
    if (name == good) hold.LetGo();
    return name == good;
  });
  flush.Add(WrittenFile(early), early);
  hold.AwaitHeld();
  flush.Add(WrittenFile(late), late);
  flush.Add(WrittenFile(good), good);
  EXPECT_EQ(flush.Finish(), early);
}

}  // namespace
