/*
 * Covers loading and saving of the mouse settings as JSON. Loading takes only members that are
 * present with the right type and does not clamp numbers. Saving clamps what it writes and merges
 * it into an object already in the file, so the result depends on the earlier content. OutOfRange
 * and kFreshFile are the matching input and expected text for a save with nothing to merge.
 */
#include "shell/native_mouse_file.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;

// Members stand in alphabetical order. Numbers carry up to 17 significant digits, enough to read
// the same double back, so 0.05 appears as 0.050000000000000003; whole values keep a .0.
const char* const kFreshFile =
    "{\n"
    "  \"invert_y\": true,\n"
    "  \"radians_per_count\": 0.050000000000000003,\n"
    "  \"turret_horizontal\": 0.01,\n"
    "  \"turret_invert_y\": false,\n"
    "  \"turret_vertical\": 10.0\n"
    "}\n";

NativeMouseSettings OutOfRange() {
  NativeMouseSettings s;
  s.radians_per_count = 0.2;
  s.invert_y = true;
  s.turret_horizontal = 0;
  s.turret_vertical = 25;
  return s;
}

TEST(NativeMouseFile, LoadTakesTypedMembersAndReportsFailures) {
  TempDir dir;
  const std::wstring path = (dir / "native-mouse.json").wstring();
  NativeMouseSettings s;
  s.turret_vertical = 4;
  EXPECT_FALSE(LoadNativeMouseJson(s, path));
  // The closing brace is missing, and even the complete radians_per_count member before the cut
  // must not reach the struct.
  fixtures::WriteFile(path, "{\"radians_per_count\": 0.01, \"invert_y\": true");
  EXPECT_FALSE(LoadNativeMouseJson(s, path));
  EXPECT_EQ(s.radians_per_count, NativeMouseSettings{}.radians_per_count);
  EXPECT_FALSE(s.invert_y);

  // The number 1 is not a boolean, so invert_y stays false; 0.2 loads unchanged although a save
  // would write 0.05.
  fixtures::WriteFile(path, "\xEF\xBB\xBF{\"radians_per_count\": 0.2, \"invert_y\": 1, \"turret_invert_y\": true}");
  ASSERT_TRUE(LoadNativeMouseJson(s, path));
  EXPECT_EQ(s.radians_per_count, 0.2);
  EXPECT_FALSE(s.invert_y);
  EXPECT_TRUE(s.turret_invert_y);
  EXPECT_EQ(s.turret_vertical, 4);
}

TEST(NativeMouseFile, SaveWithoutFileWritesTheFiveMembersClamped) {
  TempDir dir;
  const std::wstring path = (dir / "native-mouse.json").wstring();
  const NativeMouseSettings s = OutOfRange();
  ASSERT_TRUE(SaveNativeMouseJson(s, path));
  EXPECT_EQ(ReadFile(path), kFreshFile);
  EXPECT_EQ(s.radians_per_count, 0.2);  // only the file holds clamped values
}

TEST(NativeMouseFile, SaveKeepsForeignMembersWhereTheyStand) {
  TempDir dir;
  const std::wstring path = (dir / "native-mouse.json").wstring();
  // Names match in exact case, so Invert_Y is foreign and stays beside the new invert_y. The
  // existing radians_per_count is replaced in place and the four missing members are appended.
  fixtures::WriteFile(path, "{\"radians_per_count\": 0.001, \"poll_ms\": 25, \"Invert_Y\": true}");
  ASSERT_TRUE(SaveNativeMouseJson(NativeMouseSettings{}, path));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"radians_per_count\": 0.0012418426900000002,\n"
            "  \"poll_ms\": 25.0,\n"
            "  \"Invert_Y\": true,\n"
            "  \"invert_y\": false,\n"
            "  \"turret_horizontal\": 1.625548755750484,\n"
            "  \"turret_invert_y\": false,\n"
            "  \"turret_vertical\": 2.187761623949553\n"
            "}\n");
}

TEST(NativeMouseFile, SaveOverOtherContent) {
  TempDir dir;
  const std::wstring path = (dir / "native-mouse.json").wstring();
  // A root that is not an object is replaced.
  fixtures::WriteFile(path, "[1, 2]");
  ASSERT_TRUE(SaveNativeMouseJson(OutOfRange(), path));
  EXPECT_EQ(ReadFile(path), kFreshFile);

  // A broken object keeps the members read before the error.
  fixtures::WriteFile(path, "{\"keep\": \"me\", \"broken\": [1,], \"lost\": 1}");
  ASSERT_TRUE(SaveNativeMouseJson(OutOfRange(), path));
  const std::string text = ReadFile(path);
  // Searching with rfind from position 0 can match only at the start, so this checks that invert_y
  // directly follows keep.
  EXPECT_EQ(text.rfind("{\n  \"keep\": \"me\",\n  \"invert_y\": true,\n", 0), 0u) << text;
  EXPECT_EQ(text.find("lost"), std::string::npos);

  fixtures::WriteFile(path, "");
  ASSERT_TRUE(SaveNativeMouseJson(OutOfRange(), path));
  EXPECT_EQ(ReadFile(path), kFreshFile);

  // Round trip through the reader.
  NativeMouseSettings reread;
  ASSERT_TRUE(LoadNativeMouseJson(reread, path));
  EXPECT_EQ(reread.radians_per_count, 0.05);
  EXPECT_EQ(reread.turret_horizontal, 0.01);
  EXPECT_EQ(reread.turret_vertical, 10.0);
  EXPECT_TRUE(reread.invert_y);
}

}  // namespace
