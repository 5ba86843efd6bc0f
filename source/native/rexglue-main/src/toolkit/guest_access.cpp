#include "toolkit/guest_access.h"

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include "toolkit/hook_toolkit.h"
#include "toolkit/thread_slot.h"

namespace {

constexpr uint64_t kCacheMilliseconds = 49;
constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;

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

// The guest range lies in [0x10000, 2^32) and `visit` holds for each side of 0xE0000000
// (where the mapping jumps), in address order: the host address, the side's offset into
// the range and its length.
template <typename Visit>
bool ForEachHostSpan(uint8_t* base, GuestAddress address, uint64_t length, Visit&& visit) {
  if (!qz7::AboveTheGuestFloor(address, length)) return false;
  if (qz7::CrossesTheJump(address, length)) {
    const uint64_t below = qz7::kMappingJump - address;
    return visit(qz7::GuestToHost(base, address), 0, below) &&
           visit(qz7::GuestToHost(base, qz7::kMappingJump), below, length - below);
  }
  return visit(qz7::GuestToHost(base, address), 0, length);
}

// As ForEachHostSpan, for a test of host bytes.
template <typename HostTest>
bool HostSpansPass(uint8_t* base, GuestAddress address, uint64_t length, HostTest&& test) {
  return ForEachHostSpan(base, address, length,
                         [&](const uint8_t* host, uint64_t, uint64_t bytes) { return test(host, bytes); });
}

// The guest range lies in [0x10000, 2^32) and a byte load on each of its pages (on the
// first byte's page for an empty range) succeeds now.
bool GuestPagesLoadable(uint8_t* base, GuestAddress address, uint64_t length) {
  if (!qz7::AboveTheGuestFloor(address, length)) return false;
  const uint64_t end = uint64_t{address} + (length == 0 ? 1 : length);
  for (uint64_t at = address; at < end; at = (at | 0xFFF) + 1) {
    uint8_t byte = 0;
    if (!LoadFaultTolerant(qz7::GuestToHost(base, static_cast<uint32_t>(at)), &byte)) return false;
  }
  return true;
}

// Bytes above this are saved for an undo on the heap, not the stack.
constexpr size_t kStackUndoBytes = 256;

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

bool SetGuestWordAt(uint8_t* base, GuestAddress address, uint32_t value) {
  if (qz7::CrossesTheJump(address, 4)) {
    uint8_t bytes[4];
    qz7::StoreBE32(bytes, value);
    return qz7::StoreGuestBytes(base, address, bytes, sizeof(bytes));
  }
  return StoreWordFaultTolerant(qz7::GuestToHost(base, address), __builtin_bswap32(value));
}

bool IsGuestRangeReadableNow(uint8_t* base, GuestAddress address, uint64_t length) {
  return HostSpansPass(base, address, length, [](const uint8_t* host, uint64_t bytes) {
    return qz7::IsRangeCommittedReadable(host, bytes);
  });
}

bool IsGuestRangeWritable(uint8_t* base, GuestAddress address, uint64_t length) {
  return HostSpansPass(base, address, length, [](const uint8_t* host, uint64_t bytes) {
    return qz7::IsWritableRange(host, bytes);
  });
}

bool StoreGuestWord(uint8_t* base, GuestAddress address, uint32_t value) {
  return qz7::AboveTheGuestFloor(address, 4) && SetGuestWordAt(base, address, value);
}

std::optional<std::vector<uint32_t>> ReadGuestArray(uint8_t* base, GuestAddress array, uint32_t max) {
  if (array < qz7::kGuestFloor + 4) return std::nullopt;
  const std::optional<uint32_t> count = ReadGuestWord(base, array - 4);
  if (!count || *count < 1 || *count > max) return std::nullopt;
  std::vector<uint32_t> elements(*count);
  if (!qz7::CopyGuestBytes(base, array, elements.data(), 4 * size_t{*count})) return std::nullopt;
  for (uint32_t& element : elements) element = __builtin_bswap32(element);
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

uint8_t* GuestObjectView::LoadableHostElsewhere(uint8_t* base, GuestAddress address, uint32_t length,
                                                GuestPolicy policy) {
  const bool in_window = policy == GuestPolicy::kFloor ||
                         (address >= qz7::kUsableGuestBegin && uint64_t{address} + length <= qz7::kUsableGuestEnd);
  if (!in_window || qz7::CrossesTheJump(address, length) || !GuestPagesLoadable(base, address, length)) return nullptr;
  return qz7::GuestToHost(base, address);
}

bool GuestObjectView::LoadableAcrossTheJump(uint8_t* base, GuestAddress address, uint32_t length) {
  return GuestPagesLoadable(base, address, length);
}

namespace qz7 {

bool CopyGuestBytes(uint8_t* base, uint32_t address, void* out, size_t length) {
  auto* target = static_cast<uint8_t*>(out);
  return ForEachHostSpan(base, address, length, [&](const uint8_t* host, uint64_t offset, uint64_t bytes) {
    return CopyFaultTolerant(target + offset, host, bytes);
  });
}

bool StoreGuestBytes(uint8_t* base, uint32_t address, const void* bytes, size_t length) {
  uint8_t on_stack[kStackUndoBytes];
  std::vector<uint8_t> on_heap(length > kStackUndoBytes ? length : 0);
  uint8_t* replaced = length > kStackUndoBytes ? on_heap.data() : on_stack;
  if (!CopyGuestBytes(base, address, replaced, length)) return false;
  const auto* source = static_cast<const uint8_t*>(bytes);
  if (ForEachHostSpan(base, address, length, [&](uint8_t* host, uint64_t offset, uint64_t span) {
        return CopyFaultTolerant(host, source + offset, span);
      })) {
    return true;
  }
  // Back to the bytes replaced; each span's copy stops where its store stopped.
  ForEachHostSpan(base, address, length, [&](uint8_t* host, uint64_t offset, uint64_t span) {
    return CopyFaultTolerant(host, replaced + offset, span);
  });
  return false;
}

bool StoreGuestWords(uint8_t* base, uint32_t address, std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) StoreBE32(bytes.data() + 4 * i, words[i]);
  return StoreGuestBytes(base, address, bytes.data(), bytes.size());
}

std::optional<uint8_t> ReadGuestByte(uint8_t* base, uint32_t address) {
  uint8_t byte = 0;
  if (!AboveTheGuestFloor(address, 1) || !LoadFaultTolerant(GuestToHost(base, address), &byte)) return std::nullopt;
  return byte;
}

std::optional<float> ReadGuestFloat(uint8_t* base, uint32_t address) {
  const std::optional<uint32_t> bits = ReadGuestWord(base, address);
  if (!bits) return std::nullopt;
  return std::bit_cast<float>(*bits);
}

std::optional<double> ReadGuestDouble(uint8_t* base, uint32_t address) {
  uint64_t bits = 0;
  if (!CopyGuestBytes(base, address, &bits, sizeof(bits))) return std::nullopt;
  return std::bit_cast<double>(__builtin_bswap64(bits));
}

bool StoreGuestByte(uint8_t* base, uint32_t address, uint8_t value) {
  return AboveTheGuestFloor(address, 1) && StoreFaultTolerant(GuestToHost(base, address), value);
}

uint32_t HighGuestWordAt(uint8_t* base, uint32_t address) {
  uint8_t bytes[4];
  if (CrossesTheJump(address, 4)) return CopyGuestBytes(base, address, bytes, sizeof(bytes)) ? LoadBE32(bytes) : 0;
  uint32_t word = 0;
  return LoadFaultTolerant(GuestToHost(base, address), &word) ? __builtin_bswap32(word) : 0;
}

}  // namespace qz7
