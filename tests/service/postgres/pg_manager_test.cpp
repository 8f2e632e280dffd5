// The PostgreSQL manager against the servers of scripts/services.sh: one
// plain cluster and one that accepts TLS only.
#include "backend/service/postgres/postgres_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/platform/result_memory.h"
#include "backend/service/query_log.h"
#include "backend/service/result_rows.h"
#include "support/test_env.h"

namespace vex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Options for the fixture's open(); the defaults give a plain-port connection with TLS disabled
// that is not read-only. Setting ssl to std::nullopt instead makes the manager try TLS first, as
// the config tests below show.
struct OpenOptions {
  bool tlsPort = false;
  std::optional<SSLConfig> ssl = SSLConfig{.mode = "disable"};
  bool readonly = false;
  std::string host{}; // empty: VEX_PG_HOST
  std::string uuid = "pg-manager-test";
  std::string password{}; // empty: VEX_PG_PASSWORD
  std::string user{};     // empty: VEX_PG_USER
};

class PgManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // All fourteen variables are required, including the TLS files, even by tests that use only
    // the plain port.
    VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
    VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
    VEX_REQUIRE_ENV(tlsPort, "VEX_PG_TLS_PORT");
    VEX_REQUIRE_ENV(user, "VEX_PG_USER");
    VEX_REQUIRE_ENV(password, "VEX_PG_PASSWORD");
    VEX_REQUIRE_ENV(db, "VEX_PG_DB");
    VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");
    VEX_REQUIRE_ENV(otherCa, "VEX_TLS_OTHER_CA");
    VEX_REQUIRE_ENV(clientCert, "VEX_TLS_CLIENT_CERT");
    VEX_REQUIRE_ENV(clientKey, "VEX_TLS_CLIENT_KEY");
    VEX_REQUIRE_ENV(otherClientCert, "VEX_TLS_OTHER_CLIENT_CERT");
    VEX_REQUIRE_ENV(otherClientKey, "VEX_TLS_OTHER_CLIENT_KEY");
    VEX_REQUIRE_ENV(otherHostCert, "VEX_TLS_OTHER_HOST_CERT");
    VEX_REQUIRE_ENV(otherHostKey, "VEX_TLS_OTHER_HOST_KEY");
    host_ = host;
    port_ = std::stoll(port);
    tlsPort_ = std::stoll(tlsPort);
    user_ = user;
    password_ = password;
    db_ = db;
    ca_ = ca;
    otherCa_ = otherCa;
    clientCert_ = clientCert;
    clientKey_ = clientKey;
    otherClientCert_ = otherClientCert;
    otherClientKey_ = otherClientKey;
    otherHostCert_ = otherHostCert;
    otherHostKey_ = otherHostKey;
    // Tests may run in parallel processes: each gets tables of its own.
    table_ = "vex_pgm_";
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
      table_ +=
          static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
    }
  }

  // Only tests that called admin() can have made a table, so admin_ being set is the sign that
  // there is something to drop.
  void TearDown() override {
    if (admin_) {
      admin_->Execute(bg(), "DROP TABLE IF EXISTS " + table_, {});
      admin_->Close();
    }
  }

  static ContextPtr bg() { return Context::Background(); }

  // An empty host, user or password falls back to the values read in SetUp, and tlsPort chooses
  // which of the two clusters is dialled.
  Result<std::shared_ptr<PostgresDBManager>> open(const OpenOptions &o = {}) {
    return NewPostgresManager(o.uuid, o.host.empty() ? host_ : o.host, o.tlsPort ? tlsPort_ : port_,
                              db_, o.user.empty() ? user_ : o.user,
                              SecretBytes(o.password.empty() ? password_ : o.password), o.readonly,
                              o.ssl);
  }

  // Reports a failure with EXPECT, because gtest's ASSERT macros only work in functions returning
  // void. It then returns nullptr, and each caller stops with ASSERT_TRUE(m).
  std::shared_ptr<PostgresDBManager> mustOpen(const OpenOptions &o = {}) {
    auto m = open(o);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    return m.ok() ? *m : nullptr;
  }

  // A second connection of its own, for watching and for fixtures.
  PostgresDBManager &admin() {
    if (!admin_) {
      admin_ = mustOpen({.uuid = "pg-manager-test-admin"});
    }
    return *admin_;
  }

  DBResult run(PostgresDBManager &m, const std::string &sql, std::vector<Value> args = {}) {
    return m.Execute(bg(), sql, args);
  }

  // An ASSERT failure here ends only this helper and not the calling test, which then goes on and
  // fails at its own checks.
  void createTable() {
    ASSERT_EQ(run(admin(), "DROP TABLE IF EXISTS " + table_).resultCode, kRCOkExecution);
    DBResult r = run(admin(), "CREATE TABLE " + table_ + " (id int PRIMARY KEY, name text)");
    ASSERT_EQ(r.resultCode, kRCOkExecution) << r.message;
  }

  // Returns -1 when the count query gives no rows, so a failed count cannot pass for an empty
  // table.
  std::int64_t countRows() {
    DBResult r = run(admin(), "SELECT count(*) FROM " + table_);
    EXPECT_EQ(r.resultCode, kRCOk) << r.message;
    return r.results.empty() ? -1 : r.results[0][0].asInt();
  }

  // Waits until the server runs sql on some connection.
  void awaitActive(const std::string &sql) {
    for (int i = 0; i < 500; ++i) {
      DBResult r = run(
          admin(), "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = $1",
          {Value(sql)});
      if (r.resultCode == kRCOk && !r.results.empty() && r.results[0][0] == Value(1)) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    // FAIL returns only from this helper; the caller's later checks then report the consequences.
    FAIL() << "never saw the statement running: " << sql;
  }

  std::string host_, user_, password_, db_, ca_, otherCa_, clientCert_, clientKey_,
      otherClientCert_, otherClientKey_, otherHostCert_, otherHostKey_, table_;
  std::int64_t port_ = 0, tlsPort_ = 0;
  std::shared_ptr<PostgresDBManager> admin_;
};

// ---------------------------------------------------------------- settings

