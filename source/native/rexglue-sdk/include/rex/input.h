#pragma once

#include <functional>
#include <mutex>

#include "rex/export.h"

namespace rex::input {

// The runtime's input system: the game reads its pads only while the active callback
// (if any) says so.
class REX_API InputSystem {
 public:
  void SetActiveCallback(std::function<bool()> callback);
  bool IsActive() const;

 private:
  mutable std::mutex mutex_;
  std::function<bool()> active_callback_;
};

}  // namespace rex::input
