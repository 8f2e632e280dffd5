/*
 * Checks how DuckDB results become the host's cells, and whether the fast encoded path gives the
 * same bytes as the cell path. The fixture opens an in-memory DuckDB with the row decoder under
 * test and wraps it in an SqlPool. Each query can be read two ways: `CollectRows` gathers it as
 * Value rows, and `EncodedDirect` writes it straight from DuckDB's vectors into EncodedRows.
 * `EncodedViaValues` turns the collected rows into batches so the two paths can be compared byte
 * for byte. Free-standing tests then pin the text helpers for decimals, intervals, instants and
 * floats, and the type-name classifier that column metadata relies on.
 */
#include "backend/service/duckdb/duckdb_values.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/platform/json.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/service/base_manager.h"
#include "backend/service/duckdb/duckdb_types.h"
#include "backend/service/result_rows.h"
#include "support/test_env.h"

namespace vex {
namespace {

class DuckDBValuesTest : public ::testing::Test {
protected:
  // As in the service tests, HOME is pointed at a fresh temporary directory and the old value is
  // kept for TearDown.
  void SetUp() override {
    home_ = testing::MakeTempDir("vex-duckdb-home-");
    if (const char *h = std::getenv("HOME")) {
      oldHome_ = h;
    }
    setenv("HOME", home_.c_str(), 1);
    DuckDBOptions o;
    // An in-memory database with automatic install and load of known extensions turned off, so no
    // test pulls in an extension by itself.
    o.path = ":memory:";
    o.settings = {{"autoinstall_known_extensions", "false"},
                  {"autoload_known_extensions", "false"}};
    o.decoder = newDuckDBRowDecoder;
    // If the driver fails to open, the ASSERT ends SetUp and the test is skipped before pool_ is
    // ever set.
    auto driver = DuckDBDriver::Open(o);
    ASSERT_TRUE(driver.ok()) << driver.error().message();
    pool_ = SqlPool::Open(*driver);
  }
  void TearDown() override {
    // The pool is released before HOME is restored and the directory is removed.
    pool_.reset();
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(home_);
  }

  // Every batch of the rows as the host's answer reads them from DuckDB,
  // and as it would hold the same rows read as cells.
  std::vector<std::pair<std::string, std::size_t>> EncodedDirect(const std::string &sql) {
    // Each NextEncoded call writes one row into out, and EndRow closes it. A false return may mean
    // either the end or an error, so Err is checked only after the loop ends.
    EncodedRows out;
    auto rows = pool_->Query(WithEncodedRows(Context::Background()), sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      while (rows->NextEncoded(out)) {
        out.EndRow();
      }
      EXPECT_FALSE(rows->Err().has_value());
      (void)rows->Close();
    }
    return Batches(out);
  }
  // Runs the already collected cells through EncodedRows::Add one row at a time. The result is the
  // reference the direct path must match.
  static std::vector<std::pair<std::string, std::size_t>> EncodedViaValues(std::vector<Row> rows) {
    EncodedRows out;
    for (Row &r : rows) {
      out.Add(r);
    }
    return Batches(out);
  }
  // Copies each batch's bytes and row count into plain values, so two EncodedRows can be compared
  // with EXPECT_EQ, batch boundaries included.
  static std::vector<std::pair<std::string, std::size_t>> Batches(const EncodedRows &rows) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (std::size_t i = 0; i < rows.batchCount(); ++i) {
      out.emplace_back(std::string(rows.batch(i).bytes), rows.batch(i).rows);
    }
    return out;
  }

