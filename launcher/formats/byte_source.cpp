/*
 * Serves reads from memory by clamping them to the bytes left; starting at or past the end
 * succeeds with zero bytes.
 */
#include "byte_source.h"

#include <algorithm>
#include <cstring>

bool MemoryByteSource::ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) {
  read = 0;
  if (offset >= bytes_.size()) return true;
  read = static_cast<size_t>(std::min<uint64_t>(dst.size(), bytes_.size() - offset));
  if (read != 0) std::memcpy(dst.data(), bytes_.data() + offset, read);
  return true;
}
