#pragma once

// What the frame-rate hook files share.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "fps_experiment/fps_experiment.h"
#include "toolkit/guest_regions.h"
#include "toolkit/hook_toolkit.h"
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

// The base of the module that holds this code, found once by address.
uint64_t OwnModuleBase();
// Host return addresses as " %llX" items, each less OwnModuleBase.
std::string StackText(const uint64_t* frames, size_t count);
// The tick counter (+52) of TrackedGameTime; 0 when none is tracked or it is unreadable.
uint32_t TrackedTick(uint8_t* base);

// Big-endian floats of a host buffer (a copy of guest bytes), never of guest memory.
inline float LoadBEF32(const uint8_t* host) { return std::bit_cast<float>(qz7::LoadBE32(host)); }
inline void StoreBEF32(uint8_t* host, float value) { qz7::StoreBE32(host, std::bit_cast<uint32_t>(value)); }
inline double LoadBEF64(const uint8_t* host) {
  return std::bit_cast<double>(uint64_t{qz7::LoadBE32(host)} << 32 | qz7::LoadBE32(host + 4));
}
// The scans' store at a host address of a walked region (their guest addresses are host
// offsets from base, without the mapping's jump): only where the bytes are writable, and
// false when the store fails, as when the page went since the test.
inline bool StoreWritableHostBytes(uint8_t* host, const void* bytes, size_t length) {
  return qz7::IsWritableRange(host, length) && CopyFaultTolerant(host, bytes, length);
}
// Stores a big-endian float into guest memory; false when it cannot be stored now.
inline bool StoreGuestF32(uint8_t* base, uint32_t address, float value) {
  return StoreGuestWord(base, address, std::bit_cast<uint32_t>(value));
}

// The guest address of a host pointer into guest memory.
inline uint32_t GuestAddressOf(const uint8_t* base, const uint8_t* host) { return static_cast<uint32_t>(host - base); }

// Calls `found` with each position of the pattern in [begin, end) (read through FindBytes),
// searching on `step` bytes after each; a `found` that returns a bool stops the search
// with false.
template <typename Found>
void ForEachMatch(const uint8_t* begin, const uint8_t* end, const uint8_t* pattern, size_t length, size_t step,
                  Found&& found) {
  for (const uint8_t* cursor = begin; cursor < end;) {
    const int64_t offset = FindBytes(cursor, end, pattern, length);
    if (offset < 0) return;
    const uint8_t* match = cursor + offset;
    if constexpr (std::is_same_v<decltype(found(match)), bool>) {
      if (!found(match)) return;
    } else {
      found(match);
    }
    cursor = match + step;
  }
}

}  // namespace fps_hooks
