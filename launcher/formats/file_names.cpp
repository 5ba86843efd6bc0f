/*
 * Checks single path components against Windows naming rules and tidies pasted paths. Names are
 * judged byte by byte first, then by their ending, then as device names.
 */
#include "file_names.h"

#include <array>

#include "settings_text.h"

namespace {

bool IsRefusedByte(unsigned char c) {
  // Bytes from 0x80 up pass, so UTF-8 names are accepted.
  if (c < 0x20 || c == 0x7F) return true;
  constexpr std::string_view kRefused = "/\\:<>\"|?*";
  return kRefused.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDeviceName(std::string_view name) {
  // The device test looks at the part before the first dot, ignoring trailing blanks.
  std::string stem = AsciiLower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view device : kPlain) {
    if (stem == device) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    return stem[3] >= '0' && stem[3] <= '9';
  }
  return false;
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (IsRefusedByte(static_cast<unsigned char>(c))) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsDeviceName(name);
}

std::string TrimPastedPath(std::string_view text) {
  std::string path = TrimWhitespace(text);
  if (path.starts_with('"')) path.erase(0, 1);
  if (path.ends_with('"')) path.pop_back();
  // Trims again because blanks may have stood inside the quotes.
  return TrimWhitespace(path);
}
