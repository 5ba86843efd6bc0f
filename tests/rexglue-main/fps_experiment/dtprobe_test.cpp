/*
 * Checks the probes around a fixed set of guest functions, which read floats from a register or
 * from guest memory and keep calls, steps and a sum for each table row. A test writes floats to
 * guest memory and calls a function through the translation table, so that its wrapper runs. It
 * then reads DtProbeCounters directly, or has FpsConstCountLog report the counts and parses the
 * captured log. The counters are shared by the process and a report resets them, so direct reads
 * must come before it. The last test needs a process in which the probes are off.
 */
#include "fps_experiment/dtprobe.h"

#include <gtest/gtest.h>
#include <rex/translated.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;

constexpr uint32_t kObject = 0x40700000;

// Gives null for an address not in the table. Callers here call the result directly, so they must
// pass listed addresses.
GuestFunction TableEntry(GuestAddress address) {
  for (const GuestFunctionEntry& entry : rex::translated::FunctionTable()) {
    if (entry.guest == address) return entry.host;
  }
  return nullptr;
}

struct Report {
  std::string key;  // "<address> <kind><reg>+<offset>"
  long calls;
  long steps;
  double sum;
};

std::vector<Report> Reports(const LogCapture& log) {
  // From "QZ7_FPSTEST dt 82CB33F0 m4+20 calls=1 steps=1 sum=0.016" the key is "82CB33F0 m4+20".
  // The pattern allows a minus sign for calls only.
  static const std::regex line(R"(QZ7_FPSTEST dt ([0-9A-F]{8} \S+) calls=(-?\d+) steps=(\d+) sum=([0-9.]+))");
  std::vector<Report> reports;
  for (const std::string& text : log.texts()) {
    std::smatch match;
    if (std::regex_search(text, match, line)) {
      reports.push_back({match[1], std::stol(match[2]), std::stol(match[3]), std::stod(match[4])});
    }
  }
  return reports;
}

class DtProbes : public testing::Test {
 protected:
  DtProbes() {
    guest_.Commit(kObject, 0x2000);
    // Reporting is what resets the counters; the lines it logs are then thrown away, so the order
    // of these two calls matters.
    FpsConstCountLog();  // earlier tests' counts
    log_.Clear();
  }

  // Each call gets a fresh context. The default f1 of 0.0 is not a step, so tests of memory rows
  // can leave it out.
  void Call(GuestAddress function, uint32_t r3, uint32_t r4, double f1 = 0.0) {
    PPCContext ctx{};
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    ctx.f1.f64 = f1;
    TableEntry(function)(ctx, guest_.base());
  }

  GuestMemory guest_;
  LogCapture log_;
};

TEST(DtProbeTable, HoldsTheSevenFunctionsInAddressOrder) {
  const auto table = DtProbeTable();
  ASSERT_EQ(table.size(), 12u);
  std::set<GuestAddress> functions;
  for (size_t row = 0; row < table.size(); ++row) {
    functions.insert(table[row].function);
    if (row > 0) {
      // Equal neighbours are allowed because a function may have several rows. Other tests use
      // fixed row numbers for the counters, so moving a row means changing those too.
      EXPECT_LE(table[row - 1].function, table[row].function);
    }
  }
  EXPECT_EQ(functions.size(), 7u);
}

