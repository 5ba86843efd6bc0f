#pragma once

// What the frame-rate hook files share.

#include <atomic>
#include <bit>
#include <cstdint>

#include "fps_experiment.h"
#include "hook_toolkit.h"
#include "qz7_main_translated.h"

namespace fps_hooks {

// The last guest region found readable (or writable) by any thread, kept for 49 ms: the
// hot hooks test their objects with a few atomic loads instead of a region query or a
// thread-local cache. Guest addresses 0x40000000..0xE0000000 only.
class SharedRegionCache {
 public:
  explicit constexpr SharedRegionCache(bool writable) : writable_(writable) {}
  // The whole guest range is committed, accessible (and writable when asked).
  bool Holds(uint8_t* base, uint32_t address, uint32_t length) {
    const uint64_t end = uint64_t{address} + length;
    if (address < kLowest || end > kEnd || length == 0) return false;
    const uint64_t stamp = stamp_.load(std::memory_order_acquire);
    const uint64_t region = region_.load(std::memory_order_acquire);
    const bool same_base = base_.load(std::memory_order_relaxed) == base;
    if (stamp != 0 && same_base && stamp_.load(std::memory_order_acquire) == stamp && address >= (region >> 32) &&
        end - 1 <= (region & 0xFFFFFFFFu) && qz7::TickCount() + 1 - stamp < kFreshMs) {
      return true;
    }
    return Query(base, address, length);
  }

 private:
  static constexpr uint64_t kLowest = 0x40000000;
  static constexpr uint64_t kEnd = 0xE0000000;
  static constexpr uint64_t kFreshMs = 49;

  bool Query(uint8_t* base, uint32_t address, uint32_t length);

  bool writable_;
  std::atomic<uint8_t*> base_{nullptr};
  std::atomic<uint64_t> region_{0};  // guest begin << 32 | guest end - 1
  std::atomic<uint64_t> stamp_{0};   // tick of the query + 1; 0 while region_ changes
};

// Shared by all frame-rate hooks.
SharedRegionCache& ReadableRegions();
SharedRegionCache& WritableRegions();

inline float LoadBEF32(const uint8_t* host) { return std::bit_cast<float>(qz7::LoadBE32(host)); }
inline void StoreBEF32(uint8_t* host, float value) { qz7::StoreBE32(host, std::bit_cast<uint32_t>(value)); }

}  // namespace fps_hooks
