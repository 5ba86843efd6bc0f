#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "toc.h"

// The game's texture resources as far as the preview icons need them: the header,
// the console GPU's tiled block order, and four-by-four blocks with interpolated
// alpha (the BC3/DXT5 layout) with byte-swapped 16-bit words.

inline constexpr size_t kTextureHeaderSize = 48;
inline constexpr uint32_t kTextureFormatDxt5 = 2;
// Larger than any texture the console GPU can sample.
inline constexpr uint32_t kTextureMaxDimension = 8192;

struct TextureHeader {
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  ChunkKey chunkKey{};
  uint32_t firstMipSize = 0;
};

// False when the resource is shorter than its header.
bool ReadTextureHeader(std::span<const uint8_t> resource, TextureHeader& header);

// The 16-byte blocks of tiled `data` in row order, blocksWide x blocksHigh of them;
// blocks the data does not reach stay zero.
std::vector<uint8_t> UntileTextureBlocks(std::span<const uint8_t> data, uint32_t blocksWide, uint32_t blocksHigh);

// Decodes the first mip level of a width x height texture to RGBA rows, top to bottom.
std::vector<uint8_t> DecodeDxt5Texture(uint32_t width, uint32_t height, std::span<const uint8_t> data);
