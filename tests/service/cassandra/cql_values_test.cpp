/*
 * Checks how CQL wire bytes are decoded into a cell value (cqlWireValue), into CQL literal text
 * (cqlLiteral) and into plain text (cqlPlainText), and which type names and column kinds the
 * metadata reports. Values are built in wire form with the cqltest byte helpers. cellText and
 * literal flatten each Result into one comparable string, so every table row states the exact
 * output or error message. checkCells runs those rows under SCOPED_TRACE so that a failure names
 * its row. The last tests cover the cqlCell decode hook and the column metadata helpers.
 */
#include "backend/service/cassandra/cql_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "service/cassandra/cql_fixtures.h"

namespace vex {
namespace {

using cql::Type;
using cql::TypeCode;
using namespace cqltest;

// Shorthand for a plain type with no parameters.
Type T(TypeCode c) { return Type::Of(c); }

// Prefixes each result with its kind. Errors become "error: " plus the message, and any kind not
// listed collapses to "other kind". Float64 is printed with %.17g so the full double shows; for
// example, float 0.1f widened to double prints 0.10000000000000001.
std::string cellText(const Result<Value> &r) {
  if (!r.ok()) {
    return "error: " + r.error().message();
  }
  const Value &v = *r;
  switch (v.kind()) {
  case Value::Kind::Text:
    return "text " + v.asText();
  case Value::Kind::Int:
    return "int " + std::to_string(v.asInt());
  case Value::Kind::Bool:
    return v.asBool() ? "bool true" : "bool false";
  case Value::Kind::Float64: {
    char buf[64];
    std::snprintf(buf, sizeof buf, "float %.17g", v.asFloat64());
    return buf;
  }
  default:
    return "other kind";
  }
}

// Turns a failed literal into "error: " plus its message, so successes and failures compare as one
// string.
std::string literal(const Type &t, const Bytes &b) {
  auto r = cqlLiteral(t, b);
  return r.ok() ? *r : "error: " + r.error().message();
}

// A decimal on the wire is a four-byte scale followed by a two's-complement unscaled value. For
// example, decimal(2, i32(-12345)) reads as -12345 × 10^-2, which is -123.45.
Bytes decimal(std::int64_t scale, const Bytes &unscaled) { return cat({i32(scale), unscaled}); }

// One row of a cell table: a label for the trace, the type to decode as, the wire bytes and the
// expected cellText output.
struct CellCase {
  const char *name;
  Type type;
  Bytes bytes;
  std::string want;
};

void checkCells(const std::vector<CellCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cellText(cqlWireValue(c.type, c.bytes)), c.want);
  }
}

// Integers within ±(2^53−1), that is ±9007199254740991, stay Int; anything beyond becomes Text so
// a reader holding doubles cannot round it. Width is checked against the allowed sizes rather than
// the declared type, so an Int sent in eight bytes still decodes. Varint is big-endian two's
// complement of any length: leading zero bytes still give 5, and 0xFF followed by eight zero bytes
// is -2^64.
TEST(CQLValues, IntegerCellsStayExactForDoubleReaders) {
  checkCells({
      {"largest safe", T(TypeCode::Bigint), i64(9007199254740991), "int 9007199254740991"},
      {"past the safe range", T(TypeCode::Bigint), i64(9007199254740992), "text 9007199254740992"},
      {"smallest safe", T(TypeCode::Bigint), i64(-9007199254740991), "int -9007199254740991"},
      {"below the safe range", T(TypeCode::Counter), i64(-9007199254740992),
       "text -9007199254740992"},
      {"int64 min", T(TypeCode::Bigint), i64(std::numeric_limits<std::int64_t>::min()),
       "text -9223372036854775808"},
      {"int of 8 bytes", T(TypeCode::Int), i64(-5), "int -5"},
      {"tinyint of 1 byte", T(TypeCode::Tinyint), i8(-128), "int -128"},
      {"smallint of 2 bytes", T(TypeCode::Smallint), i16(32767), "int 32767"},
      {"int of 3 bytes", T(TypeCode::Int), Bytes{1, 2, 3}, "error: unexpected integer of 3 bytes"},
      {"varint beyond 8 bytes but small", T(TypeCode::Varint), Bytes{0, 0, 0, 0, 0, 0, 0, 0, 5},
       "int 5"},
      {"varint 2^64", T(TypeCode::Varint), Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0},
       "text 18446744073709551616"},
      {"negative varint", T(TypeCode::Varint), Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       "text -18446744073709551616"},
      {"one-byte negative varint", T(TypeCode::Varint), Bytes{0x80}, "int -128"},
  });
  // Inside literals every integer is its full text.
  EXPECT_EQ(literal(Type::ListOf(T(TypeCode::Bigint)),
                    cat({i32(2), elem(i64(9007199254740992)), elem(i64(-9007199254740992))})),
            "[9007199254740992, -9007199254740992]");
  // Seventeen 0xFF bytes are still -1 in two's complement, however long the value is.
  EXPECT_EQ(literal(Type::ListOf(T(TypeCode::Varint)), cat({i32(1), elem(Bytes(17, 0xFF))})),
            "[-1]");
}

