#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The table of contents of the game's texture chunk file: an optional XOR mask
// around a typed tree of named nodes, of which the installer reads the "chunks" list.

inline constexpr int kTocMaxDepth = 32;
inline constexpr size_t kTocMaskedHeaderSize = 556;

struct TocNode {
  uint8_t type = 0;
  std::string name;
  uint64_t number = 0;  // types 8, 9, 10, 21
  std::string bytes;    // types 7, 15, 19
  std::vector<TocNode> children;  // types 1, 2
};

// Reads nodes from `content`; `failed` is sticky. Members of a list are read only
// from the list's own bytes: `limit` is the end of what the current node may read.
struct TocParser {
  std::span<const uint8_t> content;
  size_t position = 0;
  bool failed = false;
  size_t limit = content.size();
};

// The content of a table-of-contents file, unmasked when it is masked. None when the
// file is 3 bytes or shorter, or masked and shorter than its mask header.
std::optional<std::vector<uint8_t>> TocContent(std::span<const uint8_t> file);

// The next n bytes; when fewer remain, sets `failed` and returns nothing.
std::string TocReadBytes(TocParser& parser, uint64_t n);

// Parses one node and, recursively, its members.
void ParseTocNode(TocParser& parser, TocNode& node, int depth);

using ChunkKey = std::array<uint8_t, 16>;

struct TocChunkRef {
  uint64_t offset = 0;
  uint32_t size = 0;
  bool chunked = false;
};

// The chunk map from the root's "chunks" list: elements with an "id" of 16 bytes, an
// "offset" and a "size". Later duplicates replace earlier ones.
std::map<ChunkKey, TocChunkRef> BuildTocChunkMap(const TocNode& root);
