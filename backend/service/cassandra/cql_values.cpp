/*
 * Turns CQL native-protocol value bytes into cell Values, CQL literal text and plain text, and CQL
 * types into type names and column types. cqlCell::decode and cqlWireValue both go through
 * wireValueInto, which renders common scalars in place and hands the rest to cqlPlainText or
 * cqlLiteral. cqlLiteral recurses through collections, UDTs, tuples and vectors via appendLiteral,
 * writing each nested element as a literal and each absent one as null. Each decoder checks its
 * byte count first and fails with a message naming the size it got.
 */
#include "backend/service/cassandra/cql_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/multiprecision/cpp_int.hpp>

#include "backend/platform/civil_date.h"
#include "backend/platform/inet_text.h"
#include "backend/platform/number_text.h"
#include "backend/service/uuid_text.h"

namespace vex {

namespace {

using cql::Type;
using cql::TypeCode;
using BigNum = boost::multiprecision::cpp_int;

constexpr std::int64_t kMaxSafeInteger = 9007199254740991; // 2^53 - 1

// Indexed by the numeric type code and read by cqlTypeName only for codes 1 to 21, so entry 0 is
// never used.
constexpr std::array<std::string_view, 22> cqlTypeNames = {
    "",      "ascii", "bigint", "blob",      "boolean", "counter", "decimal", "double",
    "float", "int",   "text",   "timestamp", "uuid",    "text",    "varint",  "timeuuid",
    "inet",  "date",  "time",   "smallint",  "tinyint", "duration"};

constexpr char kEndOfCollection[] = "unexpected end of a collection";
constexpr char kEndOfVector[] = "unexpected end of a vector";
constexpr char kEndOfVint[] = "unexpected end of a variable-length integer";

// For example, sizeError("float", 3) gives the message unexpected float of 3 bytes.
Error sizeError(std::string_view what, std::size_t n) {
  std::string m = "unexpected ";
  m += what;
  m += " of ";
  m += std::to_string(n);
  m += " bytes";
  return Error(std::move(m));
}

Error unreadable(const Type &t) { return Error("cannot read a value of type " + cql::TypeText(t)); }

std::string_view asText(CQLBytes b) { return {reinterpret_cast<const char *>(b.data()), b.size()}; }

// Reads n bytes most significant first; n must be at most 8, or the high bytes shift out of the
// result.
std::uint64_t bigEndian(const std::uint8_t *p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = v << 8 | p[i];
  }
  return v;
}

// Up to 8 bytes of two's complement, sign-extended.
std::int64_t signedBigEndian(CQLBytes b) {
  // Empty bytes read as 0. Example: {0xFF, 0x38} reads 0xFF38 = 65336; the top bit is set, so the
  // six higher bytes are filled with ones and the result is -200. Eight-byte values need no
  // extension.
  if (b.empty()) {
    return 0;
  }
  std::uint64_t v = bigEndian(b.data(), b.size());
  if (b.size() < 8 && (b[0] & 0x80) != 0) {
    v |= ~std::uint64_t{0} << (8 * b.size());
  }
  return static_cast<std::int64_t>(v);
}

bool fixedIntSize(std::size_t n) { return n == 1 || n == 2 || n == 4 || n == 8; }

// Accepts 1, 2, 4 or 8 bytes for any integer type, whatever width the column declares.
Result<std::int64_t> cqlFixedInt(CQLBytes b) {
  if (!fixedIntSize(b.size())) {
    return sizeError("integer", b.size());
  }
  return signedBigEndian(b);
}

// Unbounded two's complement: the bytes are read as unsigned, and 2^(8n) is subtracted when the
// top bit is set. So {0x80, 0x00} gives 32768 - 65536 = -32768, and empty bytes give 0.
BigNum cqlSignedBig(CQLBytes b) {
  BigNum v;
  if (b.empty()) {
    return v;
  }
  boost::multiprecision::import_bits(v, b.begin(), b.end(), 8, true);
  if ((b[0] & 0x80) != 0) {
    v -= BigNum(1) << (8 * b.size());
  }
  return v;
}

void appendInt(std::string &out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string intText(std::int64_t v) {
  std::string s;
  appendInt(s, v);
  return s;
}

// Integers outside ±(2^53 - 1), the range a double holds exactly, are passed as decimal text
// rather than as numbers.
Value jsSafeInteger(std::int64_t v) {
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) {
    return Value(v);
  }
  return Value(intText(v));
}

Value jsSafeInteger(const BigNum &v) {
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) {
    return Value(v.convert_to<std::int64_t>());
  }
  return Value(v.str());
}

// The varint's decimal text, with no bound on its size.
std::string varintText(CQLBytes b) {
  // Up to 8 bytes fit an int64, which skips the big-number path.
  if (b.size() <= 8) {
    return intText(signedBigEndian(b));
  }
  return cqlSignedBig(b).str();
}

