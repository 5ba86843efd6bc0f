/*
 * Flushes and closes files on a worker thread, with the caller helping while it waits in Finish.
 * Both take files through FlushFirst, which lets go of the mutex during the disk work. A file
 * being flushed is no longer in the queue but counts in flushing_, so the work is done only when
 * both are empty.
 */
#include "background_flush.h"

BackgroundFlush::BackgroundFlush(FileFlush flush) : flush_(std::move(flush)) {
  if (!flush_) flush_ = [](HANDLE file, const std::wstring&) { return FlushFileBuffers(file) != FALSE; };
}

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
    idle = queue_.empty() && flushing_ == 0;
    queue_.push_back({file, std::move(path), addedCount_++});
  }
  // A thread that is still flushing takes the file without a wake-up.
  if (idle) added_.notify_one();
}

std::wstring BackgroundFlush::Finish() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) FlushFirst(lock);
  drained_.wait(lock, [this] { return flushing_ == 0; });
  return failed_;
}

void BackgroundFlush::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    added_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping ends the thread only once the queue is empty.
    if (queue_.empty()) return;
    FlushFirst(lock);
  }
}

void BackgroundFlush::FlushFirst(std::unique_lock<std::mutex>& lock) {
  const Pending next = std::move(queue_.front());
  queue_.pop_front();
  ++flushing_;
  lock.unlock();
  const bool flushed = flush_(next.file, next.path);
  CloseHandle(next.file);
  lock.lock();
  --flushing_;
  // Flushes can end out of order: when file 3 fails before file 1, file 1 still replaces it.
  if (!flushed && next.order < failedOrder_) {
    failed_ = next.path;
    failedOrder_ = next.order;
  }
  if (queue_.empty() && flushing_ == 0) drained_.notify_all();
}
