// The exact bytes of a query answer, through the real binary, on every SQL
// engine: a mixed-type query of a few thousand rows (nulls and every rendered
// type of the engine) must write the lines recorded in tests/frontend/fixtures.
// A change to how rows are read, rendered, batched or encoded that moves one
// byte fails here. The first line carries the execution time, so it is
// compared decoded with that one figure left out; every chunk line after it
// is compared by a hash of its bytes, and the first and last chunks are also
// kept in clear in the fixture for people reading it.
//
// VEX_RECORD_ANSWERS=1 writes the fixtures instead of comparing (only after a
// deliberate change of an answer's form).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "frontend/host_session.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;

constexpr std::chrono::seconds kTimeout(60);

// FNV-1a, 64 bits: stable across compilers and machines, enough to tell a
// changed line from the recorded one.
std::string LineHash(const std::string &line) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : line) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

struct Case {
  const char *name;   // the fixture's name
  const char *env;    // prefix of the server variables; nullptr for file engines
  const char *type;   // the source's type word
  const char *select; // the mixed-type query
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Every query yields 3,000 rows, so the answer spans many chunks and the
// batch rule is exercised on rows of varying size.
const Case kCases[] = {
    {"sqlite", nullptr, "sqlite",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
     "SELECT i AS id, CASE WHEN i % 7 = 0 THEN NULL ELSE i * 1.25 END AS real_v, "
     "CASE WHEN i % 5 = 0 THEN NULL ELSE 'text ' || i || ' \xc3\xa9\"\\' END AS text_v, "
     "CASE WHEN i % 11 = 0 THEN NULL ELSE CAST('b' || i AS BLOB) END AS blob_v, "
     "i * 9007199254740993 AS big_v, "
     "CASE WHEN i % 3 = 0 THEN 1e300 * i ELSE -0.5 / i END AS float_v, "
     "-9223372036854775807 - (i % 2) AS min_v FROM n"},
    {"duckdb", nullptr, "duckdb",
     "SELECT i::INTEGER AS int_v, CASE WHEN i % 7 = 0 THEN NULL ELSE i * 1000000007 END AS "
     "big_v, (i % 100)::TINYINT AS tiny_v, i::SMALLINT AS small_v, (i * 0.25)::DOUBLE AS dbl_v, "
     "(i / 3.0)::FLOAT AS flt_v, (i::DECIMAL(18, 3) / 7)::DECIMAL(18, 3) AS dec_v, "
     "(i::HUGEINT * 100000000000000000000) AS huge_v, i::UBIGINT * 3 AS ubig_v, "
     "CASE WHEN i % 5 = 0 THEN NULL ELSE 'txt \xc3\xa9' || i END AS text_v, "
     "CASE WHEN i % 4 = 0 THEN NULL ELSE i % 2 = 0 END AS bool_v, "
     "DATE '2024-01-01' + i::INTEGER AS date_v, "
     "TIMESTAMP '2024-01-01 00:00:00' + to_seconds(i * 37) AS ts_v, "
     "TIME '01:02:03' + to_seconds(i) AS time_v, to_days(i::INTEGER) AS interval_v, "
     "('ab' || i)::BLOB AS blob_v, "
     "('00000000-0000-0000-0000-' || lpad(i::VARCHAR, 12, '0'))::UUID AS uuid_v, "
     "[i, i + 1, NULL] AS list_v, {'a': i, 'b': 'x' || i} AS struct_v, "
     "MAP {'k': i} AS map_v FROM range(1, 3001) t(i)"},
    {"postgres", "VEX_PG", "postgres",
     "SELECT i::int2 AS small_v, i AS int_v, i::int8 * 1000000007 AS big_v, "
     "CASE WHEN i % 7 = 0 THEN NULL ELSE (i / 7.0)::numeric(20, 6) END AS num_v, "
     "(i / 3.0)::float4 AS real_v, (i * 0.25)::float8 AS dbl_v, "
     "CASE WHEN i % 4 = 0 THEN NULL ELSE i % 2 = 0 END AS bool_v, "
     "CASE WHEN i % 5 = 0 THEN NULL ELSE 'text ' || i || E' \\u00e9\"\\\\' END AS text_v, "
     "('v' || i)::varchar(20) AS varchar_v, ('c' || (i % 10))::char(3) AS char_v, "
     "convert_to('b' || i, 'UTF8') AS bytea_v, DATE '2024-01-01' + i AS date_v, "
     "TIME '01:02:03' + i * INTERVAL '1 second' AS time_v, "
     "TIMESTAMP '2024-01-01 00:00:00' + i * INTERVAL '37 second' AS ts_v, "
     "i * INTERVAL '1 day 2 hours' AS interval_v, "
     "('00000000-0000-0000-0000-' || lpad(i::text, 12, '0'))::uuid AS uuid_v, "
     "json_build_object('a', i, 'b', 'x') AS json_v, jsonb_build_object('k', i) AS jsonb_v, "
     "('10.0.' || (i % 256) || '.1')::inet AS inet_v, '08:00:2b:01:02:03'::macaddr AS mac_v, "
     "(i % 256)::bit(8) AS bit_v, point(i, i / 2.0) AS point_v, ARRAY[i, i + 1] AS arr_v, "
     "int4range(i, i + 10) AS range_v FROM generate_series(1, 3000) AS s(i)"},
    {"mysql", "VEX_MYSQL", "mysql",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
     "SELECT i AS int_v, CAST(i AS SIGNED) * 1000000007 AS big_v, "
     "CASE WHEN i % 7 = 0 THEN NULL ELSE CAST(i / 7 AS DECIMAL(20, 6)) END AS dec_v, "
     "CAST(i AS DOUBLE) * 0.25 AS dbl_v, "
     "CASE WHEN i % 5 = 0 THEN NULL ELSE CONCAT('text ', i, ' \xc3\xa9\"\\\\') END AS text_v, "
     "CAST(CONCAT('b', i) AS BINARY) AS bin_v, DATE_ADD(DATE '2024-01-01', INTERVAL i DAY) AS "
     "date_v, SEC_TO_TIME(i * 37) AS time_v, "
     "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL i * 37 SECOND AS dt_v, "
     "JSON_OBJECT('a', i) AS json_v, CAST(i % 256 AS UNSIGNED) AS unsigned_v, "
     "b'101' AS bit_v FROM n"},
};

std::string FixturePath(const Case &c) {
  return std::string(VEX_SOURCE_DIR) + "/tests/frontend/fixtures/answer_" + c.name + ".txt";
}

class AnswerBytesTest : public ::testing::TestWithParam<Case> {};

TEST_P(AnswerBytesTest, MatchesRecordedLines) {
  const Case &c = GetParam();
  json params = {{"type", c.type}, {"path", ":memory:"}};
  if (c.env != nullptr) {
    VEX_REQUIRE_SERVER_PARAMS(server, c.type, c.env);
    params = std::move(server);
  }
  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostClient &h = **started;
  ASSERT_TRUE(h.Handshake().ok()) << h.StderrText();
  ASSERT_TRUE(
      h.Send({{"action", "Connect"}, {"uuid", "ab"}, {"requestId", "c"}, {"data", params}}).ok());
  auto connected = h.ReadAnswer(kTimeout);
  ASSERT_TRUE(connected.ok()) << h.StderrText();
  ASSERT_EQ((*connected)["success"], true) << connected->dump();

  ASSERT_TRUE(h.Send({{"action", "Query"},
                      {"uuid", "ab"},
                      {"requestId", "q"},
                      {"data", {{"sql", c.select}, {"virtualPageSize", 5000}}}})
                  .ok());
  auto firstLine = h.ReadLine(kTimeout);
  ASSERT_TRUE(firstLine.ok()) << h.StderrText();
  auto meta = host::DecodeAnswerLine(*firstLine);
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE(meta->contains("totalChunks")) << meta->dump();
  ASSERT_TRUE((*meta)["data"]["stats"].contains("executionTimeMs")) << meta->dump();
  (*meta)["data"]["stats"].erase("executionTimeMs");
  const auto total = (*meta)["totalChunks"].get<std::size_t>();
  ASSERT_GE(total, 3u) << meta->dump();
  std::vector<std::string> chunks;
  for (std::size_t i = 1; i < total; ++i) {
    auto l = h.ReadLine(kTimeout);
    ASSERT_TRUE(l.ok()) << "chunk " << i;
    chunks.push_back(std::move(*l));
  }

  std::ostringstream got;
  got << "meta " << host::AnswerToText(*meta) << "\n";
  // The host tool's decoder takes no bignum (a DuckDB HUGEINT); such a line
  // is kept as it is.
  auto clear = [&](const char *label, const std::string &line) {
    auto decoded = host::DecodeAnswerLine(line);
    got << label << (decoded.ok() ? " " + host::AnswerToText(*decoded) : "-base64 " + line) << "\n";
  };
  clear("first", chunks.front());
  clear("last", chunks.back());
  got << "chunks " << chunks.size() << "\n";
  for (const auto &l : chunks) {
    got << LineHash(l) << "\n";
  }

  const std::string path = FixturePath(c);
  const char *record = std::getenv("VEX_RECORD_ANSWERS");
  if (record != nullptr && std::string(record) == "1") {
    std::ofstream(path, std::ios::binary) << got.str();
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no fixture at " << path;
  std::ostringstream want;
  want << in.rdbuf();
  // Line by line, so a failure names the first line that moved.
  std::istringstream g(got.str()), w(want.str());
  std::string gl, wl;
  for (int n = 1; std::getline(w, wl); ++n) {
    ASSERT_TRUE(std::getline(g, gl)) << "answer ends before fixture line " << n;
    ASSERT_EQ(gl, wl) << "fixture line " << n;
  }
  EXPECT_FALSE(std::getline(g, gl)) << "answer longer than the fixture";
}

INSTANTIATE_TEST_SUITE_P(Engines, AnswerBytesTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vex
