/*
 * Reads JSON text into a tree of values and writes such a tree back as text. One JsonParser
 * travels by reference through the recursive descent: JsonParseValue looks at the first byte and
 * hands over to the string, array, object or number reader, and each leaves the position just
 * behind what it consumed. A failure records its message and returns false through all callers.
 * Writing recurses the same way and appends to a single string. The member helpers search linearly
 * and act on the first match, so document order is kept.
 */
#include "json_document.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipBlanks(JsonParser& p) {
  while (p.position < p.text.size() && IsJsonBlank(p.text[p.position])) ++p.position;
}

bool AtEnd(const JsonParser& p) { return p.position >= p.text.size(); }

// The position must not lie beyond the end, or the unsigned subtraction would wrap. Only a prefix
// is compared: in "true]" the word matches and the bracket is left for the caller.
bool RestStartsWith(const JsonParser& p, std::string_view word) {
  return p.text.size() - p.position >= word.size() && p.text.substr(p.position, word.size()) == word;
}

// Bytes that strtod may consume: its leading white space, then signs, digits, points,
// exponents, hexadecimal digits and the words for infinity and not-a-number.
bool MayBelongToNumber(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '(' || c == ')' || c == '_';
}

bool IsCSpace(char c) { return IsJsonBlank(c) || c == '\v' || c == '\f'; }

// strtod over a terminated copy of the bytes it could consume at the position.
bool ParseNumber(JsonParser& p, double& out) {
  size_t end = p.position;
  while (end < p.text.size() && IsCSpace(p.text[end])) ++end;
  while (end < p.text.size() && MayBelongToNumber(p.text[end])) ++end;
  // The view has no terminating zero, which strtod needs to stop at the end of the text.
  const std::string candidate(p.text.substr(p.position, end - p.position));
  char* stop = nullptr;
  const double value = std::strtod(candidate.c_str(), &stop);
  // strtod leaves stop at the start when it converts nothing, so zero consumed bytes mean there is
  // no number. Otherwise the position moves only over what was converted: "1e5x" advances by 3 and
  // leaves the "x".
  const size_t consumed = static_cast<size_t>(stop - candidate.c_str());
  if (consumed == 0) return false;
  out = value;
  p.position += consumed;
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four hexadecimal digits; nothing else is accepted.
bool ParseHex4(std::string_view digits, uint32_t& code) {
  // The loop takes as many digits as it is given; JsonParseString passes exactly four, so the code
  // stays at or below 0xFFFF. "00e9" gives 0xE9.
  code = 0;
  for (char c : digits) {
    const int v = HexDigitValue(c);
    if (v < 0) return false;
    code = code << 4 | static_cast<uint32_t>(v);
  }
  return true;
}

// Three bytes are enough because a code comes from four hexadecimal digits. 0xE9 becomes C3 A9,
// and 0x20AC becomes E2 82 AC.
void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A selector without a control meaning stands for itself, which covers the quote, the backslash
// and the slash.
char EscapedByte(char selector) {
  switch (selector) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return selector;
  }
}

// The test comes before the increment, so 64 containers can be open at once and the 65th fails.
// This bounds the recursion of the reader. Callers lower the depth again when a container closes;
// after an error they don't, since the whole parse ends.
bool EnterNesting(JsonParser& p) {
  if (p.depth >= kJsonMaxDepth) {
    JsonSetError(p, "nesting too deep");
    return false;
  }
  ++p.depth;
  return true;
}

// Expects the position on the opening brace, which JsonParseValue has checked.
bool ParseObject(JsonParser& p, JsonValue& value) {
  value.type = JsonType::Object;
  if (!EnterNesting(p)) return false;
  ++p.position;
  SkipBlanks(p);
  // The empty object is handled ahead of the loop because the loop demands a key on each pass. For
  // the same reason a comma before the closing brace fails with "string expected".
  if (!AtEnd(p) && p.text[p.position] == '}') {
    ++p.position;
    --p.depth;
    return true;
  }
  for (;;) {
    SkipBlanks(p);
    JsonMember member;
    if (!JsonParseString(p, member.key)) return false;
    SkipBlanks(p);
    if (AtEnd(p) || p.text[p.position] != ':') {
      JsonSetError(p, "':' expected");
      return false;
    }
    ++p.position;
    if (!JsonParseValue(p, member.value)) return false;
    // A member is stored only once its value is complete. After an error the tree keeps the
    // members finished earlier and drops the one being read.
    value.members.push_back(std::move(member));
    SkipBlanks(p);
    if (AtEnd(p) || (p.text[p.position] != ',' && p.text[p.position] != '}')) {
      JsonSetError(p, "',' or '}' expected");
      return false;
    }
    // The increment consumes the comma as well as the brace, so the next pass starts behind the
    // comma.
    if (p.text[p.position++] == '}') break;
  }
  --p.depth;
  return true;
}

