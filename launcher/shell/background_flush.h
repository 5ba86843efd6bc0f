#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// Files an install wrote, written through to the disk by a thread of its own while the
// install goes on (the disk takes one file while the next is copied), then closed.
class BackgroundFlush {
 public:
  BackgroundFlush() = default;
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Takes over `file`, a handle with write access, to flush and close it; `path` names
  // it when its flush fails.
  void Add(HANDLE file, std::wstring path);
  // Waits until every file added so far is flushed and closed: the path of the first
  // whose flush failed, or empty.
  std::wstring Finish();

 private:
  struct Pending {
    HANDLE file;
    std::wstring path;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable added_;
  std::condition_variable drained_;
  std::deque<Pending> queue_;
  bool flushing_ = false;
  bool stopping_ = false;
  std::wstring failed_;
  std::thread thread_;  // started with the first file
};
