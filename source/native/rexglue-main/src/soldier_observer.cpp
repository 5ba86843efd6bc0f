/*
 * Reads and writes big-endian guest memory through its host mapping, testing the host pages first,
 * and builds array creation, asset search and object dumps on top. The checked word readers prove
 * a range with IsGuestRangeReadable and then load through GuestWordAt, which tests nothing itself,
 * so a direct caller must have done the check. String readers take another path and copy the bytes
 * out before looking at them. Readability answers come from a per-thread cache of memory regions,
 * so no lock is needed, but an answer can be slightly out of date.
 */
#include "soldier_observer.h"

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include <algorithm>
#include <functional>

#include "hook_toolkit.h"

namespace {

constexpr uint64_t kCacheMilliseconds = 49;
constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;
constexpr uint32_t kLowestGuestAddress = 0x10000;
constexpr uint64_t kGuestSpaceEnd = 0x100000000ull;
constexpr uint32_t kStringWindow = 96;

struct CachedRegion {
  uint64_t begin;
  uint64_t end;  // 0: empty
  uint64_t tick;
};

// Slots are replaced in turn: the low four bits of next pick one, so the seventeenth region stored
// overwrites the first.
struct ReadableRangeCache {
  CachedRegion slots[16];
  uint32_t next;
};

thread_local ReadableRangeCache readable_range_cache{};

// The caller must have proved 4 * words bytes readable, as DumpObject does. Each word is also
// tried as an object address, and a name is added only if one can be read there.
std::string DumpWords(uint8_t* base, GuestAddress address, uint32_t words) {
  std::string list;
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t word = GuestWordAt(base, address + 4 * i);
    list += fmt::format(" +{:X}={:08X}", 4 * i, word);
    const std::string name = ReadObjectName(base, word);
    if (!name.empty()) list += "(" + name + ")";
  }
  return list;
}

}  // namespace

bool IsReadableRange(const void* host, uint64_t length) {
  const uint64_t address = reinterpret_cast<uintptr_t>(host);
  const uint64_t end = address + length;
  const uint64_t now = qz7::TickCount();
  ReadableRangeCache& cache = readable_range_cache;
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
  // The region is stored even when the requested range runs past its end and the answer is false.
  // VirtualQuery reports from the queried page onwards, so a lower page of the same region misses
  // this entry and is queried anew.
  cache.slots[cache.next & 15] = CachedRegion{region_begin, region_end, now};
  ++cache.next;
  return end <= region_end;
}

bool IsGuestRangeReadable(uint8_t* base, GuestAddress address, uint64_t length) {
  // Summed in 64 bits so that a range ending exactly at 2^32 passes and a longer one is refused
  // instead of wrapping.
  const uint64_t end = uint64_t{address} + length;
  if (address < kLowestGuestAddress || end > kGuestSpaceEnd) return false;
  // The two sides are not adjacent in host memory, so each is tested alone: 4 bytes at 0xDFFFFFFE
  // become 2 bytes there and 2 at 0xE0000000.
  if (address < 0xE0000000u && end > 0xE0000000u) {
    return IsReadableRange(qz7::GuestToHost(base, address), 0xE0000000u - address) &&
           IsReadableRange(qz7::GuestToHost(base, 0xE0000000u), end - 0xE0000000u);
  }
  return IsReadableRange(qz7::GuestToHost(base, address), length);
}

std::string ReadGuestString(uint8_t* base, GuestAddress address) {
  // The last accepted start is 0xFFFFFFA0, whose 96-byte window ends exactly at 2^32.
  if (address < kLowestGuestAddress || address > 0xFFFFFFFFu - kStringWindow + 1) return {};
  char window[kStringWindow];
  if (!qz7::ReadOwnMemory(qz7::GuestToHost(base, address), window, kStringWindow)) return {};
  // Without a NUL the length is the full window, so a longer string comes back cut to 96
  // characters, not refused.
  const size_t length = std::find(window, window + kStringWindow, '\0') - window;
  for (size_t i = 0; i < length; ++i) {
    if (window[i] < 32 || window[i] > 126) return {};
  }
  return length < 4 ? std::string() : std::string(window, length);
}

