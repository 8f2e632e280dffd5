/*
 * Turns values that the server sent in text format into Decoded values. decodeAs picks a reader by
 * the resolved type's decoder, and most readers walk the text with a Cursor that only moves
 * forward. Each reader returns nullopt for any text it does not fully accept, never a partial
 * value. Arrays and ranges call decodeAs again for their elements and bounds with depth raised by
 * one, so kMaxNesting limits how deep nested values may go. writeArrayText reuses the array parser
 * to write the array back out as text instead of building a tree, and claims the growth of that
 * text from a RowMemory as it goes.
 */
#include "backend/service/postgres/pg_text_readers.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/platform/civil_date.h"
#include "backend/service/postgres/pg_text_writers.h"

namespace vex::pg {

namespace {

// A read position over a string_view. Every method that returns false leaves the text unread past
// the point where parsing stopped, and readers give up the whole value at that point rather than
// backing up.
class Cursor {
public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() == c && !done()) {
      ++i_;
      return true;
    }
    return false;
  }
  // A prefix match. A longer word that starts with a shorter one has to be tried first, or the
  // shorter one would leave the rest of it unread.
  bool eat(std::string_view word) {
    if (s_.substr(i_).starts_with(word)) {
      i_ += word.size();
      return true;
    }
    return false;
  }
  void skipSpace() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // At least minDigits decimal digits, at most 18 in all.
  bool digits(std::int64_t &out, std::size_t minDigits, std::size_t maxDigits = 18) {
    std::size_t start = i_;
    out = 0;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < maxDigits) {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
    }
    return i_ - start >= minDigits && (done() || s_[i_] < '0' || s_[i_] > '9');
  }
  // Fraction digits after a point, as microseconds.
  bool fraction(std::int64_t &micros) {
    micros = 0;
    std::size_t n = 0;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (n < 6) {
        micros = micros * 10 + (s_[i_] - '0');
      } else if (n == 6 || s_[i_] != '0') {
        return false; // finer than a microsecond: not a text this server writes
      }
      ++n;
      ++i_;
    }
    for (std::size_t k = n; k < 6; ++k) {
      micros *= 10;
    }
    return n > 0;
  }
  // The token runs up to the next ',', ')', ']', '>', '}' or space, and from_chars must use all of
  // it. On failure the position does not move.
  bool number(double &out) {
    std::size_t end = i_;
    while (end < s_.size() && s_[end] != ',' && s_[end] != ')' && s_[end] != ']' &&
           s_[end] != '>' && s_[end] != '}' && s_[end] != ' ') {
      ++end;
    }
    if (end == i_) {
      return false;
    }
    auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + end, out);
    if (ec != std::errc{} || p != s_.data() + end) {
      return false;
    }
    i_ = end;
    return true;
  }
  std::string_view rest() const { return s_.substr(i_); }

private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Only the exact lowercase words are accepted. The flag marks the negative one.
std::optional<Infinity> readInfinity(std::string_view s) {
  if (s == "infinity") {
    return Infinity{false};
  }
  if (s == "-infinity") {
    return Infinity{true};
  }
  return std::nullopt;
}

// "YYYY-MM-DD", the year as written (an " BC" after it is read by readEra).
bool readDate(Cursor &c, std::int64_t &year, unsigned &month, unsigned &day) {
  // The year takes 4 to 9 digits. Month and day are checked only against 1..12 and 1..31, so
  // "2023-02-31" passes this check.
  std::int64_t y, m, d;
  if (!c.digits(y, 4, 9) || !c.eat('-') || !c.digits(m, 2, 2) || !c.eat('-') ||
      !c.digits(d, 2, 2)) {
    return false;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) {
    return false;
  }
  year = y;
  month = static_cast<unsigned>(m);
  day = static_cast<unsigned>(d);
  return true;
}

