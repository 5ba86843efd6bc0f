/*
 * Drives the soldier scan and dump threads one pass at a time and checks their log lines and dump
 * files. The scene places soldiers in guest memory, Update runs the hooked function that the
 * monitor watches, and ManualClock supplies the ages and the ten-second periods. A test sets up
 * its soldiers, starts a thread body, then alternates clock or keyboard changes with RunPasses,
 * which returns only when the thread sleeps again. The fixture has three alias names, so that
 * suites needing different process modes can be run apart.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "fixtures/hook_fakes.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"
#include "toolkit/hook_toolkit.h"
#include "soldier_scene.h"

// SoldierScan and SoldierDumps run in the soldier monitor's process ("soldmon" and
// "perdump"); SoldierThreads in one of "soldscan,f12dump,perdump" without the monitor.
// Each test runs its thread under a name of its own, at the test's pace.

namespace {

using fixtures::FakeKeyboard;
using fixtures::FakeSleep;
using fixtures::ManualClock;
using soldier_scene::DumpPath;
using soldier_scene::kSoldierVtable;
using soldier_scene::SoldierScene;

constexpr int kF12 = 0x7B;

class SoldierThreadScene : public SoldierScene {
 protected:
  // The fake keyboard outlives the test, so a key left down would count as pressed in the next
  // one.
  ~SoldierThreadScene() override { FakeKeyboard::Reset(); }

  // Starts the thread body under a new name and waits for its first sleep.
  void Start(void (*body)()) {
    // Sleeps are counted by thread name. The static counter gives each test a fresh name, so the
    // wait for sleep 1 can't be met by an earlier thread.
    thread_ = "QZ7_TEST_SOLDIERS_" + std::to_string(threads_++);
    ASSERT_TRUE(qz7::StartModuleThread(thread_.c_str(), body));
    ASSERT_TRUE(FakeSleep::AwaitStarted(thread_, 1));
  }
  // Lets the thread run `passes` more passes and waits until it sleeps again.
  void RunPasses(uint32_t passes) {
    // The count is taken before any sleep is allowed. The thread must be asleep at this point, as
    // it is after Start or an earlier call; with 1 sleep begun and 3 passes, the wait is for sleep
    // 4.
    const uint64_t begun = FakeSleep::Started(thread_);
    FakeSleep::Allow(thread_, passes);
    ASSERT_TRUE(FakeSleep::AwaitStarted(thread_, begun + passes));
  }
  // The second pass lets the thread see the key up. Without it, two presses in a row would look
  // like one long one.
  void Press() {
    FakeKeyboard::SetKeyDown(kF12, true);
    RunPasses(1);
    FakeKeyboard::SetKeyDown(kF12, false);
    RunPasses(1);
  }

  std::string thread_;
  static inline int threads_ = 0;
};

using SoldierScan = SoldierThreadScene;

TEST_F(SoldierScan, ListsTheHeapsSoldiersWithTheAgeOfTheirLastUpdate) {
  const uint32_t stale = Soldier(100, 1, 3, 0.5f);
  guest_.WriteF32(stale + 1268, 2);
  const uint32_t unknown = Soldier(100);
  const uint32_t fresh = Soldier(100, -4, 0, 2);
  guest_.WriteU32(fresh + 8, kSoldierVtable);                   // between the 16-byte steps
  guest_.WriteU32(unknown + 0x2000 - 0x400, kSoldierVtable);  // its 1280 bytes pass the region's end
  // 0x500 is 1280, so this soldier ends exactly where the region does and still counts, while the
  // one at 0x400 before the end would need 256 bytes more.
  const uint32_t last = unknown + 0x2000 - 0x500;              // its 1280 bytes end with the region
  guest_.WriteU32(last, kSoldierVtable);
  Update(stale);
  ManualClock::Advance(12000);
  Update(fresh);
  Start(SoldScan);
  EXPECT_EQ(FakeSleep::Lengths(thread_), std::vector<uint32_t>{10000});
  RunPasses(1);
  // Entries come in address order. An age of -1 marks a soldier that was never updated, and the
  // one last updated 12 s ago is listed but not counted in updated_by.
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_FPSTEST soldscan count=4 updated_by_82FC4368=1 {:08X}@(1.0,2.0,3.0) v=0.50 upd=12 {:08X}@(0.0,0.0,0.0) "
      "v=0.00 upd=-1 {:08X}@(0.0,0.0,0.0) v=0.00 upd=-1 {:08X}@(-4.0,0.0,0.0) v=2.00 upd=0",
      stale, unknown, last, fresh)));
}

TEST_F(SoldierScan, AListPastItsLengthEndsAfterTheEntryThatPassesIt) {
  constexpr uint32_t kWindow = 0x4E000000;
  guest_.Commit(kWindow, 0x20000);
  // The soldiers stand 1280 bytes apart, so 100 of them take 128000 of the 131072 committed bytes
  // and none is cut off.
  for (uint32_t i = 0; i < 100; ++i) guest_.WriteU32(kWindow + 0x500 * i, kSoldierVtable);
  Start(SoldScan);
  RunPasses(1);
  // Without a matching line this gives an empty string, and the count below fails with 0.
  const std::string line = [&] {
    for (const std::string& text : log_.texts()) {
      if (text.starts_with("QZ7_FPSTEST soldscan count=100 updated_by_82FC4368=0 ")) return text;
    }
    return std::string();
  }();
  size_t listed = 0;
  for (size_t at = line.find("@("); at != std::string::npos; at = line.find("@(", at + 1)) ++listed;
  // 81 entries make 2997 characters, which is still within 2999; the 82nd brings it to 3034 and
  // ends the list. The count in the line still says 100.
  EXPECT_EQ(listed, 82u) << "37 bytes an entry: the 82nd passes 2999";
}

using SoldierDumps = SoldierThreadScene;

TEST_F(SoldierDumps, EachPressDumpsAPairAndTheTwentyFirstDoesNothing) {
  const uint32_t soldier = Soldier(100, 1, 3);
  guest_.WriteF32(soldier + 1268, 2);
  const uint32_t gone = Soldier(100);
  Update(soldier);
  Update(gone);
  guest_.WriteU32(gone, 0);  // no longer a soldier
  Start(SoldierDumpThread);
  FakeKeyboard::SetKeyDown(kF12, true);
  RunPasses(3);  // held down: one press
  EXPECT_EQ(log_.Count("QZ7_FPSTEST f12dump 1a"), 1u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST f12dump 1a {:08X} idle=0.0@(1.0,2.0,3.0)", soldier)));
  EXPECT_FALSE(log_.Contains(fmt::format("{:08X} idle", gone)));
  EXPECT_EQ(std::filesystem::file_size(DumpPath(soldier, "f12-1a")), 4096u);
  EXPECT_FALSE(std::filesystem::exists(DumpPath(gone, "f12-1a")));
  FakeKeyboard::SetKeyDown(kF12, false);
  RunPasses(1);
  Press();  // within 10 s of the first: its follow-up replaces the first one's
  // The clock has stood still since the first press, so both follow-ups would be due now; only 2b
  // is written, with the soldier idle for 10.0 s.
  ManualClock::Advance(10000);
  RunPasses(1);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST f12dump 1b"), 0u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST f12dump 2b {:08X} idle=10.0@", soldier)));
  // Presses 3 to 21 are made without moving the clock. The twentieth still dumps, the next one
  // doesn't.
  for (int press = 3; press <= 21; ++press) Press();
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST f12dump 20a"));
  EXPECT_EQ(log_.Count("QZ7_FPSTEST f12dump 21a"), 0u);
}

TEST_F(SoldierDumps, PeriodicDumpsComeEveryTenSecondsSixtyTimes) {
  const uint32_t soldier = Soldier(100);
  Update(soldier);
  Start(SoldierDumpThread);
  // The first pass dumps at once, and the second adds nothing because no time has gone by.
  // Periodic dumps are numbered from 101, apart from the presses, which end at 20.
  RunPasses(2);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST f12dump 101p"), 1u);
  for (int period = 0; period < 60; ++period) {
    ManualClock::Advance(10000);
    RunPasses(1);
  }
  // Dump 101 came at 0 s, so number 160 comes after 59 periods, at 590 s. The loop runs one period
  // more to show that there is no 161.
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST f12dump 160p {:08X} idle=590.0@", soldier)));
  EXPECT_TRUE(std::filesystem::exists(DumpPath(soldier, "f12-160p")));
  EXPECT_EQ(log_.Count("QZ7_FPSTEST f12dump 161p"), 0u);
}

TEST_F(SoldierDumps, ADumpListPastItsLengthEndsAfterTheEntryThatPassesIt) {
  constexpr uint32_t kWindow = 0x4C000000;
  guest_.Commit(kWindow, 100 * 0x1000);
  for (uint32_t i = 0; i < 100; ++i) {
    guest_.WriteU32(kWindow + 0x1000 * i, kSoldierVtable);
    Update(kWindow + 0x1000 * i);
  }
  DumpAllSoldiers(guest_.base(), 7, 'x');
  std::string line;
  for (const std::string& text : log_.texts()) {
    if (text.starts_with("QZ7_FPSTEST f12dump 7x ")) line = text;
  }
  size_t listed = 0;
  for (size_t at = line.find(" idle="); at != std::string::npos; at = line.find(" idle=", at + 1)) ++listed;
  // 93 entries make 2976 characters and the 94th brings 3008. The limit cuts only the log line, so
  // the file of the hundredth soldier is checked too.
  EXPECT_EQ(listed, 94u) << "32 bytes an entry: the 94th passes 2999";
  EXPECT_TRUE(std::filesystem::exists(DumpPath(kWindow + 0x1000 * 99, "f12-7x"))) << "every soldier is dumped";
}

using SoldierThreads = SoldierThreadScene;

TEST_F(SoldierThreads, PeriodicDumpsWaitForTheMonitorWhileF12StillDumps) {
  Start(SoldierDumpThread);
  for (int period = 0; period < 3; ++period) {
    ManualClock::Advance(10000);
    RunPasses(1);
  }
  EXPECT_EQ(log_.Count("QZ7_FPSTEST f12dump"), 0u);
  Press();
  // The line has no entries, since no soldier was placed or updated here; the press is logged all
  // the same.
  EXPECT_EQ(log_.texts().back(), "QZ7_FPSTEST f12dump 1a");
}

TEST_F(SoldierThreads, TheModuleLoadStartsEachThreadOnce) {
  // New threads are held while the load steps run, since the test is only about how often each
  // name was started.
  fixtures::FakeThreads::HoldNew(true);
  qz7::RunLoadSteps();
  fixtures::FakeThreads::HoldNew(false);
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_SOLDSCAN"), 1u);
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_SOLDDUMP"), 1u) << "f12dump and perdump: one thread";
}

}  // namespace
