#include "qol_lines.h"

#include "settings_text.h"

namespace {

// The first setting line of `key`, or lines.size().
size_t FindQolLine(const QolLines& lines, std::string_view key) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = TrimWhitespace(lines[i]);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (AsciiLower(TrimWhitespace(std::string_view(line).substr(0, equals))) == key) return i;
  }
  return lines.size();
}

}  // namespace

QolLines SplitQolLines(std::string_view text) {
  QolLines lines;
  for (std::string_view line : SplitLines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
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
