#include "stfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "file_names.h"
#include "stfs_hash_tree.h"

namespace {

constexpr size_t kEntrySize = 64;
constexpr uint32_t kTopHashAt = 0x381;
constexpr uint32_t kAllocatedBlocksAt = 0x395;
constexpr uint32_t kRootParent = 0xFFFF;

uint32_t Le16(const std::byte* p) { return std::to_integer<uint32_t>(p[0]) | std::to_integer<uint32_t>(p[1]) << 8; }

uint32_t Le24(const std::byte* p) { return Le16(p) | std::to_integer<uint32_t>(p[2]) << 16; }

uint32_t Be16(const std::byte* p) { return std::to_integer<uint32_t>(p[0]) << 8 | std::to_integer<uint32_t>(p[1]); }

uint32_t Be32(const std::byte* p) { return Be16(p) << 16 | Be16(p + 2); }

bool IsKnownMagic(const std::byte* p) {
  const std::string_view magic(reinterpret_cast<const char*>(p), 4);
  return magic == "CON " || magic == "LIVE" || magic == "PIRS";
}

// A file's data blocks, read into windows of the block check: each block is read once,
// whole, and its bytes are both handed on and hashed. A window takes reads one after
// the other until it is full; it goes back to the check, with the blocks expected in
// it, when the reader needs room beyond it.
class CheckedData {
 public:
  CheckedData(const StfsPackageReader& reader, StfsBlockCheck& check) : reader_(reader), check_(check) {}
  CheckedData(const CheckedData&) = delete;
  CheckedData& operator=(const CheckedData&) = delete;

  // The block at `offset`: from the last read or else from a new one of up to `length`
  // bytes from there (the block alone when those cannot be read whole); null when the
  // block cannot be read, or a block handed back has already failed its check.
  const std::byte* Block(uint64_t offset, uint64_t length) {
    if (window_ && offset >= start_ && offset - start_ + kStfsBlockSize <= length_) {
      return window_->data() + base_ + (offset - start_);
    }
    if (offset > reader_.packageSize || kStfsBlockSize > reader_.packageSize - offset) return nullptr;
    base_ += length_;
    if (!window_ || base_ + kStfsBlockSize > StfsBlockCheck::kWindowBytes) {
      if (window_) check_.Give(*window_);
      if (check_.Mismatched()) {
        window_ = nullptr;
        return nullptr;
      }
      window_ = &check_.Take();
      base_ = 0;
    }
    start_ = offset;
    length_ = static_cast<size_t>(
        std::min<uint64_t>({length, StfsBlockCheck::kWindowBytes - base_, reader_.packageSize - offset}));
    if (Fill()) return window_->data() + base_;
    length_ = kStfsBlockSize;
    return Fill() ? window_->data() + base_ : nullptr;
  }
  void Expect(const std::byte* block, const Sha1Digest& digest) {
    window_->Expect(static_cast<size_t>(block - window_->data()), digest);
  }
  // Waits for the checks of the file's blocks: `status`, or HashMismatch when a block
  // failed its check and the read was not stopped.
  StfsReadStatus Finish(StfsReadStatus status) {
    const bool matched = check_.Finish(window_);
    window_ = nullptr;
    return matched || status == StfsReadStatus::Stopped ? status : StfsReadStatus::HashMismatch;
  }

 private:
  bool Fill() {
    const std::span<std::byte> bytes(window_->data() + base_, length_);
    if (reader_.image->ReadExact(reader_.packageOffset + start_, bytes)) return true;
    length_ = 0;
    return false;
  }

  const StfsPackageReader& reader_;
  StfsBlockCheck& check_;
  StfsBlockCheck::Window* window_ = nullptr;
  size_t base_ = 0;      // where the last read begins in the window
  uint64_t start_ = 0;   // and where in the package
  size_t length_ = 0;    // and its length
};

StfsFileEntry DecodeEntry(const std::byte* raw) {
  const uint32_t flags = std::to_integer<uint32_t>(raw[0x28]);
  StfsFileEntry entry;
  entry.name.assign(reinterpret_cast<const char*>(raw), flags & 0x3F);
  entry.contiguous = (flags & 0x40) != 0;
  entry.isDirectory = (flags & 0x80) != 0;
  entry.blockCount = Le24(raw + 0x29);
  entry.startBlock = Le24(raw + 0x2F);
  entry.size = Be32(raw + 0x34);
  return entry;
}

// The taken folder that the parent field `slot` names: -1 for the root, kStfsNoFolder
// when the slot holds no taken folder.
int32_t TakenFolder(const std::vector<StfsFileEntry>& entries, const std::unordered_map<uint32_t, size_t>& taken,
                    uint32_t slot) {
  if (slot == kRootParent) return -1;
  const auto found = taken.find(slot);
  if (found == taken.end() || !entries[found->second].isDirectory) return kStfsNoFolder;
  return static_cast<int32_t>(found->second);
}

StfsReadStatus TreeProblem(StfsTreeStatus status) {
  switch (status) {
    case StfsTreeStatus::Vouched: return StfsReadStatus::Done;
    case StfsTreeStatus::Unreadable: return StfsReadStatus::ReadFailed;
    case StfsTreeStatus::Uncovered: return StfsReadStatus::NotCovered;
    case StfsTreeStatus::Mismatch: return StfsReadStatus::HashMismatch;
  }
  return StfsReadStatus::ReadFailed;
}

}  // namespace

