#include <gtest/gtest.h>
#include <rex/app.h>
#include <rex/kernel.h>
#include <rex/logging.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/abort_runs.h"
#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/temp_dir.h"
#include "role_observer/abort.h"
#include "windows_fault_trace.h"

// The host's abort report and the main module's abort-stack log in one process, each
// with its own word, installed in the host's order (the report, then the module as it
// loads): a first aborter that hangs, and a second one whose waits for it run out (at
// once here; a lock held by the hung one is waited for its bound), or no second one, and
// the watch whose waits run out; then who ends such a run: later aborters, the watch
// whose own writes hang, and the host's quit. In death-test children, which log on
// standard error.

// The framework's entry asks the host program for its application; this program makes
// none, it only quits as the host's window does.
rex::ui::WindowedAppCreator GetAppCreator() { return nullptr; }

namespace {

namespace fs = std::filesystem;
using fixtures::AbortGuestThread;
using fixtures::ExecutablePath;
using fixtures::Occurrences;

constexpr uint32_t kUnmappedNode = 0x40010000;
constexpr char kWatch[] = "QZ7_ABORT_WATCH";

enum class FirstHang {
  kInTheSymbolSetUp,
  kInTheReport,       // its read of its node (unmapped), after its register block
  kInAReportWrite,    // its first line's write, holding the line lock and its handle
  kInALogLine,        // its stack log's first line, holding the log's lock
  kInEveryWrite,      // its first line's write, and every write after it (a stalled file system)
};

struct Hang {
  FirstHang where;
  // The waits for the first abort that run out: its stack log's and its report's, or,
  // once its stack log came, its report's alone.
  uint32_t ran_out;
  // The first aborter wrote its register block before it hung.
  bool first_registers;
  // The first aborter holds the log: nothing more is logged.
  bool log_held;
  const char* name;
};

// Makes the first aborter hang where `hang` says; the event is set once it hangs there.
HANDLE StageTheHang(FirstHang hang, uint8_t* base) {
  switch (hang) {
    case FirstHang::kInTheSymbolSetUp:
      fixtures::FakeSymbolHandler::Hold(true);
      return nullptr;
    case FirstHang::kInTheReport:
      return fixtures::HangTheFaultsOnTheNode(reinterpret_cast<uintptr_t>(base) + kUnmappedNode);
    case FirstHang::kInAReportWrite:
      return fixtures::FakeFileWrites::HangTheNextWrite();
    case FirstHang::kInALogLine:
      return fixtures::HangTheLogAtALineWith("QZ7_ABORT_STACK #0 ");
    case FirstHang::kInEveryWrite:
      return fixtures::FakeFileWrites::HangEveryWrite();
  }
  return nullptr;
}

// Guest thread 7 aborts and hangs where `hang` says, the watch held until the test lets
// it go (no report and no watch when `report` is empty); from then on the waits time out
// at once.
uint8_t* HangAFirstAbort(const fs::path& report, FirstHang hang) {
  rex::LogOptions options;
  options.to_stderr = true;
  rex::InitLogging(options);
  if (!report.empty()) SetEnvironmentVariableW(L"QZ7_ABORT_TRACE", report.wstring().c_str());
  fixtures::FakeThreads::HoldNew(true);
  InstallFaultTrace();
  fixtures::FakeThreads::HoldNew(false);
  InstallAbortStackLog();
  static fixtures::GuestMemory guest;
  const HANDLE first_hangs = StageTheHang(hang, guest.base());
  std::thread(AbortGuestThread, 7, kUnmappedNode, guest.base()).detach();
  const bool hangs = first_hangs == nullptr ? fixtures::FakeSymbolHandler::AwaitHeldSetUp()
                                            : WaitForSingleObject(first_hangs, 60000) == WAIT_OBJECT_0;
  if (!hangs) _exit(20);
  fixtures::FakeEventWaits::TimeOutAtOnce(true);
  return guest.base();
}

// Then guest thread 8 aborts; the child ends with 21 when that abort has not ended it
// within a minute (the thread hangs, or returns).
void AbortWhileTheFirstAbortHangs(const fs::path& report, FirstHang hang) {
  uint8_t* const base = HangAFirstAbort(report, hang);
  const HANDLE second = CreateThread(
      nullptr, 0,
      [](void* guest) -> DWORD { AbortGuestThread(8, kUnmappedNode + 0x20000, static_cast<uint8_t*>(guest)); }, base,
      0, nullptr);
  WaitForSingleObject(second, 60000);
  _exit(21);
}

// Then the watch runs; the child ends with 21 when the watch returns instead of ending
// the process.
void LetTheWatchRunWhileTheFirstAbortHangs(const fs::path& report, FirstHang hang) {
  HangAFirstAbort(report, hang);
  fixtures::FakeThreads::Release(kWatch);
  fixtures::FakeThreads::AwaitFinished(kWatch, 1);
  _exit(21);
}

// The log: the second aborter waited, took the report over (its take-over line names
// it and the waits that ran out; each log line shows its thread) and logged its stack
// from its handler on, every frame in the address form.
bool LogsTheSecondAbortersStackWithoutSymbols(const std::string& log, uint32_t ran_out) {
  std::smatch taken;
  if (Occurrences(log, "waits for that report") != 1 ||
      !std::regex_search(log, taken,
                         std::regex("the earlier abort was not reported within " + std::to_string(ran_out) +
                                    R"( ms; thread (\d+) reports)"))) {
    return false;
  }
  std::vector<std::string> frames;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("] [" + taken[1].str() + "] ") != std::string::npos && line.find("QZ7_ABORT_STACK") != std::string::npos) {
      frames.push_back(line);
    }
  }
  const std::regex address_form(R"(QZ7_ABORT_STACK #\d+ [^!]+!0x[0-9A-F]+\s*$)");
  return frames.size() > 1 && frames[0].find("QZ7_ABORT_STACK #0 abort_takeover_tests.exe!0x") != std::string::npos &&
         std::all_of(frames.begin(), frames.end(),
                     [&](const std::string& frame) { return std::regex_search(frame, address_form); });
}

