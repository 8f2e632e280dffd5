/*
 * Tests that a guarded call on a connection opens a managed transaction named "tx-" plus its
 * request id, which later calls continue, commit or roll back by that id. They also check that the
 * id is forgotten once the transaction ends, whether by commit, rollback, failure, abort, its own
 * statement, Close or RollbackAllTransactions. The fixture connects "u1" through FakeEngines,
 * whose FakeDB records each transaction it begins (Txs) with its commit and rollback counts and
 * the statements it ran. A test sets prepareTx before its first guarded call to script the exec,
 * query, commit and rollback hooks of each transaction that connection begins next.
 */
#include "backend/service/managed_tx.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/service/database_service.h"
#include "backend/service/query_log.h"
#include "service/fake_manager.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;
using testing::FakeDB;
using testing::FakeEngines;
using testing::FakeTx;
using testing::Latch;
using testing::RowsResult;

class ManagedTxTest : public ::testing::Test {
protected:
  // The 100ms closeRollbackLimit lets Close return promptly when a fake rollback never finishes,
  // as in the test that holds one on a latch.
  void SetUp() override {
    DatabaseServiceOptions o;
    o.engines = engines_.Registry();
    o.closeRollbackLimit = 100ms;
    svc_ = std::make_shared<DatabaseService>(o);
    db_ = Connect("u1");
  }

  // A failed connect only marks the test failed; the FakeDB the fake engine built for that uuid is
  // still returned, for scripting and inspecting its transactions.
  std::shared_ptr<FakeDB> Connect(const std::string &uuid) {
    ConnectParams p;
    p.type = "sqlite";
    EXPECT_TRUE(svc_->Connect(uuid, std::move(p)).ok);
    return engines_.Last(uuid);
  }

  // Both helpers pass no statement list, an empty paging mode and zero page size and offset, so
  // the whole result is read.
  DBResult Guarded(const std::string &sql, const std::string &requestId,
                   const std::string &uuid = "u1") {
    return svc_->ExecuteGuarded(uuid, sql, {}, requestId, "", 0, 0);
  }
  DBResult In(const std::string &txId, const std::string &sql, const std::string &requestId) {
    return svc_->ExecuteInTransaction(txId, sql, {}, requestId, "", 0, 0);
  }

  FakeEngines engines_;
  std::shared_ptr<DatabaseService> svc_;
  std::shared_ptr<FakeDB> db_;
};

// Request id "r1" gives transaction id "tx-r1". A DML statement answers OK_EXECUTION with
// PENDING_COMMIT and the fake's row count of 1. After one commit the id is unknown to commit,
// rollback and execute alike.
TEST_F(ManagedTxTest, GuardedUpdateWaitsForCommitThenTheIdIsGone) {
  DBResult r = Guarded("UPDATE t SET a = 1", "r1");
  EXPECT_EQ(r.resultCode, "OK_EXECUTION");
  EXPECT_EQ(r.successCode, "PENDING_COMMIT");
  EXPECT_EQ(r.transactionId, "tx-r1");
  EXPECT_EQ(r.statementType, "dml");
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->rowCount, 1);

  CallOutcome c = svc_->CommitTransaction("tx-r1");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.message, "Transaction committed");
  // Txs().at(0) is the only transaction this connection has begun.
  EXPECT_EQ(db_->Txs().at(0)->commits.load(), 1);

  c = svc_->CommitTransaction("tx-r1");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "transaction not found: tx-r1");
  EXPECT_EQ(c.errorCode, "ERROR_TX_NOT_FOUND");
  c = svc_->RollbackTransaction("tx-r1");
  EXPECT_EQ(c.errorCode, "ERROR_TX_NOT_FOUND");
  r = In("tx-r1", "UPDATE t SET a = 2", "r2");
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.errorCode, "ERROR_TX_NOT_FOUND");
  EXPECT_EQ(r.message, "transaction not found: tx-r1");
}

