/*
 * Exercises the SQLite driver through SqlPool: how values and column types are mapped, how
 * arguments are counted, the rows-affected counters, cancelling running statements and lock waits,
 * read-only opening, the shared in-memory database, transactions and raw handle access. Each test
 * opens its own pool on a file in a fresh temporary directory, and most then use the pool's Exec,
 * Query, Conn or Begin. The cancellation tests start a helper thread that cancels the context
 * while the statement runs. They join that thread before asserting, then check that the pool still
 * answers.
 */
#include "backend/service/sqlite/sqlite_driver.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backend/platform/sql/sql_pool.h"
#include "support/sql_pool_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;
using testing::MustExec;
using testing::One;

// A recursive CTE with no stopping condition, so count(*) never returns; only an interrupt from a
// cancel or a deadline ends it.
constexpr const char *kEndless =
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r) SELECT count(*) FROM r";

// Each test gets its own temporary directory, which TearDown removes; bg is the uncancellable
// context used wherever a test is not exercising cancellation.
class SqliteDriverTest : public ::testing::Test {
protected:
  void SetUp() override { dir_ = testing::MakeTempDir("vex-sqlite-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string PathOf(const std::string &name) const { return dir_ + "/" + name; }

  // Each call builds a new SqliteDriver and a new pool, so two pools on one path share only the
  // file. The busy timeout defaults to 5000ms unless a test overrides it.
  static std::shared_ptr<SqlPool> OpenPool(std::string path, bool readOnly = false,
                                           SqlPoolOptions opts = {},
                                           std::chrono::milliseconds busy = 5000ms) {
    SqliteOptions o;
    o.path = std::move(path);
    o.readOnly = readOnly;
    o.busyTimeout = busy;
    return SqlPool::Open(std::make_shared<SqliteDriver>(o), opts);
  }

  // The margin is wide because CI machines may be loaded and an early
  // cancel is answered by the pool, not by the engine.
  static std::thread CancelWhileRunning(const std::shared_ptr<SqlPool> &pool, ContextPtr ctx,
                                        int inUse = 1) {
    // inUse defaults to 1 for a single running statement; the lock-wait test passes 2 because a
    // held connection is also checked out.
    return testing::CancelWhileRunning(pool, ctx, inUse, 250ms);
  }

  std::string dir_;
  ContextPtr bg = Context::Background();
};

// Declared column types come back verbatim, an untyped column or an expression reports an empty
// type, and nullability is never known.
TEST_F(SqliteDriverTest, ValuesAndColumnTypes) {
  auto pool = OpenPool(PathOf("v.db"));
  MustExec(pool, "CREATE TABLE t (i INTEGER, r REAL, s VARCHAR(20), b BLOB, n)");
  ASSERT_TRUE(pool->Exec(bg, "INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                         {Value(-7), Value(1.5), Value("héllo"), Value(Bytes{0xFF, 0x00}), Value()})
                  .ok());
  auto rs = CollectRows(pool->Query(bg, "SELECT i, r, s, b, n, 1 + 1 AS e FROM t"));
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->columns.size(), 6u);
  const char *names[] = {"i", "r", "s", "b", "n", "e"};
  const char *types[] = {"INTEGER", "REAL", "VARCHAR(20)", "BLOB", "", ""};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rs->columns[i].name, names[i]);
    EXPECT_EQ(rs->columns[i].typeName, types[i]);
    EXPECT_FALSE(rs->columns[i].nullable.has_value());
  }
  ASSERT_EQ(rs->rows.size(), 1u);
  const Row want = {Value(-7), Value(1.5), Value("héllo"), Value(Bytes{0xFF, 0x00}),
                    Value(),   Value(2)};
  EXPECT_EQ(rs->rows[0], want);

  // TEXT holding bytes that are not UTF-8 keeps them, as bytes.
  EXPECT_EQ(One(pool, "SELECT CAST(x'ff61' AS TEXT)"), Value(Bytes{0xFF, 0x61}));

