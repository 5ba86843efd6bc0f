// The shared region cache of the frame-rate hooks.

#include <windows.h>

#include <algorithm>

#include "fps_experiment/hooks.h"

namespace fps_hooks {
namespace {

// Finds the memory region around a guest address with VirtualQuery and publishes its guest bounds
// through atomics. Two shared instances use the same code, and the writable one also demands a
// protection that permits writing.
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

}  // namespace

bool SharedRegionCache::Query(uint8_t* base, uint32_t address, uint32_t length) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(base + address, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT) return false;
  if ((info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
  if (writable_ && (info.Protect & kWritable) == 0) return false;
  const auto* region_base = static_cast<const uint8_t*>(info.BaseAddress);
  if (region_base < base) return false;
  const auto region_begin = static_cast<uint64_t>(region_base - base);
  const uint64_t begin = std::max(region_begin, kLowest);
  const uint64_t end = std::min<uint64_t>(region_begin + info.RegionSize, kEnd);
  if (uint64_t{address} + length > end) return false;
  // Zero marks the entry as being replaced until the final stamp is stored; the added 1 keeps a
  // tick count of 0 distinct from that mark.
  stamp_.store(0, std::memory_order_release);
  base_.store(base, std::memory_order_relaxed);
  // Packs first and last byte, so 0x40000000 to 0x40010000 becomes 0x400000004000FFFF.
  region_.store(begin << 32 | (end - 1), std::memory_order_release);
  stamp_.store(qz7::TickCount() + 1, std::memory_order_release);
  return true;
}

namespace {
constinit SharedRegionCache readable_regions(false);
constinit SharedRegionCache writable_regions(true);
}  // namespace

SharedRegionCache& ReadableRegions() { return readable_regions; }
SharedRegionCache& WritableRegions() { return writable_regions; }

}  // namespace fps_hooks
