/*
 * Checks ParseLauncherOptions, which searches the whole command line for its options as
 * case-sensitive substrings, so an option glued to other text still counts.
 */
#include "formats/launcher_options.h"

#include <gtest/gtest.h>

namespace {

TEST(LauncherOptions, AutostartAnywhereInTheCommandLine) {
  EXPECT_FALSE(ParseLauncherOptions(L"").autostart);
  EXPECT_TRUE(ParseLauncherOptions(L"--autostart").autostart);
  EXPECT_TRUE(ParseLauncherOptions(L"x --tab=2 y--autostartz").autostart);
  EXPECT_FALSE(ParseLauncherOptions(L"--AUTOSTART").autostart);
  EXPECT_FALSE(ParseLauncherOptions(L"--auto-start").autostart);
}

// The first --tab= decides and is read as wcstol would: leading blanks and a sign are taken, the
// first other character ends the number, no digits give 0 and overflow clamps. Without the option
// the result is -1, the same as for --tab=-1.
TEST(LauncherOptions, TabNumberReadAsACConversionReadsIt) {
  struct Case {
    const wchar_t* commandLine;
    int tab;
  };
  const Case cases[] = {
      {L"", -1},
      {L"--autostart", -1},
      {L"--tab=4", 4},
      {L"--autostart --tab=5 --tab=1", 5},
      {L"--tab=abc", 0},
      {L"--tab=", 0},
      {L"--tab=  3", 3},
      {L"--tab=+2x", 2},
      {L"--tab=-1", -1},
      {L"--tab=12", 12},
      {L"--tab=99999999999", 2147483647},
      {L"--tab=-99999999999", -2147483647 - 1},
      {L"--TAB=3", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLauncherOptions(c.commandLine).requestedTab, c.tab) << testing::PrintToString(std::wstring(c.commandLine));
  }
}

}  // namespace