Value varintCell(CQLBytes b) {
  if (b.size() <= 8) {
    return jsSafeInteger(signedBigEndian(b));
  }
  return jsSafeInteger(cqlSignedBig(b));
}

// Lower-case hex after 0x, so {0xAB, 0x01} gives 0xab01. The buffer starts filled with '0', which
// supplies the leading zero.
std::string blobText(CQLBytes b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 + 2 * b.size(), '0');
  out[1] = 'x';
  char *p = out.data() + 2;
  for (std::uint8_t c : b) {
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 0xF];
  }
  return out;
}

// digits: the unscaled value's decimal digits without sign. Each form is
// sized first and filled in place: decimals are a column type of their own in
// most tables, so this runs once per cell.
std::string cqlDecimalText(std::int64_t scale, bool negative, std::string_view digits) {
  const auto put = [](char *p, std::string_view d) {
    for (char c : d) {
      *p++ = c;
    }
  };
  // Zero ignores the sign: scale 3 gives 0.000, and any scale of 0 or below gives 0.
  if (digits == "0" && scale >= -1024 && scale <= 1024) {
    if (scale <= 0) {
      return "0";
    }
    std::string out(static_cast<std::size_t>(scale) + 2, '0');
    out[1] = '.';
    return out;
  }
  const std::size_t sign = negative ? 1 : 0;
  // Scales beyond ±1024 use exponent form instead of padding with more than 1024 zeros. Digits 5
  // with scale 2000 give 5E-2000, and zero at such a scale gives 0E-2000.
  if (scale < -1024 || scale > 1024) {
    std::string out(negative ? "-" : "");
    out += digits;
    out.push_back('E');
    appendInt(out, -scale);
    return out;
  }
  const std::size_t nd = digits.size();
  std::string out;
  // Three layouts. A scale of 0 or below appends zeros (12 with -3 gives 12000). A scale smaller
  // than the digit count places the point inside (12345 with 2 gives 123.45). Otherwise zeros pad
  // after 0. and the digits are written at the end (5 with 3 gives 0.005).
  if (scale <= 0) {
    out.assign(sign + nd + static_cast<std::size_t>(-scale), '0');
    put(out.data() + sign, digits);
  } else if (static_cast<std::size_t>(scale) < nd) {
    const std::size_t whole = nd - static_cast<std::size_t>(scale);
    out.assign(sign + nd + 1, '.');
    put(out.data() + sign, digits.substr(0, whole));
    put(out.data() + sign + whole + 1, digits.substr(whole));
  } else {
    out.assign(sign + 2 + static_cast<std::size_t>(scale), '0');
    out[sign + 1] = '.';
    put(out.data() + out.size() - nd, digits);
  }
  // The sign slot reserved at index 0 is filled last, after the digits have been placed past it.
  if (negative) {
    out[0] = '-';
  }
  return out;
}

