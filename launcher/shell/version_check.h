#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "../formats/xdvdfs.h"

// Whether a disc image holds the one supported release, by the SHA-256 of its two
// executables.

struct ReleaseDigests {
  std::string defaultXex;  // 64 lower-case hex characters
  std::string mainXex;
};

// The supported release's digests, fixed when the launcher is built.
const ReleaseDigests& SupportedReleaseDigests();

struct VersionCheckResult {
  bool supported = false;
  std::string defaultXexDigest;
  std::string mainXexDigest;
  std::wstring message;
};

VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume);
VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const ReleaseDigests& expected);

// SHA-256 of `size` bytes of the file from `offset` as lower-case hex, or empty.
std::string HashIsoRangeSha256(HANDLE image, uint64_t offset, uint64_t size);
