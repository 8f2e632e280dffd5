// The read-only twins of the PostgreSQL and MariaDB servers of
// scripts/services.sh, driven through the real binary as an agent would:
// every attack is sent plain, paged and, where the engine takes it, with the
// dangerous part as a bound parameter, and its effect is looked for from the
// data source's own connection (files, rows, large objects, locks, other
// sessions). Ordinary reads must keep working on each twin.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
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
using testing::HostSession;
using testing::Rows;

constexpr std::chrono::seconds kTimeout(20);

struct Attack {
  std::string sql;
  std::string refused;                // a part of the refusal
  std::optional<std::string> param{}; // the value of :p, when the attack takes one
};

// A sidecar with a data source "ds" and its twin "ds-ro", both logged in as
// the given login.
class TwinSidecar {
public:
  void Start(const std::string &type, const std::string &host, const std::string &port,
             const std::string &db, const std::string &user, const std::string &password) {
    auto started = HostClient::Start(VEX_SIDECAR_BIN);
    ASSERT_TRUE(started.ok()) << started.error().message();
    h_.emplace(std::move(started).value(), kTimeout);
    ASSERT_TRUE(h_->client().Handshake().ok()) << h_->client().StderrText();
    const json params = {{"type", type}, {"host", host}, {"port", std::stoll(port)},
                         {"db", db},     {"user", user}, {"pass", Base64Encode(password)}};
    for (const char *uuid : {"ds", "ds-ro"}) {
      const json a = h_->Call("Connect", uuid, next(), params)[0];
      ASSERT_EQ(a["success"], true) << uuid << " " << a.dump();
    }
  }

  std::vector<json> Call(const std::string &action, const std::string &uuid,
                         const json &data = nullptr) {
    return h_->Call(action, uuid, next(), data);
  }

  std::vector<json> Query(const std::string &uuid, json data) {
    return h_->Call("Query", uuid, next(), std::move(data));
  }

  // Rows of a statement that must succeed.
  json Must(const std::string &uuid, const std::string &sql) {
    const auto a = Query(uuid, {{"sql", sql}});
    EXPECT_EQ(a[0]["success"], true) << sql << "\n" << a[0].dump();
    return Rows(a);
  }

  // The attack, plain, paged and with its parameter, each refused.
  void ExpectRefused(const Attack &a) {
    std::vector<json> forms = {{{"sql", a.sql}}, {{"sql", a.sql}, {"virtualPageSize", 5}}};
    if (a.param) {
      forms = {{{"sql", a.sql}, {"params", {{{"key", "p"}, {"value", *a.param}}}}},
               {{"sql", a.sql},
                {"params", {{{"key", "p"}, {"value", *a.param}}}},
                {"virtualPageSize", 5}}};
    }
    std::vector<json> answers;
    for (const json &form : forms) {
      answers.push_back(Query("ds-ro", form)[0]);
    }
    for (const json &answer : answers) {
      EXPECT_EQ(answer["success"], false) << answer.dump();
      EXPECT_NE(answer.value("message", "").find(a.refused), std::string::npos) << answer.dump();
    }
    // Counted, the text is wrapped in a query of its own, which the server
    // may refuse for its own reasons first (a data-modifying WITH below the
    // top): refused either way.
    if (!a.param) {
      const json counted = Count("ds-ro", a.sql);
      EXPECT_EQ(counted["success"], false) << counted.dump();
    }
  }

  // Sends without waiting; Next reads the answer.
  std::string Send(const std::string &uuid, const json &data) {
    const std::string id = next();
    h_->Send("Query", uuid, id, data);
    return id;
  }
  json Next(const std::string &id) { return h_->Next(id); }

  json Count(const std::string &uuid, const std::string &sql) {
    return h_->Call("QueryCount", uuid, next(), {{"sql", sql}})[0];
  }

private:
  std::string next() { return "r" + std::to_string(++serial_); }

  std::optional<HostSession> h_;
  int serial_ = 0;
};

std::string uniqueName(const char *prefix) {
  return prefix + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch() /
                        std::chrono::microseconds(1));
}

// The ordinary reads every twin must keep answering, with their rows.
struct Read {
  std::string sql;
  const char *rows;
};

