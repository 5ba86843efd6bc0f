#pragma once

#include <windows.h>

#include <array>

// The name of the event that the exit code recorder makes for the process it starts and
// that the process's end mark sets (end_mark.cpp), made from the recorder's process id and
// the started process's: a process that the started one starts in turn finds no event of
// its own, and no other recorder running has the name, also where an earlier program of
// another run had the same process id. Formatted without the C run-time, which the end
// mark runs beside while the process ends.
inline std::array<wchar_t, 64> EndMarkName(DWORD recorder_id, DWORD process_id) {
  std::array<wchar_t, 64> name{};
  std::size_t length = 0;
  const auto append_text = [&](const wchar_t* text) {
    while (*text != L'\0') name[length++] = *text++;
  };
  const auto append_decimal = [&](DWORD value) {
    wchar_t digits[10];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count != 0) name[length++] = digits[--count];
  };
  append_text(L"Local\\qz7_end_mark_");
  append_decimal(recorder_id);
  append_text(L"_");
  append_decimal(process_id);
  return name;
}
