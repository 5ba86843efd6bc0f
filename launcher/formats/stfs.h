#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "stfs_block_check.h"

// The STFS content package format, as far as the installer reads it: the header
// fields that locate the file table, the file table, and the block chains and block
// hashes of files.

inline constexpr std::string_view kContentPackagePath = "Content/0000000000000000/5D2C07F3/00000002/5D2C07F300000000";
inline constexpr uint32_t kStfsBlockSize = 4096;
inline constexpr uint32_t kStfsHeaderSize = 1280;
inline constexpr uint32_t kStfsHashEntriesPerBlock = 170;
inline constexpr uint32_t kStfsBlocksPerLevel1 = kStfsHashEntriesPerBlock * kStfsHashEntriesPerBlock;
inline constexpr uint32_t kStfsEntriesPerTableBlock = 64;
inline constexpr int kStfsMaxPathDepth = 64;

struct StfsPackageReader {
  ByteSource* image = nullptr;
  uint64_t packageOffset = 0;  // byte position of the package in the image
  uint64_t packageSize = 0;
  uint64_t dataStart = 0;      // header size rounded up to whole blocks
  uint32_t tableShift = 0;     // 1 when each hash table is stored twice
};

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
  int32_t parent = -1;  // index into the taken entries; -1 in the root
};

enum class StfsOpenStatus { Ok, Unreadable, NotStfs };

// Reads the header of the package at `offset` (of `size` bytes) in the image.
StfsOpenStatus OpenStfsPackage(ByteSource& image, uint64_t offset, uint64_t size, StfsPackageReader& reader,
                               StfsTableLocation& table);

// Byte position of data block `block` inside the package, past the hash tables.
uint64_t StfsBlockOffset(const StfsPackageReader& reader, uint32_t block);

// The block that follows `block` in its chain, or -1 at the end or on a failed read.
int64_t ReadStfsNextBlock(const StfsPackageReader& reader, uint32_t block);

// Whether a file-table name may become a local path component.
bool IsUsableStfsName(std::string_view name);

// Appends the entries of the file table whose names are usable, in table order. A
// table chain that ends early, or comes back to a block it passed, ends the table;
// false when a table block is unreadable.
bool ReadStfsFileTable(const StfsPackageReader& reader, const StfsTableLocation& table,
                       std::vector<StfsFileEntry>& entries);

// The entry's path below the package root, folders joined by '/'. The parent chain
// is followed for at most kStfsMaxPathDepth steps and ends at an index out of range.
std::string StfsEntryPath(const std::vector<StfsFileEntry>& entries, size_t index);

enum class StfsReadStatus { Done, Incomplete, ReadFailed, ChainEnded, HashMismatch, Stopped };

// Receives each piece of a file (at most one block) with its block index in the
// file; returning false stops the read.
using StfsPieceSink = std::function<bool(std::span<const std::byte> piece, uint32_t blockIndex)>;

// Reads a file's data block by block, following its chain unless it is contiguous. Each
// block is read whole, once, and `check` compares the bytes read with the SHA-1 of its
// level-0 hash entry in either copy of the table: HashMismatch when they match neither.
// Pieces reach the sink before their check ends, so a file's data is sound only once the
// read returns Done.
StfsReadStatus ReadStfsFileData(const StfsPackageReader& reader, const StfsFileEntry& entry, StfsBlockCheck& check,
                                const StfsPieceSink& sink);
