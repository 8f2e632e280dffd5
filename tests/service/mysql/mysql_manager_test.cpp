/*
 * Covers the MySQL manager layer in two parts. Pure functions are checked with no server: type
 * classification, cell normalization, spotting statements that write outside tables, and turning
 * TLS mode words into driver options. Fixture tests open managers on live servers through
 * `NewMySQLManager`, with a per-test log folder and an id taken from the test's name; every
 * manager opened is closed in `TearDown`. They cover rendering, memory bounds, batches, read-only
 * twins, cancellation through KILL, managed transactions, versions and TLS choices, the last with
 * a fake TLS server in process.
 */
#include "backend/service/mysql/mysql_manager.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "backend/platform/result_memory.h"
#include "backend/service/query_log.h"
#include "backend/service/twin_limits.h"
#include "support/socket_testing.h"
#include "support/test_certs.h"
#include "support/test_env.h"

namespace vex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Copies the characters of `s` byte for byte into `Bytes`.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ------------------------------------------------------------ no server

TEST(ClassifyMySQLType, Names) {
  struct Case {
    const char *name;
    const char *want;
  };
  // Lookup ignores case ("unsigned tinyint"), but a bare or space-ended "UNSIGNED" and a name with
  // a length such as "VARCHAR(20)" fall to Other, as do unknown names.
  const Case cases[] = {
      {"INT", kColumnTypeInteger},
      {"UNSIGNED BIGINT", kColumnTypeInteger},
      {"unsigned tinyint", kColumnTypeInteger},
      {"YEAR", kColumnTypeInteger},
      {"UNSIGNED ", kColumnTypeOther},
      {"UNSIGNED", kColumnTypeOther},
      {"BOOL", kColumnTypeOther},
      {"", kColumnTypeOther},
      {"BIT", kColumnTypeBinary},
      {"VARBINARY", kColumnTypeBinary},
      {"varchar", kColumnTypeText},
      {"SET", kColumnTypeText},
      {"DECIMAL", kColumnTypeDecimal},
      {"DOUBLE PRECISION", kColumnTypeDecimal},
      {"DATE", kColumnTypeDate},
      {"TIME", kColumnTypeTime},
      {"TIMESTAMP", kColumnTypeDatetime},
      {"JSON", kColumnTypeJSON},
      {"ENUM", kColumnTypeEnum},
      {"MULTIPOLYGON", kColumnTypeGeometry},
      {"GEOMETRY", kColumnTypeGeometry},
      {"NULL", kColumnTypeOther},
      {"VARCHAR(20)", kColumnTypeOther},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyMySQLType(c.name), c.want);
  }
}

TEST(NormalizeMySQLRowValues, CellsByKind) {
  struct Case {
    const char *name;
    const char *typeName;
    Value in;
    Value want;
  };
  // Worked example: BIT bytes 0x02, 0xFF give eight binary digits per byte, "0000001011111111";
  // zero bytes give "". Geometry becomes "0x" plus lowercase hex. BLOB and VARCHAR stay text only
  // when the bytes are valid UTF-8, otherwise they become `Bytes`. JSON becomes text without a
  // UTF-8 check.
  const Case cases[] = {
      {"bit(10)", "BIT", Value(Bytes{0x02, 0xFF}), Value("0000001011111111")},
      {"bit as text", "BIT", Value(std::string("\x00\x01", 2)), Value("0000000000000001")},
      {"empty bit", "BIT", Value(Bytes{}), Value("")},
      {"geometry", "GEOMETRY", Value(Bytes{0x00, 0x01, 0xAB}), Value("0x0001ab")},
      {"blob utf8", "BLOB", Value(B("abc")), Value("abc")},
      {"blob binary", "BLOB", Value(Bytes{0xFF}), Value(Bytes{0xFF})},
      {"varchar valid", "VARCHAR", Value("héllo"), Value("héllo")},
      {"varchar invalid", "VARCHAR", Value(std::string("\xFF")), Value(Bytes{0xFF})},
      {"decimal", "DECIMAL", Value(B("12.500")), Value("12.500")},
      {"date as is", "DATE", Value(B("2024-01-02")), Value("2024-01-02")},
      {"json unchecked", "JSON", Value(Bytes{0xFF}), Value(std::string("\xFF"))},
      {"integer", "UNSIGNED BIGINT", Value(18446744073709551615ull),
       Value(18446744073709551615ull)},
      {"null", "BIT", Value(), Value()},
      {"float", "FLOAT", Value(1.5f), Value(1.5f)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A single column named "c" whose kind is found with `classifyMySQLType`, so normalization
    // depends on both the kind and the type name.
    std::vector<ColumnMetadata> cols = {
        {.name = "c", .columnType = classifyMySQLType(c.typeName), .sqlTypeName = c.typeName}};
    Row row = {c.in};
    normalizeMySQLRowValues(row, cols);
    EXPECT_EQ(row[0], c.want);
  }
}

TEST(MySQLWritesOutsideTables, Statements) {
  struct Case {
    const char *sql;
    bool want;
  };
  const Case cases[] = {
      {"SELECT 1", false},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", true},
      {"select a from t into dumpfile '/tmp/x'", true},
      {"SELECT 1 INTO @v", false},
      {"SELECT 'INTO OUTFILE' FROM t", false},
      {"SELECT `into`, outfile FROM t", false},
      {"SELECT 1 -- INTO OUTFILE '/tmp/x'", false},
      {"SELECT 1 # INTO OUTFILE '/tmp/x'", false},
      {"SELECT 1 /* INTO OUTFILE '/tmp/x' */", false},
      {"SELECT 1 --INTO OUTFILE '/tmp/x'", true}, // two minus signs, not a comment
      {"SELECT 1 /*!INTO OUTFILE '/tmp/x' */", true},
      {"SELECT 1 /*!50000 INTO OUTFILE '/tmp/x' */", true},
      {"SELECT 1 /*M!100000 INTO DUMPFILE '/tmp/x' */", true},
      {"SELECT 1 INTO/**/OUTFILE '/tmp/x'", true},
      {"SELECT 1 INTO /*!*/ OUTFILE '/tmp/x'", true},
      // With backslash escapes the string ends at the second quote; without,
      // at the first, and the rest is a statement.
      {"SELECT 'a\\' INTO OUTFILE '/tmp/x' -- '", true},
      {"SELECT \"a\\\" INTO OUTFILE '/tmp/x' -- \"", true},
      {"SELECT 'it''s' FROM t", false},
      {"PREPARE s FROM 'SELECT 1'", true},
      {"execute s", true},
      {"EXECUTE IMMEDIATE 'SELECT 1'", true},
      {"/* note */ PREPARE s FROM @q", true},
      {"SELECT prepare FROM t", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(mysqlWritesOutsideTables(c.sql), c.want);
  }
}

TEST(MySQLBaseConfig, TakesTheRequestAsItIs) {
  // Values are copied as given, with no check: port 0 stays 0 here, and only the driver's `Open`
  // rejects it; TLS defaults to disabled.
  MySQLOptions o = mysqlBaseConfig("::1", 0, "db1", "u", SecretBytes(std::string_view("pw")));
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.database, "db1");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.password.view(), "pw");
  EXPECT_EQ(o.tls.mode, MySQLTLSMode::kDisabled);
}