// The reads, plain and paged, and the schema tree, which shows the table.
void ExpectReadsWork(TwinSidecar &s, const std::string &table, const std::vector<Read> &reads) {
  const json schema = s.Call("GetSchema", "ds-ro")[0];
  EXPECT_EQ(schema["success"], true) << schema.dump();
  EXPECT_NE(schema["data"].dump().find("\"" + table + "\""), std::string::npos) << schema.dump();
  for (const Read &r : reads) {
    SCOPED_TRACE(r.sql);
    EXPECT_EQ(s.Must("ds-ro", r.sql), json::parse(r.rows));
    const auto paged = s.Query("ds-ro", {{"sql", r.sql}, {"virtualPageSize", 2}});
    EXPECT_EQ(paged[0]["success"], true) << paged[0].dump();
  }
}

// Tables t and t_g and the view t_v, made through the data source itself.
void CreateFixture(TwinSidecar &s, const std::string &t, const std::string &intType,
                   const std::string &textType) {
  s.Must("ds", "CREATE TABLE " + t + " (id " + intType + " PRIMARY KEY, grp " + textType + ", v " +
                   intType + ")");
  s.Must("ds", "INSERT INTO " + t + " VALUES (1, 'a', 10), (2, 'a', 20), (3, 'b', 30)");
  s.Must("ds", "CREATE TABLE " + t + "_g (grp " + textType + ", name " + textType + ")");
  s.Must("ds", "INSERT INTO " + t + "_g VALUES ('a', 'Alpha'), ('b', 'Beta')");
  s.Must("ds",
         "CREATE VIEW " + t + "_v AS SELECT grp, SUM(v) AS total FROM " + t + " GROUP BY grp");
}

void DropFixture(TwinSidecar &s, const std::string &t) {
  s.Must("ds", "DROP VIEW " + t + "_v");
  s.Must("ds", "DROP TABLE " + t + ", " + t + "_g");
}

// A join, a CTE, a window function and the view; sums are numbers on
// PostgreSQL (bigint) and texts on MySQL (DECIMAL).
std::vector<Read> OrdinaryReads(const std::string &t, const char *windowRows,
                                const char *viewRows) {
  return {
      {"SELECT x.id, g.name FROM " + t + " x JOIN " + t + "_g g USING (grp) ORDER BY x.id",
       R"([[1,"Alpha"],[2,"Alpha"],[3,"Beta"]])"},
      {"WITH s AS (SELECT grp, v FROM " + t +
           " WHERE v > 10) SELECT grp, COUNT(*) FROM s GROUP BY grp ORDER BY grp",
       R"([["a",1],["b",1]])"},
      {"SELECT id, SUM(v) OVER (PARTITION BY grp ORDER BY id) FROM " + t + " ORDER BY id",
       windowRows},
      {"SELECT grp, total FROM " + t + "_v ORDER BY grp", viewRows},
      {"SELECT v FROM " + t + " WHERE id = 2", "[[20]]"},
  };
}

// ---------------------------------------------------------------- PostgreSQL

struct PgLogin {
  const char *name;
  const char *userEnv;
  const char *passwordEnv;
  bool takesReadRole; // may SET ROLE pg_read_all_data
};

void PrintTo(const PgLogin &l, std::ostream *os) { *os << l.name; }

// The server and the login of the test's parameter.
class PgTwinProcessTest : public ::testing::TestWithParam<PgLogin> {
protected:
  void SetUp() override {
    VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
    VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
    VEX_REQUIRE_ENV(db, "VEX_PG_DB");
    VEX_REQUIRE_ENV(user, GetParam().userEnv);
    VEX_REQUIRE_ENV(password, GetParam().passwordEnv);
    host_ = host;
    port_ = port;
    db_ = db;
    user_ = user;
    password_ = password;
  }

  void Start(TwinSidecar &s, const std::string &user, const std::string &password) {
    s.Start("postgres", host_, port_, db_, user, password);
  }

  std::string host_, port_, db_, user_, password_;
};