  std::string home_;
  std::optional<std::string> oldHome_;
  std::shared_ptr<SqlPool> pool_;
};

// The magnitude is big-endian and unsigned, and the sign is kept apart. For example, 2^100 is 0x10
// followed by twelve zero bytes, -256 is negative {0x01, 0x00}, and zero is an empty magnitude.
BigInt Big(bool negative, Bytes magnitude) { return BigInt{negative, std::move(magnitude)}; }

// Renders a Value as JSON text for failure messages, falling back to a marker when the Value can't
// be turned into JSON.
std::string Show(const Value &v) {
  auto j = ToJsonText(v);
  return j.ok() ? *j : "(not JSON)";
}

TEST_F(DuckDBValuesTest, EveryTypeRendersToItsCell) {
  // The ENUM case below casts to mood, so the type must exist before the cases run.
  ASSERT_TRUE(pool_->Exec(Context::Background(), "CREATE TYPE mood AS ENUM ('sad', 'ok')").ok());
  struct Case {
    const char *expr;
    Value want;
    const char *sqlTypeName;
    const char *kind;
  };
  // The JSON case's expected document. Integers keep their exact value: one past 64 bits becomes a
  // BigInt, -9007199254740993 stays an exact integer even though a double can't hold it, and
  // UINT64 max stays unsigned.
  Value::Map json;
  json.emplace_back(
      "a", Value(Big(false, {0x02, 0x9d, 0x42, 0xb6, 0x4e, 0x76, 0x71, 0x42, 0x44, 0xcb})));
  json.emplace_back("b", Value(Value::List{Value(1), Value(2.5), Value(), Value(true), Value("x"),
                                           Value(-9007199254740993ll)}));
  json.emplace_back("c", Value(Value::Map{{"d", Value(18446744073709551615ull)}}));
  // Each case lists an expression, the cell it must produce, the SQL type name, and the column
  // kind. Nested types come back as display text. DECIMAL keeps its scale as text (1.5 at scale 2
  // is "1.50"). DATE and TIME become UTC timestamps on their day or on 0001-01-01. Infinite dates
  // become "infinity". JSON and VARIANT become the documents they hold.
  const Case cases[] = {
      // Numbers.
      {"true", Value(true), "BOOLEAN", "BOOLEAN"},
      {"(-128)::TINYINT", Value(-128), "TINYINT", "INTEGER"},
      {"65535::USMALLINT", Value(65535), "USMALLINT", "INTEGER"},
      {"4294967295::UINTEGER", Value(4294967295ll), "UINTEGER", "INTEGER"},
      {"18446744073709551615::UBIGINT", Value(18446744073709551615ull), "UBIGINT", "INTEGER"},
      {"(-9223372036854775808)::BIGINT", Value(std::numeric_limits<long long>::min()), "BIGINT",
       "INTEGER"},
      {"170141183460469231731687303715884105727::HUGEINT",
       Value(Big(false, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff})),
       "HUGEINT", "INTEGER"},
      {"'-170141183460469231731687303715884105728'::HUGEINT",
       Value(Big(true, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), "HUGEINT", "INTEGER"},
      {"(-5)::HUGEINT", Value(Big(true, {5})), "HUGEINT", "INTEGER"},
      {"340282366920938463463374607431768211455::UHUGEINT", Value(Big(false, Bytes(16, 0xff))),
       "UHUGEINT", "INTEGER"},
      {"'1267650600228229401496703205376'::BIGNUM",
       Value(Big(false, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), "BIGNUM", "OTHER"},
      {"'-256'::BIGNUM", Value(Big(true, {0x01, 0x00})), "BIGNUM", "OTHER"},
      {"0::BIGNUM", Value(Big(false, {})), "BIGNUM", "OTHER"},
      {"1.5::FLOAT", Value(1.5f), "FLOAT", "DECIMAL"},
      {"0.1::DOUBLE", Value(0.1), "DOUBLE", "DECIMAL"},
      {"0.05::DECIMAL(4,2)", Value("0.05"), "DECIMAL(4,2)", "OTHER"},
      {"-0.05::DECIMAL(4,2)", Value("-0.05"), "DECIMAL(4,2)", "OTHER"},
      {"1.5::DECIMAL(9,2)", Value("1.50"), "DECIMAL(9,2)", "OTHER"},
      {"0::DECIMAL(9,2)", Value("0.00"), "DECIMAL(9,2)", "OTHER"},
      {"42::DECIMAL(18,0)", Value("42"), "DECIMAL(18,0)", "OTHER"},
      {"'-1234567890123456789012345678.0123456789'::DECIMAL(38,10)",
       Value("-1234567890123456789012345678.0123456789"), "DECIMAL(38,10)", "OTHER"},
      {"'0.0000000001'::DECIMAL(38,10)", Value("0.0000000001"), "DECIMAL(38,10)", "OTHER"},
      // Texts and bytes.
      {"'héllo'", Value("héllo"), "VARCHAR", "TEXT"},
      {"'ok'::mood", Value("ok"), "ENUM", "OTHER"},
      {"'abc'::BLOB", Value("abc"), "BLOB", "BINARY"},
      {"'\\xFF\\x00'::BLOB", Value(Bytes{0xFF, 0x00}), "BLOB", "BINARY"},
      {"'0101'::BIT", Value("0101"), "BIT", "OTHER"},
      {"'111100001'::BIT", Value("111100001"), "BIT", "OTHER"},
      {"'00000000-0000-0000-0000-000000000000'::UUID",
       Value("00000000-0000-0000-0000-000000000000"), "UUID", "UUID"},
      {"'FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF'::UUID",
       Value("ffffffff-ffff-ffff-ffff-ffffffffffff"), "UUID", "UUID"},
      {"'7fffffff-ffff-ffff-8000-000000000001'::UUID",
       Value("7fffffff-ffff-ffff-8000-000000000001"), "UUID", "UUID"},
      // Dates and times.
      {"DATE '2024-01-02'", Value("2024-01-02T00:00:00Z"), "DATE", "DATE"},
      {"DATE '0001-01-01' - 1", Value("0000-12-31T00:00:00Z"), "DATE", "DATE"},
      {"DATE '10000-01-01'", Value("10000-01-01T00:00:00Z"), "DATE", "DATE"},
      {"TIME '12:34:56'", Value("0001-01-01T12:34:56Z"), "TIME", "TIME"},
      {"TIME '24:00:00'", Value("0001-01-02T00:00:00Z"), "TIME", "TIME"},
      {"TIME_NS '12:00:00.123456789'", Value("0001-01-01T12:00:00.123456789Z"), "TIME_NS", "OTHER"},
      {"TIMETZ '12:34:56.25+05:30'", Value("0001-01-01T12:34:56.25+05:30"), "TIMETZ", "OTHER"},
      {"TIMETZ '01:00:00-08:00'", Value("0001-01-01T01:00:00-08:00"), "TIMETZ", "OTHER"},
      {"TIMETZ '01:00:00+00'", Value("0001-01-01T01:00:00Z"), "TIMETZ", "OTHER"},
      {"TIMESTAMP '2024-01-02 03:04:05.5'", Value("2024-01-02T03:04:05.5Z"), "TIMESTAMP",
       "DATETIME"},
      {"TIMESTAMP '1969-12-31 23:59:59.999999'", Value("1969-12-31T23:59:59.999999Z"), "TIMESTAMP",
       "DATETIME"},
      {"TIMESTAMP_S '2024-01-02 03:04:05'", Value("2024-01-02T03:04:05Z"), "TIMESTAMP_S", "OTHER"},
      {"TIMESTAMP_MS '2024-01-02 03:04:05.12'", Value("2024-01-02T03:04:05.12Z"), "TIMESTAMP_MS",
       "OTHER"},
      {"TIMESTAMP_NS '1969-12-31 23:59:59.123456789'", Value("1969-12-31T23:59:59.123456789Z"),
       "TIMESTAMP_NS", "OTHER"},
      {"TIMESTAMPTZ '2024-01-02 03:04:05+02'", Value("2024-01-02T01:04:05Z"), "TIMESTAMPTZ",
       "DATETIME"},
      {"'infinity'::DATE", Value("infinity"), "DATE", "DATE"},
      {"'-infinity'::DATE", Value("-infinity"), "DATE", "DATE"},
      {"'infinity'::TIMESTAMP", Value("infinity"), "TIMESTAMP", "DATETIME"},
      {"'-infinity'::TIMESTAMP", Value("-infinity"), "TIMESTAMP", "DATETIME"},
      {"'infinity'::TIMESTAMPTZ", Value("infinity"), "TIMESTAMPTZ", "DATETIME"},
      {"'-infinity'::TIMESTAMPTZ", Value("-infinity"), "TIMESTAMPTZ", "DATETIME"},
      {"'infinity'::TIMESTAMP_S", Value("infinity"), "TIMESTAMP_S", "OTHER"},
      {"'-infinity'::TIMESTAMP_S", Value("-infinity"), "TIMESTAMP_S", "OTHER"},
      {"'infinity'::TIMESTAMP_MS", Value("infinity"), "TIMESTAMP_MS", "OTHER"},
      {"'-infinity'::TIMESTAMP_MS", Value("-infinity"), "TIMESTAMP_MS", "OTHER"},
      {"'infinity'::TIMESTAMP_NS", Value("infinity"), "TIMESTAMP_NS", "OTHER"},
      {"'-infinity'::TIMESTAMP_NS", Value("-infinity"), "TIMESTAMP_NS", "OTHER"},
      {"INTERVAL 14 MONTH + INTERVAL 3 DAY", Value("1 year 2 months 3 days"), "INTERVAL",
       "INTERVAL"},
      {"INTERVAL 0 SECOND", Value("00:00:00"), "INTERVAL", "INTERVAL"},
      {"INTERVAL 1 MONTH", Value("1 month"), "INTERVAL", "INTERVAL"},
      {"INTERVAL (90061500000) MICROSECOND", Value("25:01:01.5"), "INTERVAL", "INTERVAL"},
      {"INTERVAL (-1) MICROSECOND", Value("-00:00:00.000001"), "INTERVAL", "INTERVAL"},
      {"INTERVAL (-14) MONTH - INTERVAL 1 DAY - INTERVAL 90 MINUTE",
       Value("-1 year -2 months -1 day -01:30:00"), "INTERVAL", "INTERVAL"},
      // Lists and arrays.
      {"[1, NULL, 3]", Value("[1, NULL, 3]"), "INTEGER[]", "ARRAY"},
      {"[]::INTEGER[]", Value("[]"), "INTEGER[]", "ARRAY"},
      {"[1e6]::DOUBLE[]", Value("[1e+06]"), "DOUBLE[]", "ARRAY"},
      {"[0.5, 2.5e-05, 123456, 1234567, 0.0001]::DOUBLE[]",
       Value("[0.5, 2.5e-05, 123456, 1.234567e+06, 0.0001]"), "DOUBLE[]", "ARRAY"},
      {"[0.1::FLOAT, 'nan'::FLOAT, '-inf'::FLOAT]", Value("[0.1, NaN, -Inf]"), "FLOAT[]", "ARRAY"},
      {"['a', 'b']", Value("[a, b]"), "VARCHAR[]", "ARRAY"},
      {"[[1, 2], [3], []]", Value("[[1, 2], [3], []]"), "INTEGER[][]", "ARRAY"},
      {"[1, 2, 3]::INTEGER[3]", Value("[1, 2, 3]"), "INTEGER[3]", "ARRAY"},
      {"[[1.5, 2]::DECIMAL(3,1)[2]]", Value("[[1.5, 2.0]]"), "DECIMAL(3,1)[2][]", "ARRAY"},
      {"[DATE '2024-01-02', 'infinity'::DATE]", Value("[2024-01-02T00:00:00Z, infinity]"), "DATE[]",
       "ARRAY"},
      {"[INTERVAL 1 DAY]", Value("[1 day]"), "INTERVAL[]", "ARRAY"},
      {"['abc'::BLOB]", Value("[[97, 98, 99]]"), "BLOB[]", "ARRAY"},
      {"['12345678-1234-5678-9abc-def012345678'::UUID]",
       Value("[12345678-1234-5678-9abc-def012345678]"), "UUID[]", "ARRAY"},
      {"[170141183460469231731687303715884105727::HUGEINT]",
       Value("[170141183460469231731687303715884105727]"), "HUGEINT[]", "ARRAY"},
      {"['-1267650600228229401496703205376'::BIGNUM]", Value("[-1267650600228229401496703205376]"),
       "BIGNUM[]", "ARRAY"},
      {"['0101'::BIT, NULL]", Value("[0101, NULL]"), "BIT[]", "ARRAY"},
      // Maps and structs.
      {"MAP {'a': 1, 'b': 2}", Value("{a=1, b=2}"), "MAP(VARCHAR, INTEGER)", "MAP"},
      {"MAP {}::MAP(VARCHAR, INTEGER)", Value("{}"), "MAP(VARCHAR, INTEGER)", "MAP"},
      {"MAP {2: [1, NULL], 1: []}", Value("{2=[1, NULL], 1=[]}"), "MAP(INTEGER, INTEGER[])", "MAP"},
      {"MAP {'k': {'x': 1.50::DECIMAL(4,2)}}", Value("{k={'x': 1.50}}"),
       "MAP(VARCHAR, STRUCT(\"x\" DECIMAL(4,2)))", "MAP"},
      {"{'x': 'it''s'}", Value("{'x': it's}"), "STRUCT(\"x\" VARCHAR)", "STRUCT"},
      {"{'it''s': 1, 'say \"hi\"': 2}", Value("{'it''s': 1, 'say \"hi\"': 2}"),
       "STRUCT(\"it's\" INTEGER, \"say \"\"hi\"\"\" INTEGER)", "STRUCT"},
      {"{'a': NULL, 'b': [1], 'c': MAP {'k': 'v'}, 'd': {'e': TIME '01:02:03'}}",
       Value("{'a': NULL, 'b': [1], 'c': {k=v}, 'd': {'e': 0001-01-01T01:02:03Z}}"),
       "STRUCT(\"a\" INTEGER, \"b\" INTEGER[], \"c\" MAP(VARCHAR, VARCHAR), \"d\" STRUCT(\"e\" "
       "TIME))",
       "STRUCT"},
      {"[{'a': 1}, NULL]", Value("[{'a': 1}, NULL]"), "STRUCT(\"a\" INTEGER)[]", "ARRAY"},
      {"[MAP {'a': 1}]", Value("[{a=1}]"), "MAP(VARCHAR, INTEGER)[]", "ARRAY"},
      // Unions.
      {"union_value(n := 2)::UNION(n INTEGER, s VARCHAR)", Value::Union("n", Value(2)),
       "UNION(\"n\" INTEGER, \"s\" VARCHAR)", "OTHER"},
      {"union_value(s := 'x')::UNION(n INTEGER, s VARCHAR)", Value::Union("s", Value("x")),
       "UNION(\"n\" INTEGER, \"s\" VARCHAR)", "OTHER"},
      {"union_value(t := TIMESTAMP '2024-01-02 03:04:05.5')",
       Value::Union("t", Value(TimePoint{1704164645, false})), "UNION(\"t\" TIMESTAMP)", "OTHER"},
      {"union_value(d := 1.50::DECIMAL(4,2))", Value::Union("d", Value("1.50")),
       "UNION(\"d\" DECIMAL(4,2))", "OTHER"},
      {"union_value(l := [1, 2])", Value::Union("l", Value("[1, 2]")), "UNION(\"l\" INTEGER[])",
       "OTHER"},
      {"[union_value(n := 2)::UNION(n INTEGER, s VARCHAR), union_value(s := 'x')]", Value("[2, x]"),
       "UNION(\"n\" INTEGER, \"s\" VARCHAR)[]", "ARRAY"},
      // JSON: the document itself, integers exact.
      {"'{\"a\": 12345678901234567890123, \"b\": [1, 2.5, null, true, \"x\", "
       "-9007199254740993], \"c\": {\"d\": 18446744073709551615}}'::JSON",
       Value(json), "JSON", "JSON"},
      {"'[1, 2]'::JSON", Value(Value::List{Value(1), Value(2)}), "JSON", "JSON"},
      {"'\"s\"'::JSON", Value("s"), "JSON", "JSON"},
      {"'null'::JSON", Value(), "JSON", "JSON"},
      {"['{\"a\": [1, 2.5]}'::JSON]", Value("[{'a': [1, 2.5]}]"), "JSON[]", "ARRAY"},
      // VARIANT: the document it holds, its scalars rendered as cells are.
      {"42::VARIANT", Value(42), "VARIANT", "OTHER"},
      {"'abc'::VARIANT", Value("abc"), "VARIANT", "OTHER"},
      {"'a text longer than twelve bytes'::VARIANT", Value("a text longer than twelve bytes"),
       "VARIANT", "OTHER"},
      {"{'a': 1, 'b': [true, NULL]}::VARIANT",
       Value(Value::Map{{"a", Value(1)}, {"b", Value(Value::List{Value(true), Value()})}}),
       "VARIANT", "OTHER"},
      {"{'z': {'y': 'x'}, 'e': []::INT[]}::VARIANT",
       Value(Value::Map{{"z", Value(Value::Map{{"y", Value("x")}})}, {"e", Value(Value::List{})}}),
       "VARIANT", "OTHER"},
      {"'{\"j\": [1, 2.5, -3]}'::JSON::VARIANT",
       Value(Value::Map{{"j", Value(Value::List{Value(1ull), Value(2.5), Value(-3)})}}), "VARIANT",
       "OTHER"},
      {"12.345::DECIMAL(20,3)::VARIANT", Value("12.345"), "VARIANT", "OTHER"},
      {"(-0.05)::DECIMAL(4,2)::VARIANT", Value("-0.05"), "VARIANT", "OTHER"},
      {"123::HUGEINT::VARIANT", Value(Big(false, {123})), "VARIANT", "OTHER"},
      {"'-1267650600228229401496703205376'::BIGNUM::VARIANT",
       Value(Big(true, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), "VARIANT", "OTHER"},
      {"'1111000011110000111100001'::BIT::VARIANT", Value("1111000011110000111100001"), "VARIANT",
       "OTHER"},
      {"'12345678-1234-5678-9abc-def012345678'::UUID::VARIANT",
       Value("12345678-1234-5678-9abc-def012345678"), "VARIANT", "OTHER"},
      {"DATE '2024-01-02'::VARIANT", Value("2024-01-02T00:00:00Z"), "VARIANT", "OTHER"},
      {"'infinity'::TIMESTAMP::VARIANT", Value("infinity"), "VARIANT", "OTHER"},
      {"TIMESTAMP_NS '2024-01-01 00:00:00.000000001'::VARIANT",
       Value("2024-01-01T00:00:00.000000001Z"), "VARIANT", "OTHER"},
      {"TIMETZ '01:02:03+05:30'::VARIANT", Value("0001-01-01T01:02:03+05:30"), "VARIANT", "OTHER"},
      {"INTERVAL 14 MONTH::VARIANT", Value("1 year 2 months"), "VARIANT", "OTHER"},
      {"'x'::BLOB::VARIANT", Value("x"), "VARIANT", "OTHER"},
      {"'\\xFF'::BLOB::VARIANT", Value(Bytes{0xFF}), "VARIANT", "OTHER"},
      {"NULL::VARIANT", Value(), "VARIANT", "OTHER"},
      {"[1::VARIANT, {'k': 'v'}::VARIANT, NULL]", Value("[1, {'k': v}, NULL]"), "VARIANT[]",
       "ARRAY"},
      // Nulls of every shape.
      {"NULL::INTEGER", Value(), "INTEGER", "INTEGER"},
      {"NULL::MAP(VARCHAR, INTEGER)", Value(), "MAP(VARCHAR, INTEGER)", "MAP"},
      {"NULL::INTEGER[]", Value(), "INTEGER[]", "ARRAY"},
      {"NULL::STRUCT(a INTEGER)", Value(), "STRUCT(\"a\" INTEGER)", "STRUCT"},
  };
  // Each case is checked three ways: the collected cell, the bytes from the direct encoded path,
  // and the column metadata built from the result's column types.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    auto rs = CollectRows(pool_->Query(Context::Background(), std::string("SELECT ") + c.expr));
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    ASSERT_EQ(rs->rows.size(), 1u);
    ASSERT_EQ(rs->rows[0].size(), 1u);
    EXPECT_TRUE(rs->rows[0][0] == c.want) << Show(rs->rows[0][0]) << " but want " << Show(c.want);
    // Written straight from the vectors, the cell is the bytes of its Value.
    EXPECT_EQ(EncodedDirect(std::string("SELECT ") + c.expr), EncodedViaValues(rs->rows));
    // Even NULL literals report nullable false, so the flag doesn't follow the value that was
    // returned.
    auto cols = columnMetadataFromSQLColumnTypes(rs->columns, classifyDuckDBType);
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].sqlTypeName, c.sqlTypeName);
    EXPECT_EQ(cols[0].columnType, c.kind);
    EXPECT_FALSE(cols[0].nullable);
  }
}

