#include "rex/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/msvc_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string>
#include <vector>

namespace rex {
namespace {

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

// Loggers are never destroyed: log calls stay valid during static destruction and a
// hard exit.
struct LogState {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<spdlog::logger*> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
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
  if (!options.file.empty()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.file.wstring(), true));
    } catch (const spdlog::spdlog_ex& failure) {
      if (error != nullptr) *error = failure.what();
      return false;
    }
  }
  if (options.to_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (options.to_debugger) sinks.push_back(std::make_shared<spdlog::sinks::windebug_sink_mt>());
  for (auto& sink : sinks) sink->set_formatter(MakeFormatter());
  state.sinks->set_sinks(std::move(sinks));
  state.level = options.level;
  for (spdlog::logger* logger : state.loggers) {
    if (logger != nullptr) logger->set_level(options.level);
  }
  state.initialised = true;
  return true;
}

void AddLogSink(std::shared_ptr<spdlog::sinks::sink> sink) { State().sinks->add_sink(std::move(sink)); }

void RemoveLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { State().sinks->remove_sink(sink); }

void FlushLogs() { State().sinks->flush(); }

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
