/*
 * Checks how text sent by a PostgreSQL server becomes row cells: type names are classified,
 * columns are described from a type catalogue, and scalar, numeric, interval, date, zone, JSON,
 * bytea, address, range, geometry and array text is rendered. catalogue() builds a fixed set of
 * catalogue rows once, and types() shares them with every test. render() describes one column,
 * puts the raw text in a one-cell row, normalizes it in place and returns the cell, and runCases
 * drives tables of named cases through it. Cases whose result depends on the local zone run inside
 * a ScopedTZ. The huge-array test checks that memory claimed while an array is written stops the
 * cell and is handed back.
 */
#include "backend/service/postgres/pg_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backend/service/postgres/pg_text_readers.h"
#include "backend/service/uuid_text.h"

namespace vex {
namespace {

// OIDs of user-defined types, as a server would assign them.
constexpr std::uint32_t kMood = 90001;        // enum
constexpr std::uint32_t kMoodArray = 90002;   // _mood
constexpr std::uint32_t kComp = 90003;        // composite
constexpr std::uint32_t kCompArray = 90004;   // _comp
constexpr std::uint32_t kTextRange = 90005;   // range over text
constexpr std::uint32_t kFloatRange = 90006;  // range over float8
constexpr std::uint32_t kHstore = 90007;      // extension type, delivered as text
constexpr std::uint32_t kGeometry = 90008;    // PostGIS, delivered as hex EWKB text
// Its row at the end of catalogue() puts 23 (int4) in the base-type slot, so array elements of
// this domain read as int4.
constexpr std::uint32_t kPosInt = 90009;      // domain over int4
constexpr std::uint32_t kPosIntArray = 90010; // _posint
// The classifier goes by name, so a range whose name lacks "range" is expected to keep its text
// unchanged.
constexpr std::uint32_t kTimespan = 90011;    // range over timestamp named without "range"

// The catalogue rows a server holds for the types the tests use: name,
// category, delimiter and, for arrays, the element type.
PgTypeMap catalogue() {
  // Each put stores one PgTypeInfo under its OID, and a later lookup by OID returns that info.
  PgTypeMap m;
  struct Row {
    std::uint32_t oid;
    const char *name;
    char category;
    std::uint32_t elem;
  };
  // Each row gives oid, name, category letter and element OID. Geometric rows also list a
  // component type, but the loop below keeps the element only for category 'A'.
  const Row rows[] = {
      {16, "bool", 'B', 0},
      {17, "bytea", 'U', 0},
      {18, "char", 'Z', 0},
      {19, "name", 'S', 18},
      {20, "int8", 'N', 0},
      {21, "int2", 'N', 0},
      {23, "int4", 'N', 0},
      {25, "text", 'S', 0},
      {26, "oid", 'N', 0},
      {114, "json", 'U', 0},
      {600, "point", 'G', 701},
      {601, "lseg", 'G', 600},
      {602, "path", 'G', 0},
      {603, "box", 'G', 600},
      {604, "polygon", 'G', 0},
      {628, "line", 'G', 701},
      {650, "cidr", 'I', 0},
      {700, "float4", 'N', 0},
      {701, "float8", 'N', 0},
      {718, "circle", 'G', 0},
      {774, "macaddr8", 'U', 0},
      {790, "money", 'N', 0},
      {829, "macaddr", 'U', 0},
      {869, "inet", 'I', 0},
      {1042, "bpchar", 'S', 0},
      {1043, "varchar", 'S', 0},
      {1082, "date", 'D', 0},
      {1083, "time", 'D', 0},
      {1114, "timestamp", 'D', 0},
      {1184, "timestamptz", 'D', 0},
      {1186, "interval", 'T', 0},
      {1266, "timetz", 'D', 0},
      {1560, "bit", 'V', 0},
      {1562, "varbit", 'V', 0},
      {1700, "numeric", 'N', 0},
      {2950, "uuid", 'U', 0},
      {3614, "tsvector", 'U', 0},
      {3802, "jsonb", 'U', 0},
      {3904, "int4range", 'R', 0},
      {3906, "numrange", 'R', 0},
      {3908, "tsrange", 'R', 0},
      {3910, "tstzrange", 'R', 0},
      {3912, "daterange", 'R', 0},
      {3926, "int8range", 'R', 0},
      {4451, "int4multirange", 'R', 0},
      {1000, "_bool", 'A', 16},
      {1001, "_bytea", 'A', 17},
      {1007, "_int4", 'A', 23},
      {1009, "_text", 'A', 25},
      {1016, "_int8", 'A', 20},
      {1020, "_box", 'A', 603},
      {1017, "_point", 'A', 600},
      {1021, "_float4", 'A', 700},
      {1022, "_float8", 'A', 701},
      {1041, "_inet", 'A', 869},
      {1040, "_macaddr", 'A', 829},
      {1182, "_date", 'A', 1082},
      {1115, "_timestamp", 'A', 1114},
      {1185, "_timestamptz", 'A', 1184},
      {1187, "_interval", 'A', 1186},
      {1231, "_numeric", 'A', 1700},
      {2951, "_uuid", 'A', 2950},
      {199, "_json", 'A', 114},
      {3807, "_jsonb", 'A', 3802},
      {3905, "_int4range", 'A', 3904},
      {1002, "_char", 'A', 18},
      {1183, "_time", 'A', 1083},
      {1563, "_varbit", 'A', 1562},
  };
  for (const Row &r : rows) {
    PgTypeInfo info;
    info.name = r.name;
    info.category = r.category;
    // Only arrays keep an element OID. For example, point's 701 is dropped, so geometric types are
    // not read as arrays.
    info.elemOid = r.category == 'A' ? r.elem : 0;
    // box (603) is the one type with ';' as its delimiter; the "box with its own delimiter" array
    // case splits its elements on it.
    info.delimiter = r.oid == 603 ? ';' : ',';
    m.put(r.oid, info);
  }
  // The braced fields fill name, element/subtype OID, category, delimiter, base OID and codec, in
  // that order. Arrays carry their element, the user ranges carry their bound type (for example 25
  // for text), and the domain carries its base type in the fifth slot.
  m.put(kMood, {"mood", 0, 'E', ',', 0, PgCodec::Default});
  m.put(kMoodArray, {"_mood", kMood, 'A', ',', 0, PgCodec::Default});
  m.put(kComp, {"comp", 0, 'C', ',', 0, PgCodec::Default});
  m.put(kCompArray, {"_comp", kComp, 'A', ',', 0, PgCodec::Default});
  m.put(kTextRange, {"textrange", 25, 'R', ',', 0, PgCodec::Default});
  m.put(kFloatRange, {"floatrange", 701, 'R', ',', 0, PgCodec::Default});
  m.put(kHstore, {"hstore", 0, 'U', ',', 0, PgCodec::Default});
  m.put(kGeometry, {"geometry", 0, 'U', ':', 0, PgCodec::Default});
  m.put(kPosInt, {"posint", 0, 'N', ',', 23, PgCodec::Default});
  m.put(kPosIntArray, {"_posint", kPosInt, 'A', ',', 0, PgCodec::Default});
  m.put(kTimespan, {"timespan", 1114, 'R', ',', 0, PgCodec::Default});
  // This switches json and jsonb to PgCodec::ExactJson. Without it, JSON text passes as sent, as
  // the JsonWithoutTheExactCodecs test shows.
  registerExactJSONCodecs(m);
  return m;
}

const PgTypeMap &types() {
  // A function-local static is built once on first use, and C++ initializes it safely even when
  // threads race. Every later call returns the same map.
  static const PgTypeMap m = catalogue();
  return m;
}

// The cell a column of this type shows for the text the server sent.
Value render(std::uint32_t oid, std::string_view text, const PgTypeCache &cache = types()) {
  // The column is described from the same cache that normalizes the row, so a map without names
  // changes both the description and the rendering.
  std::vector<PgColumnType> cols{describePostgresColumn(oid, cache)};
  // The cell starts as the raw server text held as a Text value, just as a row arrives before
  // normalizing.
  Row row{Value(text)};
  Status st = normalizePostgresRowValues(row, cols, cache);
  // EXPECT rather than ASSERT: a failed status is recorded, but the cell is still returned so the
  // caller's comparison also reports.
  EXPECT_TRUE(st.ok()) << st.error().message();
  return row[0];
}

// Gives a one-line description of a cell for failure messages. Bytes show only their length, and
// kinds not listed here all read "other kind".
std::string show(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    return "null";
  case Value::Kind::Text:
    return "text \"" + v.asText() + "\"";
  case Value::Kind::Int:
    return "int " + std::to_string(v.asInt());
  case Value::Kind::Bool:
    return v.asBool() ? "true" : "false";
  case Value::Kind::Float64:
    return "float64 " + std::to_string(v.asFloat64());
  case Value::Kind::Float32:
    return "float32 " + std::to_string(v.asFloat32());
  case Value::Kind::Bytes:
    return "bytes of " + std::to_string(v.asBytes().size());
  default:
    return "other kind";
  }
}

} // namespace

