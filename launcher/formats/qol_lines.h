#pragma once

#include <string>
#include <string_view>
#include <vector>

// The quality-of-life settings kept as the file's lines, so comments, section lines,
// unknown keys and the order survive an edit. A setting line is "<key> = an|aus";
// keys are matched trimmed and lower-cased, and only a key's first line counts.
using QolLines = std::vector<std::string>;

// Splits at LF and drops one CR at the end of each line; a final LF adds no line. A
// line holding a NUL byte is no text line and is dropped.
QolLines SplitQolLines(std::string_view text);
// Whether the text cannot be a quality-of-life file: it holds a NUL byte (UTF-16, or
// padding a failed write left), setting lines without one of the five keys, or ends in
// a line without LF that a reader cannot use (a write cut off there).
bool IsDamagedQolText(std::string_view text);
// Drops every line a reader cannot use: a line with a control byte, or a setting line
// without an equals sign behind its key. Blank lines, comments and section headers stay.
void KeepValidQolLines(QolLines& lines);
// Every line followed by CR LF.
std::string JoinQolLines(const QolLines& lines);

// The value of the first line of `key` (lower case), read as a bool word, else `fallback`.
bool GetQolBool(const QolLines& lines, std::string_view key, bool fallback);
// Replaces the first line of `key` by "<key> = an|aus", or appends that line.
void SetQolBool(QolLines& lines, std::string_view key, bool value);