// "HH:MM:SS[.ffffff]" as microseconds since midnight; hours may exceed 23
// only up to 24:00:00, which time and timestamps allow.
bool readClock(Cursor &c, std::int64_t &micros) {
  // Hours are not limited here. Only the final total, which must be no more than one whole day,
  // keeps them in range: "24:00:00" gives exactly kMicrosPerDay and passes, and "24:00:01" fails.
  // Seconds up to 60 are accepted.
  std::int64_t h, m, s, f = 0;
  if (!c.digits(h, 2, 2) || !c.eat(':') || !c.digits(m, 2, 2) || !c.eat(':') ||
      !c.digits(s, 2, 2)) {
    return false;
  }
  if (c.eat('.') && !c.fraction(f)) {
    return false;
  }
  if (m > 59 || s > 60) {
    return false;
  }
  micros = h * kMicrosPerHour + m * kMicrosPerMinute + s * kMicrosPerSecond + f;
  return micros <= kMicrosPerDay;
}

// "+HH", "+HH:MM" or "+HH:MM:SS" as seconds east of UTC.
bool readOffset(Cursor &c, std::int64_t &seconds) {
  // The minutes and seconds are optional, but each one needs two digits after its colon. The hours
  // are not checked against any range.
  bool negative;
  if (c.eat('+')) {
    negative = false;
  } else if (c.eat('-')) {
    negative = true;
  } else {
    return false;
  }
  std::int64_t h, m = 0, s = 0;
  if (!c.digits(h, 2, 2)) {
    return false;
  }
  if (c.eat(':') && !c.digits(m, 2, 2)) {
    return false;
  }
  if (c.eat(':') && !c.digits(s, 2, 2)) {
    return false;
  }
  seconds = h * 3600 + m * 60 + s;
  if (negative) {
    seconds = -seconds;
  }
  return true;
}

// Turns the written year into a signed year with no year zero between eras: "0001 BC" becomes 0
// and "0044 BC" becomes -43. The era has to end the text.
bool readEra(Cursor &c, std::int64_t &year) {
  if (c.eat(" BC")) {
    year = 1 - year;
  }
  return c.done();
}

// Whole days as CivilDay, counted from the day that kUnixDaysAt2000 names in DaysFromCivil's
// count.
std::optional<Decoded> readDateValue(std::string_view s) {
  if (auto inf = readInfinity(s)) {
    return Decoded{*inf};
  }
  Cursor c(s);
  std::int64_t y;
  unsigned m, d;
  if (!readDate(c, y, m, d) || !readEra(c, y)) {
    return std::nullopt;
  }
  return Decoded{CivilDay{DaysFromCivil(y, m, d) - kUnixDaysAt2000}};
}

// The server writes the offset before any " BC", so the parts are read in this order: date, space,
// clock, offset when withZone, then era.
std::optional<Decoded> readTimestampValue(std::string_view s, bool withZone) {
  if (auto inf = readInfinity(s)) {
    return Decoded{*inf};
  }
  Cursor c(s);
  std::int64_t y, clock, offset = 0;
  unsigned m, d;
  if (!readDate(c, y, m, d) || !c.eat(' ') || !readClock(c, clock)) {
    return std::nullopt;
  }
  if (withZone && !readOffset(c, offset)) {
    return std::nullopt;
  }
  if (!readEra(c, y)) {
    return std::nullopt;
  }
  // The offset is subtracted so that the result is in UTC: "01:00:00+01" gives a clock of
  // 3600000000 microseconds minus 3600 * 1000000, which is midnight of the same day. Each step is
  // checked for overflow, because a nine-digit year times kMicrosPerDay can pass the int64 range.
  std::int64_t days = DaysFromCivil(y, m, d) - kUnixDaysAt2000;
  std::int64_t micros;
  if (__builtin_mul_overflow(days, kMicrosPerDay, &micros) ||
      __builtin_add_overflow(micros, clock, &micros) ||
      __builtin_sub_overflow(micros, offset * kMicrosPerSecond, &micros)) {
    return std::nullopt;
  }
  return Decoded{Instant{micros, withZone}};
}

std::optional<Decoded> readTimeValue(std::string_view s) {
  Cursor c(s);
  std::int64_t micros;
  if (!readClock(c, micros) || !c.done()) {
    return std::nullopt;
  }
  return Decoded{TimeOfDay{micros}};
}