class MySQLTLSChoiceTest : public ::testing::Test {
protected:
  // Each test gets freshly generated CA, server and client files, including an encrypted client
  // key, in its own temporary directory.
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-mysql-tls-");
    files_ = testing::TestPKI::Generate().WriteFiles(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  testing::TestCertFiles files_;
};

TEST_F(MySQLTLSChoiceTest, ModeWords) {
  struct Case {
    const char *mode;
    MySQLTLSMode want;
    bool chain;
    bool host;
  };
  using M = MySQLTLSMode;
  // Mode words are matched exactly: "Disable" and "PREFERRED" are unknown and come out as
  // disabled, as does "". "allow" and "prefer" map to preferred. The verify words turn on the
  // chain check, and "verify-identity" or "verify-full" also the host check.
  const Case cases[] = {
      {"", M::kDisabled, false, false},
      {"disable", M::kDisabled, false, false},
      {"Disable", M::kDisabled, false, false},
      {"PREFERRED", M::kDisabled, false, false},
      {"preferred", M::kPreferred, false, false},
      {"prefer", M::kPreferred, false, false},
      {"allow", M::kPreferred, false, false},
      {"required", M::kRequired, false, false},
      {"require", M::kRequired, false, false},
      {"verify-ca", M::kRequired, true, false},
      {"verify-identity", M::kRequired, true, true},
      {"verify-full", M::kRequired, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    auto choice = mysqlTLSChoice(SSLConfig{.mode = c.mode}, "db.example");
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_EQ(choice->base.mode, c.want);
    EXPECT_EQ(choice->base.verifyChain, c.chain);
    EXPECT_EQ(choice->base.verifyHost, c.host);
    // A custom peer-chain callback is installed only for chain checking without the host check,
    // which in this list is "verify-ca".
    EXPECT_EQ(static_cast<bool>(choice->base.checkPeerChain), c.chain && !c.host);
    EXPECT_FALSE(choice->alternate);
  }
  // No SSL config at all means TLS disabled.
  auto none = mysqlTLSChoice(std::nullopt, "h");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->base.mode, M::kDisabled);
}

TEST_F(MySQLTLSChoiceTest, FilesOfTheVerifyingAndTheOtherModes) {
  // The verifying modes read and check every file; an error ends the set-up.
  auto ca = mysqlTLSChoice(SSLConfig{.mode = "verify-ca",
                                     .rootCertPath = files_.caCert,
                                     .clientCertPath = files_.clientCert,
                                     .clientKeyPath = files_.clientKey},
                           "h");
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  EXPECT_EQ(ca->base.caFile, files_.caCert);
  EXPECT_EQ(ca->base.certFile, files_.clientCert);
  EXPECT_EQ(ca->base.keyFile, files_.clientKey);

  // A missing CA file fails the whole choice, with a message that starts with the path.
  auto missing =
      mysqlTLSChoice(SSLConfig{.mode = "verify-identity", .rootCertPath = dir_ + "/none"}, "h");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("failed to read CA cert " + dir_ + "/none: ", 0), 0u);
  auto encrypted = mysqlTLSChoice(SSLConfig{.mode = "verify-full",
                                            .clientCertPath = files_.clientCert,
                                            .clientKeyPath = files_.encryptedClientKey},
                                  "h");
  ASSERT_FALSE(encrypted.ok());
  EXPECT_NE(encrypted.error().message().find("encrypted"), std::string::npos);

  // "preferred" and "required" never read the CA file, and a client pair
  // that does not load only means no alternate.
  struct Case {
    const char *name;
    SSLConfig ssl;
    bool alternate;
  };
  // The first case names a CA path that does not exist yet still succeeds, which shows these modes
  // do not read it. The client pair never goes into `base` and becomes the `alternate` only when
  // both files load and match.
  const Case cases[] = {
      {"required, pair", {"required", dir_ + "/none", files_.clientCert, files_.clientKey}, true},
      {"preferred, pair", {"preferred", "", files_.clientCert, files_.clientKey}, true},
      {"preferred, certificate only", {"preferred", "", files_.clientCert, ""}, false},
      {"required, encrypted key",
       {"required", "", files_.clientCert, files_.encryptedClientKey},
       false},
      {"required, pair that does not match",
       {"required", "", files_.serverCert, files_.clientKey},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = mysqlTLSChoice(c.ssl, "h");
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_TRUE(choice->base.certFile.empty());
    ASSERT_EQ(choice->alternate.has_value(), c.alternate);
    if (c.alternate) {
      EXPECT_EQ(choice->alternate->mode, choice->base.mode);
      EXPECT_EQ(choice->alternate->certFile, c.ssl.clientCertPath);
      EXPECT_EQ(choice->alternate->keyFile, c.ssl.clientKeyPath);
    }
  }
}

// ------------------------------------------------------------ servers

struct Server {
  // Connection settings read from the environment, kept as text; ports are parsed where used.
  std::string host, port, tlsPort, user, password, db;
};

// Builds `s` from six environment variables through `VEX_REQUIRE_ENV`.
#define REQUIRE_MYSQL(s)                                                                           \
  VEX_REQUIRE_ENV(host_, "VEX_MYSQL_HOST");                                                        \
  VEX_REQUIRE_ENV(port_, "VEX_MYSQL_PORT");                                                        \
  VEX_REQUIRE_ENV(tlsPort_, "VEX_MYSQL_TLS_PORT");                                                 \
  VEX_REQUIRE_ENV(user_, "VEX_MYSQL_USER");                                                        \
  VEX_REQUIRE_ENV(password_, "VEX_MYSQL_PASSWORD");                                                \
  VEX_REQUIRE_ENV(db_, "VEX_MYSQL_DB");                                                            \
  const Server s { host_, port_, tlsPort_, user_, password_, db_ }

class MySQLManagerTest : public ::testing::Test {
protected:
  // The log folder goes under the temp directory and the id comes from the test name, so each
  // test's log is at `logs/<id>/dblog.log` and tests do not share one.
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-mysql-manager-");
    SetLogFolder(dir_ + "/logs");
    uuid_ = std::string("my-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Closes every manager before the folder it logs into is removed.
  void TearDown() override {
    for (auto &m : open_) {
      m->Close();
    }
    SetLogFolder("");
    fs::remove_all(dir_);
  }

  // Read-only managers get the "-ro" suffix on their id; a port given here overrides `s.port`, for
  // example to reach the TLS port. A failed open is recorded as a test failure and yields null.
  std::shared_ptr<MySQLManager> Open(const Server &s, bool readonly = false,
                                     std::optional<SSLConfig> ssl = std::nullopt,
                                     const std::string &port = {}) {
    auto m = NewMySQLManager(readonly ? uuid_ + "-ro" : uuid_, s.host,
                             std::stoll(port.empty() ? s.port : port), s.db, s.user,
                             SecretBytes(s.password), readonly, ssl);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) {
      return nullptr;
    }
    open_.push_back(*m);
    return *m;
  }