TEST(PostgresConfig, PortsAndModeWords) {
  struct Case {
    const char *name;
    std::int64_t port;
    std::optional<SSLConfig> ssl;
    std::string wantMode; // empty: an error is wanted
    std::string wantError;
  };
  const Case cases[] = {
      {"port 0", 0, std::nullopt, "", "invalid port: 0"},
      {"port 65536", 65536, std::nullopt, "", "invalid port: 65536"},
      {"port 65535", 65535, SSLConfig{.mode = "disable"}, "disable", ""},
      {"no SSLConfig tries TLS first", 5432, std::nullopt, "prefer", ""},
      {"empty mode", 5432, SSLConfig{.mode = ""}, "disable", ""},
      {"allow tries TLS first", 5432, SSLConfig{.mode = "allow"}, "prefer", ""},
      {"required", 5432, SSLConfig{.mode = "required"}, "require", ""},
      {"verify-identity", 5432, SSLConfig{.mode = "verify-identity"}, "verify-full", ""},
      {"capital P", 5432, SSLConfig{.mode = "Prefer"}, "", "unsupported SSL mode: Prefer"},
      {"preferred is MySQL's", 5432, SSLConfig{.mode = "preferred"}, "",
       "unsupported SSL mode: preferred"},
      {"only a client key", 5432, SSLConfig{.mode = "require", .clientKeyPath = "/k.pem"}, "",
       "both client cert and client key must be provided together"},
      {"disable reads no file", 5432,
       SSLConfig{.mode = "disable", .rootCertPath = "/nonexistent/ca.pem"}, "disable", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty wantMode marks a case where an error is expected, and then only the error message
    // is compared.
    auto s = buildPostgresConfig("127.0.0.1", c.port, "db", "user", c.ssl);
    if (c.wantMode.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.wantError);
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(s->sslMode, c.wantMode);
    }
  }
}

// With require, the CA file is still read, so a missing file fails. libpq is then given a path
// that does not exist, because libpq checks the chain whenever its root file exists and require
// must not check it. verify-ca passes the given path through unchanged.
TEST(PostgresConfig, RequireStillReadsTheCAFileButHandsLibpqNone) {
  auto missing = buildPostgresConfig(
      "h", 5432, "db", "u", SSLConfig{.mode = "require", .rootCertPath = "/nonexistent/ca"});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("failed to read CA cert /nonexistent/ca: "));

  // libpq checks the chain whenever its root file exists.
  const char *ca = std::getenv("VEX_TLS_CA");
  if (ca == nullptr) {
    GTEST_SKIP() << "VEX_TLS_CA is not set";
  }
  auto require =
      buildPostgresConfig("h", 5432, "db", "u", SSLConfig{.mode = "require", .rootCertPath = ca});
  ASSERT_TRUE(require.ok()) << require.error().message();
  EXPECT_NE(require->sslRootCert, ca);
  EXPECT_FALSE(std::filesystem::exists(require->sslRootCert));
  auto verify =
      buildPostgresConfig("h", 5432, "db", "u", SSLConfig{.mode = "verify-ca", .rootCertPath = ca});
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(verify->sslRootCert, ca);
}

// An empty host becomes localhost, and an empty database takes the user's name; the user itself is
// never left empty.
TEST(PostgresConfig, EmptyHostUserAndDatabaseGetExplicitValues) {
  auto s = buildPostgresConfig("", 5432, "", "", SSLConfig{.mode = "disable"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->host, "localhost");
  EXPECT_FALSE(s->user.empty());
  EXPECT_EQ(s->db, s->user);
}

// The count is the last number in the command tag, so "INSERT 0 5" gives 5 rather than the 0 in
// the middle. A tag with no number, or an empty one, gives 0.
TEST(PostgresTags, RowsAffected) {
  struct Case {
    const char *tag;
    std::int64_t want;
  };
  const Case cases[] = {{"INSERT 0 5", 5}, {"UPDATE 3", 3}, {"CREATE TABLE", 0}, {"SELECT 12", 12},
                        {"", 0},           {"DELETE 0", 0}, {"COPY 7", 7},       {"MERGE 2", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(rowsAffectedOfTag(c.tag), c.want);
  }
}

// ---------------------------------------------------------------- execution

// A result past the memory bound fails and frees its rows; the session stops
// the server's sending and serves the next call.
TEST_F(PgManagerTest, ResultPastTheMemoryBoundFails) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  // The limit applies to the whole process. It is reset to 0 (no limit) before any check, so a
  // failing expectation cannot leave it in force for later tests. About 200000 rows of 50
  // characters is far beyond 64 KiB.
  SetResultMemoryLimit(64 * 1024);
  DBResult big = run(*m, "SELECT g, repeat('x', 50) FROM generate_series(1, 200000) g");
  // Runs straight after the failure to show that the session ended the oversized result and is
  // ready for the next call.
  DBResult small = run(*m, "SELECT 1");
  SetResultMemoryLimit(0);
  EXPECT_EQ(big.resultCode, kRCError);
  // rfind with position 0 tests for a prefix: the result is 0 only when the message starts with
  // "result too large".
  EXPECT_EQ(big.message.rfind("result too large", 0), 0u) << big.message;
  EXPECT_TRUE(big.results.empty());
  EXPECT_EQ(small.resultCode, kRCOk) << small.message;
}

// Rows written straight into the answer's encoding fail as rows kept as
// cells do: past the memory bound, or when the server fails in a later row,
// the answer is an error with no rows, and the connection serves the next
// call.
TEST_F(PgManagerTest, FailuresLeaveNoRowsInEitherForm) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  struct Case {
    const char *name;
    std::size_t memoryLimit; // 0: none
    const char *sql;
    const char *error; // the start of the message
  };
  const Case cases[] = {
      {"past the memory bound", 64 * 1024,
       "SELECT g, repeat('x', 50) FROM generate_series(1, 200000) g", "result too large"},
      {"one array cell past the bound", 256 * 1024,
       "SELECT array_agg(g) FROM generate_series(1, 200000) g", "result too large"},
      {"one text cell past the bound", 256 * 1024, "SELECT repeat('x', 400000)",
       "result too large"},
      {"a later row fails", 0,
       "SELECT 10 / (5000 - g), 'some text' FROM generate_series(1, 9000) g",
       "ERROR: division by zero"},
  };
  for (const Case &c : cases) {
    // Each case runs twice, once keeping rows as cells and once with WithEncodedRows. RowCount
    // counts rows in either form, so the same checks cover both.
    for (bool encoded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (encoded ? ", encoded" : ", cells"));
      const ContextPtr ctx = encoded ? WithEncodedRows(bg()) : bg();
      SetResultMemoryLimit(c.memoryLimit);
      DBResult r = m->Execute(ctx, c.sql, {});
      SetResultMemoryLimit(0);
      EXPECT_EQ(r.resultCode, kRCError);
      EXPECT_EQ(r.message.rfind(c.error, 0), 0u) << r.message;
      EXPECT_EQ(RowCount(r), 0u);
      DBResult next = m->Execute(ctx, "SELECT 1", {});
      EXPECT_EQ(next.resultCode, kRCOk) << next.message;
      EXPECT_EQ(RowCount(next), 1u);
    }
  }
}

