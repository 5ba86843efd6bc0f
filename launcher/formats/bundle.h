#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

// Resource payloads of the game's bundle files, found by scanning for bundle headers.

inline constexpr uint32_t kBundleMagic = 0x970D1C13;
inline constexpr uint32_t kBundleMaxMetadataSize = 0x4000000;
inline constexpr size_t kBundleMaxNameLength = 512;

struct BundleResRef {
  uint64_t position = 0;  // file offset of the payload
  uint32_t size = 0;
};

// Every resource of every bundle found at a multiple of 4 in `file`, by name; a later
// resource of the same name replaces an earlier one.
std::unordered_map<std::string, BundleResRef> ScanBundleResources(std::span<const uint8_t> file);
