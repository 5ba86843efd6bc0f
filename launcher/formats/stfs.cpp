#include "stfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "file_names.h"

namespace {

constexpr size_t kEntrySize = 64;
constexpr size_t kHashEntrySize = 24;
constexpr uint32_t kChainEnd = 0xFFFFFE;

uint32_t Le16(const std::byte* p) { return std::to_integer<uint32_t>(p[0]) | std::to_integer<uint32_t>(p[1]) << 8; }

uint32_t Le24(const std::byte* p) { return Le16(p) | std::to_integer<uint32_t>(p[2]) << 16; }

uint32_t Be16(const std::byte* p) { return std::to_integer<uint32_t>(p[0]) << 8 | std::to_integer<uint32_t>(p[1]); }

uint32_t Be32(const std::byte* p) { return Be16(p) << 16 | Be16(p + 2); }

bool IsKnownMagic(const std::byte* p) {
  const std::string_view magic(reinterpret_cast<const char*>(p), 4);
  return magic == "CON " || magic == "LIVE" || magic == "PIRS";
}

// Reads `dst.size()` bytes at `offset` inside the package, refusing anything that
// reaches past the package's end.
bool ReadInPackage(const StfsPackageReader& reader, uint64_t offset, std::span<std::byte> dst) {
  if (offset > reader.packageSize || dst.size() > reader.packageSize - offset) return false;
  return reader.image->ReadExact(reader.packageOffset + offset, dst);
}

// Position inside the package of the level-0 hash entry of `block` in the first copy of
// its table; a second copy follows one block later.
uint64_t HashEntryPosition(const StfsPackageReader& reader, uint32_t block) {
  uint64_t table = 0;
  if (block >= kStfsHashEntriesPerBlock) {
    const uint64_t group = block / kStfsHashEntriesPerBlock;
    const uint64_t level1 = block / kStfsBlocksPerLevel1 + 1 + (block >= kStfsBlocksPerLevel1 ? 1 : 0);
    table = (171 + uint64_t{reader.tableShift}) * group + (level1 << reader.tableShift);
  }
  return table * kStfsBlockSize + reader.dataStart + (block % kStfsHashEntriesPerBlock) * kHashEntrySize;
}

// The next-block field: the last three of the four bytes at entry + 20.
int64_t NextBlockOf(const std::byte* field) {
  const uint32_t next = Be32(field) & 0xFFFFFF;
  return next >= kChainEnd ? -1 : int64_t{next};
}

// Serves reads inside the package from one buffered range, so that neighbouring
// reads cost one read of the image. A range that cannot be read whole falls back to
// the exact read, so results are those of reading each piece on its own.
class PackageWindow {
 public:
  PackageWindow(const StfsPackageReader& reader, size_t capacity) : reader_(reader), bytes_(capacity) {}

  // The spare.size() bytes at `offset`, in the window or, when they do not fit it, read
  // into `spare`; null when they cannot be read. On a miss the window is refilled with
  // up to `length` bytes from `from` (at most `offset`).
  const std::byte* Read(uint64_t offset, std::span<std::byte> spare, uint64_t from, uint64_t length) {
    if (offset > reader_.packageSize || spare.size() > reader_.packageSize - offset) return nullptr;
    if (!Holds(offset, spare.size())) {
      length_ = static_cast<size_t>(std::min<uint64_t>({length, bytes_.size(), reader_.packageSize - from}));
      start_ = from;
      valid_ = reader_.image->ReadExact(reader_.packageOffset + from, std::span(bytes_).first(length_));
      if (!Holds(offset, spare.size())) return ReadInPackage(reader_, offset, spare) ? spare.data() : nullptr;
    }
    return bytes_.data() + (offset - start_);
  }

 private:
  bool Holds(uint64_t offset, size_t size) const {
    return valid_ && offset >= start_ && offset - start_ + size <= length_;
  }