// IntervalStyle postgres: "1 year 2 mons -3 days +04:05:06.789", "-00:01:30",
// "00:00:00". Years fold into months, as the server stores them.
std::optional<Decoded> readIntervalValue(std::string_view s) {
  // A loop over tokens separated by single spaces. A sign belongs to one token only, and a token
  // that holds a colon is the clock part.
  Interval iv;
  Cursor c(s);
  bool any = false;
  bool sawClock = false;
  while (!c.done()) {
    if (any && !c.eat(' ')) {
      return std::nullopt;
    }
    if (sawClock) {
      return std::nullopt; // the clock part comes last
    }
    any = true;
    bool negative = c.eat('-');
    if (!negative) {
      c.eat('+');
    }
    // Only the text up to the next space is looked at to decide whether this token is a clock. A
    // number followed by a unit word has no colon.
    std::string_view rest = c.rest();
    std::size_t tokenEnd = rest.find(' ');
    std::string_view token = rest.substr(0, tokenEnd);
    if (token.find(':') != std::string_view::npos) {
      // The hours here take any number of digits, up to 18, because an interval's clock can run
      // past 24 hours. The sign applies to the whole clock: "-00:01:30" gives -90000000.
      std::int64_t h, m, sec, f = 0;
      if (!c.digits(h, 1) || !c.eat(':') || !c.digits(m, 2, 2) || !c.eat(':') ||
          !c.digits(sec, 2, 2)) {
        return std::nullopt;
      }
      if (c.eat('.') && !c.fraction(f)) {
        return std::nullopt;
      }
      std::int64_t micros;
      if (__builtin_mul_overflow(h, kMicrosPerHour, &micros) ||
          __builtin_add_overflow(micros, m * kMicrosPerMinute + sec * kMicrosPerSecond + f,
                                 &micros)) {
        return std::nullopt;
      }
      iv.micros = negative ? -micros : micros;
      sawClock = true;
      continue;
    }
    // For "1 year 2 mons -3 days +04:05:06.789" this gives months 12 + 2 = 14, days -3 and micros
    // 14706789000. The plural unit words are tried before the singular ones, because eat only
    // matches a prefix.
    std::int64_t n;
    if (!c.digits(n, 1) || !c.eat(' ')) {
      return std::nullopt;
    }
    if (negative) {
      n = -n;
    }
    if (c.eat("years") || c.eat("year")) {
      if (__builtin_mul_overflow(n, 12, &n) || __builtin_add_overflow(iv.months, n, &iv.months)) {
        return std::nullopt;
      }
    } else if (c.eat("mons") || c.eat("mon")) {
      if (__builtin_add_overflow(iv.months, n, &iv.months)) {
        return std::nullopt;
      }
    } else if (c.eat("days") || c.eat("day")) {
      if (__builtin_add_overflow(iv.days, n, &iv.days)) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    // Keeps a unit from running on into other letters: "3 dayz" leaves "z" and fails.
    if (!c.done() && c.peek() != ' ') {
      return std::nullopt;
    }
  }
  // An empty text has no token and is refused, while "00:00:00" yields a zero interval.
  if (!any) {
    return std::nullopt;
  }
  return Decoded{iv};
}

std::optional<Decoded> readInetValue(std::string_view s) {
  // The address goes to inet_pton without the "/bits" suffix. A colon anywhere in it selects IPv6.
  std::size_t slash = s.find('/');
  std::string addr(s.substr(0, slash));
  NetPrefix p;
  if (addr.find(':') != std::string::npos) {
    p.v6 = true;
    if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) != 1) {
      return std::nullopt;
    }
  } else if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) != 1) {
    return std::nullopt;
  }
  // With no suffix, the prefix covers the whole address: 32 bits, or 128 for IPv6. A suffix must
  // be all digits and fit within that width.
  int full = p.v6 ? 128 : 32;
  p.bits = full;
  if (slash != std::string_view::npos) {
    std::string_view bits = s.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), p.bits);
    if (ec != std::errc{} || end != bits.data() + bits.size() || p.bits < 0 || p.bits > full) {
      return std::nullopt;
    }
  }
  return Decoded{p};
}

// Reads two hex digits per byte, with a colon before every byte after the first.
// "08:00:2b:01:02:03" gives 6 bytes, and only 6 or 8 bytes are accepted.
std::optional<Decoded> readMacaddrValue(std::string_view s) {
  HwAddr hw;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!hw.bytes.empty()) {
      if (s[i] != ':') {
        return std::nullopt;
      }
      ++i;
    }
    if (i + 2 > s.size()) {
      return std::nullopt;
    }
    std::uint8_t b = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    if (ec != std::errc{} || end != s.data() + i + 2) {
      return std::nullopt;
    }
    hw.bytes.push_back(b);
    i += 2;
  }
  if (hw.bytes.size() != 6 && hw.bytes.size() != 8) {
    return std::nullopt;
  }
  return Decoded{std::move(hw)};
}

