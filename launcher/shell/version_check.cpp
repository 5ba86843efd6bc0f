/*
 * Checks a disc image in two stages, the cheap one first. Both executables are looked up in the
 * volume's listing and their sizes compared; a mismatch there ends the check with a message before
 * the image is opened. Otherwise their ranges are read in chunks through one handle and hashed,
 * and the digests are compared. A range that fails leaves its digest empty, which the comparison
 * refuses, while a stop request ends the check as cancelled.
 */
#include "version_check.h"

#include <memory>

#include "settings_files.h"
#include "sha256.h"
#include "win32_file_source.h"

namespace {

// 1 MiB per read, which also sets how often a stop request is looked at.
constexpr size_t kHashChunk = 0x100000;
// UTF-8 bytes; both uses widen it through Utf8ToWide.
constexpr char kOtherRelease[] = "Andere Spielversion. Der Port unterstützt nur die Europa-Version (En/De/It).";

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone: 'D' (68) becomes 68 - 65 + 97 = 100, 'd'. Other bytes must match
    // exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Compares the whole path, so a file of this name with a folder in its path is not found. The
// result points into volume.files, so the volume must outlive it.
const IsoFileEntry* FindRootFile(const IsoVolume& volume, std::string_view name) {
  for (const IsoFileEntry& entry : volume.files) {
    if (EqualsIgnoringAsciiCase(entry.path, name)) return &entry;
  }
  return nullptr;
}

enum class HashStatus { Done, Failed, Stopped };

// The digest of the range into `hex`; Stopped only when `cancelRequested` ended it.
HashStatus HashRange(HANDLE image, uint64_t offset, uint64_t size, const std::atomic<bool>* cancelRequested,
                     std::string& hex) {
  hex.clear();
  Sha256 sha;
  if (!sha.ok()) return HashStatus::Failed;
  std::unique_ptr<std::byte[]> buffer(new std::byte[kHashChunk]);
  for (uint64_t hashed = 0; hashed < size;) {
    if (cancelRequested != nullptr && cancelRequested->load()) return HashStatus::Stopped;
    // The last chunk is what remains: 0x280000 bytes are read as 0x100000, 0x100000 and 0x80000.
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(size - hashed, kHashChunk));
    DWORD got = 0;
    // A short read means the image ends inside the range; hex stays empty.
    if (!ReadFileAt(image, offset + hashed, buffer.get(), want, got) || got != want) return HashStatus::Failed;
    if (!sha.Update({buffer.get(), got})) return HashStatus::Failed;
    hashed += got;
  }
  // If finishing fails, hex is empty although the status is Done; MatchesDigest then refuses it.
  hex = sha.FinishHex().value_or(std::string());
  return HashStatus::Done;
}

bool MatchesDigest(const std::string& digest, const std::string& expected) {
  // The length test keeps two empty strings from counting as a match.
  return digest.size() == 64 && digest == expected;
}

}  // namespace

ListedExecutables FindListedExecutables(const IsoVolume& volume) {
  return {FindRootFile(volume, "Default.xex"), FindRootFile(volume, "QZ7.Main.xex")};
}

std::wstring ListedReleaseProblem(const ListedExecutables& listed, const ReleaseIdentity& expected) {
  // Comes first because the size comparison dereferences both pointers.
  if (!listed.defaultXex || !listed.mainXex) {
    return Utf8ToWide("Das ist nicht Hollowmere (Default.xex/QZ7.Main.xex fehlen).");
  }
  // The listing says the sizes; an image declaring others (4 GiB, say) is not read.
  if (listed.defaultXex->size != expected.defaultXex.size || listed.mainXex->size != expected.mainXex.size) {
    return OtherReleaseMessage();
  }
  return {};
}

std::wstring OtherReleaseMessage() { return Utf8ToWide(kOtherRelease); }

bool MatchesRelease(const ReleaseIdentity& expected, const std::string& defaultXexDigest,
                    const std::string& mainXexDigest) {
  return MatchesDigest(defaultXexDigest, expected.defaultXex.digest) &&
         MatchesDigest(mainXexDigest, expected.mainXex.digest);
}

std::string HashIsoRangeSha256(HANDLE image, uint64_t offset, uint64_t size,
                               const std::atomic<bool>* cancelRequested) {
  std::string hex;
  HashRange(image, offset, size, cancelRequested, hex);
  return hex;
}

VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const std::atomic<bool>* cancelRequested) {
  return CheckGameVersion(imagePath, volume, SupportedRelease(), cancelRequested);
}

VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const ReleaseIdentity& expected, const std::atomic<bool>* cancelRequested) {
  VersionCheckResult result;
  const ListedExecutables listed = FindListedExecutables(volume);
  result.message = ListedReleaseProblem(listed, expected);
  // Past this line both pointers are known to be set, which the hashing below relies on.
  if (!result.message.empty()) return result;
  Win32FileSource image(imagePath);
  if (!image.IsOpen()) {
    result.message = Utf8ToWide(IsoOpenMessage(IsoOpenStatus::CannotOpen));
    return result;
  }
  const HashStatus defaultXex = HashRange(image.handle(), listed.defaultXex->offset, listed.defaultXex->size,
                                          cancelRequested, result.defaultXexDigest);
  // Passing Stopped on skips the second hashing and lets mainXex alone tell of a stop in either
  // range. A Failed first range does not skip it.
  const HashStatus mainXex = defaultXex == HashStatus::Stopped
                                 ? HashStatus::Stopped
                                 : HashRange(image.handle(), listed.mainXex->offset, listed.mainXex->size,
                                             cancelRequested, result.mainXexDigest);
  if (mainXex == HashStatus::Stopped) {
    result.cancelled = true;
    result.message = Utf8ToWide(IsoOpenMessage(IsoOpenStatus::Cancelled));
    return result;
  }
  result.supported = MatchesRelease(expected, result.defaultXexDigest, result.mainXexDigest);
  result.message = Utf8ToWide(result.supported ? "Unterstützte Version erkannt (Europa, En/De/It)." : kOtherRelease);
  return result;
}
