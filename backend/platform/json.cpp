/*
 * Reads JSON text into JsonNode trees, writes nodes and Values back out as compact JSON, measures
 * a Value's compact length without writing it, and re-encodes nodes as CBOR. The Parser moves one
 * cursor through the text and keeps only the first error, with its offset. document() builds
 * containers in a loop with its own stack, while scalar(), string() and number() read the leaves.
 * JsonSize computes the length that AppendValue would write for most kinds and writes the value
 * only for the rest. JsonStringSize counts escapes with a byte table and scans eight bytes at a
 * time.
 */
#include "backend/platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/platform/base64.h"
#include "backend/platform/cbor.h"
#include "backend/platform/record.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"

namespace vex {

namespace {

// Deeper documents are refused: every walk over a node tree is recursive, and
// a 10 MiB line of "[" must not overflow the stack.
constexpr std::size_t kMaxDepth = 10000;

// A strict reader of one JSON text (RFC 8259) into a JsonNode tree. Numbers
// keep their spelling and are judged only where a field reads them, so a
// number beyond the range of a double in a key nobody reads does not refuse
// the document. A lone surrogate escape, which JavaScript writes for a string
// holding half a pair, becomes U+FFFD, as in most decoders; raw bytes must be
// well-formed UTF-8.
class Parser {
public:
  // Only a view is held, so the text must outlive the Parser; the nodes it fills own their
  // strings.
  explicit Parser(std::string_view text) : s_(text) {}

  // Only whitespace may follow the value: "1 2" reads 1, then fails at offset 2 with the
  // after-top-level message.
  Status Parse(JsonNode &root) {
    if (!document(root)) {
      return Error(error_);
    }
    skipSpace();
    if (i_ != s_.size()) {
      fail("invalid character after top-level value");
      return Error(error_);
    }
    return {};
  }

private:
  // Keeps only the first message, so a caller that fails after a deeper call has already failed
  // does not replace the more precise error. It always returns false so that callers can return it
  // directly.
  bool fail(const std::string &what) {
    if (error_.empty()) {
      error_ = "json: " + what + " at offset " + std::to_string(i_);
    }
    return false;
  }

  void skipSpace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // substr stops at the end of the text, so a cut-off "tru" compares unequal and fails instead of
  // reading past the text.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      return fail("invalid literal");
    }
    i_ += word.size();
    return true;
  }

  // document() has already checked that i_ is in range. Any other first byte, including a stray
  // '}' or ']', goes to number(), which reports "invalid value".
  bool scalar(JsonNode &out) {
    switch (s_[i_]) {
    case '"':
      out.kind = JsonNode::Kind::String;
      return string(out.text);
    case 't':
      out.kind = JsonNode::Kind::Bool;
      out.boolean = true;
      return literal("true");
    case 'f':
      out.kind = JsonNode::Kind::Bool;
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number(out);
    }
  }

