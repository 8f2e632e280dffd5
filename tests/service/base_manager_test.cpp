/*
 * Tests BaseManager, the shared SQL manager, on a SQLite file reached through a gated driver.
 * GatedDriver and GatedConn forward to the SQLite driver, but through a shared Gate they let a
 * test hold one Rollback, count destroyed connections and make the driver's Close fail. The
 * fixture gives each test a temporary folder, a log folder, a pool holding table t and a manager
 * with no hooks. The tests check results, column metadata, the statement log, managed transactions
 * and their end states, cancellation, and closing under concurrent calls.
 */
#include "backend/service/base_manager.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include "backend/service/query_log.h"
#include "backend/service/sqlite/sqlite_driver.h"
#include "support/file_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using testing::ReadFile;
namespace fs = std::filesystem;

// What a test controls in the connections of its driver.
struct Gate {
  std::mutex mu; // guards everything below
  // Notified on every change below, so waiters in Await and in a held Rollback re-check their
  // predicate.
  std::condition_variable cv;
  bool holdRollback = false; // the next Rollback waits for release, deaf to interrupts
  // Set by the held Rollback once it is waiting, so the test knows the hold has begun before it
  // cancels.
  bool rollbackHeld = false;
  // Lets a held Rollback go on. It stays true once set, but holdRollback is cleared when taken, so
  // one arming holds exactly one Rollback.
  bool released = false;
  // Incremented by each GatedConn destructor after its SQLite connection is released.
  int closed = 0;
  // Makes GatedDriver::Close return an error instead of success.
  bool failClose = false;

  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    // Set and notified under the lock, so a waiter cannot miss the flag between its check and its
    // wait.
    released = true;
    cv.notify_all();
  }
  // Waits (bounded, so a fault fails the test instead of hanging it).
  template <class P> bool Await(P pred) {
    std::unique_lock<std::mutex> lk(mu);
    // wait_for with a predicate returns the predicate's final value, so false here means the
    // 30-second limit ran out.
    return cv.wait_for(lk, std::chrono::seconds(30), pred);
  }
};

// A SQLite connection that can stand for an engine ignoring its interrupts.
class GatedConn final : public SqlDriverConn {
public:
  // Owns the real connection and shares the Gate with the driver and the test.
  GatedConn(std::unique_ptr<SqlDriverConn> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  ~GatedConn() override {
    // Releases the inner connection before counting, so a test that sees closed rise knows the
    // SQLite handle is already gone.
    inner_.reset();
    std::lock_guard<std::mutex> lk(gate_->mu);
    ++gate_->closed;
    gate_->cv.notify_all();
  }

  Result<std::unique_ptr<SqlDriverRows>> Query(std::string_view sql,
                                               const std::vector<Value> &args) override {
    return inner_->Query(sql, args);
  }
  Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &args) override {
    return inner_->Exec(sql, args);
  }
  Status Begin(const SqlTxOptions &opts) override { return inner_->Begin(opts); }
  Status Commit() override { return inner_->Commit(); }
  // Standing for an engine that ignores interrupts, the first Rollback after arming clears
  // holdRollback, signals rollbackHeld, and then waits for Release with no timeout and no look at
  // interrupts.
  Status Rollback() override {
    std::unique_lock<std::mutex> lk(gate_->mu);
    if (gate_->holdRollback) {
      gate_->holdRollback = false;
      gate_->rollbackHeld = true;
      gate_->cv.notify_all();
      gate_->cv.wait(lk, [&] { return gate_->released; });
    }
    // Unlocks before the real rollback, so the engine call does not run under the gate mutex and
    // the test can still take it.
    lk.unlock();
    return inner_->Rollback();
  }
  Result<bool> InTransaction() override { return inner_->InTransaction(); }
  // Forwarded, but a held Rollback never sees it, because the hold sits before the inner call.
  void Interrupt() override { inner_->Interrupt(); }
  void ClearInterrupt() override { inner_->ClearInterrupt(); }
  bool Broken() const override { return inner_->Broken(); }

  // dynamic_cast on a reference throws std::bad_cast if the inner connection is not a SqliteConn.
  sqlite3 *handle() const { return dynamic_cast<SqliteConn &>(*inner_).handle(); }

private:
  std::unique_ptr<SqlDriverConn> inner_;
  std::shared_ptr<Gate> gate_;
};

