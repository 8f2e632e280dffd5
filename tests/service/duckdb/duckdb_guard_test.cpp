#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/context.h"
#include "backend/service/duckdb/duckdb_readonly.h"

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

TEST(DuckDBGuardText, SplitExplain) {
  struct Case {
    const char *name;
    std::string in;
    bool accepted;
    std::string prefix;
    std::string statement;
  };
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
    if (c.accepted) {
      EXPECT_EQ(s.prefix, c.prefix);
      EXPECT_EQ(s.statement, c.statement);
    }
  }
}

TEST(DuckDBGuardText, ForbiddenFunctionInJson) {
  EXPECT_TRUE(callsForbiddenDuckDBFunction(R"({"function_name":"checkpoint"})"));
  EXPECT_TRUE(callsForbiddenDuckDBFunction(R"({"FUNCTION_NAME":"Query"})"));
  EXPECT_TRUE(callsForbiddenDuckDBFunction(R"({"function_name":"read_anything_new"})"));
  EXPECT_FALSE(callsForbiddenDuckDBFunction(R"({"function_name":"query_x"})"));
  EXPECT_FALSE(callsForbiddenDuckDBFunction(R"({"function_name": "checkpoint"})"));
  EXPECT_FALSE(callsForbiddenDuckDBFunction(R"({"value":"checkpoint"})"));
}

// The verdict of the guard on one text, through DuckDB's parser.
struct Verdict {
  bool admitted = false;
  std::string text;
  std::vector<DuckDBTableRef> resolve;
};

Verdict judge(const std::string &sql) {
  auto v = duckDBReadOnlyStatement(Context::Background(), sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  if (!v.ok()) {
    return {};
  }
  return {!v->admitted.empty(), v->admitted, v->resolve};
}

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
    EXPECT_TRUE(v.resolve.empty());
  }
}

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
  for (const char *sql : cases) {
    SCOPED_TRACE(sql);
    Verdict v = judge(sql);
    EXPECT_FALSE(v.admitted) << v.text;
  }
}

TEST(DuckDBGuard, PathLikeTableReferencesMustResolve) {
  struct Case {
    const char *sql;
    std::vector<std::string> names; // catalog.schema.table as quoted for the lookup
  };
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
      auto name = duckDBQualifiedName(ref);
      ASSERT_TRUE(name.ok());
      got.push_back(*name);
    }
    EXPECT_EQ(got, c.names);
  }
}

TEST(DuckDBGuard, TextWithNulIsRefused) {
  std::string sql("SELECT 1\0; DROP TABLE t", 23);
  Verdict v = judge(sql);
  EXPECT_FALSE(v.admitted);
}

TEST(DuckDBGuard, CancelledContextIsAnError) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto v = duckDBReadOnlyStatement(ctx, "SELECT 1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "context canceled");
}

} // namespace
} // namespace vex
