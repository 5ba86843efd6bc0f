#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The small JSON tree the settings documents are kept in, with its reader and writer.
// Text is handled as bytes: UTF-8 passes through unchanged and is not validated.

enum class JsonType : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Object = 4, Array = 5 };

struct JsonMember;

// Only the field that `type` names is meaningful; the others keep their defaults.
struct JsonValue {
  JsonType type = JsonType::Null;
  bool boolValue = false;
  double numberValue = 0.0;
  std::string stringValue;
  std::vector<JsonMember> members;  // document order; keys may repeat
  std::vector<JsonValue> elements;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Objects and arrays nest at most this deep; deeper documents fail to parse.
inline constexpr int kJsonMaxDepth = 64;

// The reader's state for one parse.
struct JsonParser {
  std::string_view text;
  size_t position = 0;
  int depth = 0;
  std::string error;  // empty until the first error
};

// Parses one value; text after it is ignored and a leading UTF-8 byte-order mark is
// skipped. On failure `value` holds what was built before the error and `error` (when
// given) receives "<message> at <byte offset>".
bool ParseJson(std::string_view text, JsonValue& value, std::string* error = nullptr);
// The value's text at `level` (two blanks per level), followed by one LF.
std::string FormatJson(const JsonValue& value, int level);

bool JsonParseValue(JsonParser& parser, JsonValue& value);
// Reads a quoted string at the position and appends its decoded bytes to `out`.
bool JsonParseString(JsonParser& parser, std::string& out);
// Records the first error of a parse; later calls do nothing.
void JsonSetError(JsonParser& parser, std::string_view message);
void JsonWriteValue(const JsonValue& value, int level, std::string& text);
void JsonWriteString(std::string_view bytes, std::string& text);

// Replaces the value of the first member named `key` (byte for byte) or appends a new
// member; returns the stored value. `object` is not checked to be an Object.
JsonValue& SetMember(JsonValue& object, std::string_view key, JsonValue value);
// The first member named `key` when it is an Object; otherwise it becomes an empty one.
JsonValue& GetOrAddObject(JsonValue& object, std::string_view key);
JsonValue MakeStringValue(std::string_view text);
JsonValue MakeNumberValue(double number);
JsonValue MakeBoolValue(bool flag);

// The value of the first member named `key`, or null; a non-object has no members.
const JsonValue* FindMember(const JsonValue& object, std::string_view key);