// Hyphens are skipped only at positions 8, 13, 18 and 23 of a 36-character text. A text of 32 bare
// hex digits is also accepted, and any other layout fails on the hyphen or on the count.
std::optional<Decoded> readUuidValue(std::string_view s) {
  Uuid u;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23) && s.size() == 36) {
      continue;
    }
    if (n >= 32) {
      return std::nullopt;
    }
    int h;
    char c = s[i];
    if (c >= '0' && c <= '9') {
      h = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      h = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      h = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Even-numbered digits shift in as the high nibble of byte n / 2, and the odd-numbered digit
    // that follows fills the low nibble.
    u.bytes[n / 2] = static_cast<std::uint8_t>((u.bytes[n / 2] << 4) | h);
    ++n;
  }
  if (n != 32) {
    return std::nullopt;
  }
  return Decoded{u};
}

// bytea in hex ("\x6869") or, should a session still use it, escape format.
std::optional<Decoded> readByteaValue(std::string_view s) {
  if (s.starts_with("\\x")) {
    Result<Bytes> b = HexDecode(s.substr(2));
    if (!b.ok()) {
      return std::nullopt;
    }
    return Decoded{std::move(b).value()};
  }
  // Escape format: a doubled backslash stands for one backslash, and a backslash followed by three
  // octal digits stands for one byte. "\\134" gives byte 92, and "\\400" (256) is refused.
  Bytes out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(static_cast<std::uint8_t>(s[i]));
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    int v = 0;
    for (std::size_t k = i + 1; k <= i + 3; ++k) {
      if (k >= s.size() || s[k] < '0' || s[k] > '7') {
        return std::nullopt;
      }
      v = v * 8 + (s[k] - '0');
    }
    if (v > 255) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(v));
    i += 3;
  }
  return Decoded{std::move(out)};
}

// "char": one byte, written by the server as itself, as "\ooo" when its high
// bit is set, or as the empty text for the zero byte.
std::optional<Decoded> readCharValue(std::string_view s) {
  // The empty text maps to byte 0, as written above. A four-character "\\ooo" above 255 falls
  // through and fails.
  if (s.empty()) {
    return Decoded{CharCode{0}};
  }
  if (s.size() == 1) {
    return Decoded{CharCode{static_cast<std::uint8_t>(s[0])}};
  }
  if (s.size() == 4 && s[0] == '\\') {
    int v = 0;
    for (std::size_t k = 1; k < 4; ++k) {
      if (s[k] < '0' || s[k] > '7') {
        return std::nullopt;
      }
      v = v * 8 + (s[k] - '0');
    }
    if (v <= 255) {
      return Decoded{CharCode{static_cast<std::uint8_t>(v)}};
    }
  }
  return std::nullopt;
}

// Accepts an optional minus sign, at least one digit, then an optional point with at least one
// digit after it: "-1.50" passes, while ".5", "1." and "1e5" fail.
bool plainDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    ++i;
  }
  std::size_t intDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++intDigits;
  }
  if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++frac;
    }
    if (frac == 0) {
      return false;
    }
  }
  return i == s.size();
}

std::optional<Decoded> readNumericValue(std::string_view s) {
  // The value stays as text, so that no digits are lost to a binary type.
  if (s == "NaN" || s == "Infinity" || s == "-Infinity" || plainDecimal(s)) {
    return Decoded{Numeric{std::string(s)}};
  }
  return std::nullopt;
}

// Every character must be '0' or '1'. The empty text passes, as a bit string of length zero.
std::optional<Decoded> readBitsValue(std::string_view s) {
  for (char c : s) {
    if (c != '0' && c != '1') {
      return std::nullopt;
    }
  }
  return Decoded{BitString{std::string(s)}};
}

