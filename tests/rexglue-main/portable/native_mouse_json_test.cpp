/*
 * Tests mouse settings kept as JSON from two sides: a reader and a writer that work on whole
 * strings, and a pair of functions that work on the members of a parsed document. String reading
 * is all or nothing, so a refused text leaves the caller's settings as they were. String writing
 * merges five keys into the given object and returns an empty string when it refuses. The last
 * test passes text across in both directions to hold the two sides together.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "formats/json_document.h"
#include "formats/native_mouse.h"
#include "portable/native_mouse_json.h"

namespace {

NativeMouseSettings Marked() {
  NativeMouseSettings settings;
  settings.radians_per_count = 0.123;  // out of range: shows where a read changed nothing
  // Inside the accepted range but equal to no value the usable rows expect, so a read that skips
  // this member shows up.
  settings.turret_horizontal = 7.0;
  return settings;
}

// Where the turret members are missing, the expected factors fit radians / 0.002 held to 0.01..10:
// 0.002 gives 1, 0.00001 gives 0.005 and so 0.01, 0.05 gives 25 and so 10. A missing
// turret_invert_y takes the value of invert_y.
TEST(ReadNativeMouseJson, TakesUsableFilesWhole) {
  // Unusable rows give only their text and false; the defaults fill the rest, which the loop does
  // not look at for them.
  const struct {
    const char* text;
    bool usable;
    double radians = 0.0;
    bool invert = false;
    double horizontal = 0.0;
    double vertical = 0.0;
    bool turret_invert = false;
  } cases[] = {
      {R"({"radians_per_count": 0.002, "invert_y": true})", true, 0.002, true, 1.0, 1.0, true},
      {R"({"radians_per_count": 0.00001, "invert_y": false})", true, 0.00001, false, 0.01, 0.01, false},
      {R"({"radians_per_count": 0.05, "invert_y": false})", true, 0.05, false, 10.0, 10.0, false},
      {R"({"radians_per_count": 0.004, "invert_y": false, "turret_horizontal": 3, "turret_vertical": 0.5,
           "turret_invert_y": true, "other": [1, {"x": null}]})",
       true, 0.004, false, 3.0, 0.5, true},
      {R"({"radians_per_count": 0.1, "invert_y": false})", false},
      {R"({"radians_per_count": 0.000009, "invert_y": false})", false},
      {R"({"radians_per_count": 0.002, "invert_y": false, "turret_horizontal": 12})", false},
      {R"({"radians_per_count": 0.002, "invert_y": false, "turret_vertical": 0.005})", false},
      {R"({"radians_per_count": 0.002, "invert_y": false, "turret_vertical": "1"})", false},
      {R"({"radians_per_count": 0.002, "invert_y": false, "turret_invert_y": 1})", false},
      {R"({"radians_per_count": "0.002", "invert_y": false})", false},
      {R"({"radians_per_count": 0.002, "invert_y": 0})", false},
      {R"({"radians_per_count": 0.002})", false},
      {R"({"invert_y": true})", false},
      {R"([0.002, true])", false},
      {R"({"radians_per_count": 0.002, "invert_y": true)", false},
      {R"({"radians_per_count": 1e999, "invert_y": true})", false},
      {"", false},
      {"\xEF\xBB\xBF{\"radians_per_count\": 0.002, \"invert_y\": true}", true, 0.002, true, 1.0, 1.0, true},
  };
  for (const auto& c : cases) {
    NativeMouseSettings settings = Marked();
    // Ends the test at the first wrong verdict, since the checks below depend on which kind of row
    // this is.
    ASSERT_EQ(ReadNativeMouseJson(c.text, settings), c.usable) << c.text;
    if (!c.usable) {
      // A refusal must change nothing even when a good member comes before the bad one, as with
      // 0.002 ahead of a turret_horizontal of 12.
      EXPECT_EQ(settings.radians_per_count, 0.123) << c.text;
      EXPECT_EQ(settings.turret_horizontal, 7.0) << c.text;
      continue;
    }
    EXPECT_DOUBLE_EQ(settings.radians_per_count, c.radians) << c.text;
    EXPECT_EQ(settings.invert_y, c.invert) << c.text;
    EXPECT_DOUBLE_EQ(settings.turret_horizontal, c.horizontal) << c.text;
    EXPECT_DOUBLE_EQ(settings.turret_vertical, c.vertical) << c.text;
    EXPECT_EQ(settings.turret_invert_y, c.turret_invert) << c.text;
  }
}

TEST(WriteNativeMouseJson, SetsTheFiveKeysKeepsTheOthersSortedAndIndented) {
  NativeMouseSettings settings;
  settings.radians_per_count = 0.0025;
  settings.invert_y = true;
  settings.turret_horizontal = 2.0;
  settings.turret_vertical = 0.5;
  settings.turret_invert_y = false;
  // The old radians_per_count of 1 is replaced, not doubled, and the escaped letter comes back as
  // its two UTF-8 bytes. Doubles keep a decimal point (2.0) while the integers of the foreign
  // array stay integers.
  EXPECT_EQ(WriteNativeMouseJson(R"({"zeta": "\u00e9", "radians_per_count": 1, "alpha": [1, 2]})", settings),
            "{\n"
            "  \"alpha\": [\n    1,\n    2\n  ],\n"
            "  \"invert_y\": true,\n"
            "  \"radians_per_count\": 0.0025,\n"
            "  \"turret_horizontal\": 2.0,\n"
            "  \"turret_invert_y\": false,\n"
            "  \"turret_vertical\": 0.5,\n"
            "  \"zeta\": \"\xC3\xA9\"\n"
            "}\n");
}

TEST(WriteNativeMouseJson, WritesNothingForBadValuesOrText) {
  // Base for the rows below. The first four rows hold one number out of range with a good text,
  // the last four good numbers with a text that is not a complete JSON object.
  const NativeMouseSettings good;
  const struct {
    double radians;
    double horizontal;
    double vertical;
    const char* text;
  } cases[] = {
      {0.06, 1.0, 1.0, "{}"},       {0.000001, 1.0, 1.0, "{}"}, {0.002, 10.5, 1.0, "{}"},
      {0.002, 1.0, 0.001, "{}"},    {0.002, 1.0, 1.0, "[]"},    {0.002, 1.0, 1.0, "{"},
      {0.002, 1.0, 1.0, "\"text\""}, {0.002, 1.0, 1.0, ""},
  };
  for (const auto& c : cases) {
    NativeMouseSettings settings = good;
    settings.radians_per_count = c.radians;
    settings.turret_horizontal = c.horizontal;
    settings.turret_vertical = c.vertical;
    EXPECT_EQ(WriteNativeMouseJson(c.text, settings), "") << c.radians << " " << c.text;
  }
  NativeMouseSettings not_finite = good;
  // NaN compares false with both bounds, so a check that only looks for values below or above the
  // range would let it through.
  not_finite.turret_vertical = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(WriteNativeMouseJson("{}", not_finite), "");
}

// The launcher keeps its own JSON: each side reads what the other writes.
TEST(NativeMouseJson, TheLauncherAndTheModuleReadEachOthersFiles) {
  NativeMouseSettings module_side;
  module_side.radians_per_count = 0.0031;
  module_side.invert_y = true;
  module_side.turret_horizontal = 1.625548755750484;
  module_side.turret_vertical = 9.5;
  module_side.turret_invert_y = true;
  const std::string written = WriteNativeMouseJson(R"({"launcher_key": "kept"})", module_side);
  JsonValue root;
  ASSERT_TRUE(ParseJson(written, root));
  NativeMouseSettings launcher_read;
  ReadNativeMouseMembers(root, launcher_read);
  // Exact equality, not nearness: the text must carry enough digits to give the same double back.
  EXPECT_EQ(launcher_read.radians_per_count, module_side.radians_per_count);
  EXPECT_EQ(launcher_read.invert_y, true);
  EXPECT_EQ(launcher_read.turret_horizontal, module_side.turret_horizontal);
  EXPECT_EQ(launcher_read.turret_vertical, 9.5);
  EXPECT_EQ(launcher_read.turret_invert_y, true);
  ASSERT_NE(FindMember(root, "launcher_key"), nullptr);

  NativeMouseSettings launcher_side;  // the launcher's defaults
  launcher_side.invert_y = true;
  JsonValue launcher_root;
  // The old radians_per_count of 1 is out of range, so the read below succeeds only if the
  // launcher's writer replaced it.
  ASSERT_TRUE(ParseJson(R"({"window": {"x": 10}, "radians_per_count": 1})", launcher_root));
  WriteNativeMouseMembers(launcher_root, launcher_side);
  // Starts from marked values, so a member the read fails to set cannot pass for a default.
  NativeMouseSettings module_read = Marked();
  ASSERT_TRUE(ReadNativeMouseJson(FormatJson(launcher_root, 0), module_read));
  EXPECT_EQ(module_read.radians_per_count, kDefaultRadiansPerCount);
  EXPECT_EQ(module_read.invert_y, true);
  EXPECT_EQ(module_read.turret_horizontal, 1.625548755750484);
  EXPECT_EQ(module_read.turret_vertical, 2.187761623949553);
  // Comes from a written false: were the member absent, the reader would take invert_y, which is
  // true here.
  EXPECT_EQ(module_read.turret_invert_y, false);
}

}  // namespace
