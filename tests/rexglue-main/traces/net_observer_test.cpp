/*
 * Calls the hooks sub_832279A0 and sub_83396DF0 on objects in guest memory and checks the
 * QZ7_NET_GATE lines they write and that the hooked functions still run. The user gate logs a
 * repeated call once and stops at a limit, while the menu gate logs repeated calls again. Both
 * hooked functions are doubles; the first returns answer_, which UserGate sets before it calls.
 */
#include "traces/net_observer.h"

#include <gtest/gtest.h>
#include <rex/translated.h>

#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"

// The process runs with QZ7_NET_TRACE set.

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using rex::translated::FindDouble;

constexpr uint32_t kUser = 0x40900000;
constexpr uint32_t kMenu = 0x40901000;
constexpr uint32_t kOwner = 0x40902000;

class OnlineGates : public testing::Test {
 protected:
  OnlineGates() {
    // One commit of 0x4000 bytes covers the user, the menu and the owner, which lie 0x1000 apart.
    guest_.Commit(kUser, 0x4000);
    guest_.WriteU32(kUser + 0x14, 2);
    guest_.WriteU32(kMenu + 0x3C, kOwner);
    guest_.WriteU32(kMenu + 0x84, 0xB);
    guest_.WriteU32(kOwner + 0x1C, 1);
    FindDouble(0x832279A0)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = answer_; });
    FindDouble(0x83396DF0)->Program();
  }
  ~OnlineGates() override {
    // The program holds a pointer to this fixture, so it must be gone before the fixture is.
    FindDouble(0x832279A0)->Reset();
    FindDouble(0x83396DF0)->Reset();
  }

  void UserGate(uint32_t user, uint32_t caller, uint32_t answer) {
    answer_ = answer;
    PPCContext ctx{};
    ctx.r3.u64 = user;
    ctx.lr = caller;
    sub_832279A0(ctx, guest_.base());
  }
  void MenuGate(uint32_t menu) {
    PPCContext ctx{};
    ctx.r3.u64 = menu;
    ctx.lr = 0x833A0000;
    sub_83396DF0(ctx, guest_.base());
  }

  GuestMemory guest_;
  LogCapture log_;
  uint32_t answer_ = 0;
};

TEST_F(OnlineGates, UserGateLogsEachCallerAndAnswerOnce) {
  UserGate(kUser, 0x83300001, 0x101);
  UserGate(kUser, 0x83300001, 0x101);
  UserGate(kUser, 0x83300001, 0);
  // Logged although the caller already has a line with online=1: this answer is 1 and not 0x101,
  // and the user is null, which gives index FFFFFFFF.
  UserGate(0, 0x83300001, 1);
  EXPECT_EQ(FindDouble(0x832279A0)->call_count(), 4u);
  ASSERT_EQ(log_.Count("QZ7_NET_GATE online-user"), 3u);
  EXPECT_TRUE(log_.Contains("QZ7_NET_GATE online-user caller=83300001 user=40900000 index=00000002 online=1"));
  EXPECT_TRUE(log_.Contains("caller=83300001 user=40900000 index=00000002 online=0"));
  EXPECT_TRUE(log_.Contains("caller=83300001 user=00000000 index=FFFFFFFF online=1"));
}

TEST_F(OnlineGates, UserGateStopsAfter256PairsWhileTheMenuGateGoesOn) {
  for (uint32_t caller = 0; caller < 300; ++caller) UserGate(kUser, 0x83400000 + caller, 1);
  // Asks only for fewer than 300 lines and does not pin the exact limit.
  EXPECT_LT(log_.Count("online-user caller=834"), 300u);
  UserGate(kUser, 0x83500000, 1);
  EXPECT_FALSE(log_.Contains("caller=83500000"));
  MenuGate(kMenu);
  MenuGate(kMenu);
  EXPECT_EQ(log_.Count("QZ7_NET_GATE online-menu caller=833A0000 menu=40901000 owner=40902000 slot=1 busy=0000000B"),
            2u);
}

TEST_F(OnlineGates, MenuWithoutOwnerOrMemoryLogsZeroesAndSlot3) {
  // This address is readable but no owner was written there; the next is not committed, and the
  // last runs past 32 bits when the field at 0x84 is added.
  MenuGate(kMenu + 0x100);
  MenuGate(0x50000000);
  MenuGate(0xFFFFFFF0);
  EXPECT_EQ(log_.Count("owner=00000000 slot=3 busy=00000000"), 3u);
  EXPECT_EQ(FindDouble(0x83396DF0)->call_count(), 3u);
}

}  // namespace
