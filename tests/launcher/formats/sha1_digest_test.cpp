/*
 * Compares Sha1 with known digests, then runs the two Nettle compression functions side by side on
 * the same blocks. The second test calls the library's internal symbols directly, so it covers
 * both paths whichever one Sha1 itself takes.
 */
#include "formats/sha1_digest.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

extern "C" {
void _nettle_sha1_compress_c(uint32_t* state, const uint8_t* input);
void _nettle_sha1_compress_sha_ni(uint32_t* state, const uint8_t* input);
}

namespace {

std::string Hex(const Sha1Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::byte b : digest) {
    hex += kHex[std::to_integer<int>(b) >> 4];
    hex += kHex[std::to_integer<int>(b) & 15];
  }
  return hex;
}

std::string HexOf(std::string_view text) { return Hex(Sha1(std::as_bytes(std::span(text)))); }

// FIPS 180 examples, and lengths on both sides of the padding's block boundary.
TEST(Sha1, GivesTheStandardDigests) {
  EXPECT_EQ(HexOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HexOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // These 56 bytes leave no room for the padding byte and the 8-byte length in a 64-byte block (56
  // + 1 + 8 = 65), so a second block is needed.
  EXPECT_EQ(HexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(HexOf(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(HexOf(std::string(4096, '\0')), "1ceaf73df40e531df3bfb26b4fb7cd95fb7bff1d");
}

bool HasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA) != 0;
}

// Processors without the SHA extensions take the C compression: both give the same states.
TEST(Sha1, BothCompressionsAgree) {
  // Executing the SHA instructions on a processor without them would end the process, so this
  // check must come before the first call.
  if (!HasShaExtensions()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937 random(7);
  uint32_t c[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint32_t shaNi[5];
  std::memcpy(shaNi, c, sizeof c);
  uint8_t block[64];
  // Each state feeds the next block, so a single difference would spread; the assertion stops at
  // the first block that differs.
  for (int i = 0; i < 4096; ++i) {
    for (uint8_t& b : block) b = static_cast<uint8_t>(random());
    _nettle_sha1_compress_c(c, block);
    _nettle_sha1_compress_sha_ni(shaNi, block);
    ASSERT_EQ(std::memcmp(c, shaNi, sizeof c), 0) << "block " << i;
  }
}

}  // namespace