// Appends x then y. The geometry readers below build their coordinate lists in this order.
bool readPoint(Cursor &c, std::vector<double> &v) {
  double x, y;
  if (!c.eat('(') || !c.number(x) || !c.eat(',') || !c.number(y) || !c.eat(')')) {
    return false;
  }
  v.push_back(x);
  v.push_back(y);
  return true;
}

bool readPoints(Cursor &c, std::vector<double> &v) {
  do {
    if (!readPoint(c, v)) {
      return false;
    }
  } while (c.eat(','));
  return true;
}

// Each kind fixes the shape of its text: point "(x,y)", line "{a,b,c}", lseg "[(x1,y1),(x2,y2)]",
// box "(x1,y1),(x2,y2)", path "[...]" when open or "(...)" when closed, polygon "(...)", and
// circle "<(x,y),r>" with r pushed after the centre.
std::optional<Decoded> readGeometryValue(PgDecoder kind, std::string_view s) {
  Cursor c(s);
  Geometry g;
  g.kind = kind;
  bool ok = false;
  switch (kind) {
  case PgDecoder::Point:
    ok = readPoint(c, g.v);
    break;
  case PgDecoder::Line: {
    double a = 0, b = 0, cc = 0;
    ok = c.eat('{') && c.number(a) && c.eat(',') && c.number(b) && c.eat(',') && c.number(cc) &&
         c.eat('}');
    g.v = {a, b, cc};
    break;
  }
  case PgDecoder::Lseg:
    ok = c.eat('[') && readPoint(c, g.v) && c.eat(',') && readPoint(c, g.v) && c.eat(']');
    break;
  case PgDecoder::Box:
    ok = readPoint(c, g.v) && c.eat(',') && readPoint(c, g.v);
    break;
  case PgDecoder::Path:
    if (c.eat('[')) {
      ok = readPoints(c, g.v) && c.eat(']');
    } else {
      g.closed = true;
      ok = c.eat('(') && readPoints(c, g.v) && c.eat(')');
    }
    break;
  case PgDecoder::Polygon:
    g.closed = true;
    ok = c.eat('(') && readPoints(c, g.v) && c.eat(')');
    break;
  case PgDecoder::Circle: {
    double r = 0;
    ok = c.eat('<') && readPoint(c, g.v) && c.eat(',') && c.number(r) && c.eat('>');
    g.v.push_back(r);
    break;
  }
  default:
    break;
  }
  // A decoder that is not a geometry kind leaves ok false. Text left over after the shape also
  // fails.
  if (!ok || !c.done()) {
    return std::nullopt;
  }
  return Decoded{std::move(g)};
}

std::optional<Decoded> readJsonValue(std::string_view s) {
  // The text is parsed by unmarshalJSONExact, then passed through floatsWhereExact before it is
  // returned.
  Result<PgJson> j = unmarshalJSONExact(s);
  if (!j.ok()) {
    return std::nullopt;
  }
  floatsWhereExact(*j);
  return Decoded{std::move(j).value()};
}

// The whole text must parse, so trailing characters such as "12x" fail. Every Int decoder reads
// into an int64 whatever the column's width.
template <class T> std::optional<Decoded> readNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return Decoded{v};
}

// Array text as array_out writes it: an optional "[lo:hi]=" decoration, then
// braces per dimension, elements separated by the element type's delimiter,
// double quotes around elements that need them, backslashes before quotes and
// backslashes inside, and an unquoted NULL for a null element.
class ArrayReader {
public:
  // The element type is resolved from the array's elemOid once, for all elements. The delimiter
  // comes from the array type, and depth is the caller's.
  ArrayReader(std::string_view s, const Resolved &array, const PgTypeCache &types, int depth)
      : c_(s), delim_(array.delimiter), elem_(resolveType(array.elemOid, types)), types_(types),
        depth_(depth) {}

  std::optional<Decoded> read() {
    ArrayVal top;
    // read() never sets text_, so put writes nothing in this mode.
    if (!decoration() || !level(&top, 0) || !c_.done()) {
      return std::nullopt;
    }
    return Decoded{std::move(top)};
  }

