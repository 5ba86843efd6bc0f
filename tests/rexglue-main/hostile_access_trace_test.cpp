#include <gtest/gtest.h>
#include <rex/memory.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/access_tracer.h"
#include "fixtures/given_back_pages.h"
#include "fixtures/hook_fakes.h"
#include "toolkit/hook_toolkit.h"
#include "rexglue-main/hostile_guest_data.h"

// Every hook of the hostile-data test, and the module threads its switches start, touch
// guest memory only through the toolkit's non-faulting accesses: the test's guest pages
// are no-access while the hooks and the threads run, each access is served for one
// instruction (fixtures::AccessTracer), so they read their real data and go down their
// real paths, and every access that is not a non-faulting one is named. Run once without
// switches and once with all of them; in each run every hook's own work (what it guards
// with GuardHookWork) has to make guest accesses, unless its area names it as unreached.
// The translations only count their calls, but in the rounds of a staged call that says
// what the game's code does (its GameEffect).

namespace {

using fixtures::AccessTracer;
using fixtures::FakeSleep;
using fixtures::FakeThreads;
using hostile::Hook;
using hostile::Hooks;
using hostile::StageArea;
using hostile::StageAreas;

constexpr int kRounds = 600;
constexpr int kGivenBackRounds = 8;
constexpr uint32_t kHookThreads = 4;
constexpr int kThreadRounds = 60;
constexpr int kThreadPassEvery = 4;  // rounds between a module thread's passes

// The module threads that touch guest memory, each waiting at a sleep before each pass
// (until it returns).
constexpr const char* kModuleThreads[] = {"QZ7_HOTKEYS", "QZ7_UNLOCK_MISSIONS", "QZ7_UNLOCK", "QZ7_PARTS",
                                          "QZ7_FPSTEST_SCAN"};

// The tracer on pages of its own: three pages, the middle one read-only, each
// word holding its address, and an uncommitted page after them.
class AccessTracerOnItsPages : public testing::Test {
 protected:
  static constexpr uint32_t kPages = 0x40000000;
  static constexpr uint32_t kReadOnly = kPages + 0x1000;
  static constexpr uint32_t kUncommitted = kPages + 0x3000;

  AccessTracerOnItsPages() : tracer_(guest_, AccessTracer::Naming::kQuiet) {
    guest_.Commit(kPages, 0x3000);
    for (uint32_t at = kPages; at < kUncommitted; at += 4) guest_.WriteU32(at, at);
    guest_.Protect(kReadOnly, 0x1000, fixtures::PageAccess::kReadOnly);
    tracer_.Add(kPages, 0x4000);
    tracer_.Close();
  }

  uint32_t Plain(uint32_t address) const {
    return __builtin_bswap32(*reinterpret_cast<volatile uint32_t*>(guest_.Host(address)));
  }