  // Arguments of every kind arrive as SQLite's own types.
  struct Case {
    const char *name;
    Value arg;
    const char *type;
  };
  // Bools and unsigned values bind as integers, floats as reals, NumberText as text, and an empty
  // Bytes stays a blob rather than becoming null.
  const Case cases[] = {
      {"null", Value(), "null"},
      {"bool", Value(true), "integer"},
      {"uint", Value(std::uint64_t{5}), "integer"},
      {"float32", Value(0.5f), "real"},
      {"number text", Value(NumberText{"1.25"}), "text"},
      {"empty bytes stay a blob", Value(Bytes{}), "blob"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(One(pool, "SELECT typeof(?)", {c.arg}), Value(c.type));
  }
  // The largest uint64 is outside SQLite's signed 64-bit integer range, so binding it must fail
  // rather than wrap to a negative number.
  auto big = pool->Query(bg, "SELECT ?", {Value(std::numeric_limits<std::uint64_t>::max())});
  EXPECT_FALSE(big.ok());
}

// The count's generic cases are the conformance suite's.
TEST_F(SqliteDriverTest, ArgumentCountMustMatchPlaceholders) {
  auto pool = OpenPool(PathOf("a.db"));
  MustExec(pool, "CREATE TABLE t (x)");
  struct Case {
    const char *name;
    bool query;
    const char *sql;
    std::vector<Value> args;
    const char *err; // empty: succeeds
  };
  // A named parameter used twice is one argument. For Exec, placeholders are checked statement by
  // statement, so an error in a later statement comes after the earlier ones have run.
  const Case cases[] = {
      {"query named twice counts once", true, "SELECT :a, :a", {Value(1)}, ""},
      {"exec placeholder in a later statement",
       false,
       "INSERT INTO t VALUES (3); INSERT INTO t VALUES (?)",
       {},
       "expected 1 arguments, got 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> err;
    if (c.query) {
      auto r = CollectRows(pool->Query(bg, c.sql, c.args));
      err = r.ok() ? std::nullopt : std::optional<Error>(r.error());
    } else {
      auto r = pool->Exec(bg, c.sql, c.args);
      err = r.ok() ? std::nullopt : std::optional<Error>(r.error());
    }
    // An empty expected message means success; gtest evaluates the streamed err->message() only
    // when the expectation fails, so the empty optional is never dereferenced.
    if (*c.err == '\0') {
      EXPECT_FALSE(err.has_value()) << err->message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.err);
    }
  }
  // Only the statement before the misplaced placeholder ran.
  EXPECT_EQ(One(pool, "SELECT group_concat(x) FROM t"), Value("3"));
}

// How a query ends is the conformance suite's; a NUL would hide the rest of
// the text from SQLite.
TEST_F(SqliteDriverTest, QueryRefusesATextWithANul) {
  auto pool = OpenPool(PathOf("q.db"));
  // The explicit length 23 keeps the NUL and the text after it inside the view, so the driver sees
  // the whole string.
  auto nul = pool->Query(bg, std::string_view("SELECT 1\0; DROP TABLE x", 23));
  EXPECT_FALSE(nul.ok());
}

TEST_F(SqliteDriverTest, RowsAffectedComeFromTheChangeCounters) {
  auto pool = OpenPool(PathOf("c.db"));
  MustExec(pool, "CREATE TABLE t (x); CREATE TABLE log (y)");
  MustExec(pool, "CREATE TRIGGER tr AFTER DELETE ON t BEGIN INSERT INTO log VALUES (old.x); END");
  struct Case {
    const char *sql;
    std::int64_t want;
  };
  // Each count belongs to the statement just run: DDL and SELECT report 0 rather than a value left
  // over from before, and rows the trigger writes are excluded. rowsAffected must always be
  // present.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1), (2), (3)", 3},
      {"CREATE TABLE u (z)", 0}, // not the 3 of the INSERT before
      {"UPDATE t SET x = x WHERE x > 100", 0},
      {"DELETE FROM t WHERE x < 3", 2}, // the trigger's rows are not counted
      {"DROP TABLE u", 0},
      {"SELECT * FROM t", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->Exec(bg, c.sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->rowsAffected.has_value());
    EXPECT_EQ(*r->rowsAffected, c.want);
  }
}

TEST_F(SqliteDriverTest, CancelInterruptsAnEndlessQuery) {
  // With maxOpen 1, the SELECT 1 after each cancel shows that the pool can still serve a call once
  // its only connection was interrupted.
  auto pool = OpenPool(PathOf("i.db"), false, {.maxOpen = 1});
  struct Case {
    const char *name;
    bool exec;
  };
  for (const Case &c : {Case{"query", false}, Case{"exec", true}}) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::WithCancel(bg);
    auto canceller = CancelWhileRunning(pool, ctx);
    std::optional<Error> err;
    if (c.exec) {
      auto r = pool->Exec(ctx, kEndless);
      err = r.ok() ? std::nullopt : std::optional<Error>(r.error());
    } else {
      auto r = CollectRows(pool->Query(ctx, kEndless));
      err = r.ok() ? std::nullopt : std::optional<Error>(r.error());
    }
    canceller.join();
    ASSERT_TRUE(err.has_value());
    // "interrupted" is SQLite's own message for an interrupted statement, so the driver passes the
    // engine's error through.
    EXPECT_EQ(err->message(), "interrupted");
    EXPECT_EQ(One(pool, "SELECT 1"), Value(1));
  }

