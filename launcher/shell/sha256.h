#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <optional>
#include <span>
#include <string>

// One SHA-256 computation through BCrypt; every handle is released with the object.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return hash_ != nullptr; }
  bool Update(std::span<const std::byte> bytes);
  // The digest as 64 lower-case hex characters; the object is spent afterwards.
  std::optional<std::string> FinishHex();

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};
