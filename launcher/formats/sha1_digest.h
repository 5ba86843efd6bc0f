#pragma once

#include <array>
#include <cstddef>
#include <span>

// SHA-1, as the content package's hash tables hold it (Nettle's, see
// cmake/deps/nettle).
using Sha1Digest = std::array<std::byte, 20>;

Sha1Digest Sha1(std::span<const std::byte> bytes);
