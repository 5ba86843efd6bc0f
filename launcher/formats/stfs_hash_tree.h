#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "sha1_digest.h"
#include "stfs.h"

// Byte position inside the package of hash table `index` of `level` (0 to 2), in the
// first of its copies; a second copy follows one block later.
uint64_t StfsHashTableOffset(const StfsPackageReader& reader, uint32_t level, uint32_t index);

// A data block's level-0 hash entry as its vouched table holds it.
struct StfsBlockEntry {
  Sha1Digest digest;
  int64_t next = -1;  // the block after it in its chain, -1 at the end
};

enum class StfsTreeStatus { Vouched, Unreadable, Uncovered, Mismatch };

// The package's hash tables, each believed only once its SHA-1 matches its entry one
// level up, the top table's the header's top hash. Where each table is stored twice,
// the copy that its entry names is the one taken. Every table is read and checked
// once, and kept (they are a 170th of the data); so is a table that failed.
class StfsHashTree {
 public:
  explicit StfsHashTree(const StfsPackageReader& reader) : reader_(reader) {}
  StfsHashTree(const StfsHashTree&) = delete;
  StfsHashTree& operator=(const StfsHashTree&) = delete;

  // The level-0 entry of data block `block`: Unreadable when a table on its way lies
  // outside the package, Uncovered when the block lies outside what the top table
  // covers, Mismatch when a table on its way matches no entry.
  StfsTreeStatus EntryOf(uint32_t block, StfsBlockEntry& entry);

 private:
  struct Table {
    StfsTreeStatus status = StfsTreeStatus::Unreadable;
    std::array<std::byte, kStfsBlockSize> bytes;
  };
  const Table& TableAt(uint32_t level, uint32_t index);
  // Reads and checks the table against the digest that vouches for it.
  void Load(Table& table, uint32_t level, uint32_t index, const Sha1Digest& expected) const;

  const StfsPackageReader& reader_;
  std::unordered_map<uint64_t, std::unique_ptr<Table>> tables_;
  const Table* lastLevel0_ = nullptr;  // the table of the last block asked for
  uint32_t lastGroup_ = 0;
};