// A QZ7_HOOK at a probed address and the wrapper would replace each other silently.
TEST(DtProbeTable, EveryFunctionIsListedAndHasNoHookOfItsOwn) {
  const char* source_dir = std::getenv("QZ7_TEST_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  const std::string main = std::string(source_dir) + "/source/native/rexglue-main/";
  std::ifstream list(main + "generated/qz7_main.addresses");
  std::stringstream listed;
  listed << list.rdbuf();
  std::set<std::string> hooked;
  const std::regex hook(R"(QZ7_HOOK\(\s*([0-9A-Fa-f]{8})\s*\))");
  std::ifstream sources(main + "CMakeLists.txt");
  std::stringstream cmake;
  cmake << sources.rdbuf();
  const std::string cmake_text = cmake.str();
  // The build file names the sources to search, so a hook in a file that it does not list is not
  // seen.
  const std::regex source(R"(src/([\w/]+\.cpp))");
  for (auto it = std::sregex_iterator(cmake_text.begin(), cmake_text.end(), source); it != std::sregex_iterator();
       ++it) {
    std::ifstream file(main + "src/" + (*it)[1].str());
    std::stringstream text;
    text << file.rdbuf();
    const std::string code = text.str();
    for (auto h = std::sregex_iterator(code.begin(), code.end(), hook); h != std::sregex_iterator(); ++h) {
      hooked.insert((*h)[1].str());
    }
  }
  // Files that cannot be opened read as empty, and then the check for hooks below would pass
  // without having looked at anything.
  ASSERT_FALSE(hooked.empty());
  for (const DtProbeRow& row : DtProbeTable()) {
    // Eight hex digits and the closing zero, in capitals to match the text of the address list.
    char address[9];
    std::snprintf(address, sizeof(address), "%08X", row.function);
    EXPECT_NE(listed.str().find(address), std::string::npos) << address;
    EXPECT_EQ(hooked.count(address), 0u) << address;
    EXPECT_NE(rex::translated::FindDouble(row.function), nullptr) << address;
  }
}

TEST_F(DtProbes, RowsCountCallsAndFrameTimesInTheirOwnPlaces) {
  guest_.WriteF32(kObject + 20, 0.016f);  // sub_82CB33F0 m r4+20
  guest_.WriteF32(kObject + 16, 0.5f);    // m r4+16: a call without a step
  Call(0x82CB33F0, 0, kObject);
  Call(0x82CB0D88, 0, 0, 0.2);          // f1: exactly 0.2 is a step
  Call(0x82CB0D88, 0, 0, 0.0);          // 0 is none
  // 0.25 is above the 0.2 limit, so this row takes a call but no step even though its flag word is
  // right.
  guest_.WriteF32(kObject + 4, 0.25f);  // sub_82CE1580 s r4+4 with its 1.0 flag word
  guest_.WriteF32(kObject + 8, 1.0f);
  Call(0x82CE1580, 0, kObject);
  FpsConstCountLog();
  const std::vector<Report> reports = Reports(log_);
  ASSERT_EQ(reports.size(), 2u) << "only rows with steps";
  // Reports come in table order, not call order: 82CB0D88 was called second but has the lower
  // address.
  EXPECT_EQ(reports[0].key, "82CB0D88 f10+0");
  // Both calls count, but only the one with 0.2 is a step and adds to the sum.
  EXPECT_EQ(reports[0].calls, 2);
  EXPECT_EQ(reports[0].steps, 1);
  EXPECT_NEAR(reports[0].sum, 0.2, 0.0005);
  EXPECT_EQ(reports[1].key, "82CB33F0 m4+20");
  EXPECT_EQ(reports[1].steps, 1);
  EXPECT_NEAR(reports[1].sum, 0.016, 0.0005);
  log_.Clear();
  FpsConstCountLog();
  EXPECT_TRUE(Reports(log_).empty()) << "the next report shows only what happened since";
  // The s row (0.25 with the flag) and the m row r4+8 (1.0) took calls without steps;
  // the counters were reset by the first report.
  EXPECT_EQ(DtProbeCounters()[3].calls.load(), 0);
}

TEST_F(DtProbes, SRowValueCountsOnlyWithTheOneFlagWord) {
  // 0.1 would be a step by itself, so only the word after it can keep it out of the report.
  guest_.WriteF32(kObject + 4, 0.1f);
  guest_.WriteF32(kObject + 8, 0.5f);  // not 1.0
  guest_.WriteF32(kObject + 0, 0.05f);
  Call(0x82CE1BB8, 0, kObject);  // s r4+4, m r4+0
  FpsConstCountLog();
  const std::vector<Report> reports = Reports(log_);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].key, "82CE1BB8 m4+0");
}

