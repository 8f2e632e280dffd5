/*
 * Turns cells that the client delivered as PostgreSQL text into the text the service shows.
 * describePostgresColumn fixes, once per column, a type name, a column kind from
 * classifyPostgresType, a render rule from ruleFor and a reader from resolveType.
 * normalizePostgresRowValues then decodes each text cell with decodeAs into a Decoded value, and
 * applyRule replaces the cell with that rule's text. Arrays and ranges recurse through decodeAs
 * for their elements and bounds, limited by kMaxNesting, and are written back by formatArray and
 * formatRange. A value that fails to decode, or whose kind the rule does not name, leaves the cell
 * untouched; only an unparsable JSON column stops the row with an error.
 */
#include "backend/service/postgres/pg_values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/platform/civil_date.h"
#include "backend/platform/inet_text.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"
#include "backend/service/postgres/pg_json.h"
#include "backend/service/uuid_text.h"

namespace vex {

namespace {

// ---------------------------------------------------------------- built-in types

// OIDs of the built-in types are fixed across server versions, so the readers
// are chosen by OID, as a driver's type map does; the rendering rules go by
// name.
enum : std::uint32_t {
  kOidBool = 16,
  kOidBytea = 17,
  kOidChar = 18,
  kOidInt8 = 20,
  kOidInt2 = 21,
  kOidInt4 = 23,
  kOidOid = 26,
  kOidJson = 114,
  kOidPoint = 600,
  kOidLseg = 601,
  kOidPath = 602,
  kOidBox = 603,
  kOidPolygon = 604,
  kOidLine = 628,
  kOidCidr = 650,
  kOidFloat4 = 700,
  kOidFloat8 = 701,
  kOidCircle = 718,
  kOidMacaddr8 = 774,
  kOidMacaddr = 829,
  kOidInet = 869,
  kOidDate = 1082,
  kOidTime = 1083,
  kOidTimestamp = 1114,
  kOidTimestamptz = 1184,
  kOidInterval = 1186,
  kOidBit = 1560,
  kOidVarbit = 1562,
  kOidNumeric = 1700,
  kOidUuid = 2950,
  kOidJsonb = 3802,
};

// Built-in scalars by fixed OID; anything else returns nullopt and resolveType goes on to the
// tables and the catalogue.
std::optional<PgDecoder> builtinDecoder(std::uint32_t oid) {
  switch (oid) {
  case kOidBool:
    return PgDecoder::Bool;
  case kOidBytea:
    return PgDecoder::Bytea;
  case kOidChar:
    return PgDecoder::Char;
  case kOidInt8:
  case kOidInt2:
  case kOidInt4:
  case kOidOid:
    return PgDecoder::Int;
  case kOidJson:
  case kOidJsonb:
    return PgDecoder::Json;
  case kOidPoint:
    return PgDecoder::Point;
  case kOidLseg:
    return PgDecoder::Lseg;
  case kOidPath:
    return PgDecoder::Path;
  case kOidBox:
    return PgDecoder::Box;
  case kOidPolygon:
    return PgDecoder::Polygon;
  case kOidLine:
    return PgDecoder::Line;
  case kOidCidr:
  case kOidInet:
    return PgDecoder::Inet;
  case kOidFloat4:
    return PgDecoder::Float4;
  case kOidFloat8:
    return PgDecoder::Float8;
  case kOidCircle:
    return PgDecoder::Circle;
  case kOidMacaddr8:
  case kOidMacaddr:
    return PgDecoder::Macaddr;
  case kOidDate:
    return PgDecoder::Date;
  case kOidTime:
    return PgDecoder::Time;
  case kOidTimestamp:
    return PgDecoder::Timestamp;
  case kOidTimestamptz:
    return PgDecoder::Timestamptz;
  case kOidInterval:
    return PgDecoder::Interval;
  case kOidBit:
  case kOidVarbit:
    return PgDecoder::Bits;
  case kOidNumeric:
    return PgDecoder::Numeric;
  case kOidUuid:
    return PgDecoder::Uuid;
  default:
    return std::nullopt;
  }
}

// Arrays and ranges of the built-in types, so that they read right even when
// the catalogue was loaded without element types or range subtypes.
struct OidPair {
  std::uint32_t oid;
  // Element OID for arrays, subtype OID for ranges; nonzero in every row, as lookupPair returns
  // zero for a miss.
  std::uint32_t inner;
};

// Array OID to element OID, checked before the catalogue so built-in arrays split correctly even
// with an empty or partial catalogue.
constexpr OidPair kBuiltinArrays[] = {
    {1000, kOidBool},
    {1001, kOidBytea},
    {1002, kOidChar},
    {1003, 19},
    {1016, kOidInt8},
    {1005, kOidInt2},
    {1007, kOidInt4},
    {1009, 25},
    {1028, kOidOid},
    {199, kOidJson},
    {143, 142},
    {1017, kOidPoint},
    {1018, kOidLseg},
    {1019, kOidPath},
    {1020, kOidBox},
    {1027, kOidPolygon},
    {629, kOidLine},
    {651, kOidCidr},
    {1021, kOidFloat4},
    {1022, kOidFloat8},
    {719, kOidCircle},
    {775, kOidMacaddr8},
    {1040, kOidMacaddr},
    {1041, kOidInet},
    {1014, 1042},
    {1015, 1043},
    {1182, kOidDate},
    {1183, kOidTime},
    {1115, kOidTimestamp},
    {1185, kOidTimestamptz},
    {1187, kOidInterval},
    {1270, 1266},
    {1561, kOidBit},
    {1563, kOidVarbit},
    {1231, kOidNumeric},
    {2951, kOidUuid},
    {3643, 3614},
    {3807, kOidJsonb},
    {791, 790},
    {3905, 3904},
    {3907, 3906},
    {3909, 3908},
    {3911, 3910},
    {3913, 3912},
    {3927, 3926},
};

// Range OID to subtype OID; readRangeValue reads each bound with the subtype's reader.
constexpr OidPair kBuiltinRanges[] = {
    {3904, kOidInt4},      {3906, kOidNumeric},     {3908, kOidTimestamp}, {3910, kOidTimestamptz},
    {3912, kOidDate},      {3926, kOidInt8},        {4451, kOidInt4},      {4532, kOidNumeric},
    {4533, kOidTimestamp}, {4534, kOidTimestamptz}, {4535, kOidDate},      {4536, kOidInt8},
};

template <std::size_t N> std::uint32_t lookupPair(const OidPair (&table)[N], std::uint32_t oid) {
  for (const OidPair &p : table) {
    if (p.oid == oid) {
      return p.inner;
    }
  }
  return 0;
}

// What a column reads with: the reader, the element or subtype OID, and the array delimiter. A
// default Resolved is the Text reader, which every failed lookup returns.
struct Resolved {
  PgDecoder decoder = PgDecoder::Text;
  std::uint32_t elemOid = 0;
  char delimiter = ',';
};

// The catalogue's typdelim for a known element type, else ';' for box, whose text contains commas,
// else ','.
char delimiterOf(std::uint32_t elemOid, const PgTypeCache &types) {
  if (const PgTypeInfo *info = types.find(elemOid)) {
    return info->delimiter;
  }
  return elemOid == kOidBox ? ';' : ',';
}

Resolved resolveType(std::uint32_t oid, const PgTypeCache &types) {
  // Domains over domains: a short chain is plenty, and a loop in a damaged
  // catalogue must not hang the renderer.
  for (int hop = 0; hop < 8; ++hop) {
    // Built-ins first, so the catalogue only decides the codec of json and jsonb and never the
    // reader of other built-in scalars.
    if (std::optional<PgDecoder> d = builtinDecoder(oid)) {
      if (*d == PgDecoder::Json) {
        const PgTypeInfo *info = types.find(oid);
        // Without ExactJson the default Resolved is returned, so json stays the text the server
        // sent.
        if (info == nullptr || info->codec != PgCodec::ExactJson) {
          return {};
        }
      }
      return {*d, 0, ','};
    }
    if (std::uint32_t elem = lookupPair(kBuiltinArrays, oid)) {
      return {PgDecoder::Array, elem, delimiterOf(elem, types)};
    }
    if (std::uint32_t sub = lookupPair(kBuiltinRanges, oid)) {
      return {PgDecoder::Range, sub, ','};
    }
    const PgTypeInfo *info = types.find(oid);
    if (info == nullptr) {
      return {};
    }
    if (info->codec == PgCodec::ExactJson) {
      return {PgDecoder::Json, 0, ','};
    }
    // Category 'A' with an element, or 'R' with a subtype, covers arrays and ranges the tables do
    // not list; a zero elemOid means the catalogue gave none, so the row falls through.
    if (info->category == 'A' && info->elemOid != 0) {
      return {PgDecoder::Array, info->elemOid, delimiterOf(info->elemOid, types)};
    }
    if (info->category == 'R' && info->elemOid != 0) {
      return {PgDecoder::Range, info->elemOid, ','};
    }
    if (info->baseOid == 0) {
      return {};
    }
    // A domain: repeat with its base type. A loop of domains ends after eight hops with the Text
    // reader.
    oid = info->baseOid;
  }
  return {};
}

// ---------------------------------------------------------------- decoded values

// A value as a typed driver would hand it over; the rules below start from it.
struct Decoded;

// Microseconds since 2000-01-01 00:00 UTC (PostgreSQL's own epoch, which keeps
// its whole timestamp range inside 64 bits). Timestamps are UTC instants;
// timestamptz instants are shown in the local zone.
struct Instant {
  // Negative before 2000; a 64-bit count reaches far beyond any year the server writes for a
  // timestamp.
  std::int64_t micros = 0;
  // Set for timestamptz: wallOf then shows the instant in the process's local zone with its
  // offset.
  bool local = false;
};
// A date, as days since 2000-01-01. Dates reach far past the last timestamp
// (year 5874897 against 294276), so they are never held as microseconds.
struct CivilDay {
  std::int64_t days = 0;
};
struct Infinity {
  bool negative = false;
};
struct Interval {
  // Months, days and microseconds stay apart, as in the server's interval, since a month has no
  // fixed number of days.
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t micros = 0;
};
struct TimeOfDay {
  std::int64_t micros = 0;
};
struct NetPrefix {
  bool v6 = false;
  // IPv4 uses only the first four bytes.
  std::array<std::uint8_t, 16> addr{};
  // Prefix length; the full 32 or 128 when the text had no "/n".
  int bits = 0;
};
struct HwAddr {
  // Six or eight bytes, the only lengths readMacaddrValue accepts.
  std::vector<std::uint8_t> bytes;
};
struct BitString {
  std::string bits;
};
struct Numeric {
  // The server's exact digits, or NaN, Infinity or -Infinity, never converted to binary.
  std::string text;
};
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
};
struct CharCode {
  std::uint8_t code = 0;
};
struct Text {
  std::string text;
};
struct Geometry {
  PgDecoder kind = PgDecoder::Point;
  std::vector<double> v; // coordinates in order, or a, b, c of a line
  // Set for closed paths and polygons; geometryText uses it to choose parentheses over square
  // brackets.
  bool closed = false;
};
struct ArrayVal {
  std::vector<Decoded> items; // elements, or the sub-arrays of a dimension
};
enum class BoundKind { Unbounded, Inclusive, Exclusive };
struct RangeVal {
  // An empty range has no bounds; the kinds and bounds are then unused.
  bool empty = false;
  BoundKind lowerKind = BoundKind::Unbounded;
  BoundKind upperKind = BoundKind::Unbounded;
  std::vector<Decoded> bounds; // lower, upper (unbounded ones hold null)
};
struct MultiRangeVal {
  std::vector<RangeVal> ranges;
};
// First alternative of the variant below, so a default-built Decoded holds Null; RangeVal relies
// on that for unbounded sides.
struct Null {};

struct Decoded {
  std::variant<Null, bool, std::int64_t, float, double, Text, Bytes, Numeric, Uuid, CharCode,
               Instant, CivilDay, Infinity, Interval, TimeOfDay, NetPrefix, HwAddr, BitString,
               Geometry, PgJson, ArrayVal, RangeVal, MultiRangeVal>
      v;
};

// ---------------------------------------------------------------- small readers

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;
// Unix day number of 2000-01-01; adding or subtracting it rebases day counts between the
// civil-date helpers and PostgreSQL's epoch.
constexpr std::int64_t kUnixDaysAt2000 = 10957;

// A read position over one cell's text. Methods report failure by returning false and may leave
// the position partly advanced, so callers abandon the cursor on the first false.
class Cursor {
public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // '\0' past the end lets readers test a character without a bounds check.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    // The done check keeps eat('\0') from succeeding at the end, where peek also yields '\0'.
    if (peek() == c && !done()) {
      ++i_;
      return true;
    }
    return false;
  }
  bool eat(std::string_view word) {
    // Matches a whole word at the position. Callers must try longer words first, since "year" also
    // matches the start of "years".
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
    // Stops after maxDigits digits; the return test then fails if another digit follows, so
    // "12345" read with a limit of 4 is refused rather than split.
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
      // Up to six digits accumulate; a seventh digit of any value refuses the text.
      if (n < 6) {
        micros = micros * 10 + (s_[i_] - '0');
      } else if (n == 6 || s_[i_] != '0') {
        return false; // finer than a microsecond: not a text this server writes
      }
      ++n;
      ++i_;
    }
    // Scales short fractions: ".5" gives 500000, ".000123" gives 123.
    for (std::size_t k = n; k < 6; ++k) {
      micros *= 10;
    }
    return n > 0;
  }
  bool number(double &out) {
    // The number runs to the next ',', ')', ']', '>', '}' or space, covering all geometry
    // punctuation. from_chars must consume all of it, so "1.5x" fails.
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

std::optional<Infinity> readInfinity(std::string_view s) {
  // Only the exact lower-case words the server writes; the date and timestamp readers try these
  // before anything else.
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
  std::int64_t y, m, d;
  // The year takes 4 to 9 digits, month and day exactly two each; "2024-01-31" gives 2024, 1, 31.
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
  std::int64_t h, m, s, f = 0;
  if (!c.digits(h, 2, 2) || !c.eat(':') || !c.digits(m, 2, 2) || !c.eat(':') ||
      !c.digits(s, 2, 2)) {
    return false;
  }
  if (c.eat('.') && !c.fraction(f)) {
    return false;
  }
  // Seconds up to 60 admit a leap second; minutes stop at 59.
  if (m > 59 || s > 60) {
    return false;
  }
  micros = h * kMicrosPerHour + m * kMicrosPerMinute + s * kMicrosPerSecond + f;
  // The whole clock is capped at one day, so "24:00:00" passes and "24:00:01" fails.
  return micros <= kMicrosPerDay;
}

// "+HH", "+HH:MM" or "+HH:MM:SS" as seconds east of UTC.
bool readOffset(Cursor &c, std::int64_t &seconds) {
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
  // Minutes and seconds are optional: "+05:45" gives 20700 and "-03" gives -10800.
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

bool readEra(Cursor &c, std::int64_t &year) {
  // " BC" turns the year into astronomical numbering: 1 BC becomes 0 and 2 BC becomes -1. The done
  // check then refuses any other trailing text, so readEra also ends the parse.
  if (c.eat(" BC")) {
    year = 1 - year;
  }
  return c.done();
}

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
  // The civil day is rebased from Unix day numbers onto 2000-01-01 by subtracting kUnixDaysAt2000.
  return Decoded{CivilDay{DaysFromCivil(y, m, d) - kUnixDaysAt2000}};
}

std::optional<Decoded> readTimestampValue(std::string_view s, bool withZone) {
  if (auto inf = readInfinity(s)) {
    return Decoded{*inf};
  }
  Cursor c(s);
  std::int64_t y, clock, offset = 0;
  unsigned m, d;
  // Parts must come in this order: date, one space, clock, the offset only for timestamptz, then
  // an optional " BC".
  if (!readDate(c, y, m, d) || !c.eat(' ') || !readClock(c, clock)) {
    return std::nullopt;
  }
  if (withZone && !readOffset(c, offset)) {
    return std::nullopt;
  }
  if (!readEra(c, y)) {
    return std::nullopt;
  }
  std::int64_t days = DaysFromCivil(y, m, d) - kUnixDaysAt2000;
  std::int64_t micros;
  // Overflow-checked days times micros-per-day, plus clock, minus offset; subtracting the offset
  // yields UTC, so "2000-01-01 05:30:00+05:30" gives 0. A result outside int64 is refused, leaving
  // the cell as delivered.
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
  // The text must be the clock alone; anything after it fails.
  if (!readClock(c, micros) || !c.done()) {
    return std::nullopt;
  }
  return Decoded{TimeOfDay{micros}};
}

// IntervalStyle postgres: "1 year 2 mons -3 days +04:05:06.789", "-00:01:30",
// "00:00:00". Years fold into months, as the server stores them.
std::optional<Decoded> readIntervalValue(std::string_view s) {
  Interval iv;
  Cursor c(s);
  bool any = false;
  bool sawClock = false;
  while (!c.done()) {
    // Items after the first need exactly one space before them.
    if (any && !c.eat(' ')) {
      return std::nullopt;
    }
    if (sawClock) {
      return std::nullopt; // the clock part comes last
    }
    any = true;
    // A sign belongs to its item: '-' negates it and '+' is skipped.
    bool negative = c.eat('-');
    if (!negative) {
      c.eat('+');
    }
    std::string_view rest = c.rest();
    std::size_t tokenEnd = rest.find(' ');
    std::string_view token = rest.substr(0, tokenEnd);
    // An item containing ':' is the clock "H:MM:SS[.f]", with hours of any length. Its sign covers
    // the whole clock, so "-00:01:30" gives -90000000 micros.
    if (token.find(':') != std::string_view::npos) {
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
    std::int64_t n;
    if (!c.digits(n, 1) || !c.eat(' ')) {
      return std::nullopt;
    }
    if (negative) {
      n = -n;
    }
    // Plural units are tried first, since eat("year") would also match "years" and leave the "s".
    // Years fold into months by 12, so "1 year 2 mons" gives 14 months.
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
    // The unit word must end the item: "3 dayz" fails here.
    if (!c.done() && c.peek() != ' ') {
      return std::nullopt;
    }
  }
  // Empty text is refused; a zero interval arrives as "00:00:00".
  if (!any) {
    return std::nullopt;
  }
  return Decoded{iv};
}

std::optional<Decoded> readInetValue(std::string_view s) {
  // The part before '/' is the address. A ':' in it means IPv6, read by inet_pton into all 16
  // bytes; otherwise IPv4 is read into the first four.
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

std::optional<Decoded> readMacaddrValue(std::string_view s) {
  HwAddr hw;
  std::size_t i = 0;
  // Two hex digits per byte, with a ':' before each byte but the first; "08:00:2b:01:02:03" gives
  // six bytes.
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
  // Only the 6-byte and 8-byte forms are accepted.
  if (hw.bytes.size() != 6 && hw.bytes.size() != 8) {
    return std::nullopt;
  }
  return Decoded{std::move(hw)};
}

std::optional<Decoded> readUuidValue(std::string_view s) {
  Uuid u;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes are skipped only at the four canonical positions and only in the 36-character form;
    // otherwise the text must be exactly 32 hex digits. Each digit shifts into its byte, two
    // digits per byte.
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
    // Hex form: everything after "\x" goes to HexDecode, and a decode error refuses the cell.
    Result<Bytes> b = HexDecode(s.substr(2));
    if (!b.ok()) {
      return std::nullopt;
    }
    return Decoded{std::move(b).value()};
  }
  Bytes out;
  out.reserve(s.size());
  // Escape form: a byte stands for itself, two backslashes for one, and a backslash with three
  // octal digits for that byte. A short escape fails, as does "\777" (511, above 255).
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
  if (s.empty()) {
    return Decoded{CharCode{0}};
  }
  if (s.size() == 1) {
    return Decoded{CharCode{static_cast<std::uint8_t>(s[0])}};
  }
  // Only a backslash with exactly three octal digits, value at most 255, is accepted here.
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

// Accepts only [-]digits[.digits]: "-12.50" passes; "+1", ".5", "1." and "1e5" do not.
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
  // The exact digits are kept as text, so no precision is lost. Any other spelling fails and the
  // cell stays as delivered.
  if (s == "NaN" || s == "Infinity" || s == "-Infinity" || plainDecimal(s)) {
    return Decoded{Numeric{std::string(s)}};
  }
  return std::nullopt;
}

// Only '0' and '1' are allowed; an empty text gives an empty bit string.
std::optional<Decoded> readBitsValue(std::string_view s) {
  for (char c : s) {
    if (c != '0' && c != '1') {
      return std::nullopt;
    }
  }
  return Decoded{BitString{std::string(s)}};
}

// One "(x,y)"; both coordinates are appended to v in order.
bool readPoint(Cursor &c, std::vector<double> &v) {
  double x, y;
  if (!c.eat('(') || !c.number(x) || !c.eat(',') || !c.number(y) || !c.eat(')')) {
    return false;
  }
  v.push_back(x);
  v.push_back(y);
  return true;
}

// One or more points separated by ','; a trailing comma makes the next readPoint fail.
bool readPoints(Cursor &c, std::vector<double> &v) {
  do {
    if (!readPoint(c, v)) {
      return false;
    }
  } while (c.eat(','));
  return true;
}

// Accepted forms: point "(x,y)", line "{a,b,c}", lseg "[(x1,y1),(x2,y2)]", box "(x1,y1),(x2,y2)".
// A path is "[...]" for open or "(...)" for closed, a polygon "(...)", a circle "<(x,y),r>". The
// whole text must be consumed.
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
    // g.v is filled even when parsing failed; the !ok check below discards it.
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
  if (!ok || !c.done()) {
    return std::nullopt;
  }
  return Decoded{std::move(g)};
}

std::optional<Decoded> readJsonValue(std::string_view s) {
  // unmarshalJSONExact parses the element, then floatsWhereExact is applied to the result before
  // it is stored; a parse error refuses the element.
  Result<PgJson> j = unmarshalJSONExact(s);
  if (!j.ok()) {
    return std::nullopt;
  }
  floatsWhereExact(*j);
  return Decoded{std::move(j).value()};
}

// Strict whole-text parse with from_chars. Integers use int64, so out-of-range or trailing text
// fails. For floats, from_chars also reads the server's "NaN" and "Infinity" spellings.
template <class T> std::optional<Decoded> readNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return Decoded{v};
}