  // The text of the array into out instead of a tree.
  ArrayTextOutcome write(std::string &out, RowMemory *memory) {
    text_ = &out;
    memory_ = memory;
    // Only what this call appends after the current end of out is claimed from memory.
    claimedFrom_ = out.size();
    if (!decoration() || !level(nullptr, 0) || !c_.done()) {
      // A claim that failed partway reports TooLarge. Any other parse failure reports Unread, and
      // out may already hold part of the text.
      return tooLarge_ ? ArrayTextOutcome::TooLarge : ArrayTextOutcome::Unread;
    }
    return claim() ? ArrayTextOutcome::Written : ArrayTextOutcome::TooLarge;
  }

private:
  // Skips a dimension decoration such as "[1:3]=" without checking it. A '[' with no '=' after it
  // fails.
  bool decoration() {
    if (c_.peek() == '[') {
      while (!c_.done() && c_.peek() != '=') {
        c_.eat(c_.peek());
      }
      return c_.eat('=');
    }
    return true;
  }

  // Claims what the text grew by since the last claim, in steps, so that a
  // claim is not made for every element.
  bool claim() {
    // Without a memory there is nothing to claim, and nothing new since the last claim needs no
    // call.
    if (memory_ == nullptr || text_->size() == claimedFrom_) {
      return true;
    }
    if (!memory_->Claim(text_->size() - claimedFrom_).ok()) {
      tooLarge_ = true;
      return false;
    }
    claimedFrom_ = text_->size();
    return true;
  }

  void put(char ch) {
    if (text_ != nullptr) {
      text_->push_back(ch);
    }
  }

  // One dimension, into tree or, without one, into text_.
  bool level(ArrayVal *tree, int dim) {
    // dim counts from 0, so at most seven levels of braces are read. In text mode the braces are
    // copied out as they are read.
    if (dim > 6 || !c_.eat('{')) {
      return false;
    }
    put('{');
    c_.skipSpace();
    if (c_.eat('}')) {
      put('}');
      return true;
    }
    for (bool first = true;; first = false) {
      c_.skipSpace();
      if (!first) {
        // The written text always uses ',' between elements, whatever delim_ is.
        put(',');
      }
      if (c_.peek() == '{') {
        if (tree == nullptr) {
          if (!level(nullptr, dim + 1)) {
            return false;
          }
        } else {
          ArrayVal sub;
          if (!level(&sub, dim + 1)) {
            return false;
          }
          tree->items.push_back(Decoded{std::move(sub)});
        }
      } else {
        std::optional<Decoded> e = element();
        if (!e) {
          return false;
        }
        if (tree != nullptr) {
          tree->items.push_back(std::move(*e));
        } else {
          appendArrayElem(*text_, *e);
          // Claims once the unclaimed growth reaches kClaimStep (65536 bytes). write() claims
          // whatever is left at the end.
          if (text_->size() - claimedFrom_ >= kClaimStep && !claim()) {
            return false;
          }
        }
      }
      c_.skipSpace();
      if (c_.eat(delim_)) {
        continue;
      }
      if (!c_.eat('}')) {
        return false;
      }
      put('}');
      return true;
    }
  }

