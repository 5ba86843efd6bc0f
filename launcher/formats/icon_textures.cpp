/*
 * Builds a PNG preview by following a thumbnail path to its resource in the front-end data, whose
 * inflated header names a chunk in the texture data. That chunk is inflated or copied, decoded
 * from DXT5 and encoded. A failed lookup or check on the way gives nullopt.
 */
#include "icon_textures.h"

#include "chunked_inflate.h"
#include "png_writer.h"
#include "texture.h"

namespace {

bool HasUsableSize(const TextureHeader& header) {
  return header.width != 0 && header.height != 0 && header.width <= kTextureMaxDimension &&
         header.height <= kTextureMaxDimension;
}

}  // namespace

std::optional<std::vector<uint8_t>> MakePreviewIconPng(const PreviewIconSources& sources,
                                                       std::string_view thumbnailPath) {
  const auto resource = sources.resources.find(std::string(thumbnailPath));
  if (resource == sources.resources.end()) return std::nullopt;
  // The position and size are used as they are, so `resources` must describe this same `frontEnd`
  // buffer.
  const std::vector<uint8_t> texture =
      InflateChunkedData(sources.frontEnd.data() + resource->second.position, resource->second.size);
  TextureHeader header;
  if (!ReadTextureHeader(texture, header)) return std::nullopt;

  const auto chunk = sources.chunks.find(header.chunkKey);
  if (chunk == sources.chunks.end() || header.format != kTextureFormatDxt5 || !HasUsableSize(header)) {
    return std::nullopt;
  }
  const TocChunkRef& ref = chunk->second;
  // Subtracting instead of adding avoids wrap-around: offset 90 and size 20 in 100 bytes fail
  // because 20 > 10.
  if (ref.offset > sources.textures.size() || ref.size > sources.textures.size() - ref.offset) return std::nullopt;
  const uint8_t* stored = sources.textures.data() + ref.offset;
  std::vector<uint8_t> data = ref.chunked ? InflateChunkedData(stored, ref.size)
                                          : std::vector<uint8_t>(stored, stored + ref.size);
  if (data.size() < header.firstMipSize) return std::nullopt;
  // Only the first mip is decoded; bytes after it are dropped.
  data.resize(header.firstMipSize);

  const std::vector<uint8_t> rgba = DecodeDxt5Texture(header.width, header.height, data);
  return EncodePngRgba(header.width, header.height, rgba);
}