// Rows across chunks, nulls in every column and texts of every length give
// the same batches whether the answer reads cells or vectors.
TEST_F(DuckDBValuesTest, EncodedRowsMatchTheirCells) {
  // The 5000 rows fill several chunks. Nulls fall on every third text and every fifth number.
  // repeat gives 0 to 39 copies of a three-byte unit, so texts run from 0 to 117 bytes.
  const std::string sql =
      "SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE repeat('x\u00e9', (i % 40)::INTEGER) END, "
      "CASE WHEN i % 5 = 0 THEN NULL ELSE i * 0.5 END, (i % 7 = 0)::BOOLEAN, "
      "(i % 250)::UTINYINT, (i * 3)::UINTEGER, (i * 0.25)::FLOAT, (i / 8)::DECIMAL(10, 2), "
      "TIMESTAMP '2024-01-01' + to_seconds(i), [i], '{\"k\": 1}'::JSON FROM range(0, 5000) t(i)";
  auto rs = CollectRows(pool_->Query(Context::Background(), sql));
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  const auto direct = EncodedDirect(sql);
  // More than ten batches means the encoder split its output, so the comparison also checks where
  // each batch ends.
  EXPECT_GT(direct.size(), 10u);
  EXPECT_EQ(direct, EncodedViaValues(std::move(rs->rows)));
}

