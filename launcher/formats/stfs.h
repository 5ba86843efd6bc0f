#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "sha1_digest.h"
#include "stfs_block_check.h"

// The STFS content package format, as far as the installer reads it: the header
// fields that locate the file table and the top of the hash tree, the file table, and
// the block chains of files, each block checked against the hash tree.

inline constexpr std::string_view kContentPackagePath = "Content/0000000000000000/5D2C07F3/00000002/5D2C07F300000000";
inline constexpr uint32_t kStfsBlockSize = 4096;
inline constexpr uint32_t kStfsHeaderSize = 1280;
inline constexpr uint32_t kStfsHashEntriesPerBlock = 170;
inline constexpr uint32_t kStfsBlocksPerLevel1 = kStfsHashEntriesPerBlock * kStfsHashEntriesPerBlock;
inline constexpr uint32_t kStfsEntriesPerTableBlock = 64;
// The most folders a package entry may lie in, one inside the other.
inline constexpr int kStfsMaxPathDepth = 64;

struct StfsPackageReader {
  ByteSource* image = nullptr;
  uint64_t packageOffset = 0;  // byte position of the package in the image
  uint64_t packageSize = 0;
  uint64_t dataStart = 0;      // header size rounded up to whole blocks
  uint32_t tableShift = 0;     // 1 when each hash table is stored twice
  uint32_t topLevel = 0;       // level of the top hash table (0 to 2), from the allocated block count
  Sha1Digest topHash{};        // the header's SHA-1 of the top hash table
};

class StfsHashTree;

struct StfsTableLocation {
  uint32_t blockCount = 0;
  uint32_t firstBlock = 0;
};

struct StfsFileEntry {
  std::string name;
  bool isDirectory = false;
  bool contiguous = false;
  uint32_t blockCount = 0;
  uint32_t startBlock = 0;
  uint32_t size = 0;
  // The folder it lies in, as an index into the taken entries; -1 in the root,
  // kStfsNoFolder when its parent field names no taken folder.
  int32_t parent = -1;
};

// The parent of an entry whose parent field names a free slot, an entry that was not
// taken, a file or a slot past the table.
inline constexpr int32_t kStfsNoFolder = -2;

enum class StfsOpenStatus { Ok, Unreadable, NotStfs };

// Reads the header of the package at `offset` (of `size` bytes) in the image: the file
// table's place, the table layout, the top hash and, from the allocated block count,
// the level of the top hash table.
StfsOpenStatus OpenStfsPackage(ByteSource& image, uint64_t offset, uint64_t size, StfsPackageReader& reader,
                               StfsTableLocation& table);

// Byte position of data block `block` inside the package, past the hash tables.
uint64_t StfsBlockOffset(const StfsPackageReader& reader, uint32_t block);

// Reads `dst.size()` bytes at `offset` inside the package; false for bytes past its end.
bool ReadStfsBytes(const StfsPackageReader& reader, uint64_t offset, std::span<std::byte> dst);

// Whether a file-table name may become a local path component.
bool IsUsableStfsName(std::string_view name);

enum class StfsReadStatus {
  Done,
  Incomplete,
  ReadFailed,
  ChainEnded,
  HashMismatch,
  Stopped,
  ChainLoops,
  TooManyBlocks,
  ChainTooLong,  // the chain goes on past the blocks the header counts
  NotCovered,    // a block lies outside what the hash tree covers
};

// The entries of the file table whose names are usable, in table order. Each table
// block is checked against the hash tree, which also gives the table's chain; the
// header's block count is believed only where the chain agrees with it: ChainEnded
// when the chain ends before the count, ChainTooLong when it goes on past it,
// ChainLoops when it comes back to a table block it passed. ReadFailed when a table
// block or a hash table on its way cannot be read, NotCovered when a table block lies
// outside the tree, HashMismatch when one matches no entry. A parent field names a
// table slot (block index in the chain x 64 + entry index), whether or not that slot
// was taken.
StfsReadStatus ReadStfsFileTable(const StfsPackageReader& reader, const StfsTableLocation& table, StfsHashTree& tree,
                                 std::vector<StfsFileEntry>& entries);

// The entry's path below the package root, folders joined by '/'; none when its
// folder chain does not reach the root within kStfsMaxPathDepth folders (it runs deeper
// or loops). The chain ends at an index out of range.
std::optional<std::string> StfsEntryPath(const std::vector<StfsFileEntry>& entries, size_t index);

// An entry (a folder) of the first parent chain that comes back to an entry it passed,
// or -1 when every chain ends.
int64_t FindStfsParentLoop(const std::vector<StfsFileEntry>& entries);

// The first entry whose parent field names no taken folder, or -1.
int64_t FindStfsEntryWithoutFolder(const std::vector<StfsFileEntry>& entries);

// Receives each piece of a file (at most one block) with its block index in the
// file; returning false stops the read.
using StfsPieceSink = std::function<bool(std::span<const std::byte> piece, uint32_t blockIndex)>;

// Reads a file's data block by block, following its chain (from the hash tree) unless
// it is contiguous. The block count must be the size's: Incomplete for fewer blocks,
// TooManyBlocks for more; a chain that comes back to a block it passed is ChainLoops.
// Each block is read whole, once, and `check` compares the bytes read with the SHA-1 of
// its level-0 hash entry: HashMismatch when they differ or the tree does not vouch for
// the entry, NotCovered when the tree does not cover a block. Pieces reach the sink
// before their check ends, so a file's data is sound only once the read returns Done.
StfsReadStatus ReadStfsFileData(const StfsPackageReader& reader, const StfsFileEntry& entry, StfsHashTree& tree,
                                StfsBlockCheck& check, const StfsPieceSink& sink);