StfsOpenStatus OpenStfsPackage(ByteSource& image, uint64_t offset, uint64_t size, StfsPackageReader& reader,
                               StfsTableLocation& table) {
  reader = StfsPackageReader{&image, offset, size};
  std::array<std::byte, kStfsHeaderSize> header;
  if (size < kStfsHeaderSize || !image.ReadExact(offset, header)) return StfsOpenStatus::Unreadable;
  if (!IsKnownMagic(header.data())) return StfsOpenStatus::NotStfs;
  reader.dataStart = (uint64_t{Be32(&header[0x340])} + kStfsBlockSize - 1) & ~uint64_t{kStfsBlockSize - 1};
  reader.tableShift = (std::to_integer<uint32_t>(header[0x37B]) & 1) ? 0 : 1;
  table.blockCount = Le16(&header[0x37C]);
  table.firstBlock = Le24(&header[0x37E]);
  std::copy_n(&header[kTopHashAt], reader.topHash.size(), reader.topHash.begin());
  const uint32_t allocated = Be32(&header[kAllocatedBlocksAt]);
  reader.topLevel = allocated > kStfsBlocksPerLevel1 ? 2 : allocated > kStfsHashEntriesPerBlock ? 1 : 0;
  return StfsOpenStatus::Ok;
}

uint64_t StfsBlockOffset(const StfsPackageReader& reader, uint32_t block) {
  uint32_t tables = (block + kStfsHashEntriesPerBlock) / kStfsHashEntriesPerBlock;
  if (block >= kStfsHashEntriesPerBlock) tables += 1;
  if (block >= kStfsBlocksPerLevel1) tables += (block + kStfsBlocksPerLevel1) / kStfsBlocksPerLevel1;
  const uint64_t physical = uint64_t{block} + (uint64_t{tables} << reader.tableShift);
  return reader.dataStart + physical * kStfsBlockSize;
}

bool ReadStfsBytes(const StfsPackageReader& reader, uint64_t offset, std::span<std::byte> dst) {
  if (offset > reader.packageSize || dst.size() > reader.packageSize - offset) return false;
  return reader.image->ReadExact(reader.packageOffset + offset, dst);
}

bool IsUsableStfsName(std::string_view name) {
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  return printable && IsSafeEntryName(name);
}

StfsReadStatus ReadStfsFileTable(const StfsPackageReader& reader, const StfsTableLocation& table, StfsHashTree& tree,
                                 std::vector<StfsFileEntry>& entries) {
  entries.clear();
  std::array<std::byte, kStfsBlockSize> block;
  std::unordered_set<uint32_t> passed;
  std::vector<uint32_t> parentSlots;           // each taken entry's parent field
  std::unordered_map<uint32_t, size_t> taken;  // slot -> index of the entry taken from it
  uint32_t number = table.firstBlock;
  for (uint32_t index = 0; index < table.blockCount; ++index) {
    StfsBlockEntry hash;
    const StfsTreeStatus vouched = tree.EntryOf(number, hash);
    if (vouched != StfsTreeStatus::Vouched) return TreeProblem(vouched);
    if (!ReadStfsBytes(reader, StfsBlockOffset(reader, number), block)) return StfsReadStatus::ReadFailed;
    if (Sha1(block) != hash.digest) return StfsReadStatus::HashMismatch;
    for (uint32_t slot = 0; slot < kStfsEntriesPerTableBlock; ++slot) {
      const std::byte* raw = block.data() + slot * kEntrySize;
      StfsFileEntry entry = DecodeEntry(raw);
      if (entry.name.empty() || !IsUsableStfsName(entry.name)) continue;
      taken.emplace(index * kStfsEntriesPerTableBlock + slot, entries.size());
      parentSlots.push_back(Be16(raw + 0x32));
      entries.push_back(std::move(entry));
    }
    passed.insert(number);
    const bool last = index + 1 == table.blockCount;
    if (hash.next < 0) {
      if (last) break;
      return StfsReadStatus::ChainEnded;
    }
    if (passed.contains(static_cast<uint32_t>(hash.next))) return StfsReadStatus::ChainLoops;
    if (last) return StfsReadStatus::ChainTooLong;
    number = static_cast<uint32_t>(hash.next);
  }
  for (size_t i = 0; i < entries.size(); ++i) entries[i].parent = TakenFolder(entries, taken, parentSlots[i]);
  return StfsReadStatus::Done;
}

