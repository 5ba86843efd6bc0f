/*
 * Turns adapter lists and typed addresses into the text used for co-op hosting. The dotted-quad
 * check decides whether a given host address is kept or loop-back takes its place; the network
 * list is cut from address text without checking it.
 */
#include "coop_network.h"

namespace {

bool IsAddressPart(std::string_view part) {
  // Three digits at most keep the value below 1000, so it cannot overflow; leading zeros such as
  // "007" pass.
  if (part.empty() || part.size() > 3) return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 255;
}

std::string DottedText(const std::array<uint8_t, 4>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) +
         "." + std::to_string(address[3]);
}

}  // namespace

std::vector<std::string> UsableIpv4Addresses(const std::vector<AdapterIpv4Addresses>& adapters) {
  std::vector<std::string> texts;
  for (const AdapterIpv4Addresses& adapter : adapters) {
    if (!adapter.up) continue;
    for (const std::array<uint8_t, 4>& address : adapter.unicast) {
      const bool loopBack = address[0] == 127;
      const bool linkLocal = address[0] == 169 && address[1] == 254;
      if (!loopBack && !linkLocal) texts.push_back(DottedText(address));
    }
  }
  return texts;
}

bool IsDottedQuadIpv4(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos || !IsAddressPart(text.substr(0, dot))) return false;
    text.remove_prefix(dot + 1);
  }
  // The rest must be one plain number: for "1.2.3.4.5" it is "4.5", whose dot is refused.
  return IsAddressPart(text);
}

std::string CoopHostAddress(std::string_view hostIp) {
  return IsDottedQuadIpv4(hostIp) ? std::string(hostIp) : std::string("127.0.0.1");
}

std::string CoopAllowedNetworks(std::string_view hostAddress) {
  const std::string_view prefix = hostAddress.substr(0, hostAddress.rfind('.'));
  return std::string(prefix) + ".0/24,25.0.0.0/8,100.64.0.0/10,127.0.0.0/8";
}
