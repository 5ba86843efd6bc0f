/*
 * Checks that module threads start, are refused or fail without stopping their caller, that load
 * steps run guarded and in order, and that a ThreadSlot object is destroyed intact when its thread
 * ends. The thread tests steer FakeThreads and FakeSleep by thread name and wait on them before
 * comparing counts. The load steps and the ended objects live in globals that are not cleared, so
 * their tests rely on finding that state unused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "toolkit/hook_toolkit.h"
#include "toolkit/thread_slot.h"

namespace {

using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::LogCapture;

TEST(ModuleThreads, HeldUntilReleasedThenRunTheirBody) {
  std::atomic<int> runs{0};
  // The hold must be on before the start, or the body could run before the checks below. Switching
  // it off again affects later threads, while this one still waits for its Release.
  FakeThreads::HoldNew(true);
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_HELD", [&] { ++runs; }));
  FakeThreads::HoldNew(false);
  EXPECT_EQ(FakeThreads::Started("QZ7_TEST_HELD"), 1u);
  EXPECT_EQ(FakeThreads::Finished("QZ7_TEST_HELD"), 0u);
  EXPECT_EQ(runs.load(), 0);
  FakeThreads::Release("QZ7_TEST_HELD");
  ASSERT_TRUE(FakeThreads::AwaitFinished("QZ7_TEST_HELD", 1));
  EXPECT_EQ(runs.load(), 1);
}

TEST(ModuleThreads, ARefusedThreadIsLoggedAndTheCallerGoesOn) {
  LogCapture log;
  bool ran = false;
  FakeThreads::Refuse("QZ7_TEST_REFUSED", true);
  EXPECT_FALSE(qz7::StartModuleThread("QZ7_TEST_REFUSED", [&] { ran = true; }));
  FakeThreads::Refuse("QZ7_TEST_REFUSED", false);
  EXPECT_FALSE(ran);
  EXPECT_EQ(FakeThreads::Started("QZ7_TEST_REFUSED"), 0u);
  EXPECT_TRUE(log.Contains("QZ7_TEST_REFUSED thread not started: "));
}

TEST(ModuleThreads, AnExceptionEndsOnlyTheThreadsBody) {
  LogCapture log;
  // An exception leaving a thread's function would end the whole process through std::terminate,
  // so reaching the log check shows it was caught.
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_THROWS", [] { throw std::runtime_error("broken walk"); }));
  ASSERT_TRUE(FakeThreads::AwaitFinished("QZ7_TEST_THROWS", 1));
  EXPECT_TRUE(log.Contains("QZ7_HOOK QZ7_TEST_THROWS: own work ended by an exception: broken walk"));
}

TEST(ModuleThreads, EachThreadsSleepsPassByItsOwnName) {
  std::atomic<int> passes_a{0};
  std::atomic<int> passes_b{0};
  const auto loop = [](std::atomic<int>& passes, uint32_t pause) {
    // The counter is captured by reference and stays bound to the caller's variable, but the pause
    // must be copied because the parameter is gone once the factory returns.
    return [&passes, pause] {
      for (;;) {
        qz7::SleepMilliseconds(pause);
        ++passes;
      }
    };
  };
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_A", loop(passes_a, 100)));
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_B", loop(passes_b, 200)));
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_A", 1));
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_B", 1));
  FakeSleep::Allow("QZ7_TEST_A", 2);
  // The third sleep begins after the second pass was counted, so waiting for it makes the 2 below
  // exact: sleep, 1, sleep, 2, sleep.
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_A", 3));
  EXPECT_EQ(passes_a.load(), 2);
  EXPECT_EQ(passes_b.load(), 0);  // A's two passes took none of B's
  EXPECT_EQ(FakeSleep::Lengths("QZ7_TEST_A"), (std::vector<uint32_t>{100, 100, 100}));
  EXPECT_EQ(FakeSleep::Lengths("QZ7_TEST_B"), (std::vector<uint32_t>{200}));
  // Sleeping for good until the end of the program, where StopAll ends and joins them.
}

std::vector<std::string> steps_run;

void FirstStep() { steps_run.push_back("first"); }
void BrokenStep() { throw std::runtime_error("no thread"); }
void LastStep() { steps_run.push_back("last"); }

// Objects in one file are constructed in the order of their definitions, which gives the steps the
// order the test expects.
[[maybe_unused]] const qz7::LoadStep first_step("first step", &FirstStep);
[[maybe_unused]] const qz7::LoadStep broken_step("broken step", &BrokenStep);
[[maybe_unused]] const qz7::LoadStep last_step("last step", &LastStep);

TEST(LoadSteps, RunOnlyWhenTheProgramRunsThemOnceInOrderEachGuarded) {
  EXPECT_TRUE(steps_run.empty());  // nothing runs them before the test does
  LogCapture log;
  qz7::RunLoadSteps();
  // The second run must add nothing, or the list would hold four entries.
  qz7::RunLoadSteps();
  EXPECT_EQ(steps_run, (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(log.Contains("QZ7_HOOK broken step: own work ended by an exception: no thread"));
}

// What ThreadSlot's objects held when they were destroyed.
struct EndedObject {
  const void* object;
  uint64_t mark;
};
std::mutex ended_mutex;
std::vector<EndedObject> ended_objects;

struct MarkedObject {
  uint64_t mark = 0;
  ~MarkedObject() {
    std::lock_guard lock(ended_mutex);
    ended_objects.push_back({this, mark});
  }
};

// Threads one after another, so that each reuses what the one before freed: a
// thread_local's destructor would see its storage already freed and overwritten.
TEST(ThreadSlot, EachThreadsObjectIsItsOwnAndIsDestroyedIntactWhenTheThreadEnds) {
  static qz7::ThreadSlot<MarkedObject> marked;
  std::vector<EndedObject> used;
  for (uint64_t i = 0; i < 4; ++i) {
    std::thread([&, i] {
      MarkedObject& mine = marked.Get();
      EXPECT_EQ(&marked.Get(), &mine);
      EXPECT_EQ(mine.mark, 0u) << "a new thread gets a new object";
      // The marks run from 0x5A5A0000 to 0x5A5A0003, so an overwritten or swapped object shows
      // even when its address is reused.
      mine.mark = 0x5A5A0000 + i;
      // Needs no lock, since each thread is joined before the next one starts and before the test
      // reads the list.
      used.push_back({&mine, mine.mark});
    }).join();
  }
  std::lock_guard lock(ended_mutex);
  ASSERT_EQ(ended_objects.size(), used.size());
  for (size_t i = 0; i < used.size(); ++i) {
    EXPECT_EQ(ended_objects[i].object, used[i].object);
    EXPECT_EQ(ended_objects[i].mark, used[i].mark);
  }
}

}  // namespace