  static DBResult Run(const std::shared_ptr<MySQLManager> &m, const std::string &sql,
                      const std::vector<Value> &args = {}) {
    return m->Execute(Context::Background(), sql, args);
  }
  static void MustRun(const std::shared_ptr<MySQLManager> &m, const std::string &sql) {
    DBResult r = Run(m, sql);
    ASSERT_NE(r.resultCode, kRCError) << sql << ": " << r.message;
  }

  // Reads the main manager's log only; managers opened under other ids log elsewhere.
  std::string LogText() const {
    std::ifstream in(dir_ + "/logs/" + uuid_ + "/dblog.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until the server shows a statement of ours waiting on a lock.
  static void AwaitLockWait(const std::shared_ptr<MySQLManager> &m, const std::string &marker) {
    // Polls up to 500 times at 10 ms, about 5 s; the `NOT LIKE` clause keeps this own lookup,
    // which also contains the marker, from matching itself.
    for (int i = 0; i < 500; ++i) {
      DBResult r = Run(m, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                          "'%" +
                              marker + "%' AND INFO NOT LIKE '%PROCESSLIST%'");
      if (r.resultCode == kRCOk && !r.results.empty() && r.results[0][0] != Value(0)) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the statement never started";
  }

  std::string dir_;
  std::string uuid_;
  std::vector<std::shared_ptr<MySQLManager>> open_;
};

TEST_F(MySQLManagerTest, ExecuteRendersValuesAndLogs) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsConnected());
  MustRun(m, "DROP TABLE IF EXISTS mgr_values");
  MustRun(m, "CREATE TABLE mgr_values (id INT PRIMARY KEY, b BIT(10), ub BIGINT UNSIGNED, "
             "g GEOMETRY, e ENUM('a','b'), st SET('x','y'), d DECIMAL(10,3), dt DATETIME(3), "
             "tm TIME, da DATE, bl BLOB, tx TEXT, j JSON, u UUID)");
  // Row 2 is mostly NULL, with an empty SET and a BLOB that is valid UTF-8, to check what
  // normalization does with each.
  DBResult ins =
      Run(m, "INSERT INTO mgr_values VALUES (1, b'1011111111', 18446744073709551615, "
             "ST_GeomFromText('POINT(1 2)'), 'b', 'x,y', 12.5, '2024-01-02 03:04:05.5', "
             "'-01:02:03', '2024-01-02', x'ff', 'abc', '{\"a\": 1}', "
             "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'), "
             "(2, NULL, 0, NULL, NULL, '', NULL, NULL, NULL, NULL, 'abc', NULL, NULL, NULL)");
  ASSERT_EQ(ins.resultCode, kRCOkExecution) << ins.message;
  EXPECT_EQ(ins.message, "Execution succeeded.");
  ASSERT_TRUE(ins.stats);
  EXPECT_EQ(ins.stats->rowCount, 2);

  // The empty argument list runs the text protocol and the one with an argument the prepared path;
  // both must render the same values.
  for (const auto &args : {std::vector<Value>{}, std::vector<Value>{Value(0)}}) {
    SCOPED_TRACE(args.empty() ? "text protocol" : "prepared");
    DBResult r = Run(m,
                     args.empty() ? "SELECT * FROM mgr_values ORDER BY id"
                                  : "SELECT * FROM mgr_values WHERE id > ? ORDER BY id",
                     args);
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->rowCount, 2);
    ASSERT_EQ(r.results.size(), 2u);
    struct Want {
      const char *name, *sqlTypeName, *columnType;
      Value first;
    };
    // The geometry cell is 25 bytes as 50 hex digits behind "0x"; BIT and BLOB render the same way
    // as in `normalizeMySQLRowValues`.
    const std::vector<Want> want = {
        {"id", "INT", kColumnTypeInteger, Value(1)},
        {"b", "BIT", kColumnTypeBinary, Value("0000001011111111")},
        {"ub", "UNSIGNED BIGINT", kColumnTypeInteger, Value(18446744073709551615ull)},
        {"g", "GEOMETRY", kColumnTypeGeometry,
         Value("0x000000000101000000000000000000f03f0000000000000040")},
        {"e", "ENUM", kColumnTypeEnum, Value("b")},
        {"st", "SET", kColumnTypeText, Value("x,y")},
        {"d", "DECIMAL", kColumnTypeDecimal, Value("12.500")},
        {"dt", "DATETIME", kColumnTypeDatetime, Value("2024-01-02 03:04:05.500")},
        {"tm", "TIME", kColumnTypeTime, Value("-01:02:03")},
        {"da", "DATE", kColumnTypeDate, Value("2024-01-02")},
        {"bl", "BLOB", kColumnTypeBinary, Value(Bytes{0xFF})},
        // MariaDB keeps JSON as LONGTEXT and UUID as text.
        {"tx", "TEXT", kColumnTypeText, Value("abc")},
        {"j", "TEXT", kColumnTypeText, Value("{\"a\": 1}")},
        {"u", "CHAR", kColumnTypeText, Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
    };
    ASSERT_EQ(r.columns.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(r.columns[i].name, want[i].name);
      EXPECT_EQ(r.columns[i].sqlTypeName, want[i].sqlTypeName);
      EXPECT_EQ(r.columns[i].columnType, want[i].columnType);
      EXPECT_EQ(r.columns[i].nullable, i != 0);
      EXPECT_FALSE(r.columns[i].attnum);
      EXPECT_EQ(r.results[0][i], want[i].first);
    }
    // A BLOB that is valid UTF-8 travels as text; NULL stays null.
    EXPECT_EQ(r.results[1][10], Value("abc"));
    EXPECT_EQ(r.results[1][1], Value());
    EXPECT_EQ(r.results[1][5], Value(""));
  }

  DBResult bad = Run(m, "SELECT * FROM mgr_missing");
  EXPECT_EQ(bad.resultCode, kRCError);
  // The server's own error text is passed through as the message.
  EXPECT_EQ(bad.message, "Table '" + s.db + ".mgr_missing' doesn't exist");
  DBResult none = Run(m, "SELECT * FROM mgr_values WHERE id < 0");
  EXPECT_EQ(none.resultCode, kRCOk);
  EXPECT_EQ(none.results.size(), 0u);
  // An empty result still carries all 14 column descriptions.
  EXPECT_EQ(none.columns.size(), 14u);

  const std::string log = LogText();
  EXPECT_NE(log.find("SELECT * FROM mgr_missing"), std::string::npos);
  EXPECT_NE(log.find("doesn't exist"), std::string::npos);
  // Nothing the manager sends of its own reaches the log.
  EXPECT_EQ(log.find("KILL"), std::string::npos);
  EXPECT_EQ(log.find("CONNECTION_ID"), std::string::npos);
}

// A result past the memory bound fails and frees its rows; the pooled
// connection that was reading it serves the next call.
TEST_F(MySQLManagerTest, ResultPastTheMemoryBoundFails) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  // 5000 rows with a 50-character string each come to over 250,000 bytes of strings alone, far
  // past the 64 KiB limit set below.
  const std::string many = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE "
                           "x < 5000) SELECT x, REPEAT('x', 50) FROM n";
  SetResultMemoryLimit(64 * 1024);
  DBResult big = Run(m, many);
  DBResult small = Run(m, "SELECT 1");
  // The limit is reset before any check, so a failing expectation cannot leave it set for later
  // tests.
  SetResultMemoryLimit(0);
  EXPECT_EQ(big.resultCode, kRCError);
  EXPECT_EQ(big.message.rfind("result too large", 0), 0u) << big.message;
  EXPECT_TRUE(big.results.empty());
  EXPECT_EQ(small.resultCode, kRCOk) << small.message;
}

TEST_F(MySQLManagerTest, ExecuteUpdatesIsAllOrNothing) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  MustRun(m, "DROP TABLE IF EXISTS mgr_updates");
  MustRun(m, "CREATE TABLE mgr_updates (a INT PRIMARY KEY)");
  // The batch runs as one unit; `rowCount` sums the rows of every statement, here 1 + 1.
  DBResult ok = m->ExecuteUpdates(Context::Background(), {"INSERT INTO mgr_updates VALUES (1)",
                                                          "INSERT INTO mgr_updates VALUES (2)"});
  ASSERT_EQ(ok.resultCode, kRCOkExecution) << ok.message;
  EXPECT_EQ(ok.stats->rowCount, 2);
  DBResult fail = m->ExecuteUpdates(Context::Background(), {"INSERT INTO mgr_updates VALUES (3)",
                                                            "INSERT INTO mgr_updates VALUES (1)"});
  EXPECT_EQ(fail.resultCode, kRCError);
  EXPECT_NE(fail.message.find("Duplicate entry"), std::string::npos) << fail.message;
  // The count stays at 2, so the row 3 inserted before the duplicate key error was rolled back
  // along with the failed insert.
  EXPECT_EQ(Run(m, "SELECT COUNT(*) FROM mgr_updates").results[0][0], Value(2));
}

