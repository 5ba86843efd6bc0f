/*
 * Checks the hooks on the timeline functions and on the pass function. Under halving, a hook adds
 * the step to the times of periodic entries on every second call of a timeline, and the tests read
 * those times back from guest memory. Under the probes, the hooks keep a current pass and timeline
 * owner per thread, record which pass a timeline ran in and log its far entries. The hooks' tables
 * outlast a test, so most tests lay their timeline at an address of their own.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/monitor.h"

// Each suite runs in a process of its own mode string: TimelineHalving with
// "hook60,tlhalf", TimelineHalvingAt30 with "hook30,tlhalf", PassProbes with
// "passprobe,tlprobe".

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::PageAccess;
using rex::translated::FindDouble;

constexpr uint32_t kTimeline = 0x40C00000;
constexpr uint32_t kStep = 0x40C01000;
constexpr uint32_t kEntries = 0x40C10000;

// Mirrors the 12-byte guest entry: interval at +0, time at +4, target at +8. An interval of 0
// marks a one-shot entry, which halving does not move.
struct Entry {
  uint32_t interval;
  int32_t time;
  uint32_t target;
};

class TimelineScene : public testing::Test {
 protected:
  TimelineScene() {
    guest_.Commit(kTimeline, 0x2000);
    guest_.Commit(kEntries, 0x10000);
    // The word at +12 is the step added to the times, 2 here. The word at +16 is a mark, and a 3
    // there stops the halving.
    guest_.WriteU32(kStep + 12, 2);
    guest_.WriteU32(kStep + 16, 0);
    for (const uint32_t hook : {0x82EF54C8u, 0x82EF5178u, 0x82EF4D20u, 0x82EF5818u, 0x83036FE0u, 0x82D50290u}) {
      // Empty translations leave guest memory alone, so a changed entry time can only come from
      // the hook.
      FindDouble(hook)->Program();
    }
  }
  ~TimelineScene() override {
    for (const uint32_t hook : {0x82EF54C8u, 0x82EF5178u, 0x82EF4D20u, 0x82EF5818u, 0x83036FE0u, 0x82D50290u}) {
      FindDouble(hook)->Reset();
    }
  }

  // Entries of a new timeline object at `timeline`, with `extra` bytes of a partial entry.
  void Lay(uint32_t timeline, uint32_t entries, const std::vector<Entry>& list, uint32_t extra = 0) {
    // The words at +760 and +764 hold the begin and end addresses of the entry array; the end is
    // exclusive.
    guest_.WriteU32(timeline + 760, entries);
    guest_.WriteU32(timeline + 764, entries + 12 * static_cast<uint32_t>(list.size()) + extra);
    for (size_t i = 0; i < list.size(); ++i) {
      guest_.WriteU32(entries + 12 * i, list[i].interval);
      guest_.WriteU32(entries + 12 * i + 4, static_cast<uint32_t>(list[i].time));
      guest_.WriteU32(entries + 12 * i + 8, list[i].target);
    }
  }
  int32_t Time(uint32_t entries, uint32_t index) {
    return static_cast<int32_t>(guest_.ReadU32(entries + 12 * index + 4));
  }

  void Call(GuestFunction hook, uint32_t timeline, uint32_t step = kStep) {
    PPCContext ctx{};
    ctx.r3.u64 = timeline;
    ctx.r4.u64 = step;
    hook(ctx, guest_.base());
  }

  GuestMemory guest_;
  LogCapture log_;
};

using TimelineHalving = TimelineScene;

TEST_F(TimelineHalving, EverySecondCallAddsTheStepToPeriodicEntries) {
  Lay(kTimeline, kEntries, {{10, 100, 0}, {0, 5, 0}});
  // Calls 1 and 3 change nothing, calls 2 and 4 add 2 each: 100, 102, 102, 104.
  const std::vector<int32_t> expected = {100, 102, 102, 104};
  for (const int32_t time : expected) {
    Call(sub_82EF54C8, kTimeline);
    EXPECT_EQ(Time(kEntries, 0), time);
    EXPECT_EQ(Time(kEntries, 1), 5) << "a one-shot entry stays";
  }
  EXPECT_EQ(FindDouble(0x82EF54C8)->call_count(), 4u);
}

TEST_F(TimelineHalving, EachTimelineKeepsItsOwnParityAcrossTheFiveFunctions) {
  const uint32_t other = kTimeline + 0x400;
  Lay(kTimeline, kEntries, {{10, 0, 0}});
  Lay(other, kEntries + 0x100, {{10, 0, 0}});
  // Each timeline gets two calls through two different functions, interleaved. One parity for all
  // timelines would leave the first at 0 and take the other to 4; a parity per function would
  // leave both at 0.
  Call(sub_82EF5178, kTimeline);
  Call(sub_82EF4D20, other);
  Call(sub_83036FE0, kTimeline);
  Call(sub_82EF5818, other);
  EXPECT_EQ(Time(kEntries, 0), 2);
  EXPECT_EQ(Time(kEntries + 0x100, 0), 2);
}

TEST_F(TimelineHalving, EntriesThatMustStayAreLeftAlone) {
  struct Case {
    const char* why;
    uint32_t timeline;
    uint32_t step_flag;
    uint32_t extra;
    bool reversed;
  };
  const Case cases[] = {{"step record marked 3", kTimeline + 0x800, 3, 0, false},
                        {"reversed array", kTimeline + 0x900, 0, 0, true},
                        {"trailing partial entry", kTimeline + 0xA00, 0, 8, false}};
  uint32_t entries = kEntries + 0x1000;
  for (const Case& c : cases) {
    guest_.WriteU32(kStep + 16, c.step_flag);
    // A new timeline address for each case starts the parity afresh, so the second of the two
    // calls below is the one that would add the step.
    Lay(c.timeline, entries, {{10, 0, 0}}, c.extra);
    // Only the last case brings these words into the array: its 8 extra bytes cover interval and
    // time but not the target, so the entry is incomplete and must stay at 0 while the whole one
    // before it moves to 2.
    guest_.WriteU32(entries + 12, 10);  // the partial entry's interval
    guest_.WriteU32(entries + 16, 0);
    // Puts the end one entry below the begin.
    if (c.reversed) guest_.WriteU32(c.timeline + 764, entries - 12);
    Call(sub_82EF54C8, c.timeline);
    Call(sub_82EF54C8, c.timeline);
    EXPECT_EQ(Time(entries, 0), c.reversed || c.step_flag == 3 ? 0 : 2) << c.why;
    EXPECT_EQ(Time(entries, 1), 0) << c.why;
    entries += 0x100;
  }
  guest_.WriteU32(kStep + 16, 0);
}

TEST_F(TimelineHalving, ReadOnlyOrUnreadableArraysAndStepsAreUntouched) {
  const uint32_t read_only = kEntries + 0x8000;
  Lay(kTimeline + 0xC00, read_only, {{10, 7, 0}});
  // Protected only after Lay, which has to write the entries first.
  guest_.Protect(read_only, 0x1000, PageAccess::kReadOnly);
  Lay(kTimeline + 0xD00, 0x50000000, {});
  // The end lies 0x18 bytes past the begin, so the array claims two entries in memory that was not
  // committed.
  guest_.WriteU32(kTimeline + 0xD00 + 764, 0x50000018);
  for (int call = 0; call < 4; ++call) {
    Call(sub_82EF54C8, kTimeline + 0xC00);
    Call(sub_82EF54C8, kTimeline + 0xD00);
    Call(sub_82EF54C8, kTimeline + 0xE00, 0x50000000);  // unreadable step record
    // From this address the field at +760 lies beyond the 32-bit address space.
    Call(sub_82EF54C8, 0xFFFFFF00);
  }
  EXPECT_EQ(Time(read_only, 0), 7);
  EXPECT_EQ(FindDouble(0x82EF54C8)->call_count(), 16u);
}

// The parity table holds 4096 timelines: a new one still gets its parity, in place of
// those called longest ago, and a timeline called since keeps its own.
TEST_F(TimelineHalving, AFullParityTableStillHalvesNewTimelines) {
  for (uint32_t i = 0; i < 4096; ++i) Call(sub_82EF54C8, 0x50000000 + 16 * i);  // unmapped, one call each
  // The same address as the step record, without a clash: the timeline uses +760 and +764, the
  // step +12 and +16.
  const uint32_t recent = kTimeline + 0x1000;
  Lay(recent, kEntries + 0x4000, {{10, 0, 0}});
  // Three calls add the step once and leave the count odd. The next call then adds again only if
  // the parity was kept; a forgotten timeline would start over and stay at 2.
  for (int call = 0; call < 3; ++call) Call(sub_82EF54C8, recent);
  EXPECT_EQ(Time(kEntries + 0x4000, 0), 2);
  for (uint32_t i = 0; i < 1100; ++i) Call(sub_82EF54C8, 0x51000000 + 16 * i);  // fills the table again
  Call(sub_82EF54C8, recent);
  EXPECT_EQ(Time(kEntries + 0x4000, 0), 4) << "its fourth call";
}

// Entries whose page goes after the halving found it writable (the shared answer holds
// for 49 ms) are read as one-shot and take no store.
TEST_F(TimelineHalving, EntriesGivenBackAfterTheirTestAreLeftAlone) {
  const uint32_t timeline = kTimeline + 0x1200;
  // A page that no other entries of this test use, since it is decommitted whole below.
  const uint32_t entries = kEntries + 0xA000;
  Lay(timeline, entries, {{10, 0, 0}});
  Call(sub_82EF54C8, timeline);
  Call(sub_82EF54C8, timeline);
  ASSERT_EQ(Time(entries, 0), 2);
  ASSERT_TRUE(VirtualFree(guest_.Host(entries), 0x1000, MEM_DECOMMIT));
  Call(sub_82EF54C8, timeline);
  Call(sub_82EF54C8, timeline);
  // The entry can no longer be read back, so the test checks that all four calls returned and
  // reached the translation.
  EXPECT_EQ(FindDouble(0x82EF54C8)->call_count(), 4u);
}

using TimelineHalvingAt30 = TimelineScene;

TEST_F(TimelineHalvingAt30, TargetRateOf30NeverWrites) {
  // The same four calls would take this entry to 104 with halving at work.
  Lay(kTimeline, kEntries, {{10, 100, 0}});
  for (int call = 0; call < 4; ++call) Call(sub_82EF54C8, kTimeline);
  EXPECT_EQ(Time(kEntries, 0), 100);
}

using PassProbes = TimelineScene;

TEST_F(PassProbes, CurrentPassNestsAndTimelinesRecordTheirPass) {
  uint32_t seen_inside = 0;
  uint32_t pass_after_timeline = 0;
  FindDouble(0x82D50290)->Program([&](PPCContext& ctx, uint8_t* base) {
    // Only the outer pass nests. The inner call runs this same lambda with another address and
    // must fall through, or it would recurse without end.
    if (ctx.r3.u32 == 0x40D00000) {
      PPCContext inner = ctx;
      inner.r3.u64 = 0x40D00100;
      sub_82D50290(inner, base);
      seen_inside = CurrentPass();
      PPCContext timeline{};
      timeline.r3.u64 = kTimeline;
      sub_83036FE0(timeline, base);
      pass_after_timeline = CurrentPass();
    }
  });
  uint32_t owner_inside = 0;
  uint32_t pass_in_timeline = 0;
  // Starts non-zero, so the 0 expected below has to come from the other thread.
  uint32_t other_thread = 0xFFFFFFFF;
  FindDouble(0x83036FE0)->Program([&](PPCContext&, uint8_t*) {
    owner_inside = CurrentTimelineOwner();
    pass_in_timeline = CurrentPass();
    std::thread([&] { other_thread = CurrentTimelineOwner() | CurrentPass(); }).join();
  });
  Lay(kTimeline, kEntries, {});
  // A value that neither pass call uses, which shows that the outer call restores what was there
  // before and does not just clear it.
  SetCurrentPass(0x77);
  PPCContext ctx{};
  ctx.r3.u64 = 0x40D00000;
  sub_82D50290(ctx, guest_.base());
  EXPECT_EQ(CurrentPass(), 0x77u) << "restored after the outer call";
  EXPECT_EQ(seen_inside, 0x40D00000u) << "restored after the inner call";
  EXPECT_EQ(owner_inside, kTimeline);
  EXPECT_EQ(pass_in_timeline, 0x40D00000u) << "the owner leaves the pass alone";
  EXPECT_EQ(pass_after_timeline, 0x40D00000u);
  EXPECT_EQ(other_thread, 0u) << "per thread";
  EXPECT_EQ(CurrentTimelineOwner(), 0u);
  SetCurrentPass(0);
  // The two tables read below are shared between threads, so they are read under the monitor's
  // mutex.
  std::lock_guard lock(SoldierMonitorMutex());
  EXPECT_EQ(TimelinePass()[kTimeline], 0x40D00000u);
  EXPECT_EQ(PassCallCounts()[0x40D00000], 1u);
  EXPECT_EQ(PassCallCounts()[0x40D00100], 1u);
}

TEST_F(PassProbes, TimelineDumpAtTheFirstCallThenAtMostEvery10Seconds) {
  const uint32_t timeline = kTimeline + 0x400;
  Lay(timeline, kEntries, {{10, 100, 0x40E00000}, {0, 5, 0x40E00010}, {0, 500, 0x40E00020}});
  Call(sub_83036FE0, timeline);
  ASSERT_EQ(log_.Count("QZ7_FPSTEST tl owner="), 1u);
  // Far entries are listed as target:interval/time. Times 100 and 500 are listed and 5 is not,
  // while the histogram counts all three entries by interval.
  EXPECT_TRUE(
      log_.Contains("QZ7_FPSTEST tl owner=40C00400 entries=3 interval_hist 0:2 10:1 far 40E00000:10/100 "
                    "40E00020:0/500"));
  Call(sub_83036FE0, timeline);
  fixtures::ManualClock::Advance(9999);
  Call(sub_83036FE0, timeline);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST tl owner="), 1u);
  // Makes exactly 10000 ms since the first dump; at 9999 ms the call above still wrote nothing.
  fixtures::ManualClock::Advance(1);
  Call(sub_83036FE0, timeline);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST tl owner="), 2u);
}

TEST_F(PassProbes, ShortTimelineOfNearEntriesWritesNoLine) {
  const uint32_t timeline = kTimeline + 0x800;
  // The time -120 is stored as 0xFFFFFF88, which would look like a very distant time if it were
  // read as unsigned.
  Lay(timeline, kEntries + 0x200, {{0, 5, 0}, {0, -120, 0}});
  Call(sub_83036FE0, timeline);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST tl owner="), 0u);
}

}  // namespace
