/*
 * Walks the file in 4-byte steps looking for the magic and, at each hit, derives payload positions
 * from that bundle's big-endian tables. Payload offsets are not stored in the records read here;
 * they follow from adding up sizes, so the first group must be walked before the named one. The
 * counts are checked before any record is read.
 */
#include "bundle.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kHeaderSize = 32;
constexpr uint64_t kRecordSize = 12;

// Does no bounds check; callers must have shown that four bytes exist at `at`.
uint32_t Be32(std::span<const uint8_t> file, uint64_t at) {
  const uint8_t* p = file.data() + at;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t AlignTo16(uint64_t value) { return (value + 15) & ~uint64_t{15}; }

std::string NameAt(std::span<const uint8_t> file, uint64_t start) {
  const size_t length = static_cast<size_t>(std::min<uint64_t>(kBundleMaxNameLength, file.size() - start));
  const auto* begin = file.data() + start;
  const auto* end = std::find(begin, begin + length, uint8_t{0});
  return std::string(begin, end);
}

// Adds the resources of the bundle whose magic is at `x`, when its counts hold.
void ReadBundle(std::span<const uint8_t> file, uint64_t x, std::unordered_map<std::string, BundleResRef>& resources) {
  const uint64_t n = file.size();
  const uint64_t metadata = Be32(file, x - 4);
  const uint64_t total = Be32(file, x + 4);
  const uint64_t first = Be32(file, x + 8);
  const uint64_t named = Be32(file, x + 12);
  const uint64_t third = Be32(file, x + 16);
  const uint64_t names = Be32(file, x + 20);
  // A chance match of the magic is mostly dropped here, since the three group counts must add up
  // to the total.
  if (metadata > kBundleMaxMetadataSize || x + metadata > n || total != first + named + third) return;
  // Counts are 32-bit values widened to 64, so this sum cannot wrap.
  if (x + kHeaderSize + 20 * total + 12 * first + 32 * named + 28 * third > n) return;

  const uint64_t firstRecords = x + kHeaderSize + 20 * total;
  const uint64_t namedRecords = firstRecords + kRecordSize * first;
  uint64_t cursor = x + metadata;
  for (uint64_t i = 0; i < first; ++i) {
    // Alignment applies to the file offset, before the size is added: a cursor of 100 with size 20
    // becomes 112 + 20 = 132.
    cursor = AlignTo16(cursor) + Be32(file, firstRecords + kRecordSize * i + 4);
    if (cursor > n) return;
  }
  for (uint64_t i = 0; i < named && cursor <= n; ++i) {
    const uint64_t record = namedRecords + kRecordSize * i;
    const uint64_t nameStart = x + names + Be32(file, record);
    // NameAt subtracts the start from the file size, so the start must lie inside the file.
    if (nameStart >= n) return;
    const uint32_t size = Be32(file, record + 4);
    const uint64_t position = AlignTo16(cursor);
    if (position + size <= n) resources[NameAt(file, nameStart)] = {position, size};
    cursor = position + size;
  }
}

}  // namespace

std::unordered_map<std::string, BundleResRef> ScanBundleResources(std::span<const uint8_t> file) {
  std::unordered_map<std::string, BundleResRef> resources;
  // Starting at 4 leaves room for the metadata size stored just before the magic.
  for (uint64_t x = 4; x + 36 <= file.size(); x += 4) {
    if (Be32(file, x) == kBundleMagic) ReadBundle(file, x, resources);
  }
  return resources;
}