// Driver handed to the pool. It opens real SQLite connections, wraps each one, and leaves the
// result of Close to the test.
class GatedDriver final : public SqlDriver {
public:
  GatedDriver(SqliteOptions opts, std::shared_ptr<Gate> gate)
      : inner_(std::move(opts)), gate_(std::move(gate)) {}
  std::string_view Name() const override { return "sqlite"; }
  // An open failure passes straight through. Otherwise every connection of the pool becomes a
  // GatedConn sharing the test's Gate.
  Result<std::unique_ptr<SqlDriverConn>> Open(const ContextPtr &ctx) override {
    auto c = inner_.Open(ctx);
    if (!c.ok()) {
      return c.error();
    }
    return std::unique_ptr<SqlDriverConn>(std::make_unique<GatedConn>(std::move(*c), gate_));
  }
  // Does not call the inner driver's Close; only failClose decides the result, so a test can make
  // the manager's Close fail.
  Status Close() override {
    std::lock_guard<std::mutex> lk(gate_->mu);
    if (gate_->failClose) {
      return Error("close failed");
    }
    return OkStatus();
  }

private:
  SqliteDriver inner_;
  std::shared_ptr<Gate> gate_;
};

// Log entries with their time stamps replaced by "T" and durations by "N".
std::string Normalised(std::string text) {
  // (?m) makes ^ match at each line start, so every bracketed prefix at the start of a line, with
  // its following space, becomes "[T] ".
  RE2::GlobalReplace(&text, R"((?m)^\[[^\]]+\] )", "[T] ");
  // Durations change from run to run, so any number of milliseconds becomes N.
  RE2::GlobalReplace(&text, R"(took \d+ ms)", "took N ms");
  return text;
}

// The shared bodies alone: an engine with nothing of its own but a tree.
class bareSQLManager final : public BaseManager {
public:
  using BaseManager::BaseManager;
  // Answers with empty info; none of these tests asks for it.
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &) override { return DatabaseInfo{}; }
};

// Fixture giving each test its own temporary folder, log folder, database file, pool and manager,
// all removed in TearDown.
class BaseManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("base_manager_");
    // Logs go under the temporary folder so Log() can read them; TearDown resets the folder to
    // empty.
    SetLogFolder(dir_ + "/logs");
    // A uuid built from the test's name gives each test its own log, read back by Log() from
    // logs/<uuid>/dblog.log.
    uuid_ = std::string("bm-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    gate_ = std::make_shared<Gate>();
    SqliteOptions opts;
    opts.path = dir_ + "/db.sqlite";
    // Every connection this pool opens is a GatedConn sharing gate_.
    pool_ = SqlPool::Open(std::make_shared<GatedDriver>(opts, gate_));
    // The name column is NOT NULL, which several tests use to make an insert fail with a known
    // message.
    ASSERT_TRUE(pool_
                    ->Exec(Context::Background(),
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB)")
                    .ok());
    mgr_ = std::make_unique<bareSQLManager>(pool_, uuid_, false);
  }
  void TearDown() override {
    // The manager is closed before its log files are deleted and the folder removed.
    mgr_->Close();
    (void)DeleteLogFiles(uuid_);
    SetLogFolder("");
    fs::remove_all(dir_);
  }

  DBResult Exec(const std::string &sql, const std::vector<Value> &args = {}) {
    return mgr_->Execute(Context::Background(), sql, args);
  }
  // Reads the whole log for this uuid, with time stamps and durations normalised so tests can
  // compare exact text.
  std::string Log() const { return Normalised(ReadFile(dir_ + "/logs/" + uuid_ + "/dblog.log")); }
  // Rows of t as committed, read on a connection of its own.
  std::int64_t Committed() {
    auto rs = CollectRows(pool_->Query(Context::Background(), "SELECT count(*) FROM t"));
    EXPECT_TRUE(rs.ok());
    // -1 marks a failed read, which the EXPECT above also reports.
    return rs.ok() ? rs->rows.at(0).at(0).asInt() : -1;
  }
  std::shared_ptr<sqlManagedTx> Begin() {
    auto tx = mgr_->BeginManagedTx(Context::Background());
    EXPECT_TRUE(tx.ok());
    // Yields null if the transaction is not an sqlManagedTx; later calls through it rely on it
    // being one.
    return std::dynamic_pointer_cast<sqlManagedTx>(*tx);
  }

  std::string dir_;
  std::string uuid_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<SqlPool> pool_;
  // Held as a BaseManager, so a test can swap in another engine, as EngineHooksReachEveryBody
  // does.
  std::unique_ptr<BaseManager> mgr_;
};

