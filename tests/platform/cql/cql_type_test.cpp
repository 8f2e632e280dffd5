/*
 * Tests the reader of CQL type option descriptions and the parser of marshal class names against
 * hand-built bytes and strings. The helpers append big-endian 16-bit shorts and
 * short-length-prefixed strings, so each case writes an option as the protocol lays it out. read
 * wraps ReadTypeOption with a caller-held cursor, which lets one buffer carry several options read
 * back to back. The cases cover nested and custom options, truncated or inconsistent input, a
 * depth limit, random bytes, and how TypeText renders class names.
 */
#include "backend/platform/cql/cql_type.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vex::cql {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the high byte first and keeps only the low 16 bits of v, so 0xFFFF is the largest count
// or length a case can write.
void u16(Bytes &b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A protocol string is its length as a 16-bit short, then its bytes with no terminator.
void str(Bytes &b, std::string_view s) {
  u16(b, static_cast<unsigned>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// pos is both in and out: reading starts at pos and, on success, pos ends just past the option.
Result<Type> read(const Bytes &b, std::size_t &pos) {
  return ReadTypeOption(b.data(), b.size(), pos);
}

TEST(CQLType, ReadsNestedOptions) {
  // map<text, frozen<list<tuple<int, address>>>> where address is a UDT.
  Bytes b;
  // Map, with a varchar key and, as its value, a list of a two-element tuple of int and a
  // two-field UDT in keyspace ks; the option ids carry no frozen marker, so the expected text
  // shows a plain list.
  u16(b, 0x21);
  u16(b, 0x0D);
  u16(b, 0x20);
  u16(b, 0x31);
  u16(b, 2);
  u16(b, 0x09);
  u16(b, 0x30);
  str(b, "ks");
  str(b, "address");
  u16(b, 2);
  str(b, "street");
  u16(b, 0x0D);
  str(b, "zip");
  u16(b, 0x09);
  b.push_back(0xAA); // the next field of the metadata
  std::size_t pos = 0;
  auto t = read(b, pos);
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The trailing byte proves the reader stops at the option's end instead of taking the rest of
  // the buffer.
  EXPECT_EQ(pos, b.size() - 1);
  EXPECT_EQ(TypeText(*t), "map<varchar, list<tuple<int, ks.address>>>");
  // elements[1] is the map's value (the list), its elements[0] the tuple, and that tuple's
  // elements[1] the UDT.
  const Type &udt = t->elements[1].elements[0].elements[1];
  ASSERT_EQ(udt.fields.size(), 2u);
  EXPECT_EQ(udt.fields[1].name, "zip");
  EXPECT_EQ(udt.fields[1].type.code, TypeCode::Int);
}

TEST(CQLType, ReadsCustomClassNames) {
  Bytes b;
  // Id 0 is a custom option whose payload is a class name; the second read starts where the first
  // left pos.
  u16(b, 0);
  str(b,
      "org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.FloatType, 3)");
  u16(b, 0);
  str(b, "org.apache.cassandra.db.marshal.DurationType");
  std::size_t pos = 0;
  auto v = read(b, pos);
  ASSERT_TRUE(v.ok());
  // The VectorType name becomes a vector with a dimension and an element type, not an opaque
  // custom type.
  EXPECT_TRUE(v->isVector);
  EXPECT_EQ(v->dimensions, 3);
  EXPECT_EQ(v->elements.at(0).code, TypeCode::Float);
  auto d = read(b, pos);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->code, TypeCode::Duration);
  EXPECT_EQ(pos, b.size());
}

TEST(CQLType, TruncatedOrLyingDescriptionsFail) {
  // Shorts followed by raw bytes, for descriptions that stop early or claim more than follows.
  auto option = [](std::initializer_list<unsigned> shorts, std::string_view tail = {}) {
    Bytes b;
    for (unsigned s : shorts) {
      u16(b, s);
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const struct {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"list without element", option({0x20})},
      {"map without value", option({0x21, 0x09})},
      {"custom name longer than the bytes", option({0x00, 40}, "org.x")},
      {"tuple count beyond the elements", option({0x31, 0xFFFF, 0x09})},
      {"UDT field count beyond the fields", option({0x30, 2}, "ks")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    auto t = read(c.bytes, pos);
    ASSERT_FALSE(t.ok());
    // A failed read must leave pos where it started, even when the fault lies deep inside a nested
    // option.
    EXPECT_EQ(pos, 0u);
  }
  // Nesting deeper than any schema is refused before the stack suffers.
  Bytes deep;
  // 100000 nested list ids over one int is well formed but too deep, so the reader has to refuse
  // by counting depth rather than recurse until the stack runs out.
  for (int i = 0; i < 100000; ++i) {
    u16(deep, 0x20);
  }
  u16(deep, 0x09);
  std::size_t pos = 0;
  auto t = read(deep, pos);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "type description nested too deeply");
}

TEST(CQLType, ArbitraryBytesStayInsideTheDescription) {
  // The fixed seed makes the 4000 random buffers the same on every run, so a failure repeats.
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    Bytes b(rng() % 48);
    for (auto &x : b) {
      // Mostly compound ids and small lengths, so that the reader recurses.
      const unsigned r = rng() % 4;
      // A quarter of the bytes are 0, a quarter 0x20 or 0x21, a quarter 0x30 or 0x31, the rest
      // random; only the cursor is checked, never the parsed type.
      x = static_cast<std::uint8_t>(r == 0   ? 0
                                    : r == 1 ? 0x20 + rng() % 2
                                    : r == 2 ? 0x30 + rng() % 2
                                             : rng());
    }
    std::size_t pos = 0;
    auto t = read(b, pos);
    EXPECT_LE(pos, b.size());
    if (!t.ok()) {
      EXPECT_EQ(pos, 0u);
    }
  }
}

// Frozen and reversed wrappers drop out of the text, and a name that fails to parse as a known
// form is kept whole inside custom(...).
TEST(CQLType, ClassNames) {
  const struct {
    const char *name;
    const char *want;
  } cases[] = {
      {"org.apache.cassandra.db.marshal.DurationType", "duration"},
      {"org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.Int32Type, 2)",
       "vector<int, 2>"},
      {"VectorType(VectorType(FloatType,2),4)", "vector<vector<float, 2>, 4>"},
      {"org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.UTF8Type, 3)",
       "vector<varchar, 3>"},
      {"FrozenType(MapType(UTF8Type,ListType(ShortType)))", "map<varchar, list<smallint>>"},
      {"ReversedType(TimeUUIDType)", "timeuuid"},
      {"TupleType(Int32Type,SimpleDateType,TimeType)", "tuple<int, date, time>"},
      {"UserType(ks,61646472,737472656574:UTF8Type,7a6970:Int32Type)", "ks.addr"},
      {"VectorType(org.example.Point, 2)", "vector<custom(org.example.Point), 2>"},
      {"org.example.Point", "custom(org.example.Point)"},
      {"org.example.Shape(a,b)", "custom(org.example.Shape(a,b))"},
      {"VectorType(FloatType)", "custom(VectorType(FloatType))"},
      {"VectorType(FloatType, x)", "custom(VectorType(FloatType, x))"},
      {"ListType(Int32Type", "custom(ListType(Int32Type)"},
      {"UserType(ks,zz)", "custom(UserType(ks,zz))"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeText(TypeFromClassName(c.name)), c.want);
  }
  const Type udt =
      TypeFromClassName("UserType(ks,61646472,737472656574:UTF8Type,7a6970:Int32Type)");
  ASSERT_EQ(udt.fields.size(), 2u);
  EXPECT_EQ(udt.fields[0].name, "street");
  // An id the reader has no name for renders as unknown_type_ and its decimal value, 0x16 being
  // 22.
  EXPECT_EQ(TypeText(Type::Of(static_cast<TypeCode>(0x16))), "unknown_type_22");
}

} // namespace
} // namespace vex::cql