// Rows 2047 and 2048 sit on either side of a chunk boundary, and 4999 is the last row. A list,
// struct or map read with the previous chunk's offsets would show the wrong i.
TEST_F(DuckDBValuesTest, ManyRowsAcrossChunks) {
  // Offsets of nested vectors start anew in every chunk.
  auto rs = CollectRows(pool_->Query(
      Context::Background(),
      "SELECT i, [i, i + 1], {'k': i}, MAP {i: 'v'} FROM range(0, 5000) t(i) ORDER BY i"));
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->rows.size(), 5000u);
  for (std::int64_t i : {0ll, 2047ll, 2048ll, 4999ll}) {
    SCOPED_TRACE(i);
    const Row &r = rs->rows[static_cast<std::size_t>(i)];
    EXPECT_EQ(r[0], Value(i));
    EXPECT_EQ(r[1], Value(fmt::format("[{}, {}]", i, i + 1)));
    EXPECT_EQ(r[2], Value(fmt::format("{{'k': {}}}", i)));
    EXPECT_EQ(r[3], Value(fmt::format("{{{}=v}}", i)));
  }
}

// A repeated key keeps its first place and its last value; a document of many
// keys is read in one pass (one of 100,000 keys once took minutes).
TEST_F(DuckDBValuesTest, JsonObjectsOfManyAndRepeatedKeys) {
  // The second column joins pairs for i from 0 to 100000. i = 100000 repeats key k0, so k0 keeps
  // its first place with value 100000, the map has 100000 keys, and k99999 (value 99999) is last.
  auto rs = CollectRows(pool_->Query(
      Context::Background(),
      "SELECT '{\"a\": 1, \"b\": 2, \"a\": 3}'::JSON, "
      "(SELECT ('{' || string_agg('\"k' || (i % 100000) || '\": ' || i, ', ' ORDER BY i) || "
      "'}')::JSON FROM range(0, 100001) t(i))"));
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->rows.size(), 1u);
  const Value want = Value(Value::Map{{"a", Value(3)}, {"b", Value(2)}});
  EXPECT_TRUE(rs->rows[0][0] == want) << Show(rs->rows[0][0]);
  const Value &big = rs->rows[0][1];
  ASSERT_EQ(big.kind(), Value::Kind::Map);
  const Value::Map &m = big.asMap();
  ASSERT_EQ(m.size(), 100000u);
  EXPECT_EQ(m.front(), (std::pair<std::string, Value>("k0", Value(100000))));
  EXPECT_EQ(m.back(), (std::pair<std::string, Value>("k99999", Value(99999))));
}