// A real column reports its table's oid and its attnum, while the computed column reports attnum 0
// and oid "0". Every column is reported as not nullable, even name, which holds a NULL here. A
// query leaves message and statementType empty and puts the row count in stats.
TEST_F(PgManagerTest, QueryColumnsAndValues) {
  createTable();
  ASSERT_EQ(run(admin(), "INSERT INTO " + table_ + " VALUES (1, 'one'), (2, NULL)").resultCode,
            kRCOkExecution);
  auto m = mustOpen();
  ASSERT_TRUE(m);

  DBResult r = run(*m, "SELECT id, name, 1 AS computed FROM " + table_ + " ORDER BY id");
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  ASSERT_EQ(r.columns.size(), 3u);
  EXPECT_EQ(r.columns[0].name, "id");
  EXPECT_EQ(r.columns[0].sqlTypeName, "INT4");
  EXPECT_EQ(r.columns[0].columnType, kColumnTypeInteger);
  EXPECT_EQ(r.columns[0].attnum, 1);
  EXPECT_NE(r.columns[0].tableOid, "0");
  EXPECT_EQ(r.columns[1].sqlTypeName, "TEXT");
  EXPECT_EQ(r.columns[1].attnum, 2);
  EXPECT_EQ(r.columns[1].tableOid, r.columns[0].tableOid);
  EXPECT_EQ(r.columns[2].attnum, 0);
  EXPECT_EQ(r.columns[2].tableOid, "0");
  for (const ColumnMetadata &c : r.columns) {
    EXPECT_FALSE(c.nullable);
  }
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0], (Row{Value(1), Value("one"), Value(1)}));
  EXPECT_EQ(r.results[1], (Row{Value(2), Value(), Value(1)}));
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->rowCount, 2);
  EXPECT_TRUE(r.message.empty());
  EXPECT_TRUE(r.statementType.empty());

  DBResult empty = run(*m, "SELECT id FROM " + table_ + " WHERE false");
  ASSERT_EQ(empty.resultCode, kRCOk);
  EXPECT_EQ(empty.columns.size(), 1u);
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(empty.stats->rowCount, 0);
}

// m is opened before the enum exists, so its type is reported as UNKNOWN with kColumnTypeOther,
// and the value still arrives as text.
TEST_F(PgManagerTest, TypesCreatedAfterConnectAreUnknown) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  const std::string type = table_ + "_mood";
  ASSERT_EQ(run(admin(), "DROP TYPE IF EXISTS " + type).resultCode, kRCOkExecution);
  ASSERT_EQ(run(admin(), "CREATE TYPE " + type + " AS ENUM ('sad', 'ok')").resultCode,
            kRCOkExecution);
  DBResult r = run(*m, "SELECT 'ok'::" + type);
  // The type is dropped before the checks, so a failed ASSERT cannot leave it behind for another
  // run.
  run(admin(), "DROP TYPE IF EXISTS " + type);
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(r.columns[0].sqlTypeName, "UNKNOWN");
  EXPECT_EQ(r.columns[0].columnType, kColumnTypeOther);
  EXPECT_EQ(r.results[0][0], Value("ok"));
}

// The session settings fix the text of dates, intervals, bytea and floats, and the encoding, so
// each value's format depends on these settings and not on the server's defaults.
TEST_F(PgManagerTest, SessionOutputFormatsArePinned) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  DBResult r = run(*m, "SELECT current_setting('DateStyle'), current_setting('IntervalStyle'), "
                       "current_setting('bytea_output'), current_setting('extra_float_digits'), "
                       "current_setting('client_encoding'), date '2024-01-02', "
                       "interval '1 day 02:03:04'");
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_THAT(r.results[0][0].asText(), StartsWith("ISO"));
  EXPECT_EQ(r.results[0][1], Value("postgres"));
  EXPECT_EQ(r.results[0][2], Value("hex"));
  EXPECT_EQ(r.results[0][3], Value("3"));
  EXPECT_EQ(r.results[0][4], Value("UTF8"));
  EXPECT_EQ(r.results[0][5], Value("2024-01-02"));
  EXPECT_EQ(r.results[0][6], Value("1 day 02:03:04"));
}

// A statement that returns no rows gives kRCOkExecution, the message "Execution succeeded." and
// the affected count; DDL counts 0. VACUUM cannot run inside a transaction block, so its success
// shows the statement is not wrapped in one. RETURNING turns a DELETE into a query that yields
// rows.
TEST_F(PgManagerTest, StatementsRunForTheirEffect) {
  createTable();
  auto m = mustOpen();
  ASSERT_TRUE(m);
  DBResult ins = run(*m, "INSERT INTO " + table_ + " VALUES (1, 'a'), (2, 'b')");
  ASSERT_EQ(ins.resultCode, kRCOkExecution) << ins.message;
  EXPECT_EQ(ins.message, "Execution succeeded.");
  EXPECT_EQ(ins.stats->rowCount, 2);
  EXPECT_TRUE(ins.columns.empty());

  DBResult upd = run(*m, "UPDATE " + table_ + " SET name = 'c'");
  EXPECT_EQ(upd.stats->rowCount, 2);
  DBResult ddl = run(*m, "CREATE INDEX ON " + table_ + " (name)");
  EXPECT_EQ(ddl.resultCode, kRCOkExecution) << ddl.message;
  EXPECT_EQ(ddl.stats->rowCount, 0);

  // Outside a transaction block, where nothing else can run it.
  DBResult vacuum = run(*m, "VACUUM " + table_);
  EXPECT_EQ(vacuum.resultCode, kRCOkExecution) << vacuum.message;

  DBResult returning = run(*m, "DELETE FROM " + table_ + " WHERE id = 1 RETURNING id");
  ASSERT_EQ(returning.resultCode, kRCOk) << returning.message;
  EXPECT_EQ(returning.results, (std::vector<Row>{{Value(1)}}));

  // id 2 still exists after the DELETE of id 1, so this insert breaks the primary key. The
  // server's error text ends with its SQLSTATE, no stats are attached, and the session stays
  // usable.
  DBResult bad = run(*m, "INSERT INTO " + table_ + " VALUES (2, 'dup')");
  EXPECT_EQ(bad.resultCode, kRCError);
  EXPECT_THAT(bad.message, StartsWith("ERROR: duplicate key value violates unique constraint"));
  EXPECT_THAT(bad.message, HasSubstr("(SQLSTATE 23505)"));
  EXPECT_TRUE(bad.errorCode.empty());
  EXPECT_FALSE(bad.stats);
  EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCOk);
}

