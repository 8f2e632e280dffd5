/*
 * Tests the read-only guard for DuckDB SQL and the read-only twin manager built on it. The first
 * tests check the text helpers: skipping blanks and comments, matching a keyword only at a word
 * boundary, and splitting an EXPLAIN prefix from its statement. Further tests drive
 * duckDBReadOnlyStatement, which either admits a text (EXPLAIN being rewritten), lists path-like
 * table names that must resolve, or gives a refusal message. DuckDBTwinTest runs a twin over a
 * file source built on a small CSV. It checks admitted queries, refusals that reach neither the
 * database nor the log, macros and plans of the source, time limits, rollback after cancels, and
 * closing of either side.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/context.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/service/answer_texts.h"
#include "backend/service/duckdb/cloud_file_manager.h"
#include "backend/service/duckdb/duckdb_manager.h"
#include "backend/service/duckdb/duckdb_readonly.h"
#include "backend/service/duckdb/file_views.h"
#include "backend/service/query_log.h"
#include "support/test_env.h"

namespace vex {
namespace {

TEST(DuckDBGuardText, SkipBlank) {
  struct Case {
    const char *name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", "SELECT 1", "SELECT 1"},
      {"ascii space", " \t\r\n SELECT 1", "SELECT 1"},
      {"unicode space", "\u00a0\u3000SELECT 1", "SELECT 1"},
      {"line comment", "-- note\nSELECT 1", "SELECT 1"},
      {"line comment to the end", "-- note", ""},
      {"nested block", "/* a /* b */ c */ SELECT 1", "SELECT 1"},
      {"unclosed block", "/* a /* b */ SELECT 1", ""},
      {"mixed", "  -- x\n /* y */\n-- z\n\tEXPLAIN", "EXPLAIN"},
      {"comment marker inside text stays", "SELECT '--'", "SELECT '--'"},
      {"all blank", " \n\t ", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skipDuckDBBlank(c.in), c.want);
  }
}