// i % 3 chooses a struct, a scalar or NULL, so a single vector mixes all three shapes. The sampled
// rows sit at the start, around the 2047/2048 chunk edge, and at the end.
TEST_F(DuckDBValuesTest, VariantRowsOfEveryShape) {
  auto rs = CollectRows(
      pool_->Query(Context::Background(),
                   "SELECT CASE i % 3 WHEN 0 THEN {'i': i, 'l': [i::VARCHAR, 'x']}::VARIANT "
                   "WHEN 1 THEN i::VARIANT ELSE NULL END FROM range(0, 5000) t(i) "
                   "ORDER BY i"));
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->rows.size(), 5000u);
  for (std::int64_t i : {0ll, 1ll, 2ll, 2046ll, 2047ll, 2048ll, 4998ll, 4999ll}) {
    SCOPED_TRACE(i);
    const Value &v = rs->rows[static_cast<std::size_t>(i)][0];
    // A default Value is null, which is what the i % 3 == 2 rows must give.
    Value want;
    if (i % 3 == 0) {
      want = Value(Value::Map{{"i", Value(i)},
                              {"l", Value(Value::List{Value(std::to_string(i)), Value("x")})}});
    } else if (i % 3 == 1) {
      want = Value(i);
    }
    EXPECT_TRUE(v == want) << Show(v) << " but want " << Show(want);
  }
}

