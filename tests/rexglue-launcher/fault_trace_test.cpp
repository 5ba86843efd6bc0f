#include "windows_fault_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rex/cvar.h>
#include <rex/kernel.h>
#include <rex/logging.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/abort_runs.h"
#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "shell/run_files.h"
#include "shell/settings_files.h"
#include "toolkit/abort_claim.h"

// The fault trace in this process (installed once, over the guest memory of the first
// test) and the abort report in death-test children, each installing it with its own
// QZ7_ABORT_TRACE and reading the report afterwards.

namespace {

namespace fs = std::filesystem;
using fixtures::AbortGuestThread;
using fixtures::ExecutablePath;
using fixtures::IsOneWholeReport;
using fixtures::Occurrences;
using fixtures::GuestMemory;
using fixtures::PageAccess;

constexpr uint32_t kWatched = 0x82A01F04;
constexpr char kWatch[] = "QZ7_ABORT_WATCH";

LONG Trace(DWORD code, std::initializer_list<ULONG_PTR> parameters, void* instruction) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionAddress = instruction;
  record.NumberParameters = static_cast<DWORD>(parameters.size());
  std::copy(parameters.begin(), parameters.end(), record.ExceptionInformation);
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  return TraceQz7Fault(&pointers);
}

// Lets the faulting read go on once the page is readable.
LONG CALLBACK MakeReadable(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode != STATUS_ACCESS_VIOLATION || record.ExceptionInformation[1] != WatchedFaultAddress()) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  DWORD old = 0;
  VirtualProtect(reinterpret_cast<void*>(WatchedFaultAddress()), 4, PAGE_READWRITE, &old);
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(FaultTrace, LogsWatchedAccessFaultsWithinABudget) {
  static GuestMemory guest;  // the watched address is taken once, from this memory
  InstallFaultTrace();
  const uintptr_t watched = WatchedFaultAddress();
  ASSERT_EQ(watched, reinterpret_cast<uintptr_t>(guest.Host(kWatched)));
  fixtures::LogCapture log;
  void* here = reinterpret_cast<void*>(&Trace);
  const uintptr_t rva = reinterpret_cast<uintptr_t>(here) - reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
  const struct {
    DWORD code;
    std::initializer_list<ULONG_PTR> parameters;
    bool logged;
  } cases[] = {
      {STATUS_ACCESS_VIOLATION, {1, watched}, true},
      {STATUS_ACCESS_VIOLATION, {0, watched}, true},
      {STATUS_ACCESS_VIOLATION, {0, watched + 4}, false},
      {STATUS_ACCESS_VIOLATION, {0}, false},
      {STATUS_IN_PAGE_ERROR, {0, watched}, false},
      {STATUS_ACCESS_VIOLATION, {8, watched}, true},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Trace(c.code, c.parameters, here), EXCEPTION_CONTINUE_SEARCH);
    expected += c.logged ? 1 : 0;
  }
  ASSERT_EQ(log.Count("QZ7 fault trace:"), expected);
  EXPECT_EQ(log.Count("QZ7 PPC fault"), 0u) << "not a guest thread";
  EXPECT_EQ(log.texts()[0], fmt::format("QZ7 fault trace: module={} host_rva={:X} operation=1 protection=0 state=2000",
                                        ExecutablePath(), rva));
  EXPECT_EQ(log.lines()[0].function, "TraceQz7Fault");
  EXPECT_EQ(log.lines()[0].level, spdlog::level::err);

  // A real read of the watched word on a guest thread, resumed by a later handler.
  guest.Commit(kWatched & ~0xFFFu, 0x1000, PageAccess::kReadWrite);
  guest.WriteU32(kWatched, 0x12345678);
  guest.Protect(kWatched & ~0xFFFu, 0x1000, PageAccess::kNoAccess);
  void* resumer = AddVectoredExceptionHandler(0, MakeReadable);
  uint32_t read = 0;
  std::thread([&] {
    PPCContext ctx{};
    ctx.lr = 0x82F00010;
    ctx.r1.u64 = 0x7000FF00;
    ctx.r11.u64 = 0xFFFFFFFF8000000B;  // sign-extended: only the low word is shown
    ctx.r28.u64 = 28;
    ctx.r29.u64 = 29;
    ctx.r30.u64 = 30;
    rex::runtime::ThreadState state(9, &ctx, guest.base());
    read = *reinterpret_cast<volatile uint32_t*>(watched);
  }).join();
  RemoveVectoredExceptionHandler(resumer);
  EXPECT_EQ(read, 0x78563412u);
  EXPECT_TRUE(log.Contains("QZ7 PPC fault: lr=82F00010 r1=7000FF00 r11=8000000B r29=1D r28=1C r30=1E"))
      << testing::PrintToString(log.texts());
  EXPECT_TRUE(log.Contains("operation=0 protection=1 state=1000")) << "read of a no-access page";

  // A fault another handler resolves can come back: the trace stops at its budget.
  for (int i = 0; i < 100; ++i) Trace(STATUS_ACCESS_VIOLATION, {0, watched}, here);
  EXPECT_EQ(log.Count("QZ7 fault trace:"), 64u);
}