// stripDuckDBKeyword matches in any case, and only when the next character cannot continue an
// identifier; digits, underscore and non-ASCII letters or digits all block the match. On a match,
// rest starts right after the keyword; otherwise rest is the input unchanged.
TEST(DuckDBGuardText, StripKeyword) {
  struct Case {
    const char *name;
    std::string in;
    bool matched;
    std::string rest;
  };
  const Case cases[] = {
      {"exact", "EXPLAIN", true, ""},
      {"any case", "explain SELECT", true, " SELECT"},
      {"glued to a word", "EXPLAINSELECT 1", false, "EXPLAINSELECT 1"},
      {"glued to a digit", "EXPLAIN1", false, "EXPLAIN1"},
      {"glued to underscore", "EXPLAIN_x", false, "EXPLAIN_x"},
      {"glued to a letter of another script", "EXPLAIN\u00e9", false, "EXPLAIN\u00e9"},
      {"glued to an Arabic-Indic digit", "EXPLAIN\u0663", false, "EXPLAIN\u0663"},
      {"parenthesis ends it", "EXPLAIN(FORMAT JSON)", true, "(FORMAT JSON)"},
      {"too short", "EXPL", false, "EXPL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DuckDBKeywordMatch m = stripDuckDBKeyword(c.in, "EXPLAIN");
    EXPECT_EQ(m.matched, c.matched);
    EXPECT_EQ(m.rest, c.rest);
  }
}

// prefix comes back normalized: EXPLAIN in upper case, analyse spelled ANALYZE, options kept
// verbatim, then one space. statement keeps its leading space after ANALYZE or options. After
// plain EXPLAIN, blanks and comments are skipped.
TEST(DuckDBGuardText, SplitExplain) {
  struct Case {
    const char *name;
    std::string in;
    bool accepted;
    std::string prefix;
    std::string statement;
  };
  // Option lists with =, an unbalanced quote, no closing parenthesis or a comment inside are
  // rejected. A glued EXPLAINSELECT is no EXPLAIN at all and passes through whole.
  const Case cases[] = {
      {"no explain keeps the text whole", "  SELECT 1 ", true, "", "  SELECT 1 "},
      {"plain", "EXPLAIN SELECT 1", true, "EXPLAIN ", "SELECT 1"},
      {"analyse spelling", "explain analyse select 1", true, "EXPLAIN ANALYZE ", " select 1"},
      {"analyze", "EXPLAIN ANALYZE SELECT 1", true, "EXPLAIN ANALYZE ", " SELECT 1"},
      {"options", "EXPLAIN (FORMAT JSON) SELECT 1", true, "EXPLAIN (FORMAT JSON) ", " SELECT 1"},
      {"quoted option", "EXPLAIN (FORMAT 'json', ANALYZE) SELECT 1", true,
       "EXPLAIN (FORMAT 'json', ANALYZE) ", " SELECT 1"},
      {"equals sign", "EXPLAIN (FORMAT = 'json') SELECT 1", false, "", ""},
      {"odd quotes", "EXPLAIN (FORMAT 'json) SELECT 1", false, "", ""},
      {"no closing parenthesis", "EXPLAIN (FORMAT JSON SELECT 1", false, "", ""},
      {"comment inside options", "EXPLAIN (FORMAT /* x */ JSON) SELECT 1", false, "", ""},
      {"after comments", "-- note\nEXPLAIN SELECT 1", true, "EXPLAIN ", "SELECT 1"},
      {"after nested comment", "/* a /* b */ c */ EXPLAIN SELECT 1", true, "EXPLAIN ", "SELECT 1"},
      {"comment between", "EXPLAIN /* x */ SELECT 1", true, "EXPLAIN ", "SELECT 1"},
      {"glued", "EXPLAINSELECT 1", true, "", "EXPLAINSELECT 1"},
      {"analyzer is no keyword", "EXPLAIN analyzer", true, "EXPLAIN ", "analyzer"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DuckDBExplainSplit s = splitDuckDBExplain(c.in);
    EXPECT_EQ(s.accepted, c.accepted);
    // prefix and statement are compared only for accepted texts.
    if (c.accepted) {
      EXPECT_EQ(s.prefix, c.prefix);
      EXPECT_EQ(s.statement, c.statement);
    }
  }
}

// The verdict of the guard on one text, through DuckDB's parser.
struct Verdict {
  // True exactly when the guard returned a non-empty admitted text.
  bool admitted = false;
  std::string text;
  std::vector<DuckDBTableRef> resolve;
  std::string refusal;
};

// Fails the test if the guard itself errors and then returns an empty Verdict that is not
// admitted.
Verdict judge(const std::string &sql) {
  auto v = duckDBReadOnlyStatement(Context::Background(), sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  if (!v.ok()) {
    return {};
  }
  return {!v->admitted.empty(), v->admitted, v->resolve, v->refusal};
}

// Admitted texts keep their wording, comments included, except with EXPLAIN. There the normalized
// prefix replaces everything before it, so a leading comment is dropped, and explain analyse
// select 1 becomes EXPLAIN ANALYZE followed by two spaces and select 1.
TEST(DuckDBGuard, AdmitsPlainQueries) {
  struct Case {
    const char *name;
    std::string sql;
    std::string want; // the admitted text
  };
  const Case cases[] = {
      {"constant", "SELECT 1", "SELECT 1"},
      {"view of the source", "SELECT * FROM data", "SELECT * FROM data"},
      {"from first", "FROM data", "FROM data"},
      {"cte", "WITH x AS (SELECT 1 AS a) SELECT a FROM x",
       "WITH x AS (SELECT 1 AS a) SELECT a FROM x"},
      {"lambda", "SELECT list_transform([1, 2], x -> x + 1)",
       "SELECT list_transform([1, 2], x -> x + 1)"},
      {"set operation", "SELECT 1 UNION ALL SELECT 2", "SELECT 1 UNION ALL SELECT 2"},
      {"values", "VALUES (1), (2)", "VALUES (1), (2)"},
      {"trailing semicolon", "SELECT 1;", "SELECT 1;"},
      {"leading comment", "-- note\nSELECT 1", "-- note\nSELECT 1"},
      {"placeholder", "SELECT * FROM data WHERE a = ?", "SELECT * FROM data WHERE a = ?"},
      {"catalogue functions", "SELECT * FROM duckdb_tables()", "SELECT * FROM duckdb_tables()"},
      {"function name in a string", "SELECT 'read_csv(''x.csv'')'", "SELECT 'read_csv(''x.csv'')'"},
      {"explain", "EXPLAIN SELECT 1", "EXPLAIN SELECT 1"},
      {"explain after a comment", "-- note\nEXPLAIN SELECT 1", "EXPLAIN SELECT 1"},
      {"explain after a nested comment", "/* a /* b */ c */ EXPLAIN SELECT 1", "EXPLAIN SELECT 1"},
      {"explain analyse", "explain analyse select 1", "EXPLAIN ANALYZE  select 1"},
      {"explain options", "EXPLAIN (FORMAT JSON) SELECT 1", "EXPLAIN (FORMAT JSON)  SELECT 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = judge(c.sql);
    EXPECT_TRUE(v.admitted);
    EXPECT_EQ(v.text, c.want);
    // None of these names a path-like table, so nothing needs resolving.
    EXPECT_TRUE(v.resolve.empty());
  }
}

// Covers several statements or none, every kind of non-query statement, EXPLAIN of non-queries,
// syntax errors, and banned functions at any depth: subqueries, lambdas, ORDER BY, CTEs, and
// schema-qualified or quoted names.
TEST(DuckDBGuard, RefusesEverythingElse) {
  const char *const cases[] = {
      // several statements, or none
      "SELECT 1; SELECT 2",
      "",
      "-- only a comment",
      // writes and other statements of every kind
      "INSERT INTO t VALUES (1)",
      "UPDATE t SET a = 1",
      "DELETE FROM t",
      "CREATE TABLE t (a INT)",
      "CREATE VIEW v AS SELECT 1",
      "DROP TABLE t",
      "ALTER TABLE t ADD COLUMN b INT",
      "COPY t TO 'out.csv'",
      "COPY (SELECT 1) TO 'out.csv'",
      "EXPORT DATABASE 'dir'",
      "ATTACH 'x.db'",
      "DETACH x",
      "INSTALL httpfs",
      "LOAD httpfs",
      "SET threads = 1",
      "PRAGMA version",
      "CALL checkpoint()",
      "CHECKPOINT",
      "CREATE SECRET s (TYPE http)",
      "BEGIN",
      "VACUUM",
      "EXPLAIN INSERT INTO t VALUES (1)",
      "EXPLAIN EXPLAIN SELECT 1",
      "SELECT 1; DROP TABLE t",
      "WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x",
      // syntax errors are refusals, not DuckDB's messages
      "SELECT FROM WHERE",
      "EXPLAINSELECT 1",
      // malformed EXPLAIN options
      "EXPLAIN (FORMAT = 'json') SELECT 1",
      "EXPLAIN (FORMAT 'json) SELECT 1",
      // forbidden functions, wherever they stand
      "SELECT * FROM query('DELETE FROM t')",
      "SELECT CHECKPOINT()",
      "SELECT force_checkpoint()",
      "SELECT load_aws_credentials()",
      "SELECT * FROM json_execute_serialized_sql('{}')",
      "SELECT write_log('x')",
      "SELECT enable_logging()",
      "SELECT * FROM (SELECT * FROM query('DROP TABLE t'))",
      "SELECT (SELECT checkpoint())",
      "SELECT list_transform([1], x -> checkpoint())",
      "SELECT 1 ORDER BY checkpoint()",
      "SELECT 1 WHERE EXISTS (SELECT * FROM query('SELECT 1'))",
      "WITH x AS (SELECT * FROM query('SELECT 1')) SELECT * FROM x",
      "EXPLAIN ANALYZE SELECT * FROM query('DELETE FROM t')",
      "SELECT main.checkpoint()",
      "SELECT \"CHECKPOINT\"()",
      // secrets
      "SELECT * FROM duckdb_secrets()",
      "SELECT * FROM duckdb_secrets(redact := false)",
      "SELECT which_secret('s3://b/k', 's3')",
      // readers of files, addresses and other databases
      "SELECT * FROM read_csv('data.csv')",
      "SELECT * FROM read_csv_auto('data.csv')",
      "SELECT * FROM READ_PARQUET('data.parquet')",
      "SELECT * FROM read_json_auto('x.json')",
      "SELECT * FROM read_ndjson_objects('x.json')",
      "SELECT * FROM read_text('/etc/passwd')",
      "SELECT * FROM read_blob('/etc/passwd')",
      "SELECT * FROM read_xlsx('x.xlsx')",
      "SELECT * FROM read_duckdb('other.db', table_name := 't')",
      "SELECT * FROM glob('/*')",
      "SELECT * FROM sniff_csv('x.csv')",
      "SELECT * FROM parquet_metadata('x.parquet')",
      "SELECT * FROM parquet_schema('x.parquet')",
      "SELECT * FROM parquet_scan('x.parquet')",
      "SELECT * FROM query_table('x.csv')",
      "SELECT * FROM arrow_scan(1, 2, 3)",
      "SELECT * FROM sqlite_scan('x.sqlite', 't')",
      "SELECT * FROM data JOIN read_csv('x.csv') USING (a)",
      "SELECT (SELECT count(*) FROM read_text('/etc/hosts'))",
  };
  // Only the admission is checked here; the refusal texts are checked in the next test.
  for (const char *sql : cases) {
    SCOPED_TRACE(sql);
    Verdict v = judge(sql);
    EXPECT_FALSE(v.admitted) << v.text;
  }
}

// Calls are admitted from an allowlist, so a refusal names the first call off
// it, wherever it stands and however it is spelled.
TEST(DuckDBGuard, RefusalNamesTheCallOffTheList) {
  struct Case {
    const char *sql;
    const char *refusal;
  };
  // Function and table function are told apart in the message. The reported name is lower case
  // even when written CURRENT_SETTING, and a catalog or schema qualifier is dropped from it.
  // Unknown names such as my_udf are refused like any other call off the list.
  const Case cases[] = {
      {"SELECT current_setting('http_proxy_password')",
       "read-only mode: function current_setting is not allowed"},
      {"SELECT CURRENT_SETTING('threads')",
       "read-only mode: function current_setting is not allowed"},
      {"SELECT getvariable('x')", "read-only mode: function getvariable is not allowed"},
      {"SELECT write_log('x')", "read-only mode: function write_log is not allowed"},
      {"SELECT nextval('s')", "read-only mode: function nextval is not allowed"},
      {"SELECT * FROM histogram_values('x.csv', k)",
       "read-only mode: table function histogram_values is not allowed"},
      {"SELECT * FROM data, LATERAL (SELECT * FROM read_text('/etc/hosts'))",
       "read-only mode: table function read_text is not allowed"},
      {"SELECT * FROM duckdb_settings()",
       "read-only mode: table function duckdb_settings is not allowed"},
      {"SELECT sum(x) OVER () FROM (SELECT my_udf(1) AS x)",
       "read-only mode: function my_udf is not allowed"},
      {"SELECT other.main.lower('a')", "read-only mode: function lower is not allowed"},
      {"SELECT * FROM mine.range(3)", "read-only mode: table function range is not allowed"},
      // functions that take SQL text bind it, reading files for it, whatever their flags say
      {"SELECT json_serialize_plan('SELECT * FROM read_csv(''/etc/passwd'')')",
       "read-only mode: function json_serialize_plan is not allowed"},
      {"WITH c AS (SELECT json_serialize_sql('SELECT 1') AS j) SELECT * FROM c",
       "read-only mode: function json_serialize_sql is not allowed"},
      {"SELECT * FROM data WHERE a IN (SELECT json_deserialize_sql(b) FROM data)",
       "read-only mode: function json_deserialize_sql is not allowed"},
      {"SELECT coalesce(NULL, upper(json_serialize_plan(?)))",
       "read-only mode: function json_serialize_plan is not allowed"},
      {"SELECT parse_path('/etc/passwd')", "read-only mode: function parse_path is not allowed"},
      {"SELECT sleep_ms(10)", "read-only mode: function sleep_ms is not allowed"},
      {"SELECT current_query()", "read-only mode: function current_query is not allowed"},
      {"SELECT no_such_function(1)", "read-only mode: function no_such_function is not allowed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    Verdict v = judge(c.sql);
    EXPECT_FALSE(v.admitted);
    EXPECT_EQ(v.refusal, c.refusal);
  }
  // system.main.lower is admitted while other.main.lower above is refused, so a qualifier naming
  // another catalog is enough to refuse a listed function.
  const char *const admitted[] = {
      "SELECT lower(name), count(*), row_number() OVER (ORDER BY 1) FROM data GROUP BY 1",
      "SELECT a LIKE 'x%', a[1], [x * 2 FOR x IN [1, 2]], {'k': 1}.k, EXTRACT(year FROM now())",
      "SELECT unnest([1, 2]), random(), gen_random_uuid()",
      "SELECT * FROM range(3), generate_series(1, 2), unnest([1])",
      "SELECT * FROM json_each('[1]')",
      "SELECT system.main.lower('A')",
      // one of each category of the list
      "SELECT abs(-1) + 2 * 3 // 4, round(pi(), 2), 5 % 3, 2 ** 3",
      "SELECT concat_ws('-', 'a', 'b') || trim(' x '), regexp_matches('a', 'a'), 'a' ILIKE 'A'",
      "SELECT date_trunc('day', now()), strftime(current_date, '%Y'), age(TIMESTAMP '2020-01-01')",
      "SELECT list_sort([2, 1]), array_length([1]), flatten([[1]]), list_reduce([1], (a, b) -> a)",
      "SELECT struct_pack(a := 1), map_keys(map([1], [2])), {'a': 1}.a, row(1, 2)",
      "SELECT json_extract('{}', '$.a'), '{\"a\":1}'->>'a', to_json(1)",
      "SELECT median(a), string_agg(a, ','), arg_max(a, b), quantile_cont(a, 0.5) FROM data",
      "SELECT lead(a) OVER w, ntile(2) OVER w, sum(a) OVER w FROM data WINDOW w AS (ORDER BY a)",
      "SELECT CAST(1 AS VARCHAR), TRY_CAST('x' AS INT), typeof(1), a IS NULL, CASE WHEN a THEN 1 "
      "END",
      "SELECT current_database(), current_schema(), version() FROM duckdb_views()",
  };
  for (const char *sql : admitted) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(judge(sql).admitted);
  }
}

TEST(DuckDBGuard, PathLikeTableReferencesMustResolve) {
  struct Case {
    const char *sql;
    std::vector<std::string> names; // catalog.schema.table as quoted for the lookup
  };
  // duckDBQualifiedName double-quotes each part and joins the parts with dots. A quoted file name
  // stays one part, while unquoted x.csv splits into x and csv. One-part plain names such as data
  // and other need no lookup, but main.data and db.main.data do.
  const Case cases[] = {
      {"SELECT * FROM 'x.csv'", {"\"x.csv\""}},
      {"FROM \"x.csv\"", {"\"x.csv\""}},
      {"SELECT * FROM x.csv", {"\"x\".\"csv\""}},
      {"SELECT * FROM 'https://example.invalid/data'", {"\"https://example.invalid/data\""}},
      {"SELECT * FROM 's3://bucket/key.parquet'", {"\"s3://bucket/key.parquet\""}},
      {"SELECT * FROM '/tmp/data'", {"\"/tmp/data\""}},
      {"SELECT * FROM main.data", {"\"main\".\"data\""}},
      {"SELECT * FROM db.main.data", {"\"db\".\"main\".\"data\""}},
      {"SUMMARIZE 'x.csv'", {"\"x.csv\""}},
      {"DESCRIBE 'x.parquet'", {"\"x.parquet\""}},
      {"SELECT * FROM (SELECT * FROM data JOIN 'a.csv' USING (k))", {"\"a.csv\""}},
      {"SELECT 1 WHERE 1 IN (SELECT a FROM 'x.json')", {"\"x.json\""}},
      {"WITH c AS (SELECT * FROM 'x.csv') SELECT * FROM c", {"\"x.csv\""}},
      {"SELECT * FROM data, other", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    Verdict v = judge(c.sql);
    EXPECT_TRUE(v.admitted);
    std::vector<std::string> got;
    for (const DuckDBTableRef &ref : v.resolve) {
      // Every reference listed for resolving must be expressible as a quoted name.
      auto name = duckDBQualifiedName(ref);
      ASSERT_TRUE(name.ok());
      got.push_back(*name);
    }
    EXPECT_EQ(got, c.names);
  }
}

TEST(DuckDBGuard, TextWithNulIsRefused) {
  // The same 23-byte text as in the driver test, with the NUL at index 8.
  std::string sql("SELECT 1\0; DROP TABLE t", 23);
  Verdict v = judge(sql);
  EXPECT_FALSE(v.admitted);
}

TEST(DuckDBGuard, CancelledContextIsAnError) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // A context cancelled before the call makes the guard return an error, not a refusal.
  auto v = duckDBReadOnlyStatement(ctx, "SELECT 1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "context canceled");
}

// Steps for sources that read no remote file: the ETag setting would only
// try, and fail, to fetch httpfs.
DuckDBConnectSteps NoETag() {
  // One step that does nothing and succeeds.
  return {[](const std::shared_ptr<SqlPool> &) { return OkStatus(); }};
}

// A "file" source over a small CSV and its read-only twin. HOME and the log
// folder point into the test's folder.
class DuckDBTwinTest : public ::testing::Test {
protected:
  // HOME and the log folder are redirected before any manager exists, so both the base and the
  // twin write inside the temporary folder.
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-duckdb-twin-");
    if (const char *home = std::getenv("HOME")) {
      oldHome_ = home;
    }
    setenv("HOME", dir_.c_str(), 1);
    oldLogFolder_ = GetLogFolder();
    SetLogFolder(dir_ + "/logs");
    csv_ = dir_ + "/people.csv";
    // Three data rows under an id,name header; several tests count on exactly three.
    std::ofstream(csv_) << "id,name\n1,ann\n2,bob\n3,cy\n";
    // Unique per test: the query log keeps a writer per uuid.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    uuid_ = std::string("twin-") + info->name();
    // The base reads the CSV as a source named people, and the twin takes the base's uuid with -ro
    // appended.
    auto base = NewFileDBManager(uuid_, csv_, "", "people", {}, NoETag());
    ASSERT_TRUE(base.ok()) << base.error().message();
    base_ = *base;
    auto twin = NewDuckDBReadOnlyManager(uuid_ + "-ro", base_);
    ASSERT_TRUE(twin.ok());
    twin_ = *twin;
  }
  // Closes the base before the log folder is restored and the folder removed; twin_ is not closed
  // here.
  void TearDown() override {
    if (base_) {
      base_->Close();
    }
    SetLogFolder(oldLogFolder_);
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(dir_);
  }

  DBResult Run(const std::string &sql, const std::vector<Value> &args = {}) {
    return twin_->Execute(Context::Background(), sql, args);
  }

  // Reads the whole query log for the base's uuid, where the twin's statements also land; a
  // missing file gives an empty string.
  std::string Log() {
    std::ifstream in(dir_ + "/logs/" + uuid_ + "/dblog.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::optional<std::string> oldHome_;
  std::string oldLogFolder_;
  std::string csv_;
  std::string uuid_;
  std::shared_ptr<DuckDBManager> base_;
  std::shared_ptr<duckDBReadOnlyManager> twin_;
};

// A twin statement stops at its time limit with an answer that says so; the
// twin and its base answer again at once.
TEST_F(DuckDBTwinTest, StatementsStopAtTheTimeLimit) {
  // A second twin with a 1000 ms limit, under which the cross join of two million-row ranges
  // cannot finish.
  auto twin = NewDuckDBReadOnlyManager(uuid_ + "-ro", base_, std::chrono::milliseconds(1000));
  ASSERT_TRUE(twin.ok());
  auto ctx = Context::Background();
  DBResult slow = (*twin)->Execute(
      ctx, "SELECT count(*) FROM range(1000000) a, range(1000000) b WHERE a.range + b.range = -1",
      {});
  EXPECT_EQ(slow.resultCode, kRCError);
  // The limit is reported in whole seconds.
  EXPECT_EQ(slow.message, "The statement ran longer than 1 seconds, the limit on a read-only AI "
                          "connection, and was stopped.");
  // Both the twin and the base answer again right after the stop.
  EXPECT_EQ((*twin)->Execute(ctx, "SELECT 1", {}).resultCode, kRCOk);
  EXPECT_EQ(base_->Execute(ctx, "SELECT 1", {}).resultCode, kRCOk);
}

TEST_F(DuckDBTwinTest, AdmittedQueriesRun) {
  struct Case {
    const char *name;
    std::string sql;
    std::vector<Value> args;
    std::size_t rows;
  };
  // The people view is admitted though it reads a file. SUMMARIZE gives one row per column, two
  // here, and information_schema lists the one view.
  const Case cases[] = {
      {"the source's view, though it reads a file", "SELECT * FROM people ORDER BY id", {}, 3},
      {"qualified view", "SELECT name FROM main.people WHERE id = ?", {Value(2)}, 1},
      {"fully qualified view", "SELECT name FROM memory.main.people", {}, 3},
      {"summarize a view", "SUMMARIZE people", {}, 2},
      {"explain", "EXPLAIN SELECT count(*) FROM people", {}, 1},
      {"catalogue", "SELECT * FROM information_schema.tables", {}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DBResult r = Run(c.sql, c.args);
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    EXPECT_EQ(r.results.size(), c.rows);
  }
  // A bound argument reaches the statement: 41 + 1 = 42.
  DBResult arg = Run("SELECT ?::INTEGER + 1 AS n", {Value(41)});
  ASSERT_EQ(arg.resultCode, kRCOk) << arg.message;
  EXPECT_EQ(arg.results.at(0).at(0), Value(42));
}

TEST_F(DuckDBTwinTest, RefusalsCarryOnlyTheMessage) {
  struct Case {
    const char *name;
    std::string sql;
    std::string message;
  };
  const std::string refusal(kReadOnlyRefusal);
  // Statement-level refusals, syntax errors included, all share kReadOnlyRefusal; only refused
  // calls get a message naming the function.
  const Case cases[] = {
      {"a write, before the parser", "INSERT INTO people VALUES (4, 'dee')", refusal},
      {"pragma", "PRAGMA version", refusal},
      {"attach", "ATTACH 'x.db'", refusal},
      {"two statements", "SELECT 1; SELECT 2", refusal},
      {"syntax error", "SELECT FROM WHERE", refusal},
      {"file reader", "SELECT * FROM read_csv('" + csv_ + "')",
       "read-only mode: table function read_csv is not allowed"},
      {"secrets", "SELECT * FROM duckdb_secrets()",
       "read-only mode: table function duckdb_secrets is not allowed"},
      {"sql text run as a query", "SELECT * FROM query('DROP VIEW people')",
       "read-only mode: table function query is not allowed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DBResult r = Run(c.sql);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, c.message);
    // A refusal comes with no columns and no statistics.
    EXPECT_TRUE(r.columns.empty());
    EXPECT_FALSE(r.stats.has_value());
  }
  // ExecuteUpdates and managed transactions are refused outright, whatever the text.
  DBResult updates = twin_->ExecuteUpdates(Context::Background(), {"SELECT 1"});
  EXPECT_EQ(updates.resultCode, kRCError);
  EXPECT_EQ(updates.message, kReadOnlyRefusal);
  auto tx = twin_->BeginManagedTx(Context::Background());
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), kReadOnlyRefusal);
  // Refusals reach neither the database nor the query log.
  EXPECT_EQ(Log().find("people VALUES"), std::string::npos);
  EXPECT_EQ(Log().find("read_csv"), std::string::npos);
  // The refused INSERT left the three rows untouched.
  DBResult still = base_->Execute(Context::Background(), "SELECT count(*) FROM people", {});
  EXPECT_EQ(still.results.at(0).at(0), Value(3));
}

// A file name or address in place of a table never becomes a file read,
// however it is written; it is answered as DuckDB answers a missing table.
TEST_F(DuckDBTwinTest, FileNamesAreNotTables) {
  // A decoy file whose contents must never appear in any answer.
  std::ofstream(dir_ + "/x.csv") << "secret\nleaked\n";
  std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory moves into the folder so that relative names such as x.csv would find
  // the decoy. It is restored right after the base query.
  std::filesystem::current_path(dir_);
  const std::string cases[] = {
      "SELECT * FROM 'x.csv'",
      "SELECT * FROM \"x.csv\"",
      "SELECT * FROM x.csv",
      "FROM '" + dir_ + "/x.csv'",
      "SELECT * FROM people JOIN 'x.csv' ON true",
      "SELECT * FROM (SELECT * FROM main.\"x.csv\")",
      "DESCRIBE 'x.csv'",
      "SELECT * FROM 'https://example.invalid/data.csv'",
  };
  for (const std::string &sql : cases) {
    SCOPED_TRACE(sql);
    DBResult r = Run(sql);
    EXPECT_EQ(r.resultCode, kRCError);
    // Checks that the decoy's contents leak neither through rows nor through the error text.
    EXPECT_EQ(r.message.find("leaked"), std::string::npos);
    EXPECT_TRUE(r.results.empty());
  }
  // The base source itself still reads the file this way.
  DBResult base = base_->Execute(Context::Background(), "SELECT * FROM 'x.csv'", {});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(base.resultCode, kRCOk) << base.message;
}

// What the parse tree cannot tell is settled on the source: a name the source
// defined may stand for anything, and the bound plan may run no table
// function beyond the admitted ones and those of the source's own views.
TEST_F(DuckDBTwinTest, MacrosAndPlansOfTheSourceAreChecked) {
  std::ofstream(dir_ + "/other.csv") << "k\nleaked\n";
  // ASSERT inside a lambda only leaves the lambda, so a failed setup is reported while the test
  // carries on.
  auto base = [&](const std::string &sql) {
    DBResult r = base_->Execute(Context::Background(), sql, {});
    ASSERT_NE(r.resultCode, kRCError) << sql << ": " << r.message;
  };
  // Shadows the built-in lower with a macro that reads a file, so an allowlisted name alone cannot
  // be trusted.
  base("CREATE MACRO lower(x) AS (SELECT max(k) FROM read_csv(x))");
  base("CREATE MACRO rows_of(p) AS TABLE SELECT * FROM read_csv(p)");
  base("CREATE VIEW named AS SELECT upper(name) AS n FROM people");
  struct Case {
    const char *name;
    std::string sql;
    std::vector<Value> args;
    std::string message;
  };
  const std::string other = dir_ + "/other.csv";
  // The refusal names a macro as a macro, even under an allowed name, and catches it when a
  // parameter feeds the path.
  const Case cases[] = {
      {"a macro shadowing a built-in",
       "SELECT lower('" + other + "')",
       {},
       "read-only mode: macro lower is not allowed"},
      {"through a parameter",
       "SELECT lower(?)",
       {Value(other)},
       "read-only mode: macro lower is not allowed"},
      {"a table macro of the source",
       "SELECT * FROM rows_of('" + other + "')",
       {},
       "read-only mode: table function rows_of is not allowed"},
      {"a built-in macro whose plan reads storage is off the list",
       "SELECT get_block_size('memory')",
       {},
       "read-only mode: function get_block_size is not allowed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DBResult r = Run(c.sql, c.args);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.results.empty());
  }
  // Views over the source's file, also stacked, keep reading it; a
  // generator's argument may be bound.
  DBResult stacked = Run("SELECT n FROM named ORDER BY n");
  ASSERT_EQ(stacked.resultCode, kRCOk) << stacked.message;
  EXPECT_EQ(stacked.results.size(), 3u);
  DBResult generated = Run("SELECT count(*) FROM range(?)", {Value(5)});
  ASSERT_EQ(generated.resultCode, kRCOk) << generated.message;
  EXPECT_EQ(generated.results.at(0).at(0), Value(5));
}

TEST_F(DuckDBTwinTest, ReadOnlyTransactionIsRolledBack) {
  ASSERT_TRUE(base_->Execute(Context::Background(), "CREATE SEQUENCE seq", {}).resultCode ==
              kRCOkExecution);
  // nextval writes, and only the read-only transaction stops it.
  DBResult r = Run("SELECT nextval('seq')");
  EXPECT_EQ(r.resultCode, kRCError);
  // Only the presence of read-only in the message is checked.
  EXPECT_NE(r.message.find("read-only"), std::string::npos) << r.message;

  auto pool = base_->duckDB();
  // Stats are compared with the state before the three runs, so earlier use of the pool does not
  // matter.
  const auto before = pool->Stats();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Run("SELECT count(*) FROM people").resultCode, kRCOk);
  }
  // A connection still inside a transaction would be closed, not reused.
  EXPECT_EQ(pool->Stats().discarded, before.discarded);
  EXPECT_EQ(pool->Stats().inUse, 0);
}

TEST_F(DuckDBTwinTest, CancelledQueryStillRollsBack) {
  auto ctx = Context::WithCancel(Context::Background());
  auto pool = base_->duckDB();
  // Waits until the twin's statement holds a connection from the base's pool, then cancels 50 ms
  // later.
  std::thread canceller([&] {
    while (pool->Stats().inUse == 0) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  DBResult r =
      twin_->Execute(ctx, "SELECT count(*) FROM range(0, 100000000000) a(i) WHERE i % 7 = 3", {});
  canceller.join();
  EXPECT_EQ(r.resultCode, kRCError);
  // No connection is left in use after the cancel.
  EXPECT_EQ(pool->Stats().inUse, 0);
  // The next call gets a clean connection.
  EXPECT_EQ(Run("SELECT count(*) FROM people").resultCode, kRCOk);
  // A write on the base still succeeds, so no read-only transaction lingers on the connection it
  // gets.
  EXPECT_EQ(base_->Execute(Context::Background(), "CREATE TABLE t AS SELECT 1 AS a", {}).resultCode,
            kRCOkExecution);
}

TEST_F(DuckDBTwinTest, LogsUnderTheTwinOnly) {
  // The marker makes the twin's own statement easy to find in the log.
  ASSERT_EQ(Run("SELECT 'marker-1' AS m").resultCode, kRCOk);
  std::string log = Log();
  EXPECT_NE(log.find("[AI] "), std::string::npos) << log;
  EXPECT_NE(log.find("marker-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("BEGIN TRANSACTION"), std::string::npos) << log;
  EXPECT_EQ(log.find("ROLLBACK"), std::string::npos) << log;
  EXPECT_EQ(log.find("json_serialize_sql"), std::string::npos) << log;
  EXPECT_EQ(log.find("pragma_table_info"), std::string::npos) << log;
}

TEST_F(DuckDBTwinTest, CloseOfTwinAndOfBase) {
  EXPECT_TRUE(twin_->IsConnected());
  // The version and database info come from the base.
  EXPECT_EQ(twin_->GetVersion(Context::Background()), base_->GetVersion(Context::Background()));
  auto info = twin_->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "duckdb");

  // Closing the twin disconnects only the twin; the base keeps answering.
  EXPECT_TRUE(twin_->Close());
  EXPECT_FALSE(twin_->IsConnected());
  EXPECT_EQ(Run("SELECT 1").message, "not connected");
  EXPECT_EQ(base_->Execute(Context::Background(), "SELECT 1", {}).resultCode, kRCOk);

  // A new twin can be made on the same uuid after the first one closed.
  auto second = NewDuckDBReadOnlyManager(uuid_ + "-ro", base_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->Execute(Context::Background(), "SELECT 1", {}).resultCode, kRCOk);
  // Closing the base disconnects the twin as well, and it then answers not connected.
  ASSERT_TRUE(base_->Close());
  EXPECT_FALSE((*second)->IsConnected());
  DBResult r = (*second)->Execute(Context::Background(), "SELECT 1", {});
  EXPECT_EQ(r.resultCode, kRCError);
  EXPECT_EQ(r.message, "not connected");
}

TEST_F(DuckDBTwinTest, CloudTwinReportsTheProviderName) {
  // The cloud manager is built directly over a fresh in-memory pool, with c as its uuid and r2 as
  // its provider name.
  auto pool = openDuckDB(":memory:");
  ASSERT_TRUE(pool.ok());
  auto cloud = std::make_shared<CloudFileDBManager>(*pool, "c", "r2");
  auto twin = NewDuckDBReadOnlyManager("c-ro", cloud);
  ASSERT_TRUE(twin.ok());
  auto info = (*twin)->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok());
  // The twin reports duckdb followed by a colon and the provider name.
  EXPECT_EQ(info->name, "duckdb:r2");
  // The cloud manager is closed here because the fixture only closes base_.
  cloud->Close();
}

} // namespace
} // namespace vex
