/*
 * Finds the file system inside a disc image and flattens its directory tree into a list of files
 * with absolute byte positions. ReadXdvdfsVolume tries the known bases, and the first one with the
 * magic decides the result. From there WalkXdvdfsDirectory checks and loads one table, and
 * WalkEntries goes through its entries and calls back for each subfolder. One XdvdfsWalkState
 * passes through the whole recursion with the claimed sectors, the buffered bytes and the cancel
 * flag. A false from any level ends the walk and leaves the files found so far in the list.
 */
#include "xdvdfs.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "file_names.h"

namespace {

constexpr size_t kEntryHeaderSize = 14;
constexpr uint8_t kDirectoryAttribute = 0x10;

uint16_t ReadLe16(const std::byte* p) {
  return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}

uint32_t ReadLe32(const std::byte* p) {
  return std::to_integer<uint32_t>(p[0]) | (std::to_integer<uint32_t>(p[1]) << 8) |
         (std::to_integer<uint32_t>(p[2]) << 16) | (std::to_integer<uint32_t>(p[3]) << 24);
}

// Records the table's sectors as walked; false when they overlap a table walked before.
bool ClaimTable(XdvdfsWalkState& state, uint32_t sector, uint32_t size) {
  // Rounds up to whole sectors: 2049 bytes at sector 100 end at 102. The sum is 64-bit so that a
  // high sector number cannot wrap.
  const uint64_t end = uint64_t{sector} + (uint64_t{size} + kXdvdfsSectorSize - 1) / kXdvdfsSectorSize;
  // The claimed ranges are disjoint, so checking the two neighbours is enough. With 100 to 102
  // claimed, a second table at 100 fails the first test and one at 101 fails the second.
  const auto next = state.walkedTables.lower_bound(sector);
  if (next != state.walkedTables.end() && next->first < end) return false;
  if (next != state.walkedTables.begin() && std::prev(next)->second > sector) return false;
  state.walkedTables.emplace(sector, end);
  return true;
}

// Counts a directory buffer against the walk's budget while it is alive.
class BufferReservation {
 public:
  // Adds the size before WithinBudget is asked; the destructor takes it back on every exit, a
  // refusal included.
  BufferReservation(XdvdfsWalkState& state, uint32_t size) : state_(state), size_(size) {
    state_.bufferedBytes += size_;
  }
  ~BufferReservation() { state_.bufferedBytes -= size_; }
  BufferReservation(const BufferReservation&) = delete;
  BufferReservation& operator=(const BufferReservation&) = delete;
  bool WithinBudget() const { return state_.bufferedBytes <= kXdvdfsMaxDirectorySize; }

 private:
  XdvdfsWalkState& state_;
  uint32_t size_;
};

bool WalkEntries(ByteSource& image, uint64_t base, const std::byte* dir, uint32_t size,
                 const std::string& prefix, std::vector<IsoFileEntry>& files, int depth,
                 XdvdfsWalkState& state) {
  std::vector<uint32_t> stack{0};
  // Links count in units of 4 bytes, so each entry offset is a multiple of 4 and has its own flag.
  std::vector<bool> visited(size / 4 + 1, false);
  while (!stack.empty()) {
    const uint32_t o = stack.back();
    stack.pop_back();
    // A link past the table is skipped, while a name running past it fails the listing.
    if (uint64_t{o} + kEntryHeaderSize > size) continue;
    // Ends loops among the links of one table.
    if (visited[o / 4]) continue;
    visited[o / 4] = true;

    const std::byte* entry = dir + o;
    const uint16_t left = ReadLe16(entry);
    const uint16_t right = ReadLe16(entry + 2);
    if (left == 0xFFFF && right == 0xFFFF) continue;

    const uint32_t start = ReadLe32(entry + 4);
    const uint32_t length = ReadLe32(entry + 8);
    const uint8_t attributes = std::to_integer<uint8_t>(entry[12]);
    const size_t nameLength = std::to_integer<size_t>(entry[13]);
    if (uint64_t{o} + kEntryHeaderSize + nameLength > size) return false;

    const std::string_view name(reinterpret_cast<const char*>(entry + kEntryHeaderSize), nameLength);
    if (!IsSafeEntryName(name)) return false;
    std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);

    if (attributes & kDirectoryAttribute) {
      // This table's buffer stays alive during the recursion, which is why the budget counts the
      // whole chain of open folders.
      if (!WalkXdvdfsDirectory(image, base, start, length, path, files, depth + 1, state)) return false;
    } else {
      files.push_back({std::move(path), base + uint64_t{start} * kXdvdfsSectorSize, length});
    }
    // 0 means no link, and 5 means byte 20. The right link is pushed last and taken first, so its
    // subtree is listed before the left one.
    if (left != 0) stack.push_back(uint32_t{left} * 4);
    if (right != 0) stack.push_back(uint32_t{right} * 4);
  }
  return true;
}

}  // namespace