// The death-test child: QZ7_ABORT_TRACE is `report`, the fault trace is installed, then
// `work` runs and aborts.
void AbortWithReport(const std::wstring& report, const std::function<void()>& work) {
  SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", report.c_str());
  InstallFaultTrace();
  work();
  std::abort();
}

// The report's path is the same in the test and its death-test child (which builds the
// fixture again): named after the test in the temporary folder.
class AbortReport : public testing::Test {
 protected:
  AbortReport() { fs::remove(report); }
  ~AbortReport() override { fs::remove(report); }
  std::string Report() const { return fs::exists(report) ? fixtures::ReadFile(report) : std::string(); }

  fixtures::TempDir dir;
  fs::path report = fs::temp_directory_path() /
                    (std::string("qz7_") + testing::UnitTest::GetInstance()->current_test_info()->name() + ".abort.txt");
};

// Guest state of an aborting thread with r31 at `r31` over guest memory with 16 words
// there (and 0x1000 further); `before` runs last.
void AbortOnGuestThread(const std::wstring& report, uint32_t r31, bool readable,
                        const std::function<void()>& before = [] {}) {
  AbortWithReport(report, [&] {
    static GuestMemory guest;
    if (readable) {
      guest.Commit(r31, 0x1040);
      for (uint32_t i = 0; i < 16; ++i) {
        guest.WriteU32(r31 + 4 * i, 0xA0000000 + i);
        guest.WriteU32(r31 + 0x1000 + 4 * i, 0xB0000000 + i);
      }
    }
    static PPCContext ctx{};
    ctx.lr = 0x82F12345;
    ctx.ctr.u64 = 0x82000010;
    ctx.indirect_target = 0x83000020;
    ctx.r1.u64 = 0x7000FF00;
    ctx.r3.u64 = 3;
    ctx.r31.u64 = r31;
    static rex::runtime::ThreadState state(7, &ctx, guest.base());
    before();
  });
}

TEST_F(AbortReport, GuestThreadRegistersNodeLinesAndFrames) {
  EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0x40010000, true), testing::ExitedWithCode(3), "");
  const std::string text = Report();
  EXPECT_NE(text.find("QZ7 abort: thread=7 lr=82F12345 ctr=82000010 target=83000020 base="), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nr1=7000FF00 r2=0 r3=3 r4=0"), std::string::npos) << text;
  EXPECT_NE(text.find("\nr28=0 r29=0 r30=0 r31=40010000\n"), std::string::npos) << text;
  const std::string words = " A0000000 A0000001 A0000002 A0000003 A0000004 A0000005 A0000006 A0000007 A0000008 "
                            "A0000009 A000000A A000000B A000000C A000000D A000000E A000000F\n";
  const std::regex node("node host=[0-9A-Fa-fx]+ guest=40010000 offset=0:" + words);
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), node), std::sregex_iterator()), 2) << text;
  EXPECT_NE(text.find("frame 0 module=" + fs::path(ExecutablePath()).string()), std::string::npos) << text;
}