// Counted once per element or bound decoded through an element type, not per brace level of one
// array.
constexpr int kMaxNesting = 8;

// Declared ahead because the array and range readers call back into it for every element and
// bound.
std::optional<Decoded> decodeAs(const Resolved &type, std::string_view text,
                                const PgTypeCache &types, int depth);

// Array text as array_out writes it: an optional "[lo:hi]=" decoration, then
// braces per dimension, elements separated by the element type's delimiter,
// double quotes around elements that need them, backslashes before quotes and
// backslashes inside, and an unquoted NULL for a null element.
class ArrayReader {
public:
  // The element reader is resolved once per array and reused for every element and every
  // dimension.
  ArrayReader(std::string_view s, const Resolved &array, const PgTypeCache &types, int depth)
      : c_(s), delim_(array.delimiter), elem_(resolveType(array.elemOid, types)), types_(types),
        depth_(depth) {}

  std::optional<Decoded> read() {
    // A "[lo:hi]=" prefix is skipped up to '='. The bounds are not kept, so a lower bound other
    // than 1 is not visible in the result.
    if (c_.peek() == '[') {
      while (!c_.done() && c_.peek() != '=') {
        c_.eat(c_.peek());
      }
      if (!c_.eat('=')) {
        return std::nullopt;
      }
    }
    ArrayVal top;
    // Any text after the outer '}' refuses the whole array.
    if (!level(top, 0) || !c_.done()) {
      return std::nullopt;
    }
    return Decoded{std::move(top)};
  }

private:
  bool level(ArrayVal &out, int dim) {
    // Dimensions 0 through 6 are allowed; one more nested brace fails.
    if (dim > 6 || !c_.eat('{')) {
      return false;
    }
    c_.skipSpace();
    // "{}" gives an ArrayVal with no items.
    if (c_.eat('}')) {
      return true;
    }
    while (true) {
      c_.skipSpace();
      if (c_.peek() == '{') {
        ArrayVal sub;
        if (!level(sub, dim + 1)) {
          return false;
        }
        out.items.push_back(Decoded{std::move(sub)});
      } else {
        std::optional<Decoded> e = element();
        if (!e) {
          return false;
        }
        out.items.push_back(std::move(*e));
      }
      c_.skipSpace();
      // Items are separated by the element type's delimiter; anything else must be the closing
      // brace.
      if (c_.eat(delim_)) {
        continue;
      }
      return c_.eat('}');
    }
  }