std::optional<std::string> StfsEntryPath(const std::vector<StfsFileEntry>& entries, size_t index) {
  std::string path = entries[index].name;
  int32_t parent = entries[index].parent;
  for (int folders = 0; parent >= 0 && static_cast<size_t>(parent) < entries.size(); ++folders) {
    if (folders == kStfsMaxPathDepth) return std::nullopt;
    path = entries[parent].name + "/" + path;
    parent = entries[parent].parent;
  }
  return path;
}

int64_t FindStfsParentLoop(const std::vector<StfsFileEntry>& entries) {
  // 0 not yet walked, 1 on the walk in progress, 2 known to reach the root.
  std::vector<uint8_t> state(entries.size(), 0);
  std::vector<size_t> walk;
  for (size_t first = 0; first < entries.size(); ++first) {
    walk.clear();
    int64_t at = static_cast<int64_t>(first);
    while (at >= 0 && static_cast<size_t>(at) < entries.size() && state[at] != 2) {
      if (state[at] == 1) return at;
      state[at] = 1;
      walk.push_back(static_cast<size_t>(at));
      at = entries[at].parent;
    }
    for (size_t passed : walk) state[passed] = 2;
  }
  return -1;
}

int64_t FindStfsEntryWithoutFolder(const std::vector<StfsFileEntry>& entries) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [](const StfsFileEntry& entry) { return entry.parent == kStfsNoFolder; });
  return found == entries.end() ? -1 : found - entries.begin();
}

StfsReadStatus ReadStfsFileData(const StfsPackageReader& reader, const StfsFileEntry& entry, StfsHashTree& tree,
                                StfsBlockCheck& check, const StfsPieceSink& sink) {
  const uint64_t blocksNeeded = (uint64_t{entry.size} + kStfsBlockSize - 1) / kStfsBlockSize;
  if (entry.blockCount < blocksNeeded) return StfsReadStatus::Incomplete;
  if (entry.blockCount > blocksNeeded) return StfsReadStatus::TooManyBlocks;
  CheckedData data(reader, check);
  std::unordered_set<uint32_t> visited;
  uint32_t number = entry.startBlock;
  uint32_t remaining = entry.size;
  uint64_t previousEnd = 0;
  for (uint32_t index = 0; remaining > 0; ++index) {
    StfsBlockEntry hash;
    const StfsTreeStatus vouched = tree.EntryOf(number, hash);
    if (vouched != StfsTreeStatus::Vouched) return data.Finish(TreeProblem(vouched));
    const uint32_t piece = std::min(remaining, kStfsBlockSize);
    const uint64_t at = StfsBlockOffset(reader, number);
    // While the blocks run forwards, read ahead what is left of the file and the hash
    // tables of one group boundary; otherwise just the block.
    const bool forwards = index == 0 || at == previousEnd;
    const uint64_t ahead = forwards ? (uint64_t{remaining} + kStfsBlockSize - 1) / kStfsBlockSize * kStfsBlockSize +
                                          2 * kStfsBlockSize
                                    : kStfsBlockSize;
    const std::byte* block = data.Block(at, ahead);
    if (!block) return data.Finish(StfsReadStatus::ReadFailed);
    data.Expect(block, hash.digest);
    previousEnd = at + kStfsBlockSize;
    if (!sink({block, piece}, index)) return data.Finish(StfsReadStatus::Stopped);
    remaining -= piece;
    if (remaining == 0) break;
    if (entry.contiguous) {
      number += 1;
      continue;
    }
    if (hash.next < 0) return data.Finish(StfsReadStatus::ChainEnded);
    visited.insert(number);
    if (visited.contains(static_cast<uint32_t>(hash.next))) return data.Finish(StfsReadStatus::ChainLoops);
    number = static_cast<uint32_t>(hash.next);
  }
  return data.Finish(StfsReadStatus::Done);
}