// The runtime's log on standard error, and a watch on it, in a death-test child.
class LineWatch : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Until a line holding `text` has been logged (at most 60 s); the child ends with 21
  // when none comes.
  void Await(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      awaited_ = text;
      if (Count(text) > 0) return;
    }
    if (WaitForSingleObject(seen_, 60000) != WAIT_OBJECT_0) _exit(21);
  }
  size_t Lines(const std::string& text) {
    std::lock_guard lock(mutex_);
    return Count(text);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    if (!awaited_.empty() && lines_.back().find(awaited_) != std::string::npos) SetEvent(seen_);
  }
  void flush_() override {}

 private:
  size_t Count(const std::string& text) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  HANDLE seen_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string awaited_;
  std::vector<std::string> lines_;
};

// Logging on standard error with a watch, then the main module loaded after the report
// was installed, as in the host: its abort handler takes the report's place and hands on
// to it. The child ends with 20 when the module does not load.
LineWatch& LoadMainModuleWithLog() {
  rex::LogOptions options;
  options.to_stderr = true;
  rex::InitLogging(options);
  static const auto watch = std::make_shared<LineWatch>();
  rex::AddLogSink(watch);
  if (LoadLibraryW(L"qz7_main_native.dll") == nullptr) _exit(20);
  return *watch;
}

// The word of the test's own pass, which takes the claim as an aborting thread would.
const qz7::ThreadWord test_claimant;

// A thread whose abort comes while another thread's abort is under way (claimed, its
// stack not yet logged) waits for that one's report: the report is the first thread's,
// with its stack log before it, and the waiting thread logs no stack of its own.
TEST_F(AbortReport, AThreadAbortingWhileAnotherOnesAbortIsUnderWayWaitsForThatReport) {
  EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0x40010000, true,
                                 [] {
                                   LineWatch& log = LoadMainModuleWithLog();
                                   if (qz7::AbortPass(test_claimant).turn() != qz7::AbortTurn::kFirst) _exit(22);
                                   std::thread([] { std::abort(); }).detach();
                                   log.Await("it waits for that report");
                                 }),
              testing::ExitedWithCode(3), testing::Truly([](const std::string& log) {
                return Occurrences(log, "QZ7_ABORT_STACK #0 ") == 1 && Occurrences(log, "waits for that report") == 1;
              }));
  const std::string text = Report();
  EXPECT_EQ(Occurrences(text, "QZ7 abort: thread=7 lr=82F12345"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "frame 0 "), 1u) << text;
}

// An abort signal that a handler returns from leaves the process running: a later one
// goes through the module's stack log again, and the report stays the first abort's.
TEST_F(AbortReport, LaterAbortsStillLogTheirStackAndWriteNoSecondReport) {
  EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0x40010000, true,
                                 [] {
                                   LineWatch& log = LoadMainModuleWithLog();
                                   std::raise(SIGABRT);
                                   std::raise(SIGABRT);
                                   _exit(log.Lines("QZ7_ABORT_STACK #0 ") == 2 ? 10 : 11);
                                 }),
              testing::ExitedWithCode(10), "");
  const std::string text = Report();
  EXPECT_EQ(Occurrences(text, "QZ7 abort: thread=7 lr=82F12345"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "frame 0 "), 1u) << text;
}

