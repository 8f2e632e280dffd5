/*
 * Turns parameter values into typed CQL bound values, one per bind marker, by the column type the
 * server reported for that marker. cqlTypedValues checks that the counts match, binds nulls as
 * empty values, and renders any non-text value to text with defaultText; cqlParseBound then picks
 * a parser by the marker's type code. Every parser trims surrounding space except for the text
 * types, and failures quote the text as given. Whole numbers of any size go through parseBig and
 * toVarint, timestamps take epoch milliseconds or RFC 3339, and dates and clock times must be real
 * calendar and clock values.
 */
#include "backend/service/cassandra/cql_bind.h"

#include <arpa/inet.h>

#include <cstring>
#include <iterator>

#include <boost/multiprecision/cpp_int.hpp>

#include "backend/platform/civil_date.h"
#include "backend/platform/number_text.h"
#include "backend/platform/text.h"
#include "backend/service/cassandra/cql_values.h"
#include "backend/service/sql_text.h"

namespace vex {

namespace {

using cql::BoundValue;
using cql::TypeCode;
using BigNum = boost::multiprecision::cpp_int;

// The message quotes the text as the caller gave it, untrimmed, so the user sees exactly what was
// rejected.
Error notValid(std::string_view text, std::string_view what) {
  std::string m = "'";
  m += text;
  m += "' is not a valid ";
  m += what;
  return Error(std::move(m));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) {
      return false;
    }
  }
  // An empty run is not digits, so "" and a lone sign fail parseBig.
  return !s.empty();
}

// A base-10 integer of any size: an optional sign, then at least one digit.
// Read in chunks of 18 digits, never through a parser that takes a leading 0
// for an octal prefix.
bool parseBig(std::string_view s, BigNum &out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s)) {
    return false;
  }
  out = 0;
  while (!s.empty()) {
    // Eighteen digits always fit in a uint64, since 10^18 is below 2^64. For 22 digits, the first
    // chunk takes 18 and the second takes 4, and out becomes out * 10^4 + chunk.
    const std::size_t n = s.size() < 18 ? s.size() : 18;
    std::uint64_t chunk = 0;
    std::uint64_t scale = 1;
    for (std::size_t i = 0; i < n; ++i) {
      chunk = chunk * 10 + static_cast<std::uint64_t>(s[i] - '0');
      scale *= 10;
    }
    out = out * scale + chunk;
    s.remove_prefix(n);
  }
  // The sign is applied last, so "-0" gives 0.
  if (negative) {
    out = -out;
  }
  return true;
}

// Big-endian two's complement in the fewest bytes.
cql::Varint toVarint(const BigNum &v) {
  cql::Varint out;
  const bool negative = v < 0;
  // For a negative v the bytes of -v - 1, inverted, are those of v.
  const BigNum mag = negative ? BigNum(-v - 1) : v;
  if (mag != 0) {
    boost::multiprecision::export_bits(mag, std::back_inserter(out.twos), 8, true);
  }
  if (negative) {
    for (std::uint8_t &b : out.twos) {
      b = static_cast<std::uint8_t>(~b);
    }
  }
  const std::uint8_t pad = negative ? 0xFF : 0x00;
  // A pad byte is added when nothing was written (v is 0 or -1) or when the top bit disagrees with
  // the sign. For example, 127 is 7F, 128 is 00 80, -128 is 80, -129 is FF 7F, and -1 is FF.
  if (out.twos.empty() || ((out.twos[0] & 0x80) != 0) != negative) {
    out.twos.insert(out.twos.begin(), pad);
  }
  return out;
}

