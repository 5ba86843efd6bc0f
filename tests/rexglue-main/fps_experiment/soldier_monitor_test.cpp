/*
 * Checks the soldier monitor through the function it hooks: each Update calls sub_82FC4368 with a
 * soldier in r3, and the monitor does its bookkeeping, timed checks and dumps inside that call.
 * Nothing happens when the clock moves alone; a test advances ManualClock and then updates some
 * soldier to trigger the work. The watch list outlives a test, so tests that count soldiers first
 * let a scan clear old ones. Other tests call DumpSoldier directly to cover memory or files that
 * can't be used.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/monitor.h"
#include "soldier_scene.h"

// The process runs with "soldmon,bosslog,idleprobe,deathprobe,stucktrace,soldstack,
// passprobe,perdump" and TMP in a folder of its own.

namespace {

using fixtures::ManualClock;
using rex::translated::FindDouble;
using soldier_scene::DumpPath;
using soldier_scene::kSoldierVtable;
using soldier_scene::SoldierScene;

using SoldierMonitor = SoldierScene;

TEST_F(SoldierMonitor, UpdatedSoldiersCountAndStalledOnesAreListedForAMinute) {
  const uint32_t busy = Soldier(100);
  const uint32_t quiet = Soldier(100);
  Update(busy);
  Update(quiet);
  ManualClock::Advance(10000);
  Update(busy);  // the first scan: both updated
  ASSERT_TRUE(log_.Contains("QZ7_FPSTEST soldmon updated=2 stalled=0"));
  // The scans run at 20 to 80 s, driven by the busy soldier. The quiet one was last updated at 0
  // s, so it is listed at 20, 30, 40 and 50 s and left out from 60 s on.
  for (int period = 0; period < 7; ++period) {
    ManualClock::Advance(10000);
    Update(busy);
  }
  const auto texts = log_.texts();
  size_t listed = 0;
  for (const std::string& text : texts) {
    if (text.find("QZ7_FPSTEST soldmon updated=1 stalled=1") != std::string::npos) ++listed;
  }
  EXPECT_EQ(listed, 4u) << "listed while its last update is less than 60 s old";
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST soldmon updated=1 stalled=0"));
  // Three updates before the loop and seven in it: the monitor passes each call on to the hooked
  // function.
  EXPECT_EQ(FindDouble(0x82FC4368)->call_count(), 10u);
}

TEST_F(SoldierMonitor, DeathDumpsAndReportFollowTheDeath) {
  const uint32_t dead_at_first = Soldier(0);
  Update(dead_at_first);
  EXPECT_FALSE(std::filesystem::exists(DumpPath(dead_at_first, "death0"))) << "last hp starts at -1";
  const uint32_t soldier = Soldier(50, 1, 1);
  Update(soldier);
  // A death is the step from positive hp to 0 between two updates, so the soldier had to be
  // updated with 50 first. This update also fixes the place of death, with 5.0 as the height.
  Set(soldier, 0, 1, 1, 0);
  guest_.WriteF32(soldier + 1268, 5.0f);
  Update(soldier);
  EXPECT_EQ(std::filesystem::file_size(DumpPath(soldier, "death0")), 4096u);
  EXPECT_TRUE(log_.Contains("stuckdump " + std::string(fmt::format("{:08X}", soldier)) + " death0"));
  ManualClock::Advance(1500);
  guest_.WriteF32(soldier + 1268, 3.0f);
  Update(soldier);
  // The tag counts tenths of a second: death15 is the dump 1.5 s after the death.
  EXPECT_TRUE(std::filesystem::exists(DumpPath(soldier, "death15")));
  ManualClock::Advance(500);
  Update(soldier);
  // The report comes 2 s after the death. The height fell from 5 to 3, so the drop and the whole
  // movement are both 2.000, and pos is the place of death, not the present one.
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_FPSTEST death {:08X} corpse_move=2.000 drop=2.000 pos=(1.0,5.0,1.0)", soldier)));
}

TEST_F(SoldierMonitor, RunningAtTheFirstCheckDumpsRunButNeverStuck) {
  const uint32_t soldier = Soldier(100, 5, 5, 4);
  for (int call = 0; call < 60; ++call) Update(soldier);
  EXPECT_TRUE(std::filesystem::exists(DumpPath(soldier, "run")));
  EXPECT_FALSE(std::filesystem::exists(DumpPath(soldier, "stuck")));
  // The soldier keeps v=4 while its position doesn't change between the checks, which gives
  // moved=0.000 and the stuck dump.
  for (int call = 0; call < 60; ++call) Update(soldier);  // standing still at speed
  EXPECT_TRUE(std::filesystem::exists(DumpPath(soldier, "stuck")));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST stuckref {:08X} +3D4 -> 00000000:", soldier)));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST stuck {:08X} v=4.00 moved=0.000", soldier)));
}

TEST_F(SoldierMonitor, SoldierWithoutReadableDumpBytesLeavesNoFile) {
  const uint32_t soldier = 0x4F000000 + 0x800;  // 2 KiB before the end of its window
  guest_.Commit(0x4F000000, 0x1000);
  guest_.WriteU32(soldier, kSoldierVtable);
  EXPECT_FALSE(DumpSoldier(guest_.base(), soldier, "death0"));
  EXPECT_FALSE(std::filesystem::exists(DumpPath(soldier, "death0")));
  // A dump of 4096 bytes from here would run past the end of the 32-bit address space, so it is
  // refused as well.
  EXPECT_FALSE(DumpSoldier(guest_.base(), 0xFFFFF800, "death0"));
}

// Another thread gives the soldier's second page back and takes it again while it is
// dumped: a dump whose bytes go between the region query and the copy writes no file.
TEST_F(SoldierMonitor, ASoldierGivenBackDuringItsDumpNeverFaults) {
  const uint32_t soldier = Soldier(100);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      VirtualFree(guest_.Host(soldier + 0x1000), 0x1000, MEM_DECOMMIT);
      VirtualAlloc(guest_.Host(soldier + 0x1000), 0x1000, MEM_COMMIT, PAGE_READWRITE);
    }
  });
  // The dump starts in the middle of the first page and needs half of the second, the one that
  // comes and goes. Its result is ignored because either outcome is right, depending on the
  // timing; the test passes by getting through the loop.
  for (int dump = 0; dump < 2000; ++dump) DumpSoldier(guest_.base(), soldier + 0x800, "churn");
  stop.store(true);
  // The thread uses guest_, so it must end before the fixture is destroyed.
  churn.join();
  std::filesystem::remove(DumpPath(soldier + 0x800, "churn"));
  EXPECT_EQ(guest_.ReadU32(soldier), kSoldierVtable);
}

TEST_F(SoldierMonitor, VanishedSoldierIsDroppedAndComesBackAsNew) {
  const uint32_t soldier = Soldier(0);
  ManualClock::Advance(10000);
  Update(soldier);  // a scan drops the soldiers of earlier tests
  // The count includes this soldier, which was updated just before. In the next scan it goes and
  // the new one comes, so the number stays equal.
  const size_t before = SoldierWatchCount();
  guest_.WriteU32(soldier, 0);
  ManualClock::Advance(10000);
  Update(Soldier(100));
  EXPECT_EQ(SoldierWatchCount(), before) << "one dropped, one added";
  guest_.WriteU32(soldier, kSoldierVtable);
  Update(soldier);  // new record: last hp -1, so no death dump for hp 0
  EXPECT_FALSE(std::filesystem::exists(DumpPath(soldier, "death0")));
}

TEST_F(SoldierMonitor, DumpFileThatCannotBeCreatedLeavesNoLine) {
  const uint32_t soldier = Soldier(100);
  std::filesystem::create_directories(DumpPath(soldier, "stuck"));  // a folder where the file would go
  // The folder makes creating the file fail, and the caller learns of it by the false result.
  EXPECT_FALSE(DumpSoldier(guest_.base(), soldier, "stuck"));
  EXPECT_EQ(log_.Count("stuckdump"), 0u);
  std::filesystem::remove(DumpPath(soldier, "stuck"));
}

}  // namespace