// Values are sent as parameters, not spliced into the text, so quotes, semicolons and comments
// come back literally. An empty Value binds SQL NULL.
TEST_F(PgManagerTest, ArgumentsTravelAsServerSideParameters) {
  createTable();
  ASSERT_EQ(run(admin(), "INSERT INTO " + table_ + " VALUES (1, 'a')").resultCode, kRCOkExecution);
  auto m = mustOpen();
  ASSERT_TRUE(m);

  DBResult r = run(*m, "SELECT $1::int + 1, $2::text, $3::text IS NULL",
                   {Value("41"), Value("it's; -- not SQL"), Value()});
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(r.results[0], (Row{Value(42), Value("it's; -- not SQL"), Value(true)}));

  // A second statement after the parameterised one is never run.
  DBResult two = run(*m, "SELECT $1::text; DELETE FROM " + table_, {Value("x")});
  EXPECT_EQ(two.resultCode, kRCError);
  EXPECT_THAT(two.message, HasSubstr("cannot insert multiple commands into a prepared statement"));
  DBResult exec =
      run(*m, "UPDATE " + table_ + " SET name = $1; DELETE FROM " + table_, {Value("z")});
  EXPECT_EQ(exec.resultCode, kRCError);
  EXPECT_EQ(countRows(), 1);

  DBResult upd =
      run(*m, "UPDATE " + table_ + " SET name = $1 WHERE id = $2", {Value("b"), Value("1")});
  ASSERT_EQ(upd.resultCode, kRCOkExecution) << upd.message;
  EXPECT_EQ(upd.stats->rowCount, 1);

  // A NUL byte cannot be sent in a text parameter, so it is refused before the server is asked,
  // with the parameter's number in the message.
  DBResult nul = run(*m, "SELECT $1::text", {Value(std::string("a\0b", 3))});
  EXPECT_EQ(nul.resultCode, kRCError);
  EXPECT_EQ(nul.message, "parameter $1 contains a NUL character");
}

// An empty list succeeds with "Nothing to run". Every statement is checked before any is run, so a
// blank statement or a query anywhere refuses the whole list and leaves 0 rows. The refusal
// message shows the statement trimmed of surrounding white space.
TEST_F(PgManagerTest, ExecuteUpdatesIsAllOrNothing) {
  createTable();
  auto m = mustOpen();
  ASSERT_TRUE(m);
  const auto bgc = bg();

  DBResult none = m->ExecuteUpdates(bgc, {});
  EXPECT_EQ(none.resultCode, kRCOkExecution);
  EXPECT_EQ(none.message, "Nothing to run");

  struct Case {
    const char *name;
    std::vector<std::string> statements;
    std::string want;
  };
  const Case refused[] = {
      {"blank statement",
       {"INSERT INTO " + table_ + " VALUES (1, 'a')", "  \n\t "},
       "Empty sql statement"},
      {"query",
       {"INSERT INTO " + table_ + " VALUES (1, 'a')", "  SELECT 1 "},
       "Statement: SELECT 1 is a query; only DML/DDL executions allowed"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    DBResult r = m->ExecuteUpdates(bgc, c.statements);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(countRows(), 0);
  }

  // The duplicate key in the second insert undoes the first, so all the statements succeed
  // together or none do.
  DBResult failing = m->ExecuteUpdates(bgc, {"INSERT INTO " + table_ + " VALUES (1, 'a')",
                                             "INSERT INTO " + table_ + " VALUES (1, 'again')"});
  EXPECT_EQ(failing.resultCode, kRCError);
  EXPECT_THAT(failing.message, HasSubstr("(SQLSTATE 23505)"));
  EXPECT_EQ(countRows(), 0);

  DBResult ok = m->ExecuteUpdates(bgc, {" INSERT INTO " + table_ + " VALUES (1, 'a'), (2, 'b') ",
                                        "UPDATE " + table_ + " SET name = 'c' WHERE id = 1"});
  ASSERT_EQ(ok.resultCode, kRCOkExecution) << ok.message;
  EXPECT_EQ(ok.message, "Execution succeeded.");
  // The insert affects 2 rows and the update 1, and the counts add up to 3.
  EXPECT_EQ(ok.stats->rowCount, 3);
  EXPECT_EQ(countRows(), 2);
}

TEST_F(PgManagerTest, CopyIsRefusedAndTheConnectionStaysUsable) {
  createTable();
  auto m = mustOpen();
  ASSERT_TRUE(m);
  // Both COPY directions are refused, and the session still answers afterwards.
  DBResult in = run(*m, "COPY " + table_ + " FROM STDIN");
  EXPECT_EQ(in.resultCode, kRCError);
  EXPECT_THAT(in.message, HasSubstr("COPY FROM STDIN is not supported"));
  EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCOk);

  // The server begins streaming 100000 rows for COPY TO STDOUT. Checking that the next call
  // returns 2 shows its answer is not leftover COPY data.
  DBResult out = run(*m, "COPY (SELECT generate_series(1, 100000)) TO STDOUT");
  EXPECT_EQ(out.resultCode, kRCError);
  EXPECT_EQ(out.message, "COPY TO STDOUT is not supported");
  DBResult after = run(*m, "SELECT 2");
  ASSERT_EQ(after.resultCode, kRCOk) << after.message;
  EXPECT_EQ(after.results[0][0], Value(2));
}

// Close can be called twice and succeeds both times. Once closed, GetVersion returns an empty
// string, Execute fails, and no transaction can begin.
TEST_F(PgManagerTest, VersionCloseAndPlaceholders) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  EXPECT_THAT(m->GetVersion(bg()), ::testing::MatchesRegex("PostgreSQL [0-9]+\\.[0-9]+"));
  EXPECT_TRUE(m->IsConnected());
  EXPECT_TRUE(m->Close());
  EXPECT_FALSE(m->IsConnected());
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(m->GetVersion(bg()), "");
  EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCError);
  EXPECT_FALSE(m->BeginManagedTx(bg()).ok());
}

// The error for a wrong password must not contain the password. A context already cancelled fails
// the connect with "context canceled".
TEST_F(PgManagerTest, ConnectFailuresAreReturned) {
  auto wrong = open({.password = "not-the-password"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), HasSubstr("password authentication failed"));
  EXPECT_THAT(wrong.error().message(), ::testing::Not(HasSubstr("not-the-password")));

  auto cancelled = Context::WithCancel(bg());
  cancelled->Cancel();
  auto never = NewPostgresManager("x", host_, port_, db_, user_, SecretBytes(password_), false,
                                  SSLConfig{.mode = "disable"}, cancelled);
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().message(), "context canceled");
}