TEST_F(BaseManagerTest, ExecuteAnswersQueriesAndExecutions) {
  // Four bound arguments fill two rows; rowCount counts the affected rows, and an execution
  // returns no columns.
  DBResult ins = Exec("INSERT INTO t (id, name) VALUES (?, ?), (?, ?)", {1, "a", 2, "b"});
  EXPECT_EQ(ins.resultCode, kRCOkExecution);
  EXPECT_EQ(ins.message, "Execution succeeded.");
  ASSERT_TRUE(ins.stats);
  EXPECT_EQ(ins.stats->rowCount, 2);
  EXPECT_TRUE(ins.columns.empty());

  DBResult sel = Exec("SELECT id, name, data, 1 + 1 AS two FROM t ORDER BY id");
  EXPECT_EQ(sel.resultCode, kRCOk);
  EXPECT_EQ(sel.message, "");
  ASSERT_EQ(sel.columns.size(), 4u);
  EXPECT_EQ(sel.columns[0].name, "id");
  EXPECT_EQ(sel.columns[0].sqlTypeName, "INTEGER");
  EXPECT_EQ(sel.columns[0].columnType, kColumnTypeInteger);
  EXPECT_EQ(sel.columns[1].sqlTypeName, "TEXT");
  EXPECT_EQ(sel.columns[1].columnType, kColumnTypeText);
  EXPECT_EQ(sel.columns[2].columnType, kColumnTypeOther); // "BLOB"
  // A computed column has no declared type, so its type name is empty.
  EXPECT_EQ(sel.columns[3].sqlTypeName, "");
  EXPECT_FALSE(sel.columns[0].nullable); // SQLite cannot tell
  EXPECT_FALSE(sel.columns[0].attnum);
  ASSERT_EQ(sel.results.size(), 2u);
  // The NULL data column comes back as an empty Value, and 1 + 1 as the integer 2.
  EXPECT_EQ(sel.results[1], (Row{Value(2), Value("b"), Value(), Value(2)}));
  ASSERT_TRUE(sel.stats);
  EXPECT_EQ(sel.stats->rowCount, 2);
  EXPECT_FALSE(sel.stats->hasNext);

  // A query that matches nothing still reports its columns, with a row count of zero.
  DBResult none = Exec("SELECT id, name FROM t WHERE id > 10");
  EXPECT_EQ(none.resultCode, kRCOk);
  EXPECT_EQ(none.columns.size(), 2u);
  EXPECT_TRUE(none.results.empty());
  ASSERT_TRUE(none.stats);
  EXPECT_EQ(none.stats->rowCount, 0);

  // Failures come back as kRCError results carrying the engine's message, not as a Status.
  DBResult bad = Exec("SELECT * FROM nope");
  EXPECT_EQ(bad.resultCode, kRCError);
  EXPECT_EQ(bad.message, "no such table: nope");
  DBResult badExec = Exec("INSERT INTO t (id) VALUES (3)");
  EXPECT_EQ(badExec.resultCode, kRCError);
  EXPECT_EQ(badExec.message, "NOT NULL constraint failed: t.name");

  // Each statement writes a stamped line with nothing after the stamp, a line "> sql", and then an
  // outcome line: "finished - affected/returned N rows" or "Error: message".
  EXPECT_EQ(Log(), "[T] \n> INSERT INTO t (id, name) VALUES (?, ?), (?, ?)\n"
                   "[T] finished - affected 2 rows\n"
                   "[T] \n> SELECT id, name, data, 1 + 1 AS two FROM t ORDER BY id\n"
                   "[T] finished - returned 2 rows\n"
                   "[T] \n> SELECT id, name FROM t WHERE id > 10\n"
                   "[T] finished - returned 0 rows\n"
                   "[T] \n> SELECT * FROM nope\n"
                   "[T] Error: no such table: nope\n"
                   "[T] \n> INSERT INTO t (id) VALUES (3)\n"
                   "[T] Error: NOT NULL constraint failed: t.name\n");
}

TEST_F(BaseManagerTest, ExecuteRendersBytesAsTextWhenTheyAreUTF8) {
  // Blobs that are valid UTF-8, the empty one included, come back as text; x'FF00' is not valid,
  // so it stays bytes.
  DBResult r = Exec("SELECT CAST('abc' AS BLOB), x'FF00', x'', CAST('é' AS BLOB)");
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0], (Row{Value("abc"), Value(Bytes{0xFF, 0x00}), Value(""), Value("é")}));
}

