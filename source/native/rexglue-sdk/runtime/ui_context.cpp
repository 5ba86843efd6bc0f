/*
 * Runs the window thread's loop and lets other threads hand it work. Callers queue a function
 * under mutex_ and set wake_event_; a turn of the loop then drains the window messages, runs the
 * posted functions, paints the windows and runs the deferred functions, in that order. The window
 * list is used without the lock, so it belongs to the thread that runs the loop.
 */
#include <algorithm>

#include "rex/ui.h"

namespace rex::ui {

// The event is auto-reset and starts unset: one wait consumes a signal, and a signal set before
// the wait is kept for it.
WindowedAppContext::WindowedAppContext()
    : ui_thread_id_(GetCurrentThreadId()), wake_event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

WindowedAppContext::~WindowedAppContext() { CloseHandle(wake_event_); }

bool WindowedAppContext::CallInUIThread(std::function<void()> function) {
  {
    std::lock_guard lock(mutex_);
    // Once the loop has ended nothing would run the function, so the caller learns it from false.
    if (ended_) return false;
    posted_.push_back(std::move(function));
  }
  SetEvent(wake_event_);
  return true;
}

bool WindowedAppContext::CallInUIThreadDeferred(std::function<void()> function) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    deferred_.push_back(std::move(function));
  }
  SetEvent(wake_event_);
  return true;
}

// Swaps the queue out under the lock and calls the functions after releasing it, so that a
// function may queue more work without a deadlock. What it adds to the same queue runs in the next
// turn.
void WindowedAppContext::RunQueued(Queue& queue) {
  Queue taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queue);
  }
  for (auto& function : taken) function();
}

int WindowedAppContext::RunMainMessageLoop() {
  while (!quit_) {
    // About 60 frames a second while a window is open.
    MsgWaitForMultipleObjects(1, &wake_event_, FALSE, windows_.empty() ? INFINITE : 16, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) quit_ = true;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    RunQueued(posted_);
    // A copy, because painting may add or remove windows; the search below skips one that was
    // removed before its turn.
    const std::vector<Window*> windows = windows_;
    for (Window* window : windows) {
      if (std::find(windows_.begin(), windows_.end(), window) != windows_.end()) window->Paint();
    }
    RunQueued(deferred_);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  return 0;
}

void WindowedAppContext::QuitFromUIThread() {
  quit_ = true;
  SetEvent(wake_event_);
}

void WindowedAppContext::AddWindow(Window* window) { windows_.push_back(window); }

void WindowedAppContext::RemoveWindow(Window* window) { std::erase(windows_, window); }

}  // namespace rex::ui
