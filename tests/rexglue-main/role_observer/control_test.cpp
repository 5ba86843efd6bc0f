/*
 * Drives the hooks sub_830733E0 and sub_8313A170 on fake guest memory and checks which game calls
 * a swap makes. The fixture programs the doubles of the two control functions to record their
 * registers and the ControlCallBusy count; a test polls the index getter hook, then drains that
 * record. The thread that last entered sub_8313A170 counts as the control thread, so the
 * constructor enters it before a test starts polling. Key state and time come from fakes, and the
 * last sampled key state carries over from one poll to the next.
 */
#include "role_observer/control.h"

#include <gtest/gtest.h>
#include <rex/translated.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"

// The control swap on the control thread: F8 (main process, with QZ7_CONTROL_SWAP and
// the role trace) and the automatic swap (QZ7_CONTROL_SWAP_AUTO=2).

namespace {

using fixtures::FakeKeyboard;
using fixtures::GuestMemory;
using rex::translated::FindDouble;

constexpr uint32_t kEnterControllable = 0x8313A170;
constexpr uint32_t kAssignSoldier = 0x8313A410;
constexpr uint32_t kIndexGetter = 0x830733E0;
constexpr int kF8 = 0x77;

struct GameCall {
  uint32_t function;
  uint32_t r3;
  uint32_t r4;
  // r1 and busy have defaults so that the table of expected calls can leave them out; they are
  // checked against values common to the four calls.
  uint64_t r1 = 0;
  uint32_t busy = 0;
};

class ControlSwap : public testing::Test {
 protected:
  ControlSwap() : lists_(guest_) {
    guest_.CommitStack();
    lists_.Write({{0, 0}, {1, 1}});
    // Two different soldier words, so that a traded pair can be told from an untouched one.
    SetSoldierWord(0, 0x40ABC000);
    SetSoldierWord(1, 0x40DEF000);
    for (const uint32_t function : {kEnterControllable, kAssignSoldier}) {
      FindDouble(function)->Program([this, function](PPCContext& ctx, uint8_t*) {
        // The lock is needed because a test also enters the hook from a second thread.
        std::lock_guard lock(mutex_);
        calls_.push_back({function, ctx.r3.u32, ctx.r4.u32, ctx.r1.u64, ControlCallBusy.load()});
      });
    }
    FindDouble(kIndexGetter)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 7; });
    FakeKeyboard::Reset();
    BecomeControlThread();
  }
  ~ControlSwap() override {
    // The programs capture this, so they are removed before the members go. The last Poll still
    // has guest_, since members outlive the destructor's body.
    for (const uint32_t function : {kEnterControllable, kAssignSoldier, kIndexGetter}) FindDouble(function)->Reset();
    FakeKeyboard::Reset();
    Poll();  // the key is up for the next test
  }

  // The swap reads a player's soldier from this word; 0 counts as a missing soldier.
  void SetSoldierWord(size_t player, uint32_t soldier) { guest_.WriteU32(lists_.Player(player) + 0x3D8, soldier); }
  void BecomeControlThread() {
    PPCContext ctx{};
    sub_8313A170(ctx, guest_.base());
    std::lock_guard lock(mutex_);
    // Entering the hook also runs the recording double, so that call is dropped before a test
    // counts its own.
    calls_.clear();
  }
  // Gives r1 and r31 recognisable values and returns the context, so a test can see whether the
  // hook put them back.
  PPCContext Poll() {
    PPCContext ctx{};
    ctx.r1.u64 = GuestMemory::kStackTop - 0x100;
    ctx.r3.u64 = 0x40001000;
    ctx.r31.u64 = 0x3131;
    sub_830733E0(ctx, guest_.base());
    return ctx;
  }
  std::vector<GameCall> Calls() {
    std::lock_guard lock(mutex_);
    std::vector<GameCall> calls;
    // Swapping leaves calls_ empty: the next Calls() reports just what came after this one.
    calls.swap(calls_);
    return calls;
  }

  GuestMemory guest_;
  fixtures::LogCapture log_;
  fixtures::PlayerLists lists_;
  std::mutex mutex_;
  std::vector<GameCall> calls_;
};