// The report's reads of the node at r31 fault (nothing is mapped there); a handler of
// that fault aborts, inside the report, on the first three faults (a handler that let
// itself in again would write the report four times instead of recursing for good).
uintptr_t unmapped_node = 0;
std::atomic<int> aborts_on_fault{3};
LONG CALLBACK AbortOnTheNodesFault(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode == STATUS_ACCESS_VIOLATION && record.NumberParameters >= 2 &&
      record.ExceptionInformation[1] - unmapped_node < 0x1040 && aborts_on_fault.fetch_sub(1) > 0) {
    std::abort();
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// An abort raised inside the report on the aborting thread, with the module's stack log
// in front or without: the claim lets its owner in again, but the nested abort neither
// logs nor writes again, and the process ends with what the one report had written.
TEST_F(AbortReport, AnAbortInsideTheReportEndsTheProcessWithOneReport) {
  for (const bool with_module : {false, true}) {
    EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0x40010000, false,
                                   [with_module] {
                                     if (with_module) LoadMainModuleWithLog();
                                     const rex::runtime::ThreadState& state = *rex::runtime::ThreadState::Get();
                                     unmapped_node = reinterpret_cast<uintptr_t>(state.membase()) + 0x40010000;
                                     AddVectoredExceptionHandler(1, AbortOnTheNodesFault);
                                   }),
                testing::ExitedWithCode(3), testing::Truly([with_module](const std::string& log) {
                  return Occurrences(log, "QZ7_ABORT_STACK #0 ") == (with_module ? 1u : 0u);
                }))
        << with_module;
    const std::string text = Report();
    EXPECT_EQ(Occurrences(text, "QZ7 abort: thread=7 lr=82F12345"), 1u) << with_module << text;
    EXPECT_EQ(text.find("node host="), std::string::npos) << with_module << text;
    EXPECT_EQ(text.find("frame 0 "), std::string::npos) << with_module << " ended inside the report: " << text;
  }
}

// At and above 0xE0000000 guest memory is mapped 0x1000 further: the second line shows
// the node's words, the first the unmapped bytes in front (left out here).
// The main module loads after the report was installed, as in the host: its abort
// handler logs the native stack and hands on to the report, which asks the module for
// the job history of r31 (the ".abort" job-trace file).
TEST_F(AbortReport, WithTheMainModuleLoadedTheJobHistoryComesToo) {
  const fs::path jobs = fs::temp_directory_path() / "qz7_abort_report_jobs.txt";
  const fs::path abort_jobs = jobs.string() + ".abort";
  fs::remove(abort_jobs);
  EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0x40010000, true,
                                 [&] {
                                   SetEnvironmentVariableW(L"QZ7_JOB_TRACE_FILE", jobs.wstring().c_str());
                                   LoadMainModuleWithLog();
                                 }),
              testing::ExitedWithCode(3), "QZ7_ABORT_STACK #0 ");
  EXPECT_NE(Report().find("QZ7 abort: thread=7 lr=82F12345"), std::string::npos) << Report();
  ASSERT_TRUE(fs::exists(abort_jobs));
  const std::string history = fixtures::ReadFile(abort_jobs);
  EXPECT_EQ(history.rfind("trigger_node=40010000 lr=82F12345 sequence=", 0), 0u) << history;
  EXPECT_NE(history.find("abort=1 reason=00000000 host_thread=0\n"), std::string::npos) << history;
  fs::remove(abort_jobs);
}

TEST_F(AbortReport, HighNodesAreDumpedWhereTheyAreMapped) {
  EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0xE0010000, true), testing::ExitedWithCode(3), "");
  const std::string text = Report();
  EXPECT_NE(text.find("guest=E0010000 offset=1000: A0000000 A0000001"), std::string::npos) << text;
  EXPECT_EQ(text.find("guest=E0010000 offset=0:"), std::string::npos) << text;
}

TEST_F(AbortReport, UnreadableNodesAreLeftOut) {
  EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0x40010000, false), testing::ExitedWithCode(3), "");
  const std::string text = Report();
  EXPECT_NE(text.find("QZ7 abort: thread=7"), std::string::npos) << text;
  EXPECT_EQ(text.find("node host="), std::string::npos) << text;
  EXPECT_NE(text.find("frame 0 "), std::string::npos) << text;
}