// The statement type comes from the first entry of the statement list when there is one, and from
// sql otherwise; DELETE ... RETURNING counts as a query because it returns rows.
TEST_F(ManagedTxTest, StatementTypes) {
  struct Case {
    const char *name;
    std::string sql;
    std::vector<std::string> statements;
    const char *want;
  };
  const Case cases[] = {
      {"list led by DDL", "", {"CREATE TABLE t (a int)", "INSERT INTO t VALUES (1)"}, "ddl"},
      {"list led by DML", "", {"INSERT INTO t VALUES (1)", "CREATE TABLE u (a int)"}, "dml"},
      {"list takes precedence over sql", "SELECT 1", {"DELETE FROM t"}, "dml"},
      {"DDL", "ALTER TABLE t ADD b int", {}, "ddl"},
      {"DML", "DELETE FROM t", {}, "dml"},
      {"query", "SELECT * FROM t", {}, "query"},
      {"returning", "DELETE FROM t RETURNING a", {}, "query"},
  };
  // Each case gets its own request id (s0, s1, ...), so each opens a new transaction instead of
  // hitting an id that is still live.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DBResult r =
        svc_->ExecuteGuarded("u1", c.sql, c.statements, "s" + std::to_string(n++), "", 0, 0);
    EXPECT_EQ(r.statementType, c.want);
    EXPECT_FALSE(r.transactionId.empty());
  }
  // Keywords match in any case ("select 1"), and a statement known as neither DDL nor DML, such as
  // MERGE, falls through to query.
  EXPECT_EQ(classifyStatement("CREATE TABLE t (a int)"), "ddl");
  EXPECT_EQ(classifyStatement("select 1"), "query");
  EXPECT_EQ(classifyStatement("MERGE INTO t"), "query");
  EXPECT_EQ(classifyStatement("INSERT INTO t VALUES (1)"), "dml");
}

// A query that opens a transaction answers plain OK with its rows and no PENDING_COMMIT, yet still
// names the transaction.
TEST_F(ManagedTxTest, QueryOpeningATransactionCarriesItsRows) {
  DBResult r = Guarded("SELECT * FROM t", "q1");
  EXPECT_EQ(r.resultCode, "OK");
  EXPECT_EQ(r.successCode, "");
  EXPECT_EQ(r.transactionId, "tx-q1");
  EXPECT_EQ(r.statementType, "query");
  EXPECT_EQ(r.results.size(), 1u);
}

// Every exec and query fails here, so the opening statement itself fails in each case.
TEST_F(ManagedTxTest, FailingFirstStatementRollsBackAndNamesNoTransaction) {
  db_->prepareTx = [](FakeTx &tx) {
    tx.onExec = [](FakeTx &, const ContextPtr &, const std::string &) -> Result<std::int64_t> {
      return Error("UNIQUE constraint failed: t.a");
    };
    tx.onQuery = [](const ContextPtr &, const std::string &) {
      return ErrorResult("no such table: t");
    };
  };
  struct Case {
    const char *name;
    std::string sql;
    std::vector<std::string> statements;
    const char *want;
  };
  const Case cases[] = {
      {"statement", "INSERT INTO t VALUES (1)", {}, "UNIQUE constraint failed: t.a"},
      {"list", "", {"INSERT INTO t VALUES (1)"}, "UNIQUE constraint failed: t.a"},
      {"query", "SELECT * FROM t", {}, "no such table: t"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses request id "f1". That works only because a failed opening rolls back and
    // leaves nothing live under "tx-f1".
    DBResult r = svc_->ExecuteGuarded("u1", c.sql, c.statements, "f1", "", 0, 0);
    EXPECT_EQ(r.resultCode, "ERROR");
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(r.transactionId, "");
    EXPECT_EQ(r.successCode, "");
    // Txs().back() is the transaction the current case just began.
    EXPECT_EQ(db_->Txs().back()->rollbacks.load(), 1);
    EXPECT_EQ(In("tx-f1", "SELECT 1", "f2").errorCode, "ERROR_TX_NOT_FOUND");
  }
}

// Exec fails for SQL naming "nowhere" and reports 2 rows otherwise. Once the opening statement has
// succeeded, a later failure leaves the transaction open.
TEST_F(ManagedTxTest, FailingLaterStatementLeavesTheTransactionOpen) {
  db_->prepareTx = [](FakeTx &tx) {
    tx.onExec = [](FakeTx &, const ContextPtr &, const std::string &sql) -> Result<std::int64_t> {
      if (sql.find("nowhere") != std::string::npos) {
        return Error("no such table: nowhere");
      }
      return 2;
    };
  };
  ASSERT_EQ(Guarded("UPDATE t SET a = 1", "r1").transactionId, "tx-r1");
  DBResult r = In("tx-r1", "UPDATE nowhere SET a = 1", "r2");
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.message, "no such table: nowhere");
  r = svc_->ExecuteInTransaction("tx-r1", "", {"DELETE FROM t", "UPDATE t SET b = 2"}, "r3", "", 0,
                                 0);
  EXPECT_EQ(r.successCode, "PENDING_COMMIT");
  EXPECT_EQ(r.transactionId, "tx-r1");
  // Each of the two list statements reports 2 rows, and the counts are summed: 2 + 2 = 4.
  EXPECT_EQ(r.stats->rowCount, 4);
  EXPECT_TRUE(svc_->CommitTransaction("tx-r1").ok);
  // No rollbacks shows the failed statement did not end the transaction.
  EXPECT_EQ(db_->Txs().at(0)->rollbacks.load(), 0);
}

