/*
 * Checks when the stick-read hook requests the partner's outfit, tattoo and mask between levels,
 * and how often it logs an attempt. Doubles stand behind the hook and the three getters; each test
 * sets shared globals, the player lists and the resident assets, moves the manual clock through
 * stick reads, then counts getter calls and log lines. A preload starts once the soldiers have
 * gone and the look generation has moved on after that, so the constructor begins with soldiers
 * the hook has already seen.
 */
#include <gtest/gtest.h>
#include <rex/kernel.h>
#include <rex/translated.h>

#include <functional>
#include <vector>

#include "aim_source_observer/aim_source_observer.h"
#include "fixtures/hook_fakes.h"
#include "gear_scene.h"
#include "soldier_observer/soldier_observer.h"

// The partner-gear preload between levels through the stick-read hook, on the game's
// main guest thread, without switches.

namespace {

using gear_scene::FindDouble;
using gear_scene::GuestMemory;

// The three getters and, last, the game function behind the hook itself, which StickRead counts to
// see that the read is still passed on.
constexpr uint32_t kTranslations[] = {0x832F34A0, 0x832F43C0, 0x832F35C8, 0x83A568F0};
constexpr uint32_t kGetters[] = {0x832F43C0, 0x832F35C8, 0x832F34A0};  // outfit, tattoo, mask

// The human and the partner in the player lists and the game's gear, on a main guest
// thread.
class GearPreload : public gear_scene::GearScene {
 protected:
  GearPreload() : thread_(7, true, true) {
    players_.Write({{0, 0}, {1, 1}});
    for (const uint32_t address : kTranslations) FindDouble(address)->Program();
    fixtures::ManualClock::Advance(10000);
    StickRead();  // the soldiers are seen
  }
  ~GearPreload() override {
    for (const uint32_t address : kTranslations) FindDouble(address)->Reset();
    // LocalCoopDetected outlives the fixture; left at 1 it would block the preload in later tests.
    LocalCoopDetected.store(0);
  }

  // One stick read after 300 ms.
  void StickRead() {
    // 300 ms clears the hook's 250 ms wait, so a read can make an attempt unless the 2 s retry
    // holds it back. That retry comes due at the seventh read, 2100 ms after the last attempt.
    fixtures::ManualClock::Advance(300);
    PPCContext ctx{};
    ctx.r1.u64 = GuestMemory::kStackTop - 0x800;
    ctx.lr = 0x82F00000;  // the game's caller
    const uint64_t calls = FindDouble(0x83A568F0)->call_count();
    sub_83A568F0(ctx, guest_.base());
    ASSERT_EQ(FindDouble(0x83A568F0)->call_count(), calls + 1);
  }
  // The soldiers go (a level loads) and the mission look changes.
  void LeaveTheLevel() {
    // The read between the two steps lets the hook see the empty lists before the look generation
    // moves.
    players_.Write({});
    StickRead();
    LookGeneration.fetch_add(1);
  }
  uint64_t Requests(uint32_t getter) const { return FindDouble(getter)->call_count(); }
  size_t PreloadLines() const { return log_.Count("QZ7_QOL_GEAR_PRELOAD"); }

