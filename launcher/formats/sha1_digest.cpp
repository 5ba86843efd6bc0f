#include "sha1_digest.h"

#include <nettle/sha1.h>

Sha1Digest Sha1(std::span<const std::byte> bytes) {
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  Sha1Digest digest;
  sha1_digest(&context, digest.size(), reinterpret_cast<uint8_t*>(digest.data()));
  return digest;
}
