/*
 * Formats the partner's two small profile files, reads unsigned numbers, and tells whether a
 * profile file breaks off within a line. That last check first reduces the bytes to plain
 * characters, then takes the unended last line and tests its form.
 */
#include "partner_settings.h"

#include <limits>

#include "settings_text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text's characters as bytes, for a look at its lines: UTF-16 with its byte-order
// mark unit by unit (a unit beyond ASCII becomes '?'), anything else as it stands.
std::string ProfileFileCharacters(std::string_view bytes) {
  const bool littleEndian = bytes.starts_with("\xFF\xFE");
  if (!littleEndian && !bytes.starts_with("\xFE\xFF")) return std::string(bytes);
  std::string text;
  // Starts behind the two-byte mark; an odd byte at the end makes no full unit and is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned char low = static_cast<unsigned char>(bytes[littleEndian ? i : i + 1]);
    const unsigned char high = static_cast<unsigned char>(bytes[littleEndian ? i + 1 : i]);
    // The high byte must count too: unit 0x013D has the low byte of "=" but must not pass for one.
    text += high == 0 && low < 0x80 ? static_cast<char>(low) : '?';
  }
  return text;
}

// An empty line counts as usable, so a text with nothing after its last line end is not reported
// as cut. A last line "[sta" is not usable, as its bracket never closes.
bool IsUsableProfileLine(std::string_view line) {
  const std::string trimmed = TrimWhitespace(line);
  if (trimmed.empty() || trimmed[0] == ';') return true;
  if (trimmed[0] == '[') return trimmed.find(']') != std::string::npos;
  return HoldsKeyAndValue(trimmed);
}

}  // namespace

std::string FormatPartnerEquipment(const PartnerEquipment& equipment) {
  return "[equipment]\r\nmask=" + std::to_string(equipment.mask) + "\r\ntattoo=" + std::to_string(equipment.tattoo) +
         "\r\noutfit=" + std::to_string(equipment.outfit) + "\r\n";
}

std::string FormatPartnerActiveState(const PartnerActiveState& state) {
  return std::string("[state]\r\nactive=") + (state.active ? "1" : "0") + "\r\nbravo=" + (state.bravo ? "1" : "0") +
         "\r\n";
}

uint32_t ParseUnsignedDecimal(std::string_view text) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    // Returning inside the loop keeps the 64-bit sum from overflowing. It also comes before the
    // sign is applied, so "-5000000000" gives 4294967295 as well.
    if (magnitude > kMax) return static_cast<uint32_t>(kMax);
  }
  const uint32_t value = static_cast<uint32_t>(magnitude);
  // Unsigned subtraction wraps, so "-1" gives 4294967295.
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

bool EndsInCutProfileLine(std::string_view bytes) {
  return !IsUsableProfileLine(UnendedLastLine(SkipByteOrderMarks(ProfileFileCharacters(bytes))));
}
