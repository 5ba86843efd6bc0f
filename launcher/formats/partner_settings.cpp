#include "partner_settings.h"

#include <limits>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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
    if (magnitude > kMax) return static_cast<uint32_t>(kMax);
  }
  const uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - value) : value;
}