// At least 4 bytes: the scale, then the unscaled value.
std::string decimalDigits(CQLBytes b) {
  // The scale is a signed 32-bit number; an empty unscaled part reads as 0 and prints as zero at
  // that scale.
  const auto scale = static_cast<std::int32_t>(bigEndian(b.data(), 4));
  const CQLBytes unscaled = b.subspan(4);
  if (unscaled.size() <= 8) {
    const std::int64_t v = signedBigEndian(unscaled);
    char buf[24];
    // The magnitude of INT64_MIN does not fit an int64; print it unsigned.
    const std::uint64_t mag =
        v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    auto r = std::to_chars(buf, buf + sizeof buf, mag);
    return cqlDecimalText(scale, v < 0,
                          std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  // Longer values take the big-number path and pass the magnitude, so that cqlDecimalText alone
  // places the sign.
  BigNum v = cqlSignedBig(unscaled);
  const bool negative = v < 0;
  if (negative) {
    v = -v;
  }
  return cqlDecimalText(scale, negative, v.str());
}

Result<std::string> decimalText(CQLBytes b) {
  if (b.size() < 4) {
    return sizeError("decimal", b.size());
  }
  return decimalDigits(b);
}

std::string nonFiniteText(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  return v > 0 ? "Infinity" : "-Infinity";
}

// The big-endian bits are copied unchanged into a float or double; a float then widens to double
// exactly.
Result<double> cqlFloat(TypeCode code, CQLBytes b) {
  if (code == TypeCode::Float) {
    if (b.size() != 4) {
      return sizeError("float", b.size());
    }
    const auto bits = static_cast<std::uint32_t>(bigEndian(b.data(), 4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return static_cast<double>(f);
  }
  if (b.size() != 8) {
    return sizeError("double", b.size());
  }
  const std::uint64_t bits = bigEndian(b.data(), 8);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Non-finite values become the texts NaN, Infinity or -Infinity rather than numbers.
Value floatCell(TypeCode code, double v) {
  if (!std::isfinite(v)) {
    return Value(nonFiniteText(v));
  }
  if (code == TypeCode::Float) {
    // The float's own shortest digits, so 0.1f arrives as 0.1.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return Value(d);
  }
  return Value(v);
}

// A float is formatted as a float, not as its widened double.
std::string cqlFloatLiteral(TypeCode code, double v) {
  if (!std::isfinite(v)) {
    return nonFiniteText(v);
  }
  return code == TypeCode::Float ? FloatText(static_cast<float>(v)) : FloatText(v);
}

// Writes exactly n digits, zero-padded on the left. Higher digits are dropped, so callers must
// keep values within n digits, which is why years are limited to 0 to 9999.
void putDigits(char *p, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

struct CivilTime {
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0, milli = 0;
  bool printable = false;
};

// Floor division by the day: -1 ms gives days -1 and rest 86399999, that is 23:59:59.999 on the
// day before day 0. Truncating division alone would give day 0 with a negative time.
CivilTime cqlTimestamp(std::int64_t ms) {
  constexpr std::int64_t kDay = 86400000;
  std::int64_t days = ms / kDay;
  std::int64_t rest = ms % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  CivilTime t;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<unsigned>(rest / 3600000);
  t.minute = static_cast<unsigned>(rest / 60000 % 60);
  t.second = static_cast<unsigned>(rest / 1000 % 60);
  t.milli = static_cast<unsigned>(rest % 1000);
  // Only four-digit years fit the fixed text; other timestamps are written as their millisecond
  // number.
  t.printable = t.year >= 0 && t.year <= 9999;
  return t;
}

// Year, month and day as "YYYY-MM-DD" into p (10 bytes).
void putDate(char *p, std::int64_t year, unsigned month, unsigned day) {
  putDigits(p, static_cast<unsigned>(year), 4);
  p[4] = '-';
  putDigits(p + 5, month, 2);
  p[7] = '-';
  putDigits(p + 8, day, 2);
}

Result<std::int64_t> timestampMillis(CQLBytes b) {
  if (b.size() != 8) {
    return sizeError("timestamp", b.size());
  }
  return static_cast<std::int64_t>(bigEndian(b.data(), 8));
}

// Always 24 characters: the date, T, HH:MM:SS.mmm and Z.
std::string timestampText(const CivilTime &t) {
  char buf[24];
  putDate(buf, t.year, t.month, t.day);
  buf[10] = 'T';
  putDigits(buf + 11, t.hour, 2);
  buf[13] = ':';
  putDigits(buf + 14, t.minute, 2);
  buf[16] = ':';
  putDigits(buf + 17, t.second, 2);
  buf[19] = '.';
  putDigits(buf + 20, t.milli, 3);
  buf[23] = 'Z';
  return std::string(buf, sizeof buf);
}

struct CivilDate {
  std::uint32_t number = 0;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  bool printable = false;
};

Result<CivilDate> cqlDate(CQLBytes b) {
  if (b.size() != 4) {
    return sizeError("date", b.size());
  }
  CivilDate d;
  // number keeps the raw value, so an unprintable date can still be written as it came.
  d.number = static_cast<std::uint32_t>(bigEndian(b.data(), 4));
  // Day numbers count from 2^31 as day 0. Beyond ±3000000 days the date is not converted and stays
  // unprintable.
  constexpr std::int64_t kEpoch = 2147483648;
  constexpr std::int64_t kWindow = 3000000;
  const std::int64_t days = static_cast<std::int64_t>(d.number) - kEpoch;
  if (days >= -kWindow && days <= kWindow) {
    CivilFromDays(days, d.year, d.month, d.day);
    d.printable = d.year >= 0 && d.year <= 9999;
  }
  return d;
}

std::string dateText(const CivilDate &d) {
  if (!d.printable) {
    return std::to_string(d.number);
  }
  char buf[10];
  putDate(buf, d.year, d.month, d.day);
  return std::string(buf, sizeof buf);
}

Result<std::string> cqlTimeText(CQLBytes b) {
  if (b.size() != 8) {
    return sizeError("time", b.size());
  }
  const auto t = static_cast<std::int64_t>(bigEndian(b.data(), 8));
  // The value counts nanoseconds since midnight and is accepted up to one nanosecond short of 24
  // hours; anything else is written as the bare number. For example, 3661000000001 gives
  // 01:01:01.000000001.
  if (t < 0 || t > 86399999999999) {
    return intText(t);
  }
  char buf[18];
  putDigits(buf, static_cast<unsigned>(t / 3600000000000), 2);
  buf[2] = ':';
  putDigits(buf + 3, static_cast<unsigned>(t / 60000000000 % 60), 2);
  buf[5] = ':';
  putDigits(buf + 6, static_cast<unsigned>(t / 1000000000 % 60), 2);
  buf[8] = '.';
  putDigits(buf + 9, static_cast<unsigned>(t % 1000000000), 9);
  return std::string(buf, sizeof buf);
}

struct Vint {
  std::uint64_t value = 0;
  std::size_t next = 0;
};

// The count of leading 1 bits of the first byte is the number of bytes that
// follow; its other bits are the value's highest.
Result<Vint> cqlUnsignedVint(CQLBytes b, std::size_t pos) {
  if (pos >= b.size()) {
    return Error(kEndOfVint);
  }
  const std::uint8_t first = b[pos];
  int extra = 0;
  // Example: bytes C1 02 03 have two leading ones, so two bytes follow. The first byte's remaining
  // bits give 1, the value is 0x010203 = 66051, and next is pos + 3. A first byte of 0xFF leaves
  // no value bits, and eight bytes follow.
  while (extra < 8 && (first & (0x80 >> extra)) != 0) {
    ++extra;
  }
  // pos < size was checked above, so this subtraction cannot wrap.
  if (b.size() - pos - 1 < static_cast<std::size_t>(extra)) {
    return Error(kEndOfVint);
  }
  std::uint64_t v = extra == 8 ? 0 : (first & (0xFFu >> (extra + 1)));
  for (int i = 1; i <= extra; ++i) {
    v = v << 8 | b[pos + static_cast<std::size_t>(i)];
  }
  return Vint{v, pos + 1 + static_cast<std::size_t>(extra)};
}

Result<Vint> cqlReadVint(CQLBytes b, std::size_t pos) {
  auto u = cqlUnsignedVint(b, pos);
  if (u.ok()) {
    // Zigzag decode: 0, 1, 2 and 3 become 0, -1, 1 and -2.
    u->value = (u->value >> 1) ^ (0 - (u->value & 1));
  }
  return u;
}

// When every part is zero or below, they share one leading minus: (-1, -2, 0) gives -1mo2d. With
// mixed signs each negative part carries its own, so (1, -2, 0) gives 1mo-2d. Zero parts are left
// out.
std::string cqlDurationText(std::int64_t months, std::int64_t days, std::int64_t nanos) {
  if (months == 0 && days == 0 && nanos == 0) {
    return "0ns";
  }
  const bool allNegative = months <= 0 && days <= 0 && nanos <= 0;
  std::string out;
  if (allNegative) {
    out.push_back('-');
  }
  auto part = [&](std::int64_t v, const char *unit) {
    if (v == 0) {
      return;
    }
    // The magnitude is taken in unsigned arithmetic, so INT64_MIN prints without overflow.
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (v < 0 && !allNegative) {
      out.push_back('-');
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, mag);
    out.append(buf, r.ptr);
    out += unit;
  };
  part(months, "mo");
  part(days, "d");
  part(nanos, "ns");
  return out;
}

// Months, days and nanoseconds follow one another as zigzag vints; any bytes after the third are
// ignored.
Result<std::string> durationText(CQLBytes b) {
  auto m = cqlReadVint(b, 0);
  if (!m.ok()) {
    return m.error();
  }
  auto d = cqlReadVint(b, m->next);
  if (!d.ok()) {
    return d.error();
  }
  auto n = cqlReadVint(b, d->next);
  if (!n.ok()) {
    return n.error();
  }
  return cqlDurationText(static_cast<std::int64_t>(m->value), static_cast<std::int64_t>(d->value),
                         static_cast<std::int64_t>(n->value));
}

Result<std::string> cqlUUIDText(CQLBytes b) {
  if (b.size() != 16) {
    return Error("UUIDs must be exactly 16 bytes long");
  }
  return uuidToString(std::span<const std::uint8_t, 16>(b.data(), 16));
}

void appendDotted(std::string &out, const std::uint8_t *p) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      out.push_back('.');
    }
    appendInt(out, p[i]);
  }
}

// IPv6 in the RFC 5952 form, except that an IPv4-mapped address is written
// as the dotted IPv4 address it maps.
Result<std::string> cqlInetText(CQLBytes b) {
  std::string out;
  if (b.size() == 4) {
    appendDotted(out, b.data());
    return out;
  }
  // Any length other than 4 or 16 fails.
  if (b.size() != 16) {
    return sizeError("inet", b.size());
  }
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped, sizeof kMapped) == 0) {
    appendDotted(out, b.data() + 12);
    return out;
  }
  return IPv6Text(std::span<const std::uint8_t, 16>(b.data(), 16));
}

// The bytes of a collection, UDT or tuple and a read position.
struct cqlReader {
  CQLBytes b;
  std::size_t pos = 0;

  bool atEnd() const { return pos >= b.size(); }

  Result<std::int32_t> int32() {
    // pos only advances after a length check, so it never passes b.size() and the subtraction
    // cannot wrap.
    if (b.size() - pos < 4) {
      return Error(kEndOfCollection);
    }
    const auto v = static_cast<std::int32_t>(bigEndian(b.data() + pos, 4));
    pos += 4;
    return v;
  }

  // An absent value for a negative length.
  Result<std::optional<CQLBytes>> bytes() {
    auto n = int32();
    if (!n.ok()) {
      return n.error();
    }
    if (*n < 0) {
      return std::optional<CQLBytes>();
    }
    const auto len = static_cast<std::size_t>(*n);
    if (b.size() - pos < len) {
      return Error(kEndOfCollection);
    }
    CQLBytes out = b.subspan(pos, len);
    pos += len;
    return std::optional<CQLBytes>(out);
  }
};

// Single quotes are doubled, so it's becomes 'it''s'.
std::string quotedText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') {
      out.push_back('\'');
    }
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A UDT field name as a literal writes it: bare when it is a plain lower-case
// identifier, otherwise in double quotes.
std::string cqlFieldName(std::string_view name) {
  // Examples: user_id stays bare, while UserId and 1st are quoted; an embedded double quote is
  // doubled.
  bool bare = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      bare = false;
      break;
    }
  }
  if (bare) {
    return std::string(name);
  }
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Calls produce n times and joins the texts with ", "; the first error ends it.
template <class Producer>
Result<std::string> cqlJoined(std::int64_t n, std::string open, const char *close,
                              Producer &&produce) {
  std::string out = std::move(open);
  for (std::int64_t i = 0; i < n; ++i) {
    if (i > 0) {
      out += ", ";
    }
    Status s = produce(i, out);
    if (!s.ok()) {
      return s.error();
    }
  }
  out += close;
  return out;
}