// Decimals are always text. A scale up to 1024 is written out with a point, and a larger scale
// switches to an exponent. A negative scale appends zeros (12 at scale -3 gives 12000), but at
// -2000 it takes an exponent. scale1024 is "0." followed by 1021 zeros and then 123, which is 1024
// digits after the point.
TEST(CQLValues, Decimals) {
  const Type d = T(TypeCode::Decimal);
  std::string scale1024 = "0.";
  scale1024.append(1021, '0');
  scale1024 += "123";
  checkCells({
      {"zero at scale 2", d, decimal(2, Bytes{0}), "text 0.00"},
      {"zero at scale -3", d, decimal(-3, Bytes{0}), "text 0"},
      {"five at scale 1", d, decimal(1, Bytes{5}), "text 0.5"},
      {"minus five at scale 1", d, decimal(1, Bytes{0xFB}), "text -0.5"},
      {"point inside", d, decimal(2, i32(-12345)), "text -123.45"},
      {"negative scale", d, decimal(-3, Bytes{12}), "text 12000"},
      {"leading zeros", d, decimal(4, Bytes{12}), "text 0.0012"},
      {"scale 1024 is written out", d, decimal(1024, Bytes{123}), "text " + scale1024},
      {"scale 1025 takes an exponent", d, decimal(1025, Bytes{123}), "text 123E-1025"},
      {"scale -2000", d, decimal(-2000, Bytes{123}), "text 123E2000"},
      {"zero at scale 1025", d, decimal(1025, Bytes{0}), "text 0E-1025"},
      {"exactly four bytes is zero", d, i32(3), "text 0.000"},
      {"unscaled int64 min", d, decimal(0, i64(std::numeric_limits<std::int64_t>::min())),
       "text -9223372036854775808"},
      {"unscaled beyond 64 bits", d, decimal(3, Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0}),
       "text -18446744073709551.616"},
      {"three bytes", d, Bytes{0, 0, 1}, "error: unexpected decimal of 3 bytes"},
  });
}

TEST(CQLValues, FloatingPoint) {
  checkCells({
      {"float 0.1 arrives as 0.1", T(TypeCode::Float), f32(0.1f), "float 0.10000000000000001"},
      {"double", T(TypeCode::Double), f64(2.5), "float 2.5"},
      {"NaN", T(TypeCode::Double), f64(std::nan("")), "text NaN"},
      {"infinity", T(TypeCode::Float), f32(std::numeric_limits<float>::infinity()),
       "text Infinity"},
      {"minus infinity", T(TypeCode::Double), f64(-std::numeric_limits<double>::infinity()),
       "text -Infinity"},
      {"float of 8 bytes", T(TypeCode::Float), f64(1), "error: unexpected float of 8 bytes"},
      {"double of 4 bytes", T(TypeCode::Double), f32(1), "error: unexpected double of 4 bytes"},
  });
  const struct {
    Type type;
    Bytes bytes;
    const char *want;
  } literals[] = {
      {T(TypeCode::Float), f32(0.1f), "0.1"},
      {T(TypeCode::Double), f64(1000000), "1e+06"},
      {T(TypeCode::Double), f64(123456), "123456"},
      {T(TypeCode::Double), f64(0.0001), "0.0001"},
      {T(TypeCode::Double), f64(0.000015), "1.5e-05"},
      {T(TypeCode::Double), f64(1e100), "1e+100"},
      {T(TypeCode::Float), f32(-std::numeric_limits<float>::infinity()), "-Infinity"},
  };
  // Each value is wrapped in a one-element list, since a bare float would come back through the
  // cell path instead.
  for (const auto &c : literals) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(literal(Type::ListOf(c.type), cat({i32(1), elem(c.bytes)})),
              std::string("[") + c.want + "]");
  }
}

