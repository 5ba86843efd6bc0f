/*
 * Encodes RGBA pixels as a PNG file without compressing them, and reads the size out of an
 * existing PNG header. The encoder puts a filter byte before each row, wraps the rows in a zlib
 * stream of stored blocks, and writes the signature followed by the IHDR, IDAT and IEND chunks.
 * Each chunk carries its own CRC, while the zlib stream ends in an Adler-32 sum over the
 * uncompressed rows.
 */
#include "png_writer.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// A stored block gives its length in 16 bits.
constexpr size_t kStoredBlockMax = 0xFFFF;

const std::array<uint32_t, 256>& CrcTable() {
  // Built on the first call and shared by all later ones.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  return table;
}

// Works on the raw register; WritePngChunk supplies the starting value of all ones and the final
// inversion.
uint32_t UpdateCrc(uint32_t crc, std::span<const uint8_t> bytes) {
  const auto& table = CrcTable();
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t Adler32(std::span<const uint8_t> bytes) {
  constexpr uint32_t kModulus = 65521;
  constexpr size_t kRun = 5552;  // largest run whose sums cannot overflow 32 bits
  uint32_t a = 1, b = 0;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kRun);
    for (uint8_t byte : bytes.first(n)) {
      a += byte;
      b += a;
    }
    a %= kModulus;
    b %= kModulus;
    bytes = bytes.subspan(n);
  }
  return (b << 16) | a;
}

void AppendU16LittleEndian(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

std::vector<uint8_t> StoredZlibStream(std::span<const uint8_t> raw) {
  std::vector<uint8_t> out;
  // Each block adds five bytes: the final flag, the length and its complement.
  out.reserve(raw.size() + raw.size() / kStoredBlockMax * 5 + 16);
  out.push_back(0x78);
  out.push_back(0x01);
  for (size_t offset = 0; offset < raw.size(); offset += kStoredBlockMax) {
    const size_t length = std::min(kStoredBlockMax, raw.size() - offset);
    // Only the last block carries the final flag. For 70000 bytes the blocks hold 65535 and 4465
    // bytes, with flags 0 and 1.
    out.push_back(offset + length == raw.size() ? 1 : 0);
    AppendU16LittleEndian(out, static_cast<uint16_t>(length));
    AppendU16LittleEndian(out, static_cast<uint16_t>(~length));
    out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + length);
  }
  AppendU32BigEndian(out, Adler32(raw));
  return out;
}

}  // namespace

void AppendU32BigEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void WritePngChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
  AppendU32BigEndian(out, static_cast<uint32_t>(data.size()));
  const size_t typeAt = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, so it starts at typeAt.
  const uint32_t crc = UpdateCrc(0xFFFFFFFFu, std::span<const uint8_t>(out).subspan(typeAt)) ^ 0xFFFFFFFFu;
  AppendU32BigEndian(out, crc);
}

std::vector<uint8_t> EncodePngRgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  const uint64_t rowBytes = uint64_t{width} * 4;
  // Dividing avoids the overflow being tested for. Past this line both products of row size and
  // height fit in size_t.
  if (height != 0 && rowBytes + 1 > std::numeric_limits<size_t>::max() / height) return {};
  // A larger buffer is accepted and its surplus ignored; a smaller one gives an empty result.
  if (rgba.size() < rowBytes * height) return {};

  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>((rowBytes + 1) * height));
  for (uint32_t row = 0; row < height; ++row) {
    // Filter type 0: the row's bytes follow unchanged.
    raw.push_back(0);
    const auto line = rgba.subspan(static_cast<size_t>(rowBytes * row), static_cast<size_t>(rowBytes));
    raw.insert(raw.end(), line.begin(), line.end());
  }

  std::vector<uint8_t> header;
  AppendU32BigEndian(header, width);
  AppendU32BigEndian(header, height);
  // Eight bits per channel, colour type 6 for RGBA, the standard compression and filter methods,
  // no interlacing.
  header.insert(header.end(), {8, 6, 0, 0, 0});

  std::vector<uint8_t> png(kPngSignature.begin(), kPngSignature.end());
  WritePngChunk(png, "IHDR", header);
  WritePngChunk(png, "IDAT", StoredZlibStream(raw));
  WritePngChunk(png, "IEND", {});
  return png;
}

bool ReadPngSize(std::span<const uint8_t> header, uint32_t& width, uint32_t& height) {
  constexpr std::array<uint8_t, 8> kIhdrLengthAndType = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // The size test comes first, as the comparisons read from the header. On failure width and
  // height stay untouched.
  if (header.size() < kPngSizeHeaderBytes || !std::equal(kPngSignature.begin(), kPngSignature.end(), header.begin()) ||
      !std::equal(kIhdrLengthAndType.begin(), kIhdrLengthAndType.end(), header.begin() + 8)) {
    return false;
  }
  const auto be32 = [&](size_t at) {
    return uint32_t{header[at]} << 24 | uint32_t{header[at + 1]} << 16 | uint32_t{header[at + 2]} << 8 | header[at + 3];
  };
  // Signature, length and type take 16 bytes, so the width stands at 16 and the height at 20.
  width = be32(16);
  height = be32(20);
  return true;
}