  // A deadline ends it the same way.
  auto r = pool->Exec(Context::WithTimeout(bg, 250ms), kEndless);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "interrupted");
}

// The cancel comes after the call returned and its rows were collected. The later query must run
// to its full count of 200000, and no connection may be discarded.
TEST_F(SqliteDriverTest, CancelAfterReturnNeverInterruptsALaterCall) {
  auto pool = OpenPool(PathOf("l.db"), false, {.maxOpen = 1});
  auto ctx = Context::WithCancel(bg);
  auto rs = CollectRows(pool->Query(ctx, "SELECT 1"));
  ASSERT_TRUE(rs.ok());
  ctx->Cancel();
  auto later = CollectRows(pool->Query(bg, "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT "
                                           "i+1 FROM r WHERE i < 200000) SELECT count(*) FROM r"));
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later->rows[0][0], Value(200000));
  EXPECT_EQ(pool->Stats().discarded, 0);
}

// The busy timeout is an hour, so only the cancel can end the wait. The holder's BEGIN IMMEDIATE
// takes the write lock, and the INSERT on the second connection waits for it.
TEST_F(SqliteDriverTest, CancelEndsALockWait) {
  // A wait that only its timeout could end would hang this test.
  auto pool = OpenPool(PathOf("w.db"), false, {.maxOpen = 2}, std::chrono::hours(1));
  MustExec(pool, "CREATE TABLE t (x)");
  auto holder = pool->Conn(bg);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec(bg, "BEGIN IMMEDIATE").ok());

  auto ctx = Context::WithCancel(bg);
  auto canceller = CancelWhileRunning(pool, ctx, 2);
  auto r = pool->Exec(ctx, "INSERT INTO t VALUES (1)");
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Not "database is locked": the wait was cut short by the cancel.
  EXPECT_EQ(r.error().message(), "interrupted");
  // Rolling back releases the write lock the holder took.
  ASSERT_TRUE(holder->Exec(bg, "ROLLBACK").ok());
}

TEST_F(SqliteDriverTest, ReadOnlyOpen) {
  // The ? and # would be read as a URI query and fragment; the driver must treat them as part of
  // the file name.
  const auto path = PathOf("odd?name#1.db");
  {
    // The read-write pool is released at the end of this block, before the file is reopened
    // read-only.
    auto rw = OpenPool(path);
    MustExec(rw, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  }
  auto ro = OpenPool(path, true);
  ASSERT_TRUE(ro->Ping(bg).ok());
  EXPECT_EQ(One(ro, "SELECT x FROM t"), Value(1));
  // A read-only pool also turns on query_only for its connections.
  EXPECT_EQ(One(ro, "PRAGMA query_only"), Value(1));
  for (const char *sql : {"INSERT INTO t VALUES (2)", "CREATE TABLE u (y)"}) {
    SCOPED_TRACE(sql);
    auto r = ro->Exec(bg, sql);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "attempt to write a readonly database");
  }
  EXPECT_TRUE(std::filesystem::exists(path));

  // Read-only never creates; read-write does.
  const auto missing = PathOf("missing.db");
  auto none = OpenPool(missing, true)->Ping(bg);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(OpenPool(missing)->Ping(bg).ok());
  EXPECT_TRUE(std::filesystem::exists(missing));
}

TEST_F(SqliteDriverTest, MemoryDatabaseIsSharedByEveryCall) {
  // Both ":memory:" and the empty path are tried. Four threads each insert 25 rows, so a count of
  // 100 and a single open connection, despite maxOpen 8, show that every call used the same
  // database.
  for (const char *path : {":memory:", ""}) {
    SCOPED_TRACE(path);
    auto pool = OpenPool(path, false, {.maxOpen = 8, .maxIdle = 8});
    MustExec(pool, "CREATE TABLE t (x)");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 25; ++j) {
          EXPECT_TRUE(pool->Exec(bg, "INSERT INTO t VALUES (1)").ok());
        }
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    // An interrupted call would close an ordinary connection; this one holds
    // the data.
    auto ctx = Context::WithCancel(bg);
    auto canceller = CancelWhileRunning(pool, ctx);
    EXPECT_FALSE(pool->Exec(ctx, kEndless).ok());
    canceller.join();
    EXPECT_EQ(One(pool, "SELECT count(*) FROM t"), Value(100));
    EXPECT_EQ(pool->Stats().open, 1);
  }
}