// An absent element prints null; a present one recurses through cqlLiteral, so nesting has no
// depth limit here.
Status appendLiteral(std::string &out, const Type &t, std::optional<CQLBytes> b) {
  if (!b) {
    out += "null";
    return OkStatus();
  }
  auto lit = cqlLiteral(t, *b);
  if (!lit.ok()) {
    return lit.error();
  }
  out += *lit;
  return OkStatus();
}

// Vectors of the listed element types store elements back to back with no lengths. Every other
// element type, and a vector with no element type, has each element prefixed by an unsigned vint
// length. A nested vector counts as fixed only when its own element does.
bool cqlVectorVariableLength(const Type &t) {
  if (t.isVector) {
    return t.elements.empty() || cqlVectorVariableLength(t.elements[0]);
  }
  switch (t.code) {
  case TypeCode::Bigint:
  case TypeCode::Boolean:
  case TypeCode::Double:
  case TypeCode::Float:
  case TypeCode::Int:
  case TypeCode::Timestamp:
  case TypeCode::Uuid:
  case TypeCode::Timeuuid:
    return false;
  default:
    return true;
  }
}

Result<std::string> cqlVectorLiteral(const Type &t, CQLBytes b) {
  const std::int64_t n = t.dimensions;
  // A dimension count of 0 or less gives [] without reading the bytes.
  if (n <= 0) {
    return std::string("[]");
  }
  static const Type kNoElement = Type::CustomOf("");
  const Type &element = t.elements.empty() ? kNoElement : t.elements[0];
  if (!cqlVectorVariableLength(element)) {
    // More dimensions than bytes would make empty elements out of nothing.
    if (static_cast<std::uint64_t>(n) > b.size()) {
      return Error(kEndOfVector);
    }
    // Fixed elements split the bytes evenly: 8 bytes in 2 dimensions give 4 bytes each, and any
    // remainder at the end is not read.
    const std::size_t each = b.size() / static_cast<std::size_t>(n);
    return cqlJoined(n, "[", "]", [&](std::int64_t i, std::string &out) {
      return appendLiteral(out, element, b.subspan(static_cast<std::size_t>(i) * each, each));
    });
  }
  std::size_t pos = 0;
  return cqlJoined(n, "[", "]", [&](std::int64_t, std::string &out) -> Status {
    // Each element reads its length at pos, and the next element starts right after its bytes.
    auto len = cqlUnsignedVint(b, pos);
    // len->next is at most b.size() here, so the bound test cannot wrap.
    if (!len.ok() || len->value > b.size() - len->next) {
      return Error(kEndOfVector);
    }
    CQLBytes part = b.subspan(len->next, static_cast<std::size_t>(len->value));
    pos = len->next + static_cast<std::size_t>(len->value);
    return appendLiteral(out, element, part);
  });
}

