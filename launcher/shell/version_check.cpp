#include "version_check.h"

#include <bcrypt.h>

#include <memory>
#include <optional>

#include "settings_files.h"
#include "win32_file_source.h"

namespace {

constexpr size_t kHashChunk = 0x100000;
constexpr char kOtherRelease[] = "Andere Spielversion. Der Port unterstützt nur die Europa-Version (En/De/It).";

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const IsoFileEntry* FindRootFile(const IsoVolume& volume, std::string_view name) {
  for (const IsoFileEntry& entry : volume.files) {
    if (EqualsIgnoringAsciiCase(entry.path, name)) return &entry;
  }
  return nullptr;
}

// One SHA-256 computation; every BCrypt handle is released with the object.
class Sha256 {
 public:
  Sha256() {
    if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
      algorithm_ = nullptr;
      return;
    }
    if (BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) hash_ = nullptr;
  }
  ~Sha256() {
    if (hash_) BCryptDestroyHash(hash_);
    if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return hash_ != nullptr; }
  bool Update(const unsigned char* data, ULONG size) {
    return BCryptHashData(hash_, const_cast<PUCHAR>(data), size, 0) == 0;
  }
  std::optional<std::string> FinishHex() {
    unsigned char digest[32];
    if (BCryptFinishHash(hash_, digest, sizeof digest, 0) != 0) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    return hex;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

bool MatchesDigest(const std::string& digest, const std::string& expected) {
  return digest.size() == 64 && digest == expected;
}

}  // namespace

bool Cancelled(const std::atomic<bool>* cancelRequested) {
  return cancelRequested != nullptr && cancelRequested->load();
}

std::string HashIsoRangeSha256(HANDLE image, uint64_t offset, uint64_t size,
                               const std::atomic<bool>* cancelRequested) {
  Sha256 sha;
  if (!sha.ok()) return {};
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashChunk]);
  for (uint64_t hashed = 0; hashed < size;) {
    if (Cancelled(cancelRequested)) return {};
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(size - hashed, kHashChunk));
    DWORD got = 0;
    if (!ReadFileAt(image, offset + hashed, buffer.get(), want, got) || got != want) return {};
    if (!sha.Update(buffer.get(), got)) return {};
    hashed += got;
  }
  return sha.FinishHex().value_or(std::string());
}

VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const std::atomic<bool>* cancelRequested) {
  return CheckGameVersion(imagePath, volume, SupportedRelease(), cancelRequested);
}

VersionCheckResult CheckGameVersion(const std::wstring& imagePath, const IsoVolume& volume,
                                    const ReleaseIdentity& expected, const std::atomic<bool>* cancelRequested) {
  VersionCheckResult result;
  const IsoFileEntry* defaultXex = FindRootFile(volume, "Default.xex");
  const IsoFileEntry* mainXex = FindRootFile(volume, "QZ7.Main.xex");
  if (!defaultXex || !mainXex) {
    result.message = Utf8ToWide("Das ist nicht Hollowmere (Default.xex/QZ7.Main.xex fehlen).");
    return result;
  }
  // The listing says the sizes; an image declaring others (4 GiB, say) is not read.
  if (defaultXex->size != expected.defaultXex.size || mainXex->size != expected.mainXex.size) {
    result.message = Utf8ToWide(kOtherRelease);
    return result;
  }
  Win32FileSource image(imagePath);
  if (!image.IsOpen()) {
    result.message = Utf8ToWide(IsoOpenMessage(IsoOpenStatus::CannotOpen));
    return result;
  }
  result.defaultXexDigest = HashIsoRangeSha256(image.handle(), defaultXex->offset, defaultXex->size, cancelRequested);
  result.mainXexDigest = HashIsoRangeSha256(image.handle(), mainXex->offset, mainXex->size, cancelRequested);
  if (Cancelled(cancelRequested)) {
    result.message = Utf8ToWide(IsoOpenMessage(IsoOpenStatus::Cancelled));
    return result;
  }
  result.supported = MatchesDigest(result.defaultXexDigest, expected.defaultXex.digest) &&
                     MatchesDigest(result.mainXexDigest, expected.mainXex.digest);
  result.message = Utf8ToWide(result.supported ? "Unterstützte Version erkannt (Europa, En/De/It)." : kOtherRelease);
  return result;
}
