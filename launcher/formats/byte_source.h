#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Positioned reads from a disc image or package, whatever holds its bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to dst.size() bytes at `offset`; returns the count read, which is short
  // at the end of the data, or false when the read itself fails.
  virtual bool ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) = 0;

  // True only when exactly dst.size() bytes could be read.
  bool ReadExact(uint64_t offset, std::span<std::byte> dst) {
    size_t read = 0;
    return ReadAt(offset, dst, read) && read == dst.size();
  }
};

// A byte source over bytes held in memory (tests, small inputs).
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  bool ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) override;

 private:
  std::span<const std::byte> bytes_;
};