Result<std::string> collectionLiteral(const Type &t, CQLBytes b) {
  cqlReader r{b};
  auto count = r.int32();
  if (!count.ok()) {
    return count.error();
  }
  // A negative count reads as no elements.
  const std::int64_t n = *count > 0 ? *count : 0;
  if (t.code == TypeCode::Map) {
    // at() throws when the map type lacks its key or value element type.
    const Type &k = t.elements.at(0);
    const Type &v = t.elements.at(1);
    // Each entry is a length-prefixed key followed by a length-prefixed value, written as key:
    // value inside braces; a negative length gives null.
    return cqlJoined(n, "{", "}", [&](std::int64_t, std::string &out) -> Status {
      auto key = r.bytes();
      if (!key.ok()) {
        return key.error();
      }
      auto value = r.bytes();
      if (!value.ok()) {
        return value.error();
      }
      Status s = appendLiteral(out, k, *key);
      if (!s.ok()) {
        return s;
      }
      out += ": ";
      return appendLiteral(out, v, *value);
    });
  }
  const Type &e = t.elements.at(0);
  // Lists use brackets and sets use braces, so a list of the ints 1 and 2 gives [1, 2].
  return cqlJoined(n, t.code == TypeCode::List ? "[" : "{", t.code == TypeCode::List ? "]" : "}",
                   [&](std::int64_t, std::string &out) -> Status {
                     auto item = r.bytes();
                     if (!item.ok()) {
                       return item.error();
                     }
                     return appendLiteral(out, e, *item);
                   });
}

