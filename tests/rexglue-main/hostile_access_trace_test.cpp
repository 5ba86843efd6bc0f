#include <gtest/gtest.h>

#include "fixtures/access_tracer.h"
#include "fixtures/hook_fakes.h"
#include "rexglue-main/hostile_guest_data.h"

// Every hook of the hostile-data test, and the module threads its switches start, touch
// guest memory only through the toolkit's non-faulting accesses: the test's guest pages
// are no-access while the hooks and the threads run, each access is served for one
// instruction (fixtures::AccessTracer), so they read their real data and go down their
// real paths, and every access that is not a non-faulting one is named. Run once without
// switches and once with all of them.

namespace {

using fixtures::AccessTracer;
using fixtures::FakeSleep;
using fixtures::FakeThreads;
using hostile::Hook;
using hostile::Hooks;

constexpr int kRounds = 24;
constexpr int kThreadPassEvery = 8;  // rounds between the unlock thread's passes

// The module threads of the switches and the sleep each waits at between its passes.
constexpr const char* kUnlockMissions = "QZ7_UNLOCK_MISSIONS";
constexpr const char* kUnlockScan = "QZ7_UNLOCK";

class TracedHooks : public hostile::BrokenObjects {
 protected:
  TracedHooks() : tracer_(guest_) {
    using hostile::kBoundary, hostile::kGarbage, hostile::kGarbageSize, hostile::kObjects, hostile::kObjectsSize;
    for (const auto& [begin, size] : {std::pair<uint32_t, uint32_t>{kGarbage, kGarbageSize},
                                      {kBoundary, 0x2000},
                                      {kObjects, kObjectsSize},
                                      {0x82A60000, 0x10000},
                                      {0x84080000, 0x10000},
                                      {0x84130000, 0x80000},
                                      {fixtures::GuestMemory::kStackTop - fixtures::GuestMemory::kStackBytes,
                                       fixtures::GuestMemory::kStackBytes}}) {
      tracer_.Add(begin, size);
    }
  }
  ~TracedHooks() override { SetScavengeScope({}); }

  // The modes the hooks decide by, a word broken now and then, and the registers of the
  // round: garbage, or the well-formed objects in r3 to r5.
  PPCContext Round(int round) {
    BravoMode.store(random_() % 2);
    ScavengeCustomizeActive.store(random_() % 2 == 0);
    SetScavengeScope({random_() % 3 == 0, 0});
    if (round % 8 == 0) {  // an aim trace burst: recording, then ended and dumped at once
      AimBurstDeadline.store(fixtures::ManualClock::Now() + (round % 16 == 0 ? 1'000'000 : 0));
      AimBurstOn.store(true);
    }
    if (round % 2 == 1) BreakAWord();
    PPCContext ctx = Context();
    if (round % 2 == 1) {
      ctx.r3.u64 = Candidate();
      ctx.r4.u64 = Candidate();
      ctx.r5.u64 = Candidate();
    }
    return ctx;
  }

  void CallEveryHook(const PPCContext& ctx) {
    for (const Hook& hook : Hooks()) {
      PPCContext copy = ctx;
      AccessTracer::Running(hook.name);
      hook.function(copy, guest_.base());
    }
    AccessTracer::Running(nullptr);
  }

  // One pass of each unlock thread that the switches started, which has ended when the
  // thread waits at its next sleep (or has returned).
  void RunTheUnlockThreads(int round) {
    if (qz7::EnvPresent(L"QZ7_UNLOCK_MISSIONS") && round % kThreadPassEvery == 0) {
      const uint64_t sleeps = FakeSleep::Started(kUnlockMissions);
      FakeSleep::Allow(kUnlockMissions, 1);
      ASSERT_TRUE(FakeSleep::AwaitStarted(kUnlockMissions, sleeps + 1));
    }
    if (qz7::EnvPresent(L"QZ7_UNLOCK_DUMP") && round == 0) {
      FakeSleep::Allow(kUnlockScan, 1);
      ASSERT_TRUE(FakeThreads::AwaitFinished(kUnlockScan, 1));
    }
  }

  AccessTracer tracer_;
};

TEST_F(TracedHooks, EveryGuestAccessOfTheHooksAndTheModuleThreadsIsANonFaultingOne) {
  SettleTheUnlockThreads();
  for (int round = 0; round < kRounds; ++round) {
    const PPCContext ctx = Round(round);
    tracer_.Close();
    CallEveryHook(ctx);
    RunTheUnlockThreads(round);
    tracer_.Open();
    if (HasFatalFailure()) return;
  }
  AimBurstOn.store(false);
  EXPECT_GT(tracer_.served(), 0u);
  if (qz7::EnvPresent(L"QZ7_UNLOCK_MISSIONS")) {
    EXPECT_GT(tracer_.served_elsewhere(), 0u);
  }
  std::string named;
  for (const AccessTracer::Unmarked& access : tracer_.unmarked()) named += fixtures::Describe(access) + "\n";
  EXPECT_TRUE(named.empty()) << named;
  std::printf("%llu guest accesses served, %llu of them on module threads\n",
              static_cast<unsigned long long>(tracer_.served()),
              static_cast<unsigned long long>(tracer_.served_elsewhere()));
}

}  // namespace
