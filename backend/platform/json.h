#pragma once

// JSON in: a small document tree that keeps object members in document order
// with duplicates (the lenient record decoder in record.h needs both), and the
// spelling of every number, read by a strict parser of our own.
// JSON out: compact text of a Value, and the size of that text for chunking.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/result.h"
#include "backend/platform/value.h"

namespace vex {

struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // Declared so that clang does not ask whether JsonNode is default
  // constructible while the pair inside members is still incomplete.
  JsonNode() = default;
  Kind kind = Kind::Null;
  bool boolean = false;
  // The string's content, or the number exactly as spelled in the input.
  std::string text;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;

  bool isNull() const { return kind == Kind::Null; }
  // Last member with exactly this key, or nullptr.
  const JsonNode *find(std::string_view key) const;
};

// Parses one JSON text. On a syntax error the error text says where.
Result<JsonNode> ParseJson(std::string_view text);

// Compact JSON text of a node (numbers keep their spelling).
std::string ToJsonText(const JsonNode &node);

// Compact JSON text of a Value: byte strings as standard base64 text,
// NumberText bare, BigInt as its decimal digits, TimePoint as seconds (null for
// the zero time). Fails for a non-finite float, which JSON cannot represent.
Result<std::string> ToJsonText(const Value &v);

// Length in bytes of ToJsonText(v) without building it where possible.
// Non-finite floats are measured by their text form ("NaN", "+Inf", "-Inf")
// so that such a row never counts zero bytes.
std::size_t JsonSize(const Value &v);

// Length in bytes of the JSON string literal for s, quotes included.
std::size_t JsonStringSize(std::string_view s);

// Appends the JSON string literal for s (quotes and escapes included).
void AppendJsonString(std::string &out, std::string_view s);

// The character that a backslash followed by e stands for in a JSON string
// (n a line feed, / a slash), or -1 when e starts no one-letter escape: "u"
// takes four hexadecimal digits and is read by the caller.
constexpr int JsonEscapedChar(char e) {
  switch (e) {
  case '"':
  case '\\':
  case '/':
    return e;
  case 'b':
    return '\b';
  case 'f':
    return '\f';
  case 'n':
    return '\n';
  case 'r':
    return '\r';
  case 't':
    return '\t';
  default:
    return -1;
  }
}

// The two-character escape JSON has for c (backslash and a letter, or the
// quote or backslash itself escaped), or nullptr when it has none: the other
// control characters take the six-character \u00XX form.
constexpr const char *JsonShortEscape(unsigned char c) {
  switch (c) {
  case '"':
    return "\\\"";
  case '\\':
    return "\\\\";
  case '\n':
    return "\\n";
  case '\r':
    return "\\r";
  case '\t':
    return "\\t";
  case '\b':
    return "\\b";
  case '\f':
    return "\\f";
  default:
    return nullptr;
  }
}

} // namespace vex
