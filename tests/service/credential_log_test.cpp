// Credential statements in the forms the servers accept, each run against the
// real server through its engine, and the query log then searched for every
// secret they carried. Where the test login may not run a statement, the
// server's answer still shows that its parser took it: an access error, not a
// syntax error.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/service/mysql/mysql_manager.h"
#include "backend/service/postgres/postgres_manager.h"
#include "backend/service/query_log.h"
#include "support/test_env.h"

namespace vex {
namespace {

struct Statement {
  std::string sql;
  std::vector<std::string> secrets; // byte sequences that must not reach the log
  // Empty: the statement must succeed; else a text of the error it must
  // fail with, one the server gives only once its parser has taken the text.
  std::string refusal = {};
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each statement, then checks the log: no secret in it, and a
// credential mark on the start entry of each statement.
template <typename Manager>
void RunAndSearchLog(Manager &m, const std::string &dir, const std::string &uuid,
                     const std::vector<Statement> &statements, const std::string &syntaxError) {
  for (const Statement &s : statements) {
    SCOPED_TRACE(s.sql);
    DBResult r = m.Execute(Context::Background(), s.sql, {});
    if (s.refusal.empty()) {
      EXPECT_TRUE(r.resultCode == kRCOk || r.resultCode == kRCOkExecution) << r.message;
    } else {
      EXPECT_THAT(r.message, ::testing::HasSubstr(s.refusal));
    }
    EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr(syntaxError)));
  }
  const std::string log = ReadFile(dir + "/" + uuid + "/dblog.log");
  ASSERT_FALSE(log.empty());
  std::size_t marks = 0;
  for (std::size_t p = log.find("[CREDENTIAL-BEARING] \n> "); p != std::string::npos;
       p = log.find("[CREDENTIAL-BEARING] \n> ", p + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, statements.size()) << log;
  for (const Statement &s : statements) {
    for (const std::string &secret : s.secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
  }
}

class CredentialLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-cred-log-");
    SetLogFolder(dir_);
  }
  void TearDown() override {
    SetLogFolder("");
    std::filesystem::remove_all(dir_);
  }
  // Names of this process's own, so parallel runs never meet.
  static std::string Own(const std::string &name) {
    return name + "_" + std::to_string(::getpid());
  }
  std::string dir_;
};

TEST_F(CredentialLogTest, PostgresStatementsKeepEverySecretOutOfTheLog) {
  VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
  VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
  VEX_REQUIRE_ENV(db, "VEX_PG_DB");
  VEX_REQUIRE_ENV(user, "VEX_PG_SUPER_USER");
  VEX_REQUIRE_ENV(password, "VEX_PG_SUPER_PASSWORD");
  const std::string uuid = Own("cred-pg");
  auto m = NewPostgresManager(uuid, host, std::stoll(port), db, user, SecretBytes(password), false,
                              SSLConfig{.mode = "disable"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  const std::string role = Own("vex_cred_role");
  const std::string fdw = Own("vex_cred_fdw");
  const std::string srv = Own("vex_cred_srv");
  const std::string sub = Own("vex_cred_sub");
  // Fixtures outside the log folder's view: a second manager of their own.
  auto admin = NewPostgresManager(uuid + "-admin", host, std::stoll(port), db, user,
                                  SecretBytes(password), false, SSLConfig{.mode = "disable"});
  ASSERT_TRUE(admin.ok());
  auto fixture = [&](const std::string &sql) {
    DBResult r = (*admin)->Execute(Context::Background(), sql, {});
    EXPECT_TRUE(r.resultCode == kRCOkExecution || r.resultCode == kRCOk)
        << sql << ": " << r.message;
  };
  fixture("DROP SUBSCRIPTION IF EXISTS " + sub);
  fixture("DROP FOREIGN DATA WRAPPER IF EXISTS " + fdw + " CASCADE");
  fixture("DROP ROLE IF EXISTS " + role);
  fixture("CREATE ROLE " + role);
  fixture("CREATE FOREIGN DATA WRAPPER " + fdw);
  fixture("CREATE SERVER " + srv + " FOREIGN DATA WRAPPER " + fdw);

  const std::vector<Statement> statements = {
      {"ALTER ROLE " + role + " PASSWORD 'pgHeadSecret'\n'pgTailSecret'",
       {"pgHeadSecret", "pgTailSecret"}},
      {"ALTER ROLE " + role + " PASSWORD 'pgHead2' -- joined across a comment\n'pgTail2Secret'",
       {"pgHead2", "pgTail2Secret"}},
      {"ALTER ROLE " + role + " PASSWORD U&'pgUni\\0041Secret'", {"pgUni", "Secret'"}},
      {"ALTER ROLE " + role + " PASSWORD E'pgEsc\\'Secret'", {"pgEsc", "\\'Secret"}},
      {"ALTER ROLE " + role + " PASSWORD $tag$pgDollarSecret$tag$", {"pgDollarSecret"}},
      {"ALTER ROLE " + role + " PASSWORD\f'pgFormFeedSecret'", {"pgFormFeedSecret"}},
      {"ALTER ROLE " + role + " PASSWORD'pgTightSecret'", {"pgTightSecret"}},
      {"ALTER SERVER " + srv + " OPTIONS (ADD host 'h', ADD password 'pgServerSecret')",
       {"pgServerSecret"}},
      {"CREATE USER MAPPING FOR " + role + " SERVER " + srv +
           " OPTIONS (user 'u', password 'pgMappingSecret')",
       {"pgMappingSecret"}},
      {"ALTER USER MAPPING FOR " + role + " SERVER " + srv +
           " OPTIONS (SET password 'pgMapping2Secret')",
       {"pgMapping2Secret"}},
      {"CREATE SUBSCRIPTION " + sub +
           " CONNECTION 'host=127.0.0.1 password=pgSubSecret dbname=none' PUBLICATION p WITH "
           "(connect = false, enabled = false, create_slot = false, slot_name = NONE)",
       {"pgSubSecret"}},
      // dblink is not installed in the test database: the call is parsed and
      // then refused as an unknown function (42883).
      {"SELECT dblink_connect('c', 'dbname=none password = ''pg Dblink Secret''')",
       {"pg Dblink Secret", "Dblink"},
       "(SQLSTATE 42883)"},
      {"SELECT dblink_connect('postgresql://u:pgUriSecret@127.0.0.1/none')",
       {"pgUriSecret"},
       "(SQLSTATE 42883)"},
  };
  RunAndSearchLog(**m, dir_, uuid, statements, "42601");
  (*m)->Close();

  fixture("DROP SUBSCRIPTION IF EXISTS " + sub);
  fixture("DROP FOREIGN DATA WRAPPER IF EXISTS " + fdw + " CASCADE");
  fixture("DROP ROLE IF EXISTS " + role);
  (*admin)->Close();
}

TEST_F(CredentialLogTest, MySQLStatementsKeepEverySecretOutOfTheLog) {
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");
  VEX_REQUIRE_ENV(port, "VEX_MYSQL_PORT");
  VEX_REQUIRE_ENV(db, "VEX_MYSQL_DB");
  VEX_REQUIRE_ENV(user, "VEX_MYSQL_USER");
  VEX_REQUIRE_ENV(password, "VEX_MYSQL_PASSWORD");
  const std::string uuid = Own("cred-mysql");
  auto m = NewMySQLManager(uuid, host, std::stoll(port), db, user, SecretBytes(password), false,
                           std::nullopt);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The test login holds no global rights: each statement is refused for
  // want of them (error 1227 or 1044) once the parser has taken it, never
  // with the syntax error 1064. The user named does not exist.
  const std::string u = Own("vex_cred_user");
  const std::string kDenied = "Access denied";
  const std::vector<Statement> statements = {
      {"CREATE USER " + u + " IDENTIFIED BY\v'myVerticalTabSecret'",
       {"myVerticalTabSecret"},
       kDenied},
      {"CREATE USER " + u + " IDENTIFIED BY\f'myFormFeedSecret'", {"myFormFeedSecret"}, kDenied},
      {"CREATE USER " + u + " IDENTIFIED BY /*!'myExecSecret'*/", {"myExecSecret"}, kDenied},
      {"CREATE USER " + u + " IDENTIFIED BY /*M!100000 'myMariaExecSecret'*/",
       {"myMariaExecSecret"},
       kDenied},
      {"CREATE USER " + u +
           " IDENTIFIED VIA mysql_native_password USING "
           "'*0123456789ABCDEF0123456789ABCDEF01234567'",
       {"0123456789ABCDEF"},
       kDenied},
      {"CREATE USER " + u +
           " IDENTIFIED VIA ed25519 USING 'myEdHashSecret' OR "
           "mysql_native_password USING '*myNativeHashSecret'",
       {"myEdHashSecret", "myNativeHashSecret"},
       kDenied},
      {"CREATE USER " + u + " IDENTIFIED VIA ed25519 USING PASSWORD('myEdPlainSecret')",
       {"myEdPlainSecret"},
       kDenied},
      {"CREATE USER " + u + " IDENTIFIED WITH mysql_native_password AS '*myAsHashSecret'",
       {"myAsHashSecret"},
       kDenied},
      {"CREATE USER " + u + " IDENTIFIED BY PASSWORD '*myByPasswordHashSecret'",
       {"myByPasswordHashSecret"},
       kDenied},
      {"ALTER USER " + u + " IDENTIFIED BY 'myAlterSecret'", {"myAlterSecret"}, kDenied},
      {"SET PASSWORD FOR " + u + " = PASSWORD('mySetSecret')", {"mySetSecret"}, kDenied},
      {"CREATE SERVER " + Own("vex_cred_srv") +
           " FOREIGN DATA WRAPPER mysql OPTIONS (USER 'u', PASSWORD 'myServerSecret')",
       {"myServerSecret"},
       kDenied},
  };
  RunAndSearchLog(**m, dir_, uuid, statements, "1064");
  (*m)->Close();
}

} // namespace
} // namespace vex