TEST_F(AbortReport, HostThreadsWriteOnlyFramesWhichEndAtTheThreadStart) {
  EXPECT_EXIT(AbortWithReport(report.wstring(), [] {}), testing::ExitedWithCode(3), "");
  const std::string text = Report();
  EXPECT_EQ(text.find("QZ7 abort"), std::string::npos) << text;
  const std::regex frame("frame (\\d+) module=([^\\n]*) rva=([0-9A-F]+)\\n");
  int frames = 0;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), frame); match != std::sregex_iterator(); ++match) {
    EXPECT_EQ(std::stoi((*match)[1]), frames++);
    EXPECT_LT(std::stoull((*match)[3], nullptr, 16), 0x10000000u) << "a frame past the thread start: " << text;
  }
  EXPECT_GT(frames, 1);
  EXPECT_LE(frames, 32);
}

// The second thread aborts once the first one's report has begun.
TEST_F(AbortReport, TwoThreadsAbortingTogetherWriteOneReport) {
  EXPECT_EXIT(AbortWithReport(report.wstring(),
                              [this] {
                                std::thread([this] {
                                  std::error_code error;
                                  while (fs::file_size(report, error) == 0) Sleep(1);
                                  std::abort();
                                }).detach();
                              }),
              testing::ExitedWithCode(3), "");
  const std::string text = Report();
  EXPECT_EQ(Occurrences(text, "frame 0 "), 1u) << text;
}

// Two guest threads released by one manual-reset event abort at once, without the main
// module: the run-time resets the handler before it calls it, so the second abort finds
// the default action unless the handler has put itself back by then.
void AbortTwoGuestThreadsAtOnce(const std::wstring& report) {
  SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", report.c_str());
  InstallFaultTrace();
  static GuestMemory guest;
  const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  for (uint32_t id : {7u, 8u}) {
    threads.emplace_back([go, id] {
      PPCContext ctx{};
      ctx.r3.u64 = id;
      rex::runtime::ThreadState state(id, &ctx, guest.base());
      WaitForSingleObject(go, INFINITE);
      std::abort();
    });
  }
  SetEvent(go);
  for (std::thread& thread : threads) thread.join();
}

TEST_F(AbortReport, TwoThreadsAbortingAtOnceWithoutTheModuleLeaveTheWholeReportEveryTime) {
  for (int run = 0; run < 16; ++run) {
    EXPECT_EXIT(AbortTwoGuestThreadsAtOnce(report.wstring()), testing::ExitedWithCode(3), "") << run;
    EXPECT_TRUE(IsOneWholeReport(Report())) << "run " << run;
  }
}

// The moment that race leaves: a raise on another thread has set the handler back to the
// default action and not yet put it back. An abort then still comes to the report,
// which is whole.
TEST_F(AbortReport, AnAbortWhileTheRunTimeHasResetTheHandlerIsReportedWhole) {
  EXPECT_EXIT(AbortOnGuestThread(report.wstring(), 0x40010000, true, [] { std::signal(SIGABRT, SIG_DFL); }),
              testing::ExitedWithCode(3), "");
  EXPECT_TRUE(IsOneWholeReport(Report()));
}

// The death-test child: the report installed with the watch held (it runs only when a
// test lets it go), and the first aborter, guest thread 7, hung inside its report at the
// read of its node (unmapped); then, the waits timing out at once, `later` runs with the
// guest memory's base. The child ends with 21 unless an abort ends it.
void AfterTheFirstAbortersReportHangs(const std::wstring& report, void (*later)(uint8_t* base)) {
  SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", report.c_str());
  fixtures::FakeThreads::HoldNew(true);
  InstallFaultTrace();
  fixtures::FakeThreads::HoldNew(false);
  static GuestMemory guest;
  const HANDLE first_report_hangs =
      fixtures::HangTheFaultsOnTheNode(reinterpret_cast<uintptr_t>(guest.base()) + 0x40010000);
  std::thread(AbortGuestThread, 7, 0x40010000, guest.base()).detach();
  if (WaitForSingleObject(first_report_hangs, 60000) != WAIT_OBJECT_0) _exit(20);
  fixtures::FakeEventWaits::TimeOutAtOnce(true);
  later(guest.base());
  _exit(21);
}

