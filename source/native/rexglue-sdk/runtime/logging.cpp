#include "rex/logging.h"

#include <windows.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/msvc_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "util.h"

namespace rex {
namespace {

// How many numbered names a run log tries when the files of those names are held by
// other programs.
constexpr unsigned kLogFileNumbers = 100;

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%t] [%n] [%l] %*%v";

// "%*": the logging function's name and ": ", when the call gave one.
class FunctionFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (msg.source.funcname == nullptr || *msg.source.funcname == '\0') return;
    const std::string_view name = msg.source.funcname;
    dest.append(name.data(), name.data() + name.size());
    dest.push_back(':');
    dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<FunctionFlag>(); }
};

std::unique_ptr<spdlog::formatter> MakeFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<FunctionFlag>('*').set_pattern(kPattern);
  return formatter;
}

// The run log: a file this process alone writes (others may read it), so that a second
// program given the same name cannot empty it but takes another name. A line that cannot
// be written (a full disk) turns the log to the console and the debugger output, as a
// log file that cannot be created does: that is said there once, and the line and every
// later one go there. The switch happens under the sink's lock and writes only to sinks
// of its own, never through a logger.
class RunLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RunLogSink(HANDLE file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  ~RunLogSink() override { CloseHandle(file_); }
  RunLogSink(const RunLogSink&) = delete;
  RunLogSink& operator=(const RunLogSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fallback_.empty()) {
      spdlog::memory_buf_t text;
      formatter_->format(msg, text);
      DWORD written = 0;
      const bool wrote = WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      if (wrote && written == text.size()) return;
      FallBack(wrote ? ERROR_DISK_FULL : GetLastError());  // a short write: the disk is full
    }
    ToFallback(msg);
  }
  // Each line is in the system's hands once written.
  void flush_() override {
    for (const spdlog::sink_ptr& sink : fallback_) sink->flush();
  }

 private:
  void FallBack(DWORD error) {
    fallback_ = {std::make_shared<spdlog::sinks::stderr_sink_mt>(), std::make_shared<spdlog::sinks::windebug_sink_mt>()};
    for (const spdlog::sink_ptr& sink : fallback_) sink->set_formatter(formatter_->clone());
    const std::string notice = fmt::format(
        "The log file cannot be used (cannot write to {}: {}); logging to the console and the debugger output only",
        util::WideToUtf8(path_.wstring()), std::system_category().message(static_cast<int>(error)));
    ToFallback(spdlog::details::log_msg(spdlog::source_loc{}, "rex", spdlog::level::warn, notice));
  }

  // A sink that fails (a console that refuses the line) leaves the other one its line.
  void ToFallback(const spdlog::details::log_msg& msg) {
    for (const spdlog::sink_ptr& sink : fallback_) {
      try {
        sink->log(msg);
      } catch (const std::exception&) {
      }
    }
  }

  HANDLE file_;
  std::filesystem::path path_;
  std::vector<spdlog::sink_ptr> fallback_;  // empty while the file takes the lines
};

// Whether another program holds a file named after the log at `path` for writing (the
// run's other files: "game.log.abort.txt" beside "game.log"). The test opens each one
// that exists for reading, sharing nothing but reading, which a holder with write access
// refuses whatever it shares; it changes nothing.
bool HoldsAFileOfTheRun(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((path.wstring() + L".*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool held = false;
  do {
    const HANDLE file = CreateFileW((path.parent_path() / found.cFileName).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    held = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  } while (!held && FindNextFileW(search, &found));
  FindClose(search);
  return held;
}

// Creates (or empties) the run log at `path`, or, while another program holds that file
// or a file named after it, at its next numbered name of which none is held; `path`
// becomes the name taken. Null when the file cannot be created, with the reason in
// `error`.
std::shared_ptr<RunLogSink> OpenRunLog(std::filesystem::path& path, std::string& error) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  const std::filesystem::path requested = path;
  for (unsigned number = 1; number <= kLogFileNumbers; ++number) {
    path = util::NumberedPath(requested, number);
    if (HoldsAFileOfTheRun(path)) continue;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return std::make_shared<RunLogSink>(file, path);
    const DWORD reason = GetLastError();
    if (reason != ERROR_SHARING_VIOLATION) {
      error = fmt::format("cannot open {} for writing: {}", util::WideToUtf8(path.wstring()),
                          std::system_category().message(static_cast<int>(reason)));
      return nullptr;
    }
  }
  error = fmt::format("{} and its {} numbered names are held by other programs",
                      util::WideToUtf8(requested.wstring()), kLogFileNumbers - 1);
  return nullptr;
}

// Loggers are never destroyed: log calls stay valid during static destruction and a
// hard exit.
struct LogState {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<spdlog::logger*> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  std::filesystem::path file;
  bool initialised = false;
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

uint32_t CategoryId(LogState& state, std::string_view name) {
  for (size_t i = 0; i < state.names.size(); ++i) {
    if (state.names[i] == name) return static_cast<uint32_t>(i);
  }
  state.names.emplace_back(name);
  state.loggers.push_back(nullptr);
  return static_cast<uint32_t>(state.names.size() - 1);
}

spdlog::logger* LoggerFor(LogState& state, uint32_t id) {
  if (!state.initialised || id >= state.loggers.size()) return nullptr;
  if (state.loggers[id] == nullptr) {
    auto* logger = new spdlog::logger(state.names[id], state.sinks);
    logger->set_level(state.level);
    logger->flush_on(spdlog::level::info);
    state.loggers[id] = logger;
  }
  return state.loggers[id];
}

}  // namespace

LogCategory RegisterLogCategory(std::string_view name) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  return LogCategory{CategoryId(state, name)};
}

spdlog::logger* GetLoggerRaw(LogCategory category) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  return LoggerFor(state, category.id);
}

spdlog::logger* GetLogger() {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  return LoggerFor(state, CategoryId(state, "rex"));
}

bool InitLogging(const LogOptions& options, std::string* error) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  std::vector<spdlog::sink_ptr> sinks;
  std::filesystem::path file = options.file;
  if (!file.empty()) {
    std::string reason;
    std::shared_ptr<RunLogSink> run_log = OpenRunLog(file, reason);
    if (run_log == nullptr) {
      if (error != nullptr) *error = reason;
      return false;
    }
    sinks.push_back(std::move(run_log));
  }
  if (options.to_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (options.to_debugger) sinks.push_back(std::make_shared<spdlog::sinks::windebug_sink_mt>());
  for (auto& sink : sinks) sink->set_formatter(MakeFormatter());
  state.sinks->set_sinks(std::move(sinks));
  state.level = options.level;
  state.file = std::move(file);
  for (spdlog::logger* logger : state.loggers) {
    if (logger != nullptr) logger->set_level(options.level);
  }
  state.initialised = true;
  return true;
}

void AddLogSink(std::shared_ptr<spdlog::sinks::sink> sink) { State().sinks->add_sink(std::move(sink)); }

void RemoveLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { State().sinks->remove_sink(sink); }

void FlushLogs() { State().sinks->flush(); }

std::filesystem::path LogFilePath() {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  return state.file;
}

bool ParseLogLevel(std::string_view text, spdlog::level::level_enum& level) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace},       {"debug", spdlog::level::debug},  {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},         {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
  for (const auto& [name, value] : kLevels) {
    if (name == text) {
      level = value;
      return true;
    }
  }
  return false;
}

}  // namespace rex