// The fake returns 51 rows for any query not naming "nowhere".
TEST_F(ManagedTxTest, NativePagingInsideATransaction) {
  db_->prepareTx = [](FakeTx &tx) {
    tx.onQuery = [](const ContextPtr &, const std::string &sql) {
      return sql.find("nowhere") != std::string::npos ? ErrorResult("no such table: nowhere")
                                                      : RowsResult(51);
    };
  };
  // Native mode with page size 50 and offset 100 strips the trailing semicolon and appends "LIMIT
  // 51 OFFSET 100" on a new line, asking for one row beyond the page. The 51st row only sets
  // hasNext and is dropped from the 50 returned.
  DBResult r = svc_->ExecuteGuarded("u1", "SELECT * FROM t;", {}, "p1", "native", 50, 100);
  EXPECT_EQ(r.results.size(), 50u);
  EXPECT_EQ(r.stats->rowCount, 50);
  EXPECT_EQ(r.stats->hasNext, true);
  EXPECT_EQ(db_->Txs().at(0)->Statements().back(), "SELECT * FROM t\nLIMIT 51 OFFSET 100");

  // Any other mode reads the whole result.
  r = svc_->ExecuteInTransaction("tx-p1", "SELECT * FROM t", {}, "p2", "", 50, 0);
  EXPECT_EQ(r.results.size(), 51u);
  EXPECT_FALSE(r.stats->hasNext);
  EXPECT_EQ(r.transactionId, "tx-p1");

  // A failing extended query still names the transaction and carries empty
  // paging stats.
  r = svc_->ExecuteInTransaction("tx-p1", "SELECT * FROM nowhere", {}, "p3", "native", 50, 0);
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.transactionId, "tx-p1");
  EXPECT_EQ(r.statementType, "query");
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->rowCount, 0);
  EXPECT_EQ(r.stats->hasNext, false);
}

// A second opening under "tx-dup" while it is live is refused before reaching the engine, so only
// one transaction was ever begun.
TEST_F(ManagedTxTest, ASecondOpeningUnderALiveIdIsRefused) {
  ASSERT_EQ(Guarded("UPDATE t SET a = 1", "dup").transactionId, "tx-dup");
  DBResult r = Guarded("UPDATE t SET a = 2", "dup");
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.message, "transaction id already in use: tx-dup");
  EXPECT_EQ(db_->Txs().size(), 1u);
  EXPECT_TRUE(svc_->CommitTransaction("tx-dup").ok);
}

