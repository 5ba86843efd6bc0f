#include "toolkit/abort_log.h"

#include <spdlog/sinks/sink.h>
#include <windows.h>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "toolkit/abort_claim.h"

namespace qz7 {
namespace {

std::atomic<bool> log_taken_for_held{false};

}  // namespace

// The lines handed to the log thread, with the event it sets when they are logged; kept
// by whichever of the two threads lets go of it last.
class AbortLogLines::Batch {
 public:
  Batch(spdlog::logger* logger, std::vector<Line> lines)
      : logger_(logger), lines_(std::move(lines)), thread_(GetCurrentThreadId()) {}
  ~Batch() {
    if (logged_ != nullptr) CloseHandle(logged_);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  HANDLE logged() const { return logged_; }

  void LogAndFlush() {
    for (const Line& line : lines_) {
      spdlog::details::log_msg message(line.time, line.where, logger_->name(), line.level, line.text);
      message.thread_id = thread_;
      for (const spdlog::sink_ptr& sink : logger_->sinks()) Sink(*sink, message);
    }
    logger_->flush();
    if (spdlog::logger* runtime = rex::GetLogger()) runtime->flush();
    SetEvent(logged_);
  }

 private:
  // As the logger itself does, a sink's failure ends only that line there.
  static void Sink(spdlog::sinks::sink& sink, const spdlog::details::log_msg& message) {
    if (!sink.should_log(message.level)) return;
    try {
      sink.log(message);
    } catch (const std::exception&) {
    }
  }

  spdlog::logger* logger_;
  std::vector<Line> lines_;
  size_t thread_;
  HANDLE logged_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

void AbortLogLines::Add(spdlog::source_loc where, spdlog::level::level_enum level, std::string text) {
  spdlog::logger* logger = CoreLogger();
  if (logger == nullptr || !logger->should_log(level)) return;
  lines_.push_back(Line{spdlog::log_clock::now(), where, level, std::move(text)});
}

bool AbortLogLines::Log() {
  spdlog::logger* logger = CoreLogger();
  if (lines_.empty() || logger == nullptr) return true;
  if (log_taken_for_held.load()) return false;
  const auto batch = std::make_shared<Batch>(logger, std::exchange(lines_, {}));
  if (batch->logged() == nullptr || !StartModuleThread("QZ7_ABORT_LOG", [batch] { batch->LogAndFlush(); })) {
    return false;
  }
  if (WaitForSingleObject(batch->logged(), kAbortLineWaitMilliseconds) == WAIT_OBJECT_0) return true;
  log_taken_for_held.store(true);
  return false;
}

}  // namespace qz7
