/*
 * Tests how text is bound to CQL parameter types. cqlTypedValues checks a statement's bind markers
 * against the given values. cqlParseBound converts one text into a BoundValue for a single type,
 * or returns an error message that quotes the original text. Each test feeds accepted and rejected
 * inputs for one family of types. Decimals are checked by round-tripping cqlParseDecimal output
 * through cqlWireValue. The last test shows that duration, collection, UDT, tuple, vector and
 * custom types refuse binding from text.
 */
#include "backend/service/cassandra/cql_bind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "backend/service/cassandra/cql_values.h"
#include "service/cassandra/cql_fixtures.h"

namespace vex {
namespace {

using cql::BoundValue;
using cql::Type;
using cql::TypeCode;

// Shorthand for a scalar Type built from its code.
Type T(TypeCode c) { return Type::Of(c); }

// Returns the error message, or the word "bound" on success, so a case that wrongly succeeds fails
// as a readable string mismatch.
std::string errorOf(std::string_view text, const Type &t) {
  auto r = cqlParseBound(text, t);
  return r.ok() ? "bound" : r.error().message();
}

// On a parse failure, records a non-fatal failure with the input and message and returns an empty
// BoundValue, so the test's remaining expectations still run.
BoundValue bound(std::string_view text, const Type &t) {
  auto r = cqlParseBound(text, t);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : BoundValue();
}

TEST(CQLBind, MarkerCountAndNames) {
  const std::vector<cql::ColumnSpec> one = {{"ks", "t", "id", T(TypeCode::Int)}};
  // Two values for one marker fail on the count before any value is parsed.
  auto r = cqlTypedValues(one, {Value("1"), Value("2")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the statement has 1 bind markers, but 2 values were given");

  // A per-value error is prefixed with the marker's column name.
  r = cqlTypedValues(one, {Value("x")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bind marker id: 'x' is not a valid int");

  const std::vector<cql::ColumnSpec> markers = {
      {"ks", "t", "a", T(TypeCode::Int)},
      {"ks", "t", "b", Type::ListOf(T(TypeCode::Int))},
      {"ks", "t", "c", T(TypeCode::Bigint)},
      {"ks", "t", "d", T(TypeCode::Boolean)},
  };
  // Strings are trimmed and parsed for the column type, a native integer binds to bigint, a
  // boolean binds directly, and a default Value is null.
  r = cqlTypedValues(markers, {Value(" 42 "), Value(), Value(7), Value(true)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], BoundValue(std::int32_t{42}));
  EXPECT_EQ((*r)[1], BoundValue()); // null binds to any type
  EXPECT_EQ((*r)[2], BoundValue(std::int64_t{7}));
  EXPECT_EQ((*r)[3], BoundValue(true));

  // A non-null value for a list column fails even though its text looks like a list, because
  // collection types cannot be bound.
  r = cqlTypedValues(markers, {Value("1"), Value("[1]"), Value("1"), Value("true")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bind marker b: binding a list<int> parameter is not supported; "
                                 "write the value in the statement");
}

TEST(CQLBind, Integers) {
  // Leading and trailing white space is trimmed, including U+00A0 and U+3000 on the next line, and
  // a leading plus sign is accepted.
  EXPECT_EQ(bound(" 42\t", T(TypeCode::Int)), BoundValue(std::int32_t{42}));
  EXPECT_EQ(bound("\u00a042\u3000", T(TypeCode::Int)), BoundValue(std::int32_t{42}));
  EXPECT_EQ(bound("+5", T(TypeCode::Smallint)), BoundValue(std::int16_t{5}));
  EXPECT_EQ(bound("-128", T(TypeCode::Tinyint)), BoundValue(std::int8_t{-128}));
  // Each width keeps its own range: 2147483648 is one past the int maximum but fits bigint, and
  // counter binds as a 64-bit value down to its minimum.
  EXPECT_EQ(bound("2147483648", T(TypeCode::Bigint)), BoundValue(std::int64_t{2147483648}));
  EXPECT_EQ(bound("-9223372036854775808", T(TypeCode::Counter)),
            BoundValue(std::numeric_limits<std::int64_t>::min()));
  const struct {
    const char *text;
    TypeCode type;
    const char *want;
  } errors[] = {
      {"42.0", TypeCode::Int, "'42.0' is not a valid int"},
      {"4_2", TypeCode::Int, "'4_2' is not a valid int"},
      {"2147483648", TypeCode::Int, "'2147483648' is not a valid int"},
      {"128", TypeCode::Tinyint, "'128' is not a valid tinyint"},
      {"32768", TypeCode::Smallint, "'32768' is not a valid smallint"},
      {"9223372036854775808", TypeCode::Bigint, "'9223372036854775808' is not a valid bigint"},
      {" 0x10 ", TypeCode::Counter, "' 0x10 ' is not a valid counter"},
      {"4 2", TypeCode::Int, "'4 2' is not a valid int"},
      {"+", TypeCode::Int, "'+' is not a valid int"},
      {"", TypeCode::Int, "'' is not a valid int"},
      {"1e3", TypeCode::Varint, "'1e3' is not a valid varint"},
      {"-", TypeCode::Varint, "'-' is not a valid varint"},
  };
  // Every message quotes the input unchanged, spaces included, and names the target type.
  // Fractions, digit separators, inner spaces, hex, exponents, a bare sign and empty text are
  // rejected, and each width rejects one past its maximum.
  for (const auto &c : errors) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf(c.text, T(c.type)), c.want);
  }
}

// Decimal and varint values are checked by decoding what they bind as wire
// bytes, which also proves the two's complement encoding.
std::string boundDecimalText(std::string_view text) {
  // A parse failure returns the parser's own message, so rejected cases compare against that text.
  auto d = cqlParseDecimal(text);
  if (!d.ok()) {
    return d.error().message();
  }
  // The wire form is a four-byte big-endian scale followed by the unscaled value's two's
  // complement bytes; decoding and rendering it checks both fields together.
  const Bytes wire = cqltest::cat({cqltest::i32(d->scale), d->unscaled.twos});
  auto v = cqlWireValue(T(TypeCode::Decimal), wire);
  return v.ok() ? v->asText() : v.error().message();
}

// Exponents fold into the scale, and a trailing zero after the point is kept. A bare point, a
// comma, a second point, a misplaced sign, missing exponent digits and an exponent outside 32-bit
// range are rejected. The -128, 128 and -129 cases sit on the one-byte two's complement boundary.
TEST(CQLBind, DecimalsAndVarints) {
  const struct {
    const char *text;
    const char *want;
  } cases[] = {
      {"1.25", "1.25"},
      {"1e3", "1000"},
      {"-0.5E-2", "-0.005"},
      {".5", "0.5"},
      {"5.", "5"},
      {"+7.10", "7.10"},
      {" -128 ", "-128"},
      {"128", "128"},
      {"-129", "-129"},
      {"0", "0"},
      {"-0", "0"},
      {"007", "7"},
      {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
      {"-99999999999999999999", "-99999999999999999999"},
      {"1e2147483648", "'1e2147483648' is not a valid decimal"},
      {"1e-2147483648", "'1e-2147483648' is not a valid decimal"},
      {".", "'.' is not a valid decimal"},
      {"1,5", "'1,5' is not a valid decimal"},
      {"1.2.3", "'1.2.3' is not a valid decimal"},
      {".-5", "'.-5' is not a valid decimal"},
      {"1e", "'1e' is not a valid decimal"},
      {"abc", "'abc' is not a valid decimal"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(boundDecimalText(c.text), c.want);
  }
  // Scale from the fraction and the exponent.
  auto d = cqlParseDecimal("-0.5E-2");
  ASSERT_TRUE(d.ok());
  // One fractional digit gives scale 1 and the exponent -2 adds 2, so the scale is 3; the unscaled
  // value -5 fits in one byte as 0xFB.
  EXPECT_EQ(d->scale, 3);
  EXPECT_EQ(d->unscaled.twos, Bytes{0xFB});

  // Varints use the shortest two's complement form: -1 is a single 0xFF byte, 255 needs a leading
  // 0x00 to keep its sign bit clear, and 2^64 is 0x01 followed by eight zero bytes.
  EXPECT_EQ(bound("-1", T(TypeCode::Varint)), BoundValue(cql::Varint{{0xFF}}));
  EXPECT_EQ(bound("255", T(TypeCode::Varint)), BoundValue(cql::Varint{{0x00, 0xFF}}));
  EXPECT_EQ(bound("+18446744073709551616", T(TypeCode::Varint)),
            BoundValue(cql::Varint{{0x01, 0, 0, 0, 0, 0, 0, 0, 0}}));
}

TEST(CQLBind, FloatingPoint) {
  // 1e39 is inside double range but beyond float's, so the same text binds for double and fails
  // for float.
  EXPECT_EQ(bound("1e39", T(TypeCode::Double)), BoundValue(1e39));
  EXPECT_EQ(errorOf("1e39", T(TypeCode::Float)), "'1e39' is not a valid float");
  EXPECT_EQ(errorOf("1e309", T(TypeCode::Double)), "'1e309' is not a valid double");
  EXPECT_EQ(bound("1e-50", T(TypeCode::Float)), BoundValue(0.0f)); // underflow rounds
  // Hex floats are accepted: 0x1.8 is 1.5, and times 2^1 that gives 3.0.
  EXPECT_EQ(bound(" 0x1.8p1 ", T(TypeCode::Double)), BoundValue(3.0));
  EXPECT_EQ(bound("-Inf", T(TypeCode::Float)), BoundValue(-std::numeric_limits<float>::infinity()));
  EXPECT_EQ(bound("+1.5", T(TypeCode::Double)), BoundValue(1.5));
  // NaN never compares equal to itself, so these cases check with std::isnan on the variant
  // alternative that matches the type instead of using EXPECT_EQ.
  for (const char *nan : {"NaN", "nan"}) {
    for (TypeCode t : {TypeCode::Float, TypeCode::Double}) {
      const BoundValue v = bound(nan, T(t));
      EXPECT_TRUE(t == TypeCode::Float ? std::isnan(std::get<float>(v))
                                       : std::isnan(std::get<double>(v)));
    }
  }
  EXPECT_EQ(errorOf("1,5", T(TypeCode::Double)), "'1,5' is not a valid double");
  EXPECT_EQ(errorOf("", T(TypeCode::Float)), "'' is not a valid float");
}

TEST(CQLBind, TextBooleanAndBlob) {
  // Text and ascii keep surrounding spaces and accept empty input. Booleans are trimmed and
  // case-insensitive, but only the words true and false are accepted.
  EXPECT_EQ(bound(" a b ", T(TypeCode::Text)), BoundValue(std::string(" a b ")));
  EXPECT_EQ(bound("", T(TypeCode::Ascii)), BoundValue(std::string()));
  EXPECT_EQ(bound("TRUE", T(TypeCode::Boolean)), BoundValue(true));
  EXPECT_EQ(bound(" fAlSe ", T(TypeCode::Boolean)), BoundValue(false));
  EXPECT_EQ(errorOf("1", T(TypeCode::Boolean)), "'1' is not a valid boolean");
  EXPECT_EQ(errorOf("yes", T(TypeCode::Boolean)), "'yes' is not a valid boolean");
  // Blobs need a 0x or 0X prefix and an even count of hex digits; 0x alone is an empty blob.
  EXPECT_EQ(bound("0x", T(TypeCode::Blob)), BoundValue(cql::Blob{}));
  EXPECT_EQ(bound("0XaBcD", T(TypeCode::Blob)), BoundValue(cql::Blob{{0xAB, 0xCD}}));
  for (const char *bad : {"0xABC", "ABCD", "0xZZ", "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(bad, T(TypeCode::Blob)),
              "'" + std::string(bad) + "' is not a valid blob: expected 0x followed by hex digits");
  }
}

TEST(CQLBind, TimestampsDatesAndTimes) {
  const Type ts = T(TypeCode::Timestamp);
  // Integer text is taken as epoch milliseconds, negatives included.
  EXPECT_EQ(bound("1700000000000", ts), BoundValue(cql::Timestamp{1700000000000}));
  EXPECT_EQ(bound("-1", ts), BoundValue(cql::Timestamp{-1}));
  // 2024-05-01T08:00:00Z
  EXPECT_EQ(bound("2024-05-01T10:00:00+02:00", ts), BoundValue(cql::Timestamp{1714550400000}));
  // A one-digit hour is accepted, and fractional digits past milliseconds are dropped, not
  // rounded: .1239 gives 123, and .9995 one millisecond before the epoch gives -1.
  EXPECT_EQ(bound("2024-05-01T8:00:00.1239Z", ts), BoundValue(cql::Timestamp{1714550400123}));
  EXPECT_EQ(bound("1969-12-31T23:59:59.9995Z", ts), BoundValue(cql::Timestamp{-1}));
  EXPECT_EQ(bound("0000-01-01T00:00:00Z", ts), BoundValue(cql::Timestamp{-62167219200000}));
  // These are rejected with the same message: the date-only form, a missing zone, a space
  // separator, hour 24, an empty fraction, an impossible date and a one-digit offset hour.
  for (const char *bad :
       {"2024-05-01", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-05-01T24:00:00Z",
        "2024-05-01T10:00:00.Z", "2024-02-30T00:00:00Z", "2024-05-01T10:00:00+2:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(bad, ts), "'" + std::string(bad) +
                                    "' is not a valid timestamp: expected RFC 3339 or epoch "
                                    "milliseconds");
  }

  const Type date = T(TypeCode::Date);
  // Leap days are checked against the year, so 2024-02-29 binds while 2023-02-29 fails; two-digit
  // months and four-digit years are required.
  EXPECT_EQ(bound("2024-05-01", date), BoundValue(cql::Date{19844}));
  EXPECT_EQ(bound("2024-02-29", date), BoundValue(cql::Date{19782}));
  EXPECT_EQ(bound("0000-01-01", date), BoundValue(cql::Date{-719528}));
  for (const char *bad : {"2024-02-30", "2023-02-29", "2024-5-01", "24-05-01", "2024-05-01T00"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(bad, date),
              "'" + std::string(bad) + "' is not a valid date: expected YYYY-MM-DD");
  }

  const Type time = T(TypeCode::Time);
  // Time binds as nanoseconds since midnight: 7:05:09 is 25509 seconds, giving 25509000000000. Ten
  // fractional digits truncate to nine, and a comma works as the decimal separator, so ,5 gives
  // 500000000.
  EXPECT_EQ(bound("7:05:09", time), BoundValue(cql::Time{25509000000000}));
  EXPECT_EQ(bound("23:59:59.9999999999", time), BoundValue(cql::Time{86399999999999}));
  EXPECT_EQ(bound("00:00:00,5", time), BoundValue(cql::Time{500000000}));
  // Hour 24, a missing seconds field, minute 60, an empty fraction and a three-digit hour are
  // rejected.
  for (const char *bad : {"24:00:00", "07:05", "07:60:00", "07:05:09.", "007:05:09"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(bad, time),
              "'" + std::string(bad) + "' is not a valid time: expected HH:MM:SS");
  }
}

TEST(CQLBind, UUIDsAndAddresses) {
  const cql::Uuid want{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                        0xcc, 0xdd, 0xee, 0xff}};
  // The dashed layout, upper-case hex and the irregular dash placement in the third text all bind
  // to the same sixteen bytes.
  for (const char *text :
       {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
        "-0011--2233445566778899aabbccddeeff-"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(bound(text, T(TypeCode::Timeuuid)), BoundValue(want));
  }
  // Rejected forms: 31 digits, a dash inside the first byte, 34 digits, and braces.
  for (const char *bad :
       {"00112233445566778899aabbccddeef", "0-0112233445566778899aabbccddeeff",
        "00112233445566778899aabbccddeeff00", "{00112233445566778899aabbccddeeff}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(bad, T(TypeCode::Uuid)), "'" + std::string(bad) + "' is not a valid uuid");
  }

  const Type inet = T(TypeCode::Inet);
  EXPECT_EQ(bound("10.0.0.1", inet), BoundValue(cql::Inet{{10, 0, 0, 1}}));
  // The mapped form binds as the IPv4 address it names.
  EXPECT_EQ(bound(" ::ffff:10.0.0.1 ", inet), BoundValue(cql::Inet{{10, 0, 0, 1}}));
  // Compressed IPv6 binds as sixteen bytes, and a trailing dotted quad fills the last four.
  EXPECT_EQ(bound("::1", inet),
            BoundValue(cql::Inet{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  EXPECT_EQ(bound("::1.2.3.4", inet),
            BoundValue(cql::Inet{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}}));
  // Leading-zero octets, octets over 255, three-part addresses, zone suffixes, non-hex groups and
  // host names are rejected.
  for (const char *bad : {"010.0.0.1", "256.0.0.1", "1.2.3", "fe80::1%eth0", "::g", "host"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(bad, inet), "'" + std::string(bad) + "' is not a valid inet");
  }
}

// The value text does not matter here; the error comes from the type alone. The message renders
// maps with a space after the comma, UDTs by name without keyspace, and custom types as unknown.
TEST(CQLBind, TypesThatCannotBeBoundFromText) {
  const struct {
    Type type;
    const char *name;
  } cases[] = {
      {T(TypeCode::Duration), "duration"},
      {Type::ListOf(T(TypeCode::Int)), "list<int>"},
      {Type::MapOf(T(TypeCode::Text), T(TypeCode::Int)), "map<text, int>"},
      {Type::UDTOf("ks", "addr", {}), "addr"},
      {Type::TupleOf({T(TypeCode::Int)}), "tuple<int>"},
      {Type::VectorOf(T(TypeCode::Float), 2), "vector<float, 2>"},
      {Type::CustomOf("org.example.Point"), "unknown"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf("1", c.type), "binding a " + std::string(c.name) +
                                        " parameter is not supported; write the value in the "
                                        "statement");
  }
}

} // namespace
} // namespace vex
