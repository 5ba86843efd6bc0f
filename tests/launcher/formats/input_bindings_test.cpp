/*
 * Checks the input bindings document and the fixed tables behind it. Parsing and formatting are
 * tested as a pair: text the launcher wrote must come back unchanged, and a hand-edited copy must
 * come back in the launcher's layout. The table tests pin button names, key codes and hotkey
 * defaults, including the order of their rows.
 */
#include "formats/input_bindings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A document as the launcher writes it after editing.
const char* const kBindingsText =
    "{\n"
    "  \"language\": \"de\",\n"
    "  \"mnk_sensitivity\": 3.3000000000000003,\n"
    "  \"keybinds\": {\n"
    "    \"a\": \"Space\",\n"
    "    \"lstick_up\": \"W,Up\",\n"
    "    \"left_trigger\": \"RMB\",\n"
    "    \"right_trigger\": \"LMB\",\n"
    "    \"x\": \"Ctrl+Shift+E\",\n"
    "    \"back\": \"\",\n"
    "    \"start\": \"Return\"\n"
    "  },\n"
    "  \"hotkeys\": {\n"
    "    \"port_menu\": \"F4\",\n"
    "    \"bravo_mode\": \"F9\",\n"
    "    \"partner_gear\": \"G\"\n"
    "  },\n"
    "  \"profile_note\": [1.0, \"caf\xC3\xA9\", {\n"
    "      \"nested\": null\n"
    "    }]\n"
    "}\n";

TEST(InputBindings, RealisticDocumentRoundTripsByteForByte) {
  InputBindings bindings;
  ASSERT_TRUE(ParseInputBindings(kBindingsText, bindings));
  // Byte equality also covers what the launcher has no setting for, such as profile_note, and the
  // spelling of numbers: 1.0 must not become 1, and 3.3000000000000003 keeps its digits.
  EXPECT_EQ(FormatJson(bindings, 0), kBindingsText);

  // A hand-edited copy with a byte-order mark, CR LF and compact spacing is normalised.
  std::string edited = "\xEF\xBB\xBF";
  // Drops each space without looking for quotes. This works because no string in kBindingsText
  // contains one; a value with a space would be changed here and the comparison below would fail.
  for (const char* c = kBindingsText; *c; ++c) {
    if (*c == '\n') {
      edited += "\r\n";
    } else if (*c != ' ') {
      edited += *c;
    }
  }
  InputBindings reread;
  ASSERT_TRUE(ParseInputBindings(edited, reread));
  EXPECT_EQ(FormatJson(reread, 0), kBindingsText);
}

TEST(InputBindings, OnlyAnObjectRootIsADocument) {
  InputBindings bindings;
  // An empty object is enough, since no member is required. A trailing comma, as in the last case,
  // makes the whole text invalid.
  EXPECT_TRUE(ParseInputBindings("{}", bindings));
  EXPECT_FALSE(ParseInputBindings("[{}]", bindings));
  EXPECT_FALSE(ParseInputBindings("\"text\"", bindings));
  EXPECT_FALSE(ParseInputBindings("", bindings));
  EXPECT_FALSE(ParseInputBindings("{\"language\": \"de\",}", bindings));
}

TEST(InputBindings, ButtonNamesInTheirOrder) {
  EXPECT_EQ(BindableButtonNames.front(), "a");
  EXPECT_EQ(BindableButtonNames[4], "left_trigger");
  EXPECT_EQ(BindableButtonNames[12], "lstick_press");
  EXPECT_EQ(BindableButtonNames[18], "dpad_up");
  EXPECT_EQ(BindableButtonNames.back(), "guide");
  // The set counts distinct names, so a name entered twice in place of another one would lower the
  // 25.
  EXPECT_EQ(std::set<std::string_view>(BindableButtonNames.begin(), BindableButtonNames.end()).size(), 25u);
  EXPECT_TRUE(IsBindableButton("guide"));
  EXPECT_TRUE(IsBindableButton("rstick_right"));
  EXPECT_FALSE(IsBindableButton("jump"));
  // Names are compared with their case: "a" is a button, "A" is not.
  EXPECT_FALSE(IsBindableButton("A"));
  EXPECT_FALSE(IsBindableButton(""));
}

TEST(InputBindings, KeyNameTableIsOrderedByCode) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < KeyNameTable.size(); ++i) {
    names.insert(KeyNameTable[i].name);
    if (i == 0) continue;
    // Strictly ascending codes also rule out two names for one key. Row 0 is skipped above because
    // it has no predecessor.
    EXPECT_LT(KeyNameTable[i - 1].virtualKey, KeyNameTable[i].virtualKey) << KeyNameTable[i].name;
  }
  EXPECT_EQ(names.size(), KeyNameTable.size());
  // Returns 0 for a name that is not in the table. None of the codes expected below is 0, so a
  // missing name fails its check.
  const auto code = [](std::string_view name) -> uint32_t {
    for (const KeyName& row : KeyNameTable) {
      if (row.name == name) return row.virtualKey;
    }
    return 0;
  };
  EXPECT_EQ(KeyNameTable.front().name, "LMB");
  EXPECT_EQ(KeyNameTable.back().name, "Quote");
  // The numbers are Windows virtual-key codes. Digits and letters equal their ASCII values, so "0"
  // is 48 and "A" is 65.
  EXPECT_EQ(code("MMB"), 4u);
  EXPECT_EQ(code("Return"), 13u);
  EXPECT_EQ(code("CapsLock"), 20u);
  EXPECT_EQ(code("Delete"), 46u);
  EXPECT_EQ(code("0"), 48u);
  EXPECT_EQ(code("9"), 57u);
  EXPECT_EQ(code("A"), 65u);
  EXPECT_EQ(code("Z"), 90u);
  EXPECT_EQ(code("Numpad0"), 96u);
  EXPECT_EQ(code("NumpadMinus"), 109u);
  EXPECT_EQ(code("NumpadSlash"), 111u);
  EXPECT_EQ(code("F1"), 112u);
  EXPECT_EQ(code("F12"), 123u);
  EXPECT_EQ(code("ScrollLock"), 145u);
  EXPECT_EQ(code("Backtick"), 192u);
  EXPECT_EQ(code("LBracket"), 219u);
}

TEST(InputBindings, HotkeyRowsAndDefaults) {
  // Stops the test if the size differs, since the rows are indexed directly below.
  ASSERT_EQ(HotkeyActionTable.size(), 3u);
  EXPECT_EQ(HotkeyActionTable[0].name, "port_menu");
  EXPECT_EQ(HotkeyActionTable[0].defaultKey, "F4");
  EXPECT_EQ(HotkeyActionTable[0].germanLabel, "Port-Men\xC3\xBC im Spiel");
  EXPECT_EQ(HotkeyActionTable[1].name, "bravo_mode");
  EXPECT_EQ(HotkeyActionTable[1].englishLabel, "Bravo mode on/off");
  EXPECT_EQ(HotkeyActionTable[1].defaultKey, "F9");
  EXPECT_EQ(HotkeyActionTable[2].name, "partner_gear");
  // \xC3\xBC is the UTF-8 form of ü. A hex escape runs on over further hex digits, and the "s"
  // after it ends it; a letter from a to f there would need a split literal.
  EXPECT_EQ(HotkeyActionTable[2].germanLabel, "Eigene Partner-Ausr\xC3\xBCstung an/aus");
  EXPECT_EQ(HotkeyActionTable[2].defaultKey, "F6");
}

}  // namespace
