#include "chunked_inflate.h"

#include <algorithm>
#include <climits>

#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

constexpr uint32_t kDefaultChunkSize = 0x10000;
// The declared size only sizes the first buffer, which grows as needed; a larger
// claim is not allocated up front.
constexpr uint32_t kMaxInitialBuffer = 0x4000000;

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Appends the inflated chunk; false when it is no zlib stream.
bool AppendInflated(const uint8_t* stored, uint32_t storedSize, uint32_t declared, std::vector<uint8_t>& out) {
  if (storedSize > INT_MAX) return false;
  const int initial = static_cast<int>(std::min(declared, kMaxInitialBuffer));
  int length = 0;
  char* inflated = stbi_zlib_decode_malloc_guesssize_headerflag(reinterpret_cast<const char*>(stored),
                                                                static_cast<int>(storedSize), initial, &length, 1);
  if (!inflated) return false;
  if (length >= 0) out.insert(out.end(), inflated, inflated + length);
  stbi_image_free(inflated);
  return length >= 0;
}

}  // namespace

std::vector<uint8_t> InflateChunkedData(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out;
  for (size_t pos = 0; length >= 8 && pos <= length - 8;) {
    const uint32_t stored = Be32(data + pos + 4);
    if (stored > length - pos - 8) break;
    const uint32_t declared = Be32(data + pos) == 0 ? kDefaultChunkSize : Be32(data + pos);
    const uint8_t* bytes = data + pos + 8;
    if (!AppendInflated(bytes, stored, declared, out)) out.insert(out.end(), bytes, bytes + stored);
    pos += 8 + size_t{stored};
  }
  return out;
}