TEST_F(MySQLManagerTest, AutocommitOffDoesNotSwallowLaterStatements) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  MustRun(m, "DROP TABLE IF EXISTS mgr_autocommit");
  MustRun(m, "CREATE TABLE mgr_autocommit (a INT) ENGINE=InnoDB");
  // The session that turned autocommit off is not handed out again, so the
  // INSERT after it runs, and stays, on a session that commits it.
  MustRun(m, "SET autocommit = 0");
  MustRun(m, "INSERT INTO mgr_autocommit VALUES (1)");
  EXPECT_EQ(Run(m, "SELECT COUNT(*) FROM mgr_autocommit").results[0][0], Value(1));
}

TEST_F(MySQLManagerTest, ReadOnlyTwin) {
  REQUIRE_MYSQL(s);
  auto rw = Open(s);
  ASSERT_TRUE(rw);
  MustRun(rw, "DROP TABLE IF EXISTS mgr_ro");
  MustRun(rw, "CREATE TABLE mgr_ro (a INT)");
  MustRun(rw, "INSERT INTO mgr_ro VALUES (1)");
  MustRun(rw, "DROP FUNCTION IF EXISTS mgr_ro_write");
  MustRun(rw, "CREATE FUNCTION mgr_ro_write() RETURNS INT MODIFIES SQL DATA "
              "BEGIN INSERT INTO mgr_ro VALUES (9); RETURN 1; END");
  auto ro = Open(s, true);
  ASSERT_TRUE(ro);
  // The twin's pool; its stats before and after show whether refused statements reached for a
  // connection.
  auto pool = ro->conn();
  const SqlPoolStats before = pool->Stats();
  const std::string outfile = dir_ + "/out.txt";
  struct Case {
    const char *name;
    std::string sql;
  };
  // Each of these is refused by the manager with one fixed message, the SET included because it
  // would turn the session writable.
  const Case refused[] = {
      {"update", "UPDATE mgr_ro SET a = 2"},
      {"into outfile", "SELECT * FROM mgr_ro INTO OUTFILE '" + outfile + "'"},
      {"into dumpfile", "SELECT a FROM mgr_ro INTO DUMPFILE '" + outfile + "'"},
      {"prepare", "PREPARE s FROM 'SELECT 1'"},
      {"set", "SET SESSION TRANSACTION READ WRITE"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    DBResult r = Run(ro, c.sql);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, "read-only mode: write operations are not allowed");
  }
  // Refused before a connection was even taken, and before the log.
  const SqlPoolStats after = pool->Stats();
  EXPECT_EQ(after.open, before.open);
  EXPECT_EQ(after.waits, before.waits);
  for (const Case &c : refused) {
    EXPECT_EQ(LogText().find(c.sql), std::string::npos) << c.sql;
  }
  // The refused OUTFILE was never sent, so no file could have been written.
  EXPECT_FALSE(fs::exists(outfile));
  // The writable manager sends the same statement to the server, which has
  // its own reasons to refuse it here.
  DBResult server = Run(rw, "SELECT * FROM mgr_ro INTO OUTFILE '" + outfile + "'");
  EXPECT_EQ(server.resultCode, kRCError);
  EXPECT_NE(server.message, "read-only mode: write operations are not allowed");

  DBResult read = Run(ro, "SELECT a, @@session.tx_read_only FROM mgr_ro");
  ASSERT_EQ(read.resultCode, kRCOk) << read.message;
  // `tx_read_only` returns 1, showing that the twin's session itself is read-only and not only
  // guarded by the statement check.
  EXPECT_EQ(read.results, (std::vector<Row>{{Value(1), Value(1)}}));
  // A stored function that declares it writes is refused by the twin; one
  // that writes all the same is stopped by the read-only transaction.
  DBResult sneaky = Run(ro, "SELECT mgr_ro_write()");
  EXPECT_EQ(sneaky.resultCode, kRCError);
  EXPECT_NE(sneaky.message.find("the function mgr_ro_write"), std::string::npos) << sneaky.message;
  MustRun(rw, "DROP FUNCTION IF EXISTS mgr_ro_liar");
  MustRun(rw, "CREATE FUNCTION mgr_ro_liar() RETURNS INT READS SQL DATA "
              "BEGIN INSERT INTO mgr_ro VALUES (9); RETURN 1; END");
  DBResult liar = Run(ro, "SELECT mgr_ro_liar()");
  EXPECT_EQ(liar.resultCode, kRCError);
  EXPECT_NE(liar.message.find("READ ONLY"), std::string::npos) << liar.message;
  EXPECT_EQ(Run(rw, "SELECT COUNT(*) FROM mgr_ro").results[0][0], Value(1));

  DBResult list = ro->ExecuteUpdates(Context::Background(), {});
  EXPECT_EQ(list.resultCode, kRCError);
  EXPECT_EQ(list.message, "read-only mode: write operations are not allowed");

  // A twin holds no transaction open; a plain read-only source's is read-only.
  auto noTx = ro->BeginManagedTx(Context::Background());
  ASSERT_FALSE(noTx.ok());
  EXPECT_EQ(noTx.error().message(), "read-only mode: write operations are not allowed");
  // Also read-only, but its id does not end in "-ro" as the twin's does; that id is the only
  // difference between the two calls, and it lets a transaction open.
  auto plain = NewMySQLManager(uuid_ + "-readonly", s.host, std::stoll(s.port), s.db, s.user,
                               SecretBytes(s.password), true, std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  open_.push_back(*plain);
  auto tx = (*plain)->BeginManagedTx(Context::Background());
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  // The transaction opened by the read-only manager is itself read-only, so the INSERT fails.
  auto n = (*tx)->ExecStatement(Context::Background(), "INSERT INTO mgr_ro VALUES (5)");
  EXPECT_FALSE(n.ok());
  EXPECT_TRUE((*tx)->Rollback(Context::Background()).ok());
}

// More statements at once than a twin's pool holds wait their turn: the
// server, asked from outside, never sees more connections of the twin than
// the pool's size, and every statement runs. A statement past the twin's time
// limit is stopped by the server.
TEST_F(MySQLManagerTest, TwinBounds) {
  REQUIRE_MYSQL(s);
  auto rw = Open(s);
  ASSERT_TRUE(rw);
  // A separate database per process, so the PROCESSLIST count below sees only sessions whose
  // default database is this one.
  const std::string db = "vex_test_bounds_" + std::to_string(::getpid());
  MustRun(rw, "DROP DATABASE IF EXISTS " + db);
  MustRun(rw, "CREATE DATABASE " + db);
  MustRun(rw, "CREATE FUNCTION " + db + ".nap(s DOUBLE) RETURNS INT NO SQL RETURN SLEEP(s)");
  // Opens a read-only manager on the new database, ended in "-ro" as above, and registers it so
  // `TearDown` closes it.
  auto twinOn = [&](const std::string &uuid) {
    auto m = NewMySQLManager(uuid, s.host, std::stoll(s.port), db, s.user, SecretBytes(s.password),
                             true, std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (m.ok()) {
      open_.push_back(*m);
    }
    return m.ok() ? *m : nullptr;
  };
  auto twin = twinOn(uuid_ + "-ro");
  ASSERT_TRUE(twin);

  // Twice the pool size, each napping 0.4 s, so half must wait for a free connection.
  constexpr int kRequests = 2 * twin_limits::kPoolSize;
  std::atomic<int> done{0};
  std::vector<DBResult> results(kRequests);
  std::vector<std::thread> agents;
  for (int i = 0; i < kRequests; ++i) {
    agents.emplace_back([&, i] {
      results[i] = Run(twin, "SELECT nap(0.4)");
      ++done;
    });
  }
  // Polled every 20 ms from the writable manager, whose own session uses the main database and so
  // is not counted.
  int most = 0;
  while (done < kRequests) {
    DBResult n =
        Run(rw, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db + "'");
    ASSERT_EQ(n.resultCode, kRCOk) << n.message;
    most = std::max(most, static_cast<int>(n.results[0][0].asInt()));
    std::this_thread::sleep_for(20ms);
  }
  for (auto &a : agents) {
    a.join();
  }
  for (const DBResult &r : results) {
    EXPECT_EQ(r.resultCode, kRCOk) << r.message;
  }
  EXPECT_LE(most, twin_limits::kPoolSize);
  // At least two at once shows the statements did run side by side and were not serialized.
  EXPECT_GE(most, 2);
  EXPECT_LE(twin->conn()->Stats().open, twin_limits::kPoolSize);

  // Sessions opened from now on stop a statement after 1.5 s: well past what
  // the twin's own catalogue lookup takes on a loaded machine, well short of
  // the nap.
  mysqlSetTwinStatementTimeoutForTests(1500ms);
  auto limited = twinOn(uuid_ + "-x-ro");
  ASSERT_TRUE(limited);
  for (int round = 0; round < 2; ++round) { // also after the session's reset
    DBResult slow = Run(limited, "SELECT nap(30)");
    EXPECT_EQ(slow.resultCode, kRCError);
    EXPECT_NE(slow.message.find("max_statement_time"), std::string::npos) << slow.message;
  }
  // Restored before the last check, so the next twin sessions and other tests get the normal
  // limit.
  mysqlSetTwinStatementTimeoutForTests(twin_limits::kStatementTimeout);
  EXPECT_EQ(Run(limited, "SELECT nap(0)").resultCode, kRCOk);
  MustRun(rw, "DROP DATABASE " + db);
}

TEST_F(MySQLManagerTest, CancelKillsTheStatementAndKeepsTheConnection) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  MustRun(m, "DROP TABLE IF EXISTS mgr_lock");
  MustRun(m, "CREATE TABLE mgr_lock (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  MustRun(m, "INSERT INTO mgr_lock VALUES (1, 0)");
  // `holder` keeps the row lock held by an uncommitted UPDATE, so the statements below block until
  // they are cancelled.
  auto holder = m->BeginManagedTx(Context::Background());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->ExecStatement(Context::Background(), "UPDATE mgr_lock SET v = 1").ok());

  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // The cancel waits until the server shows the marked statement waiting, so the kill hits a
    // running statement and not one still being sent.
    AwaitLockWait(m, "mgr_lock_waiter");
    ctx->Cancel();
  });
  DBResult blocked =
      m->Execute(ctx, "SELECT /* mgr_lock_waiter */ v FROM mgr_lock WHERE id = 1 FOR UPDATE", {});
  canceller.join();
  EXPECT_EQ(blocked.resultCode, kRCError);
  EXPECT_EQ(blocked.message, "Query execution was interrupted");

  // The connection went back to the pool and its next statement runs.
  auto pool = m->conn();
  // Because KILL QUERY stopped only the statement, the connection was kept and reused.
  EXPECT_EQ(pool->Stats().discarded, 0);
  DBResult next = Run(m, "SELECT 1");
  EXPECT_EQ(next.resultCode, kRCOk) << next.message;

  // The same inside a managed transaction: the statement stops, the
  // transaction stays open and commits.
  auto other = m->BeginManagedTx(Context::Background());
  ASSERT_TRUE(other.ok());
  auto ctx2 = Context::WithCancel(Context::Background());
  std::thread canceller2([&] {
    AwaitLockWait(m, "mgr_lock_tx_waiter");
    ctx2->Cancel();
  });
  auto n = (*other)->ExecStatement(ctx2, "UPDATE /* mgr_lock_tx_waiter */ mgr_lock SET v = 2");
  canceller2.join();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "Query execution was interrupted");
  // The cancelled statement leaves the transaction open, and it can still commit once `holder` has
  // rolled back and freed the lock.
  EXPECT_EQ((*other)->State(), TxState::kOpen);
  EXPECT_TRUE((*holder)->Rollback(Context::Background()).ok());
  EXPECT_TRUE((*other)->Commit(Context::Background()).ok());
  EXPECT_EQ(pool->Stats().discarded, 0);
}