// libpq would take these from the environment for every keyword left unset.
TEST_F(PgManagerTest, PgEnvironmentVariablesChangeNothing) {
  const std::pair<const char *, const char *> vars[] = {
      {"PGHOSTADDR", "192.0.2.1"},
      {"PGSSLMODE", "verify-full"},
      {"PGOPTIONS", "-c DateStyle=German"},
      {"PGDATABASE", "no_such_db"},
      {"PGSSLROOTCERT", "/nonexistent"},
      {"PGCLIENTENCODING", "LATIN1"},
      {"PGTARGETSESSIONATTRS", "standby"},
      {"PGREQUIREPEER", "nobody"},
      {"PGAPPNAME", "env-app"},
      {"PGCONNECT_TIMEOUT", "1"},
  };
  for (const auto &[k, v] : vars) {
    ::setenv(k, v, 1);
  }
  // If any of these variables were honoured, the connect itself would most likely fail, for
  // example with the wrong database or an unmet session requirement.
  auto m = open();
  for (const auto &[k, v] : vars) {
    ::unsetenv(k);
  }
  ASSERT_TRUE(m.ok()) << m.error().message();
  DBResult r = run(**m, "SELECT current_database(), current_setting('DateStyle'), "
                        "current_setting('client_encoding'), current_setting('application_name')");
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(r.results[0][0], Value(db_));
  EXPECT_THAT(r.results[0][1].asText(), StartsWith("ISO"));
  EXPECT_EQ(r.results[0][2], Value("UTF8"));
  EXPECT_NE(r.results[0][3], Value("env-app"));
}

TEST_F(PgManagerTest, NoticesReachNeitherStandardOutputNorError) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // CaptureStdout and CaptureStderr catch anything written by the library or the manager while the
  // DO block raises its notice.
  DBResult r = run(*m, "DO $$ BEGIN RAISE NOTICE 'vex-notice-marker'; END $$");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.resultCode, kRCOkExecution) << r.message;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("vex-notice-marker")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("vex-notice-marker")));
}

// ---------------------------------------------------------------- cancellation

TEST_F(PgManagerTest, CancelEndsTheStatementWithTheServersError) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  // Each sleeping test uses a different duration, so its exact text matches no statement from
  // another test running in parallel when awaitActive searches pg_stat_activity.
  const std::string sleep = "SELECT pg_sleep(30)";
  auto ctx = Context::WithCancel(bg());
  DBResult r;
  std::thread call([&] { r = m->Execute(ctx, sleep, {}); });
  awaitActive(sleep);
  ctx->Cancel();
  call.join();
  EXPECT_EQ(r.resultCode, kRCError);
  EXPECT_EQ(r.message, "ERROR: canceling statement due to user request (SQLSTATE 57014)");

  DBResult next = run(*m, "SELECT 1");
  ASSERT_EQ(next.resultCode, kRCOk) << next.message;
  EXPECT_EQ(next.results[0][0], Value(1));
}

// Close from another thread ends the running statement with the server's cancel error and leaves
// the manager disconnected.
TEST_F(PgManagerTest, CloseCancelsARunningStatement) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  const std::string sleep = "SELECT pg_sleep(31)";
  DBResult r;
  std::thread call([&] { r = run(*m, sleep); });
  awaitActive(sleep);
  EXPECT_TRUE(m->Close());
  call.join();
  EXPECT_EQ(r.resultCode, kRCError);
  EXPECT_THAT(r.message, HasSubstr("(SQLSTATE 57014)"));
  EXPECT_FALSE(m->IsConnected());
}

// Keeps a server process stopped for as long as it lives: a server that
// takes no notice of a cancel request.
class StoppedProcess {
public:
  explicit StoppedProcess(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
  ~StoppedProcess() {
    if (stopped_) {
      ::kill(pid_, SIGCONT);
    }
  }
  bool stopped() const { return stopped_; }

private:
  pid_t pid_;
  bool stopped_;
};

// cancelGrace is how long the session waits after sending a cancel. The backend pid is read first
// so that the process can be stopped later, which makes the cancel go unanswered.
TEST_F(PgManagerTest, AStatementThatOutlivesTheGracePeriodCostsItsConnection) {
  auto settings = buildPostgresConfig(host_, port_, db_, user_, SSLConfig{.mode = "disable"});
  ASSERT_TRUE(settings.ok());
  settings->password = SecretBytes(password_);
  settings->cancelGrace = 300ms;
  auto pool = PgPool::New(std::move(*settings), nullptr);
  std::string pid;
  {
    auto lease = pool->Acquire(bg());
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    auto rows = lease->session().Query(bg(), "SELECT pg_backend_pid()");
    ASSERT_TRUE(rows.ok());
    // The lease ends at the close of this block, before the sleep is started on a new Acquire.
    pid = *rows->rows[0][0];
  }

  const std::string sleep = "SELECT pg_sleep(34)";
  auto ctx = Context::WithCancel(bg());
  std::optional<Error> failure;
  bool broken = false;
  std::thread call([&] {
    auto lease = pool->Acquire(ctx);
    ASSERT_TRUE(lease.ok());
    auto out = lease->session().Exec(ctx, sleep, PgProtocol::Extended, nullptr, nullptr);
    if (!out.ok()) {
      failure = out.error();
    }
    broken = lease->session().broken();
  });
  awaitActive(sleep);
  {
    // If the signal cannot be delivered, the statement is cancelled normally and the test skips.
    StoppedProcess server(static_cast<pid_t>(std::stol(pid)));
    if (!server.stopped()) {
      ctx->Cancel();
      call.join();
      GTEST_SKIP() << "cannot stop the server process " << pid;
    }
    // The stopped server never answers the cancel, so once the 300 ms grace has passed the call
    // must give up with "context canceled" and mark its session broken.
    ctx->Cancel();
    call.join();
  }
  // SIGCONT has already been sent when the block closed; terminating the backend stops it from
  // sleeping out its 34 seconds.
  run(admin(), "SELECT pg_terminate_backend($1::int)", {Value(pid)});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "context canceled");
  EXPECT_TRUE(broken);

  // The pool opens a new connection for the next call.
  auto lease = pool->Acquire(bg());
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  auto rows = lease->session().Query(bg(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // A different backend pid shows the broken connection was discarded and not handed out again.
  EXPECT_NE(*rows->rows[0][0], pid);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. Nothing ever
// calls accept, so the client connects and then waits for a reply that never comes, and only the
// 200 ms deadline can end the attempt.
TEST_F(PgManagerTest, AConnectToAServerThatNeverAnswersCanBeAbandoned) {
  // The kernel completes the handshake of a listening socket; nobody reads.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  auto m =
      NewPostgresManager("x", "127.0.0.1", ntohs(addr.sin_port), db_, user_, SecretBytes(password_),
                         false, SSLConfig{.mode = "disable"}, Context::WithTimeout(bg(), 200ms));
  ::close(fd);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "context deadline exceeded");
}

// ---------------------------------------------------------------- managed transactions

TEST_F(PgManagerTest, ManagedTransactionCommitAndRollback) {
  createTable();
  auto m = mustOpen();
  ASSERT_TRUE(m);

  auto tx = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  auto n = (*tx)->ExecStatement(bg(), "INSERT INTO " + table_ + " VALUES (1, 'a'), (2, 'b')");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto sum = (*tx)->ExecStatements(
      bg(), {"UPDATE " + table_ + " SET name = 'x'", "DELETE FROM " + table_ + " WHERE id = 2"});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 3);
  DBResult inside = (*tx)->QueryRows(bg(), "SELECT id, name FROM " + table_);
  ASSERT_EQ(inside.resultCode, kRCOk) << inside.message;
  EXPECT_EQ(inside.results, (std::vector<Row>{{Value(1), Value("x")}}));
  EXPECT_EQ(inside.columns[0].attnum, 1);
  EXPECT_EQ(countRows(), 0); // not yet visible elsewhere
  EXPECT_EQ((*tx)->State(), TxState::kOpen);
  ASSERT_TRUE((*tx)->Commit(bg()).ok());
  EXPECT_EQ(countRows(), 1);
  EXPECT_EQ((*tx)->Commit(bg()).error().message(), "tx is closed");

  auto tx2 = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx2.ok());
  ASSERT_TRUE((*tx2)->ExecStatement(bg(), "DELETE FROM " + table_).ok());
  ASSERT_TRUE((*tx2)->Rollback(bg()).ok());
  EXPECT_EQ(countRows(), 1);
  EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCOk);
}

