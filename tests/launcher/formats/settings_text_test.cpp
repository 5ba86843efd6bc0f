/*
 * Pins down the text primitives for settings: trimming, bool words, saturating integers and line
 * splitting. None of them reports an error: unknown input yields the caller's fallback, zero or
 * the nearest limit. SplitLines leaves carriage returns and byte-order marks in place, and
 * SplitSettingsLines differs by skipping marks at the start of the text.
 */
#include "formats/settings_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(SettingsText, TrimRemovesOnlySpaceTabLfCr) {
  EXPECT_EQ(TrimWhitespace("\t key \r"), "key");
  EXPECT_EQ(TrimWhitespace("\v"), "\v");
  EXPECT_EQ(TrimWhitespace("\f x"), "\f x");
  EXPECT_EQ(TrimWhitespace(" \t\r\n"), "");
  EXPECT_EQ(TrimWhitespace("a b"), "a b");
}

TEST(SettingsText, ParseBoolWords) {
  struct Case {
    const char* text;
    bool fallback;
    bool expected;
  };
  // Words are trimmed and compared without case. "2" appears with both fallbacks to show that the
  // result is the fallback itself, and "\vja" is no word because trimming leaves the vertical tab.
  const Case cases[] = {
      {" AN\r", false, true}, {"Ja", false, true},    {"2", false, false},   {"2", true, true},
      {"", true, true},       {"nein", true, false},  {"No", true, false},   {"EIN", false, true},
      {"TRUE", false, true},  {"yes", false, true},   {"on", false, true},   {"1", false, true},
      {"0", true, false},     {"AUS", true, false},   {"off", true, false},  {"False", true, false},
      {"yes please", true, true}, {"y", false, false}, {"\vja", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBool(c.text, c.fallback), c.expected) << '"' << c.text << '"';
  }
}

TEST(SettingsText, SaturatedNumbers) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* text;
    int32_t expected;
  };
  // Digits count up to the first other character, so "2x" gives 2 and " 5" gives 0, as blanks are
  // not skipped. The 23-digit values would overflow even a 64-bit accumulator, so clamping has to
  // happen while digits are read.
  const Case cases[] = {
      {"0", 0},          {"42", 42},          {"-2", -2},        {"+7", 7},
      {"2x", 2},         {"x2", 0},           {"", 0},           {"-", 0},
      {"2147483647", kMax}, {"2147483648", kMax}, {"-2147483648", kMin}, {"-2147483649", kMin},
      {"99999999999999999999999", kMax}, {"-99999999999999999999999", kMin}, {" 5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSaturatedInt32(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(SettingsText, SplitLinesAtLf) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(SplitLines("a\r\nb\r\n"), (V{"a\r", "b\r"}));
  EXPECT_EQ(SplitLines("\n\nx"), (V{"", "", "x"}));
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_EQ(SplitLines("\xEF\xBB\xBFkey"), (V{"\xEF\xBB\xBFkey"}));
}

TEST(SettingsText, SettingsLinesSkipAnEditorsByteOrderMark) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitSettingsLines("\xEF\xBB\xBFkey = 1\n\xEF\xBB\xBFx"), (V{"key = 1", "\xEF\xBB\xBFx"}));
  // The literal is split before "a" because a hex escape takes in every hex digit that follows,
  // and "a" is one. Both leading marks are skipped.
  EXPECT_EQ(SplitSettingsLines("\xEF\xBB\xBF\xEF\xBB\xBF" "a\r\nb"), (V{"a\r", "b"}));
  EXPECT_EQ(SplitSettingsLines("\xEF\xBB"), (V{"\xEF\xBB"}));
  EXPECT_TRUE(SplitSettingsLines("\xEF\xBB\xBF").empty());
}

}  // namespace