std::string ReadObjectName(uint8_t* base, GuestAddress object) {
  if (object < kLowestGuestAddress - 8 || object > 0xFFFFFFF3u) return {};
  uint8_t pointer[4];
  if (!qz7::ReadOwnMemory(qz7::GuestToHost(base, object + 8), pointer, sizeof(pointer))) return {};
  return ReadGuestString(base, qz7::LoadBE32(pointer));
}

GuestAddress BuildGuestArray(uint8_t* base, const std::vector<uint32_t>& values) {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  if (kernel == nullptr || values.size() > (0xFFFFFFFFu - 20) / 4) return 0;
  const auto count = static_cast<uint32_t>(values.size());
  // The count sits at +12 and the elements start at +16, so the word before the returned address
  // is the count that ReadGuestArray expects. Three values take 32 bytes, and the bound above
  // keeps this size from overflowing 32 bits.
  const uint32_t allocation = kernel->memory()->SystemHeapAlloc(4 * count + 20, 32, 1);
  if (allocation == 0) return 0;
  qz7::StoreBE32(qz7::GuestToHost(base, allocation + 12), count);
  for (uint32_t i = 0; i < count; ++i) qz7::StoreBE32(qz7::GuestToHost(base, allocation + 16 + 4 * i), values[i]);
  return allocation + 16;
}

std::vector<GuestAddress> FindAssetsByName(uint8_t* base, std::string_view name) {
  // The NUL is part of the pattern, so a longer string that merely starts with the name does not
  // match. One that ends with it does, but then an object must point at that inner address to
  // count.
  const std::string pattern = std::string(name) + '\0';
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  std::vector<GuestAddress> strings;
  uint64_t address = 0x40000000;
  while (address < 0x80000000u && strings.size() < 8) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(qz7::GuestToHost(base, static_cast<uint32_t>(address)), &info, sizeof(info)) == 0) break;
    if (info.State == MEM_COMMIT && (info.Protect & kUnreadable) == 0) {
      const auto* begin = reinterpret_cast<const char*>(qz7::GuestToHost(base, static_cast<uint32_t>(address)));
      const char* end = begin + info.RegionSize;
      for (const char* hit = std::search(begin, end, searcher); hit != end; hit = std::search(hit + 1, end, searcher)) {
        strings.push_back(static_cast<GuestAddress>(address + (hit - begin)));
      }
    }
    // 64-bit, so a region reaching past the guest space ends the scan instead of wrapping.
    address += info.RegionSize;
  }
  std::vector<GuestAddress> objects;
  for (const GuestAddress string : strings) {
    const GuestAddress aligned = string & ~3u;
    // Walks back from the string in 4-byte steps to the nearest address whose word at +8 points to
    // it, at most 1020 bytes away. For a string at 0x41000022 named by an object at 0x41000000,
    // the match comes at back = 0x20. Each string yields at most one object.
    for (uint32_t back = 4; back <= 1020 && aligned >= back && aligned - back > 0x40000000u; back += 4) {
      const GuestAddress candidate = aligned - back;
      if (IsReadableRange(qz7::GuestToHost(base, candidate), 12) && GuestWordAt(base, candidate + 8) == string) {
        objects.push_back(candidate);
        break;
      }
    }
  }
  if (objects.empty()) QZ7_LOG_WARN("QZ7_LOOK_SWAP asset {} not found ({} name strings)", name, strings.size());
  return objects;
}

void DumpObject(uint8_t* base, std::string_view label, GuestAddress address, uint32_t words) {
  // At least one word is checked because the log line reads the first word even when words is 0.
  if (!IsGuestRangeReadable(base, address, 4 * uint64_t{std::max(words, 1u)})) {
    QZ7_LOG_WARN("QZ7_DUMP {} {:08X} unreadable", label, address);
    return;
  }
  QZ7_LOG_WARN("QZ7_DUMP {} {:08X} vt={:08X} name={}:{}", label, address, GuestWordAt(base, address),
               ReadObjectName(base, address), DumpWords(base, address, words));
}