  // The next member's slot of an object, after its key and colon.
  JsonNode *member(JsonNode &obj) {
    // The member is appended only after its key and colon are read, so a failure leaves no half
    // member. Duplicate keys are appended again, in order.
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') {
      fail("object key expected");
      return nullptr;
    }
    std::string key;
    if (!string(key)) {
      return nullptr;
    }
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != ':') {
      fail("':' expected after object key");
      return nullptr;
    }
    ++i_;
    // The pointer into members stays valid because this object gets no further member until this
    // value is complete.
    obj.members.emplace_back(std::move(key), JsonNode{});
    return &obj.members.back().second;
  }

  // Without recursion, so that the depth of a document costs no stack.
  // Pointers into the tree stay valid: a container only grows while it is
  // the innermost open one.
  bool document(JsonNode &root) {
    // open is the stack of containers still waiting for their closer; slot is where the next value
    // goes.
    std::vector<JsonNode *> open;
    JsonNode *slot = &root;
    while (true) {
      skipSpace();
      if (i_ >= s_.size()) {
        return fail("unexpected end of input");
      }
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // Depth counts open containers: the 10001st nested bracket fails here, before its node is
        // given a kind.
        if (open.size() >= kMaxDepth) {
          error_ = "json: exceeded max depth";
          return false;
        }
        slot->kind = c == '{' ? JsonNode::Kind::Object : JsonNode::Kind::Array;
        ++i_;
        open.push_back(slot);
        skipSpace();
        // An empty container is closed at once and falls through to the closing loop as a finished
        // value; a top-level "[]" returns true there.
        if (i_ < s_.size() && s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else {
          if (c == '{') {
            slot = member(*open.back());
            if (slot == nullptr) {
              return false;
            }
          } else {
            open.back()->items.emplace_back();
            slot = &open.back()->items.back();
          }
          continue;
        }
      } else if (!scalar(*slot)) {
        return false;
      }
      // The value is complete: close what ends here, or move to the next slot.
      while (true) {
        if (open.empty()) {
          return true;
        }
        skipSpace();
        JsonNode &top = *open.back();
        const bool isObject = top.kind == JsonNode::Kind::Object;
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          if (isObject) {
            slot = member(top);
            if (slot == nullptr) {
              return false;
            }
          } else {
            top.items.emplace_back();
            slot = &top.items.back();
          }
          break;
        }
        if (i_ < s_.size() && s_[i_] == (isObject ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return fail(isObject ? "',' or '}' expected in object" : "',' or ']' expected in array");
      }
    }
  }

  // The four hexadecimal digits after "\u" at i_ (which points at the 'u').
  bool hex4(std::uint32_t &out) {
    // Needs the 'u' plus four digits, five bytes from i_; on success i_ ends just past the last
    // digit.
    if (i_ + 5 > s_.size()) {
      return fail("invalid \\u escape");
    }
    out = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int v = HexDigitValue(s_[i_ + k]);
      if (v < 0) {
        return fail("invalid \\u escape");
      }
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    i_ += 5;
    return true;
  }

  bool string(std::string &out) {
    ++i_; // the opening quote
    while (true) {
      // The plain run up to the next quote, backslash or special byte.
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) {
        return fail("unterminated string");
      }
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        return fail("control character in string");
      }
      if (c >= 0x80) {
        // The sequence is decoded only to check it and learn its length; its original bytes are
        // copied unchanged.
        char32_t ignored = 0;
        const std::size_t n = DecodeUTF8(s_, i_, ignored);
        if (n == 0) {
          return fail("ill-formed UTF-8 in string");
        }
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      // A backslash.
      if (++i_ >= s_.size()) {
        return fail("unterminated string");
      }
      // One-character escapes map through JsonEscapedChar; any other byte except 'u' is refused
      // below.
      if (const int d = JsonEscapedChar(s_[i_]); d >= 0) {
        out.push_back(static_cast<char>(d));
        ++i_;
        continue;
      }
      switch (s_[i_]) {
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) {
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' &&
            s_[i_ + 1] == 'u') {
          const std::size_t back = i_;
          ++i_;
          std::uint32_t low = 0;
          if (!hex4(low)) {
            return false;
          }
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            // Half a pair: the next escape is read on its own.
            cp = 0xFFFD;
            i_ = back;
          }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUTF8(out, cp);
        break;
      }
      default:
        return fail("invalid escape in string");
      }
    }
  }

  bool digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
    }
    return i_ > from;
  }

  // Follows the grammar: an optional minus, then either a single 0 or a digit run, then an
  // optional fraction and exponent, each needing at least one digit. After a leading zero the
  // number ends, so "01" reads 0 and the caller fails on the 1. Only the spelling is kept.
  bool number(JsonNode &out) {
    const std::size_t from = i_;
    if (s_[i_] == '-') {
      ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("invalid value");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) {
        return fail("invalid number");
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
      }
      if (!digits()) {
        return fail("invalid number");
      }
    }
    out.kind = JsonNode::Kind::Number;
    out.text = std::string(s_.substr(from, i_ - from));
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

// 32 bytes hold the longest shortest-round-trip form of a double, so the error code is not
// checked.
void AppendNumber(std::string &out, double d) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  out.append(buf, p);
}