// A second aborter whose waits for the hung first one run out writes its own report
// after what the first had written, saying that an earlier abort did not finish, and
// the process ends.
TEST_F(AbortReport, ASecondAborterReportsItsOwnAbortWhenTheFirstHangsInItsReport) {
  EXPECT_EXIT(AfterTheFirstAbortersReportHangs(
                  report.wstring(), [](uint8_t* base) { std::thread(AbortGuestThread, 8, 0x40030000, base).join(); }),
              testing::ExitedWithCode(3), "");
  const std::string text = Report();
  const size_t takeover = text.find("QZ7 abort: an earlier abort did not finish its report; host thread ");
  ASSERT_NE(takeover, std::string::npos) << text;
  const std::string first = text.substr(0, takeover);
  EXPECT_EQ(Occurrences(first, "QZ7 abort: thread=7 lr=82F00007"), 1u) << text;
  EXPECT_EQ(first.find("frame "), std::string::npos) << text;
  const std::string second = text.substr(text.find('\n', takeover) + 1);
  EXPECT_EQ(second.rfind("QZ7 abort: thread=8 lr=82F00008", 0), 0u) << text;
  EXPECT_NE(second.find("\nr1=0 r2=0 r3=8 r4=0"), std::string::npos) << text;
  EXPECT_TRUE(IsOneWholeReport(second)) << text;
}

