// Values as the server delivers them, through the manager: one query per
// family of types, checked against the rendered cells the host receives;
// and the two ways rows are rendered (straight into the answer's encoding
// for the host, through a Value per cell for every other caller) held to
// the same bytes for every type the renderer knows.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/encoded_rows.h"
#include "backend/service/postgres/postgres_manager.h"
#include "backend/service/result_rows.h"
#include "support/test_env.h"

namespace vex {
namespace {

// Fixture that opens one manager on the server named by the VEX_PG_* environment settings, and
// pins the process time zone for each test. Asia/Kathmandu has a quarter-hour offset, which gives
// the "+05:45" that OneQueryPerFamily expects for timestamptz.
class PgRenderServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
    VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
    VEX_REQUIRE_ENV(user, "VEX_PG_USER");
    VEX_REQUIRE_ENV(password, "VEX_PG_PASSWORD");
    VEX_REQUIRE_ENV(db, "VEX_PG_DB");
    // The caller's TZ is saved before it is overwritten so that TearDown can put it back; an empty
    // oldTz_ means TZ was unset.
    if (const char *tz = std::getenv("TZ")) {
      oldTz_ = tz;
    }
    setenv("TZ", "Asia/Kathmandu", 1);
    // tzset makes the C library reread TZ; without it the old zone stays in effect for local-time
    // conversions.
    tzset();
    // server_ must be filled before connect, which reads every field from it and uses them again
    // on each reconnect.
    server_ = {host, port, user, password, db};
    connect();
  }