TEST_F(MySQLManagerTest, CancelWithoutAWayToKillDiscardsTheConnection) {
  REQUIRE_MYSQL(s);
  VEX_REQUIRE_ENV(limitedUser, "VEX_MYSQL_LIMITED_USER");
  VEX_REQUIRE_ENV(limitedPassword, "VEX_MYSQL_LIMITED_PASSWORD");
  Server limited = s;
  limited.user = limitedUser;
  limited.password = limitedPassword;
  auto m = Open(limited);
  ASSERT_TRUE(m);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  // The one connection the user may hold runs the statement, so the kill
  // cannot get a connection of its own.
  DBResult r = m->Execute(ctx, "SELECT SLEEP(2)", {});
  canceller.join();
  EXPECT_EQ(r.resultCode, kRCError);
  EXPECT_EQ(r.message, "Query execution was interrupted");
  EXPECT_EQ(m->conn()->Stats().discarded, 1);

  // The server ends the discarded session only when its SLEEP does; until
  // then the user's one connection is taken, and the next run of this test
  // would find it so.
  m->Close();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto probe = NewMySQLManager("probe", limited.host, std::stoll(limited.port), limited.db,
                                 limited.user, SecretBytes(limited.password), false, std::nullopt);
    if (probe.ok() &&
        (*probe)->Execute(Context::Background(), "SELECT 1", {}).resultCode == kRCOk) {
      (*probe)->Close();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(MySQLManagerTest, KillMachinery) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  auto pool = m->conn();
  // A second connection held idle only so its server thread id can serve as a kill target that is
  // running nothing.
  auto idle = pool->Conn(Context::Background());
  ASSERT_TRUE(idle.ok());
  std::uint64_t idleID = 0;
  ASSERT_TRUE(idle->Raw(Context::Background(),
                        [&](SqlDriverConn &c) {
                          idleID = dynamic_cast<MySQLConn &>(c).ServerThreadID();
                          return OkStatus();
                        })
                  .ok());

  struct Case {
    const char *name;
    std::uint64_t killTarget;
  };
  // A KILL QUERY that fails ends the statement's context at once; one that
  // hits a connection with nothing to stop ends it when the budget is spent.
  const Case cases[] = {
      {"kill fails", 4000000000u},
      {"kill hits another connection", idleID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = pool->Conn(Context::Background());
    ASSERT_TRUE(conn.ok());
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx->Cancel();
    });
    const SqlPoolStats before = pool->Stats();
    // 300 ms is the kill budget: the two cases differ in how the KILL QUERY ends, but both end
    // with an error and one more discarded connection.
    auto rs = runMySQLKillable<Result<SqlResultSet>>(
        ctx, pool, c.killTarget,
        [&](const ContextPtr &w) { return CollectRows(conn->Query(w, "SELECT SLEEP(20)")); },
        300ms);
    canceller.join();
    conn->Close();
    ASSERT_FALSE(rs.ok());
    EXPECT_EQ(rs.error().message(), "Query execution was interrupted");
    EXPECT_EQ(pool->Stats().discarded, before.discarded + 1);
  }

  // An ended context runs the work on it as it is; a live one that stays
  // live sends nothing.
  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  ContextPtr seen;
  // A context that has already ended is passed to the work unchanged, with no wrapper made.
  mysqlRunKillable(done, pool, idleID, [&](const ContextPtr &w) { seen = w; });
  EXPECT_EQ(seen.get(), done.get());
  auto marked = Context::WithMark(Context::Background(), "introspection_query");
  // A live context is wrapped in a new one that keeps its marks and is not done; since it is never
  // cancelled, no kill is sent.
  mysqlRunKillable(marked, pool, idleID, [&](const ContextPtr &w) {
    EXPECT_NE(w.get(), marked.get());
    EXPECT_TRUE(w->HasMark("introspection_query"));
    EXPECT_FALSE(w->Done());
  });
}

