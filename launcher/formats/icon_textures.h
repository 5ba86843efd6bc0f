#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bundle.h"
#include "toc.h"

// Preview icons of the gear catalogue, made from the texture resources of the
// front-end bundle and their data chunks in the texture chunk file.

struct PreviewIconItem {
  uint32_t id = 0;
  std::string thumbnailPath;
};

// What every icon is made from, read once per extraction.
struct PreviewIconSources {
  std::span<const uint8_t> frontEnd;  // the front-end bundle file
  std::span<const uint8_t> textures;  // the texture chunk file
  std::unordered_map<std::string, BundleResRef> resources;
  std::map<ChunkKey, TocChunkRef> chunks;
};

// The PNG file of the item's thumbnail texture, or none when its resource, chunk or
// texture is missing or malformed.
std::optional<std::vector<uint8_t>> MakePreviewIconPng(const PreviewIconSources& sources,
                                                       std::string_view thumbnailPath);
