// Values as the server delivers them, through the manager: one query per
// family of types, checked against the rendered cells the host receives.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/service/postgres/postgres_manager.h"
#include "support/test_env.h"

namespace vex {
namespace {

class PgRenderServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
    VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
    VEX_REQUIRE_ENV(user, "VEX_PG_USER");
    VEX_REQUIRE_ENV(password, "VEX_PG_PASSWORD");
    VEX_REQUIRE_ENV(db, "VEX_PG_DB");
    if (const char *tz = std::getenv("TZ")) {
      oldTz_ = tz;
    }
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    auto m = NewPostgresManager("pg-render-test", host, std::stoll(port), db, user,
                                SecretBytes(password), false, SSLConfig{.mode = "disable"});
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
  }
  void TearDown() override {
    if (mgr_) {
      mgr_->Close();
    }
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::shared_ptr<PostgresDBManager> mgr_;
  std::optional<std::string> oldTz_;
};

TEST_F(PgRenderServerTest, OneQueryPerFamily) {
  struct Case {
    const char *name;
    std::string sql;
    Row want;
  };
  const Case cases[] = {
      {"timestamptz in the local zone",
       "SELECT '2024-01-02 03:04:05.123+05:45'::timestamptz, '-infinity'::timestamptz",
       {Value("2024-01-02 03:04:05.123 +05:45"), Value("-infinity")}},
      {"json exact and sorted",
       R"(SELECT '1.0'::json, '{"b": 1, "a": "<"}'::jsonb, 'null'::json)",
       {Value("1"), Value(R"({"a":"\u003c","b":1})"), Value("null")}},
      {"bytea valid and invalid UTF-8", R"(SELECT '\x616263'::bytea, '\xff00'::bytea)",
       {Value("abc"), Value(Bytes{0xff, 0x00})}},
      {"inet and ranges", "SELECT '10.0.0.1/32'::inet, '10.0.0.0/8'::inet, int4range(1, 5)",
       {Value("10.0.0.1"), Value("10.0.0.0/8"), Value("[1,5)")}},
      {"geometry", "SELECT point(1, 2)", {Value("(1.000000,2.000000)")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DBResult r = mgr_->Execute(Context::Background(), c.sql, {});
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0], c.want);
  }
}

} // namespace
} // namespace vex