class AbortTakeover : public testing::TestWithParam<Hang> {
 protected:
  AbortTakeover() { fs::remove(report); }
  ~AbortTakeover() override { fs::remove(report); }

  fs::path report = fs::temp_directory_path() / "qz7_abort_takeover.abort.txt";
};

// One report, the second aborter's, whole: its register block and its frames after the
// line that says an earlier abort did not finish (and only what the first had written
// before it, when it hung inside its report); the process ends with the second abort. Its
// log lines are left out while the first aborter holds the log.
TEST_P(AbortTakeover, TheSecondAborterReportsItsOwnAbortWhenTheFirstOneHangs) {
  const Hang hang = GetParam();
  EXPECT_EXIT(AbortWhileTheFirstAbortHangs(report, hang.where), testing::ExitedWithCode(3),
              testing::Truly([&](const std::string& log) {
                return hang.log_held ? Occurrences(log, "waits for that report") == 0
                                     : LogsTheSecondAbortersStackWithoutSymbols(log, hang.ran_out);
              }));
  const std::string text = fs::exists(report) ? fixtures::ReadFile(report) : std::string();
  const size_t takeover = text.find("QZ7 abort: an earlier abort did not finish its report; host thread ");
  ASSERT_NE(takeover, std::string::npos) << text;
  const std::string first = text.substr(0, takeover);
  if (hang.first_registers) {
    EXPECT_EQ(first.rfind("QZ7 abort: thread=7 lr=82F00007 ", 0), 0u) << text;
    EXPECT_EQ(first.find("frame "), std::string::npos) << text;
  } else {
    EXPECT_EQ(first, "") << text;
  }
  const std::string second = text.substr(text.find('\n', takeover) + 1);
  EXPECT_TRUE(fixtures::IsOneWholeReport(second)) << text;
  EXPECT_EQ(second.rfind("QZ7 abort: thread=8 lr=82F00008 ", 0), 0u) << text;
  EXPECT_NE(second.find("\nr1=0 r2=0 r3=8 r4=0"), std::string::npos) << text;
  EXPECT_NE(second.find("\nframe 0 module=" + ExecutablePath() + " rva="), std::string::npos)
      << "the report's own frame: " << text;
}

