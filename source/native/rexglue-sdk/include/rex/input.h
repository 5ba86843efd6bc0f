#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "rex/export.h"

namespace rex::input {

// The runtime's input system: the game reads its pads only while the active callback
// (if any) says so. Its poll thread asks the callback as the game's input would, from a
// thread of its own, and logs each change ("Input active: true" / "false").
class REX_API InputSystem {
 public:
  InputSystem() = default;
  ~InputSystem();
  InputSystem(const InputSystem&) = delete;
  InputSystem& operator=(const InputSystem&) = delete;

  // A callback is not called any more once SetActiveCallback has replaced it.
  void SetActiveCallback(std::function<bool()> callback);
  bool IsActive() const;

  // Every 20 ms until StopPolling (or the destructor).
  void StartPolling();
  void StopPolling();

 private:
  void Poll();

  mutable std::mutex mutex_;
  std::function<bool()> active_callback_;
  std::atomic<bool> polling_{false};
  std::thread poll_thread_;
};

}  // namespace rex::input
