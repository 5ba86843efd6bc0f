/*
 * Tests the profilers on two levels: counting and reports on made-up stacks, then real sampling of
 * threads that loop in functions whose addresses the test knows. RunSampling steps a profiler pass
 * by pass by releasing its faked sleeps, and ends it by moving the manual clock. GameThreadId is
 * shared by the whole process: a test sets it before the profiler starts and puts it back to 0
 * afterwards. The last two tests run the load steps and check which profiler thread is started.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/profilers.h"
#include "toolkit/hook_toolkit.h"

// The sampling profilers: their counting and reports on made-up samples, and the real
// sampling of threads of this program (the profilers' "main" module). Sleeps and the clock
// are the fakes': a test lets each sampling pass go and moves the clock at the end.

namespace {

using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::LogCapture;
using fixtures::ManualClock;

// Frames are listed from the innermost outwards, the order in which the reports print them.
SampledStack StackOf(std::initializer_list<uint64_t> frames) {
  SampledStack stack;
  for (const uint64_t frame : frames) stack.frames[stack.depth++] = frame;
  return stack;
}

TEST(ProfilerReports, GameThreadReportListsTheTwentyFiveMostFrequentStacks) {
  StackCounts profile;
  // Two different stacks with the same count, to produce a tie.
  for (int i = 0; i < 3; ++i) {
    profile.Add(StackOf({0x1, 0x2}));
    profile.Add(StackOf({0x3}));
  }
  profile.Add(StackOf({}));
  for (uint64_t i = 0; i < 25; ++i) profile.Add(StackOf({0x100 + i}));
  // Added last and printed first, so the order comes from the counts. It begins like the stack
  // {0x1, 0x2} but must be counted separately from it.
  for (int i = 0; i < 5; ++i) profile.Add(StackOf({0x1, 0x2, 0x4}));
  const std::vector<std::string> lines =
      GameThreadReport(profile, [](uint64_t address) { return fmt::format("m+{:x} ", address); });
  // A header and 25 of the 29 distinct stacks. The samples add up to 3 + 3 + 1 + 25 + 5 = 37.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "QZ7_FPSTEST prof samples=37 distinct=29");
  EXPECT_EQ(lines[1], "QZ7_FPSTEST prof 5 m+1 m+2 m+4 ");
  // Compared as a set because the order of equal counts is left open.
  EXPECT_EQ((std::set<std::string>{lines[2], lines[3]}),
            (std::set<std::string>{"QZ7_FPSTEST prof 3 m+1 m+2 ", "QZ7_FPSTEST prof 3 m+3 "}));
  // Of the 26 stacks seen once, the empty one included, 22 find room. Which ones is not fixed, so
  // the count alone is compared.
  for (size_t at = 4; at < lines.size(); ++at) EXPECT_EQ(lines[at].rfind("QZ7_FPSTEST prof 1 ", 0), 0u);
}

struct LabelCase {
  std::vector<uint64_t> frames;
  bool busy;
  const char* label;
};

TEST(ProfilerReports, AThreadIsBusyOutsideTheSystemModulesAndLabelledByItsFirstOwnFrame) {
  // Start and size of each module: main, runtime, graphics, then two system modules. The graphics
  // entry is empty and must not match any address, not even the 0 in one of the cases.
  const ProfiledModules modules{{0x1000, 0x1000}, {0x3000, 0x1000}, {}, {0x5000, 0x1000}, {0x7000, 0x1000}};
  const LabelCase cases[] = {
      {{0x5010, 0x9000, 0x1020}, false, "main+20"},
      {{0x7010, 0x3040}, false, "runtime+40"},
      {{0x9000, 0x3004, 0x1008}, true, "runtime+4"},
      {{0x1100}, true, "main+100"},
      {{0x9000, 0x0, 0x9100}, true, "?"},  // the graphics module is not loaded
      {{}, true, "?"},
  };
  // The innermost frame decides between busy and idle, and the label comes from the first frame in
  // one of the program's own modules. For 0x5010, 0x9000, 0x1020 the first is in a system module,
  // so the sample is idle. 0x9000 is in no module and is passed over, and 0x1020 - 0x1000 gives
  // main+20.
  for (const LabelCase& sample : cases) {
    SCOPED_TRACE(sample.label);
    ProfiledThread thread;
    SampledStack stack;
    for (const uint64_t frame : sample.frames) stack.frames[stack.depth++] = frame;
    thread.Count(stack, modules);
    EXPECT_EQ(thread.samples, 1u);
    EXPECT_EQ(thread.busy_samples, sample.busy ? 1u : 0u);
    const auto& labels = sample.busy ? thread.busy_labels : thread.idle_labels;
    EXPECT_EQ(labels, (std::map<std::string, int32_t>{{sample.label, 1}}));
    EXPECT_TRUE((sample.busy ? thread.idle_labels : thread.busy_labels).empty());
  }
  ProfiledThread unread;
  // A thread whose stack could not be read still counts as a sample, but as an idle one.
  unread.CountUnread();
  EXPECT_EQ(unread.samples, 1u);
  EXPECT_EQ(unread.idle_labels, (std::map<std::string, int32_t>{{"?", 1}}));
}

TEST(ProfilerReports, LabelsAreRankedByCountThenByDescendingText) {
  const std::map<std::string, int32_t> labels{{"main+a", 2}, {"main+b", 2}, {"gpu+1", 5}, {"?", 1}};
  // The limit of 3 cuts off the last label. A limit above the number of labels lists them all.
  EXPECT_EQ(TopLabels(labels, 3), "gpu+1=5 main+b=2 main+a=2 ");
  EXPECT_EQ(TopLabels(labels, 8), "gpu+1=5 main+b=2 main+a=2 ?=1 ");
  EXPECT_EQ(TopLabels({}, 8), "");
}

TEST(ProfilerReports, ThreadsUnderFivePerCentOrWithUnreadTimesAreLeftOut) {
  struct ShareCase {
    std::optional<uint64_t> start;
    std::optional<uint64_t> now;
    double share;
  };
  const ShareCase cases[] = {
      {0, 1'500'000, 15.0},         // 150 ms of 1 s
      {std::nullopt, 5'000'000, 0.0},
      {1'000, std::nullopt, 0.0},
      {2'000'000, 1'000'000, 0.0},  // times running backwards
  };
  // Thread times are in units of 100 ns: 1,500,000 of them are 150 ms, which is 15 per cent of the
  // 1000 ms given.
  for (const ShareCase& share : cases) EXPECT_DOUBLE_EQ(CpuSharePercent(share.start, share.now, 1000), share.share);
  ProfiledThread thread;
  thread.id = 7;
  for (int i = 0; i < 3; ++i) thread.CountUnread();
  // The limit itself is included: 4.99 gives no lines, 5.0 gives both. Without busy samples the
  // first line ends right after 0/3.
  EXPECT_TRUE(ThreadReport(thread, 4.99).empty());
  EXPECT_EQ(ThreadReport(thread, 5.0), (std::vector<std::string>{"QZ7_FPSTEST profall tid=7 cpu=5% sampled_busy=0/3 ",
                                                                  "QZ7_FPSTEST profall tid=7 idle-in ?=3 "}));
}

// Kept out of line so that it has a frame and an address range of its own to recognise in a
// sample.
__attribute__((noinline)) void SpinInKnownFunction(const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
  }
}

std::atomic<int> spins_ended{0};

__attribute__((noinline)) void CallTheSpinner(const std::atomic<bool>& stop) {
  SpinInKnownFunction(stop);
  // Work after the call keeps it from becoming a tail call, which would take this function's frame
  // off the stack the profiler is meant to see.
  spins_ended.fetch_add(1);
}

// The module handle of the program is its load address, so the difference matches the offsets the
// profilers print for this module.
uint64_t OffsetInThisProgram(const void* function) {
  return reinterpret_cast<uint64_t>(function) - reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
}

std::string ProgramFileName() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string text = path;
  // Without a backslash the search gives npos, and adding 1 turns that into 0, so the whole text
  // is returned.
  return text.substr(text.find_last_of('\\') + 1);
}

// A thread of this program looping in `body` until it is destroyed.
class BusyThread {
 public:
  // Returns once the thread has stored its id, so id() is valid as soon as the object exists.
  explicit BusyThread(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body] {
          id_.store(GetCurrentThreadId());
          body(stop_);
        }) {
    while (id_.load() == 0) std::this_thread::yield();
  }
  ~BusyThread() {
    // The flag must be set before the join. The body has to watch it, or the destructor would wait
    // forever.
    stop_.store(true);
    thread_.join();
  }
  uint32_t id() const { return id_.load(); }
  // Kernel plus user time so far, in milliseconds.
  uint64_t CpuMilliseconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id());
    GetThreadTimes(thread, &created, &exited, &kernel, &user);
    CloseHandle(thread);
    // A FILETIME holds two 32-bit halves of a count of 100 ns units, hence the division by 10000
    // for milliseconds.
    const auto ticks = [](const FILETIME& time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) / 10000;
  }

 private:
  // Declared before the thread so that both atomics are initialised when its function starts to
  // use them.
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> id_{0};
  std::thread thread_;
};

// Runs `profile` on a module thread of that name through `passes` sampling passes: each
// pass's sleep is let through once it has begun, and before the last one the clock moves
// on by `duration_ms`, which ends the sampling. `first_pass_done` runs while the first
// sleep waits.
void RunSampling(const std::string& name, std::function<void()> profile, uint32_t passes, uint64_t duration_ms,
                 const std::function<void()>& first_pass_done = [] {}) {
  ASSERT_TRUE(qz7::StartModuleThread(name.c_str(), std::move(profile)));
  for (uint32_t pass = 1; pass <= passes; ++pass) {
    // Waiting for the sleep with this number makes sure the pass before it is complete. Releasing
    // sleeps in advance would leave the number of samples open.
    ASSERT_TRUE(FakeSleep::AwaitStarted(name, pass));
    if (pass == 1) first_pass_done();
    // The clock has to move before the sleep is released. Otherwise the profiler could wake, see
    // the old time and begin another pass that nobody lets through.
    if (pass == passes) ManualClock::Advance(duration_ms);
    FakeSleep::Allow(name, 1);
  }
  ASSERT_TRUE(FakeThreads::AwaitFinished(name, 1));
}

// Offsets "<prefix><hex>" in the text, the hexadecimal digits read up to the first other
// character.
std::vector<uint64_t> OffsetsAfter(const std::string& text, const std::string& prefix) {
  std::vector<uint64_t> offsets;
  // The search goes on one character after each hit, so a line with several frames yields their
  // offsets in the order printed.
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    offsets.push_back(std::strtoull(text.c_str() + at + prefix.size(), nullptr, 16));
  }
  return offsets;
}

bool Inside(uint64_t offset, const void* function) {
  const uint64_t begin = OffsetInThisProgram(function);
  // Takes the first 0x80 bytes as the function's extent. The sampled address and the return
  // address into the caller both have to fall within that distance of the start.
  return offset >= begin && offset < begin + 0x80;
}

TEST(ProfilerSampling, TheGameThreadsStackIsNamedByModuleAndOffsetsInsideItsFunctions) {
  LogCapture log;
  {
    // The inner block joins the spinner before the id is reset and the log is examined.
    BusyThread spinner(CallTheSpinner);
    GameThreadId.store(spinner.id());
    RunSampling("QZ7_TEST_PROF", [] { ProfileGameThreadFor(20000); }, 40, 20000);
  }
  GameThreadId.store(0);
  // Each of the 40 passes gives one sample. The number of distinct stacks depends on where the
  // loop was interrupted, so the text stops before it.
  ASSERT_EQ(log.Count("QZ7_FPSTEST prof samples=40 distinct="), 1u);
  const std::string program = ProgramFileName() + "+";
  bool named = false;
  for (const std::string& text : log.texts()) {
    const std::vector<uint64_t> offsets = OffsetsAfter(text, program);
    // The spinning function must come first and its caller second, which also checks that the
    // stack was unwound beyond the innermost frame.
    named = named || (offsets.size() >= 2 && Inside(offsets[0], reinterpret_cast<const void*>(&SpinInKnownFunction)) &&
                      Inside(offsets[1], reinterpret_cast<const void*>(&CallTheSpinner)));
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(log.texts());
}

TEST(ProfilerSampling, ABusyThreadIsReportedWithItsShareAndItsLabelInTheMainModule) {
  LogCapture log;
  BusyThread spinner(CallTheSpinner);
  // The start times are read before the first pass: then at least 50 ms of processor
  // time within the 100 ms the clock will show.
  const auto wait_for_processor_time = [&] {
    const uint64_t cpu = spinner.CpuMilliseconds();
    // Real time, because the manual clock stands still here. On an overloaded machine the wait
    // ends after a minute, and the checks below decide.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (spinner.CpuMilliseconds() < cpu + 50 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  constexpr uint32_t kPasses = 11;
  // Real processor time is measured against the faked 100 ms. At least 50 ms of it puts the
  // spinner at half a processor or more, far above the 5 per cent needed for a report.
  RunSampling("QZ7_TEST_PROFALL", [] { ProfileAllThreadsFor(100); }, kPasses, 100, wait_for_processor_time);
  const std::string prefix = fmt::format("QZ7_FPSTEST profall tid={} cpu=", spinner.id());
  std::string busy;
  for (const std::string& text : log.texts()) {
    if (text.rfind(prefix, 0) == 0) busy = text;
  }
  ASSERT_FALSE(busy.empty()) << ::testing::PrintToString(log.texts());
  // The number after the slash is the thread's sample count, one for each pass.
  EXPECT_NE(busy.find(fmt::format("/{} ", kPasses)), std::string::npos) << busy;
  bool labelled = false;
  // The line lists several labels, and one of them inside the spinning function is enough.
  for (const uint64_t offset : OffsetsAfter(busy, " main+")) {
    labelled = labelled || Inside(offset, reinterpret_cast<const void*>(&SpinInKnownFunction));
  }
  EXPECT_TRUE(labelled) << busy;
  EXPECT_TRUE(log.Contains(fmt::format("QZ7_FPSTEST profall tid={} idle-in ", spinner.id())));
  EXPECT_EQ(log.Count("QZ7_FPSTEST profall done threads="), 1u);
}

// Sampling threads that are inside the loader or the heap must not deadlock: the test
// finishes.
TEST(ProfilerSampling, ThreadsInTheLoaderAndTheHeapAreSampledWithoutDeadlock) {
  LogCapture log;
  // Loading and freeing a library over and over keeps this thread in the loader for much of its
  // time, where it holds the loader's lock.
  BusyThread loader([](const std::atomic<bool>& stop) {
    while (!stop.load()) FreeLibrary(LoadLibraryW(L"version.dll"));
  });
  BusyThread heap([](const std::atomic<bool>& stop) {
    // The sizes alternate: 64 * 7 = 448 leads to 512, and 512 * 7 is a multiple of 512 and leads
    // back to 64.
    for (size_t size = 64; !stop.load(); size = 64 + (size * 7) % 512) std::free(std::malloc(size));
  });
  // Each looping thread is sampled alone first, then both together with the rest of the process. A
  // profiler waiting for a lock held by the thread it has stopped would not reach its next sleep,
  // and RunSampling would report that.
  GameThreadId.store(loader.id());
  RunSampling("QZ7_TEST_PROF_LOADER", [] { ProfileGameThreadFor(20000); }, 150, 20000);
  GameThreadId.store(heap.id());
  RunSampling("QZ7_TEST_PROF_HEAP", [] { ProfileGameThreadFor(20000); }, 150, 20000);
  RunSampling("QZ7_TEST_PROFALL_LOOPS", [] { ProfileAllThreadsFor(15000); }, 40, 15000);
  GameThreadId.store(0);
  EXPECT_EQ(log.Count("QZ7_FPSTEST prof samples=150 "), 2u);
  EXPECT_TRUE(log.Contains(fmt::format("QZ7_FPSTEST profall done threads=")));
}

TEST(ProfilerSampling, AGameThreadThatIsUnknownGoneOrTheProfilerItselfIsNotFound) {
  LogCapture log;
  std::atomic<uint32_t> gone{0};
  // The thread is joined before its id is used, so the id belongs to a thread that has ended.
  std::thread([&] { gone.store(GetCurrentThreadId()); }).join();
  for (const uint32_t id : {0u, gone.load()}) {
    GameThreadId.store(id);
    // Called directly without releasing any sleep: the profiler has to give up before its first
    // one.
    ProfileGameThreadFor(20000);
  }
  std::thread([] {
    // The profiler must refuse its own thread, since a thread that suspended itself could not
    // resume.
    GameThreadId.store(GetCurrentThreadId());
    ProfileGameThreadFor(20000);
  }).join();
  GameThreadId.store(0);
  EXPECT_EQ(log.Count("QZ7_FPSTEST prof: game thread not found"), 3u);
  EXPECT_EQ(log.texts().size(), 3u);
}

// Each a process of its own: FPSTEST_MODE=prof, FPSTEST_MODE=profall.
TEST(ProfilerStart, ProfStartsTheGameThreadProfilerWhichWaitsAMinute) {
  // Set before the load steps, so a new thread is recorded under its name but does not run until
  // it is released.
  FakeThreads::HoldNew(true);
  qz7::RunLoadSteps();
  EXPECT_EQ(FakeThreads::Started("QZ7_FPSTEST_PROFALL"), 0u);
  ASSERT_EQ(FakeThreads::Started("QZ7_FPSTEST_PROF"), 1u);
  FakeThreads::Release("QZ7_FPSTEST_PROF");
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_FPSTEST_PROF", 1));
  // The sleep is not let through, so the test ends with the profiler still waiting and nothing
  // sampled.
  EXPECT_EQ(FakeSleep::Lengths("QZ7_FPSTEST_PROF"), std::vector<uint32_t>{60000});
}

TEST(ProfilerStart, ProfallStartsOnlyTheAllThreadsProfilerWhichWaitsAMinute) {
  FakeThreads::HoldNew(true);
  qz7::RunLoadSteps();
  // The word profall contains prof, so this also shows that the shorter word is not found inside
  // the longer one.
  EXPECT_EQ(FakeThreads::Started("QZ7_FPSTEST_PROF"), 0u);
  ASSERT_EQ(FakeThreads::Started("QZ7_FPSTEST_PROFALL"), 1u);
  FakeThreads::Release("QZ7_FPSTEST_PROFALL");
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_FPSTEST_PROFALL", 1));
  EXPECT_EQ(FakeSleep::Lengths("QZ7_FPSTEST_PROFALL"), std::vector<uint32_t>{60000});
}

}  // namespace
