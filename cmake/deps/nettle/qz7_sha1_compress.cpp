// Nettle's SHA-1 compression, chosen once by the processor: the SHA extensions' where it
// has them, Nettle's portable C one otherwise.
#include <cpuid.h>

#include <cstdint>

extern "C" {
void _nettle_sha1_compress_c(uint32_t* state, const uint8_t* input);
void _nettle_sha1_compress_sha_ni(uint32_t* state, const uint8_t* input);
}

namespace {

using Compress = void (*)(uint32_t*, const uint8_t*);

bool HasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA) != 0;
}

}  // namespace

extern "C" void nettle_sha1_compress(uint32_t* state, const uint8_t* input) {
  static const Compress compress = HasShaExtensions() ? _nettle_sha1_compress_sha_ni : _nettle_sha1_compress_c;
  compress(state, input);
}