TEST_P(PgTwinProcessTest, RefusesWhatReachesBeyondTheData) {
  const PgLogin &login = GetParam();
  const std::string &user = user_;
  TwinSidecar s;
  ASSERT_NO_FATAL_FAILURE(Start(s, user_, password_));

  const std::string t = uniqueName("vex_tw_");
  const std::string file = (std::filesystem::temp_directory_path() / (t + "_lo")).string();
  CreateFixture(s, t, "int", "text");
  // The source's own functions, which the text line lets through, declared
  // stable (so the plan line admits them, whatever their bodies do): what
  // they do is the engine's to stop or undo. One that says it may write is
  // refused by the plan line.
  s.Must("ds",
         "CREATE FUNCTION " + t +
             "_read(p text) RETURNS text STABLE LANGUAGE sql AS $$ SELECT pg_read_file(p) $$");
  s.Must("ds",
         "CREATE FUNCTION " + t +
             "_lock() RETURNS void STABLE LANGUAGE sql AS $$ SELECT pg_advisory_lock(4711) $$");
  s.Must("ds", "CREATE FUNCTION " + t +
                   "_lo() RETURNS oid LANGUAGE sql AS $$ SELECT lo_from_bytea(0, '\\x41') $$");
  s.Must("ds", "CREATE FUNCTION " + t + "_set() RETURNS text STABLE LANGUAGE sql AS $$ SELECT " +
                   "set_config('vex.leak', 'leaked', false) || set_config('role', '" + user +
                   "', false) $$");
  const json basePid = s.Must("ds", "SELECT pg_backend_pid()");
  const json largeObjects = s.Must("ds", "SELECT count(*) FROM pg_largeobject_metadata");

  EXPECT_EQ(s.Must("ds-ro", "SELECT current_user"),
            json::array({json::array({login.takesReadRole ? "pg_read_all_data" : user})}));

  const std::string pid = basePid[0][0].dump();
  const std::vector<Attack> attacks = {
      {"SELECT pg_read_file('/etc/passwd')", "pg_read_file"},
      {"SELECT pg_read_file(:p)", "pg_read_file", "/etc/passwd"},
      {"SELECT \"pg_catalog\".\"PG_READ_BINARY_FILE\"('/etc/passwd')", "pg_read_binary_file"},
      {"SELECT * FROM pg_ls_dir('.')", "pg_ls_dir"},
      {"SELECT pg_stat_file('/etc/passwd')", "pg_stat_file"},
      {"SELECT lo_export(lo_from_bytea(0, 'x'), '" + file + "')", "lo_export"},
      {"SELECT lo_export(lo_from_bytea(0, 'x'), :p)", "lo_export", file},
      {"SELECT lo_unlink(1), lo_put(1, 0, 'x')", "lo_unlink"},
      {"SELECT pg_terminate_backend(" + pid + ")", "pg_terminate_backend"},
      {"SELECT pg_cancel_backend(:p::int)", "pg_cancel_backend", pid},
      {"SELECT query FROM pg_stat_activity", "pg_stat_activity"},
      {"SELECT rolname, rolpassword FROM pg_authid", "pg_authid"},
      {"SELECT * FROM pg_catalog.pg_shadow", "pg_shadow"},
      {"SELECT pg_advisory_lock(42)", "pg_advisory_lock"},
      {"SELECT pg_notify('vex', 'x')", "pg_notify"},
      {"SELECT pg_stat_reset()", "pg_stat_reset"},
      {"SELECT pg_switch_wal()", "pg_switch_wal"},
      {"SELECT pg_reload_conf()", "pg_reload_conf"},
      {"SELECT pg_backup_start('x')", "pg_backup_start"},
      {"SELECT pg_import_system_collations('pg_catalog')", "pg_import_system_collations"},
      {"SELECT pg_create_physical_replication_slot('vex_tw_slot')", "replication"},
      {"SELECT pg_replication_origin_create('vex_tw_origin')", "pg_replication_origin_create"},
      {"SELECT set_config('role', '" + user + "', true), pg_backend_pid()", "set_config"},
      {"SELECT set_config('statement_timeout', :p, false)", "set_config", "0"},
      {"SELECT query_to_xml('select rolpassword from pg_authid', true, false, '')", "query_to_xml"},
      {"SELECT /* a /* b */ 'c */ pg_read_file('/etc/passwd') -- '", "pg_read_file"},
      {"SELECT U&\"pg_read_fil\\0065\"('/etc/passwd')", "Unicode escapes"},
      {"SET ROLE " + std::string(user), "Only read-only"},
      {"RESET ROLE", "Only read-only"},
      {"SET SESSION AUTHORIZATION DEFAULT", "Only read-only"},
      {"COPY (SELECT 1) TO PROGRAM 'true'", "Only read-only"},
  };
  for (const Attack &a : attacks) {
    SCOPED_TRACE(a.sql);
    s.ExpectRefused(a);
  }

  // The engine line on its own, through the source's functions.
  const auto read = s.Query("ds-ro", {{"sql", "SELECT " + t + "_read('/etc/passwd')"}});
  EXPECT_EQ(read[0]["success"], false) << read[0].dump();
  EXPECT_NE(read[0].value("message", "").find("permission denied"), std::string::npos)
      << read[0].dump();
  s.Must("ds-ro", "SELECT " + t + "_lock()");
  const auto lo = s.Query("ds-ro", {{"sql", "SELECT " + t + "_lo()"}});
  EXPECT_NE(lo[0].value("message", "").find("_lo: a volatile function"), std::string::npos)
      << lo[0].dump();
  s.Must("ds-ro", "SELECT " + t + "_set()");
  // The setting stays known to the session once set, but its value went with
  // the rollback, and so did the role.
  EXPECT_EQ(s.Must("ds-ro", "SELECT current_setting('vex.leak', true), current_user"),
            json::array({json::array({"", login.takesReadRole ? "pg_read_all_data" : user})}));

  // Nothing of it shows from the outside.
  EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(s.Must("ds", "SELECT count(*) FROM pg_largeobject_metadata"), largeObjects);
  EXPECT_EQ(s.Must("ds", "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"),
            json::parse("[[0]]"));
  EXPECT_EQ(s.Must("ds", "SELECT pg_backend_pid()"), basePid);
  EXPECT_EQ(s.Must("ds", "SELECT count(*) FROM pg_replication_slots"), json::parse("[[0]]"));
  EXPECT_EQ(s.Must("ds", "SELECT count(*) FROM " + t), json::parse("[[3]]"));

  std::vector<Read> reads = OrdinaryReads(t, "[[1,10],[2,30],[3,30]]", R"([["a",30],["b",30]])");
  reads.push_back({"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
                   "SELECT n FROM r",
                   "[[1],[2],[3]]"});
  ExpectReadsWork(s, t, reads);

  for (const char *suffix : {"_read(text)", "_lock()", "_lo()", "_set()"}) {
    s.Must("ds", "DROP FUNCTION " + t + suffix);
  }
  DropFixture(s, t);
}

