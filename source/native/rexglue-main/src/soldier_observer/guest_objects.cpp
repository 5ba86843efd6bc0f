/*
 * Reads names and word arrays out of guest memory, searches it for objects by name, builds new
 * arrays in it and logs dumps of it. A name is reached in two steps: the word at +8 of an object
 * points to its string, and both the name search and the dumps rest on that layout. Input that
 * fails a check gives an empty string, an empty list or 0, so callers test the result.
 */
#include "soldier_observer/soldier_observer.h"

#include <rex/kernel.h>
#include <rex/memory.h>

#include <algorithm>
#include <functional>

#include "toolkit/guest_regions.h"
#include "toolkit/hook_toolkit.h"

namespace {

constexpr uint32_t kLowestGuestAddress = 0x10000;
constexpr uint32_t kStringWindow = 96;

// Does no range check of its own: DumpObject tests the whole span first.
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

// The cached region test of the first byte spares a fault where nothing is mapped; the
// copy or load after it decides.
bool FirstByteMayBeReadable(uint8_t* base, GuestAddress address) { return IsGuestRangeReadable(base, address, 1); }

}  // namespace

std::string ReadGuestString(uint8_t* base, GuestAddress address) {
  // The last accepted start is 0xFFFFFFA0, whose 96-byte window ends exactly at 0xFFFFFFFF.
  if (address < kLowestGuestAddress || address > 0xFFFFFFFFu - kStringWindow + 1) return {};
  char window[kStringWindow];
  if (!FirstByteMayBeReadable(base, address) || !qz7::CopyGuestBytes(base, address, window, kStringWindow)) return {};
  // Without a terminator the length is 96, so a longer string comes back cut to its first 96
  // characters.
  const size_t length = std::find(window, window + kStringWindow, '\0') - window;
  for (size_t i = 0; i < length; ++i) {
    if (window[i] < 32 || window[i] > 126) return {};
  }
  // Fewer than four printable characters count as no string, which filters out words that only
  // happen to look like text.
  return length < 4 ? std::string() : std::string(window, length);
}

std::string ReadObjectName(uint8_t* base, GuestAddress object) {
  if (object < kLowestGuestAddress - 8 || object > 0xFFFFFFF3u || !FirstByteMayBeReadable(base, object + 8)) return {};
  const std::optional<uint32_t> pointer = ReadGuestWord(base, object + 8);
  return pointer ? ReadGuestString(base, *pointer) : std::string();
}

GuestAddress BuildGuestArray(uint8_t* base, const std::vector<uint32_t>& values) {
  rex::system::KernelState* kernel = rex::system::kernel_state();
  // The size limit keeps 4 * count + 20 from wrapping in 32 bits.
  if (kernel == nullptr || values.size() > (0xFFFFFFFFu - 20) / 4) return 0;
  const auto count = static_cast<uint32_t>(values.size());
  const uint32_t allocation = kernel->memory()->SystemHeapAlloc(4 * count + 20, 32, 1);
  if (allocation == 0) return 0;
  std::vector<uint32_t> words{count};
  words.insert(words.end(), values.begin(), values.end());
  // The count goes right before the elements: three values are stored as {3, a, b, c} from +12,
  // and the returned address, +16, is that of a.
  const qz7::StoreResult stored = qz7::StoreGuestWords(base, allocation + 12, words);
  return qz7::StoredOrLogged(stored, "game array", allocation + 12) ? allocation + 16 : 0;
}

std::vector<GuestAddress> FindAssetsByName(uint8_t* base, std::string_view name) {
  // The terminator in the pattern rejects longer names that merely begin with this one. A hit on
  // the tail of a longer name is still possible; the pointer comparison below drops it, since no
  // object points into the middle.
  const std::string pattern = std::string(name) + '\0';
  const auto* bytes = reinterpret_cast<const uint8_t*>(pattern.data());
  std::vector<GuestAddress> strings;
  WalkReadableRegions(base + 0x40000000u, base + 0x80000000u, RegionCut::kUnclipped,
                      [&](const uint8_t* begin, const uint8_t* end) {
                        // Tested once per region, so a single region can still take the list past
                        // 8.
                        if (strings.size() >= 8) return false;
                        for (const uint8_t* from = begin;;) {
                          const int64_t hit = FindBytes(from, end, bytes, pattern.size());
                          if (hit < 0) break;
                          strings.push_back(static_cast<GuestAddress>(from + hit - base));
                          from += hit + 1;
                        }
                        return true;
                      });
  std::vector<GuestAddress> objects;
  for (const GuestAddress string : strings) {
    const GuestAddress aligned = string & ~3u;
    // Walks back word by word from the string to the nearest object whose +8 word points at it:
    // for a string at 0x50001236 the first candidate is 0x50001230.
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
  if (!IsGuestRangeReadable(base, address, 4 * uint64_t{std::max(words, 1u)})) {
    QZ7_LOG_WARN("QZ7_DUMP {} {:08X} unreadable", label, address);
    return;
  }
  QZ7_LOG_WARN("QZ7_DUMP {} {:08X} vt={:08X} name={}:{}", label, address, GuestWordAt(base, address),
               ReadObjectName(base, address), DumpWords(base, address, words));
}

void DumpTree(uint8_t* base, std::string_view label, GuestAddress address, int depth, std::set<GuestAddress>& visited) {
  // The shared set stops cycles and bounds the total output across calls that pass the same set.
  if (depth < 0 || !visited.insert(address).second || visited.size() > 400) return;
  DumpObject(base, label, address, 20);
  if (!IsGuestRangeReadable(base, address, 80)) return;
  for (uint32_t k = 1; k < 20; ++k) {
    const uint32_t array = GuestWordAt(base, address + 4 * k);
    // From 0x10004 up, the count word at array - 4 still lies at or above 0x10000.
    if (array < 0x10004 || !IsGuestRangeReadable(base, array - 4, 8)) continue;
    const uint32_t count = GuestWordAt(base, array - 4);
    if (count < 1 || count > 256 || !IsGuestRangeReadable(base, array, 4 * uint64_t{count})) continue;
    // A plausible count alone could be chance, so the first element must also point to readable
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

// Runs a full memory scan per call.
GuestAddress FindFirstAssetByName(uint8_t* base, std::string_view name) {
  const std::vector<GuestAddress> found = FindAssetsByName(base, name);
  return found.empty() ? 0 : found.front();
}