// Defined in vex itself rather than the anonymous namespace, because googletest looks up a PrintTo
// overload by argument-dependent lookup. It prints mismatched cells through show() instead of as
// raw bytes.
void PrintTo(const Value &v, std::ostream *os) { *os << show(v); }

namespace {

// A name for SCOPED_TRACE, the column's OID, the text as the server sent it, and the cell expected
// after rendering.
struct Case {
  const char *name;
  std::uint32_t oid;
  std::string_view text;
  Value want;
};

// Renders each case through the shared catalogue and compares it with the expected cell. The trace
// names the case that failed while later cases still run.
void runCases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Value got = render(c.oid, c.text);
    EXPECT_EQ(got, c.want);
  }
}

// Sets TZ for the process and restores it afterwards; localtime_r reads TZ
// only when tzset runs.
class ScopedTZ {
public:
  explicit ScopedTZ(const char *zone) {
    // getenv's pointer may be overwritten by the setenv below, so the old zone is copied into a
    // string first.
    if (const char *old = std::getenv("TZ")) {
      old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the saved zone, or unsets TZ if none was set, and reruns tzset so later local-time
  // calls see it again.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  // Empty when TZ was unset on entry, which tells the destructor to unset it rather than restore
  // it.
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------- classification

TEST(ClassifyPostgresType, NamesToKinds) {
  struct C {
    const char *name;
    const char *want;
  };
  // The cases show that the classifier ignores case and surrounding whitespace and drops a schema
  // prefix. A leading underscore or "[]" means ARRAY, and "enum_" gives ENUM. Names it does not
  // know, such as the user type "mood", "float" or "int", fall to OTHER, as do empty and blank
  // names.
  const C cases[] = {
      {"INT4", "INTEGER"},
      {"  int4\t", "INTEGER"},
      {"pg_catalog.int4", "INTEGER"},
      {"oid", "INTEGER"},
      {"smallint", "INTEGER"},
      {"_int4", "ARRAY"},
      {"integer[]", "ARRAY"},
      {"public._mood", "ARRAY"},
      {"bool", "BOOLEAN"},
      {"character varying", "TEXT"},
      {"char", "TEXT"},
      {"tsvector", "TEXT"},
      {"inet", "TEXT"},
      {"macaddr8", "TEXT"},
      {"date", "DATE"},
      {"timetz", "TIME"},
      {"time without time zone", "TIME"},
      {"timestamp with time zone", "DATETIME"},
      {"uuid", "UUID"},
      {"jsonb", "JSON"},
      {"hstore", "JSON"},
      {"money", "DECIMAL"},
      {"double precision", "DECIMAL"},
      {"numeric", "DECIMAL"},
      {"bit varying", "BINARY"},
      {"bytea", "BINARY"},
      {"tstzrange", "RANGE"},
      {"int4multirange", "RANGE"},
      {"floatrange", "RANGE"},
      {"geography", "GEOMETRY"},
      {"polygon", "GEOMETRY"},
      {"interval", "INTERVAL"},
      {"enum_mood", "ENUM"},
      {"mood", "OTHER"},
      {"unknown", "OTHER"},
      {"float", "OTHER"},
      {"tsquery", "OTHER"},
      {"record", "OTHER"},
      {"int", "OTHER"},
      {"", "OTHER"},
      {"   ", "OTHER"},
  };
  for (const C &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyPostgresType(c.name), c.want);
  }
}

TEST(DescribePostgresColumn, NamesFromTheCatalogue) {
  // The catalogue name comes back as typeName, upper-cased as sqlTypeName, and classified as
  // columnType.
  PgColumnType col = describePostgresColumn(1700, types());
  EXPECT_EQ(col.typeName, "numeric");
  EXPECT_EQ(col.sqlTypeName, "NUMERIC");
  EXPECT_EQ(col.columnType, "DECIMAL");

  // A user array type is described from its catalogue name "_mood", upper-cased, and classified by
  // its leading underscore.
  PgColumnType arr = describePostgresColumn(kMoodArray, types());
  EXPECT_EQ(arr.sqlTypeName, "_MOOD");
  EXPECT_EQ(arr.columnType, "ARRAY");
}

TEST(DescribePostgresColumn, UnknownOidStillReadsBuiltinValues) {
  PgTypeMap empty;
  // With no catalogue entry the column is described as "unknown" and OTHER. Yet render still reads
  // OID 23 as an integer, so builtin scalar OIDs are read without a name.
  PgColumnType col = describePostgresColumn(23, empty);
  EXPECT_EQ(col.typeName, "unknown");
  EXPECT_EQ(col.sqlTypeName, "UNKNOWN");
  EXPECT_EQ(col.columnType, "OTHER");
  EXPECT_EQ(render(23, "42", empty), Value(42));
  // An OID neither builtin nor in the map leaves the text as it came.
  EXPECT_EQ(render(424242, "whatever", empty), Value("whatever"));
  // The rules go by name: an array whose name is unknown is no ARRAY column.
  EXPECT_EQ(render(1231, "{1.5}", empty), Value("{1.5}"));
}

TEST(DescribePostgresColumn, BuiltinArraysAndRangesNeedOnlyNames) {
  // What "select oid, typname from pg_type" alone gives.
  PgTypeMap names;
  // These entries have no category or element OID, only the names; the renders below show that
  // names alone are enough for builtin arrays and ranges.
  names.put(1231, {"_numeric", 0, 0, ',', 0, PgCodec::Default});
  names.put(1020, {"_box", 0, 0, ',', 0, PgCodec::Default});
  names.put(3906, {"numrange", 0, 0, ',', 0, PgCodec::Default});
  // Numeric array elements are written with six decimals, so 1.5 becomes 1.500000.
  EXPECT_EQ(render(1231, "{1.5}", names), Value("{1.500000}"));
  EXPECT_EQ(render(1020, "{(1,1),(0,0)}", names),
            Value("{\"(1.000000,1.000000),(0.000000,0.000000)\"}"));
  // A numrange keeps its bounds exactly as the server wrote them, trailing zero included.
  EXPECT_EQ(render(3906, "[1.50,2)", names), Value("[1.50,2)"));
}

// ---------------------------------------------------------------- rendering

TEST(PgValues, Scalars) {
  // int8 reaches its full 64-bit range, and oid reaches 4294967295, which is past int32. A "char"
  // sent as the octal escape \303 is the byte 195 (0xC3), and it comes out as the two-byte UTF-8
  // form of code point 195. bpchar padding, money formatting and enum, composite and PostGIS text
  // all pass through unchanged.
  runCases({
      {"int4", 23, "-42", Value(-42)},
      {"int8 beyond 32 bits", 20, "9223372036854775807", Value(9223372036854775807LL)},
      {"int2", 21, "7", Value(7)},
      {"oid", 26, "4294967295", Value(4294967295LL)},
      {"float8", 701, "1.5", Value(1.5)},
      {"float8 exponent", 701, "1e+300", Value(1e300)},
      {"float4", 700, "1.1", Value(1.1f)},
      {"bool true", 16, "t", Value(true)},
      {"bool false", 16, "f", Value(false)},
      {"text", 25, "hello", Value("hello")},
      {"name", 19, "pg_class", Value("pg_class")},
      {"bpchar keeps padding", 1042, "ab  ", Value("ab  ")},
      {"money as the server wrote it", 790, "$1,234.50", Value("$1,234.50")},
      {"\"char\"", 18, "a", Value("a")},
      {"\"char\" with the high bit", 18, "\\303", Value("\xc3\x83")},
      {"uuid", 2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"tsvector", 3614, "'a':1A 'b':2", Value("'a':1A 'b':2")},
      {"hstore is not taken for JSON", kHstore, "\"a\"=>\"1\"", Value("\"a\"=>\"1\"")},
      {"enum", kMood, "happy", Value("happy")},
      {"composite", kComp, "(1,\"a b\")", Value("(1,\"a b\")")},
      {"PostGIS text", kGeometry, "0101000000000000000000F03F",
       Value("0101000000000000000000F03F")},
      {"timetz stays as delivered", 1266, "10:00:00+05:30", Value("10:00:00+05:30")},
  });
  // NaN never equals itself, so EXPECT_EQ cannot compare it; the kind and std::isnan are checked
  // instead.
  Value nan = render(701, "NaN");
  ASSERT_EQ(nan.kind(), Value::Kind::Float64);
  EXPECT_TRUE(std::isnan(nan.asFloat64()));
  EXPECT_EQ(render(701, "-Infinity"), Value(-std::numeric_limits<double>::infinity()));
}

TEST(PgValues, Numeric) {
  // numeric stays text exactly as sent. Scale, digits beyond a double, NaN and infinity are all
  // kept rather than passed through a floating type.
  runCases({
      {"scale kept", 1700, "1.50", Value("1.50")},
      {"no exponent", 1700, "1500", Value("1500")},
      {"below one", 1700, "-0.0012", Value("-0.0012")},
      {"beyond a double", 1700, "12345678901234567890.123456789",
       Value("12345678901234567890.123456789")},
      {"NaN", 1700, "NaN", Value("NaN")},
      {"infinity", 1700, "-Infinity", Value("-Infinity")},
  });
}

TEST(PgValues, Intervals) {
  // Years fold into months (1 year 2 mons is 14 mon), and "day" is always singular. A fraction is
  // padded to six digits (.789 becomes .789000), and a time of 00:00:00 is appended when months or
  // days are present. Hours above 24 are not wrapped. Text not in this style, such as "infinity"
  // or "P1Y2M", passes unchanged.
  runCases({
      {"months, days and hours", 1186, "1 mon 2 days 03:00:00", Value("1 mon 2 day 03:00:00")},
      {"years fold into months", 1186, "1 year 2 mons 3 days 04:05:06.789",
       Value("14 mon 3 day 04:05:06.789000")},
      {"negative time", 1186, "-01:30:00", Value("-01:30:00")},
      {"mixed signs", 1186, "-1 years -2 mons +3 days -04:05:06", Value("-14 mon 3 day -04:05:06")},
      {"negative days, positive time", 1186, "-1 days +02:00:00", Value("-1 day 02:00:00")},
      {"months and negative days", 1186, "1 mon -1 days", Value("1 mon -1 day 00:00:00")},
      {"zero", 1186, "00:00:00", Value("00:00:00")},
      {"hours not wrapped", 1186, "2562047788:00:54.775807", Value("2562047788:00:54.775807")},
      {"microseconds", 1186, "-00:00:00.000001", Value("-00:00:00.000001")},
      {"infinity passes as delivered", 1186, "infinity", Value("infinity")},
      {"another style passes as delivered", 1186, "P1Y2M", Value("P1Y2M")},
  });
}

TEST(PgValues, TimesAndDates) {
  // time fractions are padded to six digits (.5 becomes .500000), but timestamp fractions lose
  // trailing zeros (.120 becomes .12). BC years map to astronomical years as -(N-1): 2024 BC is
  // -2023, 1 BC is 0000, 44 BC is -0043. Text that does not parse, such as "soon", passes
  // unchanged.
  runCases({
      {"time 24:00", 1083, "24:00:00", Value("24:00:00")},
      {"time with half a second", 1083, "10:00:00.5", Value("10:00:00.500000")},
      {"time with a microsecond", 1083, "00:00:00.000001", Value("00:00:00.000001")},
      {"date", 1082, "2024-01-31", Value("2024-01-31")},
      {"date BC", 1082, "2024-01-31 BC", Value("-2023-01-31")},
      {"date in year 1 BC", 1082, "0001-12-31 BC", Value("0000-12-31")},
      {"date after 9999", 1082, "12345-06-07", Value("12345-06-07")},
      {"last date there is", 1082, "5874897-12-31", Value("5874897-12-31")},
      {"first date there is", 1082, "4714-11-24 BC", Value("-4713-11-24")},
      {"date infinity", 1082, "infinity", Value("infinity")},
      {"date minus infinity", 1082, "-infinity", Value("-infinity")},
      {"timestamp", 1114, "2024-01-02 03:04:05", Value("2024-01-02 03:04:05")},
      {"timestamp fraction trimmed", 1114, "2024-01-02 03:04:05.120",
       Value("2024-01-02 03:04:05.12")},
      {"timestamp microseconds", 1114, "2024-01-02 03:04:05.000001",
       Value("2024-01-02 03:04:05.000001")},
      {"timestamp BC", 1114, "0044-03-15 12:00:00 BC", Value("-0043-03-15 12:00:00")},
      {"timestamp infinity", 1114, "infinity", Value("infinity")},
      {"timestamp garbage passes", 1114, "soon", Value("soon")},
  });
}

TEST(PgValues, TimestamptzInTheLocalZone) {
  struct Z {
    const char *zone;
    std::vector<Case> cases;
  };
  // Each value is converted to the process's local zone and written with that zone's offset. For
  // example, 03:04:05.123+05:45 is 21:19:05.123 UTC on the previous day. The 1899 case is 20:29:08
  // plus 03:30:52, which is midnight UTC. Kathmandu was then at +05:41:16, giving 05:41:16, but
  // the offset is printed without its seconds. St. John's moves from -03:30 in winter to -02:30 in
  // summer, so 12:00 UTC is 09:30.
  const Z zones[] = {
      {"UTC",
       {
           {"utc", 1184, "2024-01-02 03:04:05+00", Value("2024-01-02 03:04:05 +00:00")},
           {"from +05:45", 1184, "2024-01-02 03:04:05.123+05:45",
            Value("2024-01-01 21:19:05.123 +00:00")},
           {"minus infinity", 1184, "-infinity", Value("-infinity")},
       }},
      {"Asia/Kathmandu",
       {
           {"from utc", 1184, "2024-01-01 21:19:05.123+00",
            Value("2024-01-02 03:04:05.123 +05:45")},
           {"from -03:30", 1184, "2024-01-01 17:49:05.123-03:30",
            Value("2024-01-02 03:04:05.123 +05:45")},
           {"offset with seconds in both zones", 1184, "1899-12-31 20:29:08-03:30:52",
            Value("1900-01-01 05:41:16 +05:41")},
           {"BC", 1184, "0044-03-15 12:00:00+00 BC", Value("-0043-03-15 17:41:16 +05:41")},
       }},
      {"America/St_Johns",
       {
           {"winter", 1184, "2024-01-02 03:04:05+05:45", Value("2024-01-01 17:49:05 -03:30")},
           {"summer time", 1184, "2024-07-02 12:00:00+00", Value("2024-07-02 09:30:00 -02:30")},
           {"infinity", 1184, "infinity", Value("infinity")},
       }},
  };
  for (const Z &z : zones) {
    SCOPED_TRACE(z.zone);
    // The zone is set inside the loop body, so each group gets its own zone and the previous zone
    // is restored before the next group starts.
    ScopedTZ tz(z.zone);
    runCases(z.cases);
  }
}

TEST(PgValues, Json) {
  runCases({
      {"1.0 reads as 1", 114, "1.0", Value("1")},
      {"exponent", 114, "1E2", Value("100")},
      {"trailing zero", 114, "0.10", Value("0.1")},
      {"20 digits kept", 114, "12345678901234567890", Value("12345678901234567890")},
      {"beyond a double kept", 114, "1e400", Value("1e400")},
      {"small numbers in exponent form", 3802, "0.0000001", Value("1e-7")},
      {"large numbers in exponent form", 3802, "1000000000000000000000", Value("1e+21")},
      {"members sorted, html escaped", 114, " {\"b\": 1, \"a\": \"<\"} ",
       Value("{\"a\":\"\\u003c\",\"b\":1}")},
      {"a key sent twice keeps the last", 114, "{\"a\":1,\"a\":2}", Value("{\"a\":2}")},
      {"nested and compact", 3802, "{\"x\": [1, 2.50, {\"z\": null, \"y\": true}]}",
       Value("{\"x\":[1,2.5,{\"y\":true,\"z\":null}]}")},
      {"escapes", 3802, "\"a&b>c\\u2028\\n\\u0001\"",
       Value("\"a\\u0026b\\u003ec\\u2028\\n\\u0001\"")},
      {"surrogate pair", 3802, "\"\\ud83d\\ude00\"", Value("\"\xf0\x9f\x98\x80\"")},
      {"lone surrogate", 114, "\"\\ud800x\"", Value("\"\xef\xbf\xbdx\"")},
      {"null is the text null", 114, "null", Value("null")},
      {"a string keeps its quotes", 3802, "\"abc\"", Value("\"abc\"")},
  });
}

TEST(PgValues, JsonThatCannotBeDecodedFailsTheRow) {
  // Malformed JSON is not passed through: the whole row fails, with an error that names json.
  std::vector<PgColumnType> cols{describePostgresColumn(114, types())};
  Row row{Value("{\"a\":}")};
  Status st = normalizePostgresRowValues(row, cols, types());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("json"), std::string::npos) << st.error().message();
}

TEST(PgValues, JsonWithoutTheExactCodecsPassesAsSent) {
  PgTypeMap plain;
  // The Default codec leaves JSON untouched, keeping its spacing, member order and 1.0.
  plain.put(114, {"json", 0, 'U', ',', 0, PgCodec::Default});
  EXPECT_EQ(render(114, "{\"b\": 1.0, \"a\": 2}", plain), Value("{\"b\": 1.0, \"a\": 2}"));
}

TEST(PgValues, Bytea) {
  // Hex bytea is decoded, and the result becomes Text when it is valid UTF-8 and Bytes otherwise.
  // The UTF-8 form of a surrogate counts as invalid. Escape format decodes doubled backslashes and
  // octal escapes. An odd number of hex digits leaves the text as it was.
  runCases({
      {"valid UTF-8 becomes text", 17, "\\x616263", Value("abc")},
      {"multi-byte UTF-8", 17, "\\xc3a9", Value("\xc3\xa9")},
      {"empty", 17, "\\x", Value("")},
      {"invalid UTF-8 stays bytes", 17, "\\xff00", Value(Bytes{0xff, 0x00})},
      {"a surrogate's encoding is not UTF-8", 17, "\\xeda080", Value(Bytes{0xed, 0xa0, 0x80})},
      {"escape format", 17, "a\\\\b\\001", Value("a\\b\x01")},
      {"bad hex passes as delivered", 17, "\\x6", Value("\\x6")},
  });
}

TEST(PgValues, NetworkAndHardwareAddresses) {
  // inet drops /32 on an IPv4 host, but cidr keeps it. IPv6 output compresses the first of equally
  // long zero runs and never a lone zero group. MAC addresses are lower-cased. An invalid address
  // passes as sent.
  runCases({
      {"inet host", 869, "10.0.0.1", Value("10.0.0.1")},
      {"inet host with /32", 869, "10.0.0.1/32", Value("10.0.0.1")},
      {"inet network", 869, "10.0.0.0/8", Value("10.0.0.0/8")},
      {"cidr keeps /32", 650, "10.0.0.1/32", Value("10.0.0.1/32")},
      {"ipv6 host", 869, "2001:db8::1", Value("2001:db8::1")},
      {"ipv6 first longest zero run", 869, "2001:db8:0:0:1:0:0:1/128", Value("2001:db8::1:0:0:1")},
      {"ipv6 single zero group not compressed", 869, "2001:db8:0:1:1:1:1:1",
       Value("2001:db8:0:1:1:1:1:1")},
      {"ipv4-mapped", 869, "::ffff:1.2.3.4", Value("::ffff:1.2.3.4")},
      {"cidr ipv6", 650, "2001:db8::/32", Value("2001:db8::/32")},
      {"macaddr", 829, "08:00:2B:01:02:03", Value("08:00:2b:01:02:03")},
      {"macaddr8", 774, "08:00:2b:01:02:03:04:05", Value("08:00:2b:01:02:03:04:05")},
      {"bad inet passes", 869, "10.0.0.300", Value("10.0.0.300")},
  });
}

TEST(PgValues, BitStrings) {
  // Bit strings pass unchanged, the empty one included.
  runCases({
      {"varbit", 1562, "101", Value("101")},
      {"bit(4)", 1560, "1000", Value("1000")},
      {"empty varbit", 1562, "", Value("")},
  });
}

TEST(PgValues, Ranges) {
  // Kathmandu's fixed +05:45 sets the tstzrange case: 00:00 UTC becomes 05:45, written without an
  // offset.
  ScopedTZ tz("Asia/Kathmandu");
  // daterange bounds gain 00:00:00, even past the last timestamp. numrange bounds keep their
  // digits. Quoted tsrange and text bounds lose their quotes, and a doubled quote inside collapses
  // to one. float bounds are written shortest, so 10000000000 becomes 1e+10. Multiranges and
  // malformed ranges pass as sent.
  runCases({
      {"int4range", 3904, "[1,5)", Value("[1,5)")},
      {"empty", 3904, "empty", Value("empty")},
      {"unbounded below", 3904, "(,10)", Value("(,10)")},
      {"unbounded both", 3926, "(,)", Value("(,)")},
      {"daterange", 3912, "[2024-01-01,2024-02-01)",
       Value("[2024-01-01 00:00:00,2024-02-01 00:00:00)")},
      {"daterange to infinity", 3912, "[2024-01-01,infinity)",
       Value("[2024-01-01 00:00:00,infinity)")},
      {"daterange past the last timestamp", 3912, "[5874897-12-30,5874897-12-31)",
       Value("[5874897-12-30 00:00:00,5874897-12-31 00:00:00)")},
      {"numrange keeps its digits", 3906, "[2,1000000)", Value("[2,1000000)")},
      {"numrange fraction", 3906, "(0.10,12345678901234567890.5]",
       Value("(0.10,12345678901234567890.5]")},
      {"tsrange fraction", 3908, "[\"2024-01-01 00:00:00.5\",)", Value("[2024-01-01 00:00:00.5,)")},
      {"tstzrange in the local zone", 3910, "[\"2024-01-01 00:00:00+00\",infinity)",
       Value("[2024-01-01 05:45:00,infinity)")},
      {"text bounds unquoted", kTextRange, "[\"a\"\"b c\",z)", Value("[a\"b c,z)")},
      {"float bounds shortest", kFloatRange, "[1.5,10000000000)", Value("[1.5,1e+10)")},
      {"multirange", 4451, "{[1,3),[5,7)}", Value("{[1,3),[5,7)}")},
      {"empty multirange", 4451, "{}", Value("{}")},
      {"a range type named otherwise keeps its text", kTimespan, "[\"2024-01-01 00:00:00\",)",
       Value("[\"2024-01-01 00:00:00\",)")},
      {"broken range passes", 3904, "[1,5", Value("[1,5")},
  });
}

TEST(PgValues, Geometry) {
  // Coordinates are written with six decimals, so 1.5e-07 rounds to 0.000000 and -0 keeps its
  // sign. A non-finite coordinate or a malformed point leaves the whole text unchanged.
  runCases({
      {"point", 600, "(1,2)", Value("(1.000000,2.000000)")},
      {"point with exponent and minus zero", 600, "(1.5e-07,-0)", Value("(0.000000,-0.000000)")},
      {"line", 628, "{1,-2,3.5}", Value("{1.000000,-2.000000,3.500000}")},
      {"lseg", 601, "[(1,2),(3,4)]", Value("[(1.000000,2.000000),(3.000000,4.000000)]")},
      {"box", 603, "(1,1),(0,0)", Value("(1.000000,1.000000),(0.000000,0.000000)")},
      {"open path", 602, "[(0,0),(1,1)]", Value("[(0.000000,0.000000),(1.000000,1.000000)]")},
      {"closed path", 602, "((0,0),(1,1))", Value("((0.000000,0.000000),(1.000000,1.000000))")},
      {"polygon", 604, "((0,0),(1,1),(1,0))",
       Value("((0.000000,0.000000),(1.000000,1.000000),(1.000000,0.000000))")},
      {"circle", 718, "<(1,2),3>", Value("<(1.000000,2.000000),3.000000>")},
      {"non-finite coordinate", 600, "(Infinity,NaN)", Value("(Infinity,NaN)")},
      {"broken point passes", 600, "(1,2", Value("(1,2")},
  });
}

TEST(PgValues, Arrays) {
  // St. John's in winter is -03:30, so a timestamptz element of 03:04:05 UTC becomes 23:34:05 on
  // the previous day.
  ScopedTZ tz("America/St_Johns");
  // Numeric elements get six decimals unless they carry more digits or exceed a double. Date and
  // time elements become quoted instants with T and Z or an offset. An "[0:1]=" bounds prefix is
  // dropped. t and f become true and false. bytea elements are decoded and inet elements gain /32.
  // box elements split on ';'. A single bad element, or an unclosed array, leaves the whole array
  // text as sent.
  runCases({
      {"numeric six decimals", 1231, "{1.5,0.1}", Value("{1.500000,0.100000}")},
      {"numeric integer", 1231, "{12}", Value("{12.000000}")},
      {"numeric more digits than six", 1231, "{1.2345678}", Value("{1.2345678}")},
      {"numeric beyond a double", 1231, "{12345678901234567890}", Value("{12345678901234567890}")},
      {"numeric NULL and NaN", 1231, "{NULL,NaN}", Value("{NULL,NaN}")},
      {"empty", 1007, "{}", Value("{}")},
      {"int4", 1007, "{1,-2,NULL}", Value("{1,-2,NULL}")},
      {"two dimensions", 1007, "{{1,2},{3,4}}", Value("{{1,2},{3,4}}")},
      {"lower bound other than 1", 1007, "[0:1]={1,2}", Value("{1,2}")},
      {"bool", 1000, "{t,f}", Value("{true,false}")},
      {"float8 shortest", 1022, "{1.5,1000000,1.5e-07,0.0001,NaN,-Infinity}",
       Value("{1.5,1e+06,1.5e-07,0.0001,NaN,-Infinity}")},
      {"float4 at its own precision", 1021, "{1.1}", Value("{1.1}")},
      {"text quoted where needed", 1009, "{a,\"b c\",NULL}", Value("{a,\"b c\",NULL}")},
      {"text comma and NULL kept apart", 1009, "{\"x,y\",\"NULL\",NULL,\"\"}",
       Value("{\"x,y\",\"NULL\",NULL,\"\"}")},
      {"text quote and backslash", 1009, "{\"q\\\"\\\\\"}", Value("{\"q\\\"\\\\\"}")},
      {"text braces", 1009, "{\"{x}\"}", Value("{\"{x}\"}")},
      {"text non-ASCII unquoted", 1009, "{\xc3\xa9t\xc3\xa9}", Value("{\xc3\xa9t\xc3\xa9}")},
      {"date as an instant", 1182, "{2024-01-31,infinity}",
       Value("{\"2024-01-31T00:00:00Z\",\"infinity\"}")},
      {"date past the last timestamp", 1182, "{5874897-12-31}",
       Value("{\"5874897-12-31T00:00:00Z\"}")},
      {"timestamp", 1115, "{\"2024-01-31 10:00:00.25\"}", Value("{\"2024-01-31T10:00:00.25Z\"}")},
      {"timestamptz in the local zone", 1185, "{\"2024-01-02 03:04:05+00\"}",
       Value("{\"2024-01-01T23:34:05-03:30\"}")},
      {"bytea", 1001, "{\"\\\\x6162\",\"\\\\xff0a\"}", Value("{\"ab\",\"\\xff\\n\"}")},
      {"uuid unquoted", 2951, "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
       Value("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}")},
      {"inet with prefix", 1041, "{10.0.0.1,10.0.0.0/8}",
       Value("{\"10.0.0.1/32\",\"10.0.0.0/8\"}")},
      {"macaddr", 1040, "{08:00:2b:01:02:03}", Value("{\"08:00:2b:01:02:03\"}")},
      {"box with its own delimiter", 1020, "{(1,1),(0,0);(3,3),(2,2)}",
       Value("{\"(1.000000,1.000000),(0.000000,0.000000)\","
             "\"(3.000000,3.000000),(2.000000,2.000000)\"}")},
      {"point", 1017, "{\"(1,2)\"}", Value("{\"(1.000000,2.000000)\"}")},
      {"json elements", 199, "{\"{\\\"b\\\":1,\\\"a\\\":2}\",null,\"null\"}",
       Value("{\"{\\\"a\\\":2,\\\"b\\\":1}\",NULL,\"null\"}")},
      {"interval", 1187, "{\"1 day\",-00:00:01}", Value("{\"1 day 00:00:00\",\"-00:00:01\"}")},
      {"time", 1183, "{10:00:00.5}", Value("{\"10:00:00.500000\"}")},
      {"varbit", 1563, "{101}", Value("{\"101\"}")},
      {"ranges", 3905, "{\"[1,5)\",empty}", Value("{\"[1,5)\",\"empty\"}")},
      {"\"char\"", 1002, "{a,\",\"}", Value("{a,\",\"}")},
      {"enum", kMoodArray, "{happy,sad}", Value("{happy,sad}")},
      {"composite", kCompArray, "{\"(1,\\\"a b\\\")\",NULL}", Value("{\"(1,\\\"a b\\\")\",NULL}")},
      {"domain elements read as the base type", kPosIntArray, "{1,2}", Value("{1,2}")},
      {"broken array passes", 1007, "{1,2", Value("{1,2")},
      {"bad element passes the whole array", 1007, "{1,x}", Value("{1,x}")},
  });
}

// An array's text is claimed while it is written: past the room its answer
// leaves, writing stops a claim step past the room, the cell fails with the
// bound's error in either form of the rows, and the bytes go back.
TEST(PgValues, HugeArrayFailsWhileItIsWritten) {
  // 600000 elements of "1" give 2 * 600000 + 1 = 1200001 bytes of text, far past the 256 KiB bound
  // used below.
  std::string text = "{1";
  for (int i = 1; i < 600000; ++i) {
    text += ",1";
  }
  text += "}";
  const std::vector<PgColumnType> cols{describePostgresColumn(1007, types())};
  // The baseline lets the final check confirm that every byte the failed writes claimed was handed
  // back.
  const std::uint64_t before = ProcessMemoryInUse();
  {
    // A 256 KiB bound with 100 KiB already held leaves 156 KiB of room for the array.
    HeldRowsCounter answer(256 << 10);
    ASSERT_TRUE(answer.AddBytes(100 << 10).ok());
    RowMemory row(&answer);
    std::string out;
    EXPECT_EQ(pg::writeArrayText(pg::resolveType(1007, types()), text, types(), out, &row),
              pg::ArrayTextOutcome::TooLarge);
    // Writing stops soon after the room runs out, so far less than the 1.2 MB text is built.
    EXPECT_LT(out.size(), std::size_t{256} << 10) << "of " << text.size();
    EXPECT_TRUE(row.failed());
  }
  // Both ways of producing a cell are tried: encoding it straight into EncodedRows, and
  // normalizing a Row in place. Each gets a fresh counter with the full bound.
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "encoded" : "cells");
    HeldRowsCounter answer(256 << 10);
    RowMemory row(&answer);
    EncodedRows rows;
    PgRenderScratch scratch;
    Row cells{Value(text)};
    Status st = OkStatus();
    if (encoded) {
      // The encoded row is opened with one column before the cell is written into it.
      rows.BeginRow(1);
      st = writePostgresCell(rows, text, cols[0], types(), scratch, &row);
    } else {
      st = normalizePostgresRowValues(cells, cols, types(), &row);
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), ResultTooLargeError(256 << 10).message());
    // Under 16 bytes means only the row's own framing was kept and no part of the failed cell.
    EXPECT_LT(rows.byteSize(), 16u) << "nothing of the cell is encoded";
  }
  EXPECT_EQ(ProcessMemoryInUse(), before);

  // Under the bound the same array renders whole.
  HeldRowsCounter roomy(4 << 20);
  RowMemory row(&roomy);
  Row cells{Value(text)};
  ASSERT_TRUE(normalizePostgresRowValues(cells, cols, types(), &row).ok());
  EXPECT_EQ(cells[0], Value(text));
}

