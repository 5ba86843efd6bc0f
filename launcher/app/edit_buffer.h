#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

// Puts at most N - 1 bytes of `text` into a page's edit buffer and ends it with a 0 byte.
template <size_t N>
void SetEditBuffer(char (&buffer)[N], std::string_view text) {
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}