// Works like ParseObject without keys. In "[1,]" the bracket after the comma is read as a value
// and fails with "bad value".
bool ParseArray(JsonParser& p, JsonValue& value) {
  value.type = JsonType::Array;
  if (!EnterNesting(p)) return false;
  ++p.position;
  SkipBlanks(p);
  if (!AtEnd(p) && p.text[p.position] == ']') {
    ++p.position;
    --p.depth;
    return true;
  }
  for (;;) {
    JsonValue element;
    if (!JsonParseValue(p, element)) return false;
    value.elements.push_back(std::move(element));
    SkipBlanks(p);
    if (AtEnd(p) || (p.text[p.position] != ',' && p.text[p.position] != ']')) {
      JsonSetError(p, "',' or ']' expected");
      return false;
    }
    if (p.text[p.position++] == ']') break;
  }
  --p.depth;
  return true;
}

void WriteNumber(double x, std::string& text) {
  char buffer[64];
  // Numbers within 1e-12 of a whole one are written with one decimal, so 3 becomes "3.0". The rest
  // get 17 significant digits, enough to read back the same double. The magnitude limit keeps
  // "%.1f" short enough for the buffer.
  const bool whole = std::fabs(x) < 1e15 && std::fabs(x - std::round(x)) < 1e-12;
  std::snprintf(buffer, sizeof buffer, whole ? "%.1f" : "%.17g", x);
  text += buffer;
}

void Indent(int level, std::string& text) { text.append(static_cast<size_t>(2 * level), ' '); }

}  // namespace

bool ParseJson(std::string_view text, JsonValue& value, std::string* error) {
  JsonParser parser;
  parser.text = text;
  // The position moves past the mark instead of the text being cut, so error offsets still count
  // from the first byte of the input.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") parser.position = 3;
  // Clears what an earlier parse left behind, since the readers append to members, elements and
  // strings.
  value = JsonValue{};
  const bool ok = JsonParseValue(parser, value);
  if (!ok && error) *error = parser.error;
  return ok;
}

// Fills a value that is expected to be fresh. The first byte settles strings, arrays and objects;
// then the three words are tried, and a number comes last.
bool JsonParseValue(JsonParser& p, JsonValue& value) {
  SkipBlanks(p);
  if (AtEnd(p)) {
    JsonSetError(p, "value expected");
    return false;
  }
  switch (p.text[p.position]) {
    case '"':
      value.type = JsonType::String;
      return JsonParseString(p, value.stringValue);
    case '[':
      return ParseArray(p, value);
    case '{':
      return ParseObject(p, value);
    default:
      break;
  }
  if (RestStartsWith(p, "true")) {
    value.type = JsonType::Bool;
    value.boolValue = true;
    p.position += 4;
  } else if (RestStartsWith(p, "false")) {
    value.type = JsonType::Bool;
    value.boolValue = false;
    p.position += 5;
  } else if (RestStartsWith(p, "null")) {
    value.type = JsonType::Null;
    p.position += 4;
  } else if (ParseNumber(p, value.numberValue)) {
    value.type = JsonType::Number;
  } else {
    JsonSetError(p, "bad value");
    return false;
  }
  return true;
}

