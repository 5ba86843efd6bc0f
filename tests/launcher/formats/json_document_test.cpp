/*
 * Pins down the JSON reader, writer and tree edits by comparing exact results on short texts and
 * hand-built trees. Text goes through ParseJson into a JsonValue, which is then inspected, edited
 * with SetMember or GetOrAddObject, or turned back into text with FormatJson. Cases that expect
 * success can go through Parsed, which records a failure when the text is refused. Error offsets,
 * lenient forms and output layout are all fixed here, so a change in one of them shows up as a
 * mismatch.
 */
#include "formats/json_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Sets the type alone; the other fields keep their defaults, so an Array or Object made here
// starts without elements or members.
JsonValue EmptyOf(JsonType type) {
  JsonValue v;
  v.type = type;
  return v;
}

// EXPECT_TRUE records a failure but does not stop, so a refused text still returns whatever the
// parser left in v.
JsonValue Parsed(std::string_view text) {
  JsonValue v;
  std::string error;
  EXPECT_TRUE(ParseJson(text, v, &error)) << text << ": " << error;
  return v;
}

TEST(JsonReader, InvalidDocumentsReportMessageAndPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "value expected at 0"},
      {" \t\r\n", "value expected at 4"},
      {"[1,]", "bad value at 3"},
      {"\xEF\xBB\xBF[1,]", "bad value at 6"},
      {"\xEF\xBB", "bad value at 0"},
      {"{\"a\": 1,}", "string expected at 8"},
      {"{\"a\" 1}", "':' expected at 5"},
      {"{\"a\"", "':' expected at 4"},
      {"{\"a\":", "value expected at 5"},
      {"{\"a\":1", "',' or '}' expected at 6"},
      {"{\"a\":1]", "',' or '}' expected at 6"},
      {"{1:2}", "string expected at 1"},
      {"{", "string expected at 1"},
      {"[", "value expected at 1"},
      {"[1 2]", "',' or ']' expected at 3"},
      {"[1", "',' or ']' expected at 2"},
      {"tru", "bad value at 0"},
      {"nul", "bad value at 0"},
      {"-", "bad value at 0"},
      {"x", "bad value at 0"},
      {"\"abc", "unterminated string at 4"},
      {"\"ab\\", "unterminated string at 4"},
      {"\"\\u00e", "bad escape at 3"},
      {"[\"\\u12\"]", "bad escape at 4"},
      // \u takes exactly four hex digits: no blanks, signs or "0x" prefix.
      {"\"\\u 12a\"", "bad escape at 3"},
      {"\"\\u+123\"", "bad escape at 3"},
      {"\"\\u-001\"", "bad escape at 3"},
      {"\"\\u0x12\"", "bad escape at 3"},
      {"\"\\u12g4\"", "bad escape at 3"},
      {"[[1,]]", "bad value at 4"},
  };
  for (const Case& c : cases) {
    JsonValue value;
    // Declared inside the loop so that a message left by the previous case cannot satisfy the
    // comparison.
    std::string error;
    EXPECT_FALSE(ParseJson(c.text, value, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Numbers follow the habits of strtod: a leading plus, leading zeros, hex and a bare point are all
// taken. Reading stops after the first complete value, so " \n 7 trailing" is 7 and "nullx" is
// null.
TEST(JsonReader, ScalarsAndLenientForms) {
  struct Case {
    const char* text;
    JsonType type;
    double number;
  };
  const Case cases[] = {
      {"0", JsonType::Number, 0},       {"-12.5e1", JsonType::Number, -125},
      {"+1", JsonType::Number, 1},      {"01", JsonType::Number, 1},
      {"0x10", JsonType::Number, 16},   {".5", JsonType::Number, 0.5},
      {"5.", JsonType::Number, 5},      {" \n 7 trailing", JsonType::Number, 7},
      {"null", JsonType::Null, 0},      {"nullx", JsonType::Null, 0},
  };
  for (const Case& c : cases) {
    const JsonValue v = Parsed(c.text);
    EXPECT_EQ(v.type, c.type) << c.text;
    // Compared for the null rows too, so numberValue has to stay 0 when no number was read.
    EXPECT_EQ(v.numberValue, c.number) << c.text;
  }
  EXPECT_TRUE(Parsed("truex").boolValue);
  EXPECT_EQ(Parsed("false,").type, JsonType::Bool);
  EXPECT_FALSE(Parsed("false,").boolValue);
  // A number too large for a double becomes infinity and is not an error.
  EXPECT_EQ(Parsed("1e400").numberValue, std::numeric_limits<double>::infinity());
  EXPECT_EQ(Parsed("-Infinity").numberValue, -std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so EXPECT_EQ would fail here even on the right result.
  EXPECT_TRUE(std::isnan(Parsed("nan").numberValue));
  EXPECT_EQ(Parsed("{} and then [").members.size(), 0u);
  EXPECT_EQ(Parsed("{} and then [").type, JsonType::Object);
  EXPECT_EQ(Parsed("\xEF\xBB\xBF[]").type, JsonType::Array);
}

TEST(JsonReader, StringEscapesDecodeToBytes) {
  struct Case {
    std::string text;
    // Has to be a std::string, because one case holds a NUL that would end a C string early.
    std::string decoded;
  };
  const Case cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\u0041\\u007f\"", "A\x7F"},
      {"\"\\u0080\\u07FF\\u0800\"", "\xC2\x80\xDF\xBF\xE0\xA0\x80"},
      {"\"\\uD83D\\uDE00\"", "\xED\xA0\xBD\xED\xB8\x80"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\\q\\/\\\\\\\"\"", "q/\\\""},
      {"\"raw\x01\x1F\xFF\xC3\xA9\t\"", "raw\x01\x1F\xFF\xC3\xA9\t"},
  };
  for (const Case& c : cases) {
    const JsonValue v = Parsed(c.text);
    EXPECT_EQ(v.type, JsonType::String) << c.text;
    EXPECT_EQ(v.stringValue, c.decoded) << c.text;
  }
}

TEST(JsonReader, ObjectsKeepEveryMemberInOrder) {
  const JsonValue v = Parsed(" { \"k\" : 1 , \"k\": \"two\", \"\\u0041\": [true, {}, []] } ");
  ASSERT_EQ(v.type, JsonType::Object);
  // Asserted and not just expected, since the indexing below would run out of range on a shorter
  // list.
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "k");
  EXPECT_EQ(v.members[0].value.numberValue, 1);
  EXPECT_EQ(v.members[1].key, "k");
  EXPECT_EQ(v.members[1].value.stringValue, "two");
  EXPECT_EQ(v.members[2].key, "A");
  const JsonValue& array = v.members[2].value;
  ASSERT_EQ(array.elements.size(), 3u);
  EXPECT_EQ(array.elements[0].type, JsonType::Bool);
  EXPECT_EQ(array.elements[1].type, JsonType::Object);
  EXPECT_EQ(array.elements[2].type, JsonType::Array);
  // The result points into the tree, at the first of the two duplicates. Keys are compared with
  // case, and an array yields null.
  EXPECT_EQ(FindMember(v, "k"), &v.members[0].value);
  EXPECT_EQ(FindMember(v, "K"), nullptr);
  EXPECT_EQ(FindMember(array, "k"), nullptr);
}

// The error lies inside the array of "b". That member is dropped although its key and first
// element had been read, and "c" is not reached.
TEST(JsonReader, FailedParseKeepsMembersReadBeforeTheError) {
  JsonValue v;
  EXPECT_FALSE(ParseJson("{\"a\": 1, \"b\": [1,], \"c\": 2}", v));
  ASSERT_EQ(v.type, JsonType::Object);
  ASSERT_EQ(v.members.size(), 1u);
  EXPECT_EQ(v.members[0].key, "a");
  // The value is reset before every parse.
  EXPECT_TRUE(ParseJson("3", v));
  EXPECT_EQ(v.type, JsonType::Number);
  EXPECT_TRUE(v.members.empty());
}

// The offset tells which bracket breaks the limit: those at 0 to 63 open levels 1 to 64, so the
// one at 64 is the first too many. The literal 64 in the messages has to change together with
// kJsonMaxDepth.
TEST(JsonReader, NestingBeyondTheLimitFails) {
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  JsonValue v;
  std::string error;
  EXPECT_TRUE(ParseJson(nested(kJsonMaxDepth, '[', ']'), v, &error)) << error;
  EXPECT_FALSE(ParseJson(nested(kJsonMaxDepth + 1, '[', ']'), v, &error));
  EXPECT_EQ(error, "nesting too deep at 64");

  std::string objects;
  // Each piece {"k": is five bytes long, so the value after 64 of them starts at 5 * 64 = 320. A
  // plain 1 still fits there because scalars add no level, while [1] opens level 65.
  for (int i = 0; i < kJsonMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(ParseJson(objects + "1" + std::string(kJsonMaxDepth, '}'), v));
  EXPECT_FALSE(ParseJson(objects + "[1]" + std::string(kJsonMaxDepth, '}'), v, &error));
  EXPECT_EQ(error, "nesting too deep at " + std::to_string(5 * kJsonMaxDepth));

  // A hostile depth fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(ParseJson(std::string(1000000, '['), v, &error));
  EXPECT_EQ(error, "nesting too deep at 64");
  // Depth is nesting, not the number of containers.
  std::string siblings = "[";
  // The siblings open and close at level 2, so a depth counter that was not lowered on leaving a
  // container would hit the limit here.
  for (int i = 0; i < 200; ++i) siblings += i ? ",[]" : "[]";
  EXPECT_TRUE(ParseJson(siblings + "]", v));
}

// Whole numbers get ".0" below 1e15 and none from there on. A value a hair away from a whole
// number is written as that number, so 2.0000000000000004 becomes "2.0". Others take up to 17
// significant digits, enough to read the same double back, which is why 0.1 appears as
// 0.10000000000000001.
TEST(JsonWriter, NumberFormats) {
  struct Case {
    double number;
    const char* text;
  };
  const Case cases[] = {
      {1, "1.0"},
      {3, "3.0"},
      {-2, "-2.0"},
      {0, "0.0"},
      {0.5, "0.5"},
      {2.0000000000000004, "2.0"},
      {123456789012345, "123456789012345.0"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {0.1, "0.10000000000000001"},
      {0.05, "0.050000000000000003"},
      {1e-5, "1.0000000000000001e-05"},
      {0.0012418426900000002, "0.0012418426900000002"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJson(MakeNumberValue(c.number), 0), std::string(c.text) + "\n") << c.text;
}

TEST(JsonWriter, LayoutOfObjectsAndArrays) {
  JsonValue root = EmptyOf(JsonType::Object);
  SetMember(root, "a", MakeNumberValue(1));
  // SetMember returns the stored value itself, so what is pushed through b lands in the tree and
  // not in a copy.
  JsonValue& b = SetMember(root, "b", EmptyOf(JsonType::Array));
  b.elements.push_back(MakeBoolValue(true));
  b.elements.push_back(JsonValue{});
  EXPECT_EQ(FormatJson(root, 0), "{\n  \"a\": 1.0,\n  \"b\": [true, null]\n}\n");

  EXPECT_EQ(FormatJson(EmptyOf(JsonType::Object), 0), "{\n}\n");
  // The second argument is the starting depth: at 2 the closing brace gets four spaces, while the
  // opening brace gets none.
  EXPECT_EQ(FormatJson(EmptyOf(JsonType::Object), 2), "{\n    }\n");
  EXPECT_EQ(FormatJson(EmptyOf(JsonType::Array), 0), "[]\n");

  JsonValue inner = EmptyOf(JsonType::Object);
  SetMember(inner, "k", MakeStringValue("v"));
  JsonValue array = EmptyOf(JsonType::Array);
  array.elements.push_back(inner);
  array.elements.push_back(MakeNumberValue(2));
  // An array stays on one line but still counts as a level, so the member of the object inside it
  // is indented by four and the closing brace by two.
  EXPECT_EQ(FormatJson(array, 0), "[{\n    \"k\": \"v\"\n  }, 2.0]\n");

  JsonValue outer = EmptyOf(JsonType::Object);
  SetMember(outer, "o", inner);
  EXPECT_EQ(FormatJson(outer, 0), "{\n  \"o\": {\n    \"k\": \"v\"\n  }\n}\n");
}

TEST(JsonWriter, EscapesOnlyTabLineEndsQuoteAndBackslash) {
  // The NUL is added as a separate one-character string, because the literal is read as a C string
  // and would end there.
  const std::string raw = std::string("t\tl\nc\rq\"b\\f\fc\x01h\xC3\xA9/") + std::string(1, '\0');
  EXPECT_EQ(FormatJson(MakeStringValue(raw), 0),
            std::string("\"t\\tl\\nc\\rq\\\"b\\\\f\fc\x01h\xC3\xA9/") + std::string(1, '\0') + "\"\n");
  // Any decoded string reads back unchanged.
  EXPECT_EQ(Parsed(FormatJson(MakeStringValue(raw), 0)).stringValue, raw);
  // A \f escape is read as the byte and written raw.
  EXPECT_EQ(FormatJson(Parsed("\"\\f\""), 0), "\"\f\"\n");
}

// A replaced value stays in its slot, so member order is kept and the later duplicate still holds
// 3. "X" matches neither "x" and is appended as the fourth member.
TEST(JsonTreeEdits, SetMemberReplacesFirstMatchOrAppends) {
  JsonValue root = Parsed("{\"x\": 1, \"y\": 2, \"x\": 3}");
  JsonValue& stored = SetMember(root, "x", MakeStringValue("new"));
  EXPECT_EQ(&stored, &root.members[0].value);
  EXPECT_EQ(root.members[0].value.stringValue, "new");
  EXPECT_EQ(root.members[2].value.numberValue, 3);
  SetMember(root, "X", MakeBoolValue(true));
  ASSERT_EQ(root.members.size(), 4u);
  EXPECT_EQ(root.members[3].key, "X");
}

// An existing object comes back with its members, a value of another type gives way to an empty
// object at the same place, and a missing key is appended. The string "oops" is lost in the
// process.
TEST(JsonTreeEdits, GetOrAddObjectReplacesOtherTypesInPlace) {
  JsonValue root = Parsed("{\"keybinds\": \"oops\", \"hotkeys\": {\"port_menu\": \"F4\"}}");
  JsonValue& hotkeys = GetOrAddObject(root, "hotkeys");
  EXPECT_EQ(&hotkeys, &root.members[1].value);
  EXPECT_EQ(hotkeys.members.size(), 1u);

  JsonValue& keybinds = GetOrAddObject(root, "keybinds");
  EXPECT_EQ(root.members[0].key, "keybinds");
  EXPECT_EQ(&keybinds, &root.members[0].value);
  EXPECT_EQ(keybinds.type, JsonType::Object);
  EXPECT_TRUE(keybinds.members.empty());

  GetOrAddObject(root, "extra");
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[2].value.type, JsonType::Object);
  EXPECT_EQ(FormatJson(root, 0),
            "{\n  \"keybinds\": {\n  },\n  \"hotkeys\": {\n    \"port_menu\": \"F4\"\n  },\n  \"extra\": {\n  }\n}\n");
}

}  // namespace