// A timestamp counts milliseconds from the epoch and prints as text only within years 0000 to
// 9999. 253402300799999 is the last millisecond of 9999, and anything outside that range prints as
// its number. A date counts unsigned days with the epoch at 2^31: 2150416544 − 2147483648 =
// 2932896 days, which is 9999-12-31. A time counts nanoseconds since midnight, valid from 0 to
// 86399999999999.
TEST(CQLValues, TimesAndDates) {
  checkCells({
      {"last printable timestamp", T(TypeCode::Timestamp), i64(253402300799999),
       "text 9999-12-31T23:59:59.999Z"},
      {"first printable timestamp", T(TypeCode::Timestamp), i64(-62167219200000),
       "text 0000-01-01T00:00:00.000Z"},
      {"after the last", T(TypeCode::Timestamp), i64(253402300800000), "text 253402300800000"},
      {"before the first", T(TypeCode::Timestamp), i64(-62167219200001), "text -62167219200001"},
      {"just before the epoch", T(TypeCode::Timestamp), i64(-1), "text 1969-12-31T23:59:59.999Z"},
      {"int64 min", T(TypeCode::Timestamp), i64(std::numeric_limits<std::int64_t>::min()),
       "text -9223372036854775808"},
      {"int64 max", T(TypeCode::Timestamp), i64(std::numeric_limits<std::int64_t>::max()),
       "text 9223372036854775807"},
      {"timestamp of 4 bytes", T(TypeCode::Timestamp), i32(0),
       "error: unexpected timestamp of 4 bytes"},
      {"last printable date", T(TypeCode::Date), i32(2150416544), "text 9999-12-31"},
      {"first printable date", T(TypeCode::Date), i32(2146764120), "text 0000-01-01"},
      {"epoch", T(TypeCode::Date), i32(2147483648), "text 1970-01-01"},
      {"after the last date", T(TypeCode::Date), i32(2150416545), "text 2150416545"},
      {"day zero", T(TypeCode::Date), i32(0), "text 0"},
      {"last day number", T(TypeCode::Date), i32(0xFFFFFFFF), "text 4294967295"},
      {"date of 8 bytes", T(TypeCode::Date), i64(0), "error: unexpected date of 8 bytes"},
      {"last time of day", T(TypeCode::Time), i64(86399999999999), "text 23:59:59.999999999"},
      {"midnight", T(TypeCode::Time), i64(0), "text 00:00:00.000000000"},
      {"a whole day", T(TypeCode::Time), i64(86400000000000), "text 86400000000000"},
      {"negative time", T(TypeCode::Time), i64(-1), "text -1"},
      {"time of 4 bytes", T(TypeCode::Time), i32(0), "error: unexpected time of 4 bytes"},
  });
  // Printable forms are quoted inside literals, the number forms bare (time
  // stays quoted either way).
  EXPECT_EQ(literal(Type::ListOf(T(TypeCode::Timestamp)),
                    cat({i32(2), elem(i64(0)), elem(i64(253402300800000))})),
            "['1970-01-01T00:00:00.000Z', 253402300800000]");
  // A set literal uses braces. The printable date is quoted, and day 0, which falls outside the
  // printable years, stays a bare number.
  EXPECT_EQ(
      literal(Type::SetOf(T(TypeCode::Date)), cat({i32(2), elem(i32(2147483648)), elem(i32(0))})),
      "{'1970-01-01', 0}");
  EXPECT_EQ(literal(Type::ListOf(T(TypeCode::Time)),
                    cat({i32(2), elem(i64(1)), elem(i64(86400000000000))})),
            "['00:00:00.000000001', '86400000000000']");
}

