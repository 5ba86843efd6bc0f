#pragma once

// What the hook files of the character-look and progression hooks share.

#include <cstdint>
#include <functional>

#include "guest_write_record.h"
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

// Calls `visit` with [begin, end) of each committed, accessible region between the guest
// addresses 0x40000000 and 0x80000000, in address order, while it returns true. Ends
// early when VirtualQuery fails.
void WalkGuestRegions(uint8_t* base, const std::function<bool(uint32_t begin, uint64_t end)>& visit);

// Starts `scan` on a module thread of that name with a start block holding `base`.
void StartScanThread(const char* name, uint32_t (*scan)(void*), uint8_t* base);

}  // namespace soldier_hooks
