#include "backend/service/postgres/pg_twin_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vex {
namespace {

struct Case {
  const char *sql;
  const char *refused; // a part of the refusal; nullptr: the text passes
};

// The spellings a name can take on this server, and the places a name can
// hide in that are no names at all.
TEST(PgTwinGuard, ReadsNamesAsTheServerDoes) {
  const Case cases[] = {
      {"SELECT pg_read_file('/etc/passwd')", "pg_read_file: it reaches the server's files"},
      {"select PG_CATALOG.PG_READ_BINARY_FILE('/etc/passwd')", "pg_read_binary_file"},
      {R"(SELECT "pg_catalog"."pg_ls_dir"('.'))", "pg_ls_dir"},
      {R"(SELECT "PG_STAT_FILE"('x'))", "pg_stat_file"},
      {"SELECT pg_catalog . lo_export /* c */ (1, '/tmp/x')", "lo_export: it reaches large"},
      {"SELECT lo_from_bytea(0, $1)", "lo_from_bytea"},
      {"SELECT set_config('role', 'postgres', true)", "set_config: it changes the session"},
      {"SELECT rolpassword FROM pg_authid", "pg_authid: it reveals credentials"},
      {"TABLE pg_catalog.pg_shadow", "pg_shadow"},
      {"SELECT * FROM pg_user_mappings", "pg_user_mappings"},
      {"SELECT subconninfo FROM pg_subscription", "pg_subscription"},
      {"SELECT pg_advisory_lock(1)", "its locks outlive"},
      {"SELECT pg_try_advisory_xact_lock(1)", "pg_try_advisory_xact_lock"},
      {"SELECT pg_terminate_backend(1)", "other sessions"},
      {"SELECT query FROM pg_stat_activity", "pg_stat_activity"},
      {"SELECT pg_notify('c', 'x')", "pg_notify"},
      {"SELECT pg_create_logical_replication_slot('s', 'test_decoding')", "replication"},
      {"SELECT pg_replication_origin_create('o')", "pg_replication_origin_create"},
      {"SELECT pg_stat_reset()", "administers"},
      {"SELECT pg_switch_wal()", "pg_switch_wal"},
      {"SELECT pg_backup_start('x')", "pg_backup_start"},
      {"SELECT pg_import_system_collations('pg_catalog')", "pg_import_system_collations"},
      {"SELECT query_to_xml('select 1', true, false, '')", "runs statements given as text"},
      {"SELECT ts_stat('select 1')", "ts_stat"},
      {"SELECT dblink_exec('dbname=x', 'drop table t')", "dblink_exec"},
      {"SELECT pg_background_launch('drop table t')", "it reaches outside the database"},
      {"SELECT pg_file_write('x', 'y', false)", "pg_file_write"},
      {R"(SELECT U&"pg_read_fil\0065"('/etc/passwd'))", "Unicode escapes"},
      // PostgreSQL nests block comments: the string below starts after the
      // whole comment, so the call is code.
      {"SELECT /* a /* b */ 'c */ pg_read_file('/etc/passwd') -- '", "pg_read_file"},
      // Backslash escapes only in E'' strings: the quote after the
      // backslash ends a standard string.
      {R"(SELECT 'a\', pg_read_file('/etc/passwd') --')", "pg_read_file"},
      {R"(SELECT e'a\'', pg_read_file('/etc/passwd'))", "pg_read_file"},
      {"SELECT $x$ $ $x$, lo_unlink(1)", "lo_unlink"},
      {"SELECT 1pg_read_file('x')", "pg_read_file"},
      // No names: strings, comments, dollar-quoted strings, parts of longer
      // names, parameters.
      {"SELECT 'pg_read_file(''x'')', $$ set_config $$, $t$ pg_authid $t$", nullptr},
      {"SELECT 1 -- pg_read_file('x')\n", nullptr},
      {"SELECT /* outer /* pg_authid */ still comment */ 1", nullptr},
      {R"(SELECT E'\' pg_read_file(x) ')", nullptr},
      {"SELECT my_lo_export, dblink_like FROM t", "dblink_like"},
      {"SELECT my_lo_export, x$lo_y, $1 FROM t", nullptr},
      {"WITH r AS (SELECT id, row_number() OVER (ORDER BY id) FROM t) SELECT * FROM r", nullptr},
      {"SELECT current_setting('work_mem'), pg_backend_pid(), lower(v) FROM t", nullptr},
      // Statements that run code or change the session are refused by kind;
      // writes are left to the read-only transaction's own refusal.
      {"DO $$ BEGIN EXECUTE 'SELECT pg_read' || '_file(1)'; END $$", "DO: only reads run here"},
      {" /* c */ ( load 'plpgsql'", "LOAD: only reads"},
      {"PREPARE p AS SELECT 1", "PREPARE"},
      {"SET ROLE postgres", "SET"},
      {"reset role", "RESET"},
      {"LISTEN c", "LISTEN"},
      {"CALL p()", "CALL"},
      {"CREATE TABLE t (a int)", "CREATE"},
      {"(SELECT 1) UNION (SELECT 2)", nullptr},
      {"INSERT INTO t VALUES (1)", nullptr},
      {"EXPLAIN ANALYZE DELETE FROM t", "EXPLAIN: only reads"},
      {"SHOW work_mem", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pgTwinRefusal(c.sql);
    if (c.refused == nullptr) {
      EXPECT_FALSE(r.has_value()) << *r;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_NE(r->find(c.refused), std::string::npos) << *r;
      EXPECT_EQ(r->rfind("read-only AI connection refuses ", 0), 0u) << *r;
    }
  }
}

// The calls and operators the plan line resolves on the server: names as the
// server folds them, qualified or not, and nothing of strings or comments.
TEST(PgTwinGuard, NamesWhatATextCalls) {
  struct NamesCase {
    const char *sql;
    std::vector<std::string> functions; // "schema.name" or "name"
    std::vector<std::string> operators;
    const char *leading;
    std::vector<std::string> attributes = {};
  };
  const NamesCase cases[] = {
      {"SELECT Lower(x), \"Public\".\"F\" (1), pg_catalog . upper /* c */ (y) FROM t",
       {"lower", "Public.F", "pg_catalog.upper"},
       {},
       "select"},
      {"( WITH s(a) AS (VALUES (1)) SELECT a=-1, b @- 2, c||d, count(*) FROM s",
       // Key words and alias column lists read as calls: the server knows them
       // as no function.
       {"s", "as", "values", "count"},
       {"=", "-", "@-", "||", "*"},
       "with"},
      {"SELECT 'f(x)', $$ g(y) $$, E'\\' h(z)', 1 -- i(w)\n /* j(v) */", {}, {}, "select"},
      {"TABLE t", {}, {}, "table"},
      // Attribute notation calls a function too; a column of a table does not.
      {"SELECT ('i'::regclass).f, ($1).g, $2.h, a[1].k, t.col FROM t",
       {"select"},
       {},
       "select",
       {"f", "g", "h", "k"}},
  };
  for (const NamesCase &c : cases) {
    SCOPED_TRACE(c.sql);
    const PgTwinNames names = pgTwinNames(c.sql);
    std::vector<std::string> functions;
    for (const PgTwinCall &f : names.functions) {
      functions.push_back(f.schema.empty() ? f.name : f.schema + "." + f.name);
    }
    EXPECT_EQ(functions, c.functions);
    std::vector<std::string> attributes;
    for (const PgTwinCall &a : names.attributes) {
      attributes.push_back(a.name);
    }
    EXPECT_EQ(attributes, c.attributes);
    EXPECT_EQ(names.operators, c.operators);
    EXPECT_EQ(names.leading, c.leading);
  }
}

} // namespace
} // namespace vex
