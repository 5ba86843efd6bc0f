#include "rex/input.h"

namespace rex::input {

void InputSystem::SetActiveCallback(std::function<bool()> callback) {
  std::lock_guard lock(mutex_);
  active_callback_ = std::move(callback);
}

bool InputSystem::IsActive() const {
  std::function<bool()> callback;
  {
    std::lock_guard lock(mutex_);
    callback = active_callback_;
  }
  return !callback || callback();
}

}  // namespace rex::input
