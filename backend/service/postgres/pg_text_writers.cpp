#include "backend/service/postgres/pg_text_writers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/platform/civil_date.h"
#include "backend/platform/inet_text.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"
#include "backend/service/uuid_text.h"

namespace vex::pg {

namespace {

// Digits of v, zero-padded on the left to at least width. Every date and
// time cell passes here several times, so it stays clear of printf.
void appendPadded(std::string &out, std::uint64_t v, int width) {
  char buf[24];
  char *end = buf + sizeof buf;
  char *p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int n = static_cast<int>(end - p); n < width; ++n) {
    out.push_back('0');
  }
  out.append(p, end);
}

// Six fraction digits without their trailing zeros, after a point; nothing
// for a whole second.
void appendTrimmedFraction(std::string &out, std::int64_t micros) {
  if (micros == 0) {
    return;
  }
  std::string digits;
  appendPadded(digits, static_cast<std::uint64_t>(micros), 6);
  std::string_view f(digits);
  while (!f.empty() && f.back() == '0') {
    f.remove_suffix(1);
  }
  out.push_back('.');
  out.append(f);
}

// The wall clock of an instant in its own zone, with that zone's offset.
struct Wall {
  std::int64_t micros = 0; // since 2000-01-01 00:00 on that clock
  std::int64_t offset = 0; // seconds east of UTC
};

Wall wallOf(const Instant &in) {
  if (!in.local) {
    return {in.micros, 0};
  }
  std::time_t t =
      static_cast<std::time_t>(FloorDiv(in.micros, kMicrosPerSecond) + kUnixDaysAt2000 * 86400);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    return {in.micros, 0};
  }
  std::int64_t wall;
  if (__builtin_add_overflow(in.micros, static_cast<std::int64_t>(tm.tm_gmtoff) * kMicrosPerSecond,
                             &wall)) {
    return {in.micros, 0};
  }
  return {wall, tm.tm_gmtoff};
}

void appendYear(std::string &out, std::int64_t year) {
  if (year < 0) {
    out.push_back('-');
    appendPadded(out, static_cast<std::uint64_t>(-year), 4);
  } else {
    appendPadded(out, static_cast<std::uint64_t>(year), 4);
  }
}

// "YYYY-MM-DD" of a day counted from 2000-01-01.
} // namespace

void appendDay(std::string &out, std::int64_t days) {
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days + kUnixDaysAt2000, y, m, d);
  appendYear(out, y);
  out.push_back('-');
  appendPadded(out, m, 2);
  out.push_back('-');
  appendPadded(out, d, 2);
}

namespace {

// "YYYY-MM-DD" + sep + "HH:MM:SS" (+ ".ffffff" trimmed) of a wall clock.
void appendWall(std::string &out, std::int64_t micros, char sep) {
  std::int64_t days = FloorDiv(micros, kMicrosPerDay);
  std::int64_t rem = micros - days * kMicrosPerDay;
  appendDay(out, days);
  out.push_back(sep);
  appendPadded(out, static_cast<std::uint64_t>(rem / kMicrosPerHour), 2);
  out.push_back(':');
  appendPadded(out, static_cast<std::uint64_t>(rem / kMicrosPerMinute % 60), 2);
  out.push_back(':');
  appendPadded(out, static_cast<std::uint64_t>(rem / kMicrosPerSecond % 60), 2);
  appendTrimmedFraction(out, rem % kMicrosPerSecond);
}

// "+05:45", "-03:30"; seconds of the offset are dropped.
void appendOffset(std::string &out, std::int64_t seconds) {
  out.push_back(seconds < 0 ? '-' : '+');
  std::int64_t a = seconds < 0 ? -seconds : seconds;
  appendPadded(out, static_cast<std::uint64_t>(a / 3600), 2);
  out.push_back(':');
  appendPadded(out, static_cast<std::uint64_t>(a / 60 % 60), 2);
}

// A date as a UTC instant at midnight, with sep between date and time:
// "2024-01-31T00:00:00Z" ('T') or "2024-01-31 00:00:00" (' ').
std::string midnightText(const CivilDay &day, char sep) {
  std::string out;
  appendDay(out, day.days);
  out.push_back(sep);
  out += "00:00:00";
  if (sep == 'T') {
    out.push_back('Z');
  }
  return out;
}

} // namespace