// A duration is three signed vints: months, days and nanoseconds. Zero parts are left out, and an
// all-zero duration prints as "0ns". When no part is positive, a single leading minus covers all
// parts, so (-1, 0, -5) gives -1mo5ns; with mixed signs each part keeps its own sign, so (1, -2,
// 0) gives 1mo-2d.
TEST(CQLValues, Durations) {
  const Type d = T(TypeCode::Duration);
  checkCells({
      {"zero", d, cat({vint(0), vint(0), vint(0)}), "text 0ns"},
      {"all parts", d, cat({vint(1), vint(2), vint(3)}), "text 1mo2d3ns"},
      {"none positive", d, cat({vint(-1), vint(0), vint(-5)}), "text -1mo5ns"},
      {"mixed signs", d, cat({vint(1), vint(-2), vint(0)}), "text 1mo-2d"},
      {"nanoseconds only", d, cat({vint(0), vint(0), vint(90)}), "text 90ns"},
      {"long nanoseconds", d, cat({vint(0), vint(0), vint(86400000000000)}),
       "text 86400000000000ns"},
      {"int64 extremes", d,
       cat({vint(std::numeric_limits<std::int64_t>::min()), vint(0), vint(-1)}),
       "text -9223372036854775808mo1ns"},
      {"bytes after the third ignored", d, cat({vint(1), vint(0), vint(0), Bytes{0xFF}}),
       "text 1mo"},
      {"two integers only", d, cat({vint(1), vint(2)}),
       "error: unexpected end of a variable-length integer"},
      {"integer cut short", d, cat({vint(0), vint(0), Bytes{0xC0, 1}}),
       "error: unexpected end of a variable-length integer"},
  });
  EXPECT_EQ(literal(Type::ListOf(d), cat({i32(1), elem(cat({vint(0), vint(1), vint(0)}))})),
            "[1d]");
}

