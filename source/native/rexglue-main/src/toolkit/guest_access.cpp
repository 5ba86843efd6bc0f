/*
 * Carries out the guest memory reads, stores and region tests that are too long for the inline
 * accessors. A range is first split at 0xE0000000, where host addresses skip 0x1000 bytes, and
 * each side is then copied, stored or tested by itself. The cached readability test remembers
 * regions per thread for a short time, while reads and stores go straight to fault-tolerant
 * accesses and ignore that cache. Stores of several bytes save the old bytes first, so that one
 * failing part-way can be undone. The helpers called through ColdCall pack their arguments and
 * results into 64-bit integers.
 */
#include "toolkit/guest_access.h"

#include <algorithm>

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include "toolkit/hook_toolkit.h"
#include "toolkit/thread_slot.h"

namespace {

// The longest time a remembered region may answer without a new query; within it, a page given
// back or protected meanwhile can still be called readable.
constexpr uint64_t kCacheMilliseconds = 49;
// PAGE_GUARD is a modifier bit added to another protection, so it is tested as a mask; touching a
// guarded page raises an exception and clears its guard.
constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;

struct CachedRegion {
  uint64_t begin;
  uint64_t end;  // 0: empty
  // When the region was queried. A hit does not renew it, so even a region in constant use is
  // asked about again.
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
  // Refusing the whole range first means that no side is visited when the other would leave the
  // window.
  if (!qz7::AboveTheGuestFloor(address, length)) return false;
  if (qz7::CrossesTheJump(address, length)) {
    // For 4 bytes at 0xDFFFFFFE, below is 2: the visits get offset 0 with 2 bytes, then offset 2
    // with 2 bytes. The second visit is left out when the first fails.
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

// Bytes above this are saved for an undo on the heap, not the stack.
constexpr size_t kStackUndoBytes = 256;

}  // namespace

bool IsReadableRange(const void* host, uint64_t length) {
  const uint64_t address = reinterpret_cast<uintptr_t>(host);
  const uint64_t end = address + length;
  const uint64_t now = qz7::TickCount();
  ReadableRangeCache& cache = ThreadRangeCache();
  for (const CachedRegion& slot : cache.slots) {
    // One slot must hold the whole range; two remembered neighbours are not joined.
    if (slot.end != 0 && now - slot.tick <= kCacheMilliseconds && end <= slot.end && slot.begin <= address) {
      return true;
    }
  }
  MEMORY_BASIC_INFORMATION info{};
  // Failures are not remembered, so memory committed a moment later is seen by the next call.
  if (VirtualQuery(host, &info, sizeof(info)) == 0) return false;
  if (info.State != MEM_COMMIT || (info.Protect & kUnreadable) != 0) return false;
  // VirtualQuery reports the region from the page holding the asked address onwards, so a later
  // question about a lower page of the same region misses this slot.
  const uint64_t region_begin = reinterpret_cast<uintptr_t>(info.BaseAddress);
  const uint64_t region_end = region_begin + info.RegionSize;
  // The oldest slot is replaced first. The region is kept even when this range runs past its end,
  // since it can still answer for shorter ones.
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
  // One store cannot cover both sides, whose host addresses lie 0x1000 apart, so the bytes go
  // through the all-or-none path. The other path does not test the guest floor; that is left to
  // the caller.
  if (qz7::CrossesTheJump(address, 4)) {
    uint8_t bytes[4];
    qz7::StoreBE32(bytes, value);
    return qz7::StoredOrLogged(qz7::StoreGuestBytes(base, address, bytes, sizeof(bytes)), "word", address);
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
  // Keeps the count word at array - 4 above the floor and the subtraction from wrapping.
  if (array < qz7::kGuestFloor + 4) return std::nullopt;
  const std::optional<uint32_t> count = ReadGuestWord(base, array - 4);
  // Checked before the vector is sized, so a garbage count cannot ask for a huge allocation. An
  // empty array gives nothing, too.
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
  // The window ends where the mapping jumps, so the range is a single host span.
  return address >= qz7::kUsableGuestBegin && uint64_t{address} + length <= qz7::kUsableGuestEnd &&
         IsReadableRange(qz7::GuestToHost(base, address), length);
}

template <GuestPolicy policy>
uint64_t GuestObjectView::ShapeElsewhere(uint64_t length_and_address, uint64_t base) noexcept {
  const uint64_t address = static_cast<uint32_t>(length_and_address);
  const uint64_t length = length_and_address >> 32;
  const uint64_t ceiling = policy == GuestPolicy::kFloor ? 0x100000000ull : qz7::kUsableGuestEnd;
  if (address + length > ceiling) return kUnreadableShape;
  // An empty object still has one byte tried, as in the view's constructor.
  const uint64_t last = address + (length == 0 ? 0 : length - 1);
  // Steps to the start of each next page: 0x1200 bytes at 0x40000F00 are tried at 0x40000F00,
  // 0x40001000 and 0x40002000. The counter has 64 bits because a 32-bit one would wrap to 0 after
  // the last guest page and never end.
  for (uint64_t at = address; at <= last; at = (at | (kPage - 1)) + 1) {
    uint8_t byte = 0;
    if (!LoadFaultTolerant(qz7::GuestToHost(reinterpret_cast<uint8_t*>(base), static_cast<uint32_t>(at)), &byte)) {
      return kUnreadableShape;
    }
  }
  // For 0x200 bytes at 0xDFFFFF00 the split is 0x100. It cannot exceed 0xE0000000, so no valid
  // shape equals kUnreadableShape.
  const uint64_t split = address >= qz7::kMappingJump ? 0 : std::min(length, qz7::kMappingJump - address);
  return split << 32 | length;
}
// The header only declares the template, yet its inline constructor takes the address of both
// forms, so they must be instantiated here to link.
template uint64_t GuestObjectView::ShapeElsewhere<GuestPolicy::kFloor>(uint64_t, uint64_t) noexcept;
template uint64_t GuestObjectView::ShapeElsewhere<GuestPolicy::kUsable>(uint64_t, uint64_t) noexcept;

namespace qz7 {

bool CopyGuestBytes(uint8_t* base, uint32_t address, void* out, size_t length) {
  auto* target = static_cast<uint8_t*>(out);
  return ForEachHostSpan(base, address, length, [&](const uint8_t* host, uint64_t offset, uint64_t bytes) {
    return CopyFaultTolerant(target + offset, host, bytes);
  });
}

StoreResult StoreGuestBytes(uint8_t* base, uint32_t address, const void* bytes, size_t length) {
  uint8_t on_stack[kStackUndoBytes];
  std::vector<uint8_t> on_heap(length > kStackUndoBytes ? length : 0);
  uint8_t* replaced = length > kStackUndoBytes ? on_heap.data() : on_stack;
  // Nothing has been written yet, so a range that is out of bounds or unreadable leaves the game's
  // data as it was.
  if (!CopyGuestBytes(base, address, replaced, length)) return StoreResult::kNone;
  const auto* source = static_cast<const uint8_t*>(bytes);
  size_t stored = 0;
  if (ForEachHostSpan(base, address, length, [&](uint8_t* host, uint64_t offset, uint64_t span) {
        const size_t copied = CopyFaultTolerantCounted(host, source + offset, span);
        // Counts from the start of the range: 2 bytes below the jump and 1 above it before a fault
        // make 3, and the undo covers just those.
        stored = offset + copied;
        return copied == span;
      })) {
    return StoreResult::kStored;
  }
  // Back to the bytes replaced, exactly those the store wrote.
  const bool undone = ForEachHostSpan(base, address, stored, [&](uint8_t* host, uint64_t offset, uint64_t span) {
    return CopyFaultTolerant(host, replaced + offset, span);
  });
  return undone ? StoreResult::kNone : StoreResult::kPartly;
}

StoreResult StoreGuestWords(uint8_t* base, uint32_t address, std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) StoreBE32(bytes.data() + 4 * i, words[i]);
  return StoreGuestBytes(base, address, bytes.data(), bytes.size());
}

bool StoredOrLogged(StoreResult result, const char* what, uint32_t address) {
  static LogBudget lines(64);
  // Take comes second, so only partial stores use up the budget, which all callers share.
  if (result == StoreResult::kPartly && lines.Take()) {
    QZ7_LOG_WARN("QZ7_GUEST_STORE {} at {:08X} partly stored: the undo was refused", what, address);
  }
  return result == StoreResult::kStored;
}

std::optional<uint8_t> ReadGuestByte(uint8_t* base, uint32_t address) {
  uint8_t byte = 0;
  if (!AboveTheGuestFloor(address, 1) || !LoadFaultTolerant(GuestToHost(base, address), &byte)) return std::nullopt;
  return byte;
}

std::optional<float> ReadGuestFloat(uint8_t* base, uint32_t address) {
  const std::optional<uint32_t> bits = ReadGuestWord(base, address);
  if (!bits) return std::nullopt;
  // The word is already in host order; its bits are reinterpreted, not converted, so 0x3F800000
  // gives 1.0.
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

uint64_t GuestWordElsewhere(uint64_t address, uint64_t base) noexcept {
  uint8_t bytes[4];
  const bool read = CopyGuestBytes(reinterpret_cast<uint8_t*>(base), static_cast<uint32_t>(address), bytes, sizeof(bytes));
  // Bit 32 marks success: a word of 0 that was read returns 0x100000000, which ReadGuestWord can
  // tell from the 0 of a failure.
  return read ? uint64_t{1} << 32 | LoadBE32(bytes) : 0;
}

}  // namespace qz7
