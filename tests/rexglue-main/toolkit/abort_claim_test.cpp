#include "toolkit/abort_claim.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <numeric>
#include <thread>
#include <vector>

#include "fixtures/hook_fakes.h"

// The claim of this test program's process. No test marks the abort reported; a thread
// that ends inside its pass leaves the claim abandoned, and the next one takes it over.
// Once a test has taken the report over, that stays for the process: the take-over test
// comes last.

namespace {

using fixtures::FakeEventWaits;
using qz7::AbortPass;
using qz7::AbortTurn;

// The words of two handlers: the one the C run-time calls, and the one it hands on to.
const qz7::ThreadWord first_handler;
const qz7::ThreadWord next_handler;

std::vector<uint32_t> WaitsSince(size_t before) {
  const std::vector<uint32_t> all = FakeEventWaits::Lengths();
  return std::vector<uint32_t>(all.begin() + static_cast<ptrdiff_t>(before), all.end());
}

// An abort raised inside a handler on the thread that runs it (the mutex would let its
// owner in again): it takes no turn, waits for nothing, and the thread's later aborts
// are its own again once the handler has returned.
TEST(AbortClaim, AnAbortInsideTheHandlerOnItsOwnThreadIsNestedAndWaitsForNothing) {
  ASSERT_TRUE(qz7::OpenAbortClaim());
  std::thread([] {
    const size_t waits = FakeEventWaits::Lengths().size();
    {
      const AbortPass first(first_handler);
      EXPECT_EQ(first.turn(), AbortTurn::kFirst);
      const AbortPass nested(first_handler);
      EXPECT_EQ(nested.turn(), AbortTurn::kNested);
      const AbortPass handed_on(next_handler);
      EXPECT_EQ(handed_on.turn(), AbortTurn::kFirst) << "the claim is the thread's own in its next handler";
      const AbortPass nested_again(next_handler);
      EXPECT_EQ(nested_again.turn(), AbortTurn::kNested);
    }
    const AbortPass later(first_handler);
    EXPECT_EQ(later.turn(), AbortTurn::kFirst);
    EXPECT_EQ(FakeEventWaits::Lengths().size(), waits);
  }).join();
}

// A second aborter waits for the first abort's stack log and report, but not for a
// stack log that never ends: the symbol set-up takes up to 8 s here, so a crashed game
// is held open for at most 20 s in all. Then that thread's own abort is reported, in the
// handler it hands on to too, without waiting again; a third aborter, whose waits ran
// out after it, waits for that report.
TEST(AbortClaim, ASecondAborterWhoseWaitsRunOutReportsItsOwnAbortWithinTheBound) {
  ASSERT_TRUE(qz7::OpenAbortClaim());
  const HANDLE claimed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE taken_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread first([&] {
    const AbortPass pass(first_handler);
    EXPECT_EQ(pass.turn(), AbortTurn::kFirst);
    SetEvent(claimed);
    WaitForSingleObject(over, INFINITE);
  });
  ASSERT_EQ(WaitForSingleObject(claimed, 20000), WAIT_OBJECT_0);

  FakeEventWaits::TimeOutAtOnce(true);
  const size_t before = FakeEventWaits::Lengths().size();
  std::vector<uint32_t> second_waits;
  std::thread second([&] {
    const AbortPass pass(first_handler);
    EXPECT_EQ(pass.turn(), AbortTurn::kTakenOver);
    second_waits = WaitsSince(before);
    const AbortPass handed_on(next_handler);
    EXPECT_EQ(handed_on.turn(), AbortTurn::kTakenOver);
    EXPECT_EQ(WaitsSince(before).size(), second_waits.size()) << "the handler handed on to waits no more";
    SetEvent(taken_over);
    WaitForSingleObject(over, INFINITE);
  });
  ASSERT_EQ(WaitForSingleObject(taken_over, 20000), WAIT_OBJECT_0);
  const size_t before_third = FakeEventWaits::Lengths().size();
  std::thread([] {
    const AbortPass pass(first_handler);
    EXPECT_EQ(pass.turn(), AbortTurn::kWaited);
  }).join();
  const std::vector<uint32_t> third_waits = WaitsSince(before_third);
  FakeEventWaits::TimeOutAtOnce(false);
  SetEvent(over);
  first.join();
  second.join();

  ASSERT_EQ(second_waits.size(), 2u) << "the stack log, then the report";
  EXPECT_EQ(second_waits[1], qz7::kAbortReportWaitMilliseconds);
  EXPECT_LE(std::accumulate(second_waits.begin(), second_waits.end(), uint64_t{0}), 20000u);
  EXPECT_GE(second_waits[0], 8000u) << "the symbol set-up gets its time";
  EXPECT_EQ(third_waits, (std::vector<uint32_t>{qz7::kAbortStackLogWaitMilliseconds, qz7::kAbortReportWaitMilliseconds,
                                                qz7::kAbortReportWaitMilliseconds}))
      << "the first abort's stack log and report, then the second one's report";
  for (HANDLE event : {claimed, taken_over, over}) CloseHandle(event);
}

}  // namespace