// The slow statement blocks on its context until CancelQuery names connection "u1" and request
// "s". The test then checks the transaction still takes statements.
TEST_F(ManagedTxTest, CancellingAStatementKeepsItsTransaction) {
  std::atomic<int> entered{0};
  db_->prepareTx = [&entered](FakeTx &tx) {
    tx.onExec = [&entered](FakeTx &, const ContextPtr &ctx,
                           const std::string &sql) -> Result<std::int64_t> {
      if (sql == "UPDATE slow SET a = 1") {
        ++entered;
        ctx->Wait();
        return Error(ctx->Err()->message());
      }
      return 1;
    };
  };
  ASSERT_EQ(Guarded("UPDATE t SET a = 1", "o").transactionId, "tx-o");
  DBResult r;
  // r is written on the worker thread and read only after join.
  std::thread t([&] { r = In("tx-o", "UPDATE slow SET a = 1", "s"); });
  // Waiting until the statement is inside the engine makes the cancel hit a running request.
  testing::WaitUntil([&] { return entered.load() > 0; });
  EXPECT_TRUE(svc_->CancelQuery("u1", "s").ok);
  t.join();
  EXPECT_EQ(r.message, "context canceled");
  EXPECT_EQ(In("tx-o", "UPDATE t SET a = 3", "s2").successCode, "PENDING_COMMIT");
}

// Closing "u1" rolls back its two transactions but leaves "c" on "u2" alive and committable.
TEST_F(ManagedTxTest, ClosingRollsBackOnlyThatSourcesTransactions) {
  auto other = Connect("u2");
  ASSERT_FALSE(Guarded("UPDATE t SET a = 1", "a").transactionId.empty());
  ASSERT_FALSE(Guarded("UPDATE t SET a = 2", "b").transactionId.empty());
  ASSERT_FALSE(Guarded("UPDATE t SET a = 3", "c", "u2").transactionId.empty());
  ASSERT_TRUE(svc_->Connect("u1-ro", ConnectParams{.type = "sqlite"}).ok);
  // The twin's connection is separate; no transaction there.

  EXPECT_TRUE(svc_->Close("u1"));
  for (const auto &tx : db_->Txs()) {
    EXPECT_EQ(tx->rollbacks.load(), 1) << tx->name;
  }
  EXPECT_EQ(other->Txs().at(0)->rollbacks.load(), 0);
  EXPECT_EQ(svc_->CommitTransaction("tx-a").errorCode, "ERROR_TX_NOT_FOUND");
  EXPECT_EQ(svc_->CommitTransaction("tx-b").errorCode, "ERROR_TX_NOT_FOUND");
  // Rolled back before the manager was closed.
  auto log = engines_.journal->Entries();
  // The journal holds four entries, beginning with the close of "u1-ro" and ending with the close
  // of "u1".
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.front(), "close u1-ro");
  EXPECT_EQ(log.back(), "close u1");
  EXPECT_TRUE(svc_->CommitTransaction("tx-c").ok);
}

// Each rollback on "u1" blocks on the latch. Close still returns true and the id is gone.
TEST_F(ManagedTxTest, CloseDoesNotWaitForARollbackThatIgnoresItsDeadline) {
  auto gate = std::make_shared<Latch>();
  db_->prepareTx = [gate](FakeTx &tx) {
    tx.onRollback = [gate](const ContextPtr &) {
      gate->Wait();
      return OkStatus();
    };
  };
  ASSERT_FALSE(Guarded("UPDATE t SET a = 1", "a").transactionId.empty());
  EXPECT_TRUE(svc_->Close("u1"));
  EXPECT_EQ(svc_->RollbackTransaction("tx-a").errorCode, "ERROR_TX_NOT_FOUND");
  // Opening the latch at the end releases the rollback still waiting on it. The hook holds its own
  // copy of the shared_ptr, so the latch outlives this scope.
  gate->Open();
}