TEST_F(ControlSwap, EachF8PressMakesTheFourGameCalls) {
  FakeKeyboard::SetKeyDown(kF8, true);
  const PPCContext after = Poll();
  // 7 is the getter's own result, which must survive the four calls made around it.
  EXPECT_EQ(after.r3.u64, 7u);
  EXPECT_EQ(after.r1.u64, GuestMemory::kStackTop - 0x100);
  EXPECT_EQ(after.r31.u64, 0x3131u);
  const uint32_t human = lists_.Player(0);
  const uint32_t partner = lists_.Player(1);
  const std::vector<GameCall> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Both players enter first, then they trade: the human, who had 40ABC000, is given 40DEF000, and
  // the partner the reverse.
  const GameCall expected[] = {{kEnterControllable, human, 0},
                               {kEnterControllable, partner, 0},
                               {kAssignSoldier, human, 0x40DEF000},
                               {kAssignSoldier, partner, 0x40ABC000}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].function, expected[i].function) << i;
    EXPECT_EQ(calls[i].r3, expected[i].r3) << i;
    EXPECT_EQ(calls[i].r4, expected[i].r4) << i;
    // The calls run on a stack 1024 bytes below the caller's: 0x100 + 0x400 puts r1 at kStackTop -
    // 0x500.
    EXPECT_EQ(calls[i].r1, GuestMemory::kStackTop - 0x100 - 1024) << i;
    EXPECT_EQ(calls[i].busy, 1u) << i;
  }
  EXPECT_EQ(ControlCallBusy.load(), 0u);
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP control: before human="));
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP control: after human="));
  Poll();  // held
  EXPECT_TRUE(Calls().empty());
  // A press is a change from up to down between two polls, so the release has to be polled before
  // F8 counts again.
  FakeKeyboard::SetKeyDown(kF8, false);
  Poll();
  FakeKeyboard::SetKeyDown(kF8, true);
  Poll();
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(ControlSwap, F8CountsOnlyOnTheControlThreadWithTheGameInFront) {
  FakeKeyboard::SetOwnProcessInFront(false);
  FakeKeyboard::SetKeyDown(kF8, true);
  Poll();
  EXPECT_TRUE(Calls().empty());
  // The joined thread is now the last one to have entered the function, which takes the role away
  // from the test's thread.
  std::thread([this] { BecomeControlThread(); }).join();
  FakeKeyboard::SetOwnProcessInFront(true);
  Poll();  // not the control thread: the key is not even sampled
  EXPECT_TRUE(Calls().empty());
  BecomeControlThread();
  Poll();  // the stored state is still up: a press
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(ControlSwap, MissingPlayersOrSoldiersMakeNoCall) {
  SetSoldierWord(1, 0);
  FakeKeyboard::SetKeyDown(kF8, true);
  Poll();
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP control ignored: soldier missing (40ABC000/00000000)"));
  // Now the AI partner is missing rather than a soldier, which gives the other message. The key is
  // released and polled first, or the second press would count as held.
  lists_.Write({{0, 0}, {1, 0}});
  FakeKeyboard::SetKeyDown(kF8, false);
  Poll();
  FakeKeyboard::SetKeyDown(kF8, true);
  Poll();
  EXPECT_TRUE(log_.Contains("QZ7_CONTROL_SWAP ignored: human and AI partner not both present"));
  EXPECT_TRUE(Calls().empty());
}

// Two threads in the game's enter-controllable function, leaving in the order they came:
// afterwards no call is in progress and F8 swaps again.
TEST_F(ControlSwap, OverlappingEnterControllableCallsLeaveNoCallInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int released = 0;
  FindDouble(kEnterControllable)->Program([&](PPCContext&, uint8_t*) {
    std::unique_lock lock(mutex);
    // The first caller gets 0 and leaves at released = 1, the second gets 1 and leaves at released
    // = 2.
    const int order = inside++;
    changed.notify_all();
    changed.wait(lock, [&] { return released > order; });
  });
  std::thread first([&] {
    PPCContext ctx{};
    sub_8313A170(ctx, guest_.base());
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 1; }));
  }
  std::thread second([&] {
    PPCContext ctx{};
    sub_8313A170(ctx, guest_.base());
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; }));
    EXPECT_EQ(ControlCallBusy.load(), 2u);
    released = 1;
    changed.notify_all();
  }
  first.join();
  EXPECT_EQ(ControlCallBusy.load(), 1u);
  {
    std::lock_guard lock(mutex);
    released = 2;
    changed.notify_all();
  }
  second.join();
  // The count must go 2, 1, 0. Saving the old value and putting it back would end at 1: the second
  // call saves 1 and leaves last.
  EXPECT_EQ(ControlCallBusy.load(), 0u);
  // The waiting program refers to locals of this test and records nothing, so the recording one is
  // put back before F8 is tried.
  FindDouble(kEnterControllable)->Program([this](PPCContext& ctx, uint8_t*) {
    std::lock_guard lock(mutex_);
    calls_.push_back({kEnterControllable, ctx.r3.u32, ctx.r4.u32, ctx.r1.u64, ControlCallBusy.load()});
  });
  BecomeControlThread();
  FakeKeyboard::SetKeyDown(kF8, true);
  Poll();
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(ControlSwap, NoSwapWhileTheGameChangesControl) {
  // Runs inside the hook, where ControlCallBusy is already above 0. This is the control thread and
  // the key is freshly down, so the count alone holds the swap back.
  FindDouble(kEnterControllable)->Program([this](PPCContext&, uint8_t*) {
    FakeKeyboard::SetKeyDown(kF8, true);
    Poll();  // the game's own function reaches the index getter
  });
  PPCContext ctx{};
  sub_8313A170(ctx, guest_.base());
  EXPECT_EQ(FindDouble(kAssignSoldier)->call_count(), 0u);
}

TEST_F(ControlSwap, TheRoleTraceCountsIndexGetterCallsPerThread) {
  for (int i = 0; i < 3; ++i) Poll();
  // No timer writes the counts: the first poll after 5000 ms does. The two enter_controllable
  // lines come from the constructor's own call, which log_ already captures.
  fixtures::ManualClock::Advance(5000);
  Poll();
  EXPECT_TRUE(log_.Contains("QZ7_ROLE index_getter_calls_5s "));
  EXPECT_TRUE(log_.Contains("QZ7_ROLE enter_controllable thread="));
  EXPECT_TRUE(log_.Contains("QZ7_ROLE enter_controllable done player="));
}

// With QZ7_CONTROL_SWAP_AUTO=2, alone in its process.
TEST_F(ControlSwap, TheAutomaticSwapComesOnceTwoSecondsAfterBothSoldiers) {
  Poll();
  SetSoldierWord(1, 0);
  fixtures::ManualClock::Advance(5000);
  Poll();  // the partner's soldier is missing: the wait starts again
  SetSoldierWord(1, 0x40DEF000);
  // The wait runs from this poll at 5000 ms: nothing at 6999, the swap at 7000. Had it run from
  // the first poll, it would have come here at once.
  Poll();
  fixtures::ManualClock::Advance(1999);
  Poll();
  EXPECT_TRUE(Calls().empty());
  fixtures::ManualClock::Advance(1);
  Poll();
  EXPECT_EQ(Calls().size(), 4u);
  fixtures::ManualClock::Advance(10000);
  Poll();
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
