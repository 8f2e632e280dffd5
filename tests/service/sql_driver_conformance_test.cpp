// The rules every driver of the generic SQL layer keeps (the list at the top
// of backend/platform/sql/sql_driver.h), run against each driver through the
// pool. A new driver joins by one Engine type and one entry in Engines; what
// only one driver does stays in that driver's own tests.
//
// kSplitsText says whether the driver reads a text into statements itself
// (SQLite, DuckDB): it then runs statement lists in Exec, takes a blank text
// for no statement at all and refuses a query of several statements in its
// own words. The MySQL driver leaves that to the server, which runs one
// statement per call.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/context.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/service/duckdb/duckdb_driver.h"
#include "backend/service/mysql/mysql_driver.h"
#include "backend/service/sqlite/sqlite_driver.h"
#include "support/sql_pool_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

struct SqliteEngine {
  // How the engine's own text of a syntax error for "SELEC 1" begins, and
  // whether that is the whole text.
  static constexpr std::string_view kSyntaxError = "near \"SELEC\": syntax error";
  static constexpr bool kSyntaxErrorIsWhole = true;
  static constexpr bool kSplitsText = true;
  static std::shared_ptr<SqlPool> Open(const std::string &dir) {
    SqliteOptions o;
    o.path = dir + "/rules.db";
    return SqlPool::Open(std::make_shared<SqliteDriver>(o));
  }
};

struct DuckDBEngine {
  static constexpr std::string_view kSyntaxError =
      "Parser Error: syntax error at or near \"SELEC\"";
  static constexpr bool kSyntaxErrorIsWhole = false;
  static constexpr bool kSplitsText = true;
  static std::shared_ptr<SqlPool> Open(const std::string &dir) {
    DuckDBOptions o;
    o.path = dir + "/rules.duckdb";
    o.settings = {{"autoinstall_known_extensions", "false"},
                  {"autoload_known_extensions", "false"}};
    auto driver = DuckDBDriver::Open(o);
    EXPECT_TRUE(driver.ok()) << (driver.ok() ? "" : driver.error().message());
    return driver.ok() ? SqlPool::Open(*driver) : nullptr;
  }
};

struct MySQLEngine {
  static constexpr std::string_view kSyntaxError = "You have an error in your SQL syntax";
  static constexpr bool kSyntaxErrorIsWhole = false;
  static constexpr bool kSplitsText = false;
  // Null when the server's settings are missing (the test then skips, or
  // fails under CI=true).
  static std::shared_ptr<SqlPool> Open(const std::string &) {
    MySQLOptions o;
    auto host = testing::ServerEnv("VEX_MYSQL_HOST");
    auto port = testing::ServerEnv("VEX_MYSQL_PORT");
    auto user = testing::ServerEnv("VEX_MYSQL_USER");
    auto password = testing::ServerEnv("VEX_MYSQL_PASSWORD");
    auto db = testing::ServerEnv("VEX_MYSQL_DB");
    if (!host || !port || !user || !password || !db) {
      return nullptr;
    }
    o.host = *host;
    o.port = std::stoll(*port);
    o.user = *user;
    o.password = SecretBytes(*password);
    o.database = *db;
    return SqlPool::Open(std::make_shared<MySQLDriver>(std::move(o)));
  }
};

template <class Engine> class SqlDriverRules : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-rules-");
    pool_ = Engine::Open(dir_);
    if (!pool_) {
      VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");
      VEX_REQUIRE_ENV(password, "VEX_MYSQL_PASSWORD");
      FAIL() << "the engine did not open";
    }
    // A table of each test's own, so that tests against one server never race.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    table_ = "drv_rules_" + std::to_string(std::hash<std::string>{}(test) % 100000000);
    testing::MustExec(pool_, "DROP TABLE IF EXISTS " + table_);
    testing::MustExec(pool_, "CREATE TABLE " + table_ + " (x INT)");
  }
  void TearDown() override {
    if (pool_) {
      (void)pool_->Exec(bg, "DROP TABLE IF EXISTS " + table_);
      (void)pool_->Close();
    }
    std::filesystem::remove_all(dir_);
  }

  std::optional<Error> Failure(bool query, std::string_view sql, const std::vector<Value> &args) {
    if (query) {
      auto r = CollectRows(pool_->Query(bg, sql, args));
      return r.ok() ? std::nullopt : std::optional<Error>(r.error());
    }
    auto r = pool_->Exec(bg, sql, args);
    return r.ok() ? std::nullopt : std::optional<Error>(r.error());
  }

  std::string Count() { return "SELECT count(*) FROM " + table_; }

  std::string dir_;
  std::string table_;
  std::shared_ptr<SqlPool> pool_;
  ContextPtr bg = Context::Background();
};

using Engines = ::testing::Types<SqliteEngine, DuckDBEngine, MySQLEngine>;