std::string infinityText(const Infinity &inf) { return inf.negative ? "-infinity" : "infinity"; }

void appendTimestampText(std::string &out, const Instant &in, bool withOffset) {
  Wall w = wallOf(in);
  appendWall(out, w.micros, ' ');
  if (withOffset) {
    out.push_back(' ');
    appendOffset(out, w.offset);
  }
}

namespace {

std::string rfc3339Text(const Instant &in) {
  Wall w = wallOf(in);
  std::string out;
  appendWall(out, w.micros, 'T');
  if (w.offset == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, w.offset);
  }
  return out;
}

// Hours, minutes and seconds of a duration; hours are not wrapped at 24.
void appendClock(std::string &out, std::uint64_t micros) {
  appendPadded(out, micros / kMicrosPerHour, 2);
  out.push_back(':');
  appendPadded(out, micros / kMicrosPerMinute % 60, 2);
  out.push_back(':');
  appendPadded(out, micros / kMicrosPerSecond % 60, 2);
  std::uint64_t frac = micros % kMicrosPerSecond;
  if (frac != 0) {
    out.push_back('.');
    appendPadded(out, frac, 6);
  }
}

} // namespace

void appendTimeOfDayText(std::string &out, const TimeOfDay &t) {
  appendClock(out, static_cast<std::uint64_t>(t.micros));
}

void appendIntervalText(std::string &out, const Interval &iv) {
  const auto appendCount = [&out](std::int64_t n, std::string_view unit) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
    out.append(unit);
  };
  if (iv.months != 0) {
    appendCount(iv.months, " mon ");
  }
  if (iv.days != 0) {
    appendCount(iv.days, " day ");
  }
  std::uint64_t a = static_cast<std::uint64_t>(iv.micros);
  if (iv.micros < 0) {
    out.push_back('-');
    a = ~a + 1; // the magnitude, INT64_MIN included
  }
  appendClock(out, a);
}

namespace {

template <class T, class... A>
std::string textOf(void (*append)(std::string &, const T &, A...), const T &v, A... args) {
  std::string out;
  append(out, v, args...);
  return out;
}

} // namespace

std::string addressText(const NetPrefix &p) {
  char buf[64];
  if (!p.v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p.addr[0], p.addr[1], p.addr[2], p.addr[3]);
    return buf;
  }
  bool mapped = std::all_of(p.addr.begin(), p.addr.begin() + 10, [](auto b) { return b == 0; }) &&
                p.addr[10] == 0xff && p.addr[11] == 0xff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", p.addr[12], p.addr[13], p.addr[14],
                  p.addr[15]);
    return buf;
  }
  return IPv6Text(std::span<const std::uint8_t, 16>(p.addr.data(), 16));
}

std::string prefixText(const NetPrefix &p) { return addressText(p) + "/" + std::to_string(p.bits); }

std::string hwAddrText(const HwAddr &hw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < hw.bytes.size(); ++i) {
    if (i > 0) {
      out.push_back(':');
    }
    out.push_back(kHex[hw.bytes[i] >> 4]);
    out.push_back(kHex[hw.bytes[i] & 0x0f]);
  }
  return out;
}

std::string charText(const CharCode &c) {
  std::string out;
  AppendUTF8(out, c.code);
  return out;
}