  rex::system::XThread thread_;
};

TEST_F(GearPreload, StartsOnlyAfterTheSoldiersLeftAndTheMissionLookChanged) {
  StickRead();
  EXPECT_EQ(PreloadLines(), 0u) << "soldiers in play";
  players_.Write({});
  StickRead();
  StickRead();
  EXPECT_EQ(PreloadLines(), 0u) << "the look has not changed yet";
  LookGeneration.fetch_add(1);
  StickRead();
  EXPECT_EQ(PreloadLines(), 1u);
  EXPECT_TRUE(log_.Contains(
      "QZ7_QOL_GEAR_PRELOAD swapped=false f6=false mission=false outfit=0000A050:false tattoo=0000A064:false "
      "mask=0000A048:false requested"));
  for (const uint32_t getter : kGetters) {
    EXPECT_EQ(Requests(getter), 1u) << std::hex << getter;
    EXPECT_EQ(FindDouble(getter)->calls().back().lr, 0x83A568F0u) << "the hook's own address: " << std::hex << getter;
  }
  StickRead();
  EXPECT_EQ(PreloadLines(), 1u) << "retried after 2 s";
  // With the read above these make seven, 2100 ms after the first attempt; at 1800 ms it would
  // still be too early.
  for (int i = 0; i < 6; ++i) StickRead();
  EXPECT_EQ(PreloadLines(), 2u);
}

TEST_F(GearPreload, AnAssetThatNeverBecomesResidentLogsThreeAttemptsOfEachKey) {
  LeaveTheLevel();
  // Attempts fall on reads 1, 8, 15, 22, 29 and 36; the next would be read 43. Logging stops after
  // three of them, which gives 3 preload lines and 3 x 3 getters = 9 request lines.
  for (int i = 0; i < 40; ++i) StickRead();  // 12 s: an attempt every 2 s
  EXPECT_EQ(Requests(0x832F43C0), 6u) << "the requests go on";
  EXPECT_EQ(PreloadLines(), 3u);
  EXPECT_EQ(log_.Count("QZ7_AI_OUTFIT requested Alpha"), 9u);
  LookGeneration.fetch_add(1);
  for (int i = 0; i < 40; ++i) StickRead();
  EXPECT_EQ(PreloadLines(), 6u) << "a new key logs again";
}

TEST_F(GearPreload, EverythingResidentLogsOnceUntilTheKeyChanges) {
  resident_ = {0xA050, 0xA064, 0xA048};
  LeaveTheLevel();
  for (int i = 0; i < 20; ++i) StickRead();
  EXPECT_EQ(log_.Count("mask=0000A048:true all loaded"), 1u);
  for (const uint32_t getter : kGetters) EXPECT_EQ(Requests(getter), 0u);

  // Each change touches one part of the key and stays in force for those after it. Case i has
  // therefore logged the first line plus i + 1 more, 2 + i in all.
  const std::vector<std::function<void()>> changes = {
      [] { BravoMode.store(1); },
      [] { LookGeneration.fetch_add(1); },
      [] { SoldierPairRevision.fetch_add(1); },
      [] {
        PartnerEquipment.Store({true, 0, 0, 0});
      },
      [] { ScavengeLevel.store(true); },
  };
  // Both sets of ids are resident, because the partner's three ids switch once BravoMode is 1 and
  // a missing one would lead to a request instead of the line counted here.
  resident_ = {0xA04C, 0xA060, 0xA044, 0xA050, 0xA064, 0xA048};
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    // 3 s, longer than the 2 s retry, so a second line for the same key would show.
    for (int j = 0; j < 10; ++j) StickRead();
    EXPECT_EQ(log_.Count("all loaded"), 2 + i) << i;
  }
  ScavengeLevel.store(false);
}

TEST_F(GearPreload, MissionLookKeepsTheOutfitAndAResidentTattooLeavesTheMask) {
  resident_ = {0xA064};
  ScavengeCustomizeActive.store(true);
  LeaveTheLevel();
  StickRead();
  // Cleared before the checks so that the mission look does not reach the next test.
  ScavengeCustomizeActive.store(false);
  EXPECT_EQ(Requests(0x832F43C0), 0u) << "no outfit in a mission look";
  EXPECT_EQ(Requests(0x832F35C8), 0u);
  EXPECT_EQ(Requests(0x832F34A0), 1u);
  EXPECT_TRUE(log_.Contains("mission=true"));
}

TEST_F(GearPreload, WaitsItsTurnOnTheMainThreadAlone) {
  players_.Write({});
  StickRead();
  LookGeneration.fetch_add(1);
  // Within 250 ms of the last attempt, on another thread, in co-op or while the gear code
  // runs: no attempt.
  PPCContext ctx{};
  ctx.r1.u64 = GuestMemory::kStackTop - 0x800;
  // The hook is called directly, because StickRead would add its own 300 ms and get past the wait.
  fixtures::ManualClock::Advance(100);
  sub_83A568F0(ctx, guest_.base());
  // From here on 300 ms pass before each call, so the wait is over and only the named condition
  // can hold the attempt back.
  fixtures::ManualClock::Advance(300);
  {
    rex::system::XThread other(8, true, false);
    sub_83A568F0(ctx, guest_.base());
  }
  fixtures::ManualClock::Advance(300);
  LocalCoopDetected.store(1);
  sub_83A568F0(ctx, guest_.base());
  LocalCoopDetected.store(0);
  {
    const gear_scene::GearMutexHeldElsewhere held;
    StickRead();
  }
  EXPECT_EQ(PreloadLines(), 0u);
  // The same read with nothing in its way makes the attempt, so the blocked calls did not use up
  // the look change.
  StickRead();
  EXPECT_EQ(PreloadLines(), 1u);
}

}  // namespace
