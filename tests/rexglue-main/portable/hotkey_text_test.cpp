/*
 * Checks, by tables of inputs, the steps from a settings text to a key code: pull a quoted value
 * out of the hotkeys object, upper-case it, look its name up. The steps are separate calls and
 * their order matters, because the lookup refuses lower-case names. An empty string stands for no
 * value and code 0 for no key.
 */
#include "portable/hotkey_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HotkeyText, ValuesOfTheHotkeysObject) {
  struct Case {
    const char* name;
    std::string text;
    std::string bravo;
    std::string gear;
  };
  // The rows show a text search, not a JSON parse: with bravo_mode set to 5, the next quoted word,
  // partner_gear, comes back as its value. The search still stays inside the object's braces, so
  // an F2 behind the closing brace is not taken.
  const Case cases[] = {
      {"both", R"({"hotkeys": {"bravo_mode": "f10", "partner_gear": "Numpad1"}})", "f10", "Numpad1"},
      {"no spaces", R"({"hotkeys":{"partner_gear":"F6","bravo_mode":"F9"}})", "F9", "F6"},
      {"one missing", R"({"hotkeys": {"bravo_mode": "F2"}})", "F2", ""},
      {"other object first", R"({"menu": {"bravo_mode": "X"}, "hotkeys": {"bravo_mode": "Y"}})", "Y", ""},
      {"key names are case-sensitive", R"({"hotkeys": {"Bravo_Mode": "F2"}})", "", ""},
      {"key outside the object", R"({"hotkeys": {}, "bravo_mode": "F2"})", "", ""},
      {"not a string: the next quoted word", R"({"hotkeys": {"bravo_mode": 5, "partner_gear": "F6"}})",
       "partner_gear", "F6"},
      {"hotkeys at the end", R"({"other": 1, "hotkeys")", "", ""},
      {"no closing brace", R"({"hotkeys": {"bravo_mode": "F2")", "", ""},
      {"unterminated value", R"({"hotkeys": {"bravo_mode": "F2})", "", ""},
      {"no colon", R"({"hotkeys": {"bravo_mode" "F2"}})", "", ""},
      {"quote only past the object", R"({"hotkeys": {"bravo_mode": }, "x": "F2"})", "", ""},
      {"closing brace before the opening one", R"({"hotkeys": } {"bravo_mode": "F2"})", "", ""},
      {"high bytes", "{\"hotkeys\": {\"bravo_mode\": \"\xC3\xA9\x80\xFF\"}}", "\xC3\xA9\x80\xFF", ""},
      {"too short", R"("hotkeys")", "", ""},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractHotkeyValue(c.text, "bravo_mode"), c.bravo) << c.name;
    EXPECT_EQ(ExtractHotkeyValue(c.text, "partner_gear"), c.gear) << c.name;
  }
}

TEST(HotkeyText, KeyNamesToVirtualKeys) {
  struct Case {
    std::string name;
    uint32_t code;
  };
  // F names map to 0x70 + n - 1, so F24 is 0x70 + 23 = 0x87, and text after the digits is ignored
  // (F1X gives 0x70). F4294967297 is 2^32 + 1, which would pass for F1 if the number wrapped at 32
  // bits. The last name is built with its length, so its NUL counts and it is not the letter F.
  const Case cases[] = {
      {"A", 'A'},           {"Z", 'Z'},           {"0", '0'},         {"9", '9'},           {"F", 'F'},
      {"F1", 0x70},         {"F9", 0x78},         {"F24", 0x87},      {"F01", 0x70},        {"F1X", 0x70},
      {"F25", 0},           {"F0", 0},            {"FX", 0},          {"F99999999999", 0},  {"F4294967297", 0},
      {"NUMPAD0", 0x60},    {"NUMPAD9", 0x69},    {"NUMPAD10", 0},    {"NUMPAD", 0},        {"INSERT", 45},
      {"DELETE", 46},       {"PAGEUP", 33},       {"PAGEDOWN", 34},   {"RETURN", 13},       {"ENTER", 13},
      {"END", 35},          {"HOME", 36},         {"TAB", 9},         {"PAUSE", 19},        {"SPACE", 32},
      {"BACKSPACE", 8},     {"SCROLLLOCK", 145},  {"", 0},            {"a", 0},             {"ENTER ", 0},
      {"\xC3\xA9", 0},      {std::string("F\0", 2), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKeyName(c.name), c.code) << c.name;
}

TEST(HotkeyText, UpperCasingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(UpperAscii("f10 numpad1"), "F10 NUMPAD1");
  EXPECT_EQ(UpperAscii("\xE9\xFF\x80z"), "\xE9\xFF\x80Z");
  EXPECT_EQ(ParseKeyName(UpperAscii("scrolllock")), 145u);
}

}  // namespace