// A host thread that takes the report over has no registers to give (it raises the
// signal and goes on): a guest thread aborting after it adds its register block to that
// report, as the aborting threads before it did.
TEST_F(AbortReport, AGuestThreadAbortingAfterAHostThreadTookTheReportOverAddsItsRegisters) {
  EXPECT_EXIT(AfterTheFirstAbortersReportHangs(report.wstring(),
                                               [](uint8_t* base) {
                                                 std::thread([] { std::raise(SIGABRT); }).join();
                                                 std::thread(AbortGuestThread, 8, 0x40030000, base).join();
                                               }),
              testing::ExitedWithCode(3), "");
  const std::string text = Report();
  const size_t takeover = text.find("QZ7 abort: an earlier abort did not finish its report; host thread ");
  ASSERT_NE(takeover, std::string::npos) << text;
  EXPECT_EQ(text.rfind("QZ7 abort: thread=7 lr=82F00007", 0), 0u) << text;
  const std::string taken_over = text.substr(takeover);
  const size_t later = taken_over.find("QZ7 abort: thread=8 lr=82F00008 ");
  ASSERT_NE(later, std::string::npos) << "the later guest aborter's registers: " << text;
  EXPECT_LT(taken_over.rfind("\nframe "), later) << "after the host thread's frames: " << text;
  EXPECT_EQ(Occurrences(taken_over, "QZ7 abort: thread="), 1u) << text;
  EXPECT_NE(taken_over.find("\nr1=0 r2=0 r3=8 r4=0", later), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n') << text;
}

// A guest thread raising the abort signal, meant to return.
void RaiseOnAGuestThread(uint8_t* base) {
  PPCContext ctx{};
  ctx.lr = 0x82F00007;
  rex::runtime::ThreadState state(7, &ctx, base);
  std::raise(SIGABRT);
}

// The death-test child: the report installed with the watch held, and a guest thread's
// raise; the watch's bound runs out as that report is finished. Finished first: the raise
// returns, the report marked done, and then the watch's bounds run out (as they would the
// moment before the report-done event came). Cut first: the report's last flush hangs
// once it has flushed, before the report is marked done, and the watch's waits time out.
// The child ends with 10 once the watch has returned, with 21 when it does not end.
void FinishTheReportAsTheWatchsBoundRunsOut(const std::wstring& report, bool cut_first) {
  SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", report.c_str());
  fixtures::FakeThreads::HoldNew(true);
  InstallFaultTrace();
  fixtures::FakeThreads::HoldNew(false);
  static GuestMemory guest;
  if (cut_first) {
    const HANDLE flushed = fixtures::FakeFileWrites::HangTheNextFlush();
    std::thread(RaiseOnAGuestThread, guest.base()).detach();
    if (WaitForSingleObject(flushed, 60000) != WAIT_OBJECT_0) _exit(20);
    fixtures::FakeEventWaits::TimeOutAtOnce(true);
  } else {
    std::thread(RaiseOnAGuestThread, guest.base()).join();
    fixtures::FakeEventWaits::RunOutTheBounds(true);
  }
  fixtures::FakeThreads::Release(kWatch);
  _exit(fixtures::FakeThreads::AwaitFinished(kWatch, 1) ? 10 : 21);
}

// The report is marked done by its writer or cut short by the watch, whichever comes
// first, and only that one ends it: a report finished first stays whole and the process
// goes on to its own end; one cut first gets the watch's line, written while the
// aborter's flush still holds the report's handle, and the process ends with 3.
TEST_F(AbortReport, TheWatchCutsTheReportShortOnlyWhenItsWriterHasNotMarkedItDone) {
  const std::string cut =
      "QZ7 abort: the report was not finished within 5000 ms; it is cut short here and the process ends\n";
  const struct {
    const char* order;
    bool cut_first;
    int exit_code;
  } cases[] = {{"finished first", false, 10}, {"cut first", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    EXPECT_EXIT(FinishTheReportAsTheWatchsBoundRunsOut(report.wstring(), c.cut_first),
                testing::ExitedWithCode(c.exit_code), "");
    const std::string text = Report();
    const bool ends_cut = text.size() >= cut.size() && text.substr(text.size() - cut.size()) == cut;
    EXPECT_EQ(ends_cut, c.cut_first) << text;
    EXPECT_TRUE(IsOneWholeReport(ends_cut ? text.substr(0, text.size() - cut.size()) : text));
    EXPECT_EQ(text.rfind("QZ7 abort: thread=7 lr=82F00007 ", 0), 0u) << text;
  }
}

// The shipped module's handler and the host's, each in its own binary, with the real
// waits: the test's own pass holds the claim, as a first aborter that hangs does; a
// guest thread that aborts waits 15 s and then 5 s, logs its stack without symbols and
// has its own abort reported. The one test that lets the whole bound pass (about 21 s).
TEST_F(AbortReport, WithTheModuleASecondAborterReportsItsOwnAbortOnceTheWaitsRunOut) {
  EXPECT_EXIT(
      {
        SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", report.wstring().c_str());
        InstallFaultTrace();
        LoadMainModuleWithLog();
        static GuestMemory guest;
        if (qz7::AbortPass(test_claimant).turn() != qz7::AbortTurn::kFirst) _exit(22);
        std::thread(AbortGuestThread, 8, 0x40030000, guest.base()).join();
        _exit(21);
      },
      testing::ExitedWithCode(3), testing::Truly([](const std::string& log) {
        return Occurrences(log, "the earlier abort was not reported within 20000 ms") == 1 &&
               Occurrences(log, "QZ7_ABORT_STACK #0 ") == 1 &&
               Occurrences(log, "QZ7_ABORT_STACK #0 qz7_main_native.dll!0x") == 1;
      }));
  const std::string text = Report();
  EXPECT_EQ(text.rfind("QZ7 abort: an earlier abort did not finish its report; host thread ", 0), 0u) << text;
  EXPECT_TRUE(IsOneWholeReport(text.substr(text.find('\n') + 1))) << text;
  EXPECT_NE(text.find("\nQZ7 abort: thread=8 lr=82F00008 "), std::string::npos) << text;
}

// `path` created and held as a running host holds its report (shared for reading and
// writing), with a line in it.
void HoldAsARunningHost(const fs::path& path) {
  std::wstring name = path.wstring();
  const HANDLE file = CreateRunFile(name);
  DWORD written = 0;
  WriteFile(file, "held\n", 5, &written, nullptr);
}

// The report named by QZ7_ABORT_TRACE is held by another program (a second host given
// the same names): that file is left as it is, and the report goes to the first
// numbered name none holds, which an abort fills.
TEST_F(AbortReport, AReportFileHeldByAnotherProgramIsLeftAloneForTheNextNumberedName) {
  const fs::path second = NumberedRunFilePath(report.wstring(), 2);
  const fs::path third = NumberedRunFilePath(report.wstring(), 3);
  const struct {
    std::vector<fs::path> held;
    fs::path taken;
  } cases[] = {
      {{report}, second},
      {{report, second}, third},
      {{second}, report},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.taken));
    std::error_code ignored;
    for (const fs::path& path : {report, second, third}) fs::remove(path, ignored);
    EXPECT_EXIT(
        {
          for (const fs::path& path : c.held) HoldAsARunningHost(path);
          AbortWithReport(report.wstring(), [] {});
        },
        testing::ExitedWithCode(3), "");
    for (const fs::path& path : c.held) EXPECT_EQ(fixtures::ReadFile(path), "held\n") << path;
    const std::string text = fixtures::ReadFile(c.taken);
    EXPECT_EQ(text.rfind("frame 0 module=" + ExecutablePath() + " rva=", 0), 0u) << text;
  }
  std::error_code ignored;
  for (const fs::path& path : {second, third}) fs::remove(path, ignored);
}

