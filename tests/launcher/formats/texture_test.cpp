/*
 * Checks the path from stored texture bytes to RGBA pixels: header fields, block untiling, DXT5
 * decoding and the inflating of chunked data. The fixtures play the writer, tiling, byte-swapping
 * and compressing known values, and the tests expect the readers to give those values back.
 * Decoding takes blocks in their stored form, while untiling only moves whole blocks, so its
 * marker test undoes the byte swap itself.
 */
#include "formats/texture.h"

#include <gtest/gtest.h>

#include "fixtures/texture_builder.h"
#include "formats/chunked_inflate.h"

namespace {

using fixtures::TextureBlock;

// The stored form of one block: 16-bit words byte-swapped (a single block is not moved
// by the tiling).
std::vector<uint8_t> Stored(const TextureBlock& block) { return fixtures::TileTextureBlocks({block}, 1, 1); }

// The caller must keep x and y inside the image. At width 5, (4, 4) gives (4 * 5 + 4) * 4 = 96,
// the last pixel of a 100-byte image.
std::array<uint8_t, 4> PixelAt(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
  const size_t at = (size_t{y} * width + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

TEST(ReadTextureHeader, ReadsBigEndianFields) {
  std::array<uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  // The values expose a wrong byte order: 0x0180 read the other way round is 0x8001. 0x00012345
  // does not fit in 16 bits, so a mip size read from two bytes fails too.
  const std::vector<uint8_t> resource = fixtures::TextureResource(2, 0x0180, 0x0041, key, 0x00012345);
  TextureHeader header;
  ASSERT_TRUE(ReadTextureHeader(resource, header));
  EXPECT_EQ(header.format, 2u);
  EXPECT_EQ(header.width, 0x180u);
  EXPECT_EQ(header.height, 0x41u);
  EXPECT_EQ(header.chunkKey, key);
  EXPECT_EQ(header.firstMipSize, 0x12345u);
  // 48 bytes are the least the reader accepts, and they suffice with no data behind them.
  EXPECT_FALSE(ReadTextureHeader(std::span(resource).first(47), header));
  EXPECT_TRUE(ReadTextureHeader(std::span(resource).first(48), header));
}

TEST(UntileTextureBlocks, PutsEveryMarkerBlockInPlace) {
  // 40x33 goes past 32 in both directions, 64x8 only in width and 2x70 only in height.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 2}, {32, 32}, {40, 33}, {64, 8}, {2, 70}};
  for (const auto& [wide, high] : sizes) {
    SCOPED_TRACE(std::to_string(wide) + "x" + std::to_string(high));
    std::vector<TextureBlock> markers;
    for (uint32_t y = 0; y < high; ++y) {
      for (uint32_t x = 0; x < wide; ++x) {
        TextureBlock block;
        // The position is repeated in each four bytes, so a block put together from parts of two
        // others shows up as well. Block (33, 2) holds 21 00 02 00 four times.
        for (int i = 0; i < 16; i += 4) {
          block[i] = static_cast<uint8_t>(x);
          block[i + 1] = static_cast<uint8_t>(x >> 8);
          block[i + 2] = static_cast<uint8_t>(y);
          block[i + 3] = static_cast<uint8_t>(y >> 8);
        }
        markers.push_back(block);
      }
    }
    std::vector<uint8_t> tiled = fixtures::TileTextureBlocks(markers, wide, high);
    // Undo the byte swap the fixture stores; untiling moves whole blocks only.
    for (size_t i = 0; i + 1 < tiled.size(); i += 2) std::swap(tiled[i], tiled[i + 1]);
    const std::vector<uint8_t> untiled = UntileTextureBlocks(tiled, wide, high);
    // The result must be cut to the real block count, without tiling padding. Asserting it first
    // keeps the comparison below from reading past the end.
    ASSERT_EQ(untiled.size(), size_t{wide} * high * 16);
    for (size_t b = 0; b < markers.size(); ++b) {
      ASSERT_TRUE(std::equal(markers[b].begin(), markers[b].end(), untiled.begin() + b * 16)) << "block " << b;
    }
  }
}

TEST(UntileTextureBlocks, LeavesBlocksWithoutDataZero) {
  std::vector<TextureBlock> blocks(4 * 4, TextureBlock{});
  // Equal bytes look the same before and after the byte swap, and being nonzero they stand out
  // from blocks left zero.
  for (auto& block : blocks) block.fill(0x5A);
  const std::vector<uint8_t> tiled = fixtures::TileTextureBlocks(blocks, 4, 4);
  // 53 bytes hold three whole blocks and 5 bytes of a fourth, which must not be copied in part.
  // The tiling decides where the three land, so they are only counted.
  const std::vector<uint8_t> untiled = UntileTextureBlocks(std::span(tiled).first(16 * 3 + 5), 4, 4);
  size_t filled = 0;
  for (size_t b = 0; b < 16; ++b) filled += untiled[b * 16] != 0;
  EXPECT_EQ(filled, 3u);
}

TEST(DecodeDxt5Texture, InterpolatesBothAlphaModesAndFourColours) {
  // Pixel i takes alpha index i % 8 and colour index i % 4.
  auto block = [](uint8_t a0, uint8_t a1) {
    TextureBlock b{};
    b[0] = a0;
    b[1] = a1;
    uint64_t alphaBits = 0;
    uint32_t colourBits = 0;
    for (uint32_t i = 0; i < 16; ++i) {
      // Indexes are packed from the lowest bit up, 3 bits each: 48 bits, hence the six bytes
      // written below. The last shift is 45, which needs the 64-bit type.
      alphaBits |= uint64_t{i % 8} << (3 * i);
      colourBits |= (i % 4) << (2 * i);
    }
    for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<uint8_t>(alphaBits >> (8 * i));
    // Colours are 5-6-5 values with the low byte first: 0xF800 is full red and 0x07E0 full green.
    b[8] = 0x00, b[9] = 0xF8;    // c0 red
    b[10] = 0xE0, b[11] = 0x07;  // c1 green
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(colourBits >> (8 * i));
    return b;
  };
  const std::array<std::array<uint8_t, 3>, 4> colours = {{{255, 0, 0}, {0, 255, 0}, {170, 85, 0}, {85, 170, 0}}};
  // With a0 > a1 the other six values are sevenths, rounded to nearest: index 2 is (6 * 200 + 10)
  // / 7 = 172.86, so 173.
  const std::array<uint8_t, 8> eight = {200, 10, 173, 146, 119, 91, 64, 37};
  // With a0 <= a1 four values are fifths, such as (4 * 10 + 200) / 5 = 48, and indexes 6 and 7 are
  // fixed at 0 and 255.
  const std::array<uint8_t, 8> six = {10, 200, 48, 86, 124, 162, 0, 255};
  for (const auto& [a0, a1, alphas] : {std::tuple{uint8_t{200}, uint8_t{10}, eight}, std::tuple{uint8_t{10}, uint8_t{200}, six}}) {
    const std::vector<uint8_t> rgba = DecodeDxt5Texture(4, 4, Stored(block(a0, a1)));
    ASSERT_EQ(rgba.size(), 64u);
    for (uint32_t i = 0; i < 16; ++i) {
      const auto pixel = PixelAt(rgba, 4, i % 4, i / 4);
      EXPECT_EQ(pixel[0], colours[i % 4][0]) << i;
      EXPECT_EQ(pixel[1], colours[i % 4][1]) << i;
      EXPECT_EQ(pixel[2], colours[i % 4][2]) << i;
      EXPECT_EQ(pixel[3], alphas[i % 8]) << i;
    }
  }
}

TEST(DecodeDxt5Texture, ExpandsChannelsByTruncation) {
  // Blue 30 tells the methods apart: 30 * 255 / 31 = 246.77 truncates to 246, while rounding or
  // repeating the high bits would give 247.
  const std::vector<uint8_t> rgba = DecodeDxt5Texture(4, 4, Stored(fixtures::SolidBlock(1, 1, 30, 77)));
  EXPECT_EQ(PixelAt(rgba, 4, 3, 3), (std::array<uint8_t, 4>{8, 4, 246, 77}));
}

TEST(DecodeDxt5Texture, WritesOnlyPixelsInsideTheImage) {
  // 5 x 5: 2 x 2 blocks, of the right and bottom blocks only the first column and row.
  std::vector<TextureBlock> blocks = {fixtures::SolidBlock(31, 0, 0, 255), fixtures::SolidBlock(0, 63, 0, 254),
                                      fixtures::SolidBlock(0, 0, 31, 253), fixtures::SolidBlock(31, 63, 31, 252)};
  // Each block has its own colour and alpha, so the pixels below show which block they came from.
  // Columns 5 to 7 of the right blocks must be dropped, or they would spill into the next row.
  const std::vector<uint8_t> rgba = DecodeDxt5Texture(5, 5, fixtures::TileTextureBlocks(blocks, 2, 2));
  ASSERT_EQ(rgba.size(), 5u * 5 * 4);
  EXPECT_EQ(PixelAt(rgba, 5, 3, 3), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(rgba, 5, 4, 0), (std::array<uint8_t, 4>{0, 255, 0, 254}));
  EXPECT_EQ(PixelAt(rgba, 5, 0, 4), (std::array<uint8_t, 4>{0, 0, 255, 253}));
  EXPECT_EQ(PixelAt(rgba, 5, 4, 4), (std::array<uint8_t, 4>{255, 255, 255, 252}));

  EXPECT_TRUE(DecodeDxt5Texture(0, 7, Stored(fixtures::SolidBlock(1, 1, 1, 1))).empty());
  // No data: a zeroed image.
  EXPECT_EQ(DecodeDxt5Texture(3, 2, {}), std::vector<uint8_t>(3 * 2 * 4, 0));
}

TEST(InflateChunkedData, InflatesEachChunkAndKeepsOthersAsStored) {
  // Gives three full chunks of 65536 bytes and a last one of 3392.
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * i) >> 7);
  // 0x10000-byte chunks declare 0.
  const std::vector<uint8_t> chunked = fixtures::ChunkedCompress(data, 0x10000);
  EXPECT_EQ(InflateChunkedData(chunked.data(), chunked.size()), data);

  // A chunk that declares less than it holds still inflates whole.
  std::vector<uint8_t> small = fixtures::ChunkedCompress(std::span(data).first(5000), 5000);
  // Lowers the declared size from 5000 (0x1388) to 10, so the output must be able to grow beyond
  // it.
  small[2] = 0;
  small[3] = 10;
  EXPECT_EQ(InflateChunkedData(small.data(), small.size()), std::vector<uint8_t>(data.begin(), data.begin() + 5000));

  // Stored bytes that are no zlib stream are taken as they are.
  const std::vector<uint8_t> raw = fixtures::ChunkedCompress(std::span(data).first(3000), 1000, false);
  EXPECT_EQ(InflateChunkedData(raw.data(), raw.size()), std::vector<uint8_t>(data.begin(), data.begin() + 3000));

  // Bytes after the last whole chunk are ignored, and a stored size past the end ends it.
  std::vector<uint8_t> tail = raw;
  // An eight-byte chunk header whose stored size is 0xFFFFFFFF, with two bytes behind it. Adding
  // that size to a 32-bit offset would wrap, so it has to be compared with what remains.
  tail.insert(tail.end(), {0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
  EXPECT_EQ(InflateChunkedData(tail.data(), tail.size()).size(), 3000u);
  EXPECT_TRUE(InflateChunkedData(raw.data(), 7).empty());
}

TEST(InflateChunkedData, HostileChunksEnd) {
  std::vector<uint8_t> data(70000, 0x41);
  const std::vector<uint8_t> good = fixtures::ChunkedCompress(data, 0x8000);
  // The results are not checked here: each shortened input only has to return.
  for (size_t cut = 0; cut < good.size(); cut += 97) InflateChunkedData(good.data(), cut);
  // Largest declared size, corrupted streams.
  std::vector<uint8_t> bad = good;
  bad[0] = bad[1] = bad[2] = bad[3] = 0xFF;
  for (size_t i = 20; i < bad.size(); i += 50) bad[i] ^= 0x5A;
  InflateChunkedData(bad.data(), bad.size());
  // A chunk with stored size 0 must still move the reader on by its 8-byte header, or the loop
  // would not end.
  const std::vector<uint8_t> zeros(64, 0);
  EXPECT_TRUE(InflateChunkedData(zeros.data(), zeros.size()).empty());  // eight empty chunks
}

}  // namespace