// Byte i is i*17, so the UUID reads 00, 11, and so on up to ff. The inet cases check IPv6
// shortening: only a run of two or more zero groups is replaced by "::", the longest run wins, the
// first run wins a tie, and groups print in lower case. An IPv4-mapped address prints dotted, but
// the IPv4-compatible form does not.
TEST(CQLValues, UUIDsAndAddresses) {
  Bytes u;
  for (int i = 0; i < 16; ++i) {
    u.push_back(static_cast<std::uint8_t>(i * 17));
  }
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Writes each 16-bit group as two big-endian bytes.
  auto addr = [](std::initializer_list<unsigned> groups) {
    Bytes b;
    for (unsigned g : groups) {
      b.push_back(static_cast<std::uint8_t>(g >> 8));
      b.push_back(static_cast<std::uint8_t>(g));
    }
    return b;
  };
  checkCells({
      {"uuid", T(TypeCode::Uuid), u, "text 00112233-4455-6677-8899-aabbccddeeff"},
      {"timeuuid of 15 bytes", T(TypeCode::Timeuuid), Bytes(15, 1),
       "error: UUIDs must be exactly 16 bytes long"},
      {"IPv4", T(TypeCode::Inet), Bytes{192, 168, 0, 1}, "text 192.168.0.1"},
      {"IPv4-compatible form stays IPv6", T(TypeCode::Inet), addr({0, 0, 0, 0, 0, 0, 0x102, 0x304}),
       "text ::102:304"},
      {"IPv4-mapped", T(TypeCode::Inet), addr({0, 0, 0, 0, 0, 0xffff, 0x102, 0x304}),
       "text 1.2.3.4"},
      {"shortened run", T(TypeCode::Inet), v6, "text 2001:db8::1"},
      {"all zero", T(TypeCode::Inet), Bytes(16, 0), "text ::"},
      {"run at the end", T(TypeCode::Inet), addr({1, 0, 0, 0, 0, 0, 0, 0}), "text 1::"},
      {"one zero group is not shortened", T(TypeCode::Inet),
       addr({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "text 2001:db8:0:1:1:1:1:1"},
      {"longest run wins", T(TypeCode::Inet), addr({1, 0, 0, 2, 0, 0, 0, 3}), "text 1:0:0:2::3"},
      {"first of equal runs", T(TypeCode::Inet), addr({1, 0, 0, 2, 0, 0, 3, 4}),
       "text 1::2:0:0:3:4"},
      {"upper groups lower-cased", T(TypeCode::Inet), addr({0xABCD, 0xEF, 1, 2, 3, 4, 5, 6}),
       "text abcd:ef:1:2:3:4:5:6"},
      {"inet of 5 bytes", T(TypeCode::Inet), Bytes(5, 1), "error: unexpected inet of 5 bytes"},
  });
  // Inside a literal a UUID stays bare while an inet address is quoted.
  EXPECT_EQ(literal(Type::MapOf(T(TypeCode::Uuid), T(TypeCode::Inet)),
                    cat({i32(1), elem(u), elem(Bytes{10, 0, 0, 1})})),
            "{00112233-4455-6677-8899-aabbccddeeff: '10.0.0.1'}");
}

// A zero-length value is empty text for most types, including collections and custom types; a blob
// shows "0x". Any nonzero boolean byte, such as 2, counts as true. Unknown type codes are named by
// their decimal number, so 0x16 becomes unknown_type_22.
TEST(CQLValues, EmptyAndPlainValues) {
  checkCells({
      {"empty int", T(TypeCode::Int), {}, "text "},
      {"empty blob", T(TypeCode::Blob), {}, "text 0x"},
      {"empty text", T(TypeCode::Text), {}, "text "},
      {"empty list", Type::ListOf(T(TypeCode::Int)), {}, "text "},
      {"empty custom", Type::CustomOf("org.example.Point"), {}, "text "},
      {"blob", T(TypeCode::Blob), Bytes{0x0A, 0xFF}, "text 0x0aff"},
      {"boolean", T(TypeCode::Boolean), Bytes{2}, "bool true"},
      {"false", T(TypeCode::Boolean), Bytes{0}, "bool false"},
      {"text passes through", T(TypeCode::Varchar), text("it's"), "text it's"},
      {"custom type", Type::CustomOf("org.example.Point"), Bytes{1},
       "error: cannot read a value of type custom(org.example.Point)"},
      {"unknown code", T(static_cast<TypeCode>(0x16)), Bytes{1},
       "error: cannot read a value of type unknown_type_22"},
  });
  // Inside a literal an empty element prints as '' while a null element prints as null. Quotes
  // inside text are doubled.
  EXPECT_EQ(literal(Type::ListOf(T(TypeCode::Int)), cat({i32(2), elem({}), nullElem()})),
            "['', null]");
  EXPECT_EQ(literal(Type::ListOf(T(TypeCode::Text)), cat({i32(2), elem({}), elem(text("it's"))})),
            "['', 'it''s']");
  EXPECT_EQ(literal(Type::ListOf(T(TypeCode::Blob)), cat({i32(1), elem({})})), "[0x]");
}

// A collection is an i32 count followed by length-prefixed elements, with a map taking key and
// value in turn. A count of zero or below gives an empty literal, so -3 prints [].
TEST(CQLValues, Collections) {
  const Type ints = Type::ListOf(T(TypeCode::Int));
  EXPECT_EQ(literal(ints, cat({i32(2), elem(i32(1)), elem(i32(2))})), "[1, 2]");
  EXPECT_EQ(literal(Type::SetOf(T(TypeCode::Int)), cat({i32(2), elem(i32(1)), elem(i32(2))})),
            "{1, 2}");
  EXPECT_EQ(literal(Type::MapOf(T(TypeCode::Text), T(TypeCode::Int)),
                    cat({i32(1), elem(text("a")), elem(i32(1))})),
            "{'a': 1}");
  EXPECT_EQ(
      literal(Type::MapOf(T(TypeCode::Text), ints), cat({i32(1), elem(text("k")), nullElem()})),
      "{'k': null}");
  EXPECT_EQ(literal(ints, i32(0)), "[]");
  EXPECT_EQ(literal(ints, i32(-3)), "[]");
  // A nested collection is a collection value inside an element.
  EXPECT_EQ(literal(Type::ListOf(ints), cat({i32(1), elem(cat({i32(1), elem(i32(7))}))})), "[[7]]");
  // As a cell, a collection is the text of its literal.
  auto cell = cqlWireValue(ints, cat({i32(1), elem(i32(1))}));
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell->asText(), "[1]");
}

// A UDT reads its fields in declared order. Fields missing at the end of the bytes become null,
// and a zero-length UDT value prints as ''.
TEST(CQLValues, UDTsAndTuples) {
  const Type person =
      Type::UDTOf("ks", "person", {{"name", T(TypeCode::Text)}, {"age", T(TypeCode::Int)}});
  EXPECT_EQ(literal(person, cat({elem(text("x")), elem(i32(3))})), "{name: 'x', age: 3}");
  EXPECT_EQ(literal(person, elem(text("x"))), "{name: 'x', age: null}");
  EXPECT_EQ(literal(person, cat({nullElem(), elem(i32(3))})), "{name: null, age: 3}");
  const Type names = Type::UDTOf("ks", "n",
                                 {{"Age", T(TypeCode::Int)},
                                  {"1st", T(TypeCode::Int)},
                                  {"first_name", T(TypeCode::Int)},
                                  {"_x9", T(TypeCode::Int)},
                                  {"a\"b", T(TypeCode::Int)},
                                  {"", T(TypeCode::Int)}});
  EXPECT_EQ(literal(names, {}), "''");
  // A field name is quoted when it is not a bare lower-case identifier: an upper-case letter, a
  // leading digit, an embedded quote (which is doubled) or an empty name. first_name and _x9 stay
  // bare.
  EXPECT_EQ(
      literal(names, elem(i32(1))),
      "{\"Age\": 1, \"1st\": null, first_name: null, _x9: null, \"a\"\"b\": null, \"\": null}");
  // A tuple follows the same rules, with missing trailing elements printed as null.
  const Type pair = Type::TupleOf({T(TypeCode::Int), T(TypeCode::Text)});
  EXPECT_EQ(literal(pair, cat({elem(i32(1)), nullElem()})), "(1, null)");
  EXPECT_EQ(literal(pair, elem(i32(1))), "(1, null)");
  auto cell = cqlWireValue(pair, cat({elem(i32(1)), elem(text("a"))}));
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell->asText(), "(1, 'a')");
}

