#include <gtest/gtest.h>
#include <rex/translated.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"

// The process runs with FPSTEST_MODE=hook60,ticks,framecall,gtdump,posframe,listcand.

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::ManualClock;
using rex::translated::FindDouble;

constexpr uint32_t kGameTime = 0x40F00000;
constexpr uint32_t kSoldier = 0x40F10000;

class GameTimeStatistics : public testing::Test {
 protected:
  GameTimeStatistics() {
    guest_.Commit(kGameTime, 0x2000);
    guest_.Commit(kSoldier, 0x1000);
    guest_.WriteF64(kGameTime + 88, 1.0 / 60);
    guest_.WriteU32(kGameTime + 48, 60);
    // Plays the game's own update: the word at +52 grows by advance_, and the hook reports that
    // growth as the ticks of the frame. It captures this, so the destructor has to reset the
    // double before the fixture goes.
    FindDouble(0x82EED220)->Program([this](PPCContext& ctx, uint8_t*) {
      guest_.WriteU32(ctx.r3.u32 + 52, guest_.ReadU32(ctx.r3.u32 + 52) + advance_);
    });
    TrackedGameTime.store(kGameTime);
    // Order matters here: the clock must move first so that this update closes the running report,
    // and the log is cleared last so that the flushed lines cannot match a test's search.
    ManualClock::Advance(5000);
    Update(kGameTime);  // a report that ends what earlier tests left
    log_.Clear();
  }
  ~GameTimeStatistics() override {
    FindDouble(0x82EED220)->Reset();
    TrackedGameTime.store(0);
    ProbedSoldier.store(0);
  }

  void Update(uint32_t game_time) {
    PPCContext ctx{};
    ctx.r3.u64 = game_time;
    sub_82EED220(ctx, guest_.base());
  }
  // The next update writes the "ticks" report.
  std::vector<std::string> Report(uint32_t game_time = kGameTime) {
    ManualClock::Advance(5000);
    Update(game_time);
    return log_.texts();
  }
  // Returns the size of the list when nothing matches. A missing line therefore sorts after all
  // found ones and fails a less-than check.
  static size_t IndexOf(const std::vector<std::string>& texts, const std::string& fragment) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].find(fragment) != std::string::npos) return i;
    }
    return texts.size();
  }

  GuestMemory guest_;
  LogCapture log_;
  uint32_t advance_ = 1;
};

TEST_F(GameTimeStatistics, ReportListsTheHistogramObjectsAndTheOtherReportsInOrder) {
  Update(kGameTime);
  advance_ = 0;
  Update(kGameTime);
  advance_ = 5;
  Update(kGameTime);
  advance_ = 1;
  const std::vector<std::string> texts = Report();
  // Four updates advance 1, 0, 5 and, inside Report, 1: one frame of 0 ticks, two of 1, one of 3
  // or more, 7 ticks together. The simulated time is 4 updates times 1/60, or 0.067, and does not
  // follow the 7 ticks.
  const size_t ticks = IndexOf(texts, "QZ7_FPSTEST ticks/frame 0:1 1:2 2:0 3+:1 sim_time_5s=0.067");
  const size_t object = IndexOf(texts, "QZ7_FPSTEST gt 40F00000 mode=0 updates=4 ticks=7");
  const size_t listcand = IndexOf(texts, "QZ7_FPSTEST listcand soldier/other 832A4EA0:0/0");
  const size_t framecall = IndexOf(texts, "QZ7_FPSTEST framecall step=");
  const size_t sched = IndexOf(texts, "QZ7_FPSTEST sched updates=");
  const size_t first_dump = IndexOf(texts, "QZ7_FPSTEST gtdump 4098EA20 unreadable");
  const size_t second_dump = IndexOf(texts, "QZ7_FPSTEST gtdump 4098ED20 unreadable");
  // With the last line known to be present, the strict chain below also proves that the earlier
  // ones are.
  ASSERT_LT(second_dump, texts.size());
  EXPECT_LT(ticks, object);
  EXPECT_LT(object, listcand);
  EXPECT_LT(listcand, framecall);
  EXPECT_LT(framecall, sched);
  EXPECT_LT(sched, first_dump);
  EXPECT_LT(first_dump, second_dump);
  log_.Clear();
  const std::vector<std::string> next = Report();
  EXPECT_NE(IndexOf(next, "ticks/frame 0:0 1:1 2:0 3+:0"), next.size()) << "the report starts afresh";
}

TEST_F(GameTimeStatistics, GameTimeDumpOfReadableWords) {
  // This one page covers both dumped addresses, which the previous test expects as unreadable.
  guest_.Commit(0x4098E000, 0x1000);
  guest_.WriteU32(0x4098EA20, 0x11223344);
  // 0x4098EA40 lies 0x20 bytes, or eight words, after the start of the dump, and its word is
  // expected right after a separator.
  guest_.WriteU32(0x4098EA40, 0x55667788);
  const std::vector<std::string> texts = Report();
  EXPECT_NE(IndexOf(texts, "gtdump 4098EA20 | 11223344 00000000"), texts.size());
  EXPECT_NE(IndexOf(texts, " | 55667788"), texts.size());
}

TEST_F(GameTimeStatistics, UpdatesFromTwoThreadsAllCount) {
  const uint32_t other = kGameTime + 0x1000;
  constexpr int kUpdates = 2000;
  std::thread first([&] {
    for (int i = 0; i < kUpdates; ++i) Update(kGameTime + 0x800);
  });
  std::thread second([&] {
    for (int i = 0; i < kUpdates; ++i) Update(other);
  });
  first.join();
  second.join();
  const std::vector<std::string> texts = Report();
  EXPECT_NE(IndexOf(texts, "gt 40F00800 mode=0 updates=2000 ticks=2000"), texts.size());
  EXPECT_NE(IndexOf(texts, "gt 40F01000 mode=0 updates=2000 ticks=2000"), texts.size());
}

TEST_F(GameTimeStatistics, ProbedSoldierMovesArePerTickAndASwitchOfSoldierCountsNothing) {
  ProbedSoldier.store(kSoldier);
  for (int i = 0; i < 4; ++i) {
    // Positions 0, 0.1, 0.2 and 0.3 give three moves of 0.1, as the first update has nothing to
    // compare with. Had the switch of soldier below counted, there would be a fourth frame.
    guest_.WriteF32(kSoldier + 1264, 0.1f * static_cast<float>(i));
    Update(kGameTime);
  }
  ProbedSoldier.store(kSoldier + 0x100);
  Update(kGameTime);
  ManualClock::Advance(1000);
  Update(kGameTime);
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST posframe 1tick frames=3 avg=0.10000 | 2tick frames=0 avg=0.00000"));
}

TEST_F(GameTimeStatistics, GameTimeLineComesFromTheSecondChance) {
  // The first report sets the starting value of 10 and the second measures against it: 15 - 10 = 5
  // over the 5000 ms between them.
  guest_.WriteF64(kGameTime + 104, 10.0);
  ManualClock::Advance(5000);
  Update(kGameTime);
  guest_.WriteF64(kGameTime + 104, 15.0);
  ManualClock::Advance(5000);
  Update(kGameTime);
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST gametime 40F00000 mode=0 tick=0.00000 +104 delta=5.000 over wall 5.000 s"));
}

}  // namespace
