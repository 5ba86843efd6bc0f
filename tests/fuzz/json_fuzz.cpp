// JSON reader over arbitrary bytes; whatever parses must format to a stable text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  std::string error;
  if (!ParseJson(text, value, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const std::string formatted = FormatJson(value, 0);
  JsonValue reread;
  if (!ParseJson(formatted, reread) || FormatJson(reread, 0) != formatted) __builtin_trap();
  return 0;
}