// After a failed statement the server keeps the transaction in a failed state, so Commit reports
// that it rolled back and the first insert is gone as well.
TEST_F(PgManagerTest, CommitAfterAFailedStatementFails) {
  createTable();
  auto m = mustOpen();
  ASSERT_TRUE(m);
  auto tx = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->ExecStatement(bg(), "INSERT INTO " + table_ + " VALUES (1, 'a')").ok());
  auto bad = (*tx)->ExecStatement(bg(), "INSERT INTO " + table_ + " VALUES (1, 'dup')");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("(SQLSTATE 23505)"));
  // Failed, but still open until it is rolled back.
  EXPECT_EQ((*tx)->State(), TxState::kOpen);
  Status commit = (*tx)->Commit(bg());
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().message(), "commit unexpectedly resulted in rollback");
  EXPECT_EQ(countRows(), 0);
  EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCOk);
}

// A COMMIT sent as a statement ends the managed transaction. The state becomes kEndedByStatement,
// the first insert stays committed, and every later call on the transaction is refused.
TEST_F(PgManagerTest, AStatementThatEndsTheTransactionIsSeen) {
  createTable();
  auto m = mustOpen();
  ASSERT_TRUE(m);
  auto tx = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx.ok());
  auto done = (*tx)->ExecStatements(bg(), {"INSERT INTO " + table_ + " VALUES (1, 'a')", " COMMIT ",
                                           "INSERT INTO " + table_ + " VALUES (2, 'b')"});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "The transaction is no longer open: the statement COMMIT "
                                    "ended it, so the statements after it were not run.");
  EXPECT_EQ((*tx)->State(), TxState::kEndedByStatement);
  EXPECT_EQ(countRows(), 1);
  // Nothing more runs on it, as it would run outside any transaction.
  auto later = (*tx)->ExecStatement(bg(), "INSERT INTO " + table_ + " VALUES (3, 'c')");
  EXPECT_FALSE(later.ok());
  EXPECT_EQ((*tx)->QueryRows(bg(), "SELECT 1").resultCode, kRCError);
  EXPECT_FALSE((*tx)->Commit(bg()).ok());
  EXPECT_EQ(countRows(), 1);

  // A statement list goes on in a transaction of its own after one of its
  // statements ended the current one, so a later failure undoes only what
  // followed that point.
  struct ListCase {
    const char *name;
    std::vector<std::string> statements;
    RC wantCode;
    std::int64_t wantRows;
  };
  const std::string ins = "INSERT INTO " + table_ + " VALUES ";
  // wantRows is cumulative, starting from the 1 row above. The first case adds 4 and 5, giving 3.
  // The second commits 6, then 7 is undone by the duplicate, giving 4. The third rolls back 8 and
  // keeps 9, giving 5. The fourth adds 10 and 11, giving 7.
  const ListCase lists[] = {
      {"goes on after a COMMIT", {ins + "(4, 'd'); COMMIT", ins + "(5, 'e')"}, kRCOkExecution, 3},
      {"later failure keeps what was committed",
       {ins + "(6, 'f'); COMMIT", ins + "(7, 'g')", ins + "(7, 'again')"},
       kRCError,
       4},
      {"goes on after a ROLLBACK",
       {ins + "(8, 'h'); ROLLBACK", ins + "(9, 'i')"},
       kRCOkExecution,
       5},
      {"last statement ends it", {ins + "(10, 'j')", ins + "(11, 'k'); COMMIT"}, kRCOkExecution, 7},
  };
  for (const ListCase &c : lists) {
    SCOPED_TRACE(c.name);
    DBResult list = m->ExecuteUpdates(bg(), c.statements);
    EXPECT_EQ(list.resultCode, c.wantCode) << list.message;
    EXPECT_EQ(countRows(), c.wantRows);
    EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCOk);
  }
}

// After its backend is terminated, the next statement fails and the state becomes kAborted.
// Rollback still succeeds, and the manager's next call runs on a working connection.
TEST_F(PgManagerTest, ALostConnectionAbortsTheTransactionAndIsReopened) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  auto tx = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx.ok());
  DBResult pid = (*tx)->QueryRows(bg(), "SELECT pg_backend_pid()");
  ASSERT_EQ(pid.resultCode, kRCOk) << pid.message;
  DBResult kill = run(admin(), "SELECT pg_terminate_backend($1::int)",
                      {Value(std::to_string(pid.results[0][0].asInt()))});
  ASSERT_EQ(kill.resultCode, kRCOk) << kill.message;

  EXPECT_FALSE((*tx)->ExecStatement(bg(), "SELECT 1").ok());
  EXPECT_EQ((*tx)->State(), TxState::kAborted);
  EXPECT_TRUE((*tx)->Rollback(bg()).ok());
  DBResult again = run(*m, "SELECT 1");
  ASSERT_EQ(again.resultCode, kRCOk) << again.message;
  EXPECT_EQ(again.results[0][0], Value(1));
}

// While a managed transaction is open, other calls on the same manager wait. A cancelled waiter
// gets "context canceled" because its statement never reached the server. The 50 ms sleeps only
// give the threads time to start waiting; they do not guarantee it.
TEST_F(PgManagerTest, CallsWaitBehindAManagedTransactionUntilCancelled) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  auto tx = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx.ok());

  auto ctx = Context::WithCancel(bg());
  DBResult waiting;
  std::thread call([&] { waiting = m->Execute(ctx, "SELECT 1", {}); });
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  call.join();
  EXPECT_EQ(waiting.resultCode, kRCError);
  EXPECT_EQ(waiting.message, "context canceled");

  // A waiting call goes on once the transaction ends.
  DBResult after;
  std::thread later([&] { after = run(*m, "SELECT 2"); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*tx)->Rollback(bg()).ok());
  later.join();
  ASSERT_EQ(after.resultCode, kRCOk) << after.message;
  EXPECT_EQ(after.results[0][0], Value(2));
}