// duckDBDecimalText takes the unscaled integer and the scale, and pads with leading zeros when the
// scale is at least the digit count. So 5 at scale 2 is "0.05", and -1234 at scale 1 is "-123.4".
TEST(DuckDBTextTest, Decimals) {
  struct Case {
    __int128 v;
    int scale;
    const char *want;
  };
  // Built from 38 nines, so max38 at scale 4 and -max38 at scale 38 test the widest value
  // DECIMAL(38) can hold.
  __int128 max38 = 0; // 10^38 - 1, DECIMAL(38)'s largest unscaled value
  for (int i = 0; i < 38; ++i) {
    max38 = max38 * 10 + 9;
  }
  const Case cases[] = {
      {0, 0, "0"},
      {0, 2, "0.00"},
      {150, 2, "1.50"},
      {5, 2, "0.05"},
      {-5, 2, "-0.05"},
      {-42, 0, "-42"},
      {7, 3, "0.007"},
      {-1234, 1, "-123.4"},
      {max38, 4, "9999999999999999999999999999999999.9999"},
      {-max38, 38, "-0.99999999999999999999999999999999999999"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(duckDBDecimalText(c.v, c.scale), c.want);
  }
  // -2^127, the smallest __int128. Its magnitude has no positive __int128, so it has to print
  // correctly without being negated.
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(duckDBDecimalText(min, 0), "-170141183460469231731687303715884105728");
}

TEST(DuckDBTextTest, Intervals) {
  struct Case {
    std::int32_t months;
    std::int32_t days;
    std::int64_t micros;
    const char *want;
  };
  const Case cases[] = {
      {0, 0, 0, "00:00:00"},
      {14, 3, 0, "1 year 2 months 3 days"},
      {-14, 0, 0, "-1 year -2 months"},
      {12, 1, 0, "1 year 1 day"},
      {0, -1, 0, "-1 day"},
      {0, 0, 90061500000, "25:01:01.5"},
      {0, 0, -1, "-00:00:00.000001"},
      {1, 0, 3600000000, "1 month 01:00:00"},
      {0, 0, std::numeric_limits<std::int64_t>::min(), "-2562047788:00:54.775808"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(duckDBIntervalText(c.months, c.days, c.micros), c.want);
  }
}

// Each instant is seconds since the epoch, nanoseconds, and a zone offset in seconds. With offset
// 3600, epoch second 1704164645 shows as 04:04:05+01:00. Years before 1 keep their sign. The
// day-count and microsecond limits, in any zone, print as infinity.
TEST(DuckDBTextTest, Times) {
  struct Case {
    DuckDBInstant t;
    const char *want;
  };
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 500000000, 0}, "1969-12-31T23:59:59.5Z"},
      {{1704164645, 120000000, 0}, "2024-01-02T03:04:05.12Z"},
      {{1704164645, 1, 3600}, "2024-01-02T04:04:05.000000001+01:00"},
      {{1704164645, 0, -34200}, "2024-01-01T17:34:05-09:30"},
      {{-62135683200, 0, 0}, "0000-12-31T00:00:00Z"},
      {{-62198755200, 0, 0}, "-0001-01-01T00:00:00Z"},
      {{2147483647LL * 86400, 0, 0}, "infinity"},
      {{-2147483647LL * 86400, 0, 0}, "-infinity"},
      {{9223372036854, 775807000, 0}, "infinity"},
      {{-9223372036855, 224193000, 0}, "-infinity"},
      // The same instant in another zone is still infinite.
      {{9223372036854, 775807000, 3600}, "infinity"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(duckDBTimeText(c.t), c.want);
  }
}