// Bytes become text only when they are valid UTF-8, and an overlong form counts as invalid. A time
// point becomes UTC text to the second with a Z suffix; -1 seconds gives the last second before
// the epoch. The point flagged as zero gives the zero time text, and other kinds pass through
// unchanged.
TEST(NormalizeBaseRowValues, Cells) {
  struct Case {
    const char *name;
    Value in;
    Value want;
  };
  const Case cases[] = {
      {"utf-8 bytes", Value(Bytes{'a', 'b', 'c'}), Value("abc")},
      {"invalid bytes", Value(Bytes{0xFF, 0x00}), Value(Bytes{0xFF, 0x00})},
      {"overlong form", Value(Bytes{0xC0, 0xAF}), Value(Bytes{0xC0, 0xAF})},
      {"time", Value(TimePoint{1704164645, false}), Value("2024-01-02T03:04:05Z")},
      {"time before 1970", Value(TimePoint{-1, false}), Value("1969-12-31T23:59:59Z")},
      {"leap day", Value(TimePoint{951782400, false}), Value("2000-02-29T00:00:00Z")},
      {"zero time", Value(TimePoint{0, true}), Value("0001-01-01T00:00:00Z")},
      {"integer", Value(7), Value(7)},
      {"double", Value(1.5), Value(1.5)},
      {"text", Value("x"), Value("x")},
      {"null", Value(), Value()},
      {"bool", Value(true), Value(true)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Row row{c.in};
    normalizeBaseRowValues(row);
    EXPECT_EQ(row[0], c.want);
  }
}

// The third field is nullability, and a missing value reads as not nullable. BIGINT maps to the
// integer kind, while varchar(20) keeps its text as sqlTypeName but maps to Other.
TEST(ColumnMetadataFromSQLColumnTypes, NullabilityAndKinds) {
  auto cols = columnMetadataFromSQLColumnTypes(
      {{"a", "BIGINT", true}, {"b", "varchar(20)", false}, {"c", "", std::nullopt}});
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].columnType, kColumnTypeInteger);
  EXPECT_TRUE(cols[0].nullable);
  EXPECT_EQ(cols[1].sqlTypeName, "varchar(20)");
  EXPECT_EQ(cols[1].columnType, kColumnTypeOther);
  EXPECT_FALSE(cols[2].nullable);
  EXPECT_EQ(cols[2].name, "c");
}

// Strings of 32 hex digits, plain or hyphenated 8-4-4-4-12, in braces or after a urn:uuid: prefix
// in any case, come back lower case and hyphenated. Anything else comes back unchanged, such as a
// misplaced hyphen, a non-hex digit or another prefix.
TEST(BytesToUUID, Forms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    const char *name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"32 upper-case digits", "6BA7B8109DAD11D180B400C04FD430C8", canonical},
      {"hyphenated upper case", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", canonical},
      {"braces", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", canonical},
      {"urn in any case", "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", canonical},
      {"hyphen misplaced", "6ba7b8109-dad-11d1-80b4-00c04fd430c8",
       "6ba7b8109-dad-11d1-80b4-00c04fd430c8"},
      {"not hexadecimal", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
       "6ba7b810-9dad-11d1-80b4-00c04fd430cg"},
      {"other prefix", "urn:uid::6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "urn:uid::6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"plain text", "hello", "hello"},
      {"empty", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesToUUID(c.in), c.want);
  }
  // Bytes that are not valid UTF-8 are returned as they are, unchanged.
  EXPECT_EQ(bytesToUUID(Bytes{0xFF, 'a'}), "\xFF"
                                           "a");
}

