#include <gtest/gtest.h>
#include <rex/translated.h>

#include "rexglue-main/hostile_guest_data.h"

// Every hook of the character-look, progression and role-swap layers on registers and
// guest memory that make no sense: each calls its translation once (a player-1 lookup
// may ask again), leaves the thread's scavenge scope as it found it and changes no guest
// byte but by the writes it makes by design. Run once without switches and once with all
// of them.

namespace {

using hostile::BrokenObjects;
using hostile::Hook;
using hostile::HostileGuestData;
using hostile::Hooks;
using rex::translated::FindDouble;

TEST_F(HostileGuestData, EveryHookCallsItsTranslationOnceAndRestoresTheScavengeScope) {
  SettleTheUnlockThreads();
  for (int round = 0; round < 400; ++round) {
    BravoMode.store(round % 2);
    ScavengeCustomizeActive.store(round % 3 == 0);
    const bool scope = round % 4 == 0;
    SetScavengeScope({scope, 0x40ABC000});
    if (round % 100 == 0) {  // an aim trace burst records for 100 rounds, the next one ends and dumps at once
      AimBurstDeadline.store(fixtures::ManualClock::Now() + (round % 200 == 0 ? 1'000'000 : 0));
      AimBurstOn.store(true);
    }
    const PPCContext ctx = Context();
    snapshot_.Take();
    for (const Hook& hook : Hooks()) {
      ASSERT_NO_FATAL_FAILURE(CallHostile(hook, ctx, round));
      ASSERT_EQ(CurrentScavengeScope().inside, scope) << hook.name;
      ASSERT_EQ(CurrentScavengeScope().soldier, 0x40ABC000u) << hook.name;
    }
  }
  SetScavengeScope({});
  AimBurstOn.store(false);
}

// Replaced only to run through the module's table: the registers pass untouched.
TEST_F(HostileGuestData, PassThroughsCallOnlyTheirTranslation) {
  for (const GuestAddress address : kMenuLightPassThroughs) {
    GuestFunction hook = nullptr;
    for (const GuestFunctionEntry& entry : rex::translated::FunctionTable()) {
      if (entry.guest == address) hook = entry.host;
    }
    ASSERT_NE(hook, nullptr) << std::hex << address;
    FindDouble(address)->Program();
    for (int round = 0; round < 20; ++round) {
      PPCContext ctx = Context();
      const PPCContext given = ctx;
      hook(ctx, guest_.base());
      ASSERT_EQ(FindDouble(address)->call_count(), round + 1u) << std::hex << address;
      const PPCContext seen = FindDouble(address)->calls().back();
      EXPECT_EQ(seen.r3.u64, given.r3.u64);
      EXPECT_EQ(seen.r4.u64, given.r4.u64);
      EXPECT_EQ(seen.lr, given.lr);
    }
    FindDouble(address)->Reset();
  }
}

// Well-formed objects of every kind the hooks read, whose words are then broken one by

TEST_F(BrokenObjects, EveryHookCallsItsTranslationOnceWhileTheObjectsBreak) {
  SettleTheUnlockThreads();
  for (int round = 0; round < 300; ++round) {
    BravoMode.store(random_() % 2);
    ScavengeCustomizeActive.store(random_() % 2 == 0);
    const bool scope = random_() % 3 == 0;
    SetScavengeScope({scope, 0});
    if (round % 2 == 1) BreakAWord();
    PPCContext ctx = Context();
    ctx.r3.u64 = Candidate();
    ctx.r4.u64 = Candidate();
    ctx.r5.u64 = Candidate();
    snapshot_.Take();
    for (const Hook& hook : Hooks()) {
      ASSERT_NO_FATAL_FAILURE(CallHostile(hook, ctx, round));
      ASSERT_EQ(CurrentScavengeScope().inside, scope) << hook.name;
    }
  }
  SetScavengeScope({});
}

// In Bravo mode the look swap's scavenge apply replaces its customize data's group list,
// and its next apply outside Bravo mode puts the list back: writes made by design.
TEST_F(BrokenObjects, TheScavengeApplysGroupListSwapIsAWriteByDesign) {
  if (!qz7::EnvPresent(L"QZ7_LOOK_SWAP")) GTEST_SKIP() << "without the look swap";
  const Hook* apply = nullptr;
  for (const Hook& hook : Hooks()) {
    if (hook.address == 0x8311B0E0) apply = &hook;
  }
  ASSERT_NE(apply, nullptr);
  PPCContext ctx = Context();
  ctx.r3.u64 = scavenge_entity_;
  ctx.r4.u64 = scavenge_argument_;
  const uint32_t groups = guest_.ReadU32(scavenge_data_ + 12);
  snapshot_.Take();
  for (const uint8_t bravo : {1, 0}) {
    SCOPED_TRACE(bravo);
    BravoMode.store(bravo);
    ASSERT_NO_FATAL_FAILURE(CallHostile(*apply, ctx, 0));
    EXPECT_EQ(guest_.ReadU32(scavenge_data_ + 12) != groups, bravo == 1);
  }
}

}  // namespace
