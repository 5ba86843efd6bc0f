#pragma once

#include <windows.h>

#include <atomic>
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

// A set `cancelRequested` that turns true stops the hashing: the result is unsupported
// with the message "cancelled".
VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const std::atomic<bool>* cancelRequested = nullptr);
VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const ReleaseDigests& expected,
                                    const std::atomic<bool>* cancelRequested = nullptr);

// SHA-256 of `size` bytes of the file from `offset` as lower-case hex, or empty (also
// when `cancelRequested` turned true between two chunks).
std::string HashIsoRangeSha256(HANDLE image, uint64_t offset, uint64_t size,
                               const std::atomic<bool>* cancelRequested = nullptr);
