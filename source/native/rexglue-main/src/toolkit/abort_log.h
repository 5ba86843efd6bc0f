#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "toolkit/hook_toolkit.h"

// Log lines of an aborting thread that must not wait without bound for the log: the
// first aborter may hang inside a log line, holding the log's lock. A module thread
// ("QZ7_ABORT_LOG") logs the lines under "core", each with the aborting thread's id, and
// flushes the loggers, while the aborting thread waits for that at most
// kAbortLineWaitMilliseconds (toolkit/abort_claim.h). When lines did not come within it
// and their thread has been in the log for that bound since, the log is taken for held:
// later lines of this binary are left out until those lines have come through. A thread
// that was only slow to start holds nothing; one that cannot be started leaves its lines
// to the aborting thread, which logs them itself, without the bound.
namespace qz7 {

class AbortLogLines {
 public:
  // Kept when the "core" logger takes the level.
  void Add(spdlog::source_loc where, spdlog::level::level_enum level, std::string text);
  // Logs the lines added so far and flushes; false when that did not end within the
  // bound, or the log is taken for held (the lines are left out).
  bool Log();

 private:
  struct Line {
    spdlog::log_clock::time_point time;
    spdlog::source_loc where;
    spdlog::level::level_enum level;
    std::string text;
  };
  class Batch;

  std::vector<Line> lines_;
};

}  // namespace qz7

// Adds a line to `lines` as QZ7_LOG would log it.
#define QZ7_ADD_ABORT_LOG_LINE(lines, level, ...) \
  (lines).Add(spdlog::source_loc{__FILE__, __LINE__, ::qz7::LogFunctionName(__func__)}, level, fmt::format(__VA_ARGS__))

// Logs one line as QZ7_LOG would, within the bound of an aborting thread's log lines.
#define QZ7_LOG_ABORT_LINE(level, ...)                       \
  do {                                                       \
    ::qz7::AbortLogLines abort_line_;                        \
    QZ7_ADD_ABORT_LOG_LINE(abort_line_, level, __VA_ARGS__); \
    abort_line_.Log();                                       \
  } while (false)
