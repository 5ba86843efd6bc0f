#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The partner gear catalogue shared by the launcher, the game host and the main
// module: 64 masks, then 22 outfits, then 22 tattoos.

struct CustomizationItem {
  uint32_t id;                     // the item's asset id; 0 is the game's own choice
  std::string_view label;          // short ASCII display name
  std::string_view thumbnailPath;  // preview texture in the game's bundles
};

inline constexpr size_t kCatalogMaskCount = 64;
inline constexpr size_t kCatalogOutfitCount = 22;
inline constexpr size_t kCatalogTattooCount = 22;
inline constexpr size_t kCatalogFirstMask = 0;
inline constexpr size_t kCatalogFirstOutfit = kCatalogFirstMask + kCatalogMaskCount;
inline constexpr size_t kCatalogFirstTattoo = kCatalogFirstOutfit + kCatalogOutfitCount;
inline constexpr size_t kCatalogSize = kCatalogFirstTattoo + kCatalogTattooCount;

extern const std::array<CustomizationItem, kCatalogSize> CustomizationCatalog;
