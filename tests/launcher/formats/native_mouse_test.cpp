/*
 * Checks how mouse settings travel between a NativeMouseSettings struct and the members of a JSON
 * object. Reading copies members of the right type into the struct and leaves the other fields as
 * they were. Writing clamps the numbers and sets five members in the tree, keeping whatever else
 * an object holds. The range limits therefore apply on the way out and not on the way in.
 */
#include "formats/native_mouse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

JsonValue Parsed(std::string_view text) {
  JsonValue v;
  EXPECT_TRUE(ParseJson(text, v)) << text;
  return v;
}

TEST(NativeMouse, DefaultsAreExact) {
  const NativeMouseSettings s;
  // Exact to the last bit: the default is the next double above 0.00124184269, which is why it is
  // written as 0.0012418426900000002.
  EXPECT_EQ(s.radians_per_count, std::nextafter(0.00124184269, 1.0));
  EXPECT_EQ(s.turret_horizontal, 1.625548755750484);
  EXPECT_EQ(s.turret_vertical, 2.187761623949553);
  EXPECT_FALSE(s.invert_y);
  EXPECT_FALSE(s.turret_invert_y);
}

TEST(NativeMouse, ReadTakesOnlyMembersOfTheRightType) {
  NativeMouseSettings s;
  // The number for invert_y, the string for turret_horizontal and the differently cased Invert_Y
  // are passed over, which leaves those fields at their defaults.
  ReadNativeMouseMembers(Parsed("{\"radians_per_count\": 0.2, \"invert_y\": 1, \"Invert_Y\": true,"
                                " \"turret_horizontal\": \"5\", \"turret_vertical\": 25,"
                                " \"turret_invert_y\": true, \"turret_vertical\": 3}"),
                         s);
  EXPECT_EQ(s.radians_per_count, 0.2);  // no range check on reading
  EXPECT_FALSE(s.invert_y);
  EXPECT_EQ(s.turret_horizontal, NativeMouseSettings{}.turret_horizontal);
  EXPECT_EQ(s.turret_vertical, 25);  // the first member counts
  EXPECT_TRUE(s.turret_invert_y);

  NativeMouseSettings untouched;
  untouched.invert_y = true;
  // The object inside the array does hold invert_y, but the root is an array, so nothing is read.
  ReadNativeMouseMembers(Parsed("[{\"invert_y\": false}]"), untouched);
  EXPECT_TRUE(untouched.invert_y);
}

TEST(NativeMouse, WriteFromScratchUsesTheFixedOrderAndFormat) {
  JsonValue root;
  WriteNativeMouseMembers(root, NativeMouseSettings{});
  EXPECT_EQ(FormatJson(root, 0),
            "{\n"
            "  \"invert_y\": false,\n"
            "  \"radians_per_count\": 0.0012418426900000002,\n"
            "  \"turret_horizontal\": 1.625548755750484,\n"
            "  \"turret_invert_y\": false,\n"
            "  \"turret_vertical\": 2.187761623949553\n"
            "}\n");
}

TEST(NativeMouse, WriteClampsAndKeepsOtherMembersInPlace) {
  JsonValue root = Parsed("{\"turret_vertical\": 1, \"extra\": [1], \"Invert_Y\": true}");
  NativeMouseSettings s;
  s.radians_per_count = 0.2;
  s.invert_y = true;
  s.turret_horizontal = 0;
  s.turret_vertical = 25;
  // 0.2 is lowered to 0.05, 0 raised to 0.01 and 25 lowered to 10. turret_vertical keeps its place
  // at the front, the missing members are appended in the fixed order, and Invert_Y stays as a
  // member of its own.
  WriteNativeMouseMembers(root, s);
  EXPECT_EQ(FormatJson(root, 0),
            "{\n"
            "  \"turret_vertical\": 10.0,\n"
            "  \"extra\": [1.0],\n"
            "  \"Invert_Y\": true,\n"
            "  \"invert_y\": true,\n"
            "  \"radians_per_count\": 0.050000000000000003,\n"
            "  \"turret_horizontal\": 0.01,\n"
            "  \"turret_invert_y\": false\n"
            "}\n");

  // The opposite ends of the ranges. This second write finds its members in the tree and replaces
  // their values.
  s.radians_per_count = 1e-9;
  s.turret_vertical = 0.001;
  s.turret_horizontal = 10.5;
  WriteNativeMouseMembers(root, s);
  EXPECT_EQ(FindMember(root, "radians_per_count")->numberValue, 1e-5);
  EXPECT_EQ(FindMember(root, "turret_vertical")->numberValue, 0.01);
  EXPECT_EQ(FindMember(root, "turret_horizontal")->numberValue, 10.0);
}

TEST(NativeMouse, NonObjectRootIsReplaced) {
  JsonValue root = Parsed("[1, 2]");
  WriteNativeMouseMembers(root, NativeMouseSettings{});
  EXPECT_EQ(root.type, JsonType::Object);
  // The old elements have to go along with the type, or the value would carry both elements and
  // members.
  EXPECT_TRUE(root.elements.empty());
  ASSERT_EQ(root.members.size(), 5u);
  EXPECT_EQ(root.members[0].key, "invert_y");
}

}  // namespace
