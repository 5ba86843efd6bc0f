/*
 * Checks what the frame-rate hooks do to the game's timing data under five mode strings, using
 * fake guest memory and programmable doubles for the game's own functions. A test lays out records
 * at fixed offsets, calls a sub_ hook with a PPCContext as the game would, then reads back guest
 * memory, the registers its double received, and the log. The suites share one scene and differ in
 * the mode their process runs with. Some state outlives a test: the followed GameTime, the game
 * thread id, the counters, the log limits and the once-per-process patches. Several tests
 * therefore compare differences, accept a smaller count, or rely on their place in the suite.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <rex/cvar.h>
#include <rex/translated.h>

#include <bit>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"
#include "toolkit/hook_toolkit.h"

// The frame-rate mode is fixed per process: each suite runs in the process of its mode
// string (FPSTEST_MODE or bildrate_60, see tests/CMakeLists.txt).

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;
using fixtures::PageAccess;
using rex::translated::FindDouble;

// This address holds a guest pointer to the ClientSettings record, not the record itself, so the
// scene writes client_ here and a test can remove the record by storing 0.
constexpr uint32_t kClientSettingsGlobal = 0x840BF59C;
constexpr uint32_t kK30Constant = 0x82A054C8;
constexpr uint32_t kPhysConstant = 0x82A8C1E8;
// The step length that the physics hook recognises. The match has a tolerance: the tests below
// show that a step 0.00009 longer still counts as fixed, while one 0.00011 longer does not.
constexpr double kFixedStep = 0.0332226;

// Comparing bit patterns makes a float check exact, so a result that is off in its last bit fails
// instead of passing as nearly equal.
uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

// A GameTime object with its GameTimeSettings record, a ClientSettings record behind
// the game's global, and the two timing constants of the image on a read-only page.
class FrameRateScene : public testing::Test {
 protected:
  // Order matters here: the two constants are stored while their pages are still writable, and the
  // pages become read-only afterwards. A hook that patches a constant must therefore lift the
  // protection itself, as it would have to in the real image.
  FrameRateScene() : objects_(guest_, fixtures::NextObjectWindow(), 0x10000) {
    settings_ = objects_.Allocate(64);
    guest_.WriteF32(settings_ + 32, 30.0f);
    // 200 differs from every target rate in these suites, so a hook's write to +36 can't be
    // mistaken for the starting value.
    guest_.WriteF32(settings_ + 36, 200.0f);
    client_ = objects_.Allocate(176);
    guest_.Commit(kClientSettingsGlobal & ~0xFFFu, 0x1000);
    guest_.WriteU32(kClientSettingsGlobal, client_);
    guest_.Commit(0x82A05000, 0x1000);
    guest_.WriteU32(kK30Constant, 0x3D088889);
    guest_.Protect(0x82A05000, 0x1000, PageAccess::kReadOnly);
    guest_.Commit(0x82A8C000, 0x1000);
    guest_.WriteU32(kPhysConstant, 0x3D081469);
    guest_.Protect(0x82A8C000, 0x1000, PageAccess::kReadOnly);
    game_time_ = GameTime(2);
    for (uint32_t address : kHooked) FindDouble(address)->Program();
  }
  // The doubles are looked up by address and are not members of the scene. Some are programmed
  // with lambdas that capture this scene or a test's locals, so they must be reset before those
  // objects are gone.
  ~FrameRateScene() override {
    for (uint32_t address : kHooked) FindDouble(address)->Reset();
  }

  // Builds a GameTime with its mode at +40, the settings pointer at +44, the rate at +48, the tick
  // counter at +52 and the previous tick at +56. The previous tick starts at 7, far from the
  // counter's 1000, so a repaired value (1000) and an untouched one (7) are easy to tell apart.
  uint32_t GameTime(uint32_t mode, uint32_t rate = 30) {
    const uint32_t object = objects_.Allocate(112);
    guest_.WriteU32(object + 40, mode);
    guest_.WriteU32(object + 44, settings_);
    guest_.WriteU32(object + 48, rate);
    guest_.WriteU32(object + 52, 1000);
    guest_.WriteU32(object + 56, 7);
    return object;
  }

  // The game's update advances the tick counter by `ticks`.
  void AdvanceTicksBy(uint32_t ticks) {
    // The double also notes the settings' +32 value while the update is running. A hook may change
    // that value just for the duration of the call and put it back, which a read after the call
    // can't show.
    FindDouble(0x82EED220)->Program([this, ticks](PPCContext& ctx, uint8_t*) {
      const uint32_t object = ctx.r3.u32;
      guest_.WriteU32(object + 52, guest_.ReadU32(object + 52) + ticks);
      max_sim_fps_in_update_ = guest_.ReadF32(settings_ + 32);
    });
  }

  // The hook tells its callers apart by the return address in lr. The default lies outside the
  // range that marks the game loop, so ordinary tests don't claim the game thread before the test
  // that checks it.
  void UpdateGameTime(uint32_t object, uint32_t lr = 0x82CD0000) {
    PPCContext ctx{};
    ctx.r3.u64 = object;
    ctx.lr = lr;
    sub_82EED220(ctx, guest_.base());
  }

  // A timer keeps its ticks at +0, its rate per second at +4 and the seconds per tick as a float
  // at +32. A rescale has to change the three together, or the timer's duration no longer fits its
  // rate.
  uint32_t Timer(uint32_t ticks, uint32_t rate = 30) {
    const uint32_t timer = objects_.Allocate(64);
    guest_.WriteU32(timer, ticks);
    guest_.WriteU32(timer + 4, rate);
    guest_.WriteF32(timer + 32, 1.0f / static_cast<float>(rate));
    return timer;
  }
  // The default return address lies inside the frame function's range, 0x82F72A80 up to but not
  // including 0x82F74000, so the timer is rescaled even in the mode that checks the caller.
  void StartTimer(uint32_t timer, uint32_t lr = 0x82F72B00) {
    PPCContext ctx{};
    ctx.r3.u64 = timer;
    ctx.lr = lr;
    sub_82EE7028(ctx, guest_.base());
  }

  // The step lengths the game's physics function received, one per call.
  std::vector<double> StepWorlds(const std::vector<std::pair<uint32_t, double>>& steps) {
    for (const auto& [world, step] : steps) {
      PPCContext ctx{};
      ctx.r3.u64 = world;
      ctx.f1.f64 = step;
      sub_83A24E20(ctx, guest_.base());
    }
    std::vector<double> received;
    // The double's record covers the calls since it was last reset, not just those made by this
    // helper. A test that calls it twice gets the earlier steps as well unless it resets the
    // double in between.
    for (const PPCContext& call : FindDouble(0x83A24E20)->calls()) received.push_back(call.f1.f64);
    return received;
  }

  // The interval is a return value in f1. The double places the game's result there, and what is
  // read back afterwards is that result as the hook left it.
  double SchedulerInterval(double game_interval) {
    FindDouble(0x82DEA590)->Program([game_interval](PPCContext& ctx, uint8_t*) { ctx.f1.f64 = game_interval; });
    PPCContext ctx{};
    sub_82DEA590(ctx, guest_.base());
    return ctx.f1.f64;
  }

  // An address must be listed here before a test may call its hook: the constructor programs a
  // double for each entry and the destructor resets it.
  static constexpr uint32_t kHooked[] = {0x82EED220, 0x82EE7028, 0x82EE7048, 0x82EE70B8, 0x82EE70F0,
                                         0x83A24E20, 0x82DEA590, 0x82DE9028, 0x82F72A80, 0x82F60010};

  // guest_ has to stay ahead of objects_, because members are initialised in declaration order and
  // objects_ is built from guest_. Destruction runs the other way, so the allocator goes before
  // its memory.
  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
  uint32_t settings_ = 0;
  uint32_t client_ = 0;
  uint32_t game_time_ = 0;
  float max_sim_fps_in_update_ = 0.0f;
};

// Registers and memory that make no sense: every hook calls its translation exactly
// once, and nothing outside the writable window changes.
void ExpectHooksSurviveHostileData(bool steps_may_drop) {
  GuestMemory guest;
  const uint32_t window = fixtures::NextObjectWindow();
  guest.Commit(window, 0x4000);
  // The page directly behind the window can't be accessed, so a record that begins near the
  // window's end has fields that fault if they are read without a test.
  guest.Commit(window + 0x4000, 0x1000, PageAccess::kNoAccess);
  std::mt19937 random(20261219);
  // About one word in four is 2, the mode value that makes the update hook act. Purely random
  // words would almost never take the hooks past their first mode test. The generator's seed is
  // fixed, so a failing round can be repeated.
  for (uint32_t at = window; at < window + 0x4000; at += 4) guest.WriteU32(at, random() % 4 == 0 ? 2 : random());
  // The object at the start of the last page gets mode 2 before that page becomes read-only. A
  // hook handed this object wants to change it and must cope with a page it can't write.
  guest.WriteU32(window + 0x3000 + 40, 2);
  guest.Protect(window + 0x3000, 0x1000, PageAccess::kReadOnly);
  std::string read_only(0x1000, '\0');
  for (uint32_t i = 0; i < 0x1000; ++i) read_only[i] = static_cast<char>(guest.ReadU8(window + 0x3000 + i));
  const struct {
    GuestFunction hook;
    uint32_t address;
  } hooks[] = {{sub_82EED220, 0x82EED220}, {sub_82EE7028, 0x82EE7028}, {sub_82EE7048, 0x82EE7048},
               {sub_82EE70B8, 0x82EE70B8}, {sub_82EE70F0, 0x82EE70F0}, {sub_83A24E20, 0x83A24E20},
               {sub_82DEA590, 0x82DEA590}, {sub_82DE9028, 0x82DE9028}, {sub_82F72A80, 0x82F72A80},
               {sub_82F60010, 0x82F60010}};
  // The edge cases are null, a very low address, two high ones, the inaccessible page and the
  // read-only page. window + 0x3FF0 is readable itself, but its field at +40 lands at window +
  // 0x4018, on the inaccessible page.
  const uint32_t registers[] = {0, 0x10, 0xFFFFFFFF, 0xDFFFFFF0, window + 0x3FF0, window + 0x4000, window + 0x3000};
  for (const auto& hook : hooks) FindDouble(hook.address)->Program();
  for (int round = 0; round < 300; ++round) {
    PPCContext ctx{};
    ctx.r3.u64 = round % 3 == 0 ? registers[random() % std::size(registers)] : window + (random() % 0x4000 & ~3u);
    ctx.r4.u64 = round % 2 == 0 ? registers[random() % std::size(registers)] : window + random() % 0x4000;
    // Even rounds pass the recognised step so that the drop or shorten path is taken. Odd rounds
    // build a double from random bits, which can also give infinities, NaN and huge values.
    ctx.f1.f64 = round % 2 == 0 ? kFixedStep : std::bit_cast<double>(uint64_t{random()} << 32 | random());
    // The return addresses run from 0x82F72000 to 0x82F74FFF and so fall on both sides of the
    // frame function's range.
    ctx.lr = 0x82F72000 + random() % 0x3000;
    for (const auto& hook : hooks) {
      const uint64_t calls = FindDouble(hook.address)->call_count();
      // Each hook starts from its own copy of the registers, so what one hook or its double writes
      // to the context doesn't reach the next.
      PPCContext copy = ctx;
      hook.hook(copy, guest.base());
      const uint64_t now = FindDouble(hook.address)->call_count();
      // In the mode that drops every second fixed step, a physics call may leave the count
      // unchanged, so there the check is an upper bound. The other hooks must still reach their
      // double exactly once.
      if (steps_may_drop && hook.address == 0x83A24E20) {
        ASSERT_LE(now, calls + 1);
      } else {
        ASSERT_EQ(now, calls + 1) << std::hex << hook.address << " round " << std::dec << round;
      }
    }
  }
  for (const auto& hook : hooks) FindDouble(hook.address)->Reset();
  for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(guest.ReadU8(window + 0x3000 + i), static_cast<uint8_t>(read_only[i]));
}

TEST(FpsTargetRate, IsTheNumberBehindHookWithinItsLimits) {
  // The first "hook" anywhere in the string decides, so "hook,hook90" gives 60: no number follows
  // the first one. A leading space, plus sign or zeros are accepted. Values outside 30 to 240 are
  // not clamped but replaced by 60, as "hook25" and "hook300" show, and so is a number too long to
  // hold. No "hook" at all means 0, no target.
  const struct {
    const char* mode;
    float rate;
  } cases[] = {
      {"", 0.0f},           {"hoo", 0.0f},          {"phys30,sched", 0.0f},  {"hook", 60.0f},
      {"hook60", 60.0f},    {"hook45,phys", 45.0f}, {"hook120", 120.0f},     {"hook30", 30.0f},
      {"hook240", 240.0f},  {"hook241", 60.0f},     {"hook29", 60.0f},       {"hook25", 60.0f},
      {"hook300", 60.0f},   {"hook 90", 90.0f},     {"hook+90", 90.0f},      {"hook-90", 60.0f},
      {"xhook50y", 50.0f},  {"hook,hook90", 60.0f}, {"hook99999999999999999999", 60.0f},
      {"hook00000000000000000000000000045", 45.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetRateOf(c.mode), c.rate) << c.mode;
}

// The statistics step picks the followed GameTime object, so it runs for every reader
// of that object's tick, with or without a target rate.
TEST(GameTimeStatistics, RunForTheRateAndEveryReaderOfTheFollowedTick) {
  // The last three cases belong together: "soldmon" and "stucktrace" need the statistics when both
  // are present, but neither does alone.
  const struct {
    const char* mode;
    bool needed;
  } cases[] = {
      {"", false},          {"phys30,sched,tickrate,framecall", false}, {"hook60", true},   {"ticks", true},
      {"posframe", true},   {"posprobe", true},                         {"regprobe", true}, {"enqprobe", true},
      {"compprobe", true},  {"soldmon,stucktrace", true},               {"soldmon", false}, {"stucktrace", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GameTimeStatisticsNeeded(c.mode), c.needed) << c.mode;
}

// --- bildrate_60 on, FPSTEST_MODE unset: the 60 frames-per-second mode.

using FpsDefaultMode = FrameRateScene;

TEST_F(FpsDefaultMode, IsTheTenWordsOfBildrate60) {
  // New threads are held during the load steps, so the test can count which ones were started
  // without the scans working beside it.
  fixtures::FakeThreads::HoldNew(true);
  qz7::RunLoadSteps();
  fixtures::FakeThreads::HoldNew(false);
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_SCAN"), 1u);
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_AISCAN"), 1u);
  EXPECT_EQ(FpsTestMode(), kDefaultFpsMode);
  EXPECT_EQ(FpsTestMode().size(), 72u);
  EXPECT_EQ(FpsTargetRate(), 60.0f);
  for (const char* word : {"hook60", "hook", "phys", "scan", "aibudget", "qol60", "tickfix"}) {
    EXPECT_TRUE(FpsModeHas(word)) << word;
  }
  for (const char* word : {"k30", "srv30", "var", "vfi", "Hook", "ttscan", "framecall", ",,"}) {
    EXPECT_FALSE(FpsModeHas(word)) << word;
  }
  EXPECT_EQ(rex::cvar::GetFlagByName("video_mode_refresh_rate"), "120");
  EXPECT_EQ(rex::cvar::GetFlagByName("readback_resolve"), "full");
}

// One update traced: mode 2 becomes 0, the settings' +32 goes from 30 to 60 and the object's rate
// from 30 to 60. The double moves the counter from 1000 to 1002, and the hook then stores the
// counter's value from before the update, 1000, as the previous tick.
TEST_F(FpsDefaultMode, GameTimeRunsAtSixtyWithTheTickRepaired) {
  AdvanceTicksBy(2);
  UpdateGameTime(game_time_);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 40), 0u);
  EXPECT_EQ(guest_.ReadF32(settings_ + 32), 60.0f);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 48), 60u);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 56), 1000u);
  EXPECT_EQ(TrackedGameTime.load(), game_time_);
  EXPECT_EQ(guest_.ReadU32(kK30Constant), 0x3D088889u);
  // The physics constant stays although the mode has "phys". Here every second fixed step is
  // dropped, and halving the step length too would slow the physics down twice.
  EXPECT_EQ(guest_.ReadU32(kPhysConstant), 0x3D081469u);
  EXPECT_EQ(FindDouble(0x82EED220)->call_count(), 1u);
}

// Rate 30: the object's first update, which raises +48; rate 60: the steady per-frame path.
TEST_F(FpsDefaultMode, TickfixOnlyForSmallMovesInModeZero) {
  // The repair applies to moves of 1 to 8 ticks in mode 0. A move of 0 or 9 leaves the previous
  // tick at 7, and so does 0xFFFFFFFF, which wraps the counter from 1000 to 999, a step backwards.
  // Modes 3 and 4 are not repaired even for a small move.
  const struct {
    uint32_t mode;
    uint32_t moved;
    uint32_t previous;
  } cases[] = {{0, 0, 7}, {0, 1, 1000}, {0, 8, 1000}, {0, 9, 7}, {0, 0xFFFFFFFF, 7}, {3, 2, 7}, {4, 2, 7}};
  for (const uint32_t rate : {30u, 60u}) {
    for (const auto& c : cases) {
      const uint32_t object = GameTime(c.mode, rate);
      AdvanceTicksBy(c.moved);
      UpdateGameTime(object);
      EXPECT_EQ(guest_.ReadU32(object + 56), c.previous) << c.mode << " " << c.moved << " rate " << rate;
      EXPECT_EQ(guest_.ReadU32(object + 40), c.mode);
    }
  }
}

TEST_F(FpsDefaultMode, ObjectsOutsideModeTwoKeepTheirModeAndTheTrackedObject) {
  UpdateGameTime(game_time_);
  for (uint32_t mode : {0u, 3u, 4u}) {
    // A rate of 45 is neither the 30 that the hook raises nor the target 60, so any write to +48
    // would show.
    const uint32_t object = GameTime(mode, 45);
    UpdateGameTime(object);
    EXPECT_EQ(guest_.ReadU32(object + 40), mode);
    EXPECT_EQ(guest_.ReadU32(object + 48), 45u);
  }
  EXPECT_EQ(TrackedGameTime.load(), game_time_);
}

TEST_F(FpsDefaultMode, ASwitchBackToModeTwoIsUndoneWithoutASecondLine) {
  UpdateGameTime(game_time_);
  guest_.WriteU32(game_time_ + 40, 2);
  UpdateGameTime(game_time_);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 40), 0u);
  // The bound is one rather than an exact count, because an earlier test in the same process may
  // already have caused the line.
  EXPECT_LE(log_.Count("mode 2 -> 0"), 1u);
}

TEST_F(FpsDefaultMode, UnusableOrReadOnlySettingsAreLeftAlone) {
  const uint32_t read_only = objects_.Allocate(0x2000);
  // Protection works on whole pages. Rounding up inside a block of two pages gives one full page
  // that belongs to this test, so no neighbouring object becomes read-only with it.
  const uint32_t page = (read_only + 0xFFF) & ~0xFFFu;
  guest_.WriteF32(page + 32, 30.0f);
  guest_.Protect(page, 0x1000, PageAccess::kReadOnly);
  // The hooks reuse an answer about a memory region for a short time. Moving the clock on by a
  // second makes them ask again and see the new protection.
  fixtures::ManualClock::Advance(1000);
  // 0x3FFFFFE0 is chosen for its field: adding 32 gives exactly 0x40000000, so the record's start
  // and the value to be written lie on different pages. In all four cases the mode still changes
  // to 0; just the settings write is skipped.
  for (uint32_t settings : {0u, 0x3FFFFFE0u, 0x80000000u, page}) {
    const uint32_t object = GameTime(2);
    guest_.WriteU32(object + 44, settings);
    UpdateGameTime(object);
    EXPECT_EQ(guest_.ReadU32(object + 40), 0u);
  }
  EXPECT_EQ(guest_.ReadF32(page + 32), 30.0f);
}

TEST_F(FpsDefaultMode, AReadOnlyGameTimeIsNotWritten) {
  const uint32_t block = objects_.Allocate(0x2000);
  const uint32_t object = (block + 0xFFF) & ~0xFFFu;
  guest_.WriteU32(object + 40, 2);
  guest_.WriteU32(object + 48, 30);
  guest_.Protect(object, 0x1000, PageAccess::kReadOnly);
  fixtures::ManualClock::Advance(1000);
  UpdateGameTime(object);
  EXPECT_EQ(guest_.ReadU32(object + 40), 2u);
  EXPECT_EQ(guest_.ReadU32(object + 48), 30u);
  EXPECT_EQ(FindDouble(0x82EED220)->call_count(), 1u);
}

TEST_F(FpsDefaultMode, SteadyObjectsOnReadOnlyOrFreedPagesAreOnlyPassedOn) {
  const uint32_t block = objects_.Allocate(0x3000);
  const uint32_t page = (block + 0xFFF) & ~0xFFFu;
  const uint32_t read_only = page + 0x100;   // a steady GameTime whose tick the update moves
  const uint32_t freed = page + 0x1100;      // a steady GameTime and a timer at 30 per second
  for (const uint32_t object : {read_only, freed}) {
    guest_.WriteU32(object + 40, 0);
    guest_.WriteU32(object + 48, 60);
    guest_.WriteU32(object + 52, 1000);
    guest_.WriteU32(object + 56, 7);
  }
  guest_.WriteU32(freed + 0x80 + 4, 30);
  FindDouble(0x82EED220)->Program([&](PPCContext& ctx, uint8_t*) {
    if (ctx.r3.u32 != read_only) return;
    guest_.Protect(page, 0x1000, PageAccess::kReadWrite);  // the game's own update moves the tick
    // The move from 1000 to 1002 is small enough for the tick repair, so the hook has a reason to
    // write 1000 to +56. The page is read-only again by then, and the 7 must survive.
    guest_.WriteU32(read_only + 52, 1002);
    guest_.Protect(page, 0x1000, PageAccess::kReadOnly);
  });
  guest_.Protect(page, 0x1000, PageAccess::kReadOnly);
  ASSERT_TRUE(VirtualFree(guest_.Host(page + 0x1000), 0x1000, MEM_DECOMMIT));
  UpdateGameTime(read_only);
  UpdateGameTime(freed);
  StartTimer(freed + 0x80);
  EXPECT_EQ(guest_.ReadU32(read_only + 56), 7u);
  EXPECT_EQ(FindDouble(0x82EED220)->call_count(), 2u);
  EXPECT_EQ(FindDouble(0x82EE7028)->call_count(), 1u);
}

// Pages given back after the hooks' shared region answer found them readable (it holds
// for 49 ms) or during the game's update: their words read as unreadable, stores fail,
// and the hook goes on.
TEST_F(FpsDefaultMode, PagesGivenBackReadAsUnreadable) {
  const uint32_t block = objects_.Allocate(0x3000);
  const uint32_t page = (block + 0xFFF) & ~0xFFFu;
  const uint32_t steady = page + 0x100;               // its statistics found it readable, then it went
  const uint32_t freed_in_update = page + 0x1100;     // the game's update gives its page back
  for (const auto& [object, mode, rate] : {std::tuple{steady, 0u, 60u}, std::tuple{freed_in_update, 2u, 30u}}) {
    guest_.WriteU32(object + 40, mode);
    guest_.WriteU32(object + 44, settings_);
    guest_.WriteU32(object + 48, rate);
    guest_.WriteU32(object + 52, 1000);
  }
  // This first update lets the hook learn that the page is readable. The clock isn't moved before
  // the page is given back, so the second update still works from that outdated answer and has to
  // survive the read itself.
  UpdateGameTime(steady);
  ASSERT_TRUE(VirtualFree(guest_.Host(page), 0x1000, MEM_DECOMMIT));
  UpdateGameTime(steady);
  FindDouble(0x82EED220)->Program([&](PPCContext& ctx, uint8_t*) {
    if (ctx.r3.u32 == freed_in_update) VirtualFree(guest_.Host(page + 0x1000), 0x1000, MEM_DECOMMIT);
  });
  UpdateGameTime(freed_in_update);
  EXPECT_EQ(FindDouble(0x82EED220)->call_count(), 3u);
}

TEST_F(FpsDefaultMode, TheGameThreadIsTheFirstCallerFromTheGameLoop) {
  // 0x82CD6888 is just outside the game loop's range and 0x82CD6889 is inside. The first accepted
  // call comes from another thread, so the last call, made inside the range by the test's own
  // thread, would show if a later caller could replace the id.
  UpdateGameTime(game_time_, 0x82CD6888);
  EXPECT_EQ(GameThreadId.load(), 0u);
  std::thread([&] { UpdateGameTime(game_time_, 0x82CD6889); }).join();
  const uint32_t game_thread = GameThreadId.load();
  EXPECT_NE(game_thread, 0u);
  UpdateGameTime(game_time_, 0x82CD6FFF);
  EXPECT_EQ(GameThreadId.load(), game_thread);
}

TEST_F(FpsDefaultMode, ThirtyPerSecondTimersRunAtSixty) {
  // Ticks and rate double together, so the duration stays: 90 ticks at 30 per second and 180 at 60
  // are both 3 seconds. Doubling 0x80000000 doesn't fit in 32 bits, so the result stops at
  // 0xFFFFFFFF instead of wrapping to 0. Timers at 25 or 60 are not touched.
  const struct {
    uint32_t ticks;
    uint32_t rate;
    uint32_t ticks_after;
    uint32_t rate_after;
  } cases[] = {{90, 30, 180, 60}, {7, 30, 14, 60}, {0, 30, 0, 60}, {90, 60, 90, 60}, {90, 25, 90, 25},
               {0x80000000u, 30, 0xFFFFFFFFu, 60}, {0xFFFFFFFFu, 30, 0xFFFFFFFFu, 60}};
  for (const auto& c : cases) {
    const uint32_t timer = Timer(c.ticks, c.rate);
    // This return address is far from the frame function, yet the timer is rescaled: in this mode
    // the caller doesn't matter, unlike in the server mode.
    StartTimer(timer, 0x82000000);
    EXPECT_EQ(guest_.ReadU32(timer), c.ticks_after) << c.ticks;
    EXPECT_EQ(guest_.ReadU32(timer + 4), c.rate_after) << c.ticks;
  }
  const uint32_t timer = Timer(90);
  StartTimer(timer);
  EXPECT_EQ(guest_.ReadU32(timer + 32), 0x3C888889u);
  // Starting the same timer again must not double it to 360. Its rate is 60 by now, so the hook no
  // longer takes it for a 30-per-second timer.
  StartTimer(timer);
  EXPECT_EQ(guest_.ReadU32(timer), 180u);
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST tickrate timer"));
  EXPECT_EQ(FindDouble(0x82EE7028)->call_count(), std::size(cases) + 2);
}

TEST_F(FpsDefaultMode, OnlyTheFirstSixtyFourRescalesAreLogged) {
  for (int i = 0; i < 64; ++i) StartTimer(Timer(3));
  // The strict bound needs the timer test above to have used up part of the 64 lines in the same
  // process. The loop then exhausts the rest, and the next timer is still rescaled but no longer
  // logged.
  EXPECT_LT(log_.Count("QZ7_FPSTEST tickrate timer"), 64u);  // some came from earlier tests
  log_.Clear();
  const uint32_t timer = Timer(3);
  StartTimer(timer);
  EXPECT_EQ(guest_.ReadU32(timer), 6u);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST tickrate timer"), 0u);
}

TEST_F(FpsDefaultMode, EverySecondFixedStepOfEachWorldIsDropped) {
  // Each world has its own alternation: its first fixed step passes and its second is dropped. The
  // two 0.02 steps pass without disturbing it, so the step that is 0.00009 too long counts as the
  // world's fourth fixed step and is dropped, and the next one passes. The last step is outside
  // the tolerance and passes unchanged, leaving seven of ten.
  const std::vector<double> received =
      StepWorlds({{0x40000100, kFixedStep}, {0x40000200, kFixedStep}, {0x40000100, kFixedStep},
                  {0x40000200, kFixedStep}, {0x40000100, kFixedStep}, {0x40000100, 0.02}, {0x40000100, 0.02},
                  {0x40000100, kFixedStep + 0.00009}, {0x40000100, kFixedStep}, {0x40000100, kFixedStep + 0.00011}});
  EXPECT_EQ(received,
            (std::vector<double>{kFixedStep, kFixedStep, kFixedStep, 0.02, 0.02, kFixedStep, kFixedStep + 0.00011}));
}

TEST_F(FpsDefaultMode, TheSchedulerIntervalIsHalved) {
  EXPECT_DOUBLE_EQ(SchedulerInterval(0.1), 0.05);
  EXPECT_EQ(FindDouble(0x82DEA590)->call_count(), 1u);
}

TEST_F(FpsDefaultMode, HooksSurviveHostileData) { ExpectHooksSurviveHostileData(true); }

// --- FPSTEST_MODE "hook60,var4,vfi,k30,phys".

using FpsVariableMode = FrameRateScene;

TEST_F(FpsVariableMode, ModeTwoBecomesFourWithInterpolationAndBothConstants) {
  EXPECT_EQ(FpsTestMode(), "hook60,var4,vfi,k30,phys");
  // This test has to make the first update of its process, because the constants are patched once.
  // Had another test updated a mode-2 object before, the fresh constants written by the scene
  // would stay as they are.
  UpdateGameTime(game_time_);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 40), 4u);
  EXPECT_EQ(guest_.ReadF32(settings_ + 36), 60.0f);
  EXPECT_EQ(guest_.ReadF32(settings_ + 32), 30.0f);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 48), 30u);  // no "rate48"
  EXPECT_EQ(guest_.ReadU8(client_ + 162), 1);
  // Both constants are halved. Each word ends up 0x00800000 lower, which takes one off the float's
  // exponent and leaves its fraction alone.
  EXPECT_EQ(guest_.ReadU32(kK30Constant), 0x3C888889u);
  EXPECT_EQ(guest_.ReadU32(kPhysConstant), 0x3C881469u);
  // The old protection of 2 is the Windows value PAGE_READONLY, which shows that the hook found
  // the page protected and changed that before writing.
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST k30 3D088889 -> 3C888889 (protect 1 old 2)"));
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST phys 3D081469 -> 3C881469 (protect 1)"));
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST VisualFrameInterpolation -> 1 at ClientSettings"));
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST hook: GameTime"));
  qz7::RunLoadSteps();
  // The scan thread ends at once: "hook" without "scan".
  ASSERT_TRUE(fixtures::FakeThreads::AwaitFinished("QZ7_FPSTEST_SCAN", 1));
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_AISCAN"), 0u);
  EXPECT_EQ(rex::cvar::GetFlagByName("video_mode_refresh_rate"), "120");
  EXPECT_EQ(rex::cvar::GetFlagByName("readback_resolve"), "fast");  // no "qol60"
  // The image page is read-only again, and the constants are patched once per process.
  EXPECT_FALSE(qz7::IsWritableRange(guest_.Host(kK30Constant), 4));
  // The page is made writable and the first value put back, so a second patch would have nothing
  // in its way. That the value stays shows the once-per-process rule at work, not the page
  // protection.
  guest_.Protect(0x82A05000, 0x1000, PageAccess::kReadWrite);
  guest_.WriteU32(kK30Constant, 0x3D088889);
  UpdateGameTime(GameTime(2));
  EXPECT_EQ(guest_.ReadU32(kK30Constant), 0x3D088889u);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST k30"), 1u);
}

TEST_F(FpsVariableMode, NoClientSettingsNoInterpolationLine) {
  // Without the record, the interpolation switch has nowhere to go and is skipped with its log
  // line, while the mode and the rate at +36 are still set.
  guest_.WriteU32(kClientSettingsGlobal, 0);
  const uint32_t object = GameTime(2);
  UpdateGameTime(object);
  EXPECT_EQ(guest_.ReadU32(object + 40), 4u);
  EXPECT_EQ(guest_.ReadF32(settings_ + 36), 60.0f);
  EXPECT_FALSE(log_.Contains("VisualFrameInterpolation"));
}

TEST_F(FpsVariableMode, TimersAndPhysicsAreLeftAlone) {
  const uint32_t timer = Timer(90);
  StartTimer(timer);
  EXPECT_EQ(guest_.ReadU32(timer), 90u);
  // Both steps arrive in full: in this mode "phys" acts through the halved constant, and dropping
  // steps as well would slow the physics.
  EXPECT_EQ(StepWorlds({{0x40000100, kFixedStep}, {0x40000100, kFixedStep}}),
            (std::vector<double>{kFixedStep, kFixedStep}));
  EXPECT_DOUBLE_EQ(SchedulerInterval(0.1), 0.1);
}

TEST_F(FpsVariableMode, HooksSurviveHostileData) { ExpectHooksSurviveHostileData(false); }

// --- FPSTEST_MODE "hook45,phys,srv30,rate48,tickrate,ttscan".

using FpsServerMode = FrameRateScene;

TEST_F(FpsServerMode, ModeThreeKeepsItsRateAndRunsAtThirty) {
  EXPECT_EQ(FpsTargetRate(), 45.0f);
  // 50 is neither the 30 used during the update nor the target 45, so the checks can tell a
  // restored value from one that was left at 30 or set to the target.
  guest_.WriteF32(settings_ + 32, 50.0f);
  const uint32_t object = GameTime(3);
  AdvanceTicksBy(1);
  UpdateGameTime(object);
  EXPECT_EQ(max_sim_fps_in_update_, 30.0f);
  EXPECT_EQ(guest_.ReadF32(settings_ + 32), 50.0f);
  EXPECT_EQ(guest_.ReadU32(object + 48), 30u);
  EXPECT_EQ(guest_.ReadU32(object + 56), 7u);  // no "tickfix"
  UpdateGameTime(game_time_);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 48), 45u);
  EXPECT_EQ(guest_.ReadU32(kPhysConstant), 0x3D081469u);  // "srv30" blocks it
}

TEST_F(FpsServerMode, OnlyTimersOfTheFrameFunctionAreRescaled) {
  // The first and last address lie just outside the range on either side, the middle two are its
  // first and last members. Inside it, 10 ticks at 30 per second become 10 * 45 / 30 = 15.
  const struct {
    uint32_t lr;
    uint32_t ticks_after;
  } cases[] = {{0x82F72A7F, 10}, {0x82F72A80, 15}, {0x82F73FFF, 15}, {0x82F74000, 10}};
  for (const auto& c : cases) {
    const uint32_t timer = Timer(10);
    StartTimer(timer, c.lr);
    EXPECT_EQ(guest_.ReadU32(timer), c.ticks_after) << std::hex << c.lr;
  }
  // 7 * 45 / 30 is 10.5, and the fraction is cut off to give 10.
  const uint32_t seven = Timer(7);
  StartTimer(seven);
  EXPECT_EQ(guest_.ReadU32(seven), 10u);
  EXPECT_EQ(guest_.ReadU32(seven + 4), 45u);
  EXPECT_EQ(guest_.ReadU32(seven + 32), Bits(1.0f / 45.0f));
}

TEST_F(FpsServerMode, TickedTimersAreListedAndForgotten) {
  const uint32_t first = Timer(5, 45);
  const uint32_t second = Timer(6);
  guest_.WriteU8(second + 48, 3);
  // The second timer is ticked through two functions, so its line must show two calls and the
  // address of the later one. It is also ticked before the first timer but listed after it,
  // because the report goes by address.
  for (GuestFunction tick : {sub_82EE7048, sub_82EE70B8}) {
    PPCContext ctx{};
    ctx.r3.u64 = second;
    tick(ctx, guest_.base());
  }
  PPCContext ctx{};
  ctx.r3.u64 = first;
  sub_82EE70F0(ctx, guest_.base());
  FpsTimerLog(guest_.base());
  const std::string first_line = fmt::format("QZ7_FPSTEST tt {:08X} getter=82EE70F0 calls=1 ticks=5 rate=45", first);
  const std::string second_line = fmt::format("QZ7_FPSTEST tt {:08X} getter=82EE70B8 calls=2 ticks=6 rate=30 flag=3 "
                                              "tick=0.03333", second);
  std::vector<std::string> lines;
  for (const std::string& text : log_.texts()) {
    if (text.starts_with("QZ7_FPSTEST tt ")) lines.push_back(text);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(first_line)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(second_line)) << lines[1];
  // A report empties the record, so a timer that hasn't been ticked since is not listed again.
  log_.Clear();
  FpsTimerLog(guest_.base());
  EXPECT_EQ(log_.Count("QZ7_FPSTEST tt "), 0u);
  for (uint32_t address : {0x82EE7048u, 0x82EE70B8u, 0x82EE70F0u}) EXPECT_EQ(FindDouble(address)->call_count(), 1u);
}

// A timer whose page goes after the report found it readable is listed with zeros.
TEST_F(FpsServerMode, ATimerGivenBackAfterItsTestIsListedWithZeros) {
  const uint32_t block = objects_.Allocate(0x2000);
  const uint32_t timer = ((block + 0xFFF) & ~0xFFFu) + 0x40;
  guest_.WriteU32(timer, 5);
  guest_.WriteU32(timer + 4, 45);
  // This first record and report make the page known as readable. The clock stands still
  // afterwards, so the second report relies on that answer although the page is gone, and its
  // reads give 0.
  RecordTimerTick(timer, 0x82EE7048);
  FpsTimerLog(guest_.base());
  ASSERT_TRUE(VirtualFree(guest_.Host(timer & ~0xFFFu), 0x1000, MEM_DECOMMIT));
  RecordTimerTick(timer, 0x82EE7048);
  FpsTimerLog(guest_.base());
  EXPECT_TRUE(log_.Contains(
      fmt::format("QZ7_FPSTEST tt {:08X} getter=82EE7048 calls=1 ticks=0 rate=0 flag=0 tick=0.00000", timer)));
}

// The settings record of a mode-3 object that the game's update gives back takes no
// restore of MaxSimFps.
TEST_F(FpsServerMode, SettingsGivenBackDuringTheUpdateTakeNoRestore) {
  const uint32_t block = objects_.Allocate(0x2000);
  const uint32_t settings = (block + 0xFFF) & ~0xFFFu;
  guest_.WriteF32(settings + 32, 50.0f);
  const uint32_t object = GameTime(3);
  guest_.WriteU32(object + 44, settings);
  // The page goes in the middle of the update, after the hook has replaced the settings' +32 value
  // and before it would put 50 back. The restoring write must fail without ending the call.
  FindDouble(0x82EED220)->Program(
      [&](PPCContext&, uint8_t*) { VirtualFree(guest_.Host(settings), 0x1000, MEM_DECOMMIT); });
  UpdateGameTime(object);
  EXPECT_EQ(FindDouble(0x82EED220)->call_count(), 1u);
}

// At most 4096 timers between two reports, 4096 "tt" lines in the process (the tests
// above took a few).
TEST_F(FpsServerMode, TheTimerRecordAndItsLinesAreBounded) {
  for (uint32_t i = 1; i <= 4096; ++i) RecordTimerTick(0x41000000 + 64 * i, 0x82EE7048);
  RecordTimerTick(0x41000000, 0x82EE7048);  // the 4097th timer, the first in address order
  FpsTimerLog(guest_.base());
  // The extra timer would head the list if the limit were applied while reporting. Its absence
  // shows that the limit applies when a tick is recorded.
  EXPECT_FALSE(log_.Contains("QZ7_FPSTEST tt 41000000 "));
  EXPECT_GE(log_.Count("QZ7_FPSTEST tt "), 4000u);
  EXPECT_LE(log_.Count("QZ7_FPSTEST tt "), 4096u);
  log_.Clear();
  // The record was emptied by the report, so there is room for this timer, but the process has
  // used up its 4096 lines. Tests that expect "tt" lines must therefore run before this one.
  RecordTimerTick(0x41000000, 0x82EE7048);
  FpsTimerLog(guest_.base());
  EXPECT_EQ(log_.Count("QZ7_FPSTEST tt "), 0u);
}

TEST_F(FpsServerMode, FastWorldsGetShorterSteps) {
  const uint32_t fast = 0x40000300;
  const uint32_t slow = 0x40000400;
  // 64 steps of the fast world and 22 of the slow one in their first 1008 ms.
  for (int i = 0; i < 64; ++i) {
    // The last pass, i = 63, comes 63 * 16 = 1008 ms after the first. By then the fast world has
    // made 64 steps, well above 30 per second, and the slow one 22, so just the fast world needs
    // shorter steps.
    StepWorlds({{fast, kFixedStep}});
    if (i % 3 == 0) StepWorlds({{slow, kFixedStep}});
    fixtures::ManualClock::Advance(16);
  }
  // Clears the 86 steps recorded so far, so that the list below holds just the three new ones.
  FindDouble(0x83A24E20)->Reset();
  FindDouble(0x83A24E20)->Program();
  const std::vector<double> received = StepWorlds({{fast, kFixedStep}, {slow, kFixedStep}, {fast, 0.02}});
  ASSERT_EQ(received.size(), 3u);
  // With a target of 45 the step shrinks to two thirds, about 0.02215. The fast world's 0.02 step
  // is not the fixed one and passes as it is.
  EXPECT_DOUBLE_EQ(received[0], kFixedStep * 30 / 45);
  EXPECT_DOUBLE_EQ(received[1], kFixedStep);
  EXPECT_DOUBLE_EQ(received[2], 0.02);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST physworld {:08X}", fast)));
}

TEST_F(FpsServerMode, AScanThreadThatCannotStartIsLoggedAndTheStartGoesOn) {
  fixtures::FakeThreads::Refuse("QZ7_FPSTEST_SCAN", true);
  qz7::RunLoadSteps();
  // The refusal is lifted at once, so later tests in this process can start the thread again.
  fixtures::FakeThreads::Refuse("QZ7_FPSTEST_SCAN", false);
  EXPECT_TRUE(log_.Contains("QZ7_FPSTEST_SCAN thread not started: "));
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_SCAN"), 0u);
  EXPECT_FALSE(log_.Contains("own work ended by an exception"));
}

TEST_F(FpsServerMode, HooksSurviveHostileData) { ExpectHooksSurviveHostileData(false); }

// --- FPSTEST_MODE "phys30,sched,tickrate,framecall,regprobe": no "hook", so T = 0; the
// registration probe reads the followed object's tick.

using FpsWithoutTarget = FrameRateScene;

TEST_F(FpsWithoutTarget, ChangesNoGameByteButFollowsTheGameTime) {
  EXPECT_EQ(FpsTargetRate(), 0.0f);
  // The counter does move by 2 here, a distance the tick repair would act on in the default mode.
  // The previous tick still stays at 7, because without a target rate the object is followed but
  // not changed.
  AdvanceTicksBy(2);
  UpdateGameTime(game_time_);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 40), 2u);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 48), 30u);
  EXPECT_EQ(guest_.ReadU32(game_time_ + 56), 7u);
  EXPECT_EQ(guest_.ReadF32(settings_ + 32), 30.0f);
  EXPECT_EQ(TrackedGameTime.load(), game_time_);
  const uint32_t timer = Timer(90);
  StartTimer(timer);
  EXPECT_EQ(guest_.ReadU32(timer), 90u);
  EXPECT_EQ(StepWorlds({{0x40000100, kFixedStep}, {0x40000100, kFixedStep}}).size(), 2u);
  EXPECT_DOUBLE_EQ(SchedulerInterval(0.1), 0.1);
  fixtures::FakeThreads::HoldNew(true);
  qz7::RunLoadSteps();
  fixtures::FakeThreads::HoldNew(false);
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_SCAN"), 1u);
  EXPECT_EQ(rex::cvar::GetFlagByName("video_mode_refresh_rate"), "60");
}

TEST_F(FpsWithoutTarget, FrameCallsAreCounted) {
  const uint32_t frame = objects_.Allocate(16);
  // The counters run for the whole process, so the test compares differences rather than totals.
  const uint32_t before_updates = SchedulerUpdates.load();
  const uint32_t before[] = {FrameCallSteps.load(), FrameCallTicks.load(), FrameCallMulti.load(),
                             FrameCallWorker.load()};
  for (uint32_t ticks : {1u, 2u, 3u}) {
    guest_.WriteU32(frame + 8, ticks);
    PPCContext ctx{};
    ctx.r4.u64 = frame;
    sub_82F72A80(ctx, guest_.base());
    sub_82DE9028(ctx, guest_.base());
  }
  PPCContext unreadable{};
  // No tick count can be read behind this address. The call still counts as a step, which gives 4
  // steps, but adds no ticks: the sum stays 1 + 2 + 3 = 6, and two of the calls had more than one
  // tick.
  unreadable.r4.u64 = 0xFFFFFFFC;
  sub_82F72A80(unreadable, guest_.base());
  sub_82F60010(unreadable, guest_.base());
  EXPECT_EQ(SchedulerUpdates.load() - before_updates, 3u);
  EXPECT_EQ(FrameCallSteps.load() - before[0], 4u);
  EXPECT_EQ(FrameCallTicks.load() - before[1], 6u);
  EXPECT_EQ(FrameCallMulti.load() - before[2], 2u);
  EXPECT_EQ(FrameCallWorker.load() - before[3], 1u);
  EXPECT_EQ(FindDouble(0x82F72A80)->call_count(), 4u);
}

TEST_F(FpsWithoutTarget, HooksSurviveHostileData) { ExpectHooksSurviveHostileData(false); }

// --- No mode: bildrate_60 off, or neither variable set.

using FpsNoMode = FrameRateScene;

TEST_F(FpsNoMode, IsEmptyAndSetsNoFlag) {
  EXPECT_EQ(FpsTestMode(), "");
  EXPECT_FALSE(FpsModeHas("hook"));
  EXPECT_EQ(FpsTargetRate(), 0.0f);
  qz7::RunLoadSteps();
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_SCAN"), 0u);
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_FPSTEST_AISCAN"), 0u);
  EXPECT_EQ(rex::cvar::GetFlagByName("video_mode_refresh_rate"), "60");
  EXPECT_EQ(rex::cvar::GetFlagByName("readback_resolve"), "fast");
  // Scheduler updates are counted even with an empty mode string, so this counter doesn't show
  // whether a mode is active.
  const uint32_t before = SchedulerUpdates.load();
  PPCContext ctx{};
  sub_82DE9028(ctx, guest_.base());
  EXPECT_EQ(SchedulerUpdates.load(), before + 1);
}

TEST_F(FpsNoMode, HooksSurviveHostileData) { ExpectHooksSurviveHostileData(false); }

}  // namespace