// Answers false for a non-finite float anywhere in the value, or for an unlisted kind; out is then
// left partly written.
bool AppendValue(std::string &out, const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    out += "null";
    return true;
  case Value::Kind::Bool:
    out += v.asBool() ? "true" : "false";
    return true;
  case Value::Kind::Int:
    out += std::to_string(v.asInt());
    return true;
  case Value::Kind::Uint:
    out += std::to_string(v.asUint());
    return true;
  case Value::Kind::Float32:
    if (!std::isfinite(v.asFloat32()))
      return false;
    {
      char buf[32];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.asFloat32());
      (void)ec;
      out.append(buf, p);
    }
    return true;
  case Value::Kind::Float64:
    if (!std::isfinite(v.asFloat64()))
      return false;
    AppendNumber(out, v.asFloat64());
    return true;
  case Value::Kind::Text:
    AppendJsonString(out, v.asText());
    return true;
  // Bytes leave as a base64 string in quotes.
  case Value::Kind::Bytes:
    out.push_back('"');
    out += Base64Encode(v.asBytes());
    out.push_back('"');
    return true;
  // The stored digits go out bare, not quoted.
  case Value::Kind::NumberText:
    out += v.asNumberText().text;
    return true;
  case Value::Kind::List: {
    out.push_back('[');
    bool first = true;
    for (const auto &e : v.asList()) {
      if (!first)
        out.push_back(',');
      first = false;
      if (!AppendValue(out, e))
        return false;
    }
    out.push_back(']');
    return true;
  }
  case Value::Kind::Map: {
    out.push_back('{');
    bool first = true;
    for (const auto &[k, e] : v.asMap()) {
      if (!first)
        out.push_back(',');
      first = false;
      AppendJsonString(out, k);
      out.push_back(':');
      if (!AppendValue(out, e))
        return false;
    }
    out.push_back('}');
    return true;
  }
  // The magnitude is read as big-endian bytes and divided by 10 in place, and each pass yields the
  // lowest digit. For {0x01,0x00}, which is 256, the passes give 6, 5 and 2, and these are
  // reversed on output.
  case Value::Kind::BigInt: {
    // Decimal digits of the magnitude by repeated division; values here are
    // rarely long, and this only serves measurement and debugging.
    Bytes m = v.asBigInt().magnitude;
    std::string digits;
    bool nonzero = true;
    while (nonzero) {
      nonzero = false;
      unsigned rem = 0;
      for (auto &b : m) {
        const unsigned cur = rem * 256 + b;
        b = static_cast<std::uint8_t>(cur / 10);
        rem = cur % 10;
        if (b != 0)
          nonzero = true;
      }
      digits.push_back(static_cast<char>('0' + rem));
    }
    while (digits.size() > 1 && digits.back() == '0')
      digits.pop_back();
    // The sign is pushed last because the digits are reversed when appended; a negative zero
    // prints as 0.
    if (v.asBigInt().negative && digits != "0")
      digits.push_back('-');
    out.append(digits.rbegin(), digits.rend());
    return true;
  }
  // A zero time writes null; any other time writes its whole Unix seconds as a bare number.
  case Value::Kind::Time:
    if (v.asTime().isZero) {
      out += "null";
    } else {
      out += std::to_string(v.asTime().unixSeconds);
    }
    return true;
  }
  return false;
}

// Zero counts as one digit.
std::size_t DecimalDigits(std::uint64_t m) {
  std::size_t n = 1;
  while (m >= 10) {
    m /= 10;
    ++n;
  }
  return n;
}

} // namespace

namespace {

// What each byte takes inside a JSON string: itself, a short escape, or
// \u00XX. Every row's texts are measured, so the measure is a table.
constexpr std::array<std::uint8_t, 256> MakeJsonByteSizes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    t[b] = JsonShortEscape(b) != nullptr ? 2 : (b < 0x20 ? 6 : 1);
  }
  return t;
}
constexpr auto kJsonByteSizes = MakeJsonByteSizes();

} // namespace

// Starts from the two quotes plus one per byte, then adds each byte's extra width.
std::size_t JsonStringSize(std::string_view s) {
  std::size_t n = 2 + s.size();
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const auto *end = p + s.size();
  // Eight bytes at a time while none is a control byte, a quote or a
  // backslash, the only ones written as more than themselves.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // This is the known has-less test: (x - 0x01…) & ~x & 0x80… flags a zero byte of x. It is
    // applied here to w xor quote and w xor backslash, and with 0x20 it flags bytes below 0x20. A
    // hit only sends the word to the exact table count, so a spurious flag costs time, not
    // accuracy.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t quotes = (quote - kOnes) & ~quote & kHigh;
    const std::uint64_t backslashes = (backslash - kOnes) & ~backslash & kHigh;
    if ((control | quotes | backslashes) != 0) {
      for (int k = 0; k < 8; ++k) {
        n += kJsonByteSizes[p[k]] - 1u;
      }
    }
    p += 8;
  }
  // The last zero to seven bytes are counted one at a time.
  for (; p < end; ++p) {
    n += kJsonByteSizes[*p] - 1u;
  }
  return n;
}

namespace {

// Numbers go out in their source spelling, and members go out in order with duplicates kept.
void AppendNode(std::string &out, const JsonNode &n) {
  switch (n.kind) {
  case JsonNode::Kind::Null:
    out += "null";
    break;
  case JsonNode::Kind::Bool:
    out += n.boolean ? "true" : "false";
    break;
  case JsonNode::Kind::Number:
    out += n.text;
    break;
  case JsonNode::Kind::String:
    AppendJsonString(out, n.text);
    break;
  case JsonNode::Kind::Array: {
    out.push_back('[');
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (i)
        out.push_back(',');
      AppendNode(out, n.items[i]);
    }
    out.push_back(']');
    break;
  }
  case JsonNode::Kind::Object: {
    out.push_back('{');
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      if (i)
        out.push_back(',');
      AppendJsonString(out, n.members[i].first);
      out.push_back(':');
      AppendNode(out, n.members[i].second);
    }
    out.push_back('}');
    break;
  }
  }
}

} // namespace

// Scans every member and keeps the last match, so for a duplicated key the later value wins;
// answers nullptr when the key is absent.
const JsonNode *JsonNode::find(std::string_view key) const {
  const JsonNode *found = nullptr;
  for (const auto &[k, v] : members) {
    if (k == key)
      found = &v;
  }
  return found;
}