  fixtures::GuestMemory guest_;
  AccessTracer tracer_;
};

TEST_F(AccessTracerOnItsPages, ServesTheNonFaultingAccessesWithTheRealBytesAndNamesNone) {
  uint8_t* base = guest_.base();
  EXPECT_EQ(ReadGuestWord(base, kPages + 0x10), kPages + 0x10);
  EXPECT_EQ(ReadGuestWord(base, kReadOnly + 0x20), kReadOnly + 0x20);
  EXPECT_EQ(ReadGuestWord(base, kUncommitted), std::nullopt);  // left to the toolkit's handler
  uint32_t words[0x800];  // across all three pages
  ASSERT_TRUE(qz7::CopyGuestBytes(base, kPages + 0x800, words, sizeof(words)));
  EXPECT_EQ(__builtin_bswap32(words[0]), kPages + 0x800);
  EXPECT_EQ(__builtin_bswap32(words[std::size(words) - 1]), kPages + 0x800 + 4 * (std::size(words) - 1));
  EXPECT_TRUE(StoreGuestWord(base, kPages + 0x2000, 7));
  EXPECT_FALSE(StoreGuestWord(base, kReadOnly, 7));  // refused by the page itself
  // The region tests see the pages as they were.
  EXPECT_TRUE(IsGuestRangeReadable(base, kReadOnly, 0x1000));
  EXPECT_TRUE(IsGuestRangeWritable(base, kPages + 0x2000, 0x1000));
  EXPECT_FALSE(IsGuestRangeWritable(base, kReadOnly, 4));
  // So do the runtime's heaps, whose range queries some hooks make.
  const rex::memory::BaseHeap& heap = *guest_.memory().LookupHeap(kPages);
  EXPECT_EQ(heap.QueryRangeAccess(kReadOnly, kReadOnly + 0xFFF), rex::memory::kAccessRead);
  EXPECT_EQ(heap.QueryRangeAccess(kPages, kReadOnly - 1), rex::memory::kAccessRead | rex::memory::kAccessWrite);
  EXPECT_EQ(heap.QueryRangeAccess(kPages + 0x2000, kUncommitted), 0u);
  EXPECT_TRUE(tracer_.unmarked().empty()) << fixtures::Describe(tracer_.unmarked().front());
  tracer_.Open();
  EXPECT_EQ(guest_.ReadU32(kPages + 0x2000), 7u);
  EXPECT_EQ(guest_.ReadU32(kReadOnly), kReadOnly);
}

TEST_F(AccessTracerOnItsPages, NamesEachPlainAccessOnceAndServesIt) {
  AccessTracer::Running("plain reader");
  uint32_t read = 0;
  for (const uint32_t address : {kPages + 0x10, kReadOnly + 0x10, kPages + 0x2000}) read ^= Plain(address);
  AccessTracer::Running(nullptr);
  EXPECT_EQ(read, (kPages + 0x10) ^ (kReadOnly + 0x10) ^ (kPages + 0x2000));
  *reinterpret_cast<volatile uint32_t*>(guest_.Host(kPages + 0x2004)) = 0x01020304;
  const std::vector<AccessTracer::Unmarked> named = tracer_.unmarked();
  ASSERT_EQ(named.size(), 2u);  // the reader's instruction once, then the store
  EXPECT_EQ(named[0].guest, kPages + 0x10);
  EXPECT_STREQ(named[0].hook, "plain reader");
  EXPECT_FALSE(named[0].write);
  EXPECT_EQ(named[1].guest, kPages + 0x2004);
  EXPECT_TRUE(named[1].write);
  EXPECT_EQ(named[1].hook, nullptr);
  EXPECT_NE(fixtures::Describe(named[0]).find("Plain"), std::string::npos) << fixtures::Describe(named[0]);
  tracer_.Open();
  EXPECT_EQ(guest_.ReadU32(kPages + 0x2004), 0x04030201u);
}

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
                                      {kJobWindowBegin, kJobWindowEnd - kJobWindowBegin},
                                      {fixtures::GuestMemory::kStackTop - fixtures::GuestMemory::kStackBytes,
                                       fixtures::GuestMemory::kStackBytes}}) {
      tracer_.Add(begin, size);
    }
    for (const Hook& hook : Hooks()) {  // tens of thousands of calls: only their count is kept
      rex::translated::FindDouble(hook.address)->Program({}, rex::translated::TranslatedDouble::Recording::kCountOnly);
    }
  }
  ~TracedHooks() override { SetScavengeScope({}); }

  // The round's modes and registers (BrokenObjects::Round), a word broken now and then
  // and an aim trace burst: recording, then ended and dumped at once.
  PPCContext TracedRound(int round) {
    if (round % 8 == 0) {
      AimBurstDeadline.store(fixtures::ManualClock::Now() + (round % 16 == 0 ? 1'000'000 : 0));
      AimBurstOn.store(true);
    }
    if (round % 2 == 1) BreakAWord();
    return Round(round);
  }

  // Each hook, calling its translation as often as it may (the traced accesses change
  // nothing the hook decides by); `after` runs after each.
  template <typename After>
  void CallEveryHook(const PPCContext& ctx, int round, After&& after) {
    for (const Hook& hook : Hooks()) {
      const uint64_t calls = rex::translated::FindDouble(hook.address)->call_count();
      PPCContext copy = ctx;
      CallTraced(hook, copy);
      after();
      const uint64_t made = rex::translated::FindDouble(hook.address)->call_count() - calls;
      ASSERT_TRUE(made >= hook.fewest_calls && made <= hook.most_calls)
          << hook.name << " round " << round << ": " << made;
    }
  }

  // Calls the hook on closed pages; the accesses of the hooks a staged game effect calls
  // inside it count for those.
  void CallTraced(const Hook& hook, PPCContext& ctx) {
    const size_t index = &hook - Hooks().data();
    const char* outer = running_;
    const uint64_t in_work = tracer_.served_in_work();
    const uint64_t here = tracer_.served() - tracer_.served_elsewhere();
    const uint64_t credited_work_before = credited_work_;
    const uint64_t credited_here_before = credited_here_;
    running_ = hook.name;
    AccessTracer::Running(hook.name);
    hook.function(ctx, guest_.base());
    running_ = outer;
    AccessTracer::Running(outer);
    const uint64_t work = tracer_.served_in_work() - in_work - (credited_work_ - credited_work_before);
    const uint64_t all = tracer_.served() - tracer_.served_elsewhere() - here - (credited_here_ - credited_here_before);
    work_accesses_[index] += work;
    hook_accesses_[index] += all;
    credited_work_ += work;
    credited_here_ += all;
  }

  // For the round of a staged call with a game effect, its translation runs the effect:
  // the game's code on open pages, the hooks it calls on closed ones. Returns that translation.
  rex::translated::TranslatedDouble* ProgramGameEffect(int round) {
    const hostile::StagedCall* call = StagedCallOf(round);
    if (call == nullptr || !call->effect.run) return nullptr;
    rex::translated::TranslatedDouble* translation = rex::translated::FindDouble(call->effect.address);
    const hostile::HookCall call_hook = [this](uint32_t address, PPCContext& ctx) {
      const auto hook =
          std::find_if(Hooks().begin(), Hooks().end(), [&](const Hook& each) { return each.address == address; });
      ASSERT_NE(hook, Hooks().end()) << std::hex << address;
      tracer_.Close();
      CallTraced(*hook, ctx);
      tracer_.Open();
    };
    translation->Program(
        [this, run = call->effect.run, call_hook](PPCContext& ctx, uint8_t*) {
          tracer_.Open();
          run(ctx, call_hook);
          tracer_.Close();
        },
        rex::translated::TranslatedDouble::Recording::kCountOnly);
    return translation;
  }

  // A pass of each module thread that runs (every few rounds, and at the last): it waits
  // at a sleep, is let through it and has ended its pass at its next sleep or return.
  void RunTheModuleThreads(int round, bool last) {
    if (round % kThreadPassEvery != 0 && !last) return;
    for (const char* thread : kModuleThreads) {
      if (FakeThreads::Started(thread) == FakeThreads::Finished(thread)) continue;
      ASSERT_TRUE(FakeThreads::AwaitSleepOrEnd(thread, 1)) << thread;
      const uint64_t sleeps = FakeSleep::Started(thread);
      FakeSleep::Allow(thread, 1);
      ASSERT_TRUE(FakeThreads::AwaitSleepOrEnd(thread, sleeps + 1)) << thread;
      ++passes_;
    }
  }

  // Names every unmarked access the tracer saw.
  void ExpectNoUnmarkedAccess() const {
    std::string named;
    for (const AccessTracer::Unmarked& access : tracer_.unmarked()) named += fixtures::Describe(access) + "\n";
    EXPECT_TRUE(named.empty()) << named;
    std::printf("%llu guest accesses served, %llu of them on threads other than the test's; %u module thread passes\n",
                static_cast<unsigned long long>(tracer_.served()),
                static_cast<unsigned long long>(tracer_.served_elsewhere()), passes_);
  }

  // Every hook belongs to one area, and every hook of an area is in the table.
  static void ExpectEachHookInOneArea() {
    for (const Hook& hook : Hooks()) {
      const auto areas = std::count_if(StageAreas().begin(), StageAreas().end(),
                                       [&](const StageArea& area) { return Names(area.hooks, hook.name); });
      EXPECT_EQ(areas, 1) << hook.name;
    }
    for (const StageArea& area : StageAreas()) {
      for (const char* name : area.hooks) {
        EXPECT_TRUE(std::any_of(Hooks().begin(), Hooks().end(),
                                [&](const Hook& hook) { return std::strcmp(hook.name, name) == 0; }))
            << area.name << ": " << name;
      }
    }
  }

  // The hooks whose work made no guest access in this run are exactly the ones their area
  // names as unreached for it; the message names the others, and the names whose work ran.
  void ExpectEveryHooksWorkRan() const {
    const bool switches_on = qz7::EnvPresent(L"QZ7_LOOK_SWAP");  // the first switch of the second run
    std::string never_ran;
    std::string listed_yet_ran;
    for (const StageArea& area : StageAreas()) {
      const std::vector<const char*> unreached = UnreachedIn(area, switches_on);
      std::string area_never_ran;
      uint32_t ran = 0;
      for (const char* name : area.hooks) {
        const bool all_ran = WorkRan(name, Names(area.work_unguarded, name) ? hook_accesses_ : work_accesses_);
        if (all_ran) ++ran;
        if (Names(unreached, name)) {
          if (all_ran) listed_yet_ran += std::string("  ") + area.name + ": " + name + "\n";
        } else if (!all_ran) {
          area_never_ran += std::string(" \"") + name + "\",";
        }
      }
      std::printf("%s: the work of %u of %zu hooks ran, %zu listed as unreached\n", area.name, ran,
                  area.hooks.size(), unreached.size());
      if (!area_never_ran.empty()) never_ran += std::string("  ") + area.name + ":" + area_never_ran + "\n";
    }
    EXPECT_TRUE(never_ran.empty()) << "The work of these hooks never ran (switches " << (switches_on ? "on" : "off")
                                   << "): build the objects they read in hostile_stage_<area>.cpp, or name them there "
                                      "with the reason\n"
                                   << never_ran;
    EXPECT_TRUE(listed_yet_ran.empty()) << "Listed as unreached, yet their work ran (switches "
                                        << (switches_on ? "on" : "off") << "): take them off the list\n"
                                        << listed_yet_ran;
  }

  // Whether every hook of that name (the probe wrappers share one) made accesses of the
  // kind counted.
  static bool WorkRan(const char* name, const std::vector<uint64_t>& accesses) {
    for (size_t i = 0; i < Hooks().size(); ++i) {
      if (std::strcmp(Hooks()[i].name, name) == 0 && accesses[i] == 0) return false;
    }
    return true;
  }

  static std::vector<const char*> UnreachedIn(const StageArea& area, bool switches_on) {
    std::vector<const char*> names;
    for (const hostile::UnreachedHook& hook : area.unreachable) names.push_back(hook.hook);
    if (!switches_on) names.insert(names.end(), area.only_with_switches.begin(), area.only_with_switches.end());
    return names;
  }

  static bool Names(const std::vector<const char*>& names, const char* name) {
    return std::any_of(names.begin(), names.end(), [&](const char* listed) { return std::strcmp(listed, name) == 0; });
  }

  uint32_t passes_ = 0;  // of the module threads, while the pages were no-access
  const char* running_ = nullptr;  // the hook the test's thread runs
  // The accesses counted so far for a hook, in its work and all on the test's thread.
  uint64_t credited_work_ = 0;
  uint64_t credited_here_ = 0;
  // Per hook, the accesses served in its guarded work, and all it made on the test's thread.
  std::vector<uint64_t> work_accesses_ = std::vector<uint64_t>(Hooks().size());
  std::vector<uint64_t> hook_accesses_ = std::vector<uint64_t>(Hooks().size());

  AccessTracer tracer_;
};

