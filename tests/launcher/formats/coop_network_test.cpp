/*
 * Checks the address helpers for co-op play: which adapter addresses are offered, which host text
 * is accepted, and which networks are allowed for an address. They work on plain values and
 * strings, so the tests need no real adapter or socket.
 */
#include "formats/coop_network.h"

#include <gtest/gtest.h>

namespace {

using Addresses = std::vector<std::string>;

TEST(UsableIpv4Addresses, KeepsPlatformOrderAndDropsDownLoopBackAndLinkLocal) {
  const std::vector<AdapterIpv4Addresses> adapters = {
      {true, {{192, 168, 1, 23}, {10, 0, 0, 5}}},
      {false, {{192, 168, 2, 1}}},
      {true, {{127, 0, 0, 1}, {127, 5, 6, 7}}},
      {true, {{169, 254, 3, 4}, {169, 10, 0, 1}, {254, 169, 0, 0}}},
      {true, {}},
      {true, {{0, 0, 0, 0}, {255, 255, 255, 255}, {10, 0, 0, 5}}},
  };
  EXPECT_EQ(UsableIpv4Addresses(adapters), (Addresses{"192.168.1.23", "10.0.0.5", "169.10.0.1", "254.169.0.0",
                                                       "0.0.0.0", "255.255.255.255", "10.0.0.5"}));
  EXPECT_TRUE(UsableIpv4Addresses({}).empty());
}

TEST(CoopHostAddress, AcceptsOnlyDottedQuads) {
  struct Case {
    const char* hostIp;
    const char* expected;
  };
  // Accepted text comes back unchanged, leading zeros included. Anything else, such as an octet
  // above 255 or text after the quad, gives the loopback address.
  const Case cases[] = {
      {"192.168.1.23", "192.168.1.23"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.001.002.003", "010.001.002.003"},
      {"", "127.0.0.1"},
      {"1.2.3.4 --seconds 0", "127.0.0.1"},
      {"1.2.3.4\"", "127.0.0.1"},
      {" 1.2.3.4", "127.0.0.1"},
      {"1.2.3", "127.0.0.1"},
      {"1.2.3.4.5", "127.0.0.1"},
      {"1.2.3.", "127.0.0.1"},
      {"1..3.4", "127.0.0.1"},
      {"256.1.1.1", "127.0.0.1"},
      {"1.2.3.1000", "127.0.0.1"},
      {"+1.2.3.4", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"fe80::1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CoopHostAddress(c.hostIp), c.expected) << '"' << c.hostIp << '"';
  }
}

TEST(CoopAllowedNetworks, StartsWithTheAddressesOwnNetwork) {
  EXPECT_EQ(CoopAllowedNetworks("192.168.1.23"), "192.168.1.0/24,25.0.0.0/8,100.64.0.0/10,127.0.0.0/8");
  EXPECT_EQ(CoopAllowedNetworks("127.0.0.1"), "127.0.0.0/24,25.0.0.0/8,100.64.0.0/10,127.0.0.0/8");
  // The first network is the text before the last dot plus ".0/24", so text without a dot is used
  // whole and is not rejected here.
  EXPECT_EQ(CoopAllowedNetworks("nodots"), "nodots.0/24,25.0.0.0/8,100.64.0.0/10,127.0.0.0/8");
}

}  // namespace
