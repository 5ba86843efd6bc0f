#pragma once

// What the hook files of the character-look and progression hooks share.

#include <cstdint>
#include <functional>

#include "toolkit/guest_regions.h"
#include "toolkit/guest_write_record.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "soldier_observer/soldier_observer.h"

namespace soldier_hooks {

inline constexpr uint32_t kLowestGuestAddress = 0x10000;

inline bool BravoModeOn() { return (BravoMode.load() & 1) != 0; }

// Lines whose text is built in steps are built only when they are written.
inline bool WarnEnabled() {
  spdlog::logger* logger = qz7::CoreLogger();
  return logger != nullptr && logger->should_log(spdlog::level::warn);
}

// Calls `visit` with copied chunks of each readable region from the guest address
// 0x40000000 below 0x80000000 (regions as WalkReadableRegions hands them unclipped, chunks
// as ForEachCopiedChunk copies them): the copy, the chunk's own size, the bytes copied and
// the chunk's guest address, in address order, while it returns true. A region freed
// during the walk ends its own walk.
void ForEachGuestChunk(
    uint8_t* base, size_t overlap,
    const std::function<bool(const uint8_t* copy, size_t chunk, size_t copied, GuestAddress address)>& visit);

// Starts `scan` on a module thread of that name with a start block holding `base`.
void StartScanThread(const char* name, uint32_t (*scan)(void*), uint8_t* base);

}  // namespace soldier_hooks