// Fixed-size elements are packed without lengths, and each gets the value's length divided by the
// dimension. Eleven bytes over three dimensions gives 3-byte parts, which are wrong for float.
// Thirteen bytes gives 4-byte parts and one ignored byte.
TEST(CQLValues, Vectors) {
  const Type floats3 = Type::VectorOf(T(TypeCode::Float), 3);
  EXPECT_EQ(literal(floats3, cat({f32(1), f32(2.5f), f32(0.1f)})), "[1, 2.5, 0.1]");
  // A remainder after n equal parts is ignored.
  EXPECT_EQ(literal(floats3, cat({f32(1), f32(2), f32(3), Bytes{9}})), "[1, 2, 3]");
  // Parts of the wrong size fail the element.
  EXPECT_EQ(literal(floats3, Bytes(11, 0)), "error: unexpected float of 3 bytes");
  // Fewer bytes than dimensions cannot hold the elements.
  EXPECT_EQ(literal(floats3, Bytes(2, 0)), "error: unexpected end of a vector");
  const Type shorts = Type::VectorOf(T(TypeCode::Smallint), 2);
  // Here smallint elements are treated as variable-size, so each carries an unsigned vint length
  // prefix. A prefix of 300 runs past the value.
  EXPECT_EQ(literal(shorts, cat({uvint(2), i16(1), uvint(2), i16(-2)})), "[1, -2]");
  EXPECT_EQ(literal(shorts, cat({uvint(2), i16(1)})), "error: unexpected end of a vector");
  EXPECT_EQ(literal(shorts, cat({uvint(2), i16(1), uvint(300), i16(2)})),
            "error: unexpected end of a vector");
  // With dimension 0 the vector is empty and its bytes are not read.
  EXPECT_EQ(literal(Type::VectorOf(T(TypeCode::Int), 0), i32(1)), "[]");
  // A vector of fixed-size vectors is itself fixed-size.
  const Type nested = Type::VectorOf(Type::VectorOf(T(TypeCode::Int), 2), 2);
  // The 16 bytes split into two 8-byte inner vectors, and each of those splits into two 4-byte
  // ints.
  EXPECT_EQ(literal(nested, cat({i32(1), i32(2), i32(3), i32(4)})), "[[1, 2], [3, 4]]");
  const Type texts = Type::VectorOf(T(TypeCode::Text), 2);
  EXPECT_EQ(literal(texts, cat({uvint(1), text("a"), uvint(0)})), "['a', '']");
  auto cell = cqlWireValue(floats3, cat({f32(1), f32(2), f32(3)}));
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell->asText(), "[1, 2, 3]");
}

