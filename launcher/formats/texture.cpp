/*
 * Turns tiled, byte-swapped DXT5 data into plain RGBA rows. DecodeDxt5Texture first has
 * UntileTextureBlocks put the 16-byte blocks in row order, then swaps the bytes of each 16-bit
 * word, and then has DecodeBlock build both palettes of a block and write its pixels.
 * ReadTextureHeader stands apart and only picks the big-endian fields out of a resource.
 */
#include "texture.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr size_t kBlockBytes = 16;

uint32_t Be16(std::span<const uint8_t> bytes, size_t at) { return uint32_t{bytes[at]} << 8 | bytes[at + 1]; }

uint32_t Be32(std::span<const uint8_t> bytes, size_t at) { return Be16(bytes, at) << 16 | Be16(bytes, at + 2); }

// Position of tiled block k, with the row pitch rounded up to 32 blocks.
void TiledBlockPosition(uint64_t k, uint64_t pitchGroups, uint64_t& x, uint64_t& y) {
  // Each run of 1024 blocks fills a square of 32 x 32, and the low ten bits of k are shuffled into
  // the place inside it. Block 5 lands at x 8, y 1; block 1024 starts the next square, to the
  // right if the pitch has room, else below.
  const uint64_t macro = k >> 10;
  x = (macro % pitchGroups) * 32 + ((((k >> 2) + ((k >> 8) & 2)) & 3) * 8) + ((k >> 4) & 3) * 2 + ((k >> 1) & 1);
  y = (macro / pitchGroups) * 32 + (2 * ((k >> 7) & 1) + ((k >> 9) & 1)) * 8 + (2 * ((k >> 8) & 1) + ((k >> 6) & 1)) * 2 +
      (k & 1);
}

std::array<uint8_t, 8> AlphaPalette(uint32_t a0, uint32_t a1) {
  std::array<uint8_t, 8> alpha{static_cast<uint8_t>(a0), static_cast<uint8_t>(a1)};
  // The order of the end points picks the mode: six steps between them, or four steps plus fixed 0
  // and 255. The added 3 or 2 rounds to nearest: 255 and 0 give 219 as the first step.
  if (a0 > a1) {
    for (uint32_t i = 1; i <= 6; ++i) alpha[1 + i] = static_cast<uint8_t>(((7 - i) * a0 + i * a1 + 3) / 7);
  } else {
    for (uint32_t i = 1; i <= 4; ++i) alpha[1 + i] = static_cast<uint8_t>(((5 - i) * a0 + i * a1 + 2) / 5);
    alpha[6] = 0;
    alpha[7] = 255;
  }
  return alpha;
}

std::array<uint32_t, 3> Expand565(uint32_t c) {
  // Scales each channel to 0 to 255, rounding down: a five-bit 16 becomes 131.
  return {((c >> 11) & 31) * 255 / 31, ((c >> 5) & 63) * 255 / 63, (c & 31) * 255 / 31};
}

std::array<std::array<uint8_t, 3>, 4> ColourPalette(uint32_t c0, uint32_t c1) {
  const std::array<uint32_t, 3> e0 = Expand565(c0), e1 = Expand565(c1);
  std::array<std::array<uint8_t, 3>, 4> colours;
  for (int ch = 0; ch < 3; ++ch) {
    colours[0][ch] = static_cast<uint8_t>(e0[ch]);
    colours[1][ch] = static_cast<uint8_t>(e1[ch]);
    colours[2][ch] = static_cast<uint8_t>((2 * e0[ch] + e1[ch] + 1) / 3);
    colours[3][ch] = static_cast<uint8_t>((e0[ch] + 2 * e1[ch] + 1) / 3);
  }
  return colours;
}

void DecodeBlock(const uint8_t* b, uint32_t bx, uint32_t by, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const std::array<uint8_t, 8> alpha = AlphaPalette(b[0], b[1]);
  uint64_t alphaBits = 0;
  // Bytes 2 to 7 form a little-endian 48-bit number, three bits per pixel with pixel 0 lowest.
  // Pixel 5 (column 1, row 1) uses bits 15 to 17 here and bits 10 and 11 of colourBits.
  for (int i = 7; i >= 2; --i) alphaBits = alphaBits << 8 | b[i];
  const auto colours = ColourPalette(b[8] | b[9] << 8, b[10] | b[11] << 8);
  const uint32_t colourBits = uint32_t{b[12]} | uint32_t{b[13]} << 8 | uint32_t{b[14]} << 16 | uint32_t{b[15]} << 24;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t px = 4 * bx + i % 4, py = 4 * by + i / 4;
    // Blocks at the right and bottom edges may reach past the image: at width 6, columns 6 and 7
    // of the second block are dropped.
    if (px >= width || py >= height) continue;
    uint8_t* pixel = out.data() + (size_t{py} * width + px) * 4;
    const auto& colour = colours[(colourBits >> (2 * i)) & 3];
    pixel[0] = colour[0];
    pixel[1] = colour[1];
    pixel[2] = colour[2];
    pixel[3] = alpha[(alphaBits >> (3 * i)) & 7];
  }
}

}  // namespace

bool ReadTextureHeader(std::span<const uint8_t> resource, TextureHeader& header) {
  // Covers all reads below, as the last field, four bytes at 44, ends at 48. On failure the header
  // is left as it was.
  if (resource.size() < kTextureHeaderSize) return false;
  header.format = Be32(resource, 8);
  header.width = Be16(resource, 16);
  header.height = Be16(resource, 18);
  std::copy_n(resource.begin() + 28, header.chunkKey.size(), header.chunkKey.begin());
  header.firstMipSize = Be32(resource, 44);
  return true;
}

std::vector<uint8_t> UntileTextureBlocks(std::span<const uint8_t> data, uint32_t blocksWide, uint32_t blocksHigh) {
  std::vector<uint8_t> blocks(size_t{blocksWide} * blocksHigh * kBlockBytes, 0);
  const uint64_t pitchGroups = (uint64_t{blocksWide} + 31) / 32;
  const uint64_t count = data.size() / kBlockBytes;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t x = 0, y = 0;
    TiledBlockPosition(k, pitchGroups, x, y);
    // Tiled data is padded to whole squares of 32 blocks; padding must be dropped, or it would
    // overwrite the next row or run past the buffer.
    if (x >= blocksWide || y >= blocksHigh) continue;
    std::memcpy(blocks.data() + (y * blocksWide + x) * kBlockBytes, data.data() + k * kBlockBytes, kBlockBytes);
  }
  return blocks;
}

std::vector<uint8_t> DecodeDxt5Texture(uint32_t width, uint32_t height, std::span<const uint8_t> data) {
  const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  // At least one block each way, because TiledBlockPosition divides by the pitch, which a width of
  // zero would make zero.
  std::vector<uint8_t> blocks = UntileTextureBlocks(data, std::max(bw, 1u), std::max(bh, 1u));
  // DecodeBlock reads little-endian words, so this must come before it.
  for (size_t i = 0; i + 1 < blocks.size(); i += 2) std::swap(blocks[i], blocks[i + 1]);

  std::vector<uint8_t> rgba(size_t{width} * height * 4, 0);
  if (width == 0 || height == 0) return rgba;
  for (uint32_t by = 0; by < bh; ++by) {
    for (uint32_t bx = 0; bx < bw; ++bx) {
      DecodeBlock(blocks.data() + (size_t{by} * bw + bx) * kBlockBytes, bx, by, width, height, rgba);
    }
  }
  return rgba;
}