void DumpTree(uint8_t* base, std::string_view label, GuestAddress address, int depth, std::set<GuestAddress>& visited) {
  // Inserting before descending ends cycles and logs a shared object once. Depth 0 still dumps the
  // object itself; its children stop here before entering visited.
  if (depth < 0 || !visited.insert(address).second || visited.size() > 400) return;
  DumpObject(base, label, address, 20);
  if (!IsGuestRangeReadable(base, address, 80)) return;
  for (uint32_t k = 1; k < 20; ++k) {
    const uint32_t array = GuestWordAt(base, address + 4 * k);
    // Below 0x10004 the count word would lie under the lowest guest address.
    if (array < 0x10004 || !IsGuestRangeReadable(base, array - 4, 8)) continue;
    const uint32_t count = GuestWordAt(base, array - 4);
    if (count < 1 || count > 256 || !IsGuestRangeReadable(base, array, 4 * uint64_t{count})) continue;
    // A plausible count alone can be chance, so the first element must also point to readable
    // memory.
    if (!IsGuestRangeReadable(base, GuestWordAt(base, array), 8)) continue;
    QZ7_LOG_WARN("QZ7_DUMP {}+{:X} array {:08X} count={}", label, 4 * k, array, count);
    for (uint32_t i = 0; i < std::min(count, 64u); ++i) {
      const uint32_t element = GuestWordAt(base, array + 4 * i);
      if (IsGuestRangeReadable(base, element, 80)) {
        DumpTree(base, fmt::format("{}+{:X}[{}]", label, 4 * k, i), element, depth - 1, visited);
      }
    }
  }
}

// A word at 0xDFFFFFFD to 0xDFFFFFFF straddles the jump of the mapping at 0xE0000000.
uint32_t GuestWordAt(uint8_t* base, GuestAddress address) {
  // Lower addresses wrap to large values in the unsigned subtraction, so one comparison picks
  // exactly the three straddling addresses.
  if (address - 0xDFFFFFFDu < 3u) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) word = word << 8 | *qz7::GuestToHost(base, address + i);
    return word;
  }
  return qz7::LoadBE32(qz7::GuestToHost(base, address));
}

std::optional<uint32_t> ReadGuestWord(uint8_t* base, GuestAddress address) {
  if (!IsGuestRangeReadable(base, address, 4)) return std::nullopt;
  return GuestWordAt(base, address);
}

// An unreadable word and a stored 0 look the same here; use ReadGuestWord where the difference
// matters.
uint32_t ReadGuestWordOrZero(uint8_t* base, GuestAddress address) { return ReadGuestWord(base, address).value_or(0); }

bool StoreGuestWord(uint8_t* base, GuestAddress address, uint32_t value) {
  if (address < kLowestGuestAddress || uint64_t{address} + 4 > kGuestSpaceEnd) return false;
  // All four bytes are tested before the first is written, so a refused store leaves the word
  // unchanged.
  if (address - 0xDFFFFFFDu < 3u) {  // straddles the jump of the mapping
    for (uint32_t i = 0; i < 4; ++i) {
      if (!qz7::IsWritableRange(qz7::GuestToHost(base, address + i), 1)) return false;
    }
  } else if (!qz7::IsWritableRange(qz7::GuestToHost(base, address), 4)) {
    return false;
  }
  for (uint32_t i = 0; i < 4; ++i) *qz7::GuestToHost(base, address + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
  return true;
}

// An empty array gives nullopt just like an unreadable one. The count is held to max before it
// sizes the vector, so a stray word cannot cause a huge allocation.
std::optional<std::vector<uint32_t>> ReadGuestArray(uint8_t* base, GuestAddress array, uint32_t max) {
  if (array < kLowestGuestAddress + 4) return std::nullopt;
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

GuestAddress FindFirstAssetByName(uint8_t* base, std::string_view name) {
  const std::vector<GuestAddress> found = FindAssetsByName(base, name);
  // The scan runs upwards, so among several copies the object whose name string lies lowest wins.
  return found.empty() ? 0 : found.front();
}
