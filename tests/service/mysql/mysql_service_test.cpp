// The MySQL engine behind the service core, registered under "mysql" the way
// the program registers it: connect with its twin, paged queries, the twin's
// refusals, "CancelQuery", guarded transactions and the schema call.

#include <thread>

#include <gtest/gtest.h>

#include "backend/service/database_service.h"
#include "backend/service/engine_registry.h"
#include "backend/service/mysql/mysql_manager.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const EngineRegistry> MySQLOnly() {
  auto r = std::make_shared<EngineRegistry>();
  r->engines = {{"mysql", *BuiltinEngines()->Find("mysql")}};
  return r;
}

class MySQLServiceTest : public ::testing::Test {
protected:
  ConnectParams Params() const {
    ConnectParams p;
    p.type = "mysql";
    p.host = testing::ServerEnv("VEX_MYSQL_HOST").value_or("");
    p.port = std::stoll(testing::ServerEnv("VEX_MYSQL_PORT").value_or("0"));
    p.db = testing::ServerEnv("VEX_MYSQL_DB").value_or("");
    p.user = testing::ServerEnv("VEX_MYSQL_USER").value_or("");
    p.pass = SecretBytes(testing::ServerEnv("VEX_MYSQL_PASSWORD").value_or(""));
    return p;
  }

  DBResult Query(const std::string &uuid, const std::string &sql, const std::string &requestId,
                 std::int64_t pageSize = 100) {
    return svc_.ExecuteWithPagination(uuid, sql, requestId, pageSize, 0, "");
  }

  DatabaseService svc_{DatabaseServiceOptions{.engines = MySQLOnly()}};
};

TEST_F(MySQLServiceTest, ConnectQueryCancelAndTransactions) {
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");
  const std::string uuid = "svc-mysql";
  ConnectOutcome c = svc_.Connect(uuid, Params());
  ASSERT_TRUE(c.ok) << c.message;
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->version.rfind("MySQL ", 0), 0u);
  ConnectOutcome twin = svc_.Connect(uuid + "-ro", Params());
  ASSERT_TRUE(twin.ok) << twin.message;

  ASSERT_NE(Query(uuid, "DROP TABLE IF EXISTS svc_t", "r1").resultCode, kRCError);
  ASSERT_NE(
      Query(uuid, "CREATE TABLE svc_t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB", "r2").resultCode,
      kRCError);
  ASSERT_NE(Query(uuid, "INSERT INTO svc_t VALUES (1, 10), (2, 20), (3, 30)", "r3").resultCode,
            kRCError);

  DBResult page = Query(uuid + "-ro", "SELECT id FROM svc_t ORDER BY id", "r4", 2);
  ASSERT_EQ(page.resultCode, kRCOk) << page.message;
  EXPECT_EQ(page.results, (std::vector<Row>{{Value(1)}, {Value(2)}}));
  ASSERT_TRUE(page.stats && page.stats->hasNext);
  EXPECT_TRUE(*page.stats->hasNext);

  DBResult refused = Query(uuid + "-ro", "DELETE FROM svc_t", "r5");
  EXPECT_EQ(refused.resultCode, kRCError);
  EXPECT_EQ(refused.message, "read-only mode: write operations are not allowed");

  // A guarded UPDATE waits for the commit, and holds its row meanwhile.
  DBResult guarded =
      svc_.ExecuteGuarded(uuid, "UPDATE svc_t SET v = 11 WHERE id = 1", {}, "g1", "", 0, 0);
  ASSERT_EQ(guarded.resultCode, kRCOkExecution) << guarded.message;
  EXPECT_EQ(guarded.successCode, kSuccessPendingCommit);
  EXPECT_EQ(guarded.transactionId, "tx-g1");

  // A statement waiting on that row, cancelled by its request.
  DBResult blocked;
  std::thread waiter(
      [&] { blocked = Query(uuid, "SELECT v FROM svc_t WHERE id = 1 FOR UPDATE", "wait-1"); });
  // Cancel only once the statement waits on the server: a cancel that
  // arrives while the call still opens its connection is answered by the
  // pool ("context canceled"), which is right but not what this checks.
  bool waits = false;
  for (int i = 0; i < 500 && !waits; ++i) {
    // The service sends the statement wrapped for paging, so it is found
    // inside the text, and this probe, which holds it too, is left out.
    DBResult waiting = Query(uuid,
                             "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                             "'%SELECT v FROM svc_t WHERE id = 1 FOR UPDATE%' "
                             "AND INFO NOT LIKE '%PROCESSLIST%'",
                             "probe");
    waits = waiting.resultCode == kRCOk && !waiting.results.empty() &&
            waiting.results[0][0] != Value(0);
    if (!waits) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(waits) << "the statement never reached the server";
  CallOutcome cancel;
  for (int i = 0; i < 500; ++i) {
    cancel = svc_.CancelQuery("", "wait-1");
    if (cancel.ok) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  waiter.join();
  EXPECT_TRUE(cancel.ok) << cancel.message;
  EXPECT_EQ(blocked.resultCode, kRCError);
  EXPECT_EQ(blocked.message, "Query execution was interrupted");

  CallOutcome committed = svc_.CommitTransaction("tx-g1");
  EXPECT_TRUE(committed.ok) << committed.message;
  DBResult after = Query(uuid, "SELECT v FROM svc_t WHERE id = 1", "r6");
  ASSERT_EQ(after.resultCode, kRCOk) << after.message;
  EXPECT_EQ(after.results, (std::vector<Row>{{Value(11)}}));

  auto schema = svc_.GetSchema(uuid);
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  ASSERT_EQ(schema->schemas.size(), 1u);
  bool found = false;
  for (const TableInfo &t : schema->schemas[0].tables) {
    found = found || t.name == "svc_t";
  }
  EXPECT_TRUE(found);

  EXPECT_TRUE(svc_.Close(uuid));
  EXPECT_FALSE(svc_.IsConnected(uuid));
  EXPECT_FALSE(svc_.IsConnected(uuid + "-ro"));
}

TEST_F(MySQLServiceTest, ConnectFailuresAndTests) {
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");
  ConnectParams wrong = Params();
  wrong.pass = SecretBytes(std::string_view("not-the-password"));
  ConnectOutcome c = svc_.Connect("svc-wrong", std::move(wrong));
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.message.find("Access denied"), std::string::npos) << c.message;

  ConnectOutcome test = svc_.TestConnect(Params());
  EXPECT_TRUE(test.ok) << test.message;
}

} // namespace
} // namespace vex
