// Disc image file system reader over arbitrary bytes placed at volume base 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fixtures/sparse_image.h"
#include "formats/xdvdfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes become the descriptor's root fields, the rest the directory area,
  // which lies over 0xFF filler (empty directory slots) up to 72 MiB, so directory tables
  // up to the largest allowed can be read.
  fixtures::SparseImage image;
  image.PlaceGenerated(0x10000 + 2048, (72u << 20) - 0x10000 - 2048,
                       [](uint64_t, std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0xFF}); });
  std::vector<std::byte> descriptor(2048);
  std::memcpy(descriptor.data(), "MICROSOFT*XBOX*MEDIA", 20);
  const size_t header = size < 8 ? size : 8;
  std::memcpy(descriptor.data() + 20, data, header);
  image.Place(0x10000, std::move(descriptor));
  std::vector<std::byte> rest(size - header);
  if (!rest.empty()) std::memcpy(rest.data(), data + header, rest.size());
  image.Place(0x10000 + 2048, std::move(rest));
  IsoVolume volume;
  ReadXdvdfsVolume(image, volume);
  return 0;
}
