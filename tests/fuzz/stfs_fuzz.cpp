// Content package reader over a package whose header fields and the first 256 bytes
// of each block come from the input, so small inputs reach the file table and chains.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/file_names.h"
#include "formats/stfs.h"

namespace {

constexpr size_t kHeaderFields = 6;
constexpr size_t kSegment = 256;
constexpr uint64_t kDataStart = 0x1000;
// Pieces read per file; a looping chain of a 4 GiB file ends by itself after 2^20
// pieces, this keeps each run short.
constexpr uint32_t kMaxPieces = 1 << 14;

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
  std::vector<StfsFileEntry> entries;
  if (!ReadStfsFileTable(reader, table, entries)) return 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    RequireSafePath(StfsEntryPath(entries, i));
    uint32_t pieces = 0;
    ReadStfsFileData(reader, entries[i], [&](std::span<const std::byte> piece, uint32_t) {
      if (piece.empty() || piece.size() > kStfsBlockSize) std::abort();
      return ++pieces < kMaxPieces;
    });
  }
  return 0;
}
