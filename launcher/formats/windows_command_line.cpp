/*
 * Builds one command line from a program and its arguments, each quoted on its own, so that the
 * started process can split it back.
 */
#include "windows_command_line.h"

std::wstring QuoteArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  size_t pendingBackslashes = 0;
  for (wchar_t unit : argument) {
    if (unit == L'\\') {
      ++pendingBackslashes;
      continue;
    }
    if (unit == L'"') {
      // Doubles the waiting backslashes and adds one to escape the quote: one backslash before a
      // quote becomes three.
      quoted.append(2 * pendingBackslashes + 1, L'\\');
    } else {
      quoted.append(pendingBackslashes, L'\\');
    }
    quoted.push_back(unit);
    pendingBackslashes = 0;
  }
  // Undoubled, a final backslash would escape the closing quote: `my dir\` ends in two.
  quoted.append(2 * pendingBackslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

const std::wstring* FindArgumentWithNul(const std::vector<std::wstring>& arguments) {
  for (const std::wstring& argument : arguments) {
    if (argument.find(L'\0') != std::wstring::npos) return &argument;
  }
  return nullptr;
}

std::wstring JoinCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments) {
  std::wstring line = QuoteArgument(program);
  for (const std::wstring& argument : arguments) {
    line.push_back(L' ');
    line += QuoteArgument(argument);
  }
  return line;
}