bool twoDigits(std::string_view s, std::size_t at, int &v) {
  if (at + 2 > s.size() || !isDigit(s[at]) || !isDigit(s[at + 1])) {
    return false;
  }
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

unsigned daysInMonth(int year, int month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // kDays[month - 1] is indexed only after the caller's month range checks, which come earlier in
  // the same short-circuited condition.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD" at the start of s, a real calendar date; p moves past it.
bool readDate(std::string_view s, std::size_t &p, std::int64_t &days) {
  // The length check comes before any indexing, and the year must be exactly four digits. A date
  // such as "2023-02-29" passes this shape check and then fails the days-in-month test.
  if (s.size() < p + 10 || !allDigits(s.substr(p, 4)) || s[p + 4] != '-' || s[p + 7] != '-') {
    return false;
  }
  const int year =
      (s[p] - '0') * 1000 + (s[p + 1] - '0') * 100 + (s[p + 2] - '0') * 10 + (s[p + 3] - '0');
  int month = 0, day = 0;
  if (!twoDigits(s, p + 5, month) || !twoDigits(s, p + 8, day) || month < 1 || month > 12 ||
      day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month)) {
    return false;
  }
  days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  p += 10;
  return true;
}

// Hours in one or two digits, then ":MM:SS" and an optional fraction after
// one of the separators given, of which nine digits count; p moves past it.
bool readClock(std::string_view s, std::size_t &p, std::string_view fractionMarks,
               std::int64_t &nanos) {
  int hour = 0;
  if (p >= s.size() || !isDigit(s[p])) {
    return false;
  }
  hour = s[p++] - '0';
  // A one-digit hour is accepted, so "7:05:09" reads the same as "07:05:09".
  if (p < s.size() && isDigit(s[p])) {
    hour = hour * 10 + (s[p++] - '0');
  }
  int minute = 0, second = 0;
  if (p >= s.size() || s[p] != ':' || !twoDigits(s, p + 1, minute)) {
    return false;
  }
  p += 3;
  if (p >= s.size() || s[p] != ':' || !twoDigits(s, p + 1, second)) {
    return false;
  }
  p += 3;
  if (hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  std::int64_t fraction = 0;
  // A mark is taken as a fraction only when a digit follows it. Otherwise p stays on the mark, and
  // callers that need the whole text consumed then reject it.
  if (p + 1 < s.size() && fractionMarks.find(s[p]) != std::string_view::npos && isDigit(s[p + 1])) {
    ++p;
    int counted = 0;
    for (; p < s.size() && isDigit(s[p]); ++p) {
      // Digits past the ninth are consumed but dropped, which truncates rather than rounds.
      if (counted < 9) {
        fraction = fraction * 10 + (s[p] - '0');
        ++counted;
      }
    }
    // The fraction is scaled up to nanoseconds, so ".5" becomes 500000000.
    for (; counted < 9; ++counted) {
      fraction *= 10;
    }
  }
  // The LL literals make each product 64-bit; 23 hours alone is about 8.3e13 ns, far past an int.
  nanos = hour * 3600000000000LL + minute * 60000000000LL + second * 1000000000LL + fraction;
  return true;
}

bool parseRFC3339(std::string_view s, std::int64_t &millis) {
  std::size_t p = 0;
  std::int64_t days = 0, nanos = 0;
  // The 'T' separator must be upper case.
  if (!readDate(s, p, days) || p >= s.size() || s[p] != 'T') {
    return false;
  }
  ++p;
  if (!readClock(s, p, ".", nanos)) {
    return false;
  }
  std::int64_t offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else {
    int oh = 0, om = 0;
    // Without 'Z', the offset must be exactly the last six characters, in the form +HH:MM or
    // -HH:MM.
    if (p + 6 != s.size() || (s[p] != '+' && s[p] != '-') || !twoDigits(s, p + 1, oh) ||
        s[p + 3] != ':' || !twoDigits(s, p + 4, om) || oh > 24 || om > 60) {
      return false;
    }
    offset = (oh * 60 + om) * 60;
    if (s[p] == '-') {
      offset = -offset;
    }
    p += 6;
  }
  if (p != s.size()) {
    return false;
  }
  // The offset is subtracted to reach UTC. For "…T10:00:00+02:00", seconds is days * 86400 + 36000
  // - 7200.
  const std::int64_t seconds = days * 86400 + nanos / 1000000000 - offset;
  // Sub-millisecond digits are truncated, so ".1234567" contributes 123 ms.
  millis = seconds * 1000 + nanos % 1000000000 / 1000000;
  return true;
}

bool equalsFold(std::string_view s, std::string_view lowerWord) {
  // The size test lets strings of a different length fail without lowering them.
  return s.size() == lowerWord.size() && AsciiLower(s) == lowerWord;
}

Result<cql::Uuid> parseUUID(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  cql::Uuid out;
  std::size_t digits = 0;
  for (char c : t) {
    // A hyphen is skipped only at a byte boundary, where an even number of digits has been read.
    // Hyphens are therefore allowed anywhere between byte pairs, including leading or repeated
    // ones.
    if (c == '-' && digits % 2 == 0) {
      continue;
    }
    const int v = HexDigitValue(c);
    // A 33rd digit is rejected before it could index past the 16 bytes.
    if (v < 0 || digits >= 32) {
      return notValid(text, "uuid");
    }
    // Each byte takes two nibbles, high first.
    out.bytes[digits / 2] = static_cast<std::uint8_t>(out.bytes[digits / 2] << 4 | v);
    ++digits;
  }
  if (digits != 32) {
    return notValid(text, "uuid");
  }
  return out;
}

// An IPv4 address goes out in its 4-byte form, also when it was written as an
// IPv4-mapped IPv6 address: the server stores a 16-byte value as ::ffff:a.b.c.d,
// which no longer equals the 4-byte value a query compares it with.
Result<cql::Inet> parseInet(std::string_view text) {
  const std::string t(TrimSpace(text));
  cql::Inet out;
  std::uint8_t buf[16];
  if (t.find('\0') == std::string::npos && inet_pton(AF_INET, t.c_str(), buf) == 1) {
    out.address.assign(buf, buf + 4);
    return out;
  }
  if (t.find('\0') == std::string::npos && inet_pton(AF_INET6, t.c_str(), buf) == 1) {
    // The IPv4-mapped prefix is ten zero bytes followed by FF FF.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(buf, kMapped, sizeof kMapped) == 0) {
      out.address.assign(buf + 12, buf + 16);
    } else {
      out.address.assign(buf, buf + 16);
    }
    return out;
  }
  return notValid(text, "inet");
}

Result<BoundValue> parseFloat(std::string_view text, int bits) {
  const ParsedFloat f = ParseFloatText(TrimSpace(text), bits);
  if (f.error != NumberParseError::None) {
    return notValid(text, bits == 32 ? "float" : "double");
  }
  if (bits == 32) {
    // The text was parsed at 32-bit precision, so the narrowing to float matches what was checked.
    return BoundValue(static_cast<float>(f.value));
  }
  return BoundValue(f.value);
}

// Declared ahead because defaultText calls it, and its list and map cases call it again for each
// element.
void appendDefaultText(std::string &out, const Value &v);

// A non-text parameter in its default text form: digits for numbers, true or
// false for booleans, lists as [a b] and maps as map[k:v].
std::string defaultText(const Value &v) {
  std::string out;
  appendDefaultText(out, v);
  return out;
}

void appendDefaultText(std::string &out, const Value &v) {
  switch (v.kind()) {
  // A null element writes nothing. Top-level nulls never get here, because cqlTypedValues binds
  // them directly.
  case Value::Kind::Null:
    break;
  case Value::Kind::Bool:
    out += v.asBool() ? "true" : "false";
    break;
  case Value::Kind::Int:
    out += std::to_string(v.asInt());
    break;
  case Value::Kind::Uint:
    out += std::to_string(v.asUint());
    break;
  case Value::Kind::Float32:
    out += FloatText(v.asFloat32());
    break;
  case Value::Kind::Float64:
    out += FloatText(v.asFloat64());
    break;
  case Value::Kind::Text:
    out += v.asText();
    break;
  case Value::Kind::Bytes:
    out.append(v.asBytes().begin(), v.asBytes().end());
    break;
  case Value::Kind::NumberText:
    out += v.asNumberText().text;
    break;
  // The magnitude is read as big-endian bytes, and an empty magnitude counts as 0.
  case Value::Kind::BigInt: {
    BigNum b;
    const Bytes &m = v.asBigInt().magnitude;
    if (!m.empty()) {
      boost::multiprecision::import_bits(b, m.begin(), m.end(), 8, true);
    }
    if (v.asBigInt().negative) {
      out.push_back('-');
    }
    out += b.str();
    break;
  }
  // Only whole Unix seconds are written.
  case Value::Kind::Time:
    out += std::to_string(v.asTime().unixSeconds);
    break;
  // For example, a list of 1, 2 and 3 becomes "[1 2 3]", and a map of a→1 and b→2 becomes "map[a:1
  // b:2]" in the map's iteration order.
  case Value::Kind::List: {
    out.push_back('[');
    bool first = true;
    for (const Value &e : v.asList()) {
      if (!first) {
        out.push_back(' ');
      }
      first = false;
      appendDefaultText(out, e);
    }
    out.push_back(']');
    break;
  }
  case Value::Kind::Map: {
    out += "map[";
    bool first = true;
    for (const auto &[k, e] : v.asMap()) {
      if (!first) {
        out.push_back(' ');
      }
      first = false;
      out += k;
      out.push_back(':');
      appendDefaultText(out, e);
    }
    out.push_back(']');
    break;
  }
  }
}

} // namespace

