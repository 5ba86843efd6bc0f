/*
 * Checks the PNG encoder by independent means: bitwise checksums, a walk through the file's
 * structure, one byte-exact image and a decode through stb_image. ChunksCheckingCrc splits the
 * encoded file, and StoredPayload strips the zlib framing from the IDAT data, leaving raw rows to
 * compare with the input pixels. Because the pixels are stored without compression, block lengths
 * can be worked out in advance. The chunk writer and the size reader are also checked on their
 * own.
 */
#include "formats/png_writer.h"

#include <gtest/gtest.h>

#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <string>

namespace {

// Reference checksums, bit by bit, independent of the encoder's tables.
uint32_t ReferenceCrc32(const uint8_t* data, size_t size) {
  // The PNG CRC starts from all ones and is inverted at the end. The polynomial is in its
  // reflected form, so bits leave at the low end.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return ~crc;
}

// The sum a starts at 1 and adds the bytes, b adds up the successive values of a, and b takes the
// upper half. For the bytes 00 11 22 33 44, a ends at 171 (0xAB) and b at 1 + 18 + 52 + 103 + 171
// = 345 (0x159), which gives 01 59 00 AB.
uint32_t ReferenceAdler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b * 65536 + a;
}

uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at) {
  // The bytes are widened before shifting, as a plain uint8_t would become a signed int and 0x80
  // or more would not fit after a shift by 24. at + 3 has to lie inside the vector.
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// Splits a PNG file into its chunks, checking each CRC against the reference.
std::vector<Chunk> ChunksCheckingCrc(const std::vector<uint8_t>& png) {
  std::vector<Chunk> chunks;
  // Steps over the eight signature bytes, which are not compared here.
  size_t at = 8;
  // Even an empty chunk takes 12 bytes: four each for length, type and CRC.
  while (at + 12 <= png.size()) {
    const uint32_t length = Be32(png, at);
    EXPECT_LE(at + 12 + length, png.size());
    Chunk chunk{std::string(png.begin() + at + 4, png.begin() + at + 8),
                std::vector<uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + length)};
    // The CRC covers the type and the data but not the length field, hence the start at + 4 and
    // the size 4 + length.
    EXPECT_EQ(Be32(png, at + 8 + length), ReferenceCrc32(png.data() + at + 4, 4 + length)) << chunk.type;
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  return chunks;
}

// In the header byte the lowest bit marks the last block, and the two bits above it are 0 for a
// stored block.
struct StoredBlock {
  uint8_t header;
  size_t length;
};

// Walks the stored deflate blocks of a zlib stream; returns the payload bytes.
std::vector<uint8_t> StoredPayload(const std::vector<uint8_t>& zlib, std::vector<StoredBlock>& blocks) {
  // The stream needs its two header bytes and four checksum bytes; with fewer than four bytes,
  // size() - 4 below would wrap round.
  EXPECT_EQ(zlib[0], 0x78);
  EXPECT_EQ(zlib[1], 0x01);
  std::vector<uint8_t> payload;
  size_t at = 2;
  while (at + 5 <= zlib.size() - 4) {
    // Deflate stores its lengths low byte first, unlike the big-endian numbers of PNG and the zlib
    // checksum.
    const size_t length = zlib[at + 1] | zlib[at + 2] << 8;
    const size_t complement = zlib[at + 3] | zlib[at + 4] << 8;
    // The second number is the first with its bits flipped: a length of 5 is followed by FFFA.
    EXPECT_EQ(length ^ 0xFFFF, complement);
    blocks.push_back({zlib[at], length});
    payload.insert(payload.end(), zlib.begin() + at + 5, zlib.begin() + at + 5 + length);
    at += 5 + length;
  }
  EXPECT_EQ(at, zlib.size() - 4);
  EXPECT_EQ(Be32(zlib, at), ReferenceAdler32(payload));
  return payload;
}

std::vector<uint8_t> Gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  // i * 7 alone would repeat after 256 bytes; the i / 13 part shifts the pattern, which helps to
  // reveal misplaced rows.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + i / 13);
  return rgba;
}

// The raw data is one filter byte and four pixel bytes. With 2 bytes of zlib header, 5 of block
// header and 4 of checksum, IDAT holds 2 + 5 + 5 + 4 = 16 bytes, the 0x10 in its length field.
TEST(EncodePngRgba, OnePixelImageIsByteExact) {
  const std::vector<uint8_t> expected = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
      0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0x00, 0x11, 0x22,
      0x33, 0x44, 0x01, 0x59, 0x00, 0xAB, 0x48, 0xCF, 0xFD, 0xF5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
      0x44, 0xAE, 0x42, 0x60, 0x82};
  const std::vector<uint8_t> pixel = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(EncodePngRgba(1, 1, pixel), expected);
}