TEST_F(BaseManagerTest, ExecuteUpdatesRefusesBeforeAnythingIsLogged) {
  struct Case {
    const char *name;
    std::vector<std::string> statements;
    std::string want;
  };
  // In both cases the first statement is valid, so the refusal must come from checking every
  // statement before running any. The query message shows the statement trimmed of surrounding
  // whitespace.
  const Case cases[] = {
      {"blank", {"INSERT INTO t (name) VALUES ('a')", " \n\t"}, "Empty sql statement"},
      {"query",
       {"INSERT INTO t (name) VALUES ('a')", "  SELECT * FROM t \n"},
       "Statement: SELECT * FROM t is a query; only DML/DDL executions allowed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DBResult r = mgr_->ExecuteUpdates(Context::Background(), c.statements);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, c.want);
  }
  // An empty list succeeds but reports no stats at all.
  DBResult empty = mgr_->ExecuteUpdates(Context::Background(), {});
  EXPECT_EQ(empty.resultCode, kRCOkExecution);
  EXPECT_EQ(empty.message, "Nothing to run");
  EXPECT_FALSE(empty.stats);
  EXPECT_EQ(Committed(), 0);
  // Nothing was committed and nothing logged, so no statement ran.
  EXPECT_EQ(Log(), "");
}

TEST_F(BaseManagerTest, ExecuteUpdatesIsAllOrNothing) {
  // The list runs in one transaction: the second statement's failure undoes the first insert.
  DBResult failed = mgr_->ExecuteUpdates(
      Context::Background(), {"INSERT INTO t (name) VALUES ('a')", "INSERT INTO nope VALUES (2)"});
  EXPECT_EQ(failed.resultCode, kRCError);
  EXPECT_EQ(failed.message, "no such table: nope");
  EXPECT_EQ(Committed(), 0);
  // Both statement lines come before either outcome line, and the failure's Error line comes last.
  EXPECT_EQ(Log(), "[T] \n> INSERT INTO t (name) VALUES ('a')\n"
                   "[T] \n> INSERT INTO nope VALUES (2)\n"
                   "[T] finished - affected 1 row\n"
                   "[T] Error: no such table: nope\n");

  DBResult ok = mgr_->ExecuteUpdates(
      Context::Background(), {"  INSERT INTO t (name) VALUES ('a'), ('b')",
                              "UPDATE t SET name = 'c' WHERE name = 'a'", "CREATE TABLE u (x)"});
  EXPECT_EQ(ok.resultCode, kRCOkExecution);
  EXPECT_EQ(ok.message, "Execution succeeded.");
  ASSERT_TRUE(ok.stats);
  // rowCount sums over the list: 2 inserted plus 1 updated plus 0 for CREATE TABLE gives 3.
  EXPECT_EQ(ok.stats->rowCount, 3);
  EXPECT_EQ(Committed(), 2);
}

// A COMMIT or ROLLBACK inside the list (a text of several statements, which
// the classifier does not take for a query) ends the list's transaction; what
// followed would otherwise run, and be committed, outside any transaction.
TEST_F(BaseManagerTest, ExecuteUpdatesGoesOnInANewTransactionAfterAStatementEndedIt) {
  // The list's own ROLLBACK discards what came before it, as asked; the rest
  // runs in a transaction of its own and is committed.
  DBResult r =
      mgr_->ExecuteUpdates(Context::Background(), {"INSERT INTO t (name) VALUES ('a'); ROLLBACK",
                                                   "INSERT INTO t (name) VALUES ('b')"});
  // The first text's own ROLLBACK discards 'a', and the new transaction commits 'b', so 1 row.
  EXPECT_EQ(r.resultCode, kRCOkExecution) << r.message;
  EXPECT_EQ(Committed(), 1);

  // A failure after a COMMIT of the list's own undoes only what followed it.
  DBResult failed = mgr_->ExecuteUpdates(
      Context::Background(), {"DELETE FROM t; COMMIT", "INSERT INTO t (name) VALUES ('c')",
                              "INSERT INTO missing VALUES (1)"});
  EXPECT_EQ(failed.resultCode, kRCError);
  // The list's own COMMIT made the DELETE final, leaving 0 rows; the later failure undoes only the
  // insert of 'c'.
  EXPECT_EQ(Committed(), 0);

  DBResult last = mgr_->ExecuteUpdates(
      Context::Background(), {"DELETE FROM t", "INSERT INTO t (name) VALUES ('a'); COMMIT"});
  EXPECT_EQ(last.resultCode, kRCOkExecution) << last.message;
  // The table was empty, so DELETE removes nothing and the trailing COMMIT keeps 'a': 1 row.
  EXPECT_EQ(Committed(), 1);
  // No connection is still held after lists that ended their own transactions.
  EXPECT_EQ(pool_->Stats().inUse, 0);
}

TEST_F(BaseManagerTest, ManagedTransactionCommitsAndRollsBack) {
  auto tx = Begin();
  ASSERT_TRUE(tx);
  auto n = tx->ExecStatement(Context::Background(), "INSERT INTO t (name) VALUES ('a'), ('b')");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // ExecStatement returns the number of affected rows.
  EXPECT_EQ(*n, 2);
  DBResult inside = tx->QueryRows(Context::Background(), "SELECT name FROM t ORDER BY name");
  EXPECT_EQ(inside.resultCode, kRCOk);
  EXPECT_EQ(inside.results, (std::vector<Row>{{Value("a")}, {Value("b")}}));
  ASSERT_TRUE(inside.stats);
  EXPECT_EQ(inside.stats->rowCount, 2);
  // The rows are visible inside the transaction but not on the pool's other connection until
  // Commit.
  EXPECT_EQ(Committed(), 0);
  EXPECT_TRUE(tx->Commit(Context::Background()).ok());
  EXPECT_EQ(Committed(), 2);

  auto rb = Begin();
  auto total = rb->ExecStatements(Context::Background(),
                                  {"DELETE FROM t", "INSERT INTO t (name) VALUES ('z')"});
  ASSERT_TRUE(total.ok());
  // Total over the list: 2 deleted plus 1 inserted gives 3.
  EXPECT_EQ(*total, 3);
  EXPECT_TRUE(rb->Rollback(Context::WithCancel(Context::Background())).ok());
  EXPECT_EQ(Committed(), 2);
  // Commit and Rollback both gave their connection back to the pool.
  EXPECT_EQ(pool_->Stats().inUse, 0);

  // Statements in a managed transaction are logged like Execute's, and Commit and Rollback add no
  // lines.
  EXPECT_EQ(Log(), "[T] \n> INSERT INTO t (name) VALUES ('a'), ('b')\n"
                   "[T] finished - affected 2 rows\n"
                   "[T] \n> SELECT name FROM t ORDER BY name\n"
                   "[T] finished - returned 2 rows\n"
                   "[T] \n> DELETE FROM t\n"
                   "[T] finished - affected 2 rows\n"
                   "[T] \n> INSERT INTO t (name) VALUES ('z')\n"
                   "[T] finished - affected 1 row\n");
}

TEST_F(BaseManagerTest, FailedStatementLeavesTheTransactionOpen) {
  auto tx = Begin();
  ASSERT_TRUE(tx->ExecStatement(Context::Background(), "INSERT INTO t (name) VALUES ('a')").ok());
  auto bad = tx->ExecStatement(Context::Background(), "INSERT INTO t (id) VALUES (5)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "NOT NULL constraint failed: t.name");
  DBResult badQuery = tx->QueryRows(Context::Background(), "SELECT * FROM nope");
  EXPECT_EQ(badQuery.resultCode, kRCError);
  EXPECT_EQ(badQuery.message, "no such table: nope");
  // Neither the failed insert nor the failed query ended the transaction.
  EXPECT_EQ(tx->State(), TxState::kOpen);

  auto blank = tx->ExecStatement(Context::Background(), "  \n ");
  ASSERT_TRUE(blank.ok());
  // A blank statement gives zero rows and, as the log shows, no entry.
  EXPECT_EQ(*blank, 0);
  auto list = tx->ExecStatements(Context::Background(), {"INSERT INTO t (name) VALUES ('b')",
                                                         "INSERT INTO nope VALUES (1)",
                                                         "INSERT INTO t (name) VALUES ('c')"});
  // The list stops at its first failure and reports that failure's message; 'b' stays, and 'c' is
  // never tried.
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "no such table: nope");

  EXPECT_TRUE(tx->Commit(Context::Background()).ok());
  EXPECT_EQ(Committed(), 2); // 'a' and 'b'
  // A failed query writes no outcome entry; a blank statement nothing at all.
  EXPECT_EQ(Log(), "[T] \n> INSERT INTO t (name) VALUES ('a')\n"
                   "[T] finished - affected 1 row\n"
                   "[T] \n> INSERT INTO t (id) VALUES (5)\n"
                   "[T] Error: NOT NULL constraint failed: t.name\n"
                   "[T] \n> SELECT * FROM nope\n"
                   "[T] \n> INSERT INTO t (name) VALUES ('b')\n"
                   "[T] finished - affected 1 row\n"
                   "[T] \n> INSERT INTO nope VALUES (1)\n"
                   "[T] Error: no such table: nope\n");
}

// An engine that sets every hook: its classifier names the columns, its error
// text is what the host sees (the log keeps the engine's own), and a failed
// query in its managed transactions gets an outcome entry.
class hookedSQLManager final : public BaseManager {
public:
  hookedSQLManager(std::shared_ptr<SqlPool> pool, std::string uuid)
      : BaseManager(std::move(pool), std::move(uuid), false) {
    // The hooks set here apply to every later call; classify ignores the type name it is given.
    setHooks({.classify = [](std::string_view) -> VexmarinColumnType { return kColumnTypeJSON; },
              .errorText = [](const Error &e) { return "engine: " + e.message(); },
              .logFailedTxQueries = true});
  }
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &) override { return DatabaseInfo{}; }
};