bool JsonParseString(JsonParser& p, std::string& out) {
  if (AtEnd(p) || p.text[p.position] != '"') {
    JsonSetError(p, "string expected");
    return false;
  }
  ++p.position;
  while (!AtEnd(p)) {
    const char c = p.text[p.position];
    if (c == '"') {
      ++p.position;
      return true;
    }
    // A backslash as the very last byte is taken as an ordinary character, so the selector is
    // never read past the end. The loop then stops and reports the unterminated string.
    if (c != '\\' || p.position + 1 >= p.text.size()) {
      out += c;
      ++p.position;
      continue;
    }
    const char selector = p.text[p.position + 1];
    p.position += 2;
    if (selector != 'u') {
      out += EscapedByte(selector);
      continue;
    }
    uint32_t code = 0;
    // The length test must come first, because substr would quietly return fewer than four digits
    // near the end of the text.
    if (p.text.size() - p.position < 4 || !ParseHex4(p.text.substr(p.position, 4), code)) {
      JsonSetError(p, "bad escape");
      return false;
    }
    p.position += 4;
    AppendUtf8(code, out);
  }
  JsonSetError(p, "unterminated string");
  return false;
}

// The offset is the position at the time of the call. For {"a" 1} the message is "':' expected at
// 5", the blank having been skipped already.
void JsonSetError(JsonParser& p, std::string_view message) {
  if (!p.error.empty()) return;
  p.error.assign(message).append(" at ").append(std::to_string(p.position));
}

// Writes the opening brace wherever the text stands, without indenting it; level only sets the
// indent of the lines below. Objects take one line per member, while arrays stay on one line
// unless an element is itself an object.
void JsonWriteValue(const JsonValue& value, int level, std::string& text) {
  switch (value.type) {
    case JsonType::Null:
      text += "null";
      break;
    case JsonType::Bool:
      text += value.boolValue ? "true" : "false";
      break;
    case JsonType::Number:
      WriteNumber(value.numberValue, text);
      break;
    case JsonType::String:
      JsonWriteString(value.stringValue, text);
      break;
    case JsonType::Object:
      text += "{\n";
      for (size_t i = 0; i < value.members.size(); ++i) {
        Indent(level + 1, text);
        JsonWriteString(value.members[i].key, text);
        text += ": ";
        JsonWriteValue(value.members[i].value, level + 1, text);
        text += i + 1 < value.members.size() ? ",\n" : "\n";
      }
      Indent(level, text);
      text += "}";
      break;
    case JsonType::Array:
      text += "[";
      for (size_t i = 0; i < value.elements.size(); ++i) {
        if (i > 0) text += ", ";
        JsonWriteValue(value.elements[i], level + 1, text);
      }
      text += "]";
      break;
  }
}

// JsonParseString turns each of these five escapes back into its byte, so a written string reads
// back unchanged.
void JsonWriteString(std::string_view bytes, std::string& text) {
  text += '"';
  for (char c : bytes) {
    switch (c) {
      case '\t': text += "\\t"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      default: text += c; break;
    }
  }
  text += '"';
}

std::string FormatJson(const JsonValue& value, int level) {
  std::string text;
  JsonWriteValue(value, level, text);
  text += '\n';
  return text;
}

// A replaced member keeps its place in the document. The returned reference points into the member
// vector and is good only until members are added or removed.
JsonValue& SetMember(JsonValue& object, std::string_view key, JsonValue value) {
  for (JsonMember& member : object.members) {
    if (member.key == key) {
      member.value = std::move(value);
      return member.value;
    }
  }
  object.members.push_back(JsonMember{std::string(key), std::move(value)});
  return object.members.back().value;
}

JsonValue& GetOrAddObject(JsonValue& object, std::string_view key) {
  for (JsonMember& member : object.members) {
    if (member.key != key) continue;
    if (member.value.type == JsonType::Object) return member.value;
    // A first match of another type ends the search, even if a later duplicate is an object.
    // SetMember then finds the same member and overwrites it in place.
    break;
  }
  JsonValue empty;
  empty.type = JsonType::Object;
  return SetMember(object, key, std::move(empty));
}

JsonValue MakeStringValue(std::string_view text) {
  JsonValue value;
  value.type = JsonType::String;
  value.stringValue = std::string(text);
  return value;
}

JsonValue MakeNumberValue(double number) {
  JsonValue value;
  value.type = JsonType::Number;
  value.numberValue = number;
  return value;
}

JsonValue MakeBoolValue(bool flag) {
  JsonValue value;
  value.type = JsonType::Bool;
  value.boolValue = flag;
  return value;
}

// Returns a pointer into the tree, so it must not outlive the object or a change to its members.
const JsonValue* FindMember(const JsonValue& object, std::string_view key) {
  if (object.type != JsonType::Object) return nullptr;
  for (const JsonMember& member : object.members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}