class EngineNames {
public:
  template <class T> static std::string GetName(int) {
    if (std::is_same_v<T, SqliteEngine>) {
      return "sqlite";
    }
    if (std::is_same_v<T, DuckDBEngine>) {
      return "duckdb";
    }
    return "mysql";
  }
};

TYPED_TEST_SUITE(SqlDriverRules, Engines, EngineNames);

TYPED_TEST(SqlDriverRules, ArgumentCountMustEqualThePlaceholdersBeforeAnythingRuns) {
  const std::string insert = "INSERT INTO " + this->table_ + " VALUES (?)";
  struct Case {
    const char *name;
    bool query;
    std::string sql;
    std::vector<Value> args;
    const char *err;
    bool splitsOnly = false; // only where the driver reads the text itself
  };
  const Case cases[] = {
      {"query too few", true, "SELECT ?, ?", {Value(1)}, "expected 2 arguments, got 1"},
      {"query too many", true, "SELECT 1", {Value(1)}, "expected 0 arguments, got 1"},
      {"query none given", true, "SELECT ?", {}, "expected 1 arguments, got 0"},
      {"query of an insert, too many",
       true,
       insert,
       {Value(1), Value(2)},
       "expected 1 arguments, got 2"},
      {"exec none given", false, insert, {}, "expected 1 arguments, got 0"},
      {"exec too many", false, insert, {Value(1), Value(2)}, "expected 1 arguments, got 2"},
      {"query blank text with args",
       true,
       " -- nothing\n",
       {Value(1)},
       "expected 0 arguments, got 1",
       true},
      {"exec blank text with args",
       false,
       "  -- nothing",
       {Value(1)},
       "expected 0 arguments, got 1",
       true},
      {"exec args with two statements",
       false,
       insert + "; " + insert,
       {Value(1)},
       "arguments need a text of one statement",
       true},
  };
  for (const Case &c : cases) {
    if (c.splitsOnly && !TypeParam::kSplitsText) {
      continue;
    }
    SCOPED_TRACE(c.name);
    auto err = this->Failure(c.query, c.sql, c.args);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.err);
  }
  EXPECT_EQ(testing::One(this->pool_, this->Count()), Value(0));
}

TYPED_TEST(SqlDriverRules, QueryRunsExactlyOneStatement) {
  auto one = CollectRows(this->pool_->Query(this->bg, "SELECT 1"));
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->rows.size(), 1u);

  EXPECT_TRUE(
      this->Failure(true, "SELECT 1; INSERT INTO " + this->table_ + " VALUES (1)", {}).has_value());
  EXPECT_EQ(testing::One(this->pool_, this->Count()), Value(0));
  if (!TypeParam::kSplitsText) {
    return;
  }

  // What ends the one statement is not a second one.
  struct Case {
    const char *sql;
    bool several;
  };
  const Case cases[] = {
      {"SELECT 1;", false},
      {"SELECT 1;;  ", false},
      {"SELECT 1; -- done", false},
      {"SELECT 1; /* done */ ;", false},
      {"SELECT ';'", false},
      {"SELECT 1; SELECT 2", true},
      {"SELECT 1; DROP TABLE x", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = CollectRows(this->pool_->Query(this->bg, c.sql));
    EXPECT_EQ(!r.ok(), c.several);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "query holds several statements");
    }
  }
  // A text of no statement is a query without columns or rows.
  for (const char *blank : {"", " -- nothing"}) {
    SCOPED_TRACE(blank);
    auto empty = CollectRows(this->pool_->Query(this->bg, blank));
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_TRUE(empty->columns.empty());
    EXPECT_TRUE(empty->rows.empty());
  }
}

TYPED_TEST(SqlDriverRules, ExecRunsEveryStatementOfATextWithoutArguments) {
  const std::string t = this->table_;
  auto r = this->pool_->Exec(this->bg, "INSERT INTO " + t + " VALUES (7); INSERT INTO " + t +
                                           " VALUES (8), (9)");
  if (!TypeParam::kSplitsText) {
    // The server takes one statement per call and refuses the whole text.
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(testing::One(this->pool_, this->Count()), Value(0));
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->rowsAffected.has_value());
  EXPECT_EQ(*r->rowsAffected, 3);
  EXPECT_EQ(testing::One(this->pool_, this->Count()), Value(3));
}

TYPED_TEST(SqlDriverRules, ErrorsCarryTheEnginesOwnText) {
  for (bool query : {true, false}) {
    SCOPED_TRACE(query ? "query" : "exec");
    auto err = this->Failure(query, "SELEC 1", {});
    ASSERT_TRUE(err.has_value());
    if (TypeParam::kSyntaxErrorIsWhole) {
      EXPECT_EQ(err->message(), TypeParam::kSyntaxError);
    } else {
      EXPECT_EQ(err->message().rfind(TypeParam::kSyntaxError, 0), 0u) << err->message();
    }
  }
}

} // namespace
} // namespace vex