// The cancelled statement fails with the server's error, but the transaction stays kOpen; the
// caller must still end it with Rollback.
TEST_F(PgManagerTest, CancelInsideATransactionLeavesItToRollBack) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  auto tx = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx.ok());
  const std::string sleep = "SELECT pg_sleep(32)";
  auto ctx = Context::WithCancel(bg());
  DBResult r;
  std::thread call([&] { r = (*tx)->QueryRows(ctx, sleep); });
  awaitActive(sleep);
  ctx->Cancel();
  call.join();
  EXPECT_EQ(r.message, "ERROR: canceling statement due to user request (SQLSTATE 57014)");
  EXPECT_EQ((*tx)->State(), TxState::kOpen);
  EXPECT_TRUE((*tx)->Rollback(bg()).ok());
  EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCOk);
}

// Rollback gets 20 s, less than the 33-second sleep. A Rollback that only waited for the statement
// to finish would therefore time out, so its success shows it cancelled the statement.
TEST_F(PgManagerTest, RollbackCancelsARunningStatement) {
  auto m = mustOpen();
  ASSERT_TRUE(m);
  auto tx = m->BeginManagedTx(bg());
  ASSERT_TRUE(tx.ok());
  const std::string sleep = "SELECT pg_sleep(33)";
  DBResult r;
  std::thread call([&] { r = (*tx)->QueryRows(bg(), sleep); });
  awaitActive(sleep);
  EXPECT_TRUE((*tx)->Rollback(Context::WithTimeout(bg(), 20s)).ok());
  call.join();
  EXPECT_THAT(r.message, HasSubstr("(SQLSTATE 57014)"));
  EXPECT_EQ(run(*m, "SELECT 1").resultCode, kRCOk);
}

// The transaction object goes out of scope without a commit, so the insert is rolled back. The
// query through m also shows m is no longer held by that transaction.
TEST_F(PgManagerTest, ADroppedTransactionIsRolledBack) {
  createTable();
  auto m = mustOpen();
  ASSERT_TRUE(m);
  {
    auto tx = m->BeginManagedTx(bg());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->ExecStatement(bg(), "INSERT INTO " + table_ + " VALUES (1, 'a')").ok());
  }
  EXPECT_EQ(countRows(), 0);
  DBResult r = run(*m, "SELECT count(*) FROM " + table_);
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(r.results[0][0], Value(0));
}

// ---------------------------------------------------------------- read-only twin

TEST_F(PgManagerTest, ReadOnlyTwin) {
  createTable();
  auto twin = mustOpen({.readonly = true, .uuid = "pg-manager-test-ro"});
  ASSERT_TRUE(twin);

  // Refused before the server is asked: the table does not even exist.
  DBResult vacuum = run(*twin, "VACUUM no_such_table_anywhere");
  EXPECT_EQ(vacuum.resultCode, kRCError);
  EXPECT_EQ(vacuum.message, "read-only mode: write operations are not allowed");

  // A plain INSERT reaches the server and fails there with SQLSTATE 25006 because the transaction
  // is read-only.
  DBResult ins = run(*twin, "INSERT INTO " + table_ + " VALUES (1, 'a')");
  EXPECT_EQ(ins.resultCode, kRCError);
  EXPECT_EQ(ins.message,
            "ERROR: cannot execute INSERT in a read-only transaction (SQLSTATE 25006)");
  EXPECT_EQ(countRows(), 0);

  // A list runs by the simple protocol, where one statement could end the
  // twin's transaction for the next: refused before the server is asked.
  DBResult list = twin->ExecuteUpdates(bg(), {"INSERT INTO " + table_ + " VALUES (1, 'a')"});
  EXPECT_EQ(list.resultCode, kRCError);
  EXPECT_EQ(list.message, "read-only mode: write operations are not allowed");
  auto tx = twin->BeginManagedTx(bg());
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), "read-only mode: write operations are not allowed");

  // What the host's gate would stop first, the twin refuses on its own from
  // the plan: a change of data below the top, row locks.
  const std::pair<std::string, const char *> planned[] = {
      {"WITH d AS (DELETE FROM " + table_ + " RETURNING *) SELECT * FROM d",
       "read-only AI connection refuses DELETE: only reads run here"},
      {"SELECT * FROM " + table_ + " FOR UPDATE",
       "read-only AI connection refuses LockRows: only plain reads run here"},
  };
  for (const auto &[sql, refusal] : planned) {
    SCOPED_TRACE(sql);
    DBResult r = run(*twin, sql);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, refusal);
  }

  DBResult setting = run(*twin, "SHOW default_transaction_read_only");
  ASSERT_EQ(setting.resultCode, kRCOk) << setting.message;
  EXPECT_EQ(setting.results[0][0], Value("on"));
  EXPECT_EQ(run(*twin, "SELECT count(*) FROM " + table_).resultCode, kRCOk);
}

// ---------------------------------------------------------------- TLS

