#pragma once

#include <rex/translated.h>
#include <windows.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

// Two calls of one game function (its double) that overlap: the first, on the test's
// thread, starts `second_call` on a thread of its own and returns once that one is
// inside the function, where it waits until FinishSecond. Each call first runs `look`
// (one at a time).
class OverlappingCalls {
 public:
  OverlappingCalls(GuestAddress address, std::function<void()> second_call, std::function<void()> look)
      : first_thread_(GetCurrentThreadId()) {
    rex::translated::FindDouble(address)->Program(
        [this, second_call = std::move(second_call), look = std::move(look)](PPCContext&, uint8_t*) {
          {
            std::lock_guard lock(look_mutex_);
            look();
          }
          if (GetCurrentThreadId() == first_thread_) {
            second_ = std::thread(second_call);
            second_inside_.get_future().wait();
          } else {
            second_inside_.set_value();
            second_may_leave_.get_future().wait();
          }
        });
  }
  ~OverlappingCalls() { FinishSecond(); }
  OverlappingCalls(const OverlappingCalls&) = delete;
  OverlappingCalls& operator=(const OverlappingCalls&) = delete;

  // Lets the second call end and waits for its thread.
  void FinishSecond() {
    if (!second_.joinable()) return;
    second_may_leave_.set_value();
    second_.join();
  }

 private:
  const DWORD first_thread_;
  std::mutex look_mutex_;
  std::promise<void> second_inside_;
  std::promise<void> second_may_leave_;
  std::thread second_;
};