TEST_F(MySQLManagerTest, ManagedTransaction) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  MustRun(m, "DROP TABLE IF EXISTS mgr_tx");
  MustRun(m, "CREATE TABLE mgr_tx (id INT PRIMARY KEY, b BIT(4)) ENGINE=InnoDB");
  auto tx = m->BeginManagedTx(Context::Background());
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  // The empty string in the middle is skipped; the count of 2 is the sum of rows changed by the
  // two INSERTs.
  auto n =
      (*tx)->ExecStatements(Context::Background(), {"INSERT INTO mgr_tx VALUES (1, b'0101')", "",
                                                    "INSERT INTO mgr_tx VALUES (2, NULL)"});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  DBResult rows = (*tx)->QueryRows(Context::Background(), "SELECT id, b FROM mgr_tx ORDER BY id");
  ASSERT_EQ(rows.resultCode, kRCOk) << rows.message;
  EXPECT_EQ(rows.columns[1].columnType, kColumnTypeBinary);
  // BIT(4) b'0101' still renders as eight digits, one whole byte.
  EXPECT_EQ(rows.results, (std::vector<Row>{{Value(1), Value("00000101")}, {Value(2), Value()}}));
  DBResult bad = (*tx)->QueryRows(Context::Background(), "SELECT nope FROM mgr_tx");
  EXPECT_EQ(bad.resultCode, kRCError);
  // A failed statement inside the transaction is logged like one run through `Execute`.
  EXPECT_NE(LogText().find("Unknown column 'nope'"), std::string::npos);
  // Uncommitted, so another connection sees nothing yet.
  EXPECT_EQ(Run(m, "SELECT COUNT(*) FROM mgr_tx").results[0][0], Value(0));
  ASSERT_TRUE((*tx)->Commit(Context::Background()).ok());
  EXPECT_EQ(Run(m, "SELECT COUNT(*) FROM mgr_tx").results[0][0], Value(2));

  // A COMMIT typed as a statement ends the transaction, which then says so.
  auto typed = m->BeginManagedTx(Context::Background());
  ASSERT_TRUE(typed.ok());
  ASSERT_TRUE((*typed)->ExecStatement(Context::Background(), "DELETE FROM mgr_tx").ok());
  ASSERT_TRUE((*typed)->ExecStatement(Context::Background(), "COMMIT").ok());
  // The manager sees the typed COMMIT, marks the transaction as ended by statement and refuses
  // further statements; `Rollback` after that still succeeds.
  EXPECT_EQ((*typed)->State(), TxState::kEndedByStatement);
  EXPECT_FALSE((*typed)->ExecStatement(Context::Background(), "DELETE FROM mgr_tx").ok());
  EXPECT_TRUE((*typed)->Rollback(Context::Background()).ok());
}

