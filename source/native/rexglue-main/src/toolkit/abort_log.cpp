#include "toolkit/abort_log.h"

#include <spdlog/sinks/sink.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "toolkit/abort_claim.h"

namespace qz7 {

// The lines handed to the log thread, with the event it sets when they are logged; kept
// by whichever lets go of it last: the log thread, the aborting thread, or the slot of
// the last batch that did not come within the bound.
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
    begun_at_.store(TickCount());
    for (const Line& line : lines_) {
      spdlog::details::log_msg message(line.time, line.where, logger_->name(), line.level, line.text);
      message.thread_id = thread_;
      for (const spdlog::sink_ptr& sink : logger_->sinks()) Sink(*sink, message);
    }
    logger_->flush();
    if (spdlog::logger* runtime = rex::GetLogger()) runtime->flush();
    through_.store(true);
    if (logged_ != nullptr) SetEvent(logged_);
  }

  // Whether the log is held: the last batch that did not come within the bound has been
  // in the log for the bound since (a thread that was only slow to start does not count).
  // Forgets that batch once it has come through.
  static bool LogIsHeld() {
    Late& late = TheLate();
    std::lock_guard lock(late.mutex);
    if (late.batch != nullptr && late.batch->through_.load()) late.batch.reset();
    return late.batch != nullptr && late.batch->InTheLog() &&
           TickCount() - late.batch->begun_at_.load() >= kAbortLineWaitMilliseconds;
  }

  // Keeps a batch that did not come within the bound, unless the one kept is in the log
  // still (a later one waits behind it).
  static void KeepLate(std::shared_ptr<Batch> batch) {
    Late& late = TheLate();
    std::lock_guard lock(late.mutex);
    if (late.batch == nullptr || !late.batch->InTheLog()) late.batch = std::move(batch);
  }

 private:
  static constexpr uint64_t kNotBegun = UINT64_MAX;

  // As the logger itself does, a sink's failure ends only that line there.
  static void Sink(spdlog::sinks::sink& sink, const spdlog::details::log_msg& message) {
    if (!sink.should_log(message.level)) return;
    try {
      sink.log(message);
    } catch (const std::exception&) {
    }
  }

  // The last batch that did not come within the bound; the mutex is never held while
  // logging or waiting. Never destroyed: an abort may come during static destruction.
  struct Late {
    std::mutex mutex;
    std::shared_ptr<Batch> batch;
  };
  static Late& TheLate() {
    static Late* const late = new Late;
    return *late;
  }

  bool InTheLog() const { return begun_at_.load() != kNotBegun && !through_.load(); }

  spdlog::logger* logger_;
  std::vector<Line> lines_;
  size_t thread_;
  HANDLE logged_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<uint64_t> begun_at_{kNotBegun};  // TickCount as the log thread began
  std::atomic<bool> through_{false};
};

void AbortLogLines::Add(spdlog::source_loc where, spdlog::level::level_enum level, std::string text) {
  spdlog::logger* logger = CoreLogger();
  if (logger == nullptr || !logger->should_log(level)) return;
  lines_.push_back(Line{spdlog::log_clock::now(), where, level, std::move(text)});
}

bool AbortLogLines::Log() {
  spdlog::logger* logger = CoreLogger();
  if (lines_.empty() || logger == nullptr) return true;
  if (Batch::LogIsHeld()) return false;
  const auto batch = std::make_shared<Batch>(logger, std::exchange(lines_, {}));
  if (batch->logged() == nullptr || !StartModuleThread("QZ7_ABORT_LOG", [batch] { batch->LogAndFlush(); })) {
    batch->LogAndFlush();  // without a thread of its own, here and without the bound
    return true;
  }
  if (WaitForSingleObject(batch->logged(), kAbortLineWaitMilliseconds) == WAIT_OBJECT_0) return true;
  Batch::KeepLate(batch);
  return false;
}

}  // namespace qz7
