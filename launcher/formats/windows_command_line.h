#pragma once

#include <string>
#include <string_view>
#include <vector>

// Command-line text of Windows processes, read back by the C run-time's and
// CommandLineToArgvW's parsing.

// The form one argument takes inside a command line: unchanged when it is non-empty and
// holds no blank, tab or double quote; otherwise quoted, with the backslashes before a
// quote and before the closing quote doubled.
std::wstring QuoteArgument(std::wstring_view argument);

// The first argument holding a NUL unit, which would end the command line there; null
// when none does.
const std::wstring* FindArgumentWithNul(const std::vector<std::wstring>& arguments);

// QuoteArgument of the program, then one blank and QuoteArgument of each argument.
std::wstring JoinCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments);
