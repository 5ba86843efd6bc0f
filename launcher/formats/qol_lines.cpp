#include "qol_lines.h"

#include <algorithm>
#include <array>

#include "settings_text.h"

namespace {

constexpr std::array<std::string_view, 5> kQolKeys = {"dialogzweig_fix", "mg_ansage_fix", "ausruestung_ladefix",
                                                       "splash_ueberspringen", "bildrate_60"};

// A line that is neither blank, a comment nor a section header.
bool IsSettingLine(std::string_view trimmed) {
  return !trimmed.empty() && trimmed[0] != '#' && trimmed[0] != ';' && trimmed[0] != '[';
}

// A byte no text line holds; TAB aside.
bool IsControlByte(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// A line a reader can use: blank, a comment, a section header or "<key> = <value>",
// without control bytes.
bool IsValidQolLine(std::string_view line) {
  if (std::any_of(line.begin(), line.end(), IsControlByte)) return false;
  const std::string trimmed = TrimWhitespace(line);
  return !IsSettingLine(trimmed) || HoldsKeyAndValue(trimmed);
}

// The first setting line of `key`, or lines.size().
size_t FindQolLine(const QolLines& lines, std::string_view key) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = TrimWhitespace(lines[i]);
    if (!IsSettingLine(line)) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (AsciiLower(TrimWhitespace(std::string_view(line).substr(0, equals))) == key) return i;
  }
  return lines.size();
}

}  // namespace

QolLines SplitQolLines(std::string_view text) {
  QolLines lines;
  for (std::string_view line : SplitSettingsLines(text)) {
    if (HoldsNul(line)) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Behind dropped lines, the first one kept starts the text that a save writes.
    lines.emplace_back(lines.empty() ? SkipByteOrderMarks(line) : line);
  }
  return lines;
}

bool IsDamagedQolText(std::string_view text) {
  if (HoldsNul(text)) return true;
  std::string_view last = UnendedLastLine(SkipByteOrderMarks(text));
  if (last.ends_with('\r')) last.remove_suffix(1);
  if (!IsValidQolLine(last)) return true;
  const QolLines lines = SplitQolLines(text);
  const bool holdsSettingLine =
      std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return IsSettingLine(TrimWhitespace(line)); });
  const bool holdsKnownKey = std::any_of(kQolKeys.begin(), kQolKeys.end(),
                                         [&lines](std::string_view key) { return FindQolLine(lines, key) < lines.size(); });
  return holdsSettingLine && !holdsKnownKey;
}

void KeepValidQolLines(QolLines& lines) {
  QolLines kept;
  for (std::string& line : lines) {
    // As in SplitQolLines: the first line kept starts the text that a save writes.
    std::string candidate = kept.empty() ? std::string(SkipByteOrderMarks(line)) : std::move(line);
    if (IsValidQolLine(candidate)) kept.push_back(std::move(candidate));
  }
  lines = std::move(kept);
}

std::string JoinQolLines(const QolLines& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\r\n");
  return text;
}

bool GetQolBool(const QolLines& lines, std::string_view key, bool fallback) {
  const size_t index = FindQolLine(lines, key);
  if (index == lines.size()) return fallback;
  const std::string& line = lines[index];
  return ParseBool(std::string_view(line).substr(line.find('=') + 1), fallback);
}

void SetQolBool(QolLines& lines, std::string_view key, bool value) {
  std::string line = std::string(key) + (value ? " = an" : " = aus");
  const size_t index = FindQolLine(lines, key);
  if (index == lines.size()) {
    lines.push_back(std::move(line));
  } else {
    lines[index] = std::move(line);
  }
}
