#include <gtest/gtest.h>

#include <string>

#include "backend/service/mysql/mysql_manager.h"

namespace vex {
namespace {

struct Case {
  const char *sql;
  const char *refused; // a part of the refusal; nullptr: the text passes
};

// Every SQL mode's reading of quotes and backslashes is tried, so a name
// that any of them reads as code is refused.
TEST(MySQLTwinGuard, RefusesWhatATwinMustNotReach) {
  const Case cases[] = {
      {"SELECT 'x' INTO /*!999999 w */ DUMPFILE '/tmp/x'", "versioned comments"},
      {"/*M!100000 SELECT 1 */ SELECT 2", "versioned comments"},
      {"SELECT 1 /*!50000 , LOAD_FILE('/etc/passwd') */", "versioned comments"},
      {"SELECT LOAD_FILE('/etc/passwd')", "LOAD_FILE: it reads the server's files"},
      {"select load_file /* c */ ('/etc/passwd')", "LOAD_FILE"},
      {"SELECT `load_file`('/etc/passwd')", "LOAD_FILE"},
      {"SELECT GET_LOCK('a', 0)", "GET_LOCK: its locks outlive the statement"},
      {"SELECT is_used_lock('a'), release_all_locks()", "IS_USED_LOCK"},
      {"SELECT * FROM mysql.global_priv", "the mysql schema: it holds the server's credentials"},
      {"SELECT * FROM `MySQL` . `user`", "the mysql schema"},
      {"SELECT * FROM mysql/**/.user", "the mysql schema"},
      {"SELECT * FROM performance_schema.events_statements_history", "performance_schema"},
      {"SELECT * FROM sys.x$session", "the sys schema"},
      {"SELECT * FROM information_schema.PROCESSLIST", "PROCESSLIST"},
      {"SHOW GRANTS", "SHOW GRANTS: it reveals credentials"},
      {"show grants for current_user()", "SHOW GRANTS"},
      {"SHOW CREATE USER root", "SHOW CREATE USER"},
      {"SHOW FULL PROCESSLIST", "SHOW PROCESSLIST"},
      {"SHOW ENGINE INNODB STATUS", "SHOW ENGINE"},
      {"SHOW BINLOG EVENTS", "SHOW BINLOG"},
      // A string under the default mode, a name under ANSI_QUOTES.
      {R"(SELECT * FROM "mysql"."user")", "the mysql schema"},
      // Without backslash escapes the string ends at the second quote.
      {R"(SELECT 'a\', LOAD_FILE('/etc/passwd') -- ')", "LOAD_FILE"},
      {R"(SELECT "a\", GET_LOCK('x', 1) -- ")", "GET_LOCK"},
      // Inside strings and comments, or part of a longer name: no refusal.
      {"SELECT 'LOAD_FILE(x)', 'mysql.user' -- GET_LOCK('a', 0)\n", nullptr},
      {"SELECT 1 # SHOW GRANTS\n", nullptr},
      {"SELECT my_load_file, grants, user FROM t WHERE mysql = 1", nullptr},
      {"SHOW TABLES", nullptr},
      {"SHOW COLUMNS FROM grants", nullptr},
      {"WITH r AS (SELECT id, ROW_NUMBER() OVER (ORDER BY id) n FROM t) SELECT * FROM r", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = mysqlTwinRefusal(c.sql, "shop");
    if (c.refused == nullptr) {
      EXPECT_FALSE(r.has_value()) << *r;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_NE(r->find(c.refused), std::string::npos) << *r;
      EXPECT_EQ(r->rfind("read-only AI connection refuses ", 0), 0u) << *r;
    }
  }
}

TEST(MySQLTwinGuard, RefusesASystemSchemaAsTheTwinsDatabase) {
  for (const char *db : {"mysql", "MYSQL", "performance_schema", "sys"}) {
    SCOPED_TRACE(db);
    auto r = mysqlTwinRefusal("SELECT * FROM user", db);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->find("schema as its database"), std::string::npos) << *r;
  }
  EXPECT_FALSE(mysqlTwinRefusal("SELECT * FROM user", "").has_value());
}

} // namespace
} // namespace vex