namespace {

std::string nonFiniteText(double f) {
  return std::isnan(f) ? "NaN" : (f > 0 ? "Infinity" : "-Infinity");
}

// The shortest text that reads back to the same number: plain for decimal
// exponents from -4 to 5, else one digit, a point, the other digits and an
// exponent of at least two digits (1e+06, 1.5e-07).
template <class F> std::string shortestText(F f) {
  if (!std::isfinite(f)) {
    return nonFiniteText(f);
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  int exp = 0;
  std::string_view e = s.substr(s.find('e') + 1);
  std::from_chars(e.data() + (e[0] == '+' ? 1 : 0), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) {
    return std::string(s);
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string sixDecimals(double f) {
  if (!std::isfinite(f)) {
    return nonFiniteText(f);
  }
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%f", f);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The texts below are appended piece by piece: GCC 12 takes
// `"(" + std::string&&` for an overlapping copy (-Wrestrict), wrongly.

// formatVec2: "(x,y)" per point, joined by ",".
std::string formatVec2(const std::vector<double> &v, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i + 1 < to; i += 2) {
    if (i > from) {
      out.push_back(',');
    }
    out.push_back('(');
    out += sixDecimals(v[i]);
    out.push_back(',');
    out += sixDecimals(v[i + 1]);
    out.push_back(')');
  }
  return out;
}

// open, then inner, then close.
std::string enclosed(char open, std::string_view inner, char close) {
  std::string out(1, open);
  out += inner;
  out.push_back(close);
  return out;
}

} // namespace

std::string geometryText(const Geometry &g) {
  const auto &v = g.v;
  switch (g.kind) {
  case PgDecoder::Point:
    return formatVec2(v, 0, 2);
  case PgDecoder::Line: {
    std::string inner = sixDecimals(v[0]);
    inner.push_back(',');
    inner += sixDecimals(v[1]);
    inner.push_back(',');
    inner += sixDecimals(v[2]);
    return enclosed('{', inner, '}');
  }
  case PgDecoder::Lseg:
    return enclosed('[', formatVec2(v, 0, 4), ']');
  case PgDecoder::Box:
    return formatVec2(v, 0, 4);
  case PgDecoder::Path:
    return g.closed ? enclosed('(', formatVec2(v, 0, v.size()), ')')
                    : enclosed('[', formatVec2(v, 0, v.size()), ']');
  case PgDecoder::Polygon:
    return enclosed('(', formatVec2(v, 0, v.size()), ')');
  case PgDecoder::Circle: {
    std::string inner = formatVec2(v, 0, 2);
    inner.push_back(',');
    inner += sixDecimals(v[2]);
    return enclosed('<', inner, '>');
  }
  default:
    return {};
  }
}

namespace {

bool isNonFiniteNumeric(const std::string &t) {
  return t == "NaN" || t == "Infinity" || t == "-Infinity";
}

// numericArrayElem: six decimals when they are the exact value, the exact
// digits otherwise.
std::string numericArrayElem(const Numeric &n) {
  if (isNonFiniteNumeric(n.text)) {
    return n.text;
  }
  double f = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
  if (ec != std::errc{} || end != n.text.data() + n.text.size()) {
    return n.text;
  }
  std::string six = sixDecimals(f);
  return exactDecimalEqual(six, n.text) ? six : n.text;
}

// A text element the way array_out writes it, quoted only where an unquoted
// element would read differently: empty, NULL, or holding a quote,
// backslash, brace, comma or white space.
std::string pgQuotedElement(std::string_view s) {
  bool quote = s.empty();
  if (s.size() == 4 && AsciiLower(s) == "null") {
    quote = true;
  }
  for (char ch : s) {
    if (ch == '"' || ch == '\\' || ch == '{' || ch == '}' || ch == ',' || ch == ' ' || ch == '\t' ||
        ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    return std::string(s);
  }
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
    }
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string bytesAsText(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A text of any decoded value, for array elements and range bounds of kinds
// that have no rule of their own.
struct OwnText {
  std::string operator()(const Null &) const { return "NULL"; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(std::int64_t i) const { return std::to_string(i); }
  std::string operator()(float f) const { return shortestText(f); }
  std::string operator()(double f) const { return shortestText(f); }
  std::string operator()(const Text &t) const { return t.text; }
  std::string operator()(const Bytes &b) const { return bytesAsText(b); }
  std::string operator()(const Numeric &n) const { return n.text; }
  std::string operator()(const Uuid &u) const { return uuidToString(u.bytes); }
  std::string operator()(const CharCode &c) const { return charText(c); }
  std::string operator()(const Instant &i) const { return rfc3339Text(i); }
  std::string operator()(const CivilDay &d) const { return midnightText(d, 'T'); }
  std::string operator()(const Infinity &i) const { return infinityText(i); }
  std::string operator()(const Interval &i) const { return textOf(appendIntervalText, i); }
  std::string operator()(const TimeOfDay &t) const { return textOf(appendTimeOfDayText, t); }
  std::string operator()(const NetPrefix &p) const { return prefixText(p); }
  std::string operator()(const HwAddr &h) const { return hwAddrText(h); }
  std::string operator()(const BitString &b) const { return b.bits; }
  std::string operator()(const Geometry &g) const { return geometryText(g); }
  std::string operator()(const PgJson &j) const { return marshalJSONExact(j); }
  std::string operator()(const ArrayVal &a) const { return formatArray(a); }
  std::string operator()(const RangeVal &r) const { return formatRange(r); }
  std::string operator()(const MultiRangeVal &m) const {
    std::string out = "{";
    for (std::size_t i = 0; i < m.ranges.size(); ++i) {
      if (i > 0) {
        out.push_back(',');
      }
      out += formatRange(m.ranges[i]);
    }
    out.push_back('}');
    return out;
  }
};

} // namespace

std::string ownText(const Decoded &d) { return std::visit(OwnText{}, d.v); }

namespace {

// anyRangeBoundToString.
std::string anyRangeBoundToString(const Decoded &d) {
  if (const auto *n = std::get_if<Numeric>(&d.v)) {
    // The exact digits: a bound that passed through a double could move.
    return n->text;
  }
  if (const auto *i = std::get_if<Instant>(&d.v)) {
    return textOf(appendTimestampText, *i, false);
  }
  if (const auto *day = std::get_if<CivilDay>(&d.v)) {
    return midnightText(*day, ' ');
  }
  return ownText(d);
}

} // namespace

std::string formatRange(const RangeVal &r) {
  if (r.empty) {
    return "empty";
  }
  std::string out = r.lowerKind == BoundKind::Inclusive ? "[" : "(";
  if (r.lowerKind != BoundKind::Unbounded) {
    out += anyRangeBoundToString(r.bounds[0]);
  }
  out.push_back(',');
  if (r.upperKind != BoundKind::Unbounded) {
    out += anyRangeBoundToString(r.bounds[1]);
  }
  out += r.upperKind == BoundKind::Inclusive ? "]" : ")";
  return out;
}

namespace {

// formatArrayElem.
struct ArrayElemText {
  std::string operator()(const Null &) const { return "NULL"; }
  std::string operator()(const Uuid &u) const { return uuidToString(u.bytes); }
  std::string operator()(const Numeric &n) const { return numericArrayElem(n); }
  std::string operator()(const Instant &i) const { return QuotedText(rfc3339Text(i)); }
  std::string operator()(const CivilDay &d) const { return QuotedText(midnightText(d, 'T')); }
  std::string operator()(const Text &t) const { return pgQuotedElement(t.text); }
  std::string operator()(const CharCode &c) const { return pgQuotedElement(charText(c)); }
  std::string operator()(const Bytes &b) const { return QuotedText(bytesAsText(b)); }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(std::int64_t i) const { return std::to_string(i); }
  std::string operator()(float f) const { return shortestText(f); }
  std::string operator()(double f) const { return shortestText(f); }
  std::string operator()(const ArrayVal &a) const { return formatArray(a); }
  // Network prefixes, hardware addresses, infinity markers and the kinds
  // without a rule of their own: their text, in double quotes.
  template <class T> std::string operator()(const T &other) const {
    return QuotedText(OwnText{}(other));
  }
};

std::string formatArrayElem(const Decoded &d) { return std::visit(ArrayElemText{}, d.v); }

} // namespace

std::string formatArray(const ArrayVal &a) {
  std::string out = "{";
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += formatArrayElem(a.items[i]);
  }
  out.push_back('}');
  return out;
}

} // namespace vex::pg
