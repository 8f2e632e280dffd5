// The rules every driver of the generic SQL layer keeps (the list at the top
// of backend/platform/sql/sql_driver.h), run against each driver through the
// pool. A new driver joins by one Engine type and one entry in Engines; what
// only one driver does stays in that driver's own tests.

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
  // How the engine's own text of a syntax error for "SELEC 1" begins.
  static constexpr std::string_view kSyntaxError = "near \"SELEC\": syntax error";
  static std::shared_ptr<SqlPool> Open(const std::string &dir) {
    SqliteOptions o;
    o.path = dir + "/rules.db";
    return SqlPool::Open(std::make_shared<SqliteDriver>(o));
  }
};

struct DuckDBEngine {
  static constexpr std::string_view kSyntaxError =
      "Parser Error: syntax error at or near \"SELEC\"";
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
  struct Case {
    const char *name;
    bool query;
    std::string sql;
    std::vector<Value> args;
    const char *err;
  };
  const Case cases[] = {
      {"query too few", true, "SELECT ?, ?", {Value(1)}, "expected 2 arguments, got 1"},
      {"query too many", true, "SELECT 1", {Value(1)}, "expected 0 arguments, got 1"},
      {"query none given", true, "SELECT ?", {}, "expected 1 arguments, got 0"},
      {"exec none given",
       false,
       "INSERT INTO " + this->table_ + " VALUES (?)",
       {},
       "expected 1 arguments, got 0"},
      {"exec too many",
       false,
       "INSERT INTO " + this->table_ + " VALUES (?)",
       {Value(1), Value(2)},
       "expected 1 arguments, got 2"},
  };
  for (const Case &c : cases) {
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
}

TYPED_TEST(SqlDriverRules, ErrorsCarryTheEnginesOwnText) {
  for (bool query : {true, false}) {
    SCOPED_TRACE(query ? "query" : "exec");
    auto err = this->Failure(query, "SELEC 1", {});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message().rfind(TypeParam::kSyntaxError, 0), 0u) << err->message();
  }
}

} // namespace
} // namespace vex
