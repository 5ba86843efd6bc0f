// Content package reader over a package whose header fields and the first 256 bytes
// of each block come from the input, so small inputs reach the file table and chains.
// Bit 1 of the block-separation byte (which the reader ignores) writes the true SHA-1 of
// the first group's blocks into their hash entries, and that table's into the header's
// top hash, so that the tree vouches for them and blocks also pass their check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/file_names.h"
#include "formats/sha1_digest.h"
#include "formats/stfs.h"
#include "formats/stfs_hash_tree.h"

namespace {

constexpr size_t kHeaderFields = 6;
constexpr size_t kSegment = 256;
constexpr uint64_t kDataStart = 0x1000;
// Pieces read per file; a looping chain of a 4 GiB file ends by itself after 2^20
// pieces, this keeps each run short.
constexpr uint32_t kMaxPieces = 1 << 14;

// The SHA-1 of each block of the first group (the first 170), in its hash entry of both
// copies; the first copy's SHA-1 as the top hash.
void WriteTrueDigests(std::vector<std::byte>& package, StfsPackageReader& reader) {
  for (uint32_t block = 0; block < kStfsHashEntriesPerBlock; ++block) {
    const uint64_t at = StfsBlockOffset(reader, block);
    if (at + kStfsBlockSize > package.size()) break;
    const Sha1Digest digest = Sha1(std::span(package).subspan(at, kStfsBlockSize));
    for (uint32_t copy = 0; copy <= reader.tableShift; ++copy) {
      std::copy(digest.begin(), digest.end(), package.begin() + reader.dataStart + copy * kStfsBlockSize + block * 24);
    }
  }
  reader.topHash = Sha1(std::span(package).subspan(reader.dataStart, kStfsBlockSize));
}

void RequireSafePath(const std::string& path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (!IsSafeEntryName(std::string_view(path).substr(start, slash - start))) std::abort();
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderFields) return 0;
  const size_t segments = (size - kHeaderFields + kSegment - 1) / kSegment;
  std::vector<std::byte> package(kDataStart + segments * 4096 + 4096);
  std::memcpy(package.data(), "CON ", 4);
  package[0x342] = std::byte{0x10};  // header size 0x1000
  package[0x37B] = std::byte(data[0]);
  std::memcpy(package.data() + 0x37C, data + 1, 5);
  for (size_t i = 0; i < segments; ++i) {
    const size_t from = kHeaderFields + i * kSegment;
    std::memcpy(package.data() + kDataStart + i * 4096, data + from, std::min(kSegment, size - from));
  }

  MemoryByteSource source(package);
  StfsPackageReader reader;
  StfsTableLocation table;
  if (OpenStfsPackage(source, 0, package.size(), reader, table) != StfsOpenStatus::Ok) return 0;
  if ((data[0] & 2) != 0) WriteTrueDigests(package, reader);
  std::vector<StfsFileEntry> entries;
  StfsHashTree tree(reader);
  if (ReadStfsFileTable(reader, table, tree, entries) != StfsReadStatus::Done) return 0;
  FindStfsParentLoop(entries);
  FindStfsEntryWithoutFolder(entries);
  static StfsBlockCheck check(2);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (const std::optional<std::string> path = StfsEntryPath(entries, i)) RequireSafePath(*path);
    uint32_t pieces = 0;
    ReadStfsFileData(reader, entries[i], tree, check, [&](std::span<const std::byte> piece, uint32_t) {
      if (piece.empty() || piece.size() > kStfsBlockSize) std::abort();
      return ++pieces < kMaxPieces;
    });
  }
  return 0;
}
