/*
 * Finds a data block's hash entry through up to three levels of hash tables, loading each table on
 * first use and keeping it with its status. EntryOf asks TableAt for the level-0 table, and
 * TableAt climbs to the top table before Load checks the lower ones on the way back down. The
 * offset functions work out where the tables lie between the data blocks.
 */
#include "stfs_hash_tree.h"

#include <algorithm>
#include <vector>

namespace {

constexpr size_t kHashEntrySize = 24;
constexpr uint32_t kChainEnd = 0xFFFFFE;

// Block position (from the data start) of the first copy of group `group`'s level-0
// table; each table takes 1 << tableShift blocks.
uint64_t Level0TableBlock(uint32_t tableShift, uint64_t group) {
  if (group == 0) return 0;
  // Counts the level-1 tables up to this group, plus the level-2 table from group 170 on. With
  // single tables, group 1 lies at 171 + 1 = 172: one level-0 table, 170 data blocks and the first
  // level-1 table come before it.
  const uint64_t level1 = group / kStfsHashEntriesPerBlock + 1 + (group >= kStfsHashEntriesPerBlock ? 1 : 0);
  return (171 + uint64_t{tableShift}) * group + (level1 << tableShift);
}

// Level-1 table `index` lies right before the level-0 table of the first group it
// covers (the first one after group 0's data), and the level-2 table right before
// the second level-1 table.
uint64_t TableBlock(uint32_t tableShift, uint32_t level, uint64_t index) {
  const uint64_t copies = uint64_t{1} << tableShift;
  switch (level) {
    case 0: return Level0TableBlock(tableShift, index);
    case 1: return Level0TableBlock(tableShift, index == 0 ? 1 : index * kStfsHashEntriesPerBlock) - copies;
    // With single tables, group 170's level-0 table is at block 29073, level-1 table 1 at 29072
    // and this one at 29071.
    default: return Level0TableBlock(tableShift, kStfsHashEntriesPerBlock) - 2 * copies;
  }
}

int64_t NextBlockOf(const std::byte* entry) {
  // The next block is a big-endian 24-bit number in the entry's last three bytes; 0xFFFFFE and
  // 0xFFFFFF both end the chain.
  const uint32_t next = std::to_integer<uint32_t>(entry[21]) << 16 | std::to_integer<uint32_t>(entry[22]) << 8 |
                        std::to_integer<uint32_t>(entry[23]);
  return next >= kChainEnd ? -1 : int64_t{next};
}

Sha1Digest DigestOf(const std::byte* entry) {
  Sha1Digest digest;
  std::copy_n(entry, digest.size(), digest.begin());
  return digest;
}

}  // namespace

uint64_t StfsHashTableOffset(const StfsPackageReader& reader, uint32_t level, uint32_t index) {
  return reader.dataStart + TableBlock(reader.tableShift, level, index) * kStfsBlockSize;
}

StfsTreeStatus StfsHashTree::EntryOf(uint32_t block, StfsBlockEntry& entry) {
  const uint32_t group = block / kStfsHashEntriesPerBlock;
  // Blocks of one group share a table, so a sequential read skips the map lookup. The pointer
  // stays good because the map owns each table through a unique_ptr and erases none.
  if (!lastLevel0_ || group != lastGroup_) {
    lastLevel0_ = &TableAt(0, group);
    lastGroup_ = group;
  }
  if (lastLevel0_->status != StfsTreeStatus::Vouched) return lastLevel0_->status;
  // Block 400 is entry 60 of group 2, at byte 1440 of the table.
  const std::byte* raw = lastLevel0_->bytes.data() + (block % kStfsHashEntriesPerBlock) * kHashEntrySize;
  entry.digest = DigestOf(raw);
  entry.next = NextBlockOf(raw);
  return StfsTreeStatus::Vouched;
}

const StfsHashTree::Table& StfsHashTree::TableAt(uint32_t level, uint32_t index) {
  std::unique_ptr<Table>& slot = tables_[uint64_t{level} << 32 | index];
  if (slot) return *slot;
  slot = std::make_unique<Table>();
  Table* table = slot.get();
  if (level >= reader_.topLevel) {
    // Only the one top table is covered by the header's hash.
    if (index == 0) {
      Load(*table, level, index, reader_.topHash);
    } else {
      table->status = StfsTreeStatus::Uncovered;
    }
    return *table;
  }
  // The recursion ends at topLevel. A failure above is passed down as this table's status, and the
  // table itself is not read, since no digest vouches for it.
  const Table& above = TableAt(level + 1, index / kStfsHashEntriesPerBlock);
  if (above.status != StfsTreeStatus::Vouched) {
    table->status = above.status;
  } else {
    Load(*table, level, index, DigestOf(above.bytes.data() + (index % kStfsHashEntriesPerBlock) * kHashEntrySize));
  }
  return *table;
}

void StfsHashTree::Load(Table& table, uint32_t level, uint32_t index, const Sha1Digest& expected) const {
  std::vector<std::byte> copies(size_t{kStfsBlockSize} << reader_.tableShift);
  if (!ReadStfsBytes(reader_, StfsHashTableOffset(reader_, level, index), copies)) {
    table.status = StfsTreeStatus::Unreadable;
    return;
  }
  // The first copy whose hash matches is taken, so a stale or damaged one does no harm while the
  // other matches. Both must be readable, though, as they are read in one go.
  for (size_t at = 0; at < copies.size(); at += kStfsBlockSize) {
    const std::span<const std::byte> copy = std::span(copies).subspan(at, kStfsBlockSize);
    if (Sha1(copy) != expected) continue;
    std::copy(copy.begin(), copy.end(), table.bytes.begin());
    table.status = StfsTreeStatus::Vouched;
    return;
  }
  table.status = StfsTreeStatus::Mismatch;
}
