#pragma once

#include <windows.h>

#include <array>

// The name of the event that the exit code recorder makes for the process it starts and
// that the process's end mark sets (end_mark.cpp): one name for each process id, so a
// process that the started one starts in turn finds no event of its own. Formatted
// without the C run-time, which the end mark runs beside while the process ends.
inline std::array<wchar_t, 48> EndMarkName(DWORD process_id) {
  constexpr wchar_t kPrefix[] = L"Local\\qz7_end_mark_";
  std::array<wchar_t, 48> name{};
  std::size_t length = 0;
  for (const wchar_t unit : kPrefix) {
    if (unit != L'\0') name[length++] = unit;
  }
  wchar_t digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + process_id % 10);
    process_id /= 10;
  } while (process_id != 0);
  while (count != 0) name[length++] = digits[--count];
  return name;
}
