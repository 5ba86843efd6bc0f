/*
 * Unmasks a table of contents, parses it into a tree of typed, optionally named nodes, and
 * collects the chunk entries of that tree into a map. ParseTocNode reads a node's type and name,
 * ParsePayload its value, and ParseMembers calls back into ParseTocNode for nested nodes. They
 * share one TocParser, whose position moves forward, whose limit bounds the reads, and whose
 * failed flag, once set, stops further nodes.
 */
#include "toc.h"

#include <algorithm>

namespace {

constexpr size_t kMaskOffset = 296;
constexpr size_t kMaskSize = 257;
constexpr uint8_t kMaskKey = 0x7B;
constexpr int kMaxLeb128Bytes = 10;

bool IsMasked(std::span<const uint8_t> file) {
  return file.size() >= 4 && file[0] == 0x00 && file[1] == 0xD1 && file[2] == 0xCE && file[3] <= 0x01;
}

size_t Remaining(const TocParser& parser) {
  return parser.position < parser.limit ? parser.limit - parser.position : 0;
}

// An unsigned LEB128 count of at most 10 bytes.
uint64_t ReadCount(TocParser& parser) {
  uint64_t value = 0;
  for (int i = 0; i < kMaxLeb128Bytes; ++i) {
    if (Remaining(parser) == 0) break;
    const uint8_t byte = parser.content[parser.position++];
    // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  // Reached when the bytes run out or the tenth still announces another.
  parser.failed = true;
  return 0;
}

uint64_t LittleEndian(const std::string& bytes) {
  uint64_t value = 0;
  // Starts from the last byte, the highest: 0x10 0x27 gives 0x2710, or 10000. The cast keeps a
  // signed char from spreading its sign bit.
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

void Skip(TocParser& parser, size_t n) { TocReadBytes(parser, n); }

void ParseMembers(TocParser& parser, TocNode& node, int depth) {
  const uint64_t size = ReadCount(parser);
  if (parser.failed) return;
  // Compared in 64 bits before the cast below, so a huge size cannot wrap into a small one.
  if (size > Remaining(parser)) {
    parser.failed = true;
    return;
  }
  const size_t end = parser.position + static_cast<size_t>(size);
  const size_t outerLimit = parser.limit;
  // Keeps the children from reading past their parent's end. The outer limit must come back
  // afterwards, or the siblings that follow would be cut off.
  parser.limit = end;
  // A single byte left over is not parsed as a node; the position is moved past it below. Each
  // round consumes a byte or sets failed, so the loop ends.
  while (parser.position + 1 < end && !parser.failed) {
    node.children.emplace_back();
    ParseTocNode(parser, node.children.back(), depth + 1);
  }
  parser.limit = outerLimit;
  parser.position = end;
}

void ParsePayload(TocParser& parser, TocNode& node, int depth) {
  // Types whose value is not kept are still skipped by their exact size, so that the next node
  // starts at the right byte. An unknown type has no known size and fails the parse.
  switch (node.type) {
    case 1: case 2: ParseMembers(parser, node, depth); break;
    case 4: break;
    case 5: Skip(parser, 12); break;
    case 6: Skip(parser, 1); break;
    case 7: case 19: {
      const uint64_t length = ReadCount(parser);
      if (!parser.failed) node.bytes = TocReadBytes(parser, length);
      break;
    }
    case 8: node.number = LittleEndian(TocReadBytes(parser, 4)); break;
    case 9: node.number = LittleEndian(TocReadBytes(parser, 8)); break;
    case 10: case 21: node.number = ReadCount(parser); break;
    case 11: Skip(parser, 4); break;
    case 12: case 13: Skip(parser, 8); break;
    case 14: Skip(parser, 6); break;
    case 15: node.bytes = TocReadBytes(parser, 16); break;
    case 16: case 20: Skip(parser, 20); break;
    case 17: Skip(parser, 64); break;
    case 18: Skip(parser, 16); break;
    default: parser.failed = true; break;
  }
}

const TocNode* FirstChildNamed(const TocNode& node, std::string_view name) {
  for (const TocNode& child : node.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<uint8_t>> TocContent(std::span<const uint8_t> file) {
  if (file.size() <= 3) return std::nullopt;
  if (!IsMasked(file)) return std::vector<uint8_t>(file.begin(), file.end());
  if (file.size() < kTocMaskedHeaderSize) return std::nullopt;
  std::array<uint8_t, kMaskSize> mask;
  // These reads end at byte 553 of the file, so kTocMaskedHeaderSize, checked above, must not be
  // smaller.
  for (size_t i = 0; i < kMaskSize; ++i) mask[i] = file[kMaskOffset + i] ^ kMaskKey;
  std::vector<uint8_t> content(file.begin() + kTocMaskedHeaderSize, file.end());
  // The mask repeats: content byte 257 uses mask byte 0 again.
  for (size_t i = 0; i < content.size(); ++i) content[i] ^= mask[i % kMaskSize];
  return content;
}

std::string TocReadBytes(TocParser& parser, uint64_t n) {
  if (n > Remaining(parser)) {
    parser.failed = true;
    return {};
  }
  const auto* start = reinterpret_cast<const char*>(parser.content.data() + parser.position);
  parser.position += static_cast<size_t>(n);
  return std::string(start, static_cast<size_t>(n));
}

void ParseTocNode(TocParser& parser, TocNode& node, int depth) {
  // The depth limit bounds the recursion through ParseMembers, so deeply nested input fails
  // instead of using up the stack.
  if (depth > kTocMaxDepth || parser.failed || Remaining(parser) == 0) {
    parser.failed = true;
    return;
  }
  const uint8_t first = parser.content[parser.position++];
  node.type = first & 0x1F;
  // The high bit marks a node without a name: 0x82 is a nameless node of type 2, while 0x02 is
  // followed by a name ending in a zero byte.
  if ((first & 0x80) == 0) {
    const auto begin = parser.content.begin() + parser.position;
    const auto stop = std::find(begin, parser.content.begin() + parser.limit, uint8_t{0});
    node.name.assign(begin, stop);
    // Steps over the zero byte too; when none is found the name runs to the limit, and the
    // position must not pass it.
    parser.position = std::min<size_t>(parser.position + node.name.size() + 1, parser.limit);
  }
  ParsePayload(parser, node, depth);
}

std::map<ChunkKey, TocChunkRef> BuildTocChunkMap(const TocNode& root) {
  std::map<ChunkKey, TocChunkRef> chunks;
  const TocNode* list = FirstChildNamed(root, "chunks");
  if (!list) return chunks;
  // Reverses the first four bytes and the next two pairs, as in a GUID's mixed-endian layout: an
  // id starting 33 22 11 00 gives a key starting 00 11 22 33.
  static constexpr std::array<uint8_t, 16> kKeyOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (const TocNode& element : list->children) {
    if (element.children.empty()) continue;
    const TocNode* id = FirstChildNamed(element, "id");
    const TocNode* offset = FirstChildNamed(element, "offset");
    const TocNode* size = FirstChildNamed(element, "size");
    // An element lacking one of the three fields, or with an id of another length, is left out
    // without failing the rest.
    if (!id || !offset || !size || id->bytes.size() != 16) continue;
    ChunkKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(id->bytes[kKeyOrder[i]]);
    // A later element with the same key replaces the earlier one. The flag is the lowest bit of
    // the id's last byte, which the reordering leaves in place.
    chunks[key] = {offset->number, static_cast<uint32_t>(size->number), (id->bytes[15] & 1) != 0};
  }
  return chunks;
}