// No second aborter comes: the watch keeps the first one to the same bound, cuts its
// report short (what it had written stays, and a line says so) and ends the process as
// the abort would.
TEST_P(AbortTakeover, WithoutASecondAborterTheWatchCutsTheHungReportShortAndEndsTheProcess) {
  const Hang hang = GetParam();
  EXPECT_EXIT(LetTheWatchRunWhileTheFirstAbortHangs(report, hang.where), testing::ExitedWithCode(3), "");
  const std::string text = fs::exists(report) ? fixtures::ReadFile(report) : std::string();
  const std::string cut = "QZ7 abort: the report was not finished within " + std::to_string(hang.ran_out) +
                          " ms; it is cut short here and the process ends\n";
  ASSERT_GE(text.size(), cut.size()) << text;
  EXPECT_EQ(text.substr(text.size() - cut.size()), cut) << text;
  const std::string written = text.substr(0, text.size() - cut.size());
  if (hang.first_registers) {
    EXPECT_EQ(written.rfind("QZ7 abort: thread=7 lr=82F00007 ", 0), 0u) << text;
    EXPECT_NE(written.find("\nr28=0 r29=0 r30=0 r31=40010000\n"), std::string::npos) << text;
    EXPECT_EQ(written.find("frame "), std::string::npos) << text;
  } else {
    EXPECT_EQ(written, "") << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Hangs, AbortTakeover,
                         testing::Values(Hang{FirstHang::kInTheSymbolSetUp, 20000, false, false, "InTheSymbolSetUp"},
                                         Hang{FirstHang::kInTheReport, 5000, true, false, "InTheReport"},
                                         Hang{FirstHang::kInAReportWrite, 5000, false, false, "InAReportWrite"},
                                         Hang{FirstHang::kInALogLine, 20000, false, true, "InALogLine"}),
                         [](const testing::TestParamInfo<Hang>& info) { return std::string(info.param.name); });

// Who ends a run while an abort is under way, once the first aborter hangs or is slow.
enum class Ending {
  kAThirdAborterBehindAHungTakeOver,  // its waits run out while the watch still waits for the held lock
  kTheFirstAborterBackBehindAHungTakeOver,  // its stack log ends after a second aborter took over and hung
  kTheWatchWhoseWritesHang,           // every report write hangs, the watch's cut line too
  kTheWatchWhoseWritesHangBehindATakeOver,
  kTheQuitDuringTheStackLog,          // the first aborter is in its stack log's symbol set-up
  kTheQuitDuringAHungWrite,           // the first aborter hangs in its first report write
  kTheQuitWithoutAReport,             // the module's stack log alone, in its symbol set-up
};

// What the report holds when the process has ended.
enum class ReportAtTheEnd {
  kTheCutLineAlone,
  kNothing,
  kTheFirstAbortersWholeReport,
  kNoFile,
};

struct RunEnd {
  Ending ending;
  ReportAtTheEnd report;
  const char* name;
};

// A later guest aborter, `id`, on a thread of its own.
void AbortLater(uint32_t id, uint8_t* base) {
  std::thread(AbortGuestThread, id, kUnmappedNode + 0x10000 * id, base).detach();
}

// The host's quit as its window's close runs it (no runtime), on a thread of its own.
HANDLE QuitTheHost() {
  return CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        static rex::ui::WindowedAppContext context;
        static const PPCImageInfo image{};
        static rex::ReXApp app(context, "qz7_launcher", "", image);
        static_cast<rex::ui::WindowListener&>(app).OnClosing(nullptr);
        return 0;
      },
      nullptr, 0, nullptr);
}

// The watch runs, and ends the process within its bound.
[[noreturn]] void LetTheWatchEndTheRun() {
  fixtures::FakeThreads::Release(kWatch);
  fixtures::FakeThreads::AwaitFinished(kWatch, 1);
  _exit(21);
}

// The quit begins and waits without a bound (it leaves the end to the abort); then
// `after` runs, and the process ends within a minute.
[[noreturn]] void QuitWhileTheAbortIsUnderWay(void (*after)()) {
  const HANDLE quit = QuitTheHost();
  if (!fixtures::FakeEventWaits::AwaitUnboundedWaits(1)) _exit(22);
  after();
  WaitForSingleObject(quit, 60000);
  _exit(21);
}