// A stored block holds at most 65535 bytes. The 256 x 256 image has 256 * 1025 = 262400 raw bytes,
// which makes four full blocks and one of 260.
TEST(EncodePngRgba, ChecksumsAndStoredBlocksHoldForSeveralSizes) {
  struct Case {
    uint32_t width, height;
    std::vector<size_t> blockLengths;
  };
  const Case cases[] = {
      {128, 128, {65535, 129}},           // 128 * (1 + 512) = 65664 raw bytes
      {37, 3, {3 * (1 + 37 * 4)}},         // odd width, one block
      {256, 256, {65535, 65535, 65535, 65535, 260}},
      {3, 0, {}},                          // no rows: no block at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<uint8_t> rgba = Gradient(c.width, c.height);
    const std::vector<uint8_t> png = EncodePngRgba(c.width, c.height, rgba);
    const std::vector<Chunk> chunks = ChunksCheckingCrc(png);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(Be32(chunks[0].data, 0), c.width);
    EXPECT_EQ(Be32(chunks[0].data, 4), c.height);
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());

    std::vector<StoredBlock> blocks;
    const std::vector<uint8_t> raw = StoredPayload(chunks[1].data, blocks);
    ASSERT_EQ(blocks.size(), c.blockLengths.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].length, c.blockLengths[i]);
      // The last block alone carries the final bit, so the header is 1 there and 0 before it.
      EXPECT_EQ(blocks[i].header, i + 1 == blocks.size() ? 1 : 0);
    }
    // Each row: filter byte 0, then the row's pixels unchanged.
    ASSERT_EQ(raw.size(), size_t{c.height} * (1 + c.width * 4));
    for (uint32_t row = 0; row < c.height; ++row) {
      const size_t at = size_t{row} * (1 + c.width * 4);
      EXPECT_EQ(raw[at], 0);
      EXPECT_TRUE(std::equal(raw.begin() + at + 1, raw.begin() + at + 1 + c.width * 4,
                             rgba.begin() + size_t{row} * c.width * 4));
    }
  }
}

TEST(EncodePngRgba, DecodesBackThroughStb) {
  const std::vector<uint8_t> rgba = Gradient(200, 90);
  const std::vector<uint8_t> png = EncodePngRgba(200, 90, rgba);
  int width = 0, height = 0, channels = 0;
  // The last argument asks for four output channels, while channels receives the number found in
  // the file.
  stbi_uc* decoded = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(width, 200);
  EXPECT_EQ(height, 90);
  EXPECT_EQ(channels, 4);
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), decoded));
  stbi_image_free(decoded);
}

// A 2 x 2 image needs 16 bytes, so 15 are refused with an empty result. The byte count of the
// second image does not even fit in 64 bits, and it is refused too.
TEST(EncodePngRgba, RefusesTooFewPixels) {
  EXPECT_TRUE(EncodePngRgba(2, 2, std::vector<uint8_t>(15)).empty());
  EXPECT_TRUE(EncodePngRgba(0xFFFFFFFFu, 0xFFFFFFFFu, std::vector<uint8_t>(4)).empty());
}

// The chunk goes behind what out already holds. The one byte in front puts the length at 1, the
// type at 5, the data at 9 and the CRC at 12.
TEST(WritePngChunk, AppendsLengthTypeDataAndCrc) {
  std::vector<uint8_t> out = {0xAA};
  const std::vector<uint8_t> data = {1, 2, 3};
  WritePngChunk(out, "tEXt", data);
  ASSERT_EQ(out.size(), 1u + 12 + 3);
  EXPECT_EQ(Be32(out, 1), 3u);
  EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 9), "tEXt");
  EXPECT_EQ(Be32(out, 12), ReferenceCrc32(out.data() + 5, 7));
  std::vector<uint8_t> word;
  AppendU32BigEndian(word, 0x01020304);
  EXPECT_EQ(word, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(ReadPngSize, TakesTheSizeFromTheHeaderAlone) {
  // 70000 does not fit in 16 bits, so a reader that took just the two low bytes of the width would
  // fail.
  std::vector<uint8_t> png = EncodePngRgba(70000, 3, std::vector<uint8_t>(70000 * 3 * 4));
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(ReadPngSize(std::span(png).first(kPngSizeHeaderBytes), width, height));
  EXPECT_EQ(width, 70000u);
  EXPECT_EQ(height, 3u);
  EXPECT_FALSE(ReadPngSize(std::span(png).first(kPngSizeHeaderBytes - 1), width, height)) << "short";
  // After 8 signature bytes and 4 length bytes, byte 12 is the first letter of the first chunk's
  // type.
  png[12] = 'X';  // another chunk first
  EXPECT_FALSE(ReadPngSize(png, width, height));
  const std::string text = "GIF89a is not a PNG picture at all";
  EXPECT_FALSE(ReadPngSize(std::vector<uint8_t>(text.begin(), text.end()), width, height));
}

}  // namespace
