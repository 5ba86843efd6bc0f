#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Address rules of network co-op, apart from the platform's adapter list.

// One network adapter as the platform lists it: whether it is up, and its unicast IPv4
// addresses (a.b.c.d as four bytes) in the platform's order.
struct AdapterIpv4Addresses {
  bool up = false;
  std::vector<std::array<uint8_t, 4>> unicast;
};

// The dotted texts of the addresses of adapters that are up, in order, without loop-back
// (127.x.y.z) and link-local (169.254.x.y) ones; not sorted, not de-duplicated.
std::vector<std::string> UsableIpv4Addresses(const std::vector<AdapterIpv4Addresses>& adapters);

// Four decimal numbers of one to three digits, each at most 255, joined by dots.
bool IsDottedQuadIpv4(std::string_view text);

// The address the co-op server binds to and announces: `hostIp` when it is a dotted-quad
// address, else "127.0.0.1".
std::string CoopHostAddress(std::string_view hostIp);

// The address's /24 network (its text up to the last dot, or the whole text without
// one, followed by ".0/24"), then 25.0.0.0/8, 100.64.0.0/10 and 127.0.0.0/8.
std::string CoopAllowedNetworks(std::string_view hostAddress);