// Exec of "UPDATE big" marks the fake transaction aborted and fails. After that, statements and
// commit are refused before reaching the engine.
TEST_F(ManagedTxTest, AbortedTransactionRefusesStatementsAndCommit) {
  db_->prepareTx = [](FakeTx &tx) {
    tx.onExec = [](FakeTx &self, const ContextPtr &,
                   const std::string &sql) -> Result<std::int64_t> {
      if (sql == "UPDATE big SET a = 1") {
        self.state = TxState::kAborted;
        return Error("interrupted");
      }
      return 1;
    };
  };
  ASSERT_EQ(Guarded("UPDATE t SET a = 1", "a").transactionId, "tx-a");
  DBResult r = In("tx-a", "UPDATE big SET a = 1", "a2");
  EXPECT_EQ(r.resultCode, "ERROR");
  // The engine's error is prefixed with kTxAbortedByStatement.
  EXPECT_EQ(r.message, std::string(kTxAbortedByStatement) + "interrupted");

  auto tx = db_->Txs().at(0);
  const auto ran = tx->Statements().size();
  r = In("tx-a", "UPDATE t SET a = 2", "a3");
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.message, kTxAbortedMessage);
  EXPECT_EQ(r.successCode, "");
  r = svc_->ExecuteInTransaction("tx-a", "", {"UPDATE t SET a = 2"}, "a4", "", 0, 0);
  EXPECT_EQ(r.message, kTxAbortedMessage);
  EXPECT_EQ(tx->Statements().size(), ran); // nothing reached the engine

  CallOutcome c = svc_->CommitTransaction("tx-a");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, kTxAbortedMessage);
  EXPECT_EQ(tx->commits.load(), 0);
  // The refused commit also forgets the transaction.
  EXPECT_EQ(svc_->CommitTransaction("tx-a").errorCode, "ERROR_TX_NOT_FOUND");
}

TEST_F(ManagedTxTest, TransactionEndedByItsOwnStatementIsNotPending) {
  // A typed COMMIT counts as a query (it is no known write), so it reaches
  // the engine through QueryRows.
  db_->prepareTx = [](FakeTx &tx) {
    // The query hook receives no transaction argument, so it captures a pointer to the transaction
    // being prepared in order to mark it ended.
    FakeTx *self = &tx;
    tx.onQuery = [self](const ContextPtr &, const std::string &sql) {
      if (sql == "COMMIT") {
        self->state = TxState::kEndedByStatement;
        DBResult r;
        r.resultCode = "OK_EXECUTION";
        return r;
      }
      return RowsResult(1);
    };
  };
  ASSERT_EQ(Guarded("UPDATE t SET a = 1", "e").transactionId, "tx-e");
  DBResult r = In("tx-e", "COMMIT", "e2");
  EXPECT_EQ(r.resultCode, "OK_EXECUTION");
  EXPECT_EQ(r.successCode, "");
  EXPECT_EQ(r.message, kTxEndedMessage);
  EXPECT_EQ(r.transactionId, "tx-e");

  // An opening that ends at once says so, and its commit fails.
  r = Guarded("COMMIT", "g");
  EXPECT_EQ(r.message, kTxEndedMessage);
  EXPECT_EQ(r.transactionId, "tx-g");
  CallOutcome g = svc_->CommitTransaction("tx-g");
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.message, kTxEndedMessage);

  r = In("tx-e", "UPDATE t SET a = 2", "e3");
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.message, kTxEndedMessage);

  // Rolling back a transaction its own statement ended succeeds and forgets the id, whereas a
  // commit of one (tx-g above) fails.
  CallOutcome c = svc_->RollbackTransaction("tx-e");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.message, "Transaction rolled back");
  EXPECT_EQ(svc_->RollbackTransaction("tx-e").errorCode, "ERROR_TX_NOT_FOUND");
}

// A failed commit or rollback reports the engine's message with no error code and still forgets
// the transaction.
TEST_F(ManagedTxTest, FailedCommitAndRollbackForgetTheTransaction) {
  db_->prepareTx = [](FakeTx &tx) {
    tx.onCommit = [](const ContextPtr &) { return Status(Error("database is locked")); };
    tx.onRollback = [](const ContextPtr &) { return Status(Error("connection reset")); };
  };
  ASSERT_FALSE(Guarded("UPDATE t SET a = 1", "a").transactionId.empty());
  ASSERT_FALSE(Guarded("UPDATE t SET a = 1", "b").transactionId.empty());
  CallOutcome c = svc_->CommitTransaction("tx-a");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "database is locked");
  EXPECT_EQ(c.errorCode, "");
  c = svc_->RollbackTransaction("tx-b");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "connection reset");
  EXPECT_EQ(svc_->CommitTransaction("tx-a").errorCode, "ERROR_TX_NOT_FOUND");
  EXPECT_EQ(svc_->CommitTransaction("tx-b").errorCode, "ERROR_TX_NOT_FOUND");
}

