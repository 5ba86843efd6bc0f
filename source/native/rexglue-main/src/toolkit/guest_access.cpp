#include "toolkit/guest_access.h"

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include "toolkit/hook_toolkit.h"
#include "toolkit/thread_slot.h"

namespace {

constexpr uint64_t kCacheMilliseconds = 49;
constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;
constexpr uint64_t kGuestSpaceEnd = 0x100000000ull;
constexpr uint32_t kMappingJump = 0xE0000000u;

struct CachedRegion {
  uint64_t begin;
  uint64_t end;  // 0: empty
  uint64_t tick;
};

struct ReadableRangeCache {
  CachedRegion slots[16];
  uint32_t next;
};

// Behind a TLS slot of the thread block: every guarded read asks the cache, and an
// emulated thread_local costs about 16 ns a look-up here.
ReadableRangeCache& ThreadRangeCache() {
  static qz7::ThreadSlot<ReadableRangeCache> caches;
  return caches.Get();
}

bool StraddlesTheJump(GuestAddress address, uint64_t length) {
  return address < kMappingJump && uint64_t{address} + length > kMappingJump;
}

// The guest range lies in [0x10000, 2^32) and `test` holds for its host bytes, each side
// of 0xE0000000 (where the mapping jumps) for itself.
template <typename HostTest>
bool HostSpansPass(uint8_t* base, GuestAddress address, uint64_t length, HostTest&& test) {
  const uint64_t end = uint64_t{address} + length;
  if (address < qz7::kGuestFloor || end > kGuestSpaceEnd) return false;
  if (StraddlesTheJump(address, length)) {
    return test(qz7::GuestToHost(base, address), kMappingJump - address) &&
           test(qz7::GuestToHost(base, kMappingJump), end - kMappingJump);
  }
  return test(qz7::GuestToHost(base, address), length);
}

}  // namespace

bool IsReadableRange(const void* host, uint64_t length) {
  const uint64_t address = reinterpret_cast<uintptr_t>(host);
  const uint64_t end = address + length;
  const uint64_t now = qz7::TickCount();
  ReadableRangeCache& cache = ThreadRangeCache();
  for (const CachedRegion& slot : cache.slots) {
    if (slot.end != 0 && now - slot.tick <= kCacheMilliseconds && end <= slot.end && slot.begin <= address) {
      return true;
    }
  }
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(host, &info, sizeof(info)) == 0) return false;
  if (info.State != MEM_COMMIT || (info.Protect & kUnreadable) != 0) return false;
  const uint64_t region_begin = reinterpret_cast<uintptr_t>(info.BaseAddress);
  const uint64_t region_end = region_begin + info.RegionSize;
  cache.slots[cache.next & 15] = CachedRegion{region_begin, region_end, now};
  ++cache.next;
  return end <= region_end;
}

bool IsGuestRangeReadable(uint8_t* base, GuestAddress address, uint64_t length) {
  return HostSpansPass(base, address, length, [](const uint8_t* host, uint64_t bytes) {
    return IsReadableRange(host, bytes);
  });
}

uint8_t GuestByteAt(uint8_t* base, GuestAddress address) { return *qz7::GuestToHost(base, address); }

uint32_t GuestWordAt(uint8_t* base, GuestAddress address) {
  if (StraddlesTheJump(address, 4)) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) word = word << 8 | GuestByteAt(base, address + i);
    return word;
  }
  return qz7::LoadBE32(qz7::GuestToHost(base, address));
}

void SetGuestWordAt(uint8_t* base, GuestAddress address, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) *qz7::GuestToHost(base, address + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::optional<uint32_t> ReadGuestWord(uint8_t* base, GuestAddress address) {
  if (!IsGuestRangeReadable(base, address, 4)) return std::nullopt;
  return GuestWordAt(base, address);
}

uint32_t ReadGuestWordOrZero(uint8_t* base, GuestAddress address) { return ReadGuestWord(base, address).value_or(0); }

bool IsGuestRangeReadableNow(uint8_t* base, GuestAddress address, uint64_t length) {
  return HostSpansPass(base, address, length, [](const uint8_t* host, uint64_t bytes) {
    return qz7::IsRangeCommittedReadable(host, bytes);
  });
}

std::optional<uint32_t> ReadGuestWordNow(uint8_t* base, GuestAddress address) {
  if (!IsGuestRangeReadableNow(base, address, 4)) return std::nullopt;
  return GuestWordAt(base, address);
}

bool IsGuestRangeWritable(uint8_t* base, GuestAddress address, uint64_t length) {
  return HostSpansPass(base, address, length, [](const uint8_t* host, uint64_t bytes) {
    return qz7::IsWritableRange(host, bytes);
  });
}

bool StoreGuestWord(uint8_t* base, GuestAddress address, uint32_t value) {
  if (!IsGuestRangeWritable(base, address, 4)) return false;
  SetGuestWordAt(base, address, value);
  return true;
}

std::optional<std::vector<uint32_t>> ReadGuestArray(uint8_t* base, GuestAddress array, uint32_t max) {
  if (array < qz7::kGuestFloor + 4) return std::nullopt;
  const std::optional<uint32_t> count = ReadGuestWord(base, array - 4);
  if (!count || *count < 1 || *count > max || !IsGuestRangeReadable(base, array, 4 * uint64_t{*count})) {
    return std::nullopt;
  }
  std::vector<uint32_t> elements(*count);
  for (uint32_t i = 0; i < *count; ++i) elements[i] = GuestWordAt(base, array + 4 * i);
  return elements;
}

GuestAddress AllocateGuest(uint32_t size) {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  return kernel != nullptr ? kernel->memory()->SystemHeapAlloc(size, 32, 1) : 0;
}

bool IsUsableGuestRange(uint8_t* base, GuestAddress address, uint64_t length) {
  return address >= qz7::kUsableGuestBegin && uint64_t{address} + length <= qz7::kUsableGuestEnd &&
         IsReadableRange(qz7::GuestToHost(base, address), length);
}

std::optional<uint32_t> ReadUsableGuestWord(uint8_t* base, GuestAddress address) {
  if (!IsUsableGuestRange(base, address, 4)) return std::nullopt;
  return GuestWordAt(base, address);
}