  std::optional<Decoded> element() {
    std::string text;
    // Quoted element: a backslash takes the next character literally and a quote ends it. The
    // text, even when empty, goes to the element reader, so a quoted NULL stays text.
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
    bool escaped = false;
    std::size_t keep = 0; // length up to the last escaped character
    // Unquoted element: it runs to the delimiter or '}', and a quote or brace inside it is
    // malformed.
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
    while (text.size() > keep && (text.back() == ' ' || text.back() == '\t' ||
                                  text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    // An unquoted empty element, as in "{a,,b}", is refused.
    if (text.empty()) {
      return std::nullopt;
    }
    // An unescaped NULL in any letter case is the null element; with a backslash it is the text
    // NULL.
    if (!escaped && text.size() == 4 && (text[0] == 'N' || text[0] == 'n') &&
        (text[1] == 'U' || text[1] == 'u') && (text[2] == 'L' || text[2] == 'l') &&
        (text[3] == 'L' || text[3] == 'l')) {
      return Decoded{Null{}};
    }
    return decodeAs(elem_, text, types_, depth_ + 1);
  }

  Cursor c_;
  char delim_;
  Resolved elem_;
  const PgTypeCache &types_;
  int depth_;
};

// Range text as range_out writes it: "empty", or a bracket, the bounds (empty
// for an unbounded side, double quotes around a bound that needs them, with
// quotes doubled and backslashes escaping inside), and a bracket.
class RangeReader {
public:
  // Borrows the caller's cursor and subtype by reference, so a multirange reads its ranges in turn
  // from one cursor; both must outlive the reader.
  RangeReader(Cursor &c, const Resolved &sub, const PgTypeCache &types, int depth)
      : c_(c), sub_(sub), types_(types), depth_(depth) {}

  bool read(RangeVal &out) {
    // The word "empty" gives an empty range with no bounds.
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
    // Both slots exist before the bounds are read; an unbounded side leaves the default Decoded,
    // which is Null.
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
    // An unbounded side is Unbounded whatever its bracket: "(,5]" gives Unbounded and Inclusive 5,
    // "[1,10)" gives Inclusive 1 and Exclusive 10.
    out.lowerKind = !hasLower ? BoundKind::Unbounded
                              : (lowerInclusive ? BoundKind::Inclusive : BoundKind::Exclusive);
    out.upperKind = !hasUpper ? BoundKind::Unbounded
                              : (upperInclusive ? BoundKind::Inclusive : BoundKind::Exclusive);
    return true;
  }

private:
  bool bound(bool &bounded, Decoded &value) {
    char ch = c_.peek();
    // No text before ',', ')', ']' or the end means that side has no bound.
    if (c_.done() || ch == ',' || ch == ')' || ch == ']') {
      bounded = false;
      return true;
    }
    std::string text;
    bool inQuote = false;
    // Outside quotes a bound ends at ',', ')' or ']'; inside quotes those characters belong to it.
    // A doubled quote inside quotes stands for one quote, so "a""b" gives a"b, and a backslash
    // takes the next character literally.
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
    // The bound text goes to the subtype's reader; if that fails, the whole range fails.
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
  // The subtype is resolved once and shared by every range of a multirange.
  Resolved sub = resolveType(range.elemOid, types);
  Cursor c(s);
  // '{' marks a multirange: "{}" is empty, otherwise ranges are separated by ',' with optional
  // spaces, as in "{[1,3),[5,7)}".
  if (c.eat('{')) {
    // A multirange: ranges separated by commas inside braces.
    MultiRangeVal mr;
    c.skipSpace();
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

std::optional<Decoded> decodeAs(const Resolved &type, std::string_view text,
                                const PgTypeCache &types, int depth) {
  // Bounds recursion through element types that hold further arrays or ranges.
  if (depth > kMaxNesting) {
    return std::nullopt;
  }
  switch (type.decoder) {
  case PgDecoder::Text:
    return Decoded{Text{std::string(text)}};
  case PgDecoder::Bool:
    // Only these four spellings are read; anything else fails and the cell stays as delivered.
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
    // Arrays and ranges pass depth unchanged; their readers add one for each element or bound.
    return ArrayReader(text, type, types, depth).read();
  case PgDecoder::Range:
    return readRangeValue(text, type, types, depth);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- writers

// Digits of v, zero-padded on the left to at least width. Every date and
// time cell passes here several times, so it stays clear of printf.
void appendPadded(std::string &out, std::uint64_t v, int width) {
  // Digits are built backwards from the end of a 24-byte buffer, enough for any uint64. Longer
  // values are never cut: 7 with width 2 gives "07", 12345 with width 4 gives "12345".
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
  // 120000 gives ".12" and 5 gives ".000005"; zero writes nothing.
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

// UTC instants keep their micros with offset 0. Local ones become Unix seconds (FloorDiv rounds
// down before 2000; 0 micros gives 946684800) and are shifted by tm_gmtoff from localtime_r. A
// failed conversion or an overflow falls back to UTC.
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
  // Negative years get a '-' before the padded magnitude: -44 gives "-0044".
  if (year < 0) {
    out.push_back('-');
    appendPadded(out, static_cast<std::uint64_t>(-year), 4);
  } else {
    appendPadded(out, static_cast<std::uint64_t>(year), 4);
  }
}

// "YYYY-MM-DD" of a day counted from 2000-01-01.
void appendDay(std::string &out, std::int64_t days) {
  std::int64_t y;
  unsigned m, d;
  // The day count from 2000 is rebased to a Unix day number for CivilFromDays.
  CivilFromDays(days + kUnixDaysAt2000, y, m, d);
  appendYear(out, y);
  out.push_back('-');
  appendPadded(out, m, 2);
  out.push_back('-');
  appendPadded(out, d, 2);
}

// "YYYY-MM-DD" + sep + "HH:MM:SS" (+ ".ffffff" trimmed) of a wall clock.
void appendWall(std::string &out, std::int64_t micros, char sep) {
  // FloorDiv keeps the remainder non-negative before 2000: -1 micro gives day -1 and "1999-12-31
  // 23:59:59.999999".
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
  // -12600 gives "-03:30"; an offset with seconds, such as 3723, shows only "+01:02".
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

std::string infinityText(const Infinity &inf) { return inf.negative ? "-infinity" : "infinity"; }

// Without an offset for timestamp. Timestamptz adds a space and the local offset, as in
// "2024-01-31 10:00:00 +05:30".
std::string timestampText(const Instant &in, bool withOffset) {
  Wall w = wallOf(in);
  std::string out;
  appendWall(out, w.micros, ' ');
  if (withOffset) {
    out.push_back(' ');
    appendOffset(out, w.offset);
  }
  return out;
}

// 'T' between date and time, then 'Z' for a zero offset or "+HH:MM", as in "2024-01-31T04:30:00Z".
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
  // Six fraction digits whenever a fraction exists, unlike appendWall's trimmed form: 90061500000
  // gives "25:01:01.500000".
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

// A time of day reuses the duration clock, so 24:00:00 prints as it is.
std::string timeOfDayText(const TimeOfDay &t) {
  std::string out;
  appendClock(out, static_cast<std::uint64_t>(t.micros));
  return out;
}

// Months and days print as raw counts with singular units, then a clock that is always present.
// Months 14, days -3, micros 3723000000 gives "14 mon -3 day 01:02:03"; all zero gives "00:00:00".
std::string intervalText(const Interval &iv) {
  std::string out;
  if (iv.months != 0) {
    out += std::to_string(iv.months) + " mon ";
  }
  if (iv.days != 0) {
    out += std::to_string(iv.days) + " day ";
  }
  std::uint64_t a = static_cast<std::uint64_t>(iv.micros);
  if (iv.micros < 0) {
    out.push_back('-');
    a = ~a + 1; // the magnitude, INT64_MIN included
  }
  appendClock(out, a);
  return out;
}

std::string addressText(const NetPrefix &p) {
  char buf[64];
  if (!p.v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p.addr[0], p.addr[1], p.addr[2], p.addr[3]);
    return buf;
  }
  // An IPv4-mapped IPv6 address (ten zero bytes, then two 0xff) keeps its dotted tail; other IPv6
  // addresses go to IPv6Text.
  bool mapped = std::all_of(p.addr.begin(), p.addr.begin() + 10, [](auto b) { return b == 0; }) &&
                p.addr[10] == 0xff && p.addr[11] == 0xff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", p.addr[12], p.addr[13], p.addr[14],
                  p.addr[15]);
    return buf;
  }
  return IPv6Text(std::span<const std::uint8_t, 16>(p.addr.data(), 16));
}

// Always with "/bits", whether the prefix is full length or not.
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

std::string nonFiniteText(double f) {
  // The server's spellings for non-finite numbers, with a capital letter.
  return std::isnan(f) ? "NaN" : (f > 0 ? "Infinity" : "-Infinity");
}

// The shortest text that reads back to the same number: plain for decimal
// exponents from -4 to 5, else one digit, a point, the other digits and an
// exponent of at least two digits (1e+06, 1.5e-07).
template <class F> std::string shortestText(F f) {
  // Non-finite values are handled first, since to_chars would write them in lower case.
  if (!std::isfinite(f)) {
    return nonFiniteText(f);
  }
  char buf[64];
  // to_chars with a format but no precision gives the shortest round-trip digits, and the exponent
  // read back picks the form. 1e6 stays "1e+06", 123456 becomes "123456", 0.0001 becomes "0.0001",
  // and 0.00001 stays "1e-05".
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  int exp = 0;
  std::string_view e = s.substr(s.find('e') + 1);
  // from_chars does not accept a leading '+', hence the skip.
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
  // "%f" of the largest doubles runs past 300 digits, hence the 512-byte buffer; 1.5 gives
  // "1.500000".
  int n = std::snprintf(buf, sizeof buf, "%f", f);
  return std::string(buf, static_cast<std::size_t>(n));
}

// formatVec2: "(x,y)" per point, joined by ",".
std::string formatVec2(const std::vector<double> &v, std::size_t from, std::size_t to) {
  std::string out;
  // Pairs from index from up to to; an odd trailing coordinate is ignored.
  for (std::size_t i = from; i + 1 < to; i += 2) {
    if (i > from) {
      out.push_back(',');
    }
    out += "(" + sixDecimals(v[i]) + "," + sixDecimals(v[i + 1]) + ")";
  }
  return out;
}

// Every coordinate goes through sixDecimals. The indexes match the sizes readGeometryValue
// requires per kind; a circle's v, for instance, is x, y, r.
std::string geometryText(const Geometry &g) {
  const auto &v = g.v;
  switch (g.kind) {
  case PgDecoder::Point:
    return formatVec2(v, 0, 2);
  case PgDecoder::Line:
    return "{" + sixDecimals(v[0]) + "," + sixDecimals(v[1]) + "," + sixDecimals(v[2]) + "}";
  case PgDecoder::Lseg:
    return "[" + formatVec2(v, 0, 4) + "]";
  case PgDecoder::Box:
    return formatVec2(v, 0, 4);
  case PgDecoder::Path:
    return g.closed ? "(" + formatVec2(v, 0, v.size()) + ")"
                    : "[" + formatVec2(v, 0, v.size()) + "]";
  case PgDecoder::Polygon:
    return "(" + formatVec2(v, 0, v.size()) + ")";
  case PgDecoder::Circle:
    return "<" + formatVec2(v, 0, 2) + "," + sixDecimals(v[2]) + ">";
  default:
    return {};
  }
}

bool isNonFiniteNumeric(const std::string &t) {
  return t == "NaN" || t == "Infinity" || t == "-Infinity";
}

// numericArrayElem: six decimals when they are the exact value, the exact
// digits otherwise.
std::string numericArrayElem(const Numeric &n) {
  // Non-finite values, and texts from_chars cannot read whole, pass unchanged. Otherwise the "%f"
  // text is used only when exactDecimalEqual accepts it against the exact digits.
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
  // An empty text becomes two quotes, null in any letter case is quoted, a b becomes "a b", and a
  // quote or backslash inside gets a backslash before it.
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

// The bytes are copied as they are, with no UTF-8 check.
std::string bytesAsText(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::string formatRange(const RangeVal &r);
std::string formatArray(const ArrayVal &a);

// A text of any decoded value, for array elements and range bounds of kinds
// that have no rule of their own.
struct OwnText {
  // A null element or bound is written as the bare word NULL.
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
  // Instants in RFC 3339 form and dates as UTC midnight with 'T' and 'Z'.
  std::string operator()(const Instant &i) const { return rfc3339Text(i); }
  std::string operator()(const CivilDay &d) const { return midnightText(d, 'T'); }
  std::string operator()(const Infinity &i) const { return infinityText(i); }
  std::string operator()(const Interval &i) const { return intervalText(i); }
  std::string operator()(const TimeOfDay &t) const { return timeOfDayText(t); }
  std::string operator()(const NetPrefix &p) const { return prefixText(p); }
  std::string operator()(const HwAddr &h) const { return hwAddrText(h); }
  std::string operator()(const BitString &b) const { return b.bits; }
  std::string operator()(const Geometry &g) const { return geometryText(g); }
  std::string operator()(const PgJson &j) const { return marshalJSONExact(j); }
  std::string operator()(const ArrayVal &a) const { return formatArray(a); }
  std::string operator()(const RangeVal &r) const { return formatRange(r); }
  // A multirange is its ranges joined by ',' inside braces, as in "{[1,3),[5,7)}"; an empty one is
  // "{}".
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

std::string ownText(const Decoded &d) { return std::visit(OwnText{}, d.v); }

// anyRangeBoundToString.
std::string anyRangeBoundToString(const Decoded &d) {
  if (const auto *n = std::get_if<Numeric>(&d.v)) {
    // The exact digits: a bound that passed through a double could move.
    return n->text;
  }
  // Timestamps as wall time without an offset, timestamptz in the local zone: "2024-01-31
  // 10:00:00". Dates as "2024-01-31 00:00:00".
  if (const auto *i = std::get_if<Instant>(&d.v)) {
    return timestampText(*i, false);
  }
  if (const auto *day = std::get_if<CivilDay>(&d.v)) {
    return midnightText(*day, ' ');
  }
  return ownText(d);
}

// Lower Inclusive 1 with upper Exclusive 10 gives "[1,10)". An unbounded lower side always opens
// with "(" and an unbounded upper side closes with ")", since only Inclusive picks a square
// bracket.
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

// formatArrayElem.
struct ArrayElemText {
  // A null element is the bare word NULL, matching how the element reader recognises it.
  std::string operator()(const Null &) const { return "NULL"; }
  std::string operator()(const Uuid &u) const { return uuidToString(u.bytes); }
  std::string operator()(const Numeric &n) const { return numericArrayElem(n); }
  // Instants, dates and byte strings go through QuotedText; text and "char" use pgQuotedElement's
  // array quoting; nested arrays recurse unquoted.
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

std::string formatArray(const ArrayVal &a) {
  // Elements are always joined with ',', whatever delimiter the source used, so a box array read
  // with ';' is written with ','.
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

// ---------------------------------------------------------------- column rules

PgRenderRule ruleFor(std::string_view lowerName, std::string_view t, std::string_view k) {
  // Order decides. hstore is of JSON kind but is caught as Hstore first, which applyRule leaves as
  // delivered. UUID needs both the name and the kind.
  if (t == "UUID" && k == kColumnTypeUUID) {
    return PgRenderRule::Uuid;
  }
  if (t == "NUMERIC") {
    return PgRenderRule::Numeric;
  }
  if (t == "HSTORE") {
    return PgRenderRule::Hstore;
  }
  if (t == "CHAR") {
    return PgRenderRule::Char;
  }
  if (t == "MACADDR" || t == "MACADDR8") {
    return PgRenderRule::Macaddr;
  }
  if (t == "INET") {
    return PgRenderRule::Inet;
  }
  if (t == "CIDR") {
    return PgRenderRule::Cidr;
  }
  if (k == kColumnTypeJSON) {
    return PgRenderRule::Json;
  }
  if (t == "BPCHAR") {
    return PgRenderRule::Bpchar;
  }
  if (t == "TSVECTOR") {
    return PgRenderRule::Tsvector;
  }
  if (k == kColumnTypeInterval) {
    return PgRenderRule::Interval;
  }
  if (k == kColumnTypeArray) {
    return PgRenderRule::Array;
  }
  if (t == "BIT" || t == "VARBIT") {
    return PgRenderRule::Bits;
  }
  if (k == kColumnTypeRange) {
    return PgRenderRule::Range;
  }
  if (k == kColumnTypeGeometry) {
    return PgRenderRule::Geometry;
  }
  if (k == kColumnTypeDatetime) {
    // Only the timestamp names pick a rule here; any other name of datetime kind falls to
    // Datetime, which applyRule leaves alone.
    if (lowerName == "timestamp" || lowerName == "timestamp without time zone") {
      return PgRenderRule::Timestamp;
    }
    if (lowerName == "timestamptz" || lowerName == "timestamp with time zone") {
      return PgRenderRule::Timestamptz;
    }
    return PgRenderRule::Datetime;
  }
  if (k == kColumnTypeDate) {
    return PgRenderRule::Date;
  }
  if (k == kColumnTypeTime) {
    return PgRenderRule::Time;
  }
  return PgRenderRule::Other;
}

template <class T> const T *as(const Decoded &d) { return std::get_if<T>(&d.v); }

// Applies a column's rule; a value of a kind the rule does not name leaves
// the delivered cell as it is.
void applyRule(PgRenderRule rule, Decoded &d, Value &cell) {
  // Each case replaces the cell only when d holds the kind the rule expects. Numeric and Bits move
  // their text out of d, so d must not be read after this call.
  switch (rule) {
  case PgRenderRule::Uuid:
    if (const auto *u = as<Uuid>(d)) {
      cell = Value(uuidToString(u->bytes));
    }
    return;
  case PgRenderRule::Numeric:
    if (auto *n = std::get_if<Numeric>(&d.v)) {
      cell = Value(std::move(n->text));
    }
    return;
  case PgRenderRule::Char:
    if (const auto *c = as<CharCode>(d)) {
      cell = Value(charText(*c));
    }
    return;
  case PgRenderRule::Macaddr:
    if (const auto *h = as<HwAddr>(d)) {
      cell = Value(hwAddrText(*h));
    }
    return;
  case PgRenderRule::Inet:
  case PgRenderRule::Cidr:
    if (const auto *p = as<NetPrefix>(d)) {
      bool full = p->bits == (p->v6 ? 128 : 32);
      cell = Value(rule == PgRenderRule::Inet && full ? addressText(*p) : prefixText(*p));
    }
    return;
  case PgRenderRule::Json:
    if (const auto *j = as<PgJson>(d)) {
      cell = Value(marshalJSONExact(*j));
    }
    return;
  case PgRenderRule::Interval:
    if (const auto *iv = as<Interval>(d)) {
      cell = Value(intervalText(*iv));
    }
    return;
  case PgRenderRule::Array:
    if (const auto *a = as<ArrayVal>(d)) {
      cell = Value(formatArray(*a));
    }
    return;
  case PgRenderRule::Bits:
    if (auto *b = std::get_if<BitString>(&d.v)) {
      cell = Value(std::move(b->bits));
    }
    return;
  case PgRenderRule::Range:
    if (const auto *r = as<RangeVal>(d)) {
      cell = Value(formatRange(*r));
    } else if (as<MultiRangeVal>(d) != nullptr) {
      cell = Value(ownText(d));
    }
    return;
  case PgRenderRule::Geometry:
    if (const auto *g = as<Geometry>(d)) {
      cell = Value(geometryText(*g));
    }
    return;
  case PgRenderRule::Timestamp:
  case PgRenderRule::Timestamptz:
    if (const auto *i = as<Instant>(d)) {
      cell = Value(timestampText(*i, rule == PgRenderRule::Timestamptz));
    } else if (const auto *inf = as<Infinity>(d)) {
      cell = Value(infinityText(*inf));
    }
    return;
  case PgRenderRule::Date:
    if (const auto *day = as<CivilDay>(d)) {
      std::string out;
      appendDay(out, day->days);
      cell = Value(std::move(out));
    } else if (const auto *inf = as<Infinity>(d)) {
      cell = Value(infinityText(*inf));
    }
    return;
  case PgRenderRule::Time:
    if (const auto *t = as<TimeOfDay>(d)) {
      cell = Value(timeOfDayText(*t));
    }
    return;
  case PgRenderRule::Other:
    if (auto *b = std::get_if<Bytes>(&d.v)) {
      std::string_view view(reinterpret_cast<const char *>(b->data()), b->size());
      // Bytes become text when they are valid UTF-8 and stay binary otherwise; integers, floats
      // and booleans become typed values.
      cell = IsValidUTF8(view) ? Value(std::string(view)) : Value(std::move(*b));
    } else if (const auto *i = as<std::int64_t>(d)) {
      cell = Value(static_cast<long long>(*i));
    } else if (const auto *f8 = as<double>(d)) {
      cell = Value(*f8);
    } else if (const auto *f4 = as<float>(d)) {
      cell = Value(*f4);
    } else if (const auto *b1 = as<bool>(d)) {
      cell = Value(*b1);
    }
    return;
  case PgRenderRule::Hstore:
  case PgRenderRule::Bpchar:
  case PgRenderRule::Tsvector:
  case PgRenderRule::Datetime:
    return;
  }
}

} // namespace

void registerExactJSONCodecs(PgTypeCache &types) {
  for (auto [oid, name] : {std::pair<std::uint32_t, const char *>{kOidJson, "json"},
                           std::pair<std::uint32_t, const char *>{kOidJsonb, "jsonb"}}) {
    PgTypeInfo info;
    // An existing row is copied so its delimiter and other fields survive; only the codec changes.
    // A missing row gets the lower-case name and category 'U'.
    if (const PgTypeInfo *known = types.find(oid)) {
      info = *known;
    } else {
      info.name = name;
      info.category = 'U';
    }
    info.codec = PgCodec::ExactJson;
    types.put(oid, std::move(info));
  }
}

VexmarinColumnType classifyPostgresType(std::string_view typeName) {
  // Trims white space and lower-cases; a schema prefix up to the last '.' is dropped, so "
  // pg_catalog.Int4 " is classified as "int4". A blank name is Other.
  std::size_t b = typeName.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) {
    return kColumnTypeOther;
  }
  std::size_t e = typeName.find_last_not_of(" \t\n\r\f\v");
  std::string name = AsciiLower(typeName.substr(b, e - b + 1));
  if (std::size_t dot = name.rfind('.'); dot != std::string::npos) {
    name.erase(0, dot + 1);
  }
  // A leading '_' or trailing "[]" marks an array before the table is consulted, so "_int4" and
  // "int4[]" are both arrays.
  if (name.starts_with('_') || name.ends_with("[]")) {
    return kColumnTypeArray;
  }
  struct Entry {
    std::string_view name;
    const char *kind;
  };
  static constexpr Entry kNames[] = {
      {"oid", kColumnTypeInteger},
      {"int2", kColumnTypeInteger},
      {"int4", kColumnTypeInteger},
      {"int8", kColumnTypeInteger},
      {"bigint", kColumnTypeInteger},
      {"integer", kColumnTypeInteger},
      {"smallint", kColumnTypeInteger},
      {"bool", kColumnTypeBoolean},
      {"boolean", kColumnTypeBoolean},
      {"xml", kColumnTypeText},
      {"char", kColumnTypeText},
      {"text", kColumnTypeText},
      {"name", kColumnTypeText},
      {"bpchar", kColumnTypeText},
      {"citext", kColumnTypeText},
      {"varchar", kColumnTypeText},
      {"tsvector", kColumnTypeText},
      {"character", kColumnTypeText},
      {"character varying", kColumnTypeText},
      {"cidr", kColumnTypeText},
      {"inet", kColumnTypeText},
      {"macaddr", kColumnTypeText},
      {"macaddr8", kColumnTypeText},
      {"date", kColumnTypeDate},
      {"time", kColumnTypeTime},
      {"timetz", kColumnTypeTime},
      {"time with time zone", kColumnTypeTime},
      {"time without time zone", kColumnTypeTime},
      {"timestamp", kColumnTypeDatetime},
      {"timestamptz", kColumnTypeDatetime},
      {"timestamp with time zone", kColumnTypeDatetime},
      {"timestamp without time zone", kColumnTypeDatetime},
      {"uuid", kColumnTypeUUID},
      {"json", kColumnTypeJSON},
      {"jsonb", kColumnTypeJSON},
      {"hstore", kColumnTypeJSON},
      {"real", kColumnTypeDecimal},
      {"money", kColumnTypeDecimal},
      {"float4", kColumnTypeDecimal},
      {"float8", kColumnTypeDecimal},
      {"numeric", kColumnTypeDecimal},
      {"decimal", kColumnTypeDecimal},
      {"double precision", kColumnTypeDecimal},
      {"bit", kColumnTypeBinary},
      {"bytea", kColumnTypeBinary},
      {"varbit", kColumnTypeBinary},
      {"bit varying", kColumnTypeBinary},
      {"tsrange", kColumnTypeRange},
      {"numrange", kColumnTypeRange},
      {"daterange", kColumnTypeRange},
      {"tstzrange", kColumnTypeRange},
      {"int4range", kColumnTypeRange},
      {"int8range", kColumnTypeRange},
      {"geometry", kColumnTypeGeometry},
      {"geography", kColumnTypeGeometry},
      {"box", kColumnTypeGeometry},
      {"line", kColumnTypeGeometry},
      {"lseg", kColumnTypeGeometry},
      {"path", kColumnTypeGeometry},
      {"point", kColumnTypeGeometry},
      {"circle", kColumnTypeGeometry},
      {"polygon", kColumnTypeGeometry},
      {"interval", kColumnTypeInterval},
  };
  for (const Entry &entry : kNames) {
    // Length first: most candidates are rejected without touching the text.
    if (entry.name.size() == name.size() && entry.name == name) {
      return entry.kind;
    }
  }
  // Names outside the table: any name ending in "range" is a range and any name starting with
  // "enum" an enum; the rest are Other.
  if (name.ends_with("range")) {
    return kColumnTypeRange;
  }
  if (name.starts_with("enum")) {
    return kColumnTypeEnum;
  }
  return kColumnTypeOther;
}

PgColumnType describePostgresColumn(std::uint32_t oid, const PgTypeCache &types) {
  PgColumnType col;
  col.oid = oid;
  const PgTypeInfo *info = types.find(oid);
  // An OID missing from the catalogue, or one with an empty name, is named "unknown", which
  // classifies as Other and gets the Other rule.
  col.typeName = info != nullptr && !info->name.empty() ? AsciiLower(info->name) : "unknown";
  // The upper-case name feeds ruleFor's SQL-name checks and the lower-case one its timestamp
  // checks.
  col.sqlTypeName = AsciiUpper(col.typeName);
  col.columnType = classifyPostgresType(col.typeName);
  col.rule = ruleFor(col.typeName, col.sqlTypeName, col.columnType);
  Resolved r = resolveType(oid, types);
  col.decoder = r.decoder;
  col.elemOid = r.elemOid;
  col.delimiter = r.delimiter;
  return col;
}

Status normalizePostgresRowValues(Row &row, std::span<const PgColumnType> columns,
                                  const PgTypeCache &types) {
  // Cells beyond the shorter of row and columns are left alone.
  std::size_t n = std::min(row.size(), columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    Value &cell = row[i];
    const PgColumnType &col = columns[i];
    // Every rule keeps a text the client would have delivered as text.
    if (cell.kind() != Value::Kind::Text || col.decoder == PgDecoder::Text) {
      continue;
    }
    const std::string &text = cell.asText();
    Resolved type{col.decoder, col.elemOid, col.delimiter};
    std::optional<Decoded> d;
    // JSON is parsed here rather than through decodeAs, so that a parse error stops the row with
    // the type name in the message. Every other decode failure leaves the cell as delivered.
    if (col.decoder == PgDecoder::Json) {
      Result<PgJson> j = unmarshalJSONExact(text);
      if (!j.ok()) {
        return Error::Wrap("failed to decode " + col.typeName + " value: ", j.error());
      }
      floatsWhereExact(*j);
      d = Decoded{std::move(j).value()};
    } else {
      d = decodeAs(type, text, types, 0);
    }
    // A failed decode keeps the delivered text; a successful one is handed to the column's rule.
    if (d) {
      applyRule(col.rule, *d, cell);
    }
  }
  return OkStatus();
}

} // namespace vex
