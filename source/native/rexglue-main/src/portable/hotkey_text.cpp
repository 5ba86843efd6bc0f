/*
 * Finds one hotkey's string in JSON text by plain substring search and turns key names into
 * virtual-key codes. An extracted value keeps its case, while ParseKeyName matches capitals only,
 * so a value goes through UpperAscii between the two. Missing parts give an empty string, and an
 * unknown name gives 0.
 */
#include "portable/hotkey_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

constexpr size_t kMissing = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading digits as a number, atoi-like, saturating above 1000 instead of overflowing.
uint32_t LeadingNumber(std::string_view digits) {
  uint32_t number = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) break;
    // The clamp runs at each digit, so the product never exceeds 10009 and cannot overflow;
    // "99999" stays at 1000.
    number = std::min<uint32_t>(number * 10 + static_cast<uint32_t>(c - '0'), 1000);
  }
  return number;
}

constexpr std::array<std::pair<std::string_view, uint32_t>, 13> kNamedKeys{{
    {"INSERT", 45},
    {"DELETE", 46},
    {"PAGEUP", 33},
    {"PAGEDOWN", 34},
    {"RETURN", 13},
    {"ENTER", 13},
    {"END", 35},
    {"HOME", 36},
    {"TAB", 9},
    {"PAUSE", 19},
    {"SPACE", 32},
    {"BACKSPACE", 8},
    {"SCROLLLOCK", 145},
}};

}  // namespace

std::string ExtractHotkeyValue(std::string_view text, std::string_view name) {
  if (text.size() <= 8) return {};
  const size_t hotkeys = text.find("\"hotkeys\"");
  if (hotkeys == kMissing) return {};
  const size_t open = text.find('{', hotkeys);
  const size_t close = text.find('}', hotkeys);
  if (open == kMissing || close == kMissing || close < open) return {};
  const std::string_view section = text.substr(open, close - open);
  const size_t key = section.find("\"" + std::string(name) + "\"");
  if (key == kMissing) return {};
  const size_t colon = section.find(':', key);
  if (colon == kMissing) return {};
  const size_t first_quote = section.find('"', colon);
  if (first_quote == kMissing) return {};
  // The value ends at the next quote; backslash escapes are not interpreted.
  const size_t second_quote = section.find('"', first_quote + 1);
  if (second_quote == kMissing) return {};
  return std::string(section.substr(first_quote + 1, second_quote - first_quote - 1));
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

uint32_t ParseKeyName(std::string_view name) {
  if (name.size() == 1 && (IsDigit(name[0]) || (name[0] >= 'A' && name[0] <= 'Z'))) {
    // Digits and capitals have their ASCII code as key code: "A" gives 65. A lone "F" ends here
    // too, as 70.
    return static_cast<uint8_t>(name[0]);
  }
  if (name.size() >= 2 && name[0] == 'F' && IsDigit(name[1])) {
    const uint32_t number = LeadingNumber(name.substr(1));
    // F1 gives 112 and F24 gives 135; F25 falls through and ends as 0.
    if (number >= 1 && number <= 24) return 111 + number;
  }
  if (name.size() == 7 && name.starts_with("NUMPAD") && IsDigit(name[6])) {
    return 0x60 + static_cast<uint32_t>(name[6] - '0');
  }
  for (const auto& [key, code] : kNamedKeys) {
    if (key == name) return code;
  }
  return 0;
}
