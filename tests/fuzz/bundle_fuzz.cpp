// Bundle scan: every resource found lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& [name, ref] : ScanBundleResources({data, size})) {
    if (ref.position % 16 != 0 || ref.position > size || ref.size > size - ref.position) std::abort();
    if (name.size() > kBundleMaxNameLength) std::abort();
  }
  return 0;
}