// UDT fields and tuple elements: fields past the end of the bytes are null.
Result<std::string> fieldsLiteral(const Type &t, CQLBytes b) {
  cqlReader r{b};
  const bool udt = t.code == TypeCode::UDT;
  // UDTs are written as {name: value, ...} from their declared fields, and tuples as (a, b) from
  // their elements. Bytes after the last declared field are not read.
  const auto n = static_cast<std::int64_t>(udt ? t.fields.size() : t.elements.size());
  return cqlJoined(n, udt ? "{" : "(", udt ? "}" : ")",
                   [&](std::int64_t i, std::string &out) -> Status {
                     const auto idx = static_cast<std::size_t>(i);
                     const Type &ft = udt ? t.fields[idx].type : t.elements[idx];
                     if (udt) {
                       out += cqlFieldName(t.fields[idx].name);
                       out += ": ";
                     }
                     if (r.atEnd()) {
                       out += "null";
                       return OkStatus();
                     }
                     auto item = r.bytes();
                     if (!item.ok()) {
                       return item.error();
                     }
                     return appendLiteral(out, ft, *item);
                   });
}

bool isTextType(TypeCode c) {
  return c == TypeCode::Ascii || c == TypeCode::Text || c == TypeCode::Varchar;
}

bool isIntegerType(TypeCode c) {
  return c == TypeCode::Bigint || c == TypeCode::Counter || c == TypeCode::Int ||
         c == TypeCode::Smallint || c == TypeCode::Tinyint;
}

// Writes the cell straight into out and reports a failure in err: the
// decode hook runs once per value of every row, so the common types take no
// detour through Result values.
bool wireValueInto(const Type &type, CQLBytes bytes, Value &out, std::optional<Error> &err) {
  const TypeCode code = type.code;
  // Empty bytes give an empty text for every type except a plain blob, which gives 0x; empty bytes
  // never fail here.
  if (bytes.empty()) {
    out = Value(std::string(code == TypeCode::Blob && !type.isVector ? "0x" : ""));
    return true;
  }
  // The text forms that need no more than the bytes' own checks.
  const auto text = [&](Result<std::string> t) {
    if (!t.ok()) {
      err = t.error();
      return false;
    }
    out = Value(std::move(*t));
    return true;
  };
  if (type.isVector) {
    return text(cqlVectorLiteral(type, bytes));
  }
  switch (code) {
  case TypeCode::Ascii:
  case TypeCode::Text:
  case TypeCode::Varchar:
    // Text bytes are taken as they are, with no check of their encoding.
    out = Value(std::string(asText(bytes)));
    return true;
  case TypeCode::Bigint:
  case TypeCode::Counter:
  case TypeCode::Int:
  case TypeCode::Smallint:
  case TypeCode::Tinyint:
    if (!fixedIntSize(bytes.size())) {
      err = sizeError("integer", bytes.size());
      return false;
    }
    out = jsSafeInteger(signedBigEndian(bytes));
    return true;
  case TypeCode::Varint:
    out = varintCell(bytes);
    return true;
  case TypeCode::Blob:
    out = Value(blobText(bytes));
    return true;
  case TypeCode::Boolean:
    // Only the first byte counts, and any non-zero value is true.
    out = Value(bytes[0] != 0);
    return true;
  case TypeCode::Decimal:
    if (bytes.size() < 4) {
      err = sizeError("decimal", bytes.size());
      return false;
    }
    out = Value(decimalDigits(bytes));
    return true;
  case TypeCode::Double:
  case TypeCode::Float: {
    auto v = cqlFloat(code, bytes);
    if (!v.ok()) {
      err = v.error();
      return false;
    }
    out = floatCell(code, *v);
    return true;
  }
  case TypeCode::Timestamp: {
    if (bytes.size() != 8) {
      err = sizeError("timestamp", bytes.size());
      return false;
    }
    const auto ms = static_cast<std::int64_t>(bigEndian(bytes.data(), 8));
    const CivilTime t = cqlTimestamp(ms);
    // Same result as cqlPlainText's timestamp case, without the Result detour.
    out = Value(t.printable ? timestampText(t) : intText(ms));
    return true;
  }
  case TypeCode::Uuid:
  case TypeCode::Timeuuid:
  case TypeCode::Inet:
  case TypeCode::Date:
  case TypeCode::Time:
  case TypeCode::Duration:
    // These types come from cqlPlainText without quotes, while the collections, UDTs and tuples
    // below become CQL literal text.
    return text(cqlPlainText(type, bytes));
  case TypeCode::List:
  case TypeCode::Set:
  case TypeCode::Map:
  case TypeCode::UDT:
  case TypeCode::Tuple:
    return text(cqlLiteral(type, bytes));
  default:
    err = unreadable(type);
    return false;
  }
}

} // namespace

