#include "background_flush.h"

BackgroundFlush::~BackgroundFlush() {
  Finish();
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  added_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BackgroundFlush::Add(HANDLE file, std::wstring path) {
  bool idle = false;
  {
    const std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    idle = queue_.empty() && !flushing_;
    queue_.push_back({file, std::move(path)});
  }
  // A thread that is still flushing takes the file without a wake-up.
  if (idle) added_.notify_one();
}

std::wstring BackgroundFlush::Finish() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return queue_.empty() && !flushing_; });
  return failed_;
}

void BackgroundFlush::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    added_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const Pending next = std::move(queue_.front());
    queue_.pop_front();
    flushing_ = true;
    lock.unlock();
    const bool flushed = FlushFileBuffers(next.file);
    CloseHandle(next.file);
    lock.lock();
    flushing_ = false;
    if (!flushed && failed_.empty()) failed_ = next.path;
    if (queue_.empty()) drained_.notify_all();
  }
}
