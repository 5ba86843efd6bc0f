/*
 * Calls the hook sub_82CBC970 on a query object laid out in guest memory and checks when it writes
 * a QZ7_QUERY_READ line and what that line holds. The fixture builds the query, its holder, fence,
 * output word and result block, and a programmed double takes the place of the hooked function.
 * Whether a line comes depends on the control file's last-write time, which a thread looks at
 * again only after a quarter second of the manual counter. So a test writes the file first, then
 * advances the counter, then calls. Tests about a thread's own stamp or count make their calls on
 * a new thread.
 */
#include "traces/lens_query_trace.h"

#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <cstdio>
#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/threads.h"
#include "toolkit/guest_access.h"

// The process runs with QZ7_QUERY_TRACE_CONTROL naming kControlFile in the working folder.

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::ManualCounter;
using fixtures::OnNewThread;
using rex::translated::FindDouble;

constexpr wchar_t kControlFile[] = L"qz7_query_trace_control.txt";
constexpr uint64_t kSecond = 10'000'000;  // file time units
constexpr uint32_t kQuery = 0x40800000;
constexpr uint32_t kHolder = 0x40810000;
constexpr uint32_t kFence = 0x40820000;
constexpr uint32_t kOutput = 0x40830000;
constexpr uint32_t kBlockEntry = 0x00123400;  // physical 0x00123400, block at 0xC0123400

// Writes the control file with a last-write time `age_seconds` in the past (a second, not
// none, for a fresh file: its time must never lie ahead of the system clock).
void TouchControlFile(int64_t age_seconds) {
  HANDLE file = CreateFileW(kControlFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Joins the two 32-bit halves of the file time so that the age can be subtracted. The arithmetic
  // is unsigned, so a negative age wraps round and adds: -60 gives a time 60 seconds ahead.
  const uint64_t when = (uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) - age_seconds * kSecond;
  const FILETIME written{static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
}

// The next call of each thread looks at the control file again.
void PassTheQuarterSecond() { ManualCounter::Advance(ManualCounter::kFrequency / 4); }

// Holds a query that passes the hook's checks. Its fields get different values (5, 76, 77, 321,
// 100 and up), so a field read from the wrong offset shows in the logged line.
class QueryTrace : public testing::Test {
 protected:
  QueryTrace() {
    FindDouble(0x82CBC970)->Program([](PPCContext& ctx, uint8_t* base) {
      ctx.r3.u64 = 0x8000000D;
      qz7::StoreBE32(base + kOutput, 321);
    });
    guest_.Commit(kQuery, 0x100);
    guest_.WriteU32(kQuery, kHolder);
    guest_.WriteU32(kQuery + 4, 9);
    guest_.WriteU32(kQuery + 0x18, 77);
    guest_.WriteU32(kQuery + 0x1C, kBlockEntry);
    guest_.WriteU32(kQuery + 0x94, 5);
    // The holder needs 0x3000 bytes because its fence pointer lies at offset 0x2B10.
    guest_.Commit(kHolder, 0x3000);
    guest_.WriteU32(kHolder + 0x2B10, kFence);
    guest_.Commit(kFence, 0x1000);
    guest_.WriteU32(kFence, 76);
    guest_.Commit(kOutput, 0x1000);
    guest_.Commit(0xC0123000, 0x1000);
    // Word i holds 100 + i, so a logged number tells its place: end_total=100,101 comes from words
    // 0 and 1, and begin_pass=112,113 from words 12 and 13.
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t word = 100 + i;
      std::memcpy(guest_.Host(0xC0123400 + 4 * i), &word, 4);  // host byte order
    }
  }
  // The double is found by address and not owned by the fixture, so its program and call count are
  // cleared here for the next test.
  ~QueryTrace() override { FindDouble(0x82CBC970)->Reset(); }

  uint32_t Call(uint32_t query = kQuery, uint32_t output_size = 4) {
    PPCContext ctx{};
    ctx.r3.u64 = query;
    ctx.r4.u64 = kOutput;
    ctx.r5.u64 = output_size;
    // The hook takes the caller it logs from the link register: caller=82CC0010.
    ctx.lr = 0x82CC0010;
    sub_82CBC970(ctx, guest_.base());
    return ctx.r3.u32;
  }

  GuestMemory guest_;
  LogCapture log_;
};

TEST_F(QueryTrace, FreshControlFileTracesTheQueryItsBlockFenceAndOutput) {
  TouchControlFile(1);
  PassTheQuarterSecond();
  EXPECT_EQ(Call(), 0x8000000Du);
  ASSERT_EQ(log_.Count("QZ7_QUERY_READ"), 1u);
  const std::string line = log_.texts().back();
  EXPECT_NE(line.find("query=40800000 physical=00123400 caller=82CC0010 code=8000000D samples=321 "
                      "output_valid=true count=5 fence=77 completed=76 fence_ptr=40820000 end_pass=104,105 "
                      "begin_pass=112,113 end_total=100,101 begin_total=108,109"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("freq=10000000"), std::string::npos) << line;
  EXPECT_EQ(FindDouble(0x82CBC970)->call_count(), 1u);
}

// Three bytes cannot hold the four-byte sample count, so the 321 that the double still writes is
// not reported. The unreadable fence pointer itself is logged as it stands; only the value behind
// it becomes 0.
TEST_F(QueryTrace, SmallOutputAndMissingFenceAreLoggedAsZero) {
  TouchControlFile(1);
  PassTheQuarterSecond();
  guest_.WriteU32(kHolder + 0x2B10, 0x50000000);  // fence pointer to nothing
  Call(kQuery, 3);
  ASSERT_EQ(log_.Count("QZ7_QUERY_READ"), 1u);
  const std::string line = log_.texts().back();
  EXPECT_NE(line.find("samples=0 output_valid=false"), std::string::npos) << line;
  EXPECT_NE(line.find("completed=0 fence_ptr=50000000"), std::string::npos) << line;
}

TEST_F(QueryTrace, ObjectsThatFailTheirChecksAreCalledThroughWithoutALine) {
  TouchControlFile(1);
  PassTheQuarterSecond();
  struct Case {
    const char* why;
    uint32_t query;
    uint32_t kind;
    uint32_t entry;
  };
  // 0xFFFFFF70 plus the query's 0x98 bytes is 0x100000008, past the 32-bit address space.
  const Case cases[] = {{"kind is not 9", kQuery, 8, kBlockEntry},
                        {"result block unreadable", kQuery, 9, 0x00200000},
                        {"query below 0x10000", 0xFFF0, 9, kBlockEntry},
                        {"query runs past 32 bits", 0xFFFFFF70, 9, kBlockEntry},
                        {"query unreadable", 0x50000000, 9, kBlockEntry}};
  for (const Case& c : cases) {
    // Both fields are written in every round, so a case does not inherit the bad value of the one
    // before.
    guest_.WriteU32(kQuery + 4, c.kind);
    guest_.WriteU32(kQuery + 0x1C, c.entry);
    const uint64_t calls = FindDouble(0x82CBC970)->call_count();
    Call(c.query);
    EXPECT_EQ(FindDouble(0x82CBC970)->call_count(), calls + 1) << c.why;
    EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 0u) << c.why;
  }
}

TEST_F(QueryTrace, AQueryEndingWhereItsMemoryEndsIsTraced) {
  TouchControlFile(1);
  PassTheQuarterSecond();
  // Its bytes end at the end of their region, and at 0xE0000000, where the mapping jumps.
  for (const uint32_t page : {0x40840000u, 0xDFFFF000u}) {
    guest_.Commit(page, 0x1000);
    // The query takes 0x98 bytes, its last word being the one at 0x94. In the first page it starts
    // at 0x40840F68 and its last byte is 0x40840FFF, so a check that asked for one byte more would
    // refuse it.
    const uint32_t query = page + 0x1000 - 0x98;
    std::memcpy(guest_.Host(query), guest_.Host(kQuery), 0x98);
    log_.Clear();
    Call(query);
    EXPECT_EQ(log_.Count(fmt::format("query={:08X} physical=00123400", query)), 1u) << std::hex << query;
  }
}

TEST_F(QueryTrace, OldFileTracesNothingUntilItIsWrittenAgainAndTheThreadLooks) {
  OnNewThread([&] {
    TouchControlFile(31);
    PassTheQuarterSecond();
    Call();
    EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 0u);
    // The file is fresh now, but the counter has not moved since this thread's last look, so the
    // next call still goes by the old time.
    TouchControlFile(1);
    Call();
    EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 0u) << "checked again only after a quarter second";
    PassTheQuarterSecond();
    Call();
    EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 1u);
  });
}