Result<Value> cqlWireValue(const Type &type, CQLBytes bytes) {
  Value v;
  std::optional<Error> err;
  // wireValueInto sets err on every path that returns false, so the dereference is always valid.
  if (!wireValueInto(type, bytes, v, err)) {
    return std::move(*err);
  }
  return v;
}

// Scalars that cqlLiteral would quote come back unquoted here; all other types fall through to
// cqlLiteral.
Result<std::string> cqlPlainText(const Type &type, CQLBytes bytes) {
  if (type.isVector) {
    return cqlLiteral(type, bytes);
  }
  switch (type.code) {
  case TypeCode::Timestamp: {
    auto ms = timestampMillis(bytes);
    if (!ms.ok()) {
      return ms.error();
    }
    const CivilTime t = cqlTimestamp(*ms);
    return t.printable ? timestampText(t) : intText(*ms);
  }
  case TypeCode::Uuid:
  case TypeCode::Timeuuid:
    return cqlUUIDText(bytes);
  case TypeCode::Inet:
    return cqlInetText(bytes);
  case TypeCode::Date: {
    auto d = cqlDate(bytes);
    if (!d.ok()) {
      return d.error();
    }
    return dateText(*d);
  }
  case TypeCode::Time:
    return cqlTimeText(bytes);
  case TypeCode::Duration:
    return durationText(bytes);
  default:
    return cqlLiteral(type, bytes);
  }
}

Result<std::string> cqlLiteral(const Type &type, CQLBytes bytes) {
  const TypeCode code = type.code;
  // Empty bytes make an empty string literal, or 0x for a plain blob.
  if (bytes.empty()) {
    return std::string(code == TypeCode::Blob && !type.isVector ? "0x" : "''");
  }
  if (type.isVector) {
    return cqlVectorLiteral(type, bytes);
  }
  if (isTextType(code)) {
    return quotedText(asText(bytes));
  }
  if (isIntegerType(code)) {
    auto v = cqlFixedInt(bytes);
    if (!v.ok()) {
      return v.error();
    }
    return intText(*v);
  }
  switch (code) {
  case TypeCode::Varint:
    return varintText(bytes);
  case TypeCode::Blob:
    return blobText(bytes);
  case TypeCode::Boolean:
    return std::string(bytes[0] != 0 ? "true" : "false");
  case TypeCode::Decimal:
    return decimalText(bytes);
  case TypeCode::Double:
  case TypeCode::Float: {
    auto v = cqlFloat(code, bytes);
    if (!v.ok()) {
      return v.error();
    }
    return cqlFloatLiteral(code, *v);
  }
  case TypeCode::Timestamp: {
    auto ms = timestampMillis(bytes);
    if (!ms.ok()) {
      return ms.error();
    }
    const CivilTime t = cqlTimestamp(*ms);
    // Out-of-range timestamps and dates are written as bare numbers, and in-range ones as quoted
    // text.
    return t.printable ? quotedText(timestampText(t)) : intText(*ms);
  }
  case TypeCode::Date: {
    auto d = cqlDate(bytes);
    if (!d.ok()) {
      return d.error();
    }
    return d->printable ? quotedText(dateText(*d)) : dateText(*d);
  }
  case TypeCode::Inet:
  case TypeCode::Time: {
    auto t = cqlPlainText(type, bytes);
    if (!t.ok()) {
      return t.error();
    }
    return quotedText(*t);
  }
  case TypeCode::Uuid:
  case TypeCode::Timeuuid:
  case TypeCode::Duration:
    // UUIDs and durations are written unquoted.
    return cqlPlainText(type, bytes);
  case TypeCode::List:
  case TypeCode::Set:
  case TypeCode::Map:
    return collectionLiteral(type, bytes);
  case TypeCode::UDT:
  case TypeCode::Tuple:
    return fieldsLiteral(type, bytes);
  default:
    return unreadable(type);
  }
}