  // A new manager: its connection loads the type catalogue afresh.
  void connect() {
    // The old manager is closed before it is replaced, so a reconnect never leaves two connections
    // open.
    if (mgr_) {
      mgr_->Close();
    }
    // The port is parsed with std::stoll, which throws on a non-numeric value; TLS is turned off
    // with mode "disable".
    auto m = NewPostgresManager("pg-render-test", server_.host, std::stoll(server_.port),
                                server_.db, server_.user, SecretBytes(server_.password), false,
                                SSLConfig{.mode = "disable"});
    // ASSERT_TRUE returns only from connect, so on failure mgr_ keeps its previous value, which in
    // SetUp is still null.
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
  }
  // Mirrors SetUp: closes the manager if one was made, then restores TZ to the saved value or
  // removes it, and calls tzset again.
  void TearDown() override {
    if (mgr_) {
      mgr_->Close();
    }
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  struct {
    std::string host, port, user, password, db;
  } server_;
  std::shared_ptr<PostgresDBManager> mgr_;
  std::optional<std::string> oldTz_;
};

TEST_F(PgRenderServerTest, OneQueryPerFamily) {
  struct Case {
    const char *name;
    std::string sql;
    Row want;
  };
  const Case cases[] = {
      {"timestamptz in the local zone",
       "SELECT '2024-01-02 03:04:05.123+05:45'::timestamptz, '-infinity'::timestamptz",
       {Value("2024-01-02 03:04:05.123 +05:45"), Value("-infinity")}},
      {"json exact and sorted",
       R"(SELECT '1.0'::json, '{"b": 1, "a": "<"}'::jsonb, 'null'::json)",
       {Value("1"), Value(R"({"a":"\u003c","b":1})"), Value("null")}},
      {"bytea valid and invalid UTF-8",
       R"(SELECT '\x616263'::bytea, '\xff00'::bytea)",
       {Value("abc"), Value(Bytes{0xff, 0x00})}},
      {"inet and ranges",
       "SELECT '10.0.0.1/32'::inet, '10.0.0.0/8'::inet, int4range(1, 5)",
       {Value("10.0.0.1"), Value("10.0.0.0/8"), Value("[1,5)")}},
      {"geometry", "SELECT point(1, 2)", {Value("(1.000000,2.000000)")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // No parameters are passed; a single query must give kRCOk and a single row.
    DBResult r = mgr_->Execute(Context::Background(), c.sql, {});
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0], c.want);
  }
}

// What ties a batch to its neighbours: its rows, and its bytes.
std::vector<std::pair<std::size_t, std::string>> batchesOf(const EncodedRows &rows) {
  std::vector<std::pair<std::size_t, std::string>> out;
  // Each batch's bytes are copied into a std::string so that two lists compare by value, first by
  // row count and then by content.
  for (std::size_t i = 0; i < rows.batchCount(); ++i) {
    EncodedRows::Batch b = rows.batch(i);
    out.emplace_back(b.rows, std::string(b.bytes));
  }
  return out;
}

// One case per type, each value over many rows with nulls and a padding cell
// of varying length beside it: a cell that measures differently on one path
// moves the batch boundaries, one that encodes differently the bytes.
TEST_F(PgRenderServerTest, DirectWriterMatchesTheValuePathForEveryType) {
  // Types of this test's own, in a schema of its own.
  DBResult setup = mgr_->Execute(Context::Background(),
                                 "DROP SCHEMA IF EXISTS vex_encoded_rows CASCADE; "
                                 "CREATE SCHEMA vex_encoded_rows; "
                                 "CREATE TYPE vex_encoded_rows.mood AS ENUM ('sad', 'happy'); "
                                 "CREATE TYPE vex_encoded_rows.pair AS (a int, b text); "
                                 "CREATE DOMAIN vex_encoded_rows.positive AS int CHECK (VALUE > 0)",
                                 {});
  // The setup script returns no rows, so success is kRCOkExecution rather than the kRCOk of a
  // query.
  ASSERT_EQ(setup.resultCode, kRCOkExecution) << setup.message;
  // The guard drops the schema on every exit from the test, including an early return from a
  // failed ASSERT. It holds a reference to mgr_, so it uses whichever manager is current when it
  // is destroyed, which is the one made by the reconnect below.
  struct DropSchema {
    std::shared_ptr<PostgresDBManager> &mgr;
    ~DropSchema() {
      mgr->Execute(Context::Background(), "DROP SCHEMA IF EXISTS vex_encoded_rows CASCADE", {});
    }
  } dropSchema{mgr_};
  // A fresh connection loads the type catalogue again, so the enum, composite and domain made just
  // above are known to the renderer.
  connect();

  struct Case {
    const char *type;
    const char *values; // rows of a VALUES list of the type
  };
  // The first row of each VALUES list carries the cast, and the later rows take the column's type
  // from it.
  const Case cases[] = {
      {"int2", "('-32768'::int2), (0), (7)"},
      {"int4", "('-2147483648'::int4), (2147483647), (0)"},
      {"int8", "('-9223372036854775808'::int8), (9223372036854775807), (1)"},
      {"oid", "(0::oid), (4294967295)"},
      {"bool", "(true), (false)"},
      {"float4", "('NaN'::float4), ('Infinity'), ('-0'), ('3.4e38'), ('1.5e-45'), ('0.1')"},
      {"float8", "('NaN'::float8), ('-Infinity'), ('1e300'), ('5e-324'), ('0.25'), ('123456.789')"},
      {"numeric", "('NaN'::numeric), ('Infinity'), ('-1.50'), ('12345678901234567890.123456789'), "
                  "('0')"},
      {"text", "(''::text), ('plain'), ('ünïcødé'), (e'tab\\tquote\"back\\\\')"},
      {"varchar", "('v1'::varchar), ('')"},
      {"bpchar", "('ab'::char(4))"},
      {"name", "('pg_class'::name)"},
      {"\"char\"", "('a'::\"char\"), (''), (e'\\\\351')"},
      {"bytea", "('\\x'::bytea), ('\\x616263'), ('\\xff00'), ('\\xc3a9'), ('\\x5c')"},
      {"uuid", "('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid), "
               "('{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}')"},
      {"json", "('{\"b\": 1.50, \"a\": [1e2, null]}'::json), ('\"<>&\"'), "
               "('123456789012345678901'), ('{\"a\": 1, \"a\": 2}')"},
      {"jsonb", "('{\"b\": 1, \"a\": {\"c\": 2.0}}'::jsonb), ('[]')"},
      {"date", "('2024-02-29'::date), ('0044-03-15 BC'), ('infinity'), ('-infinity'), "
               "('5874897-12-31')"},
      {"time", "('00:00'::time), ('23:59:59.999999'), ('24:00'), ('12:00:00.5')"},
      {"timetz", "('10:00+05:45'::timetz), ('00:00-03')"},
      {"timestamp", "('2024-01-02 03:04:05.123456'::timestamp), ('0001-01-01 00:00 BC'), "
                    "('infinity')"},
      {"timestamptz", "('2024-01-02 03:04:05.1+00'::timestamptz), ('1900-06-01 12:00+00'), "
                      "('-infinity')"},
      {"interval", "('1 year 2 mons -3 days 04:05:06.789'::interval), ('-00:00:01'), ('0'), "
                   "('-178000000 years')"},
      {"inet", "('10.0.0.1/32'::inet), ('10.0.0.0/8'), ('::1'), ('::ffff:1.2.3.4'), "
               "('2001:db8::/32')"},
      {"cidr", "('10.0.0.0/8'::cidr), ('2001:db8::/32')"},
      {"macaddr", "('08:00:2b:01:02:03'::macaddr)"},
      {"macaddr8", "('08:00:2b:01:02:03:04:05'::macaddr8)"},
      {"bit", "(B'101'::bit varying), (B'0')"},
      {"money", "('12.34'::money)"},
      {"xml", "('<a>b</a>'::xml)"},
      {"tsvector", "('a fat cat'::tsvector)"},
      {"point", "(point(1, 2)), (point(-0.5, 1e20))"},
      {"line", "('{1,2,3}'::line)"},
      {"lseg", "('[(0,0),(1,1)]'::lseg)"},
      {"box", "('(1,1),(0,0)'::box)"},
      {"path", "('[(0,0),(1,1)]'::path), ('((0,0),(1,1),(2,0))')"},
      {"polygon", "('((0,0),(1,1),(2,0))'::polygon)"},
      {"circle", "('<(1,2),3>'::circle)"},
      {"int4[]", "('{1,NULL,3}'::int4[]), ('{{1,2},{3,4}}'), ('{}'), ('[0:1]={5,6}')"},
      {"text[]", "(ARRAY['a b', NULL, 'NULL', '', 'q\"uote', 'back\\slash'])"},
      {"numeric[]", "('{1.5,NaN,0.1234567,-0.000001}'::numeric[])"},
      {"float8[]", "('{1e300,NaN,0.25}'::float8[])"},
      {"date[]", "('{2024-01-31,infinity}'::date[])"},
      {"timestamptz[]", "('{\"2024-01-31 10:00+00\"}'::timestamptz[])"},
      {"uuid[]", "('{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}'::uuid[])"},
      {"bytea[]", "(ARRAY['\\x6869', '\\xff']::bytea[])"},
      {"bool[]", "('{t,f,NULL}'::bool[])"},
      {"inet[]", "('{10.0.0.1,::1/64}'::inet[])"},
      {"box[]", "('{(1,1),(0,0);(2,2),(1,1)}'::box[])"},
      {"json[]", "(ARRAY['{\"a\": 1}'::json])"},
      {"int4range", "(int4range(1, 5)), ('empty'), (int4range(NULL, 3))"},
      {"numrange", "(numrange(1.5, 2.25, '[]'))"},
      {"tsrange", "(tsrange('2024-01-01', '2024-02-01'))"},
      {"tstzrange", "(tstzrange('2024-01-01 00:00+00', NULL))"},
      {"daterange", "(daterange('2024-01-01', '2024-02-01'))"},
      {"int4multirange", "('{[1,3), [5,7)}'::int4multirange), ('{}')"},
      {"enum", "('sad'::vex_encoded_rows.mood), ('happy')"},
      {"composite",
       "(ROW(1, 'x y')::vex_encoded_rows.pair), (ROW(NULL, NULL)::vex_encoded_rows.pair)"},
      {"domain", "(1::vex_encoded_rows.positive), (42)"},
      {"record", "(ROW(1, 'a'))"},
  };
  // Each value is cross-joined with 300 series rows. With int2's three values that gives 900 rows,
  // 42 of each value null (i = 7, 14, …, 294). The pad length i % 37 runs 1 to 36 and then 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // Every value again and again, a null every seventh row, beside a
    // padding cell of 0 to 36 characters.
    const std::string sql = std::string("SELECT CASE WHEN i % 7 = 0 THEN NULL ELSE x END AS v, "
                                        "repeat('x', i % 37) AS pad FROM (VALUES ") +
                            c.values + ") AS v(x), generate_series(1, 300) AS s(i)";
    // The same text runs twice. With WithEncodedRows the rows arrive already encoded in
    // direct.encoded, and without it they arrive as Rows of Values in cells.results.
    DBResult direct = mgr_->Execute(WithEncodedRows(Context::Background()), sql, {});
    DBResult cells = mgr_->Execute(Context::Background(), sql, {});
    ASSERT_EQ(direct.resultCode, kRCOk) << direct.message;
    ASSERT_EQ(cells.resultCode, kRCOk) << cells.message;
    ASSERT_NE(direct.encoded, nullptr);
    ASSERT_FALSE(cells.results.empty());
    // viaValues rebuilds the encoding one Row at a time: this is the Value path that the direct
    // writer must reproduce.
    EncodedRows viaValues;
    for (const Row &row : cells.results) {
      viaValues.Add(row);
    }
    // Row counts are compared first; batch boundaries mean nothing if the two results hold
    // different rows.
    ASSERT_EQ(direct.encoded->rowCount(), cells.results.size());
    const auto want = batchesOf(viaValues);
    const auto got = batchesOf(*direct.encoded);
    // A different batch count, or a batch with a different row count, shows that a cell's measured
    // size differs between the paths. Equal counts with unequal bytes show that a cell's encoding
    // differs. ASSERT stops at the first batch that differs.
    ASSERT_EQ(got.size(), want.size()) << "the cells measure differently";
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].first, want[i].first) << "batch " << i << ": the cells measure differently";
      ASSERT_EQ(got[i].second, want[i].second) << "batch " << i << ": the bytes differ";
    }
  }
}

} // namespace
} // namespace vex
