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
  bool cancelled = false;  // the hashing stopped on `cancelRequested`
  std::string defaultXexDigest;
  std::string mainXexDigest;
  std::wstring message;
};

// The listing's two executables, null where one is missing.
struct ListedExecutables {
  const IsoFileEntry* defaultXex = nullptr;
  const IsoFileEntry* mainXex = nullptr;
};
ListedExecutables FindListedExecutables(const IsoVolume& volume);

// The check's text for a listing that lacks an executable or lists one of another size
// than the release's; empty when both are listed with the release's sizes.
std::wstring ListedReleaseProblem(const ListedExecutables& listed, const ReleaseIdentity& expected);
// The check's text for executables of another release.
std::wstring OtherReleaseMessage();
// Whether both digests (64 lower-case hex characters each) are the release's.
bool MatchesRelease(const ReleaseIdentity& expected, const std::string& defaultXexDigest,
                    const std::string& mainXexDigest);

// An executable of another size is not hashed: the image is another release. A set
// `cancelRequested` that turns true stops the hashing: the result is unsupported,
// cancelled, with the message "cancelled". A hashing that finished is never cancelled.
VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const std::atomic<bool>* cancelRequested = nullptr);
VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const ReleaseIdentity& expected,
                                    const std::atomic<bool>* cancelRequested = nullptr);

// SHA-256 of `size` bytes of the file from `offset` as lower-case hex, or empty (also
// when `cancelRequested` turned true between two chunks).
std::string HashIsoRangeSha256(HANDLE image, uint64_t offset, uint64_t size,
                               const std::atomic<bool>* cancelRequested = nullptr);