// Each declared count or length is checked against the bytes that remain, and a value that claims
// more fails. cqlLiteral and cqlWireValue report the same message.
TEST(CQLValues, LyingLengthsFailInsteadOfReadingPastTheValue) {
  const Type ints = Type::ListOf(T(TypeCode::Int));
  const Type map = Type::MapOf(T(TypeCode::Text), T(TypeCode::Int));
  const Type udt = Type::UDTOf("ks", "u", {{"a", T(TypeCode::Int)}, {"b", T(TypeCode::Int)}});
  const Type tuple = Type::TupleOf({T(TypeCode::Int), T(TypeCode::Int)});
  const struct {
    const char *name;
    Type type;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"count cut short", ints, Bytes{0, 0, 1}, "unexpected end of a collection"},
      {"count beyond the elements", ints, cat({i32(2), elem(i32(1))}),
       "unexpected end of a collection"},
      {"huge count", ints, i32(0x7FFFFFFF), "unexpected end of a collection"},
      {"element longer than the value", ints, cat({i32(1), i32(100), i32(1)}),
       "unexpected end of a collection"},
      {"length cut short", ints, cat({i32(1), Bytes{0, 0}}), "unexpected end of a collection"},
      {"element of a wrong size", ints, cat({i32(1), elem(Bytes{1, 2, 3})}),
       "unexpected integer of 3 bytes"},
      {"map without its value", map, cat({i32(1), elem(text("a"))}),
       "unexpected end of a collection"},
      {"UDT field longer than the value", udt, cat({i32(8), i32(1)}),
       "unexpected end of a collection"},
      {"UDT ends inside a length", udt, cat({elem(i32(1)), Bytes{0, 0}}),
       "unexpected end of a collection"},
      {"tuple element longer than the value", tuple, cat({elem(i32(1)), i32(0x7FFFFFFF)}),
       "unexpected end of a collection"},
      {"nested lie", Type::ListOf(ints), cat({i32(1), elem(cat({i32(3), elem(i32(1))}))}),
       "unexpected end of a collection"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cqlLiteral(c.type, c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // The cell carries the same error.
    auto cell = cqlWireValue(c.type, c.bytes);
    ASSERT_FALSE(cell.ok());
    EXPECT_EQ(cell.error().message(), c.want);
  }
}

// Arbitrary bytes for nested types: every outcome is a text or an error, and
// under the address sanitizer no read leaves the value's own buffer.
TEST(CQLValues, ArbitraryBytesStayInsideTheValue) {
  // A fuzz test with a fixed seed of 7, so every run sees the same 4000 inputs. Each input is
  // decoded as all five nested types.
  const Type udt =
      Type::UDTOf("ks", "u", {{"a", Type::ListOf(T(TypeCode::Int))}, {"b", T(TypeCode::Duration)}});
  const Type types[] = {
      Type::ListOf(Type::MapOf(T(TypeCode::Text), Type::SetOf(T(TypeCode::Bigint)))),
      Type::TupleOf({T(TypeCode::Decimal), udt, T(TypeCode::Inet)}),
      Type::VectorOf(Type::VectorOf(T(TypeCode::Float), 2), 3),
      Type::VectorOf(T(TypeCode::Varint), 4),
      T(TypeCode::Duration),
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    // Small counts and lengths, so that the decoders get deep before the bytes run out.
    Bytes b(rng() % 40);
    for (auto &x : b) {
      const unsigned r = rng() % 4;
      // Each byte has a one in four chance of being zero, a small value from 0 to 3, 0xFF, or
      // random. Zeros and small values make short counts and lengths, and 0xFF runs read as
      // negative lengths or long vint prefixes.
      x = static_cast<std::uint8_t>(r == 0 ? 0 : r == 1 ? rng() % 4 : r == 2 ? 0xFF : rng());
    }
    for (const Type &t : types) {
      auto v = cqlWireValue(t, b);
      if (v.ok()) {
        EXPECT_EQ(v->kind(), Value::Kind::Text);
      } else {
        EXPECT_FALSE(v.error().message().empty());
      }
    }
  }
}

// decode replaces both value and err on every call, so one cell can be reused. A length of -1 is
// null with no error, a wrong size leaves null with the error set, and length 0 gives empty text.
TEST(CQLValues, CellDecodeHook) {
  cqlCell cell;
  const Bytes four = i32(42);
  cell.decode(T(TypeCode::Int), four.data(), 4);
  EXPECT_EQ(cell.value, Value(42));
  EXPECT_FALSE(cell.err);
  cell.decode(T(TypeCode::Int), nullptr, -1);
  EXPECT_TRUE(cell.value.isNull());
  EXPECT_FALSE(cell.err);
  cell.decode(T(TypeCode::Int), four.data(), 3);
  EXPECT_TRUE(cell.value.isNull());
  ASSERT_TRUE(cell.err);
  EXPECT_EQ(cell.err->message(), "unexpected integer of 3 bytes");
  cell.decode(T(TypeCode::Int), four.data(), 0);
  EXPECT_EQ(cell.value, Value(""));
  EXPECT_FALSE(cell.err);
}

// Plain text leaves an inet unquoted where the literal quotes it. Text, though, stays quoted and
// escaped even in plain form, so 'a''b' comes back as it would in a literal.
TEST(CQLValues, PlainTextAndLiteralDiffer) {
  auto plain = cqlPlainText(T(TypeCode::Inet), Bytes{1, 2, 3, 4});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "1.2.3.4");
  EXPECT_EQ(literal(T(TypeCode::Inet), Bytes{1, 2, 3, 4}), "'1.2.3.4'");
  auto other = cqlPlainText(T(TypeCode::Text), text("a'b"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, "'a''b'");
}

// A UDT is named by its type name alone, without the keyspace. Custom types and unknown codes 22,
// 35 and 50 all report "unknown" and kind OTHER.
TEST(CQLValues, TypeNamesAndKinds) {
  const Type udt = Type::UDTOf("ks", "address", {{"street", T(TypeCode::Text)}});
  const struct {
    Type type;
    const char *name;
    const char *kind;
  } cases[] = {
      {T(TypeCode::Ascii), "ascii", "TEXT"},
      {T(TypeCode::Varchar), "text", "TEXT"},
      {T(TypeCode::Inet), "inet", "TEXT"},
      {T(TypeCode::Varint), "varint", "INTEGER"},
      {T(TypeCode::Counter), "counter", "INTEGER"},
      {T(TypeCode::Float), "float", "DECIMAL"},
      {T(TypeCode::Blob), "blob", "BINARY"},
      {T(TypeCode::Boolean), "boolean", "BOOLEAN"},
      {T(TypeCode::Timestamp), "timestamp", "DATETIME"},
      {T(TypeCode::Timeuuid), "timeuuid", "UUID"},
      {T(TypeCode::Date), "date", "DATE"},
      {T(TypeCode::Time), "time", "TIME"},
      {T(TypeCode::Duration), "duration", "INTERVAL"},
      {Type::MapOf(T(TypeCode::Text), Type::ListOf(T(TypeCode::Int))), "map<text, list<int>>",
       "MAP"},
      {Type::SetOf(T(TypeCode::Uuid)), "set<uuid>", "ARRAY"},
      {Type::TupleOf({T(TypeCode::Int), T(TypeCode::Text)}), "tuple<int, text>", "STRUCT"},
      {udt, "address", "STRUCT"},
      {Type::VectorOf(T(TypeCode::Float), 3), "vector<float, 3>", "ARRAY"},
      {Type::CustomOf("org.example.Point"), "unknown", "OTHER"},
      {T(static_cast<TypeCode>(22)), "unknown", "OTHER"},
      {T(static_cast<TypeCode>(35)), "unknown", "OTHER"},
      {T(static_cast<TypeCode>(50)), "unknown", "OTHER"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cqlTypeName(c.type), c.name);
    EXPECT_EQ(cqlColumnType(c.type), c.kind);
  }
  // Columns built from result metadata are nullable, with no attnum and no tableOid, since the
  // result gives no position and no table identity.
  const auto meta = cqlColumnMetadata(
      {{"ks", "t", "id", T(TypeCode::Uuid)}, {"ks", "t", "tags", Type::SetOf(T(TypeCode::Text))}});
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1].name, "tags");
  EXPECT_EQ(meta[1].columnType, "ARRAY");
  EXPECT_EQ(meta[1].sqlTypeName, "set<text>");
  EXPECT_TRUE(meta[1].nullable);
  EXPECT_FALSE(meta[1].attnum);
  EXPECT_FALSE(meta[1].tableOid);
}

} // namespace
} // namespace vex
