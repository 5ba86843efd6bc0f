#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sha1_digest.h"

// Checks the data blocks of package files against their hash entries. The reader reads
// into windows taken from here and hands each one back with the blocks it holds; the
// blocks are hashed on the worker threads while the reader goes on (or by the reader
// itself while it waits, so that no worker is needed), from the bytes the reader read.
// A window is taken again only once its blocks are hashed.
class StfsBlockCheck {
 public:
  // Each hand-over costs wake-ups (server round trips under Wine): windows are large.
  static constexpr size_t kWindowBytes = 0x400000;

  class Window {
   public:
    std::byte* data() { return bytes_.data(); }
    // The kStfsBlockSize bytes at `offset` are to have `digest`.
    void Expect(size_t offset, const Sha1Digest& digest) { blocks_.push_back({offset, digest}); }

   private:
    friend class StfsBlockCheck;
    struct Block {
      size_t offset;
      Sha1Digest digest;
    };
    std::vector<std::byte> bytes_ = std::vector<std::byte>(kWindowBytes);
    std::vector<Block> blocks_;
  };

  explicit StfsBlockCheck(unsigned workers);
  ~StfsBlockCheck();
  StfsBlockCheck(const StfsBlockCheck&) = delete;
  StfsBlockCheck& operator=(const StfsBlockCheck&) = delete;

  // A window that no check reads; waits for one when all are handed back unchecked.
  Window& Take();
  // Hands the window back; its blocks are checked.
  void Give(Window& window);
  // Whether a block handed back since the last Finish has not matched its digest.
  bool Mismatched() const { return mismatch_; }
  // Checks the blocks of `last` (a window taken and not handed back, if any) on this
  // thread, and waits until every block handed back is checked; true when all of them
  // matched since the last call.
  bool Finish(Window* last);

 private:
  void Work();
  // Checks the next queued window on this thread; the lock is held on entry and exit.
  void CheckNext(std::unique_lock<std::mutex>& lock);
  // Hashes the window's blocks (without the lock); true when each matched.
  static bool Matches(Window& window);
  // Makes the checked window free again; under the lock.
  void Release(Window& window, bool matched);

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable checked_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<Window*> free_;
  std::deque<Window*> queue_;
  size_t checking_ = 0;  // windows being hashed outside the lock
  size_t idle_ = 0;      // workers waiting for a window
  // The reader waits for a checked window; waking a thread costs a server round trip
  // under Wine, so only a waiting one is woken.
  size_t readerWaiting_ = 0;
  std::atomic<bool> mismatch_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last: they start once the members above exist
};