// The child of each case: the staged run, which ends with 21 when nothing ended it
// within a minute, 22 when a thread did not leave the end to the abort as it should.
[[noreturn]] void StageTheEnd(const fs::path& report, Ending ending) {
  switch (ending) {
    case Ending::kAThirdAborterBehindAHungTakeOver: {
      uint8_t* const base = HangAFirstAbort(report, FirstHang::kInAReportWrite);
      const HANDLE second_hangs = fixtures::FakeFileWrites::HangTheNextWrite();
      AbortLater(8, base);
      if (WaitForSingleObject(second_hangs, 60000) != WAIT_OBJECT_0) _exit(20);
      AbortLater(9, base);
      if (!fixtures::FakeEventWaits::AwaitUnboundedWaits(1)) _exit(22);
      LetTheWatchEndTheRun();
    }
    case Ending::kTheFirstAborterBackBehindAHungTakeOver: {
      uint8_t* const base = HangAFirstAbort(report, FirstHang::kInTheSymbolSetUp);
      const HANDLE second_hangs = fixtures::FakeFileWrites::HangTheNextWrite();
      AbortLater(8, base);
      if (WaitForSingleObject(second_hangs, 60000) != WAIT_OBJECT_0) _exit(20);
      fixtures::FakeSymbolHandler::Hold(false);
      if (!fixtures::FakeEventWaits::AwaitUnboundedWaits(1)) _exit(22);
      LetTheWatchEndTheRun();
    }
    case Ending::kTheWatchWhoseWritesHang:
      HangAFirstAbort(report, FirstHang::kInEveryWrite);
      LetTheWatchEndTheRun();
    case Ending::kTheWatchWhoseWritesHangBehindATakeOver:
      AbortLater(8, HangAFirstAbort(report, FirstHang::kInEveryWrite));
      if (!fixtures::FakeFileWrites::AwaitHungWrites(2)) _exit(20);
      LetTheWatchEndTheRun();
    case Ending::kTheQuitDuringTheStackLog:
      HangAFirstAbort(report, FirstHang::kInTheSymbolSetUp);
      QuitWhileTheAbortIsUnderWay([] { fixtures::FakeSymbolHandler::Hold(false); });
    case Ending::kTheQuitDuringAHungWrite:
      HangAFirstAbort(report, FirstHang::kInAReportWrite);
      QuitWhileTheAbortIsUnderWay([] { fixtures::FakeThreads::Release(kWatch); });
    case Ending::kTheQuitWithoutAReport: {
      HangAFirstAbort(fs::path(), FirstHang::kInTheSymbolSetUp);
      const HANDLE quit = QuitTheHost();
      WaitForSingleObject(quit, 60000);
      _exit(21);
    }
  }
  _exit(20);
}

class AbortRunEnd : public testing::TestWithParam<RunEnd> {
 protected:
  AbortRunEnd() { fs::remove(report); }
  ~AbortRunEnd() override { fs::remove(report); }

  fs::path report = fs::temp_directory_path() / "qz7_abort_run_end.abort.txt";
};

// Every such run ends with the abort's exit code 3, and only once what the report is to
// hold is there: a thread whose waits run out and the quit leave the end to the abort's
// report or to the watch, and the watch ends the run within its bound whatever its own
// write does.
TEST_P(AbortRunEnd, TheRunEndsWithTheAbortsCodeOnceItsReportIsThere) {
  const RunEnd end = GetParam();
  const bool with_report = end.report != ReportAtTheEnd::kNoFile;
  EXPECT_EXIT(StageTheEnd(with_report ? report : fs::path(), end.ending), testing::ExitedWithCode(3), "");
  EXPECT_EQ(fs::exists(report), with_report);
  const std::string text = fs::exists(report) ? fixtures::ReadFile(report) : std::string();
  switch (end.report) {
    case ReportAtTheEnd::kTheCutLineAlone:
      EXPECT_EQ(text, "QZ7 abort: the report was not finished within 5000 ms; it is cut short here and the process "
                      "ends\n");
      break;
    case ReportAtTheEnd::kNothing:
    case ReportAtTheEnd::kNoFile:
      EXPECT_EQ(text, "");
      break;
    case ReportAtTheEnd::kTheFirstAbortersWholeReport:
      EXPECT_TRUE(fixtures::IsOneWholeReport(text));
      EXPECT_EQ(text.rfind("QZ7 abort: thread=7 lr=82F00007 ", 0), 0u) << text;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AbortRunEnd,
    testing::Values(
        RunEnd{Ending::kAThirdAborterBehindAHungTakeOver, ReportAtTheEnd::kTheCutLineAlone,
               "AThirdAborterBehindAHungTakeOver"},
        RunEnd{Ending::kTheFirstAborterBackBehindAHungTakeOver, ReportAtTheEnd::kTheCutLineAlone,
               "TheFirstAborterBackBehindAHungTakeOver"},
        RunEnd{Ending::kTheWatchWhoseWritesHang, ReportAtTheEnd::kNothing, "TheWatchWhoseWritesHang"},
        RunEnd{Ending::kTheWatchWhoseWritesHangBehindATakeOver, ReportAtTheEnd::kNothing,
               "TheWatchWhoseWritesHangBehindATakeOver"},
        RunEnd{Ending::kTheQuitDuringTheStackLog, ReportAtTheEnd::kTheFirstAbortersWholeReport,
               "TheQuitDuringTheStackLog"},
        RunEnd{Ending::kTheQuitDuringAHungWrite, ReportAtTheEnd::kTheCutLineAlone, "TheQuitDuringAHungWrite"},
        RunEnd{Ending::kTheQuitWithoutAReport, ReportAtTheEnd::kNoFile, "TheQuitWithoutAReport"}),
    [](const testing::TestParamInfo<RunEnd>& info) { return std::string(info.param.name); });

}  // namespace
