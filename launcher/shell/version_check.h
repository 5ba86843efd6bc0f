#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "../formats/xdvdfs.h"

// Whether a disc image holds the one supported release, by the sizes and the SHA-256 of
// its two executables.

struct ReleaseExecutable {
  uint64_t size = 0;   // bytes
  std::string digest;  // 64 lower-case hex characters
};

struct ReleaseIdentity {
  ReleaseExecutable defaultXex;
  ReleaseExecutable mainXex;
};

// The supported release's executables, fixed when the launcher is built.
const ReleaseIdentity& SupportedRelease();

struct VersionCheckResult {
  bool supported = false;
  std::string defaultXexDigest;
  std::string mainXexDigest;
  std::wstring message;
};

// An executable of another size is not hashed: the image is another release. A set
// `cancelRequested` that turns true stops the hashing: the result is unsupported with
// the message "cancelled".
VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const std::atomic<bool>* cancelRequested = nullptr);
VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const ReleaseIdentity& expected,
                                    const std::atomic<bool>* cancelRequested = nullptr);

// SHA-256 of `size` bytes of the file from `offset` as lower-case hex, or empty (also
// when `cancelRequested` turned true between two chunks).
std::string HashIsoRangeSha256(HANDLE image, uint64_t offset, uint64_t size,
                               const std::atomic<bool>* cancelRequested = nullptr);