TEST_F(BaseManagerTest, EngineHooksReachEveryBody) {
  // Replaces the fixture's manager, so TearDown closes this one instead.
  mgr_ = std::make_unique<hookedSQLManager>(pool_, uuid_);
  DBResult sel = Exec("SELECT id FROM t");
  ASSERT_EQ(sel.resultCode, kRCOk) << sel.message;
  ASSERT_EQ(sel.columns.size(), 1u);
  EXPECT_EQ(sel.columns[0].columnType, kColumnTypeJSON);
  EXPECT_EQ(Exec("SELECT * FROM nope").message, "engine: no such table: nope");
  EXPECT_EQ(mgr_->ExecuteUpdates(Context::Background(), {"INSERT INTO nope VALUES (1)"}).message,
            "engine: no such table: nope");

  auto tx = Begin();
  ASSERT_TRUE(tx);
  DBResult inside = tx->QueryRows(Context::Background(), "SELECT id FROM t");
  ASSERT_EQ(inside.columns.size(), 1u);
  EXPECT_EQ(inside.columns[0].columnType, kColumnTypeJSON);
  EXPECT_EQ(tx->QueryRows(Context::Background(), "SELECT * FROM nope").message,
            "engine: no such table: nope");
  EXPECT_TRUE(tx->Rollback(Context::Background()).ok());
  // The log keeps the engine's own message without the prefix, and, unlike
  // FailedStatementLeavesTheTransactionOpen, the failed query inside the transaction gets an Error
  // line.
  EXPECT_EQ(Log(), "[T] \n> SELECT id FROM t\n"
                   "[T] finished - returned 0 rows\n"
                   "[T] \n> SELECT * FROM nope\n"
                   "[T] Error: no such table: nope\n"
                   "[T] \n> INSERT INTO nope VALUES (1)\n"
                   "[T] Error: no such table: nope\n"
                   "[T] \n> SELECT id FROM t\n"
                   "[T] finished - returned 0 rows\n"
                   "[T] \n> SELECT * FROM nope\n"
                   "[T] Error: no such table: nope\n");
}

