// Chunked inflate, texture header, untiling, block decoding and PNG encoding. The
// input is a chunked resource whose header gives the size; what follows the header
// is taken as the first mip's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/chunked_inflate.h"
#include "formats/png_writer.h"
#include "formats/texture.h"

namespace {

// Keeps each run small; the decoder itself takes up to kTextureMaxDimension.
constexpr uint32_t kFuzzMaxDimension = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> resource = InflateChunkedData(data, size);
  TextureHeader header;
  if (!ReadTextureHeader(resource, header)) return 0;
  const uint32_t width = header.width % (kFuzzMaxDimension + 1);
  const uint32_t height = header.height % (kFuzzMaxDimension + 1);
  const std::span<const uint8_t> mip = std::span(resource).subspan(kTextureHeaderSize);
  const std::vector<uint8_t> rgba = DecodeDxt5Texture(width, height, mip);
  if (rgba.size() != size_t{width} * height * 4) std::abort();
  if (width != 0 && height != 0 && EncodePngRgba(width, height, rgba).empty()) std::abort();
  return 0;
}
