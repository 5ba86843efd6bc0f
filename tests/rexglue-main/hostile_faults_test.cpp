#include <gtest/gtest.h>
#include <rex/translated.h>

#include <cstdlib>

#include "fixtures/fault_survey.h"
#include "fixtures/given_back_pages.h"
#include "rexglue-main/hostile_guest_data.h"

// Every hook of the hostile-data test while guest pages go away: given back by the game's
// call inside the hook (each translation's double gives back every page of the heap
// windows, which hold whatever the hook read before the call), or given back and taken
// again by another thread while the hooks run, on the seed QZ7_FAULT_SEED. A page given
// back reads as unreadable: no hook may fault. Each test surveys its hooks in child
// processes (fixtures::FaultSurvey), so a failure names every hook that faulted.

namespace {

using fixtures::FaultSurvey;
using hostile::Hook;
using hostile::Hooks;
using rex::translated::FindDouble;

constexpr uint32_t kMostChildren = 16;
constexpr int kGivenBackRounds = 40;
constexpr int kChurnRounds = 60;
constexpr uint64_t kLeastChurnCycles = 200;

uint32_t Seed() {
  const char* seed = std::getenv("QZ7_FAULT_SEED");
  return seed != nullptr ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : hostile::kHostileSeed;
}

// Runs `rounds` in a child of the survey; in the test's own process, runs the survey.
template <typename Rounds>
void Survey(Rounds&& rounds) {
  if (FaultSurvey::InChild()) {
    rounds();
    FaultSurvey::Passed();
    return;
  }
  const FaultSurvey::Result result = FaultSurvey::Run(kMostChildren);
  EXPECT_TRUE(result.clean) << "faults of " << result.faults.size() << " hooks:\n" << fixtures::DescribeSurvey(result);
}

class PagesGivenBack : public hostile::BrokenObjects {
 protected:
  PagesGivenBack() : BrokenObjects(Seed()), pages_(guest_) {
    pages_.Add(hostile::kGarbage, hostile::kGarbageSize);
    pages_.Add(hostile::kBoundary, 0x2000);
    pages_.Add(hostile::kObjects, hostile::kObjectsSize);
  }
  ~PagesGivenBack() override { SetScavengeScope({}); }

  // Every hook the survey has not left out, on a copy of the registers: each calls its
  // translation as often as it may; `after` runs after each.
  template <typename After>
  void CallEveryHook(const PPCContext& ctx, int round, After&& after) {
    for (const Hook& hook : Hooks()) {
      if (FaultSurvey::Skips(hook.address)) continue;
      const uint64_t calls = FindDouble(hook.address)->call_count();
      PPCContext copy = ctx;
      FaultSurvey::Running(hook.name, hook.address);
      hook.function(copy, guest_.base());
      FaultSurvey::Running(nullptr, 0);
      after();
      const uint64_t made = FindDouble(hook.address)->call_count() - calls;
      ASSERT_TRUE(made >= hook.fewest_calls && made <= hook.most_calls)
          << hook.name << " round " << round << ": " << made;
    }
  }

  fixtures::GivenBackPages pages_;
};

TEST_F(PagesGivenBack, NoHookFaultsWhenItsGameCallGivesBackWhatItRead) {
  Survey([&] {
    SettleTheUnlockThreads();
    for (const Hook& hook : Hooks()) {
      FindDouble(hook.address)->Program([this](PPCContext&, uint8_t*) { pages_.GiveBackAll(); });
    }
    for (int round = 0; round < kGivenBackRounds; ++round) {
      ASSERT_NO_FATAL_FAILURE(CallEveryHook(Round(round), round, [&] { pages_.TakeAllAgain(); }));
    }
  });
}

TEST_F(PagesGivenBack, NoHookFaultsWhileAnotherThreadGivesPagesBackAndTakesThemAgain) {
  Survey([&] {
    SettleTheUnlockThreads();
    fixtures::PageChurn churn(pages_, Seed());
    for (int round = 0; round < kChurnRounds || churn.cycles() < kLeastChurnCycles; ++round) {
      ASSERT_NO_FATAL_FAILURE(CallEveryHook(Round(round), round, [] {}));
    }
  });
}

}  // namespace
