/*
 * Reads the launcher's two options out of the raw command line by substring search, without
 * splitting it into arguments. An option that is absent leaves its default in place.
 */
#include "launcher_options.h"

#include <climits>
#include <cwctype>

namespace {

constexpr std::wstring_view kAutostart = L"--autostart";
constexpr std::wstring_view kTab = L"--tab=";

int ReadInteger(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    // Once the value exceeds INT_MAX further digits are skipped, so the long long cannot overflow
    // and the value is still large enough to saturate below. "-2x" gives -2.
    if (value <= INT_MAX) value = value * 10 + (text[i] - L'0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

LauncherOptions ParseLauncherOptions(std::wstring_view commandLine) {
  LauncherOptions options;
  options.autostart = commandLine.find(kAutostart) != std::wstring_view::npos;
  const size_t tab = commandLine.find(kTab);
  if (tab != std::wstring_view::npos) options.requestedTab = ReadInteger(commandLine.substr(tab + kTab.size()));
  return options;
}
