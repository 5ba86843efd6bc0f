/*
 * Hashes bytes fed in pieces, either on the calling thread or through a queue that a worker thread
 * drains. The worker owns its Sha256; the queue, the end flag and the result are shared with the
 * caller under one mutex. Update calls come first, then FinishHex, which joins the worker, so a
 * chunk queued after that is not hashed.
 */
#include "sha256.h"

Sha256::Sha256() {
  if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    algorithm_ = nullptr;
    return;
  }
  if (BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) hash_ = nullptr;
}

Sha256::~Sha256() {
  if (hash_) BCryptDestroyHash(hash_);
  if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
}

bool Sha256::Update(std::span<const std::byte> bytes) {
  auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
  return ok() && BCryptHashData(hash_, data, static_cast<ULONG>(bytes.size()), 0) == 0;
}

std::optional<std::string> Sha256::FinishHex() {
  unsigned char digest[32];
  if (!ok() || BCryptFinishHash(hash_, digest, sizeof digest, 0) != 0) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // High nibble first: 0xA7 gives "a", then "7".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

BackgroundSha256::BackgroundSha256() : thread_([this] { Run(); }) {}

// Destroying a std::thread that is still joinable ends the program, so the worker is joined here
// unless FinishHex already did it.
BackgroundSha256::~BackgroundSha256() { FinishHex(); }

void BackgroundSha256::Update(std::span<const std::byte> bytes) {
  {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(bytes.begin(), bytes.end());
  }
  wake_.notify_one();
}

std::optional<std::string> BackgroundSha256::FinishHex() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  return hex_;
}

void BackgroundSha256::Run() {
  Sha256 sha;
  bool ok = sha.ok();
  for (;;) {
    std::vector<std::byte> chunk;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return finished_ || !chunks_.empty(); });
      // Tested after the wait, so chunks still queued when finished_ is set are hashed before the
      // loop ends.
      if (chunks_.empty()) break;
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
    }
    // Runs without the lock, so Update can queue more meanwhile. After a failure chunks are still
    // taken out but no longer hashed.
    ok = ok && sha.Update(chunk);
  }
  std::optional<std::string> hex = ok ? sha.FinishHex() : std::nullopt;
  std::lock_guard lock(mutex_);
  hex_ = std::move(hex);
}
