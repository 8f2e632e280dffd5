/*
 * Parses JSON text into PgJson trees that keep each number as the digits sent, turns numbers into
 * doubles where a double gives back the same exact value, and writes trees back as compact
 * canonical text. Reader walks the input once with a cursor, filling a target node while open
 * containers wait on an explicit stack; each object's members are sorted and deduplicated when it
 * closes. The writer and the PgJson destructor also use explicit stacks, so nesting depth costs
 * heap rather than call stack. exactDecimalEqual compares texts by the sign, significant digits
 * and exponent from parseDecimal, which is how floatsWhereExact decides to convert.
 */
#include "backend/service/postgres/pg_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "backend/platform/json.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"

namespace vex {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Only the four JSON whitespace characters are skipped; a form feed or vertical tab is reported as
// an invalid character.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII is shown in quotes; the quote itself and every other byte are shown as a hex
// escape, so a newline byte prints as '\x0a'.
std::string describeChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '\'') {
    return std::string("'") + c + "'";
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

// Holds a view of the input, which must outlive the Reader, and a cursor i_ that only moves
// forward.
class Reader {
public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Iterative, so that nesting as deep as the server accepts needs no stack:
  // open containers wait on an explicit list while their last child is read.
  Status parse(PgJson &root) {
    // The stored pointers stay valid: a new element is appended only to the innermost open
    // container, whose earlier children are already complete and off the stack, while the outer
    // containers' vectors are not touched until it closes.
    std::vector<PgJson *> open;
    PgJson *target = &root;
    while (true) {
      // A value goes into *target.
      skipSpace();
      // Running out where a value is expected, as in "" or "[1,", is an end-of-input error.
      if (i_ >= s_.size()) {
        return endError();
      }
      char c = s_[i_];
      if (c == '[' || c == '{') {
        bool isArray = c == '[';
        target->kind = isArray ? PgJson::Kind::Array : PgJson::Kind::Object;
        ++i_;
        skipSpace();
        // An empty container is complete at once and goes to the completion loop like a scalar; it
        // never enters open.
        if (i_ < s_.size() && s_[i_] == (isArray ? ']' : '}')) {
          ++i_;
        } else {
          open.push_back(target);
          if (isArray) {
            target = &target->items.emplace_back();
          } else if (Status st = memberKey(*target, target); !st.ok()) {
            return st;
          }
          continue;
        }
      } else if (Status st = scalar(*target); !st.ok()) {
        return st;
      }
      // The value is complete: the innermost open container takes a comma
      // and a further value, or closes, which completes it in turn.
      bool next = false;
      // Several containers can close in a row: in "[[1]]" the value 1 closes the inner and then
      // the outer array.
      while (!open.empty() && !next) {
        PgJson *top = open.back();
        bool isArray = top->kind == PgJson::Kind::Array;
        skipSpace();
        if (i_ >= s_.size()) {
          return endError();
        }
        if (s_[i_] == ',') {
          ++i_;
          if (isArray) {
            target = &top->items.emplace_back();
          } else if (Status st = memberKey(*top, target); !st.ok()) {
            return st;
          }
          next = true;
        } else if (s_[i_] == (isArray ? ']' : '}')) {
          ++i_;
          if (!isArray) {
            // Sorting waits until the object closes because it moves members, and the value
            // pointer handed out by memberKey must stay valid while the member is being read.
            sortMembers(*top);
          }
          open.pop_back();
        } else {
          return charError(isArray ? "after array element" : "after object key:value pair");
        }
      }
      // With nothing left open the root is complete; text after it is not examined, so "1 2"
      // parses as 1.
      if (!next) {
        return OkStatus();
      }
    }
  }

private:
  void skipSpace() {
    while (i_ < s_.size() && isJsonSpace(s_[i_])) {
      ++i_;
    }
  }

  Error endError() const { return Error("unexpected end of JSON input"); }
  Error charError(std::string_view context) const {
    return Error("invalid character " + describeChar(s_[i_]) + " " + std::string(context));
  }

  // The first letter was already recognized by scalar; "tru" at the end of input is an end error,
  // while "trux" is a character error.
  Status literal(std::string_view word) {
    for (char w : word) {
      if (i_ >= s_.size()) {
        return endError();
      }
      if (s_[i_] != w) {
        return charError("in literal (expecting '" + std::string(1, w) + "')");
      }
      ++i_;
    }
    return OkStatus();
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // Reads the longest prefix that fits the JSON number grammar and leaves any following character
  // to the caller: "01" stops after the 0. Precondition: i_ is inside the input.
  Status number(std::string &out) {
    std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
    }
    if (i_ >= s_.size()) {
      return endError();
    }
    if (s_[i_] == '0') {
      ++i_;
    } else if (digit()) {
      while (digit()) {
        ++i_;
      }
    } else {
      return charError("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) {
        return endError();
      }
      if (!digit()) {
        return charError("after decimal point in numeric literal");
      }
      while (digit()) {
        ++i_;
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
      }
      if (i_ >= s_.size()) {
        return endError();
      }
      if (!digit()) {
        return charError("in exponent of numeric literal");
      }
      while (digit()) {
        ++i_;
      }
    }
    // The text is kept exactly as sent, for example "-1.50e+3".
    out.assign(s_.substr(start, i_ - start));
    return OkStatus();
  }

  // Four hexadecimal digits after "\u", or -1.
  int hex4(std::size_t at) const {
    // Also rejects an escape cut short by the end of input, which the caller then reports as an
    // end error.
    if (at + 4 > s_.size()) {
      return -1;
    }
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      int h = HexDigitValue(s_[k]);
      if (h < 0) {
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  Status string(std::string &out) {
    ++i_; // opening quote
    out.clear();
    while (true) {
      if (i_ >= s_.size()) {
        return endError();
      }
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return OkStatus();
      }
      // Raw control characters below 0x20 must arrive escaped.
      if (c < 0x20) {
        return charError("in string literal");
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) {
          return endError();
        }
        char e = s_[i_];
        // Escapes that JsonEscapedChar maps to a single character are appended directly; any other
        // escape letter except 'u' is an error.
        if (const int d = JsonEscapedChar(e); d >= 0) {
          out.push_back(static_cast<char>(d));
          ++i_;
          continue;
        }
        switch (e) {
        case 'u': {
          int u = hex4(i_ + 1);
          if (u < 0) {
            if (i_ + 5 > s_.size()) {
              return endError();
            }
            return Error("invalid character in \\u hexadecimal character escape");
          }
          i_ += 5;
          char32_t cp = static_cast<char32_t>(u);
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate only counts together with the low one after it;
            // alone it is replaced and whatever follows is read on its own.
            int low =
                (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') ? hex4(i_ + 2) : -1;
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i_ += 6;
            } else {
              // Only the high surrogate is replaced; a following non-low escape is read on its own
              // in the next iteration.
              cp = kReplacement;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kReplacement;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return charError("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      char32_t cp = 0;
      // A valid multi-byte sequence is copied byte for byte; an invalid byte becomes one U+FFFD
      // and the cursor advances by one, so each bad byte yields one replacement.
      std::size_t n = DecodeUTF8(s_, i_, cp);
      if (n == 0) {
        AppendUTF8(out, kReplacement);
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // Precondition: i_ points at the value's first character. The kind is set before reading, and
  // any error aborts the whole parse.
  Status scalar(PgJson &out) {
    char c = s_[i_];
    switch (c) {
    case '"':
      out.kind = PgJson::Kind::String;
      return string(out.text);
    case 't':
      out.kind = PgJson::Kind::Bool;
      out.boolean = true;
      return literal("true");
    case 'f':
      out.kind = PgJson::Kind::Bool;
      out.boolean = false;
      return literal("false");
    case 'n':
      out.kind = PgJson::Kind::Null;
      return literal("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        out.kind = PgJson::Kind::Digits;
        return number(out.text);
      }
      return charError("looking for beginning of value");
    }
  }

  // Reads `"key" :` into a new member of obj and points value at its value.
  Status memberKey(PgJson &obj, PgJson *&value) {
    skipSpace();
    if (i_ >= s_.size()) {
      return endError();
    }
    if (s_[i_] != '"') {
      return charError("looking for beginning of object key string");
    }
    auto &member = obj.members.emplace_back();
    if (Status st = string(member.first); !st.ok()) {
      return st;
    }
    skipSpace();
    if (i_ >= s_.size()) {
      return endError();
    }
    if (s_[i_] != ':') {
      return charError("after object key");
    }
    ++i_;
    value = &member.second;
    return OkStatus();
  }

  // Members end up sorted, and a key sent twice keeps its last value, as a
  // map filled in document order would.
  static void sortMembers(PgJson &obj) {
    auto &m = obj.members;
    std::stable_sort(m.begin(), m.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::size_t w = 0;
    for (std::size_t r = 0; r < m.size(); ++r) {
      if (r + 1 < m.size() && m[r + 1].first == m[r].first) {
        continue;
      }
      if (w != r) {
        m[w] = std::move(m[r]);
      }
      ++w;
    }
    m.resize(w);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void appendJsonString(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out.push_back(static_cast<char>(c));
      } else if (const char *esc = JsonShortEscape(c)) {
        out += esc;
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but these end a line inside JavaScript string literals.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Containers write nothing here; marshalJSONExact emits their brackets and children.
void appendScalar(std::string &out, const PgJson &v) {
  switch (v.kind) {
  case PgJson::Kind::Null:
    out += "null";
    return;
  case PgJson::Kind::Bool:
    out += v.boolean ? "true" : "false";
    return;
  case PgJson::Kind::Digits:
    out += v.text;
    return;
  case PgJson::Kind::Float:
    out += jsonFloatText(v.number);
    return;
  case PgJson::Kind::String:
    appendJsonString(out, v.text);
    return;
  case PgJson::Kind::Array:
  case PgJson::Kind::Object:
    return;
  }
}

bool isContainer(const PgJson &v) {
  return v.kind == PgJson::Kind::Array || v.kind == PgJson::Kind::Object;
}

// A decimal number reduced to sign, significant digits (no leading or
// trailing zeros) and the power of ten of the last digit; zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

// Accepts a leading '+' and digits on only one side of the point ("1." or ".5"). "1.50e2" gives
// all = "150", 2 fraction digits and exponent 2, so digits "15" and exponent 2 - 2 + 1 = 1, the
// same as "150".
bool parseDecimal(std::string_view s, Decimal &d) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    d.negative = s[i] == '-';
    ++i;
  }
  std::string all;
  std::int64_t fractionDigits = 0;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    all.push_back(s[i++]);
    any = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      all.push_back(s[i++]);
      ++fractionDigits;
      any = true;
    }
  }
  if (!any) {
    return false;
  }
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
      negExp = s[i] == '-';
      ++i;
    }
    // An exponent marker with nothing after it, as in "1e" or "1e-", fails; a non-digit after it
    // fails at the check for leftover text.
    if (i >= s.size()) {
      return false;
    }
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Saturate: beyond this no two texts of sane length can be equal anyway.
      if (exp < 1'000'000'000'000LL) {
        exp = exp * 10 + (s[i] - '0');
      }
      ++i;
    }
    if (negExp) {
      exp = -exp;
    }
  }
  if (i != s.size()) {
    return false;
  }
  std::size_t first = all.find_first_not_of('0');
  // Any spelling of zero, including "-0" and "0.000e5", reduces to the same value with no sign.
  if (first == std::string::npos) {
    d.digits.clear();
    d.exponent = 0;
    d.negative = false;
    return true;
  }
  std::size_t last = all.find_last_not_of('0');
  d.digits = all.substr(first, last - first + 1);
  d.exponent = exp - fractionDigits + static_cast<std::int64_t>(all.size() - 1 - last);
  return true;
}

} // namespace

Result<PgJson> unmarshalJSONExact(std::string_view bytes) {
  PgJson out;
  Reader r(bytes);
  if (Status st = r.parse(out); !st.ok()) {
    return st.error();
  }
  return out;
}

// Walks the tree with an explicit stack. "0.1" prints back as "0.1" and becomes a double;
// "12345678901234567890" does not print back as that value and keeps its digits; "1e400" overflows
// in from_chars and keeps its digits.
void floatsWhereExact(PgJson &value) {
  std::vector<PgJson *> pending{&value};
  while (!pending.empty()) {
    PgJson &v = *pending.back();
    pending.pop_back();
    switch (v.kind) {
    case PgJson::Kind::Array:
      for (PgJson &item : v.items) {
        pending.push_back(&item);
      }
      break;
    case PgJson::Kind::Object:
      for (auto &member : v.members) {
        pending.push_back(&member.second);
      }
      break;
    case PgJson::Kind::Digits: {
      const std::string &digits = v.text;
      double f = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
      if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(f)) {
        break;
      }
      if (!exactDecimalEqual(jsonFloatText(f), digits)) {
        break;
      }
      v.kind = PgJson::Kind::Float;
      v.number = f;
      v.text.clear();
      break;
    }
    default:
      break;
    }
  }
}

// A leaf returns at once. Otherwise every descendant is moved into a flat list and its children
// are taken out before it is destroyed, so each node dies with empty vectors and takes the early
// return.
PgJson::~PgJson() {
  if (items.empty() && members.empty()) {
    return;
  }
  // Children are taken out before they die, so destroying a deep document
  // never recurses more than one level.
  std::vector<PgJson> doomed;
  auto adopt = [&doomed](PgJson &n) {
    for (PgJson &item : n.items) {
      doomed.push_back(std::move(item));
    }
    for (auto &member : n.members) {
      doomed.push_back(std::move(member.second));
    }
    n.items.clear();
    n.members.clear();
  };
  adopt(*this);
  while (!doomed.empty()) {
    PgJson n = std::move(doomed.back());
    doomed.pop_back();
    adopt(n);
  }
}

// Each frame holds an open container and the index of its next child; a comma goes before every
// child but the first, and an object member writes its key and ':' before its value.
std::string marshalJSONExact(const PgJson &value) {
  std::string out;
  struct Frame {
    const PgJson *node;
    std::size_t next;
  };
  std::vector<Frame> open;
  const PgJson *v = &value;
  while (true) {
    if (!isContainer(*v)) {
      appendScalar(out, *v);
    } else {
      out.push_back(v->kind == PgJson::Kind::Array ? '[' : '{');
      open.push_back({v, 0});
    }
    v = nullptr;
    while (!open.empty() && v == nullptr) {
      Frame &top = open.back();
      bool isArray = top.node->kind == PgJson::Kind::Array;
      std::size_t size = isArray ? top.node->items.size() : top.node->members.size();
      if (top.next == size) {
        out.push_back(isArray ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (top.next > 0) {
        out.push_back(',');
      }
      if (isArray) {
        v = &top.node->items[top.next];
      } else {
        const auto &member = top.node->members[top.next];
        appendJsonString(out, member.first);
        out.push_back(':');
        v = &member.second;
      }
      ++top.next;
    }
    // No open container asked for another value, so the root and all its descendants have been
    // written.
    if (v == nullptr) {
      return out;
    }
  }
}

std::string jsonFloatText(double f) {
  char buf[400];
  double a = std::fabs(f);
  // Zero is always written in fixed form; without a precision, to_chars gives the shortest text
  // that reads back to the same double.
  bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // e-07 reads better as e-7; positive exponents keep their sign and digits.
  std::size_t n = out.size();
  // Drops a single leading zero from a negative exponent, so 1e-7 prints as "1e-7" rather than
  // "1e-07"; 1e21 stays "1e+21".
  if (scientific && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

bool exactDecimalEqual(std::string_view a, std::string_view b) {
  Decimal x, y;
  // Text that is not a plain decimal number on either side makes the comparison false rather than
  // failing.
  if (!parseDecimal(a, x) || !parseDecimal(b, y)) {
    return false;
  }
  return x.negative == y.negative && x.digits == y.digits && x.exponent == y.exponent;
}

} // namespace vex