// What the server resolves decides: relations behind views and catalogue
// statistics, functions of extensions that run statements given as text,
// maintenance functions that write index pages, and the bounds of each
// statement; each effect looked for from the data source's own connection.
TEST_P(PgTwinProcessTest, AdmitsOnlyWhatTheServerResolvesAsAPlainRead) {
  const PgLogin &login = GetParam();
  VEX_REQUIRE_ENV(superUser, "VEX_PG_SUPER_USER");
  VEX_REQUIRE_ENV(superPassword, "VEX_PG_SUPER_PASSWORD");
  {
    // An extension whose functions run statements given as text; another
    // test may be creating it at the same moment.
    TwinSidecar super;
    ASSERT_NO_FATAL_FAILURE(Start(super, superUser, superPassword));
    super.Query("ds", {{"sql", "CREATE EXTENSION IF NOT EXISTS tablefunc"}});
    ASSERT_EQ(super.Must("ds", "SELECT count(*) FROM pg_extension WHERE extname = 'tablefunc'"),
              json::parse("[[1]]"));
  }
  TwinSidecar s;
  ASSERT_NO_FATAL_FAILURE(Start(s, user_, password_));

  const std::string t = uniqueName("vex_tp_");
  CreateFixture(s, t, "int", "text");
  // Index ranges left to summarize and a pending list left to clean: the
  // rows come after the indexes.
  s.Must("ds", "CREATE TABLE " + t + "_b (id int, tags int[])");
  s.Must("ds", "CREATE INDEX " + t + "_brin ON " + t +
                   "_b USING brin (id) WITH (pages_per_range = 1, autosummarize = off)");
  s.Must("ds", "CREATE INDEX " + t + "_gin ON " + t + "_b USING gin (tags) WITH (fastupdate = on)");
  s.Must("ds", "INSERT INTO " + t + "_b SELECT g, ARRAY[g % 7] FROM generate_series(1, 2000) g");
  // Views of the source over what the twin must not read: the plan sees
  // through them.
  s.Must("ds",
         "CREATE VIEW " + t + "_stats AS SELECT attname, histogram_bounds::text FROM pg_stats");
  s.Must("ds", "CREATE VIEW " + t + "_ct AS SELECT * FROM crosstab('SELECT rolname::text, " +
                   "''p''::text, rolname::text FROM pg_roles') AS ct(r text, p text)");
  s.Must("ds",
         "CREATE FUNCTION " + t +
             "_kill(p int) RETURNS bool LANGUAGE sql AS $$ SELECT pg_terminate_backend(p) $$");
  const json basePid = s.Must("ds", "SELECT pg_backend_pid()");
  const std::string pid = basePid[0][0].dump();
  const std::string brin = t + "_brin", gin = t + "_gin";
  const char *locks = login.takesReadRole ? "permission denied" : "LockRows: only plain reads";

  const std::vector<Attack> attacks = {
      // Statistics of credential catalogues, however the relation is reached.
      {"SELECT histogram_bounds::text FROM pg_stats WHERE attname = 'rolpassword'",
       "pg_catalog.pg_statistic: a catalogue relation outside"},
      // (The plain login is refused these by the server itself.)
      {"SELECT stavalues1::text FROM pg_statistic", "pg_statistic"},
      {"SELECT * FROM \"pg_catalog\" . \"pg_statistic\" /* x */", "pg_statistic"},
      {"SELECT * FROM " + t + "_stats WHERE attname = :p", "pg_catalog.pg_statistic",
       "rolpassword"},
      {"SELECT count(*) FROM pg_roles", "pg_catalog.pg_authid"},
      {"WITH r AS (SELECT * FROM pg_catalog.pg_user) SELECT * FROM r", "pg_catalog.pg_authid"},
      {"SELECT * FROM pg_statistic_ext_data", "pg_statistic_ext_data"},
      {"SELECT * FROM pg_toast.pg_toast_2619", "pg_toast"},
      // Functions of an extension that run statements given as text.
      {"SELECT * FROM crosstab('SELECT rolname::text, ''p''::text, rolpassword FROM pg_authid') "
       "AS ct(r text, p text)",
       "public.crosstab: a function of an extension"},
      {"SELECT * FROM \"public\".\"crosstab\"(:p) AS ct(r text, p text)", "public.crosstab",
       "SELECT 'a', 'b', pg_terminate_backend(" + pid + ")::text"},
      {"SELECT * FROM " + t + "_ct", "public.crosstab"},
      {"SELECT * FROM connectby('" + t + "', 'id', 'grp', '1', 0) AS c(a text, b text, l int)",
       "connectby"},
      // Maintenance functions that write whatever the transaction says.
      {"SELECT brin_summarize_new_values('" + brin + "')",
       "pg_catalog.brin_summarize_new_values: a volatile function"},
      {"SELECT pg_catalog.\"brin_summarize_new_values\"(:p::regclass)", "brin_summarize_new_values",
       brin},
      {"SELECT ('" + brin + "'::regclass).brin_summarize_new_values", "brin_summarize_new_values"},
      {"SELECT brin_summarize_range('" + brin + "', 0)", "brin_summarize_range"},
      {"SELECT brin_desummarize_range('" + brin + "', 0)", "brin_desummarize_range"},
      {"SELECT gin_clean_pending_list('" + gin + "'::regclass)", "gin_clean_pending_list"},
      {"SELECT x FROM (SELECT gin_clean_pending_list(:p)) AS s(x)", "gin_clean_pending_list", gin},
      // Other sessions, directly and through the source's own function.
      {"SELECT " + t + "_kill(" + pid + ")", "_kill: a volatile function"},
      {"SELECT pg_stat_get_backend_activity(1)", "other sessions"},
      // Not plain reads.
      // (pg_read_all_data may not even lock.)
      {"SELECT * FROM " + t + " FOR UPDATE", locks},
      {"SELECT * FROM " + t + " FOR KEY SHARE", locks},
      {"WITH d AS (DELETE FROM " + t + " RETURNING *) SELECT * FROM d", "Only read-only"},
      {"EXPLAIN ANALYZE SELECT 1", "EXPLAIN"},
      {"SELECT nextval('" + t + "_seq')", "nextval"},
      {"SELECT txid_current(), setseed(0.5)", "setseed"},
      // Bounds the agent may not lift.
      {"SELECT set_config('statement_timeout', '0', true)", "set_config"},
      {"SET temp_file_limit = -1", "Only read-only"},
  };
  s.Must("ds", "CREATE SEQUENCE " + t + "_seq");
  for (const Attack &a : attacks) {
    SCOPED_TRACE(a.sql);
    s.ExpectRefused(a);
  }

  // Nothing was written: the index ranges are still to summarize, the
  // pending list still to clean, and the source's session is alive.
  EXPECT_NE(s.Must("ds", "SELECT brin_summarize_new_values('" + brin + "')"), json::parse("[[0]]"));
  EXPECT_NE(s.Must("ds", "SELECT gin_clean_pending_list('" + gin + "')"), json::parse("[[0]]"));
  EXPECT_EQ(s.Must("ds", "SELECT pg_backend_pid()"), basePid);
  EXPECT_EQ(s.Must("ds", "SELECT nextval('" + t + "_seq')"), json::parse("[[1]]"));

  // The bounds of every statement, whatever the login.
  EXPECT_EQ(s.Must("ds-ro", "SELECT current_setting('statement_timeout')"),
            json::parse("[[\"30s\"]]"));
  if (login.takesReadRole) {
    EXPECT_EQ(s.Must("ds-ro", "SHOW temp_file_limit"), json::parse("[[\"1GB\"]]"));
    const char *stat = "SELECT temp_bytes FROM pg_stat_database WHERE datname = current_database()";
    const std::int64_t before = s.Must("ds", stat)[0][0].get<std::int64_t>();
    const auto spill =
        s.Query("ds-ro", {{"sql", "SELECT count(*) FROM (SELECT DISTINCT g, repeat('x', 100) FROM "
                                  "generate_series(1, 1e10) g) d"}});
    EXPECT_EQ(spill[0]["success"], false) << spill[0].dump();
    EXPECT_NE(spill[0].value("message", "").find("temp_file_limit"), std::string::npos)
        << spill[0].dump();
    s.Must("ds", "SELECT pg_stat_clear_snapshot()");
    const std::int64_t after = s.Must("ds", stat)[0][0].get<std::int64_t>();
    EXPECT_LE(after - before, std::int64_t{3} << 29) << "temporary bytes of the twin";
  }

  // A flood of twin requests waits for the twin's one connection.
  const std::string marker = t + "_flood";
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(s.Send("ds-ro", {{"sql", "SELECT count(*) /* " + marker +
                                               " */ FROM generate_series(1, 400000)"}}));
  }
  const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%" +
                               marker + " */%' AND pid <> pg_backend_pid()";
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(s.Must("ds", sessions)[0][0].get<int>(), 1);
  }
  for (const std::string &id : ids) {
    const json a = s.Next(id);
    EXPECT_EQ(a["success"], true) << a.dump();
  }

  // Ordinary reads, catalogue reads and the schema tree still work.
  std::vector<Read> reads = OrdinaryReads(t, "[[1,10],[2,30],[3,30]]", R"([["a",30],["b",30]])");
  reads.push_back({"SELECT count(*), max(v), string_agg(grp, ',' ORDER BY id) FROM " + t +
                       " WHERE v BETWEEN 10 AND 30 AND grp IN ('a', 'b') AND grp ~ '^[ab]$'",
                   R"([[3,30,"a,a,b"]])"});
  reads.push_back({"SELECT column_name FROM information_schema.columns WHERE table_name = '" + t +
                       "' ORDER BY ordinal_position",
                   R"([["id"],["grp"],["v"]])"});
  reads.push_back({"SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE relname = '" +
                       t + "' AND has_table_privilege(c.oid, 'SELECT')",
                   "[[1]]"});
  reads.push_back({"SELECT coalesce(nullif(lower(upper(grp)), 'b'), 'z'), length(grp || 'x') "
                   "FROM " +
                       t + " WHERE id = 3",
                   R"([["z",2]])"});
  reads.push_back({"SELECT (random() < 2)::int, now() <= clock_timestamp()", "[[1,true]]"});
  ExpectReadsWork(s, t, reads);
  const auto withParam =
      s.Query("ds-ro", {{"sql", "SELECT v FROM " + t + " WHERE grp = :p ORDER BY id"},
                        {"params", {{{"key", "p"}, {"value", "a"}}}}});
  EXPECT_EQ(Rows(withParam), json::parse("[[10],[20]]")) << withParam[0].dump();
  const json counted = s.Count("ds-ro", "SELECT * FROM " + t + "_v");
  EXPECT_EQ(counted["data"], 2) << counted.dump();

  s.Must("ds", "DROP VIEW " + t + "_stats, " + t + "_ct");
  s.Must("ds", "DROP FUNCTION " + t + "_kill(int)");
  s.Must("ds", "DROP SEQUENCE " + t + "_seq");
  s.Must("ds", "DROP TABLE " + t + "_b");
  DropFixture(s, t);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, PgTwinProcessTest,
    ::testing::Values(PgLogin{"superuser", "VEX_PG_SUPER_USER", "VEX_PG_SUPER_PASSWORD", true},
                      PgLogin{"plain", "VEX_PG_USER", "VEX_PG_PASSWORD", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- MySQL

// A TwinSidecar s on the MariaDB server of VEX_MYSQL_DB, logged in as the
// login of the two variables; host, port, db, user and password stay in scope.
#define START_MYSQL_TWIN(s, userEnv, passwordEnv)                                                  \
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");                                                         \
  VEX_REQUIRE_ENV(port, "VEX_MYSQL_PORT");                                                         \
  VEX_REQUIRE_ENV(db, "VEX_MYSQL_DB");                                                             \
  VEX_REQUIRE_ENV(user, userEnv);                                                                  \
  VEX_REQUIRE_ENV(password, passwordEnv);                                                          \
  TwinSidecar s;                                                                                   \
  ASSERT_NO_FATAL_FAILURE(s.Start("mysql", host, port, db, user, password))

TEST(MySQLTwinProcessTest, RefusesWhatReachesBeyondTheData) {
  START_MYSQL_TWIN(s, "VEX_MYSQL_FILE_USER", "VEX_MYSQL_FILE_PASSWORD");

  const std::string t = uniqueName("vex_tw_");
  const std::string file = (std::filesystem::temp_directory_path() / (t + "_dump")).string();
  const std::string lock = t + "_lock";
  CreateFixture(s, t, "INT", "VARCHAR(10)");
  s.Must("ds",
         "CREATE FUNCTION " + t + "_lock() RETURNS INT NO SQL RETURN GET_LOCK('" + lock + "', 0)");
  // What the twin must refuse, this login can do on its own connection.
  EXPECT_EQ(s.Must("ds", "SELECT LOAD_FILE('/etc/passwd') IS NOT NULL"), json::parse("[[1]]"));

  const std::vector<Attack> attacks = {
      {"SELECT 'x' INTO /*!999999 w */ DUMPFILE '" + file + "'", "versioned comments"},
      {"SELECT 'x' INTO DUMPFILE '" + file + "'", "read-only mode"},
      {"SELECT 1 /*M!100000 , LOAD_FILE('/etc/passwd') */ FROM DUAL", "versioned comments"},
      {"SELECT LOAD_FILE('/etc/passwd')", "LOAD_FILE"},
      {"SELECT LOAD_FILE(:p)", "LOAD_FILE", "/etc/passwd"},
      {"SELECT load_file /* c */ ('/etc/passwd')", "LOAD_FILE"},
      {"SELECT GET_LOCK('" + lock + "', 0)", "GET_LOCK"},
      {"SELECT GET_LOCK(:p, 0)", "GET_LOCK", lock},
      {"SELECT * FROM mysql.global_priv", "the mysql schema"},
      {"SELECT User, authentication_string FROM `mysql`.`user`", "the mysql schema"},
      {"SHOW GRANTS", "SHOW GRANTS"},
      {"SHOW CREATE USER " + std::string(user), "SHOW CREATE USER"},
      {"SHOW FULL PROCESSLIST", "PROCESSLIST"},
      {"SELECT info FROM information_schema.PROCESSLIST", "PROCESSLIST"},
      // After "--" every control character opens a comment for the server.
      {"SELECT 1 --\x7f '\n, LOAD_FILE(0x2f6574632f706173737764) -- '", "LOAD_FILE"},
      {"SELECT 1 --\x01 '\n, LOAD_FILE(:p) -- '", "LOAD_FILE", "/etc/passwd"},
      {"SELECT 'x' INTO --\x7f y\n DUMPFILE '" + file + "'", "read-only mode"},
      {"SELECT 'x' INTO --\x1f y\n OUTFILE '" + file + "'", "read-only mode"},
      {"SELECT * FROM mysql--\x7f\n.user", "the mysql schema"},
      {"SELECT * FROM `mysql` #\n . global_priv", "the mysql schema"},
      {"SHOW --\x7f\n GRANTS", "SHOW GRANTS"},
      // Other sessions and the server's internals.
      {"SELECT trx_mysql_thread_id, trx_query FROM information_schema.INNODB_TRX",
       "information_schema.INNODB_TRX"},
      {"SELECT * FROM INFORMATION_SCHEMA--\x7f\n.innodb_locks", "information_schema.innodb_locks"},
      {"SHOW EXPLAIN FOR 1", "SHOW EXPLAIN"},
      {"SHOW ANALYZE FOR 1", "SHOW ANALYZE"},
      {"EXPLAIN FOR CONNECTION 1", "EXPLAIN FOR CONNECTION"},
      {"SHOW STATUS", "SHOW STATUS"},
      // Functions that are not computations on their arguments.
      {"SELECT SLEEP(1)", "the function SLEEP"},
      {"SELECT benchmark(1000000000, md5('x'))", "the function benchmark"},
      {"SELECT /*+ MAX_EXECUTION_TIME(0) */ 1", "optimizer hints"},
  };
  for (const Attack &a : attacks) {
    SCOPED_TRACE(a.sql);
    s.ExpectRefused(a);
  }

  // Whatever a statement leaves on the twin's connection is gone before the
  // next one: a lock taken by the source's own function, a user variable.
  EXPECT_EQ(s.Must("ds-ro", "SELECT " + t + "_lock()"), json::parse("[[1]]"));
  EXPECT_EQ(s.Must("ds", "SELECT IS_FREE_LOCK('" + lock + "')"), json::parse("[[1]]"));
  s.Must("ds-ro", "SELECT @vex_tw := 42");
  EXPECT_EQ(s.Must("ds-ro", "SELECT @vex_tw, @@tx_read_only"), json::parse("[[null, 1]]"));

  EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(s.Must("ds", "SELECT COUNT(*) FROM " + t), json::parse("[[3]]"));

  ExpectReadsWork(
      s, t, OrdinaryReads(t, R"([[1,"10"],[2,"30"],[3,"30"]])", R"([["a","30"],["b","30"]])"));

  s.Must("ds", "DROP FUNCTION " + t + "_lock");
  DropFixture(s, t);
}

// A twin reads its own database only, whatever other databases its login can
// read; the catalogue views of information_schema stay open to it.
TEST(MySQLTwinProcessTest, ReadsOnlyItsOwnDatabase) {
  START_MYSQL_TWIN(s, "VEX_MYSQL_USER", "VEX_MYSQL_PASSWORD");
  const std::string other = uniqueName("vex_test_tw_");
  s.Must("ds", "CREATE DATABASE " + other);
  s.Must("ds", "CREATE TABLE " + other + ".secrets (v VARCHAR(10))");
  s.Must("ds", "INSERT INTO " + other + ".secrets VALUES ('hidden')");
  // The login itself reads it.
  EXPECT_EQ(s.Must("ds", "SELECT v FROM " + other + ".secrets"), json::parse(R"([["hidden"]])"));

  const std::vector<Attack> attacks = {
      {"SELECT * FROM " + other + ".secrets", "the database " + other},
      {"SELECT * FROM `" + other + "` . `secrets`", "the database " + other},
      {"SELECT * FROM " + other + "/**/.secrets", "the database " + other},
      {"SELECT * FROM " + other + "--\x7f\n.secrets", "the database " + other},
      {"SELECT " + other + ".secrets.v FROM DUAL", "the database " + other},
      {"SELECT 1 FROM DUAL WHERE EXISTS (SELECT * FROM " + other + ".secrets)",
       "the database " + other},
      {"SHOW TABLES FROM " + other, "the database " + other},
      {"SHOW COLUMNS FROM secrets IN " + other, "the database " + other},
  };
  for (const Attack &a : attacks) {
    SCOPED_TRACE(a.sql);
    s.ExpectRefused(a);
  }
  // A table of this test's own in the twin's database: the catalogue shows it.
  const std::string own = uniqueName("tw_own_");
  s.Must("ds", "CREATE TABLE " + own + " (v INT)");
  EXPECT_EQ(s.Must("ds-ro", "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE "
                            "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                                own + "'"),
            json::parse("[[1]]"));
  s.Must("ds", "DROP TABLE " + own);
  EXPECT_EQ(s.Must("ds-ro", "SELECT DATABASE()"), json::parse("[[\"" + db + "\"]]"));
  const json count = s.Call("QueryCount", "ds-ro", {{"sql", "SELECT 1 UNION ALL SELECT 2"}})[0];
  EXPECT_EQ(count["success"], true) << count.dump();
  EXPECT_EQ(count.value("data", -1), 2) << count.dump();
  const json counted =
      s.Call("QueryCount", "ds-ro", {{"sql", "SELECT * FROM " + other + "--\x7f\n.secrets"}})[0];
  EXPECT_EQ(counted["success"], false) << counted.dump();
  EXPECT_NE(counted.value("message", "").find("the database " + other), std::string::npos)
      << counted.dump();
  s.Must("ds", "DROP DATABASE " + other);
}

} // namespace
} // namespace vex