  const StfsPackageReader& reader_;
  std::vector<std::byte> bytes_;
  uint64_t start_ = 0;
  size_t length_ = 0;
  bool valid_ = false;
};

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
  void Expect(const std::byte* block, const StfsBlockDigests& digests) {
    window_->Expect(static_cast<size_t>(block - window_->data()), digests);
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

// The level-0 hash entries of data blocks, read a table block (both copies when there
// are two) at a time.
class HashTables {
 public:
  struct Entry {
    StfsBlockDigests digests;
    int64_t next;  // from the first copy
  };

  explicit HashTables(const StfsPackageReader& reader)
      : reader_(reader), window_(reader, size_t{kStfsBlockSize} << reader.tableShift) {}

  // The entry of `block`, or null when its table cannot be read.
  const Entry* EntryOf(uint32_t block) {
    const uint64_t position = HashEntryPosition(reader_, block);
    const uint64_t table = position - (block % kStfsHashEntriesPerBlock) * kHashEntrySize;
    const uint64_t tableBytes = uint64_t{kStfsBlockSize} << reader_.tableShift;
    entry_.digests.count = reader_.tableShift + 1;
    for (uint32_t copy = 0; copy < entry_.digests.count; ++copy) {
      std::array<std::byte, kHashEntrySize> spare;
      const std::byte* raw = window_.Read(position + copy * uint64_t{kStfsBlockSize}, spare, table, tableBytes);
      if (!raw) return nullptr;
      std::copy_n(raw, entry_.digests.copies[copy].size(), entry_.digests.copies[copy].begin());
      if (copy == 0) entry_.next = NextBlockOf(raw + 20);
    }
    return &entry_;
  }

 private:
  const StfsPackageReader& reader_;
  PackageWindow window_;
  Entry entry_;
};

StfsFileEntry DecodeEntry(const std::byte* raw) {
  const uint32_t flags = std::to_integer<uint32_t>(raw[0x28]);
  StfsFileEntry entry;
  entry.name.assign(reinterpret_cast<const char*>(raw), flags & 0x3F);
  entry.contiguous = (flags & 0x40) != 0;
  entry.isDirectory = (flags & 0x80) != 0;
  entry.blockCount = Le24(raw + 0x29);
  entry.startBlock = Le24(raw + 0x2F);
  const uint32_t parent = Be16(raw + 0x32);
  entry.parent = parent == 0xFFFF ? -1 : static_cast<int32_t>(parent);
  entry.size = Be32(raw + 0x34);
  return entry;
}

}  // namespace

StfsOpenStatus OpenStfsPackage(ByteSource& image, uint64_t offset, uint64_t size, StfsPackageReader& reader,
                               StfsTableLocation& table) {
  reader = StfsPackageReader{&image, offset, size, 0, 0};
  std::array<std::byte, kStfsHeaderSize> header;
  if (size < kStfsHeaderSize || !image.ReadExact(offset, header)) return StfsOpenStatus::Unreadable;
  if (!IsKnownMagic(header.data())) return StfsOpenStatus::NotStfs;
  reader.dataStart = (uint64_t{Be32(&header[0x340])} + kStfsBlockSize - 1) & ~uint64_t{kStfsBlockSize - 1};
  reader.tableShift = (std::to_integer<uint32_t>(header[0x37B]) & 1) ? 0 : 1;
  table.blockCount = Le16(&header[0x37C]);
  table.firstBlock = Le24(&header[0x37E]);
  return StfsOpenStatus::Ok;
}

uint64_t StfsBlockOffset(const StfsPackageReader& reader, uint32_t block) {
  uint32_t tables = (block + kStfsHashEntriesPerBlock) / kStfsHashEntriesPerBlock;
  if (block >= kStfsHashEntriesPerBlock) tables += 1;
  if (block >= kStfsBlocksPerLevel1) tables += (block + kStfsBlocksPerLevel1) / kStfsBlocksPerLevel1;
  const uint64_t physical = uint64_t{block} + (uint64_t{tables} << reader.tableShift);
  return reader.dataStart + physical * kStfsBlockSize;
}

int64_t ReadStfsNextBlock(const StfsPackageReader& reader, uint32_t block) {
  std::array<std::byte, 4> field;
  if (!ReadInPackage(reader, HashEntryPosition(reader, block) + 20, field)) return -1;
  return NextBlockOf(field.data());
}

bool IsUsableStfsName(std::string_view name) {
  const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  return printable && IsSafeEntryName(name);
}

bool ReadStfsFileTable(const StfsPackageReader& reader, const StfsTableLocation& table,
                       std::vector<StfsFileEntry>& entries) {
  std::array<std::byte, kStfsBlockSize> block;
  std::unordered_set<uint32_t> visited;  // a chain that comes back to a block ends there
  uint32_t number = table.firstBlock;
  for (uint32_t index = 0; index < table.blockCount && visited.insert(number).second; ++index) {
    if (!ReadInPackage(reader, StfsBlockOffset(reader, number), block)) return false;
    for (uint32_t slot = 0; slot < kStfsEntriesPerTableBlock; ++slot) {
      StfsFileEntry entry = DecodeEntry(block.data() + slot * kEntrySize);
      if (!entry.name.empty() && IsUsableStfsName(entry.name)) entries.push_back(std::move(entry));
    }
    if (index + 1 == table.blockCount) break;
    const int64_t next = ReadStfsNextBlock(reader, number);
    if (next < 0) break;
    number = static_cast<uint32_t>(next);
  }
  return true;
}

std::string StfsEntryPath(const std::vector<StfsFileEntry>& entries, size_t index) {
  std::string path = entries[index].name;
  int32_t parent = entries[index].parent;
  for (int step = 0; step < kStfsMaxPathDepth && parent >= 0 && static_cast<size_t>(parent) < entries.size(); ++step) {
    path = entries[parent].name + "/" + path;
    parent = entries[parent].parent;
  }
  return path;
}

StfsReadStatus ReadStfsFileData(const StfsPackageReader& reader, const StfsFileEntry& entry, StfsBlockCheck& check,
                                const StfsPieceSink& sink) {
  CheckedData data(reader, check);
  HashTables tables(reader);
  uint32_t number = entry.startBlock;
  uint32_t remaining = entry.size;
  uint64_t previousEnd = 0;
  for (uint32_t index = 0; remaining > 0; ++index) {
    if (index >= entry.blockCount) return data.Finish(StfsReadStatus::Incomplete);
    const uint32_t piece = std::min(remaining, kStfsBlockSize);
    const uint64_t at = StfsBlockOffset(reader, number);
    // While the blocks run forwards, read ahead what is left of the file and the hash
    // tables of one group boundary; otherwise just the block.
    const bool forwards = index == 0 || at == previousEnd;
    const uint64_t ahead = forwards ? (uint64_t{remaining} + kStfsBlockSize - 1) / kStfsBlockSize * kStfsBlockSize +
                                          2 * kStfsBlockSize
                                    : kStfsBlockSize;
    const std::byte* block = data.Block(at, ahead);
    const HashTables::Entry* hash = block ? tables.EntryOf(number) : nullptr;
    if (!hash) return data.Finish(StfsReadStatus::ReadFailed);
    data.Expect(block, hash->digests);
    previousEnd = at + kStfsBlockSize;
    if (!sink({block, piece}, index)) return data.Finish(StfsReadStatus::Stopped);
    if (remaining > piece) {
      if (entry.contiguous) {
        number += 1;
      } else if (hash->next < 0) {
        return data.Finish(StfsReadStatus::ChainEnded);
      } else {
        number = static_cast<uint32_t>(hash->next);
      }
    }
    remaining -= piece;
  }
  return data.Finish(StfsReadStatus::Done);
}
