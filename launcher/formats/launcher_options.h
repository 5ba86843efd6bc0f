#pragma once

#include <string_view>

// The launcher's own command line: "--autostart" and "--tab=<n>" anywhere in the text.
struct LauncherOptions {
  bool autostart = false;
  int requestedTab = -1;  // -1: no tab asked for
};

// Plain case-sensitive substring searches; the number after "--tab=" is read as a C
// to-integer conversion reads it (leading blanks and a sign, up to the first non-digit,
// 0 without digits), saturated to the int range.
LauncherOptions ParseLauncherOptions(std::wstring_view commandLine);
