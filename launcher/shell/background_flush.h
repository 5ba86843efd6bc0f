#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Puts an open file's bytes on the disk; false when that fails. `path` names the file.
using FileFlush = std::function<bool(HANDLE file, const std::wstring& path)>;

// Files an install wrote or kept, written through to the disk by a thread of its own while
// the install goes on (the disk takes one file while the next is copied), then closed.
class BackgroundFlush {
 public:
  // `flush` puts each file on the disk; FlushFileBuffers when empty.
  explicit BackgroundFlush(FileFlush flush = {});
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Takes over `file`, a handle with write access, to flush and close it; `path` names
  // it when its flush fails.
  void Add(HANDLE file, std::wstring path);
  // Flushes the files still waiting itself, beside the thread, and waits until every
  // file added so far is flushed and closed: the path of the first added whose flush
  // failed, or empty.
  std::wstring Finish();

 private:
  struct Pending {
    HANDLE file;
    std::wstring path;
    size_t order;
  };
  void Run();
  // Flushes and closes the first waiting file, with the lock let go meanwhile.
  void FlushFirst(std::unique_lock<std::mutex>& lock);

  FileFlush flush_;
  std::mutex mutex_;
  std::condition_variable added_;
  std::condition_variable drained_;
  std::deque<Pending> queue_;
  size_t addedCount_ = 0;
  size_t flushing_ = 0;
  bool stopping_ = false;
  std::wstring failed_;
  size_t failedOrder_ = SIZE_MAX;
  std::thread thread_;  // started with the first file
};