TEST_F(TracedHooks, EveryGuestAccessOfTheHooksAndTheModuleThreadsIsANonFaultingOne) {
  SettleTheUnlockThreads();
  qz7::RunLoadSteps();  // the hotkey thread
  for (int round = 0; round < kRounds; ++round) {
    const PPCContext ctx = TracedRound(round);
    rex::translated::TranslatedDouble* effect = ProgramGameEffect(round);
    tracer_.Close();
    CallEveryHook(ctx, round, [] {});
    RunTheModuleThreads(round, round == kRounds - 1);
    tracer_.Open();
    if (effect != nullptr) effect->Program({}, rex::translated::TranslatedDouble::Recording::kCountOnly);
    if (HasFatalFailure()) return;
  }
  AimBurstOn.store(false);
  EXPECT_GT(tracer_.served(), 0u);
  EXPECT_GT(passes_, 0u);
  if (qz7::EnvPresent(L"QZ7_UNLOCK_MISSIONS")) {
    EXPECT_GT(tracer_.served_elsewhere(), 0u);
  }
  ExpectNoUnmarkedAccess();
  ExpectEachHookInOneArea();
  ExpectEveryHooksWorkRan();
}

// The same while four threads call every hook at once, each on registers of its own: the
// hooks' paths when another thread holds what they take.
TEST_F(TracedHooks, EveryGuestAccessOfTheHooksIsANonFaultingOneWhileOtherThreadsCallThemToo) {
  SettleTheUnlockThreads();
  std::vector<PPCContext> contexts;
  for (int round = 0; round < kThreadRounds * static_cast<int>(kHookThreads); ++round) {
    contexts.push_back(TracedRound(round));
  }
  tracer_.Close();
  fixtures::RunOnThreadsAtOnce(kHookThreads, [&](uint32_t index) {
    for (int round = 0; round < kThreadRounds; ++round) {
      for (const Hook& hook : Hooks()) {
        PPCContext copy = contexts[round * kHookThreads + index];
        AccessTracer::Running(hook.name);
        hook.function(copy, guest_.base());
      }
    }
    AccessTracer::Running(nullptr);
  });
  tracer_.Open();
  AimBurstOn.store(false);
  EXPECT_GT(tracer_.served_elsewhere(), 0u);
  ExpectNoUnmarkedAccess();
}