TEST(PgValues, RowsRenderInPlace) {
  std::vector<PgColumnType> cols{
      describePostgresColumn(23, types()), describePostgresColumn(1700, types()),
      describePostgresColumn(25, types()), describePostgresColumn(17, types())};
  // The four cells are, in order, int4 text, SQL NULL, text, and a cell that is already Bytes.
  Row row{Value("1"), Value(), Value("x"), Value(Bytes{1, 2})};
  ASSERT_TRUE(normalizePostgresRowValues(row, cols, types()).ok());
  EXPECT_EQ(row[0], Value(1));
  EXPECT_TRUE(row[1].isNull()); // SQL NULL stays absent
  EXPECT_EQ(row[2], Value("x"));
  EXPECT_EQ(row[3], Value(Bytes{1, 2})); // already rendered: left alone
}

TEST(RegisterExactJSONCodecs, KeepsWhatTheCatalogueLoaded) {
  // The map starts with only jsonb. After the call, jsonb keeps its name with the exact codec, and
  // json (114) is added under its own name.
  PgTypeMap m;
  m.put(3802, {"jsonb", 0, 'U', ',', 0, PgCodec::Default});
  registerExactJSONCodecs(m);
  ASSERT_NE(m.find(3802), nullptr);
  EXPECT_EQ(m.find(3802)->name, "jsonb");
  EXPECT_EQ(m.find(3802)->codec, PgCodec::ExactJson);
  ASSERT_NE(m.find(114), nullptr);
  EXPECT_EQ(m.find(114)->name, "json");
  EXPECT_EQ(m.find(114)->codec, PgCodec::ExactJson);
}

TEST(UuidToString, CanonicalLowerCase) {
  // Sixteen bytes are written as lower-case hex in the 8-4-4-4-12 grouping, even when the input
  // bytes are given in upper case.
  const std::uint8_t b[16] = {0xA0, 0xEE, 0xBC, 0x99, 0x9C, 0x0B, 0x4E, 0xF8,
                              0xBB, 0x6D, 0x6B, 0xB9, 0xBD, 0x38, 0x0A, 0x11};
  EXPECT_EQ(uuidToString(b), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  const std::uint8_t zero[16] = {};
  EXPECT_EQ(uuidToString(zero), "00000000-0000-0000-0000-000000000000");
}

} // namespace
} // namespace vex
