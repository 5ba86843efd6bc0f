/*
 * Runs a background thread that asks a caller-supplied callback whether input is active and logs
 * each change of the answer. mutex_ guards the callback, and polling_ is the flag that keeps the
 * thread's loop going. StopPolling clears the flag and then joins, so the destructor returns only
 * once Poll has ended.
 */
#include "rex/input.h"

#include <windows.h>

#include "rex/logging.h"

namespace rex::input {
namespace {

constexpr DWORD kPollMilliseconds = 20;

}  // namespace

InputSystem::~InputSystem() { StopPolling(); }

void InputSystem::SetActiveCallback(std::function<bool()> callback) {
  std::lock_guard lock(mutex_);
  active_callback_ = std::move(callback);
}

bool InputSystem::IsActive() const {
  std::lock_guard lock(mutex_);
  // Without a callback input counts as active. The callback runs with mutex_ held, so replacing it
  // from another thread waits for it to return.
  return !active_callback_ || active_callback_();
}

void InputSystem::StartPolling() {
  // A second call while polling changes nothing; assigning to a std::thread that is still joinable
  // would end the process.
  if (polling_.exchange(true)) return;
  poll_thread_ = std::thread(&InputSystem::Poll, this);
}

void InputSystem::StopPolling() {
  polling_.store(false);
  if (poll_thread_.joinable()) poll_thread_.join();
}

void InputSystem::Poll() {
  // Starting from true, a first poll that finds input active logs nothing, while an inactive one
  // is logged at once.
  bool last = true;
  while (polling_.load()) {
    const bool active = IsActive();
    if (active != last) {
      if (spdlog::logger* logger = GetLogger()) logger->info("Input active: {}", active);
    }
    last = active;
    Sleep(kPollMilliseconds);
  }
}

}  // namespace rex::input
