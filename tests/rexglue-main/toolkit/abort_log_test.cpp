#include "toolkit/abort_log.h"

#include <gtest/gtest.h>
#include <rex/logging.h>
#include <spdlog/sinks/base_sink.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "toolkit/abort_claim.h"

// The log lines of an aborting thread, kept to their bound: a log thread that is slow to
// start, one that cannot be started, and a log that holds a line.

namespace {

using fixtures::FakeThreads;
using fixtures::ManualClock;

constexpr char kLogThread[] = "QZ7_ABORT_LOG";

// A sink of the runtime's log that holds the first line holding its text, inside the log
// and with its lock, until the test lets it go.
class LogHeldAtALine {
 public:
  explicit LogHeldAtALine(std::string text) : sink_(std::make_shared<Sink>(std::move(text))) { rex::AddLogSink(sink_); }
  ~LogHeldAtALine() {
    LetGo();
    rex::RemoveLogSink(sink_);
  }
  LogHeldAtALine(const LogHeldAtALine&) = delete;
  LogHeldAtALine& operator=(const LogHeldAtALine&) = delete;

  // Waits (real time, at most 20 s) until the line is held.
  bool AwaitHeld() const { return WaitForSingleObject(sink_->held, 20000) == WAIT_OBJECT_0; }
  void LetGo() const { SetEvent(sink_->let_go); }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string line_text) : text(std::move(line_text)) {}
    ~Sink() override {
      CloseHandle(held);
      CloseHandle(let_go);
    }
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()).find(text) == std::string_view::npos) return;
      SetEvent(held);
      WaitForSingleObject(let_go, INFINITE);
    }
    void flush_() override {}

    std::string text;
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE let_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  };

  std::shared_ptr<Sink> sink_;
};

// A batch of one line.
bool LogAbortLine(const std::string& text) {
  qz7::AbortLogLines lines;
  QZ7_ADD_ABORT_LOG_LINE(lines, spdlog::level::warn, "{}", text);
  return lines.Log();
}

class AbortLogLines : public testing::Test {
 protected:
  // Every log thread of earlier tests has ended, so the counts are this test's own.
  void SetUp() override {
    ASSERT_TRUE(FakeThreads::AwaitFinished(kLogThread, FakeThreads::Started(kLogThread)));
    started = FakeThreads::Started(kLogThread);
    finished = FakeThreads::Finished(kLogThread);
  }
  // A log thread the test holds runs, whatever became of the test.
  void TearDown() override { FakeThreads::Release(kLogThread); }

  fixtures::LogCapture log;
  uint32_t started = 0;
  uint32_t finished = 0;
};

TEST_F(AbortLogLines, WithoutALogThreadTheAbortingThreadLogsTheLinesItself) {
  FakeThreads::Refuse(kLogThread, true);
  qz7::AbortLogLines lines;
  QZ7_ADD_ABORT_LOG_LINE(lines, spdlog::level::warn, "QZ7 test: the batch's first line");
  QZ7_ADD_ABORT_LOG_LINE(lines, spdlog::level::critical, "QZ7 test: the batch's second line");
  const bool logged = lines.Log();
  FakeThreads::Refuse(kLogThread, false);

  EXPECT_TRUE(logged);
  EXPECT_EQ(log.Count("QZ7_ABORT_LOG thread not started: refused by the test"), 1u);
  EXPECT_EQ(log.Count("QZ7 test: the batch's first line"), 1u);
  EXPECT_EQ(log.Count("QZ7 test: the batch's second line"), 1u);
}

// A log thread held before its body past the bound (and the bound again): it holds no
// lock, so a later abort's line gets a thread of its own and is logged; the slow
// thread's line comes once it runs.
TEST_F(AbortLogLines, AThreadSlowToStartLeavesLaterLinesLogged) {
  FakeThreads::HoldNew(true);
  EXPECT_FALSE(LogAbortLine("QZ7 test: its thread was slow to start"));
  FakeThreads::HoldNew(false);
  ManualClock::Advance(qz7::kAbortLineWaitMilliseconds);

  LogAbortLine("QZ7 test: a later abort's line");
  ASSERT_EQ(FakeThreads::Started(kLogThread), started + 2) << "the later line has a thread of its own";
  ASSERT_TRUE(FakeThreads::AwaitFinished(kLogThread, finished + 1));
  EXPECT_EQ(log.Count("QZ7 test: a later abort's line"), 1u);
  EXPECT_EQ(log.Count("QZ7 test: its thread was slow to start"), 0u);

  FakeThreads::Release(kLogThread);
  ASSERT_TRUE(FakeThreads::AwaitFinished(kLogThread, finished + 2));
  EXPECT_EQ(log.Count("QZ7 test: its thread was slow to start"), 1u);
}

// A line the log holds: a line after it while it has stood there for less than the bound
// still gets a thread (and comes behind it); once it has stood there for the bound,
// later lines are left out, with no thread; once it has come through, they are logged
// again.
TEST_F(AbortLogLines, ALogHeldLeavesLaterLinesOutOnlyWhileItHolds) {
  const LogHeldAtALine held("QZ7 test: a line the log holds");
  EXPECT_FALSE(LogAbortLine("QZ7 test: a line the log holds"));
  ASSERT_TRUE(held.AwaitHeld());

  EXPECT_FALSE(LogAbortLine("QZ7 test: a line behind it"));
  EXPECT_EQ(FakeThreads::Started(kLogThread), started + 2);
  ManualClock::Advance(qz7::kAbortLineWaitMilliseconds);
  EXPECT_FALSE(LogAbortLine("QZ7 test: a line while the log holds"));
  EXPECT_EQ(FakeThreads::Started(kLogThread), started + 2) << "left out";

  held.LetGo();
  ASSERT_TRUE(FakeThreads::AwaitFinished(kLogThread, finished + 2));
  LogAbortLine("QZ7 test: a line after the held one came through");
  ASSERT_EQ(FakeThreads::Started(kLogThread), started + 3);
  ASSERT_TRUE(FakeThreads::AwaitFinished(kLogThread, finished + 3));

  EXPECT_EQ(log.Count("QZ7 test: a line the log holds"), 1u);
  EXPECT_EQ(log.Count("QZ7 test: a line behind it"), 1u);
  EXPECT_EQ(log.Count("QZ7 test: a line while the log holds"), 0u);
  EXPECT_EQ(log.Count("QZ7 test: a line after the held one came through"), 1u);
}

}  // namespace