  std::optional<Decoded> element() {
    // One buffer for every element of the array: an element is decoded
    // before the next one is read.
    std::string &text = elemText_;
    text.clear();
    // A quoted element keeps each character after a backslash literally. A quoted "NULL" is
    // decoded as the text, not as a null.
    if (c_.eat('"')) {
      while (true) {
        if (c_.done()) {
          return std::nullopt;
        }
        char ch = c_.peek();
        c_.eat(ch);
        if (ch == '"') {
          break;
        }
        if (ch == '\\') {
          if (c_.done()) {
            return std::nullopt;
          }
          ch = c_.peek();
          c_.eat(ch);
        }
        text.push_back(ch);
      }
      return decodeAs(elem_, text, types_, depth_ + 1);
    }
    // An unquoted element ends at the delimiter or '}'. A bare '"' or '{' inside it makes the
    // array unreadable.
    bool escaped = false;
    std::size_t keep = 0; // length up to the last escaped character
    while (!c_.done() && c_.peek() != delim_ && c_.peek() != '}') {
      char ch = c_.peek();
      c_.eat(ch);
      if (ch == '"' || ch == '{') {
        return std::nullopt;
      }
      if (ch == '\\') {
        if (c_.done()) {
          return std::nullopt;
        }
        ch = c_.peek();
        c_.eat(ch);
        escaped = true;
        text.push_back(ch);
        keep = text.size();
        continue;
      }
      text.push_back(ch);
    }
    // Trailing white space is trimmed, but never below keep, so an escaped space at the end
    // survives.
    while (text.size() > keep && (text.back() == ' ' || text.back() == '\t' ||
                                  text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    if (text.empty()) {
      return std::nullopt;
    }
    // NULL matches in any letter case, and only when no character of it was escaped.
    if (!escaped && text.size() == 4 && (text[0] == 'N' || text[0] == 'n') &&
        (text[1] == 'U' || text[1] == 'u') && (text[2] == 'L' || text[2] == 'l') &&
        (text[3] == 'L' || text[3] == 'l')) {
      return Decoded{Null{}};
    }
    return decodeAs(elem_, text, types_, depth_ + 1);
  }

  static constexpr std::size_t kClaimStep = std::size_t{64} << 10;

  Cursor c_;
  char delim_;
  Resolved elem_;
  const PgTypeCache &types_;
  int depth_;
  std::string elemText_;
  std::string *text_ = nullptr;
  RowMemory *memory_ = nullptr;
  std::size_t claimedFrom_ = 0;
  bool tooLarge_ = false;
};

// Range text as range_out writes it: "empty", or a bracket, the bounds (empty
// for an unbounded side, double quotes around a bound that needs them, with
// quotes doubled and backslashes escaping inside), and a bracket.
class RangeReader {
public:
  // Holds the caller's cursor by reference, so a multirange reads its ranges one after another
  // from the same position.
  RangeReader(Cursor &c, const Resolved &sub, const PgTypeCache &types, int depth)
      : c_(c), sub_(sub), types_(types), depth_(depth) {}

  bool read(RangeVal &out) {
    // Either "empty" alone, or an opening bracket, two bounds separated by a comma and a closing
    // bracket. "[1,10)" gives an Inclusive lower bound and an Exclusive upper one, and "(,5]"
    // gives an Unbounded lower side.
    if (c_.eat("empty")) {
      out.empty = true;
      return true;
    }
    bool lowerInclusive;
    if (c_.eat('[')) {
      lowerInclusive = true;
    } else if (c_.eat('(')) {
      lowerInclusive = false;
    } else {
      return false;
    }
    out.bounds.resize(2);
    bool hasLower, hasUpper;
    if (!bound(hasLower, out.bounds[0]) || !c_.eat(',') || !bound(hasUpper, out.bounds[1])) {
      return false;
    }
    bool upperInclusive;
    if (c_.eat(']')) {
      upperInclusive = true;
    } else if (c_.eat(')')) {
      upperInclusive = false;
    } else {
      return false;
    }
    out.lowerKind = !hasLower ? BoundKind::Unbounded
                              : (lowerInclusive ? BoundKind::Inclusive : BoundKind::Exclusive);
    out.upperKind = !hasUpper ? BoundKind::Unbounded
                              : (upperInclusive ? BoundKind::Inclusive : BoundKind::Exclusive);
    return true;
  }

private:
  // An empty bound is unbounded. Otherwise the characters up to an unquoted ',', ')' or ']' form
  // the bound's text: quotes are dropped, a doubled quote inside them gives one quote, and a
  // backslash takes the next character literally.
  bool bound(bool &bounded, Decoded &value) {
    char ch = c_.peek();
    if (c_.done() || ch == ',' || ch == ')' || ch == ']') {
      bounded = false;
      return true;
    }
    std::string text;
    bool inQuote = false;
    while (inQuote || !(c_.peek() == ',' || c_.peek() == ')' || c_.peek() == ']')) {
      if (c_.done()) {
        return false;
      }
      ch = c_.peek();
      c_.eat(ch);
      if (ch == '\\') {
        if (c_.done()) {
          return false;
        }
        ch = c_.peek();
        c_.eat(ch);
        text.push_back(ch);
      } else if (ch == '"') {
        if (!inQuote) {
          inQuote = true;
        } else if (!c_.done() && c_.peek() == '"') {
          c_.eat('"');
          text.push_back('"');
        } else {
          inQuote = false;
        }
      } else {
        text.push_back(ch);
      }
    }
    std::optional<Decoded> d = decodeAs(sub_, text, types_, depth_ + 1);
    if (!d) {
      return false;
    }
    value = std::move(*d);
    bounded = true;
    return true;
  }

  Cursor &c_;
  const Resolved &sub_;
  const PgTypeCache &types_;
  int depth_;
};

std::optional<Decoded> readRangeValue(std::string_view s, const Resolved &range,
                                      const PgTypeCache &types, int depth) {
  // Resolves the subtype from the range's elemOid. That local value outlives every RangeReader
  // that refers to it below.
  Resolved sub = resolveType(range.elemOid, types);
  Cursor c(s);
  if (c.eat('{')) {
    // A multirange: ranges separated by commas inside braces.
    MultiRangeVal mr;
    c.skipSpace();
    // "{}" is an empty multirange. Otherwise ranges separated by commas are read until the closing
    // brace, with white space allowed around each range.
    if (!c.eat('}')) {
      while (true) {
        c.skipSpace();
        RangeVal r;
        RangeReader reader(c, sub, types, depth);
        if (!reader.read(r)) {
          return std::nullopt;
        }
        mr.ranges.push_back(std::move(r));
        c.skipSpace();
        if (c.eat(',')) {
          continue;
        }
        if (!c.eat('}')) {
          return std::nullopt;
        }
        break;
      }
    }
    if (!c.done()) {
      return std::nullopt;
    }
    return Decoded{std::move(mr)};
  }
  RangeVal r;
  RangeReader reader(c, sub, types, depth);
  if (!reader.read(r) || !c.done()) {
    return std::nullopt;
  }
  return Decoded{std::move(r)};
}

} // namespace

ArrayTextOutcome writeArrayText(const Resolved &type, std::string_view text,
                                const PgTypeCache &types, std::string &out, RowMemory *memory) {
  // Arrays written at the top level start at depth 0.
  return ArrayReader(text, type, types, 0).write(out, memory);
}

std::optional<Decoded> decodeAs(const Resolved &type, std::string_view text,
                                const PgTypeCache &types, int depth) {
  // Reached with depth raised by one for each array element or range bound, so this check stops
  // nesting deeper than kMaxNesting.
  if (depth > kMaxNesting) {
    return std::nullopt;
  }
  switch (type.decoder) {
  case PgDecoder::Text:
    return Decoded{Text{std::string(text)}};
  case PgDecoder::Bool:
    // Only the exact words "t", "true", "f" and "false" count as booleans.
    if (text == "t" || text == "true") {
      return Decoded{true};
    }
    if (text == "f" || text == "false") {
      return Decoded{false};
    }
    return std::nullopt;
  case PgDecoder::Int:
    return readNumber<std::int64_t>(text);
  case PgDecoder::Float4:
    return readNumber<float>(text);
  case PgDecoder::Float8:
    return readNumber<double>(text);
  case PgDecoder::Numeric:
    return readNumericValue(text);
  case PgDecoder::Bytea:
    return readByteaValue(text);
  case PgDecoder::Char:
    return readCharValue(text);
  case PgDecoder::Uuid:
    return readUuidValue(text);
  case PgDecoder::Json:
    return readJsonValue(text);
  case PgDecoder::Date:
    return readDateValue(text);
  case PgDecoder::Time:
    return readTimeValue(text);
  case PgDecoder::Timestamp:
    return readTimestampValue(text, false);
  case PgDecoder::Timestamptz:
    return readTimestampValue(text, true);
  case PgDecoder::Interval:
    return readIntervalValue(text);
  case PgDecoder::Inet:
    return readInetValue(text);
  case PgDecoder::Macaddr:
    return readMacaddrValue(text);
  case PgDecoder::Bits:
    return readBitsValue(text);
  case PgDecoder::Point:
  case PgDecoder::Line:
  case PgDecoder::Lseg:
  case PgDecoder::Box:
  case PgDecoder::Path:
  case PgDecoder::Polygon:
  case PgDecoder::Circle:
    return readGeometryValue(type.decoder, text);
  case PgDecoder::Array:
    return ArrayReader(text, type, types, depth).read();
  case PgDecoder::Range:
    return readRangeValue(text, type, types, depth);
  }
  // A decoder value that no case handles gives nullopt.
  return std::nullopt;
}

} // namespace vex::pg
