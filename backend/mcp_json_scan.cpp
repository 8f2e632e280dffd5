/*
 * Validates JSON text with a byte-level scanner that keeps only a view of the text and a read
 * position, and never builds a tree. JsonScanner's token methods do not skip white space
 * themselves, so each caller calls skipSpace between tokens. hasJSONRPCID walks the members of one
 * top-level object and keeps the raw text of the "id" member's value. compactJSON first validates
 * the whole text, then strips white space outside strings in place. Because of that validation,
 * the stripping pass can rely on every quote and escape it meets being well formed.
 */
#include "backend/mcp_json_scan.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/text.h"
#include "backend/platform/utf8.h"

namespace vex {

namespace {

// Agents nest no deeper than this; a deeper text is refused as invalid
// rather than walked.
constexpr std::size_t kMaxJsonDepth = 10000;

// Only these four bytes count as JSON white space, so a form feed or vertical tab between tokens
// makes the text invalid.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A validating walk over JSON text (RFC 8259). String contents are taken as
// bytes: only control characters and bad escapes are refused, so a message
// passes through whatever its encoding.
class JsonScanner {
public:
  explicit JsonScanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == s_.size(); }

  void skipSpace() {
    while (pos_ < s_.size() && IsJsonSpace(s_[pos_]))
      ++pos_;
  }

  bool consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // One string; its decoded content goes to decoded when given.
  bool scanString(std::string *decoded) {
    if (!consume('"'))
      return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"')
        return true;
      // A raw byte below 0x20 must be escaped inside a string, so a literal newline in a string
      // fails the scan.
      if (static_cast<unsigned char>(c) < 0x20)
        return false;
      if (c != '\\') {
        if (decoded)
          decoded->push_back(c);
        continue;
      }
      if (pos_ >= s_.size())
        return false;
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp))
          return false;
        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
          std::size_t save = pos_;
          pos_ += 2;
          std::uint32_t lo = 0;
          if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            // When the second escape is not a low surrogate, the position goes back so that escape
            // is scanned again on its own. If its hex digits are bad, that second pass fails.
            pos_ = save;
          }
        }
        // An unpaired surrogate is still valid text; only the decoded copy gets U+FFFD in its
        // place.
        if (cp >= 0xD800 && cp < 0xE000)
          cp = 0xFFFD; // a lone surrogate
        if (decoded)
          AppendUTF8(*decoded, cp);
        continue;
      }
      default:
        return false;
      }
      if (decoded)
        decoded->push_back(plain);
    }
    return false;
  }

  // One complete value with everything nested in it. Walks with its own
  // stack, so depth costs no call stack.
  bool skipValue() {
    std::vector<char> open; // '{' or '[' of every container not yet closed
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size())
        return false;
      const char c = s_[pos_];
      bool haveValue = true;
      if (c == '{' || c == '[') {
        // Each opener counts toward the depth, so nesting deeper than kMaxJsonDepth fails
        // validation instead of growing the stack without bound.
        if (open.size() >= kMaxJsonDepth)
          return false;
        ++pos_;
        skipSpace();
        if (consume(c == '{' ? '}' : ']')) {
          // empty container: a complete value
        } else {
          open.push_back(c);
          // After a non-empty '{', a key and a colon must come first. haveValue is cleared so the
          // next pass of the outer loop scans that member's value.
          if (c == '{' && !memberKey())
            return false;
          haveValue = false;
        }
      } else if (c == '"') {
        if (!scanString(nullptr))
          return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scanNumber())
          return false;
      } else if (!scanLiteral("true") && !scanLiteral("false") && !scanLiteral("null")) {
        return false;
      }
      if (!haveValue)
        continue;
      // After a value: close containers until one goes on with a comma.
      for (;;) {
        if (open.empty())
          return true;
        skipSpace();
        if (consume(',')) {
          if (open.back() == '{' && !memberKey())
            return false;
          break;
        }
        // Without a comma, the innermost container must close with its own bracket, so "[1}" fails
        // because the top of the stack is '['.
        if (!consume(open.back() == '{' ? '}' : ']'))
          return false;
        open.pop_back();
      }
    }
  }

private:
  // Reads exactly four hex digits and moves the position even when it fails.
  bool hex4(std::uint32_t &out) {
    if (pos_ + 4 > s_.size())
      return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = HexDigitValue(s_[pos_++]);
      if (v < 0)
        return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  bool memberKey() {
    skipSpace();
    if (!scanString(nullptr))
      return false;
    skipSpace();
    return consume(':');
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
      ++pos_;
    return pos_ > start;
  }

  // For "01", this reads only "0" and leaves "1" for the caller, which then fails because it
  // expects a comma, a closing bracket or the end.
  bool scanNumber() {
    consume('-');
    if (consume('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits())
      return false;
    if (consume('e') || consume('E')) {
      if (!consume('+'))
        consume('-');
      if (!digits())
        return false;
    }
    return true;
  }

  // substr stops at the end of the text, so a shortened "tru" simply does not match.
  bool scanLiteral(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

} // namespace

bool hasJSONRPCID(std::string_view body) {
  JsonScanner sc(body);
  sc.skipSpace();
  if (!sc.consume('{'))
    return false;
  std::optional<std::string_view> id;
  sc.skipSpace();
  if (!sc.consume('}')) {
    for (;;) {
      sc.skipSpace();
      std::string key;
      if (!sc.scanString(&key))
        return false;
      sc.skipSpace();
      if (!sc.consume(':'))
        return false;
      sc.skipSpace();
      const std::size_t start = sc.pos();
      if (!sc.skipValue())
        return false;
      // The text runs from the value's first byte to its last byte, so "null" compares exactly.
      // When a key repeats, the last "id" wins.
      if (key == "id")
        id = body.substr(start, sc.pos() - start);
      sc.skipSpace();
      if (sc.consume(','))
        continue;
      if (sc.consume('}'))
        break;
      return false;
    }
  }
  sc.skipSpace();
  // For example, {"id":1} gives true, while {"id":null}, {"method":"x"}, a batch "[...]" and an
  // object followed by trailing bytes all give false.
  return sc.atEnd() && id && *id != "null";
}

// Compaction rewrites body in place: the write index out never passes the read index i, so no copy
// is needed.
Result<std::string> compactJSON(std::string body) {
  JsonScanner sc(body);
  sc.skipSpace();
  if (!sc.skipValue())
    return Error("invalid JSON");
  sc.skipSpace();
  if (!sc.atEnd())
    return Error("invalid JSON");
  std::size_t out = 0;
  bool inString = false;
  bool escaped = false;
  // escaped makes the byte after a backslash count as content, so \" does not end the string and
  // its spaces are kept.
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (IsJsonSpace(c)) {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    body[out++] = c;
  }
  body.resize(out);
  return body;
}

} // namespace vex
