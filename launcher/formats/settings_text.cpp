#include "settings_text.h"

#include <array>
#include <limits>

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 7> kTrueWords = {"1", "an", "on", "ja", "ein", "true", "yes"};
constexpr std::array<std::string_view, 6> kFalseWords = {"0", "aus", "off", "false", "nein", "no"};

bool IsOneOf(std::string_view word, auto const& words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

std::string TrimWhitespace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ParseBool(std::string_view text, bool fallback) {
  const std::string word = AsciiLower(TrimWhitespace(text));
  if (IsOneOf(word, kTrueWords)) return true;
  if (IsOneOf(word, kFalseWords)) return false;
  return fallback;
}

int32_t ParseSaturatedInt32(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude in 64 bits and stop growing once past the 32-bit range.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - '0');
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view SkipByteOrderMarks(std::string_view text) {
  // Every leading mark, so that a text written from the lines reads back the same lines.
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::vector<std::string_view> SplitSettingsLines(std::string_view text) { return SplitLines(SkipByteOrderMarks(text)); }

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view UnendedLastLine(std::string_view text) {
  const size_t end = text.rfind('\n');
  return end == std::string_view::npos ? text : text.substr(end + 1);
}

bool HoldsKeyAndValue(std::string_view line) {
  const size_t equals = line.find('=');
  return equals != std::string_view::npos && !TrimWhitespace(line.substr(0, equals)).empty();
}
