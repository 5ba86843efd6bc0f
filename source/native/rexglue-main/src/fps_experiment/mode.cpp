// Frame-rate mode selection: the mode words, the target rate and the state the mode's
// probes share.

#include "fps_experiment/fps_experiment.h"

#include <windows.h>

#include <filesystem>
#include <optional>

#include "toolkit/hook_toolkit.h"
#include "portable/qol_settings.h"

std::atomic<uint32_t> TrackedGameTime{0};
std::atomic<uint32_t> GameThreadId{0};

namespace {

constexpr DWORD kModeBufferBytes = 2048;
constexpr size_t kPathBufferUnits = 32768;
constexpr int64_t kRateNumberLimit = 1'000'000;  // beyond every rate; parsing stops there

std::string ComputeFpsTestMode() {
  std::string value(kModeBufferBytes, '\0');
  const DWORD length = GetEnvironmentVariableA("FPSTEST_MODE", value.data(), kModeBufferBytes);
  if (length >= 1 && length < kModeBufferBytes) {
    value.resize(length);
    return value;
  }
  const std::optional<std::wstring> path = qz7::EnvValue(L"QZ7_QOL_SETTINGS", kPathBufferUnits);
  if (!path || path->empty()) return {};
  const QolSettings settings = ParseQolSettings(ReadQolText(std::filesystem::path(*path)), nullptr);
  return settings.bildrate_60 == 1 ? std::string(kDefaultFpsMode) : std::string();
}

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The decimal number at the start of `text` as atoi reads it (leading blanks, a sign),
// with its magnitude held at kRateNumberLimit instead of overflowing.
int64_t ReadBoundedNumber(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsCSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = std::min(value * 10 + (text[at] - '0'), kRateNumberLimit);
  }
  return negative ? -value : value;
}

}  // namespace

const std::string& FpsTestMode() {
  static const std::string mode = ComputeFpsTestMode();
  return mode;
}

bool FpsModeHas(std::string_view word) { return ModeHas(FpsTestMode(), word); }

float TargetRateOf(std::string_view mode) {
  const size_t hook = mode.find("hook");
  if (hook == std::string_view::npos) return 0.0f;
  const int64_t n = ReadBoundedNumber(mode.substr(hook + 4));
  return n >= 30 && n <= 240 ? static_cast<float>(n) : 60.0f;
}

float FpsTargetRate() {
  static const float rate = TargetRateOf(FpsTestMode());
  return rate;
}
