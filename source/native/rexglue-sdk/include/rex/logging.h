#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "rex/export.h"

// fmt's formatting engine is compiled once, into the logging library: a file that logs
// does not compile it again.
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                locale_ref);
}  // namespace detail
FMT_END_NAMESPACE

// Log categories and their spdlog loggers. All loggers share one set of sinks and one
// level; a category's logger exists once logging is set up (before that: null).

namespace rex {

struct LogCategory {
  uint32_t id;
};

struct LogOptions {
  std::filesystem::path file;  // empty: no log file
  bool to_stderr = false;
  bool to_debugger = false;  // OutputDebugString
  spdlog::level::level_enum level = spdlog::level::info;
};

// Same name, same category; callable before logging is set up.
REX_API LogCategory RegisterLogCategory(std::string_view name);
// The category's logger, or null while logging is not set up.
REX_API spdlog::logger* GetLoggerRaw(LogCategory category);
// The runtime's own logger, or null while logging is not set up.
REX_API spdlog::logger* GetLogger();

// Sets (again) the sinks and level of every logger. The log file is created (or emptied)
// and held for writing; while another program holds it or a file named after it (its
// run's abort report, "game.log.abort.txt"), the log takes the file's next numbered name
// of which none is held ("game.log": "game-2.log", "game-3.log"...; see LogFilePath).
// False when the log file cannot be opened (a folder, a path without write access):
// nothing is changed then, and `error`, when given, receives the reason. A line the file
// cannot take (a full disk) turns it to the console and the debugger output for the rest
// of the run, which says so there once.
REX_API bool InitLogging(const LogOptions& options, std::string* error = nullptr);
// The file the log is written to; empty without one.
REX_API std::filesystem::path LogFilePath();
REX_API void AddLogSink(std::shared_ptr<spdlog::sinks::sink> sink);
REX_API void RemoveLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
REX_API void FlushLogs();
// Parses "trace" ... "critical", "off"; false for other text.
REX_API bool ParseLogLevel(std::string_view text, spdlog::level::level_enum& level);

}  // namespace rex
