/*
 * Hashes windows of file data on worker threads and on the reader's own thread, and remembers
 * whether a block failed to match its digest. A window goes through Take to the reader, through
 * Give to the queue, and through CheckNext and Release back to the free list. The mutex guards the
 * lists and counters, while hashing runs outside it. Finish ends a run and resets the result for
 * the next.
 */
#include "stfs_block_check.h"

#include <algorithm>
#include <span>

#include "stfs.h"

StfsBlockCheck::StfsBlockCheck(unsigned workers) {
  // One window being filled, one waiting for each worker, one being hashed by each.
  for (unsigned i = 0; i < 2 * workers + 1; ++i) {
    windows_.push_back(std::make_unique<Window>());
    free_.push_back(windows_.back().get());
  }
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

StfsBlockCheck::~StfsBlockCheck() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

StfsBlockCheck::Window& StfsBlockCheck::Take() {
  std::unique_lock lock(mutex_);
  // Hashing a queued window here frees one without waiting for a worker. With no workers there is
  // only one window, so the reader must give it back before taking again.
  while (free_.empty()) {
    if (queue_.empty()) {
      ++readerWaiting_;
      checked_.wait(lock);
      --readerWaiting_;
    } else {
      CheckNext(lock);
    }
  }
  Window* window = free_.back();
  free_.pop_back();
  return *window;
}

void StfsBlockCheck::Give(Window& window) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (window.blocks_.empty()) {
      free_.push_back(&window);
      return;
    }
    queue_.push_back(&window);
    wake = idle_ > 0;
  }
  // Waking a thread costs a server round trip under Wine: only an idle worker is woken.
  if (wake) queued_.notify_one();
}

bool StfsBlockCheck::Finish(Window* last) {
  // Hashed before the lock is taken, so workers can go on with the queue meanwhile.
  const bool lastMatched = !last || Matches(*last);
  std::unique_lock lock(mutex_);
  if (last) Release(*last, lastMatched);
  while (!queue_.empty()) CheckNext(lock);
  ++readerWaiting_;
  // The queue is empty by now, but workers may still be hashing windows they took from it.
  checked_.wait(lock, [this] { return checking_ == 0; });
  --readerWaiting_;
  return !mismatch_.exchange(false);
}

void StfsBlockCheck::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // An empty queue here means stopping_ is set; windows still queued at shutdown are hashed
    // first.
    if (queue_.empty()) return;
    CheckNext(lock);
  }
}

void StfsBlockCheck::CheckNext(std::unique_lock<std::mutex>& lock) {
  Window* window = queue_.front();
  queue_.pop_front();
  ++checking_;
  lock.unlock();
  const bool matched = Matches(*window);
  lock.lock();
  --checking_;
  Release(*window, matched);
}

bool StfsBlockCheck::Matches(Window& window) {
  bool matched = true;
  for (const Window::Block& block : window.blocks_) {
    matched = matched && Sha1(std::span(window.bytes_).subspan(block.offset, kStfsBlockSize)) == block.digest;
  }
  return matched;
}

void StfsBlockCheck::Release(Window& window, bool matched) {
  window.blocks_.clear();
  if (!matched) mismatch_ = true;
  free_.push_back(&window);
  if (readerWaiting_ > 0) checked_.notify_all();
}