TEST_F(DtProbes, UnusableRegisterOrAddressStopsTheFunctionsRows) {
  guest_.WriteF32(kObject + 12, 0.016f);
  guest_.WriteF32(kObject + 16, 0.016f);
  struct Case {
    uint32_t r3;
    const char* why;
  };
  // The first value is the highest one below the limit. The second passes 32 bits once the offset
  // is added: 0xFFFFFFF8 + 12 is 0x100000004. The third lies outside the memory that the fixture
  // commits.
  const Case cases[] = {
      {0x0000FFFF, "register below 0x10000"}, {0xFFFFFFF8, "address past 32 bits"}, {0x50000000, "unreadable"}};
  for (const Case& c : cases) {
    Call(0x82CE15B8, c.r3, 0);  // m r3+12, m r3+16
    // Rows 5 and 6 both belong to this function, and neither may count even a call.
    EXPECT_EQ(DtProbeCounters()[5].calls.load(), 0) << c.why;
    EXPECT_EQ(DtProbeCounters()[6].calls.load(), 0) << c.why;
  }
  // The same function with a usable register counts in both rows, so the zeros above came from the
  // bad values.
  Call(0x82CE15B8, kObject, 0);
  EXPECT_EQ(DtProbeCounters()[5].steps.load(), 1);
  EXPECT_EQ(DtProbeCounters()[6].steps.load(), 1);
}

TEST_F(DtProbes, ProbedFunctionsCallTheirTranslationOnceWithTheRegistersUnchanged) {
  for (const DtProbeRow& row : DtProbeTable()) {
    rex::translated::TranslatedDouble* translation = rex::translated::FindDouble(row.function);
    // Clears calls recorded by earlier tests, which would spoil the count of one below.
    translation->Reset();
    translation->Program();
    Call(row.function, kObject, kObject, 0.01);
    // None would mean the guest function's work was skipped, two that it was done twice.
    ASSERT_EQ(translation->call_count(), 1u);
    EXPECT_EQ(translation->calls()[0].r3.u32, kObject);
    EXPECT_EQ(translation->calls()[0].f1.f64, 0.01);
    translation->Reset();
  }
}

TEST_F(DtProbes, ReportsTakenWhileOtherThreadsCountAddUp) {
  guest_.WriteF32(kObject + 12, 0.001f);
  constexpr int kThreads = 4;
  constexpr int kCalls = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The threads only read guest memory and each call has its own context, so the probe
      // counters are what they compete for.
      for (int i = 0; i < kCalls; ++i) Call(0x82CE1D80, kObject, 0);  // m r3+12
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) FpsConstCountLog();
  for (std::thread& thread : threads) thread.join();
  // Picks up what was counted after the last report in the loop; it must follow the joins to be
  // complete.
  FpsConstCountLog();
  long steps = 0;
  double sum = 0;
  for (const Report& report : Reports(log_)) {
    ASSERT_EQ(report.key, "82CE1D80 m3+12");
    steps += report.steps;
    sum += report.sum;
  }
  // A step lost or counted twice between reading and resetting a counter would move the total away
  // from 4 * 20000 = 80000.
  EXPECT_EQ(steps, kThreads * kCalls);
  // The expected sum is 80. Each report may be off by 0.0005 from rounding in its text, so ten
  // reports allow 0.015 with the fixed 0.01.
  EXPECT_NEAR(sum, kThreads * kCalls * 0.001, 0.0005 * static_cast<double>(Reports(log_).size()) + 0.01);
}

TEST(DtProbesOff, ModeWordInCapitalsLeavesTheProbesOff) {
  GuestMemory guest;
  LogCapture log;
  guest.Commit(kObject, 0x1000);
  guest.WriteF32(kObject + 12, 0.016f);
  PPCContext ctx{};
  // Both inputs would be steps if the probes were on: 0.016 at r3+12 for the first function and in
  // f1 for the second.
  ctx.r3.u64 = kObject;
  ctx.f1.f64 = 0.016;
  TableEntry(0x82CE1D80)(ctx, guest.base());
  TableEntry(0x82CB0D88)(ctx, guest.base());
  // Read before the report, which would reset the counters and make a zero here meaningless.
  EXPECT_EQ(DtProbeCounters()[9].calls.load(), 0);
  EXPECT_EQ(DtProbeCounters()[0].calls.load(), 0);
  FpsConstCountLog();
  EXPECT_EQ(log.Count("QZ7_FPSTEST dt"), 0u);
}

}  // namespace