TEST_F(QueryTrace, ControlFileWrittenInTheFutureArmsNothing) {
  OnNewThread([&] {
    TouchControlFile(-60);
    PassTheQuarterSecond();
    Call();
    EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 0u);
  });
}

TEST_F(QueryTrace, EachThreadTracesAtMost100000CallsPerWrite) {
  FindDouble(0x82CBC970)->Reset();  // unprogrammed: the 100,000 calls are not recorded
  TouchControlFile(1);
  PassTheQuarterSecond();
  OnNewThread([&] {
    // These 99,999 calls pass a null query, which fails the checks but still uses up the thread's
    // allowance. The next call is the 100,000th and the last that may write a line.
    for (int i = 1; i < 100000; ++i) Call(0);  // counted, no line
    Call();
    EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 1u) << "the 100,000th call";
    Call();
    EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 1u) << "the 100,001st call";
    uint64_t stamp = 0;
    // The file is still the fresh one, and the stamp that is not zero shows that its write was
    // seen: the window is closed by the spent count alone.
    EXPECT_FALSE(QueryTraceArmed(stamp));
    EXPECT_NE(stamp, 0u);
  });
  OnNewThread([&] { Call(); });
  EXPECT_EQ(log_.Count("QZ7_QUERY_READ"), 2u) << "another thread keeps its own count";
}

TEST_F(QueryTrace, MissingFileKeepsTheWindowClosed) {
  OnNewThread([&] {
    DeleteFileW(kControlFile);
    PassTheQuarterSecond();
    // Starts at 1 so that the 0 expected below must have been stored by the call.
    uint64_t stamp = 1;
    EXPECT_FALSE(QueryTraceArmed(stamp));
    EXPECT_EQ(stamp, 0u) << "the thread's stamp, unchanged by the missing file";
  });
}

}  // namespace
