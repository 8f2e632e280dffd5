// Statements racing "RollbackTransaction" on every SQL engine: none of them may
// run outside the transaction and stay committed. The rows are counted from
// outside once the rollback has answered.

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/service/database_service.h"
#include "support/test_env.h"

namespace vex {
namespace {

// An engine under test; a null envPrefix marks an engine kept in a local file.
struct Engine {
  const char *type;
  const char *envPrefix; // server settings, or nullptr for a file engine
};

// Each test connects one service to one engine and cleans up the table and any temporary folder in
// TearDown.
class TxRollbackRaceTest : public ::testing::TestWithParam<Engine> {
protected:
  // uuid_ is set only after the connection succeeded, so a failed connect skips the drop and
  // close.
  void TearDown() override {
    if (!uuid_.empty()) {
      (void)svc_.ExecuteWithPagination(uuid_, "DROP TABLE IF EXISTS " + table_, "drop", 0, 0, "");
      svc_.Close(uuid_);
    }
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  DBResult Run(const std::string &sql, const std::string &requestId) {
    return svc_.ExecuteWithPagination(uuid_, sql, requestId, 0, 0, "");
  }

  DatabaseService svc_;
  std::string uuid_, table_, dir_;
};

// For each round, a transaction is opened with an insert, several threads keep inserting through
// it while it is rolled back, and the table must end up empty.
TEST_P(TxRollbackRaceTest, StatementsRacingTheRollbackNeverStay) {
  const Engine &e = GetParam();
  ConnectParams p;
  p.type = e.type;
  if (e.envPrefix != nullptr) {
    const std::string pre = e.envPrefix;
    VEX_REQUIRE_ENV(host, (pre + "_HOST").c_str());
    p.host = host;
    // Missing settings become port 0 and empty strings.
    p.port = std::stoll(testing::ServerEnv((pre + "_PORT").c_str()).value_or("0"));
    p.db = testing::ServerEnv((pre + "_DB").c_str()).value_or("");
    p.user = testing::ServerEnv((pre + "_USER").c_str()).value_or("");
    p.pass = SecretBytes(testing::ServerEnv((pre + "_PASSWORD").c_str()).value_or(""));
  } else {
    dir_ = testing::MakeTempDir("vex-txrace-");
    p.path = dir_ + "/race.db";
  }
  // Naming the table after the engine keeps the engines' runs apart.
  table_ = std::string("vex_txrace_") + e.type;
  const std::string uuid = std::string("txrace-") + e.type;
  ConnectOutcome c = svc_.Connect(uuid, std::move(p));
  ASSERT_TRUE(c.ok) << c.message;
  uuid_ = uuid;
  ASSERT_NE(Run("DROP TABLE IF EXISTS " + table_, "d").resultCode, kRCError);
  DBResult made = Run("CREATE TABLE " + table_ + " (v INT)", "c");
  ASSERT_NE(made.resultCode, kRCError) << made.message;

  const std::string insert = "INSERT INTO " + table_ + " VALUES (1)";
  constexpr int kRounds = 30;
  constexpr int kRacers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string opener = "open-" + std::to_string(round);
    // The first insert opens the transaction, and its transactionId is what the racers and the
    // rollback use.
    DBResult first = svc_.ExecuteGuarded(uuid_, insert, {}, opener, "", 0, 0);
    ASSERT_EQ(first.resultCode, kRCOkExecution) << first.message;
    const std::string txId = first.transactionId;

    std::atomic<int> ran{0};
    std::vector<std::thread> racers;
    for (int r = 0; r < kRacers; ++r) {
      racers.emplace_back([&, r] {
        // A racer stops at its first error; otherwise it keeps inserting, up to 100000 statements.
        for (int n = 0; n < 100000; ++n) {
          const std::string id = "race-" + std::to_string(round) + "-" + std::to_string(r) + "-" +
                                 std::to_string(n);
          DBResult res = svc_.ExecuteInTransaction(txId, insert, {}, id, "", 0, 0);
          if (res.resultCode == kRCError) {
            return;
          }
          ran.fetch_add(1);
        }
      });
    }
    // ran is a total across all racers, so this waits until four statements in all have succeeded
    // before rolling back.
    while (ran.load() < kRacers) {
      std::this_thread::yield();
    }
    CallOutcome rolled = svc_.RollbackTransaction(txId);
    // Joining before the count ensures no racer is still sending when the rows are counted.
    for (auto &t : racers) {
      t.join();
    }
    ASSERT_TRUE(rolled.ok) << rolled.message;
    DBResult count = Run("SELECT COUNT(*) FROM " + table_, "count-" + std::to_string(round));
    ASSERT_EQ(count.resultCode, kRCOk) << count.message;
    ASSERT_EQ(count.results.size(), 1u);
    // The opener row and every racer row must be undone; a count above zero means an insert
    // committed outside the transaction.
    ASSERT_EQ(count.results[0][0], Value(0)) << "a statement ran outside the transaction";
  }
}

// Server engines read their settings from environment variables with the VEX_MYSQL or VEX_PG
// prefix, and each test name ends with the engine type.
INSTANTIATE_TEST_SUITE_P(Engines, TxRollbackRaceTest,
                         ::testing::Values(Engine{"sqlite", nullptr}, Engine{"duckdb", nullptr},
                                           Engine{"mysql", "VEX_MYSQL"},
                                           Engine{"postgres", "VEX_PG"}),
                         [](const auto &info) { return std::string(info.param.type); });

} // namespace
} // namespace vex