// RollbackAllTransactions reaches transactions on every connection, here on both "u1" and "u2".
TEST_F(ManagedTxTest, RollbackAllEndsEveryTransaction) {
  auto other = Connect("u2");
  ASSERT_FALSE(Guarded("UPDATE t SET a = 1", "a").transactionId.empty());
  ASSERT_FALSE(Guarded("UPDATE t SET a = 1", "b").transactionId.empty());
  ASSERT_FALSE(Guarded("UPDATE t SET a = 1", "c", "u2").transactionId.empty());
  svc_->RollbackAllTransactions();
  for (const auto &mgr : {db_, other}) {
    for (const auto &tx : mgr->Txs()) {
      EXPECT_EQ(tx->rollbacks.load(), 1) << tx->name;
    }
  }
  EXPECT_EQ(svc_->CommitTransaction("tx-c").errorCode, "ERROR_TX_NOT_FOUND");
}

// This test uses its own service and registry, whose sqlite connector refuses to begin a
// transaction. The guarded call returns that refusal and names no transaction.
TEST_F(ManagedTxTest, BeginFailureIsTheAnswer) {
  class NoTx : public FakeDB {
  public:
    Result<std::shared_ptr<ManagedTransaction>> BeginManagedTx(const ContextPtr &) override {
      return Error("cannot start a transaction within a transaction");
    }
  };
  FakeEngines engines;
  auto registry = std::make_shared<EngineRegistry>();
  registry->engines["sqlite"].build =
      [](const std::string &, const ConnectParams &) -> Result<std::shared_ptr<Connector>> {
    return std::shared_ptr<Connector>(std::make_shared<NoTx>());
  };
  DatabaseService svc(DatabaseServiceOptions{registry});
  ASSERT_TRUE(svc.Connect("n", ConnectParams{.type = "sqlite"}).ok);
  DBResult r = svc.ExecuteGuarded("n", "UPDATE t SET a = 1", {}, "r", "", 0, 0);
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.message, "cannot start a transaction within a transaction");
  EXPECT_EQ(r.transactionId, "");
}

// Connection type "SQLite" is logged in lowercase. "a" fails to commit and is forgotten, so
// closing the connection logs one "(close)" rollback each for "b" and "c". The password given at
// connect must not appear in the log.
TEST_F(ManagedTxTest, TransactionEndsReachTheQueryLog) {
  const std::string root = testing::MakeTempDir("vex-txlog-");
  SetLogFolder(root);
  ConnectParams p;
  p.type = "SQLite";
  p.pass = SecretBytes(std::string_view("pw-in-the-clear"));
  ASSERT_TRUE(svc_->Connect("txlog", std::move(p)).ok);
  auto db = engines_.Last("txlog");
  db->prepareTx = [](FakeTx &tx) {
    tx.onCommit = [](const ContextPtr &) { return Status(Error("database is locked")); };
  };
  for (const char *id : {"a", "b", "c"}) {
    ASSERT_FALSE(Guarded("UPDATE t SET a = 1", id, "txlog").transactionId.empty());
  }
  EXPECT_FALSE(svc_->CommitTransaction("tx-a").ok);
  EXPECT_TRUE(svc_->Close("txlog"));
  SetLogFolder("");

  std::ifstream in(root + "/txlog/dblog.log");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> tails;
  std::string line;
  // Each line's prefix up to and including "] " is cut, leaving only the message for comparison.
  while (std::getline(text, line)) {
    auto at = line.find("] ");
    tails.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "Connecting to sqlite",
                       "Success",
                       "transaction commit failed: database is locked",
                       "transaction rollback (close)",
                       "transaction rollback (close)",
                   }));
  EXPECT_EQ(text.str().find("pw-in-the-clear"), std::string::npos);
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace vex