// The same after the game's call inside each hook gives back every page of the heap
// windows, which hold whatever the hook read before the call: the hook then finds them
// gone, and its accesses to the pages still there are traced.
TEST_F(TracedHooks, EveryGuestAccessOfTheHooksIsANonFaultingOneAfterTheirGameCallGivesBackWhatTheyRead) {
  SettleTheUnlockThreads();
  fixtures::GivenBackPages pages(guest_);
  pages.Add(hostile::kGarbage, hostile::kGarbageSize);
  pages.Add(hostile::kBoundary, 0x2000);
  pages.Add(hostile::kObjects, hostile::kObjectsSize);
  for (const Hook& hook : Hooks()) {
    rex::translated::FindDouble(hook.address)
        ->Program(
            [&](PPCContext&, uint8_t*) {
              tracer_.Open();  // the game's own code touches the pages
              pages.GiveBackAll();
              tracer_.Close();
            },
            rex::translated::TranslatedDouble::Recording::kCountOnly);
  }
  for (int round = 0; round < kGivenBackRounds; ++round) {
    const PPCContext ctx = TracedRound(round);
    tracer_.Close();
    CallEveryHook(ctx, round, [&] {
      tracer_.Open();
      pages.TakeAllAgain();
      tracer_.Close();
    });
    tracer_.Open();
    if (HasFatalFailure()) return;
  }
  AimBurstOn.store(false);
  EXPECT_GT(tracer_.served(), 0u);
  ExpectNoUnmarkedAccess();
}

}  // namespace