void cqlCell::decode(const Type &type, const std::uint8_t *data, std::int32_t length) {
  // err is cleared first so that it reports only this cell.
  err.reset();
  // A negative length is a null cell.
  if (length < 0) {
    value = Value();
    return;
  }
  if (!wireValueInto(type, CQLBytes(data, static_cast<std::size_t>(length)), value, err)) {
    // On failure the cell is null and err holds the reason.
    value = Value();
  }
}

std::string cqlTypeName(const Type &type) {
  // Vectors print as vector<element, dimensions>, with unknown when the element type is missing.
  if (type.isVector) {
    return "vector<" +
           (type.elements.empty() ? std::string("unknown") : cqlTypeName(type.elements[0])) + ", " +
           std::to_string(type.dimensions) + ">";
  }
  const auto id = static_cast<std::uint16_t>(type.code);
  // Scalar codes 1 to 21 come straight from the name table.
  if (id >= 1 && id <= 21) {
    return std::string(cqlTypeNames[id]);
  }
  switch (type.code) {
  case TypeCode::List:
  case TypeCode::Set:
    return (type.code == TypeCode::List ? "list<" : "set<") + cqlTypeName(type.elements.at(0)) +
           ">";
  case TypeCode::Map:
    return "map<" + cqlTypeName(type.elements.at(0)) + ", " + cqlTypeName(type.elements.at(1)) +
           ">";
  case TypeCode::UDT:
    // A UDT is named by its own name alone.
    return type.name;
  case TypeCode::Tuple: {
    std::string out = "tuple<";
    for (std::size_t i = 0; i < type.elements.size(); ++i) {
      if (i > 0) {
        out += ", ";
      }
      out += cqlTypeName(type.elements[i]);
    }
    return out + ">";
  }
  default:
    return "unknown";
  }
}

VexmarinColumnType cqlColumnType(const Type &type) {
  if (type.isVector) {
    // Vectors, lists and sets all map to arrays; inet shows as text; varint joins the fixed-width
    // integers.
    return kColumnTypeArray;
  }
  switch (type.code) {
  case TypeCode::Ascii:
  case TypeCode::Text:
  case TypeCode::Varchar:
  case TypeCode::Inet:
    return kColumnTypeText;
  case TypeCode::Bigint:
  case TypeCode::Counter:
  case TypeCode::Int:
  case TypeCode::Varint:
  case TypeCode::Smallint:
  case TypeCode::Tinyint:
    return kColumnTypeInteger;
  case TypeCode::Blob:
    return kColumnTypeBinary;
  case TypeCode::Boolean:
    return kColumnTypeBoolean;
  case TypeCode::Decimal:
  case TypeCode::Double:
  case TypeCode::Float:
    return kColumnTypeDecimal;
  case TypeCode::Timestamp:
    return kColumnTypeDatetime;
  case TypeCode::Uuid:
  case TypeCode::Timeuuid:
    return kColumnTypeUUID;
  case TypeCode::Date:
    return kColumnTypeDate;
  case TypeCode::Time:
    return kColumnTypeTime;
  case TypeCode::Duration:
    return kColumnTypeInterval;
  case TypeCode::List:
  case TypeCode::Set:
    return kColumnTypeArray;
  case TypeCode::Map:
    return kColumnTypeMap;
  case TypeCode::UDT:
  case TypeCode::Tuple:
    return kColumnTypeStruct;
  default:
    return kColumnTypeOther;
  }
}

std::vector<ColumnMetadata> cqlColumnMetadata(const std::vector<cql::ColumnSpec> &columns) {
  std::vector<ColumnMetadata> out;
  out.reserve(columns.size());
  for (const cql::ColumnSpec &c : columns) {
    ColumnMetadata m;
    m.name = c.name;
    m.columnType = cqlColumnType(c.type);
    m.sqlTypeName = cqlTypeName(c.type);
    // Every column is marked nullable, whatever the server reports.
    m.nullable = true;
    out.push_back(std::move(m));
  }
  return out;
}

} // namespace vex