TEST_F(PgManagerTest, TlsModesAgainstBothPorts) {
  struct Case {
    const char *name;
    bool tlsPort;
    std::optional<SSLConfig> ssl;
    bool wantOk;
    bool wantTls = false;
    std::string host = "";
    std::string errorHas = "";
  };
  const Case cases[] = {
      {"no SSLConfig, plain port: TLS, then plain", false, std::nullopt, true},
      {"no SSLConfig, TLS port", true, std::nullopt, true, true},
      {"disable on the TLS-only port", true, SSLConfig{.mode = "disable"}, false, false, "",
       "no encryption"},
      {"allow falls back on the plain port", false, SSLConfig{.mode = "allow"}, true},
      {"prefer falls back on the plain port", false, SSLConfig{.mode = "prefer"}, true},
      {"prefer on the TLS port", true, SSLConfig{.mode = "prefer"}, true, true},
      {"require on the plain port", false, SSLConfig{.mode = "require"}, false, false, "",
       "server does not support SSL"},
      {"require checks no chain, even with a CA file", true,
       SSLConfig{.mode = "require", .rootCertPath = otherCa_}, true, true},
      {"required", true, SSLConfig{.mode = "required"}, true, true},
      {"verify-ca", true, SSLConfig{.mode = "verify-ca", .rootCertPath = ca_}, true, true},
      {"verify-ca with another CA", true, SSLConfig{.mode = "verify-ca", .rootCertPath = otherCa_},
       false, false, "", "certificate verify failed"},
      {"verify-full by address", true, SSLConfig{.mode = "verify-full", .rootCertPath = ca_}, true,
       true},
      {"verify-identity by name", true, SSLConfig{.mode = "verify-identity", .rootCertPath = ca_},
       true, true, "localhost"},
      {"verify-full with a client certificate", true,
       SSLConfig{.mode = "verify-full",
                 .rootCertPath = ca_,
                 .clientCertPath = clientCert_,
                 .clientKeyPath = clientKey_},
       true, true},
      {"a client certificate of another CA", true,
       SSLConfig{.mode = "verify-full",
                 .rootCertPath = ca_,
                 .clientCertPath = otherClientCert_,
                 .clientKeyPath = otherClientKey_},
       false},
      {"require with a missing CA file", true,
       SSLConfig{.mode = "require", .rootCertPath = "/nonexistent/ca.pem"}, false, false, "",
       "failed to read CA cert /nonexistent/ca.pem: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto m = open({.tlsPort = c.tlsPort, .ssl = c.ssl, .host = c.host});
    if (!c.wantOk) {
      ASSERT_FALSE(m.ok());
      // An empty errorHas matches any message, so the case with another CA's client certificate
      // only checks that the connect fails.
      EXPECT_THAT(m.error().message(), HasSubstr(c.errorHas));
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    DBResult r = run(**m, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    EXPECT_EQ(r.results[0][0], Value(c.wantTls));
    (*m)->Close();
  }
}

// Answers PostgreSQL's SSLRequest with "S" and completes one TLS handshake
// with the given certificate: all a client needs to check the certificate.
class FakeTlsServer {
public:
  FakeTlsServer(const std::string &cert, const std::string &key) {
    // The client hangs up as soon as it has refused the certificate; as in
    // the sidecar itself, a write after that must fail, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, cert, key] { serve(cert, key); });
  }
  // stop_ is read by serve between 100 ms polls, so without a client the thread ends within about
  // 100 ms; with a client, it ends once the client hangs up.
  ~FakeTlsServer() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listen_);
  }
  int port() const { return port_; }

private:
  void serve(const std::string &cert, const std::string &key) {
    pollfd p{listen_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 100) == 0) {
    }
    if (stop_) {
      return;
    }
    int fd = ::accept(listen_, nullptr, nullptr);
    // The client's SSLRequest is 8 bytes; MSG_WAITALL waits for all of them before "S" tells the
    // client to begin TLS.
    char request[8];
    if (fd < 0 || ::recv(fd, request, sizeof request, MSG_WAITALL) != 8 ||
        ::send(fd, "S", 1, 0) != 1) {
      ::close(fd);
      return;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // After the handshake the thread reads until the client closes the connection, so the client
    // always sees a complete handshake before judging the certificate.
    if (SSL_accept(ssl) == 1) {
      char buf[256];
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The certificate is signed by the trusted CA but names another host, so only the host-name check
// of verify-full can refuse it; the error names both hosts.
TEST_F(PgManagerTest, VerifyFullRefusesACertificateForAnotherHost) {
  FakeTlsServer server(otherHostCert_, otherHostKey_);
  auto m = NewPostgresManager("x", "127.0.0.1", server.port(), db_, user_, SecretBytes(password_),
                              false, SSLConfig{.mode = "verify-full", .rootCertPath = ca_});
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(), HasSubstr("server certificate for \"wrong-host.invalid\""));
  EXPECT_THAT(m.error().message(), HasSubstr("does not match host name \"127.0.0.1\""));
}

// ---------------------------------------------------------------- query log

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each manager writes to dblog.log in a folder named by its uuid under the log folder. The manager
// is destroyed at the end of the block, before the log is read and the folder removed.
TEST_F(PgManagerTest, StatementsReachTheQueryLog) {
  createTable();
  const std::string dir = testing::MakeTempDir("vex-pg-log-");
  const std::string uuid = "pg-log-" + table_;
  SetLogFolder(dir);
  {
    auto m = mustOpen({.uuid = uuid});
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->GetVersion(bg()).empty());
    run(*m, "INSERT INTO " + table_ + " VALUES (1, 'a')");
    run(*m, "SELECT id FROM " + table_);
    run(*m, "SELECT no_such_column FROM " + table_);
    auto tx = m->BeginManagedTx(bg());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->ExecStatement(bg(), "DELETE FROM " + table_).ok());
    ASSERT_TRUE((*tx)->Rollback(bg()).ok());
  }
  SetLogFolder("");
  const std::string log = readFile(dir + "/" + uuid + "/dblog.log");
  std::filesystem::remove_all(dir);

  EXPECT_THAT(log, HasSubstr("> INSERT INTO " + table_ + " VALUES (1, 'a')\n"));
  EXPECT_THAT(log, HasSubstr("] finished - affected 1 row\n"));
  EXPECT_THAT(log, HasSubstr("> SELECT id FROM " + table_ + "\n"));
  EXPECT_THAT(log, HasSubstr("] finished - returned 1 row\n"));
  EXPECT_THAT(log, HasSubstr("column \"no_such_column\" does not exist"));
  EXPECT_THAT(log, HasSubstr("> DELETE FROM " + table_ + "\n"));
  // Neither the engine's own reads nor transaction control.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("version()")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("pg_type")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("BEGIN")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("ROLLBACK")));
  // One outcome per statement: the query's rows line is written once.
  EXPECT_EQ(std::count(log.begin(), log.end(), '>'), 4);
}

// A twin whose login cannot take the narrower reading role says so in the
// log, once; one whose login can says nothing and reads as that role.
TEST_F(PgManagerTest, TwinTellsTheLogWhenItKeepsTheLoginsRights) {
  VEX_REQUIRE_ENV(superUser, "VEX_PG_SUPER_USER");
  VEX_REQUIRE_ENV(superPassword, "VEX_PG_SUPER_PASSWORD");
  const std::string dir = testing::MakeTempDir("vex-pg-twin-log-");
  SetLogFolder(dir);
  for (const bool super : {false, true}) {
    SCOPED_TRACE(super ? "superuser" : "plain login");
    const std::string base = std::string("pg-twin-log-") + (super ? "super" : "plain");
    OpenOptions o{.readonly = true, .uuid = base + "-ro"};
    if (super) {
      o.user = superUser;
      o.password = superPassword;
    }
    auto twin = mustOpen(o);
    ASSERT_TRUE(twin);
    DBResult who = run(*twin, "SELECT current_user");
    ASSERT_EQ(who.resultCode, kRCOk) << who.message;
    EXPECT_EQ(who.results[0][0], Value(super ? std::string("pg_read_all_data") : user_));
    const std::string log = readFile(dir + "/" + base + "/dblog.log");
    const std::string note = "[AI] read-only AI connection runs with the login's own rights";
    EXPECT_EQ(log.find(note) != std::string::npos, !super) << log;
  }
  SetLogFolder("");
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vex