// cancel_call() cancels the context of the statement that calls it, so the
// statement is interrupted while it runs.
void CancelCall(sqlite3_context *c, int, sqlite3_value **) {
  // The user data is the Context pointer given at registration, so that Context must outlive the
  // statement. Returning 1 lets each row pass the WHERE, so the scan goes on until the interrupt
  // lands.
  static_cast<Context *>(sqlite3_user_data(c))->Cancel();
  sqlite3_result_int(c, 1);
}

// A recursive count up to 50,000,000 calls cancel_call() for every row, so the insert runs long
// enough to be interrupted once its own context is cancelled.
constexpr char kLongInsert[] =
    "INSERT INTO t (name) SELECT 'x' FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
    "FROM c WHERE x < 50000000) SELECT x FROM c) WHERE cancel_call()";

TEST_F(BaseManagerTest, InterruptedDMLEndsTheTransaction) {
  auto tx = Begin();
  ASSERT_TRUE(tx->ExecStatement(Context::Background(), "INSERT INTO t (name) VALUES ('a')").ok());
  auto ctx = Context::WithCancel(Context::Background());
  // Raw runs the callback on the transaction's own connection, so cancel_call is registered where
  // kLongInsert will run, holding the raw pointer of ctx.
  ASSERT_TRUE(tx->tx()
                  ->Raw(Context::Background(),
                        [&](SqlDriverConn &c) {
                          // The reference cast relies on GatedDriver wrapping every connection of
                          // the pool.
                          sqlite3_create_function(dynamic_cast<GatedConn &>(c).handle(),
                                                  "cancel_call", 0, SQLITE_UTF8, ctx.get(),
                                                  CancelCall, nullptr, nullptr);
                          return OkStatus();
                        })
                  .ok());

  // Run under ctx, so cancel_call cancels this very statement's context.
  auto interrupted = tx->ExecStatement(ctx, kLongInsert);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().message(), "interrupted");
  // An interrupted DML statement aborts the transaction, unlike the ordinary failures in
  // FailedStatementLeavesTheTransactionOpen, which leave it open.
  EXPECT_EQ(tx->State(), TxState::kAborted);
  // SQLite threw the whole transaction away, the first insert with it, and
  // nothing may now run outside it while the host believes it pending.
  EXPECT_EQ(Committed(), 0);
  // The aborted transaction has already given its connection back.
  EXPECT_EQ(pool_->Stats().inUse, 0);

  auto later = tx->ExecStatement(Context::Background(), "INSERT INTO t (name) VALUES ('b')");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), kTxAbortedMessage);
  DBResult query = tx->QueryRows(Context::Background(), "SELECT * FROM t");
  EXPECT_EQ(query.resultCode, kRCError);
  EXPECT_EQ(query.message, kTxAbortedMessage);
  Status commit = tx->Commit(Context::Background());
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().message(), kTxAbortedMessage);
  EXPECT_NE(commit.error().message().find("no longer open"), std::string::npos);
  EXPECT_NE(commit.error().message().find("rolled it back"), std::string::npos);
  // Rolling back an aborted transaction still succeeds and leaves the table empty.
  EXPECT_TRUE(tx->Rollback(Context::Background()).ok());
  EXPECT_EQ(Committed(), 0);
}

TEST_F(BaseManagerTest, TypedCommitEndsTheTransaction) {
  auto tx = Begin();
  auto n = tx->ExecStatements(Context::Background(), {"INSERT INTO t (name) VALUES ('a')", "COMMIT",
                                                      "INSERT INTO t (name) VALUES ('b')"});
  ASSERT_FALSE(n.ok());
  // The statements before the typed COMMIT are committed, the ones after it are skipped, and the
  // call fails with this explanation.
  EXPECT_EQ(n.error().message(), "The transaction is no longer open: the statement COMMIT ended "
                                 "it, so the statements after it were not run.");
  // kEndedByStatement is distinct from kAborted, and later calls get kTxEndedMessage instead.
  EXPECT_EQ(tx->State(), TxState::kEndedByStatement);
  EXPECT_EQ(Committed(), 1);

  auto later = tx->ExecStatement(Context::Background(), "INSERT INTO t (name) VALUES ('c')");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), kTxEndedMessage);
  Status commit = tx->Commit(Context::Background());
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().message(), kTxEndedMessage);
  // Rollback after a statement ended the transaction is accepted and changes nothing.
  EXPECT_TRUE(tx->Rollback(Context::Background()).ok());
  EXPECT_EQ(Committed(), 1);

  // A typed COMMIT or ROLLBACK reaches the transaction as a query.
  auto q = Begin();
  ASSERT_TRUE(q->ExecStatement(Context::Background(), "DELETE FROM t").ok());
  // ROLLBACK sent through QueryRows succeeds and ends q; its DELETE is undone, so 1 row remains.
  DBResult rolled = q->QueryRows(Context::Background(), "ROLLBACK");
  EXPECT_EQ(rolled.resultCode, kRCOk) << rolled.message;
  EXPECT_EQ(q->State(), TxState::kEndedByStatement);
  EXPECT_EQ(q->QueryRows(Context::Background(), "SELECT 1").message, kTxEndedMessage);
  EXPECT_EQ(Committed(), 1);

  // Ended by the last statement: the list itself succeeds.
  auto other = Begin();
  auto last = other->ExecStatements(Context::Background(), {"DELETE FROM t", "COMMIT"});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(other->State(), TxState::kEndedByStatement);
  // The final COMMIT made the DELETE permanent: 0 rows.
  EXPECT_EQ(Committed(), 0);
  // None of the transactions in this test still holds a connection.
  EXPECT_EQ(pool_->Stats().inUse, 0);
}