std::string_view IsoOpenMessage(IsoOpenStatus status) {
  switch (status) {
    case IsoOpenStatus::Ok: return "";
    case IsoOpenStatus::CannotOpen: return "ISO kann nicht geöffnet werden.";
    case IsoOpenStatus::NotXdvdfs: return "Keine Xbox-360-Spiel-ISO (XDVDFS nicht gefunden).";
    case IsoOpenStatus::Damaged: return "Dateisystem der ISO ist beschädigt.";
    case IsoOpenStatus::Cancelled: return "cancelled";
  }
  return "";
}

bool WalkXdvdfsDirectory(ByteSource& image, uint64_t base, uint32_t sector, uint32_t size,
                         const std::string& prefix, std::vector<IsoFileEntry>& files, int depth,
                         XdvdfsWalkState& state) {
  // An empty folder claims no sectors, so its start sector does not matter.
  if (size == 0) return true;
  if (depth > kXdvdfsMaxDepth || size > kXdvdfsMaxDirectorySize) return false;
  if (state.cancelRequested != nullptr && state.cancelRequested->load()) {
    state.stopped = true;
    return false;
  }
  if (!ClaimTable(state, sector, size)) return false;

  BufferReservation reservation(state, size);
  if (!reservation.WithinBudget()) return false;
  std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[size]());
  if (!buffer) return false;
  if (!image.ReadExact(base + uint64_t{sector} * kXdvdfsSectorSize, {buffer.get(), size})) return false;
  // Running out of memory while paths are collected is reported like a malformed table.
  try {
    return WalkEntries(image, base, buffer.get(), size, prefix, files, depth, state);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

IsoOpenStatus ReadXdvdfsVolume(ByteSource& image, IsoVolume& volume, const std::atomic<bool>* cancelRequested) {
  std::byte descriptor[kXdvdfsSectorSize];
  for (uint64_t base : kXdvdfsVolumeBases) {
    // An image too short for this base may still match a later one, down to base 0.
    if (!image.ReadExact(base + kXdvdfsDescriptorOffset, descriptor)) continue;
    if (std::memcmp(descriptor, kXdvdfsMagic.data(), kXdvdfsMagic.size()) != 0) continue;

    volume.files.clear();
    volume.base = base;
    XdvdfsWalkState state;
    state.cancelRequested = cancelRequested;
    const bool listed = WalkXdvdfsDirectory(image, base, ReadLe32(descriptor + 20),
                                            ReadLe32(descriptor + 24), "", volume.files, 0, state);
    if (listed) return IsoOpenStatus::Ok;
    // Once the magic matched, no other base is tried. Both endings arrive as false, and `stopped`
    // tells them apart.
    return state.stopped ? IsoOpenStatus::Cancelled : IsoOpenStatus::Damaged;
  }
  return IsoOpenStatus::NotXdvdfs;
}