Result<std::int64_t> cqlParseInt(std::string_view text, std::string_view typeName, int bits) {
  // The allowed range for the width is left to ParseIntText; failures are named with typeName.
  auto v = ParseIntText(TrimSpace(text), bits);
  if (!v) {
    return notValid(text, typeName);
  }
  return *v;
}

Result<cql::Decimal> cqlParseDecimal(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  std::string_view mantissa = t;
  std::int64_t exponent = 0;
  const std::size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    auto x = ParseIntText(t.substr(e + 1), 32);
    if (!x) {
      return notValid(text, "decimal");
    }
    exponent = *x;
    mantissa = t.substr(0, e);
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // For example, "12.345e2" gives mantissa "12.345" and exponent 2, so scale is 3 - 2 = 1 and the
  // unscaled value is 12345, meaning 1234.5. A plain "42" gets scale 0.
  const std::int64_t scale = static_cast<std::int64_t>(fraction.size()) - exponent;
  // The scale must fit the 32-bit scale field. A sign inside the fraction is refused because ".-5"
  // would otherwise join into "-5" and be read as -0.05.
  if (scale < INT32_MIN || scale > INT32_MAX ||
      fraction.find_first_of("+-") != std::string_view::npos) {
    return notValid(text, "decimal");
  }
  std::string digits;
  digits.reserve(whole.size() + fraction.size());
  digits += whole;
  digits += fraction;
  std::string_view d = digits;
  if (!d.empty() && d[0] == '+') {
    d.remove_prefix(1);
  }
  BigNum unscaled;
  if (!parseBig(d, unscaled)) {
    return notValid(text, "decimal");
  }
  return cql::Decimal{static_cast<std::int32_t>(scale), toVarint(unscaled)};
}