TEST(DuckDBTextTest, FloatingPoint) {
  struct Case {
    double v;
    const char *want;
  };
  const Case cases[] = {
      {1e6, "1e+06"},
      {123456, "123456"},
      {0.5, "0.5"},
      {2, "2"},
      {2.5e-05, "2.5e-05"},
      {0.0001, "0.0001"},
      {1e21, "1e+21"},
      {-1.5e-7, "-1.5e-07"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {123456.7, "123456.7"},
      {1234567.5, "1.2345675e+06"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(duckDBFloatText(c.v), c.want);
  }
  // A FLOAT keeps the digits of its own width.
  EXPECT_EQ(duckDBFloatText(0.1f), "0.1");
  EXPECT_EQ(duckDBFloatText(16777216.0f), "1.6777216e+07");
  // Positive infinity prints with an explicit sign as "+Inf".
  EXPECT_EQ(duckDBFloatText(std::numeric_limits<double>::infinity()), "+Inf");
}

// The cases show the classifier ignores case ("ubigint"). A bare DECIMAL is DECIMAL but
// DECIMAL(18,3) is OTHER. A [] or [n] suffix makes ARRAY, while "[x]" and the empty name fall to
// OTHER.
TEST(DuckDBTypesTest, Classification) {
  struct Case {
    const char *name;
    const char *kind;
  };
  const Case cases[] = {
      {"INTEGER", "INTEGER"},
      {"ubigint", "INTEGER"},
      {"UHUGEINT", "INTEGER"},
      {"VARCHAR", "TEXT"},
      {"DOUBLE", "DECIMAL"},
      {"decimal", "DECIMAL"},
      {"DECIMAL(18,3)", "OTHER"},
      {"BOOLEAN", "BOOLEAN"},
      {"BLOB", "BINARY"},
      {"JSON", "JSON"},
      {"DATE", "DATE"},
      {"TIME", "TIME"},
      {"TIMETZ", "OTHER"},
      {"TIMESTAMP", "DATETIME"},
      {"TIMESTAMPTZ", "DATETIME"},
      {"TIMESTAMP_NS", "OTHER"},
      {"INTERVAL", "INTERVAL"},
      {"UUID", "UUID"},
      {"ENUM", "OTHER"},
      {"BIT", "OTHER"},
      {"INTEGER[]", "ARRAY"},
      {"DOUBLE[3]", "ARRAY"},
      {"MAP(VARCHAR, INTEGER)[]", "ARRAY"},
      {"MAP(VARCHAR, INTEGER)", "MAP"},
      {"STRUCT(\"a\" INTEGER)", "STRUCT"},
      {"UNION(\"a\" INTEGER)", "OTHER"},
      {"INTEGER[x]", "OTHER"},
      {"", "OTHER"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyDuckDBType(c.name), c.kind);
  }
}

} // namespace
} // namespace vex