TEST_F(SqliteDriverTest, TransactionLeftOpenOutsideATxIsNotReused) {
  // The MustExec that runs BEGIN IMMEDIATE leaves its connection inside a transaction, and the
  // pool discards that connection when it comes back rather than keeping it idle.
  auto pool = OpenPool(PathOf("s.db"), false, {.maxOpen = 2});
  MustExec(pool, "CREATE TABLE t (x)");
  MustExec(pool, "BEGIN IMMEDIATE");
  EXPECT_EQ(pool->Stats().discarded, 1);
  // Had that connection gone back idle, it would still hold the write lock.
  MustExec(pool, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(One(pool, "SELECT count(*) FROM t"), Value(1));
}

TEST_F(SqliteDriverTest, TxCommitRollbackAndTheEnginesState) {
  auto pool = OpenPool(PathOf("t.db"), false, {.maxOpen = 2});
  MustExec(pool, "CREATE TABLE t (x)");

  auto tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE((*tx)->Commit().ok());

  tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (2)").ok());
  // InTransaction asks the engine, not the Tx object, whether a transaction is open.
  EXPECT_EQ(*(*tx)->InTransaction(bg), true);
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(One(pool, "SELECT group_concat(x) FROM t"), Value("1"));

  // An interrupted write inside a transaction makes SQLite roll the whole
  // transaction back; the state says so and the commit cannot succeed.
  tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (3)").ok());
  auto ctx = Context::WithCancel(bg);
  // A plain thread with a fixed delay is used here, not the in-use helper, because the open Tx
  // already holds the connection.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(250ms);
    ctx->Cancel();
  });
  auto r = (*tx)->Exec(ctx, "INSERT INTO t WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT "
                            "i+1 FROM r) SELECT i FROM r");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "interrupted");
  auto state = (*tx)->InTransaction(bg);
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(*state);
  EXPECT_FALSE((*tx)->Commit().ok());
  // Only the first committed row survives: the interrupt rolled back row 3 together with the rest
  // of the transaction.
  EXPECT_EQ(One(pool, "SELECT group_concat(x) FROM t"), Value("1"));
}

TEST_F(SqliteDriverTest, ReadOnlyTxThenWritableAgain) {
  // With maxOpen 1 the same connection carries the read-only transaction and the write after it,
  // so the read-only setting must not outlive the rollback.
  auto pool = OpenPool(PathOf("r.db"), false, {.maxOpen = 1});
  MustExec(pool, "CREATE TABLE t (x)");
  auto conn = pool->Conn(bg);
  ASSERT_TRUE(conn.ok());
  auto tx = conn->Begin(bg, {.readOnly = true});
  ASSERT_TRUE(tx.ok());
  auto w = (*tx)->Exec(bg, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "attempt to write a readonly database");
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_TRUE(conn->Exec(bg, "INSERT INTO t VALUES (1)").ok());

  // Begin refuses an isolation level that SQLite cannot provide.
  auto iso = conn->Begin(bg, {.isolation = SqlIsolation::ReadCommitted});
  EXPECT_FALSE(iso.ok());
}

TEST_F(SqliteDriverTest, RawAccessSeesTheHandle) {
  auto pool = OpenPool(PathOf("h.db"));
  auto conn = pool->Conn(bg);
  ASSERT_TRUE(conn.ok());
  std::string file;
  // Raw hands the callback the driver's own connection, which is downcast to reach the sqlite3
  // handle. Only the file name is compared, because sqlite3_db_filename may return a fuller path
  // than the one given.
  auto st = conn->Raw(bg, [&](SqlDriverConn &c) -> Status {
    auto *lite = dynamic_cast<SqliteConn *>(&c);
    if (lite == nullptr) {
      return Error("not a SQLite connection");
    }
    file = sqlite3_db_filename(lite->handle(), "main");
    return OkStatus();
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(std::filesystem::path(file).filename(), "h.db");
}

} // namespace
} // namespace vex