// The engine here sits on its ROLLBACK and ignores the interrupt: the caller
// still gets its answer when its context ends, and the connection, once the
// engine lets go, is discarded rather than handed to the next caller.
TEST_F(BaseManagerTest, RollbackKeepsItsLimitWhenTheEngineIgnoresIt) {
  auto tx = Begin();
  ASSERT_TRUE(tx->ExecStatement(Context::Background(), "INSERT INTO t (name) VALUES ('a')").ok());
  {
    std::lock_guard<std::mutex> lk(gate_->mu);
    // Arms the hold before Rollback starts, so that Rollback blocks inside the gated connection.
    gate_->holdRollback = true;
  }
  auto ctx = Context::WithCancel(Context::Background());
  std::optional<Status> result;
  // Rollback runs on its own thread because it blocks until ctx ends.
  std::thread caller([&] { result = tx->Rollback(ctx); });
  // Cancels only once the hold has begun, so the cancel arrives while Rollback is stuck in the
  // engine.
  ASSERT_TRUE(gate_->Await([&] { return gate_->rollbackHeld; }));
  ctx->Cancel();
  // join returns while the gated rollback is still held, so the manager answered on cancellation
  // without waiting for the engine.
  caller.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "context canceled");

  // Once released, the abandoned rollback finishes and its connection is destroyed, not returned
  // to the pool.
  gate_->Release();
  EXPECT_TRUE(gate_->Await([&] { return gate_->closed >= 1; }));
  EXPECT_EQ(pool_->Stats().discarded, 1);
  // The insert of 'a' was never committed.
  EXPECT_EQ(Committed(), 0);
}

TEST_F(BaseManagerTest, CloseTwiceAndAfterClose) {
  EXPECT_TRUE(mgr_->IsConnected());
  EXPECT_TRUE(mgr_->Close());
  EXPECT_FALSE(mgr_->IsConnected());
  // A second Close also reports success.
  EXPECT_TRUE(mgr_->Close());
  // After Close, Execute and ExecuteUpdates report "database is closed", and BeginManagedTx fails.
  DBResult r = Exec("SELECT 1");
  EXPECT_EQ(r.resultCode, kRCError);
  EXPECT_EQ(r.message, "database is closed");
  EXPECT_FALSE(mgr_->BeginManagedTx(Context::Background()).ok());
  EXPECT_EQ(mgr_->ExecuteUpdates(Context::Background(), {"DELETE FROM t"}).message,
            "database is closed");
}

TEST_F(BaseManagerTest, FailedCloseKeepsTheManagerConnected) {
  {
    std::lock_guard<std::mutex> lk(gate_->mu);
    gate_->failClose = true;
  }
  // A failed driver Close leaves the manager connected.
  EXPECT_FALSE(mgr_->Close());
  EXPECT_TRUE(mgr_->IsConnected());
}

TEST_F(BaseManagerTest, ConcurrentCallsAndClose) {
  std::vector<std::thread> workers;
  std::atomic<int> unexpected{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        // Even iterations insert the worker index, odd ones count rows.
        DBResult r = i % 2 == 0 ? Exec("INSERT INTO t (name) VALUES (?)", {w})
                                : Exec("SELECT count(*) FROM t");
        // Only two errors are allowed: "database is closed" once Close has run, and "database is
        // locked" from SQLite when writers overlap.
        if (r.resultCode == kRCError && r.message != "database is closed" &&
            r.message != "database is locked") {
          ++unexpected;
        }
      }
    });
  }
  // yield gives the workers a chance to start first; nothing forces an order, so Close may land
  // before, during or after their calls.
  std::this_thread::yield();
  // Close must succeed even while calls are in flight.
  EXPECT_TRUE(mgr_->Close());
  for (auto &t : workers) {
    t.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(mgr_->IsConnected());
}

} // namespace
} // namespace vex
