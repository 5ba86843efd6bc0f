#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// A small PNG encoder for RGBA images: one IDAT chunk holding a zlib stream of stored
// (uncompressed) deflate blocks; and the picture size a PNG file's header states.

void AppendU32BigEndian(std::vector<uint8_t>& out, uint32_t value);

// Appends length, the four type letters, the data and the CRC-32 of type and data.
void WritePngChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data);

// The whole PNG file of a width x height image given as rows of width * 4 RGBA bytes,
// top to bottom. Empty when `rgba` holds fewer than width * height * 4 bytes.
std::vector<uint8_t> EncodePngRgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// The first bytes of a PNG file that hold its size: the signature and the IHDR chunk's
// length, type, width and height.
inline constexpr size_t kPngSizeHeaderBytes = 24;
// The width and height from those bytes; false unless they begin as a PNG file does.
bool ReadPngSize(std::span<const uint8_t> header, uint32_t& width, uint32_t& height);