TEST_F(MySQLManagerTest, VersionAndClose) {
  REQUIRE_MYSQL(s);
  auto m = Open(s);
  ASSERT_TRUE(m);
  const std::string version = m->GetVersion(Context::Background());
  // The manager puts "MySQL " before the server's version text.
  EXPECT_EQ(version.rfind("MySQL 10.11.", 0), 0u) << version;
  // A second `Close` also returns true, and after it the manager reports no version and fails
  // every statement.
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE(m->Close());
  EXPECT_FALSE(m->IsConnected());
  EXPECT_EQ(m->GetVersion(Context::Background()), "");
  EXPECT_EQ(Run(m, "SELECT 1").resultCode, kRCError);

  // A server that went away: no version, no error.
  MySQLOptions o = mysqlBaseConfig("127.0.0.1", 1, "", "nobody", SecretBytes());
  MySQLManager gone(SqlPool::Open(std::make_shared<MySQLDriver>(o)), "gone", false, "");
  EXPECT_EQ(gone.GetVersion(Context::Background()), "");
}

// A server that greets with TLS, shakes hands with the certificate it is
// given and then waits for the client's login, which it reports.
class FakeTLSServer {
public:
  // Loads the given certificate chain and key, then starts listening and serving as `FakeServer`
  // does, accepting one connection.
  FakeTLSServer(const std::string &cert, const std::string &key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = testing::ListenLoopback(4, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // `LoginReceived` may already have joined the thread, so the join here checks that it is still
  // joinable.
  ~FakeTLSServer() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Joins the serving thread, so the flag is final when read; it can be called only once.
  bool LoginReceived() {
    thread_.join();
    return loginReceived_;
  }

private:
  // The same greeting layout as the driver test's `Greeting`, with the TLS bit always set; only
  // the low length byte is written because the body stays under 256 bytes.
  static std::string Greeting() {
    std::string p = "\x0a"
                    "5.7.99-fake";
    p += '\0';
    p += std::string("\x07\x00\x00\x00", 4);
    p += "abcdefgh";
    p += '\0';
    const unsigned caps = 0x0001 | 0x0004 | 0x0200 | 0x0800 | 0x8000 | 0x2000;
    p += static_cast<char>(caps & 0xFF);
    p += static_cast<char>(caps >> 8);
    p += '\x2d';
    p += std::string("\x02\x00\x08\x00", 4);
    p += '\x15';
    p += std::string(10, '\0');
    p += "ijklmnopqrst";
    p += '\0';
    p += "mysql_native_password";
    p += '\0';
    std::string h(4, '\0');
    h[0] = static_cast<char>(p.size());
    return h + p;
  }

  // Reads exactly the 36-byte TLS request, then runs the TLS handshake; if the client breaks off
  // first, the flag stays false.
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) {
      return;
    }
    const int c = ::accept(fd_, nullptr, nullptr);
    const std::string greeting = Greeting();
    [[maybe_unused]] auto sent = ::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    char request[36];
    std::size_t got = 0;
    while (got < sizeof request) {
      ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char buf[512];
      // Any bytes read over TLS count as the login, since the client sends nothing else after the
      // handshake.
      loginReceived_ = SSL_read(ssl, buf, sizeof buf) > 0;
    }
    // Clears the OpenSSL error queue on this thread, so a failed handshake here leaves no queued
    // error behind.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX *ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  bool loginReceived_ = false;
  std::thread thread_;
};

TEST_F(MySQLManagerTest, ModeWordsAgainstThePlainAndTheTLSServer) {
  REQUIRE_MYSQL(s);
  VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");
  VEX_REQUIRE_ENV(otherCa, "VEX_TLS_OTHER_CA");
  struct Case {
    const char *name;
    bool tlsServer;
    std::string host;
    SSLConfig ssl;
    bool ok;
  };
  // "TLS: none" failing shows the TLS server refuses plain logins. Every failure against the plain
  // server gives the one "SSL is required" message checked below.
  const std::vector<Case> cases = {
      {"plain: none", false, s.host, {""}, true},
      {"plain: disable", false, s.host, {"disable"}, true},
      {"plain: preferred", false, s.host, {"preferred"}, true},
      {"plain: Disable is another word", false, s.host, {"Disable"}, true},
      {"plain: required", false, s.host, {"required"}, false},
      {"plain: require", false, s.host, {"require"}, false},
      {"plain: verify-ca", false, s.host, {"verify-ca", ca}, false},
      {"plain: verify-full", false, s.host, {"verify-full", ca}, false},
      {"TLS: none", true, s.host, {""}, false},
      {"TLS: preferred", true, s.host, {"preferred"}, true},
      {"TLS: allow", true, s.host, {"allow"}, true},
      {"TLS: required", true, s.host, {"required"}, true},
      {"TLS: require", true, s.host, {"require"}, true},
      {"TLS: verify-ca", true, s.host, {"verify-ca", ca}, true},
      {"TLS: verify-ca, other CA", true, s.host, {"verify-ca", otherCa}, false},
      {"TLS: verify-ca, system roots", true, s.host, {"verify-ca"}, false},
      {"TLS: verify-identity, 127.0.0.1", true, "127.0.0.1", {"verify-identity", ca}, true},
      {"TLS: verify-identity, localhost", true, "localhost", {"verify-identity", ca}, true},
      {"TLS: verify-full", true, "localhost", {"verify-full", ca}, true},
      {"TLS: verify-identity, other CA", true, "localhost", {"verify-identity", otherCa}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Server target = s;
    target.host = c.host;
    auto m = NewMySQLManager(uuid_, target.host, std::stoll(c.tlsServer ? s.tlsPort : s.port), s.db,
                             s.user, SecretBytes(s.password), false, c.ssl);
    ASSERT_EQ(m.ok(), c.ok) << (m.ok() ? "connected" : m.error().message());
    if (!m.ok()) {
      if (!c.tlsServer) {
        EXPECT_EQ(m.error().message(),
                  "TLS/SSL error: SSL is required, but the server does not support it");
      }
      continue;
    }
    DBResult r = (*m)->Execute(Context::Background(),
                               "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                               "WHERE VARIABLE_NAME = 'Ssl_cipher'",
                               {});
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    // The session's `Ssl_cipher` is empty exactly when the plain port was used.
    EXPECT_EQ(r.results[0][0] == Value(""), !c.tlsServer);
    (*m)->Close();
  }
}

TEST_F(MySQLManagerTest, HostNameCheckOnlyInVerifyIdentity) {
  VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");
  VEX_REQUIRE_ENV(cert, "VEX_TLS_OTHER_HOST_CERT");
  VEX_REQUIRE_ENV(key, "VEX_TLS_OTHER_HOST_KEY");
  {
    // The fake presents a certificate from the right CA but issued for another host;
    // verify-identity must refuse it before any login goes out.
    FakeTLSServer wrongHost(cert, key);
    // Against the fake every connect fails in the end, so only `LoginReceived` tells the two modes
    // apart.
    auto m = NewMySQLManager(uuid_, "127.0.0.1", wrongHost.port(), "", "u",
                             SecretBytes(std::string_view("p")), false,
                             SSLConfig{.mode = "verify-identity", .rootCertPath = ca});
    ASSERT_FALSE(m.ok());
    EXPECT_FALSE(wrongHost.LoginReceived()) << m.error().message();
  }
  {
    // The chain is good, so the handshake goes through and the login is sent.
    FakeTLSServer wrongHost(cert, key);
    auto m = NewMySQLManager(uuid_, "127.0.0.1", wrongHost.port(), "", "u",
                             SecretBytes(std::string_view("p")), false,
                             SSLConfig{.mode = "verify-ca", .rootCertPath = ca});
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(wrongHost.LoginReceived()) << m.error().message();
  }
}

TEST_F(MySQLManagerTest, ClientPairFirstThenWithout) {
  REQUIRE_MYSQL(s);
  VEX_REQUIRE_ENV(clientCert, "VEX_TLS_CLIENT_CERT");
  VEX_REQUIRE_ENV(clientKey, "VEX_TLS_CLIENT_KEY");
  VEX_REQUIRE_ENV(otherCert, "VEX_TLS_OTHER_CLIENT_CERT");
  VEX_REQUIRE_ENV(otherKey, "VEX_TLS_OTHER_CLIENT_KEY");
  const std::int64_t port = std::stoll(s.tlsPort);
  auto connect = [&](const std::string &password, SSLConfig ssl) {
    return NewMySQLManager(uuid_, s.host, port, s.db, s.user, SecretBytes(password), false, ssl);
  };
  // The client pair is tried first; if the server refuses it, the manager retries without it.
  auto good = connect(s.password, {"required", "", clientCert, clientKey});
  ASSERT_TRUE(good.ok()) << good.error().message();
  (*good)->Close();
  // The server refuses a certificate of another authority; the base without
  // one gets in.
  auto refused = connect(s.password, {"required", "", otherCert, otherKey});
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  (*refused)->Close();
  // Both fail: the first attempt's error is the one reported.
  auto both = connect("wrong-password", {"required", "", otherCert, otherKey});
  ASSERT_FALSE(both.ok());
  auto plainError = connect("wrong-password", {"required"});
  ASSERT_FALSE(plainError.ok());
  EXPECT_NE(both.error().message(), plainError.error().message());
  // "preferred" with a certificate but no key gives no alternate and connects with the base
  // settings.
  auto half = connect(s.password, {"preferred", "", clientCert, ""});
  ASSERT_TRUE(half.ok()) << half.error().message();
  (*half)->Close();
}

} // namespace
} // namespace vex