// The report named after the run's log, as the launcher names them: while another
// program holds either file of that name, log and report both take the next numbered
// name, and the held one is left as it is.
TEST_F(AbortReport, TheReportKeepsTheStemOfItsLog) {
  const fs::path folder = fs::temp_directory_path() / "qz7_abort_report_stem";
  const fs::path log = folder / "game-1.log";
  const fs::path report_of_log = folder / "game-1.log.abort.txt";
  for (const fs::path& held : {report_of_log, log}) {
    SCOPED_TRACE(held.filename().string());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    EXPECT_EXIT(
        {
          HoldAsARunningHost(held);
          rex::cvar::SetFlagByName("log_file", WideToUtf8(log.wstring()));
          rex::LogOptions options;
          options.file = log;
          if (!rex::InitLogging(options)) _exit(20);
          rex::GetLogger()->info("this run's log");
          AbortWithReport(report_of_log.wstring(), [] {});
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EQ(fixtures::ReadFile(held), "held\n");
    EXPECT_NE(fixtures::ReadFile(folder / "game-1-2.log").find("this run's log"), std::string::npos);
    const std::string text = fixtures::ReadFile(folder / "game-1-2.log.abort.txt");
    EXPECT_EQ(text.rfind("frame 0 module=" + ExecutablePath() + " rva=", 0), 0u) << text;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A path of exactly `length` characters in `dir`, through nested folders.
std::wstring PathOfLength(const fs::path& dir, size_t length) {
  std::wstring path = L"\\\\?\\" + fs::absolute(dir).wstring();
  while (path.size() + 1 + 200 < length) {
    path += L"\\" + std::wstring(199, L'd');
    CreateDirectoryW(path.c_str(), nullptr);
  }
  path += L"\\";
  path += std::wstring(length - path.size(), L'r');
  return path;
}

TEST_F(AbortReport, OnlyAFittingNameInstallsTheReport) {
  const struct {
    size_t length;
    bool installed;
  } cases[] = {{1023, true}, {1024, false}};
  for (const auto& c : cases) {
    fs::create_directories(dir.path() / std::to_string(c.length));
    const std::wstring path = PathOfLength(dir.path() / std::to_string(c.length), c.length);
    ASSERT_EQ(path.size(), c.length);
    EXPECT_EXIT(
        {
          SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", path.c_str());
          InstallFaultTrace();
          _exit(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? 10 : 11);
        },
        testing::ExitedWithCode(c.installed ? 10 : 11), "")
        << c.length;
  }
  EXPECT_EXIT(
      {
        SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", L"");
        InstallFaultTrace();
        std::abort();
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
