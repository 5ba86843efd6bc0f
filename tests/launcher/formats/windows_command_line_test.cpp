/*
 * Checks the text that a program and its arguments become on a Windows command line. Whole strings
 * are compared, first for one argument at a time and then for joined lines, so any change in
 * quoting shows up.
 */
#include "formats/windows_command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(QuoteArgument, QuotesOnlyWhatTheParserWouldSplitOrEat) {
  struct Case {
    std::wstring argument;
    std::wstring expected;
  };
  // Blanks, tabs, quotes and emptiness call for quoting; a newline does not. Backslashes double
  // only before a quote, the closing one included: two before an inner quote become five, 2 * 2 +
  // 1.
  const Case cases[] = {
      {L"--log_level=info", L"--log_level=info"},
      {L"C:\\game\\disc\\", L"C:\\game\\disc\\"},
      {L"a\\\\b", L"a\\\\b"},
      {L"line\nfeed", L"line\nfeed"},
      {L"", L"\"\""},
      {L"C:\\My Games\\disc\\", L"\"C:\\My Games\\disc\\\\\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \\\"hi", L"\"say \\\\\\\"hi\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"\\\\\" x", L"\"\\\\\\\\\\\" x\""},
      {L"ends with \\\\", L"\"ends with \\\\\\\\\""},
      {L"\\ \\x", L"\"\\ \\x\""},
      {L"N\u00E4me \u20AC", L"\"N\u00E4me \u20AC\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteArgument(c.argument), c.expected);
  }
}

TEST(QuoteArgument, JoinsProgramAndArgumentsWithSingleBlanks) {
  EXPECT_EQ(JoinCommandLine(L"C:\\x y\\bin\\qz7_launcher.exe", {L"--log_file", L"C:\\x y\\logs\\a.log", L""}),
            L"\"C:\\x y\\bin\\qz7_launcher.exe\" --log_file \"C:\\x y\\logs\\a.log\" \"\"");
  EXPECT_EQ(JoinCommandLine(L"prog", {}), L"prog");
}

}  // namespace
