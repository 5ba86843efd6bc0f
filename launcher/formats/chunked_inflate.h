#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Chunked compression of the game's texture data: a run of chunks, each a big-endian
// u32 uncompressed size (0 meaning 0x10000), a big-endian u32 stored size and the
// stored bytes, a zlib stream. A chunk that does not inflate is taken as it is
// stored; bytes after the last whole chunk are ignored.
std::vector<uint8_t> InflateChunkedData(const uint8_t* data, size_t length);
