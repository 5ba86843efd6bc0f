#include "toolkit/abort_claim.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <numeric>
#include <thread>
#include <vector>

#include "fixtures/hook_fakes.h"

// The claim of this test program's process. No test marks the abort reported; a thread
// that ends inside its pass leaves the claim abandoned, and the next one takes it over.

namespace {

using fixtures::FakeEventWaits;
using qz7::AbortPass;
using qz7::AbortTurn;

// An abort raised inside a handler on the thread that runs it (the mutex would let its
// owner in again): it takes no turn, waits for nothing, and the thread's later aborts
// are its own again once the handler has returned.
TEST(AbortClaim, AnAbortInsideTheHandlerOnItsOwnThreadIsNestedAndWaitsForNothing) {
  ASSERT_TRUE(qz7::OpenAbortClaim());
  std::thread([] {
    const size_t waits = FakeEventWaits::Lengths().size();
    {
      const AbortPass first;
      EXPECT_EQ(first.turn(), AbortTurn::kFirst);
      const AbortPass nested;
      EXPECT_EQ(nested.turn(), AbortTurn::kNested);
      const AbortPass nested_again;
      EXPECT_EQ(nested_again.turn(), AbortTurn::kNested);
    }
    const AbortPass later;
    EXPECT_EQ(later.turn(), AbortTurn::kFirst);
    EXPECT_EQ(FakeEventWaits::Lengths().size(), waits);
  }).join();
}

// A second aborter waits for the first abort's stack log and report, but not for a
// stack log that never ends: the symbol set-up takes up to 8 s here, so a crashed game
// is held open for at most 20 s in all.
TEST(AbortClaim, ASecondAbortersWaitForAStackLogThatNeverEndsIsBounded) {
  ASSERT_TRUE(qz7::OpenAbortClaim());
  const HANDLE claimed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread first([&] {
    const AbortPass pass;
    EXPECT_EQ(pass.turn(), AbortTurn::kFirst);
    SetEvent(claimed);
    WaitForSingleObject(over, INFINITE);
  });
  ASSERT_EQ(WaitForSingleObject(claimed, 20000), WAIT_OBJECT_0);

  FakeEventWaits::TimeOutAtOnce(true);
  const size_t before = FakeEventWaits::Lengths().size();
  std::thread([] {
    const AbortPass second;
    EXPECT_EQ(second.turn(), AbortTurn::kWaited);
  }).join();
  FakeEventWaits::TimeOutAtOnce(false);
  SetEvent(over);
  first.join();

  const std::vector<uint32_t> all = FakeEventWaits::Lengths();
  const std::vector<uint32_t> waits(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  ASSERT_EQ(waits.size(), 2u) << "the stack log, then the report";
  EXPECT_EQ(waits[1], qz7::kAbortReportWaitMilliseconds);
  EXPECT_LE(std::accumulate(waits.begin(), waits.end(), uint64_t{0}), 20000u);
  EXPECT_GE(waits[0], 8000u) << "the symbol set-up gets its time";
  CloseHandle(claimed);
  CloseHandle(over);
}

}  // namespace
