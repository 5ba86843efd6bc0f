#pragma once

// What the hook files of the character-look and progression hooks share.

#include <cstdint>

#include "hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer.h"
#include "soldier_observer.h"

namespace soldier_hooks {

inline constexpr uint32_t kLowestGuestAddress = 0x10000;

inline bool BravoModeOn() { return (BravoMode.load() & 1) != 0; }

// Lines whose text is built in steps are built only when they are written.
inline bool WarnEnabled() {
  spdlog::logger* logger = qz7::CoreLogger();
  return logger != nullptr && logger->should_log(spdlog::level::warn);
}

}  // namespace soldier_hooks