Result<cql::Blob> cqlParseBlob(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  const auto bad = [&] {
    return Error("'" + std::string(text) +
                 "' is not a valid blob: expected 0x followed by hex digits");
  };
  // The "0x" prefix plus an even total length means every hex digit has a partner, so t[i + 1]
  // stays in bounds. "0x" alone gives an empty blob.
  if (t.size() < 2 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X') || t.size() % 2 != 0) {
    return bad();
  }
  cql::Blob out;
  out.bytes.reserve((t.size() - 2) / 2);
  for (std::size_t i = 2; i < t.size(); i += 2) {
    const int hi = HexDigitValue(t[i]);
    const int lo = HexDigitValue(t[i + 1]);
    if (hi < 0 || lo < 0) {
      return bad();
    }
    out.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<cql::Timestamp> cqlParseTimestamp(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // A bare integer is tried first, so "1700000000000" is read as epoch milliseconds. RFC 3339 is
  // tried only when that fails.
  if (auto ms = ParseIntText(t, 64)) {
    return cql::Timestamp{*ms};
  }
  std::int64_t ms = 0;
  if (parseRFC3339(t, ms)) {
    return cql::Timestamp{ms};
  }
  return Error("'" + std::string(text) +
               "' is not a valid timestamp: expected RFC 3339 or epoch milliseconds");
}

Result<cql::Time> cqlParseTime(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  std::size_t p = 0;
  std::int64_t nanos = 0;
  // Either '.' or ',' may introduce the fraction, and nothing may follow the clock.
  if (!readClock(t, p, ".,", nanos) || p != t.size()) {
    return Error("'" + std::string(text) + "' is not a valid time: expected HH:MM:SS");
  }
  return cql::Time{nanos};
}

Result<BoundValue> cqlParseBound(std::string_view text, const cql::Type &type) {
  // Vector types are refused before their element type code is looked at.
  if (type.isVector) {
    return Error("binding a " + cqlTypeName(type) +
                 " parameter is not supported; write the value in the statement");
  }
  switch (type.code) {
  case TypeCode::Ascii:
  case TypeCode::Text:
  case TypeCode::Varchar:
    // Text types are bound exactly as given, surrounding spaces included.
    return BoundValue(std::string(text));
  case TypeCode::Bigint:
  case TypeCode::Counter:
  case TypeCode::Int:
  case TypeCode::Smallint:
  case TypeCode::Tinyint: {
    const int bits = type.code == TypeCode::Int        ? 32
                     : type.code == TypeCode::Smallint ? 16
                     : type.code == TypeCode::Tinyint  ? 8
                                                       : 64;
    auto v = cqlParseInt(text, cqlTypeName(type), bits);
    if (!v.ok()) {
      return v.error();
    }
    // The cast picks the integer width of the bound value to match the column.
    switch (bits) {
    case 32:
      return BoundValue(static_cast<std::int32_t>(*v));
    case 16:
      return BoundValue(static_cast<std::int16_t>(*v));
    case 8:
      return BoundValue(static_cast<std::int8_t>(*v));
    default:
      return BoundValue(*v);
    }
  }
  case TypeCode::Varint: {
    BigNum v;
    if (!parseBig(TrimSpace(text), v)) {
      return notValid(text, "varint");
    }
    return BoundValue(toVarint(v));
  }
  case TypeCode::Decimal: {
    auto d = cqlParseDecimal(text);
    if (!d.ok()) {
      return d.error();
    }
    return BoundValue(std::move(*d));
  }
  case TypeCode::Double:
    return parseFloat(text, 64);
  case TypeCode::Float:
    return parseFloat(text, 32);
  case TypeCode::Boolean: {
    const std::string_view t = TrimSpace(text);
    // Booleans match "true" or "false" in any letter case.
    if (equalsFold(t, "true")) {
      return BoundValue(true);
    }
    if (equalsFold(t, "false")) {
      return BoundValue(false);
    }
    return notValid(text, "boolean");
  }
  case TypeCode::Blob: {
    auto b = cqlParseBlob(text);
    if (!b.ok()) {
      return b.error();
    }
    return BoundValue(std::move(*b));
  }
  case TypeCode::Timestamp: {
    auto ts = cqlParseTimestamp(text);
    if (!ts.ok()) {
      return ts.error();
    }
    return BoundValue(*ts);
  }
  case TypeCode::Date: {
    const std::string_view t = TrimSpace(text);
    std::size_t p = 0;
    std::int64_t days = 0;
    // The whole trimmed text must be the date, with nothing after it.
    if (!readDate(t, p, days) || p != t.size()) {
      return Error("'" + std::string(text) + "' is not a valid date: expected YYYY-MM-DD");
    }
    return BoundValue(cql::Date{days});
  }
  case TypeCode::Time: {
    auto tm = cqlParseTime(text);
    if (!tm.ok()) {
      return tm.error();
    }
    return BoundValue(*tm);
  }
  case TypeCode::Uuid:
  case TypeCode::Timeuuid: {
    auto u = parseUUID(text);
    if (!u.ok()) {
      return u.error();
    }
    return BoundValue(*u);
  }
  case TypeCode::Inet: {
    auto a = parseInet(text);
    if (!a.ok()) {
      return a.error();
    }
    return BoundValue(std::move(*a));
  }
  // Any other column type, such as a collection, cannot be bound from a parameter.
  default:
    return Error("binding a " + cqlTypeName(type) +
                 " parameter is not supported; write the value in the statement");
  }
}

Result<std::vector<BoundValue>> cqlTypedValues(const std::vector<cql::ColumnSpec> &markers,
                                               const std::vector<Value> &values) {
  // A count mismatch is reported before any value is parsed.
  if (markers.size() != values.size()) {
    return Error("the statement has " + std::to_string(markers.size()) + " bind markers, but " +
                 std::to_string(values.size()) + " values were given");
  }
  std::vector<BoundValue> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value &v = values[i];
    if (v.isNull()) {
      // A default BoundValue is bound for a null parameter, whatever the marker's type.
      out.emplace_back();
      continue;
    }
    // A non-text value is rendered and then parsed like text. For example, Int 42 on an int marker
    // becomes "42", and Bool true on a text marker binds the string "true".
    auto b = v.kind() == Value::Kind::Text ? cqlParseBound(v.asText(), markers[i].type)
                                           : cqlParseBound(defaultText(v), markers[i].type);
    if (!b.ok()) {
      // The marker's name is prefixed so the user can tell which parameter failed.
      return Error("bind marker " + markers[i].name + ": " + b.error().message());
    }
    out.push_back(std::move(*b));
  }
  return out;
}

} // namespace vex
