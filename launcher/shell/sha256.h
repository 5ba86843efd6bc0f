#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// A SHA-256 computed on a thread of its own, so that the caller does not wait for it:
// Update hands over a copy of the bytes. The thread ends with FinishHex or the object.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void Update(std::span<const std::byte> bytes);
  // Waits for every byte handed over; the digest as Sha256::FinishHex gives it.
  std::optional<std::string> FinishHex();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::byte>> chunks_;
  bool finished_ = false;
  std::optional<std::string> hex_;
  std::thread thread_;  // last: it starts once the members above exist
};
