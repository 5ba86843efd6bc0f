#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small text rules shared by every settings file reader.

// Removes space, TAB, LF and CR (exactly these) from both ends.
std::string TrimWhitespace(std::string_view text);

// ASCII letters A-Z lowered; every other byte unchanged.
std::string AsciiLower(std::string_view text);

// The settings files' boolean words; any other text gives `fallback`.
bool ParseBool(std::string_view text, bool fallback);

// An optional sign and the leading decimal digits, stopping at the first other byte;
// no digits read as 0, values beyond the 32-bit signed range as the nearest limit.
int32_t ParseSaturatedInt32(std::string_view text);

// Splits at LF; a last line without LF counts, a final LF adds no empty line.
std::vector<std::string_view> SplitLines(std::string_view text);
// The text after the leading UTF-8 byte-order marks an editor may have put there (the
// writers never put one).
std::string_view SkipByteOrderMarks(std::string_view text);
// SplitLines of SkipByteOrderMarks: the launcher's settings readers never lose the first
// line to a mark.
std::vector<std::string_view> SplitSettingsLines(std::string_view text);

// Whether the text holds a NUL byte: no line of a settings text does, but every line of
// a UTF-16 file and a file a failed write left padded.
bool HoldsNul(std::string_view text);

// The text's last line when no LF ends it (a write cut off there leaves one); empty
// when the text is empty or ends in LF.
std::string_view UnendedLastLine(std::string_view text);
// Whether the line holds an equals sign behind a key that is not blank.
bool HoldsKeyAndValue(std::string_view line);