// On failure the partly built root is dropped and only the message, with its offset, is returned.
Result<JsonNode> ParseJson(std::string_view text) {
  JsonNode root;
  if (Status st = Parser(text).Parse(root); !st.ok()) {
    return st.error();
  }
  return root;
}

void AppendJsonString(std::string &out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (const char *esc = JsonShortEscape(c)) {
      out += esc;
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string ToJsonText(const JsonNode &node) {
  std::string out;
  AppendNode(out, node);
  return out;
}

Result<std::string> ToJsonText(const Value &v) {
  std::string out;
  if (!AppendValue(out, v))
    return Error("json: unsupported value: NaN or Inf");
  return out;
}

// Counts the characters AppendValue would write without building them: Int -120 gives 1 + 3 = 4.
// Non-finite floats, which AppendValue refuses, still measure 3 for NaN and 4 otherwise.
std::size_t JsonSize(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    return 4;
  case Value::Kind::Bool:
    return v.asBool() ? 4 : 5;
  case Value::Kind::Text:
    return JsonStringSize(v.asText());
  case Value::Kind::Bytes:
    return 2 + (v.asBytes().size() + 2) / 3 * 4;
  case Value::Kind::NumberText:
    return v.asNumberText().text.size();
  case Value::Kind::Int: {
    const std::int64_t i = v.asInt();
    // Negating through unsigned keeps INT64_MIN in range: its magnitude has 19 digits, so with the
    // sign it measures 20.
    std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    return (i < 0 ? 1 : 0) + DecimalDigits(m);
  }
  case Value::Kind::Uint:
    return DecimalDigits(v.asUint());
  case Value::Kind::Float32: {
    if (!std::isfinite(v.asFloat32()))
      return std::isnan(v.asFloat32()) ? 3 : 4;
    char buf[32];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.asFloat32()).ptr - buf);
  }
  case Value::Kind::Float64: {
    if (!std::isfinite(v.asFloat64()))
      return std::isnan(v.asFloat64()) ? 3 : 4;
    char buf[32];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.asFloat64()).ptr - buf);
  }
  // One comma goes between each pair of neighbours, so [1,2,3] measures 2 + 3 + 2.
  case Value::Kind::List: {
    std::size_t n = 2;
    const auto &l = v.asList();
    for (const auto &e : l)
      n += JsonSize(e);
    if (l.size() > 1)
      n += l.size() - 1;
    return n;
  }
  case Value::Kind::Map: {
    std::size_t n = 2;
    const auto &m = v.asMap();
    for (const auto &[k, e] : m)
      n += JsonStringSize(k) + 1 + JsonSize(e);
    if (m.size() > 1)
      n += m.size() - 1;
    return n;
  }
  // BigInt, Time and any other kind are measured by writing them out.
  default:
    break;
  }
  std::string out;
  AppendValue(out, v);
  return out.size();
}

// A number is tried as int64, then as uint64; one that fits neither is passed to strtod. Object
// keys keep their order and duplicates, so the map header counts every member.
void EncodeJsonNodeCbor(CborWriter &w, const JsonNode &n) {
  switch (n.kind) {
  case JsonNode::Kind::Null:
    w.Null();
    break;
  case JsonNode::Kind::Bool:
    w.Bool(n.boolean);
    break;
  case JsonNode::Kind::Number: {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    if (ParseStrictInt(n.text, i)) {
      w.Int(i);
    } else if (ParseStrictInt(n.text, u)) {
      w.Uint(u);
    } else {
      // strtod, unlike from_chars, gives infinity (or zero) for a number
      // beyond the range of a double.
      w.Float64(std::strtod(n.text.c_str(), nullptr));
    }
    break;
  }
  case JsonNode::Kind::String:
    w.Text(n.text);
    break;
  case JsonNode::Kind::Array:
    w.ArrayHeader(n.items.size());
    for (const auto &e : n.items)
      EncodeJsonNodeCbor(w, e);
    break;
  case JsonNode::Kind::Object:
    w.MapHeader(n.members.size());
    for (const auto &[k, e] : n.members) {
      w.Text(k);
      EncodeJsonNodeCbor(w, e);
    }
    break;
  }
}

// Gives the lower-case name of a kind; a value outside the enumerators gives "value".
const char *JsonKindName(JsonNode::Kind k) {
  switch (k) {
  case JsonNode::Kind::Null:
    return "null";
  case JsonNode::Kind::Bool:
    return "bool";
  case JsonNode::Kind::Number:
    return "number";
  case JsonNode::Kind::String:
    return "string";
  case JsonNode::Kind::Array:
    return "array";
  case JsonNode::Kind::Object:
    return "object";
  }
  return "value";
}

} // namespace vex
