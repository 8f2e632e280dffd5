/*
 * Tests the DuckDB driver through SqlPool. The tests cover value and type mapping, type names,
 * named parameters, NUL handling, row counts, errors in streamed results, cancels and deadlines,
 * transaction state after engine failures, one shared engine instance per file, and
 * connection-string parsing. Each test gets a fresh temporary folder, and HOME points into it
 * until TearDown restores HOME and deletes the folder. Pools come from OpenPool, which turns off
 * extension autoinstall and autoload so no test fetches anything. Cancel tests pair kLong with a
 * helper thread that cancels while the pool reports the expected number of connections in use.
 */
#include "backend/service/duckdb/duckdb_driver.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "backend/platform/sql/sql_pool.h"
#include "support/sql_pool_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;
using testing::MustExec;
using testing::One;

// Long enough to be cancelled, however fast the machine.
constexpr const char *kLong = "SELECT count(*) FROM range(0, 100000000000) a(i) WHERE i % 7 = 3";

class DuckDBDriverTest : public ::testing::Test {
protected:
  // Saves the old HOME first so that TearDown can restore the exact prior state, including the
  // case where HOME was not set at all.
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-duckdb-");
    // DuckDB keeps extensions and secrets under HOME; keep it inside the test.
    if (const char *home = std::getenv("HOME")) {
      oldHome_ = home;
    }
    setenv("HOME", dir_.c_str(), 1);
  }
  // When HOME was absent it is unset again rather than left empty, so later tests see the same
  // environment they started with.
  void TearDown() override {
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // Removes every database file the test made, along with anything DuckDB wrote under the
    // redirected HOME.
    std::filesystem::remove_all(dir_);
  }

  std::string PathOf(const std::string &name) const { return dir_ + "/" + name; }

  // Builds options for a path with both extension settings off, so a statement that would need an
  // extension fails instead of installing or loading one.
  static DuckDBOptions Offline(std::string path) {
    DuckDBOptions o;
    o.path = std::move(path);
    o.settings = {{"autoinstall_known_extensions", "false"},
                  {"autoload_known_extensions", "false"}};
    return o;
  }

  // A failed driver open is recorded with EXPECT, because ASSERT cannot be used in a helper that
  // returns a value; the helper then returns nullptr.
  static std::shared_ptr<SqlPool> OpenPool(std::string path, SqlPoolOptions opts = {}) {
    auto driver = DuckDBDriver::Open(Offline(std::move(path)));
    // The ternary keeps error() from being called on a successful result.
    EXPECT_TRUE(driver.ok()) << (driver.ok() ? "" : driver.error().message());
    return driver.ok() ? SqlPool::Open(*driver, opts) : nullptr;
  }

  // Wraps the shared support helper with a fixed 50 ms delay and passes inUse through to it.
  static std::thread CancelWhileRunning(const std::shared_ptr<SqlPool> &pool, ContextPtr ctx,
                                        int inUse = 1) {
    return testing::CancelWhileRunning(pool, ctx, inUse, 50ms);
  }

  std::string dir_;
  std::optional<std::string> oldHome_;
  // Background context for calls that are never meant to be cancelled.
  ContextPtr bg = Context::Background();
};

// Round-trips one value of each scalar kind through a file database: a negative int, the largest
// UBIGINT, a double, non-ASCII text, a blob with a zero byte, and NULL.
TEST_F(DuckDBDriverTest, ScalarValuesAndColumns) {
  auto pool = OpenPool(PathOf("v.duckdb"));
  MustExec(pool, "CREATE TABLE t (i INTEGER, u UBIGINT, d DOUBLE, s VARCHAR, b BLOB, n BOOLEAN)");
  ASSERT_TRUE(pool->Exec(bg, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                         {Value(-7), Value(18446744073709551615ull), Value(1.5), Value("héllo"),
                          Value(Bytes{0xFF, 0x00}), Value()})
                  .ok());
  auto rs = CollectRows(pool->Query(bg, "SELECT i, u, d, s, b, n, 1 + 1 AS e FROM t"));
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  ASSERT_EQ(rs->rows.size(), 1u);
  // The computed column 1 + 1 comes back as Value(2), and cols[6] confirms that it is typed
  // INTEGER.
  EXPECT_EQ(rs->rows[0], (Row{Value(-7), Value(18446744073709551615ull), Value(1.5), Value("héllo"),
                              Value(Bytes{0xFF, 0x00}), Value(), Value(2)}));
  const auto &cols = rs->columns;
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(cols[0].name, "i");
  EXPECT_EQ(cols[0].typeName, "INTEGER");
  EXPECT_EQ(cols[1].typeName, "UBIGINT");
  EXPECT_EQ(cols[4].typeName, "BLOB");
  EXPECT_EQ(cols[6].name, "e");
  EXPECT_EQ(cols[6].typeName, "INTEGER");
  // The driver leaves nullable empty for result columns instead of reporting a guess.
  EXPECT_FALSE(cols[0].nullable.has_value());

  // Without the service's decoder, types that need rendering are refused
  // rather than handed out half-read.
  auto dec = pool->Query(bg, "SELECT 1.5::DECIMAL(4,2)");
  ASSERT_FALSE(dec.ok());
  // The message names the full type, with precision and scale.
  EXPECT_EQ(dec.error().message(), "unsupported DuckDB column type DECIMAL(4,2)");
}

// Reads the type of the first column of a prepared statement, so nothing is executed. Nested types
// are spelled recursively: [[1.5]] becomes DECIMAL(2,1)[][], and struct field names are
// double-quoted with any inner quote doubled.
TEST_F(DuckDBDriverTest, TypeNames) {
  auto pool = OpenPool(":memory:");
  // The ENUM case needs a user-defined type, and the name reported is ENUM, not mood.
  MustExec(pool, "CREATE TYPE mood AS ENUM ('sad', 'ok')");
  struct Case {
    const char *expr;
    const char *want;
  };
  const Case cases[] = {
      {"true", "BOOLEAN"},
      {"1::TINYINT", "TINYINT"},
      {"1::UHUGEINT", "UHUGEINT"},
      {"1::BIGNUM", "BIGNUM"},
      {"1::FLOAT", "FLOAT"},
      {"'x'::JSON", "JSON"},
      {"'x'", "VARCHAR"},
      {"'0101'::BIT", "BIT"},
      {"gen_random_uuid()", "UUID"},
      {"TIME '01:02:03'", "TIME"},
      {"TIMETZ '01:02:03+05:30'", "TIMETZ"},
      {"TIMESTAMP_S '2024-01-01'", "TIMESTAMP_S"},
      {"TIMESTAMP_MS '2024-01-01'", "TIMESTAMP_MS"},
      {"TIMESTAMP_NS '2024-01-01'", "TIMESTAMP_NS"},
      {"TIMESTAMPTZ '2024-01-01 00:00:00+00'", "TIMESTAMPTZ"},
      {"INTERVAL 1 DAY", "INTERVAL"},
      {"'POINT(1 2)'::GEOMETRY", "GEOMETRY"},
      {"1::VARIANT", "VARIANT"},
      {"1.5::DECIMAL(18,3)", "DECIMAL(18,3)"},
      {"'ok'::mood", "ENUM"},
      {"[1, 2]", "INTEGER[]"},
      {"[[1.5]]", "DECIMAL(2,1)[][]"},
      {"[1, 2, 3]::DOUBLE[3]", "DOUBLE[3]"},
      {"MAP {'a': 1}", "MAP(VARCHAR, INTEGER)"},
      {"[MAP {'a': 1}]", "MAP(VARCHAR, INTEGER)[]"},
      {"{'a': 1, 'it\"s': 'x'}", "STRUCT(\"a\" INTEGER, \"it\"\"s\" VARCHAR)"},
      {"union_value(n := 1)::UNION(n INTEGER, s VARCHAR)", "UNION(\"n\" INTEGER, \"s\" VARCHAR)"},
  };
  // One dedicated connection is held for all cases, so every Raw call works on the same handle.
  auto conn = pool->Conn(bg);
  ASSERT_TRUE(conn.ok());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    std::string name;
    auto st = conn->Raw(bg, [&](SqlDriverConn &raw) -> Status {
      // A dynamic_cast to a reference throws std::bad_cast if the connection is not a DuckDBConn.
      auto h = dynamic_cast<DuckDBConn &>(raw).handle();
      duckdb_prepared_statement ps = nullptr;
      const std::string sql = std::string("SELECT ") + c.expr;
      if (duckdb_prepare(h, sql.c_str(), &ps) != DuckDBSuccess) {
        // The prepare error is read before the statement is destroyed, because
        // duckdb_prepare_error points into the prepared statement.
        Error e(duckdb_prepare_error(ps));
        duckdb_destroy_prepare(&ps);
        return e;
      }
      duckdb_logical_type t = duckdb_prepared_statement_column_logical_type(ps, 0);
      name = DuckDBTypeName(t);
      // Every handle obtained from the C API is destroyed explicitly on this path, both the
      // logical type and the statement.
      duckdb_destroy_logical_type(&t);
      duckdb_destroy_prepare(&ps);
      return OkStatus();
    });
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(name, c.want);
  }
}

// Counts, statement lists, blank texts and the engine's error texts are the
// conformance suite's; named parameters and NULs are DuckDB's own.
TEST_F(DuckDBDriverTest, NamedArgumentsAndNULs) {
  auto pool = OpenPool(":memory:");
  // Named placeholders are given positional values here, and only success is checked.
  auto named = CollectRows(pool->Query(bg, "SELECT $a, $b", {Value(1), Value(2)}));
  EXPECT_TRUE(named.ok()) << named.error().message();

  // A NUL would hide the rest of the text from DuckDB: refused, not cut.
  auto nul = pool->Exec(bg, std::string_view("SELECT 1\0; DROP TABLE a", 23));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "SQL text holds a NUL character");
}

TEST_F(DuckDBDriverTest, RowsAffected) {
  auto pool = OpenPool(":memory:");
  struct Case {
    const char *sql;
    std::int64_t want;
  };
  // The cases run in order on one database, so each count depends on the earlier ones. range(5)
  // inserts 0 to 4, the UPDATE turns 2, 3 and 4 into 3, 4 and 5, and the DELETE then removes only
  // 0. The two-statement case sums 1 + 2 = 3.
  const Case cases[] = {
      {"CREATE TABLE t (x INT)", 0},
      {"INSERT INTO t SELECT * FROM range(5)", 5},
      {"UPDATE t SET x = x + 1 WHERE x > 1", 3},
      {"DELETE FROM t WHERE x = 0", 1},
      {"SELECT * FROM t", 0},
      {"INSERT INTO t VALUES (10); INSERT INTO t VALUES (11), (12)", 3},
      {"DROP TABLE t", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->Exec(bg, c.sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Each of these statements, DDL and SELECT included, reports a count (0 where nothing
    // changed), and none of them supplies a last insert id.
    ASSERT_TRUE(r->rowsAffected.has_value());
    EXPECT_EQ(*r->rowsAffected, c.want);
    EXPECT_FALSE(r->lastInsertId.has_value());
  }
}

TEST_F(DuckDBDriverTest, ErrorInALaterChunkEndsTheRows) {
  // One worker thread: with several, DuckDB may report the interruption of a
  // sibling task instead of the failure that caused it on a loaded machine.
  DuckDBOptions o = Offline(":memory:");
  o.settings.emplace_back("threads", "1");
  auto driver = DuckDBDriver::Open(o);
  ASSERT_TRUE(driver.ok()) << driver.error().message();
  auto pool = SqlPool::Open(*driver);
  // The error fires at row 5000000 of 10000000, well past the first chunk. So Query itself
  // succeeds, and the failure only surfaces while the rows are being iterated.
  auto rows = pool->Query(
      bg, "SELECT i, CASE WHEN i = 5000000 THEN error('late failure') END FROM range(0, 10000000) "
          "t(i)");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::int64_t n = 0;
  while (rows->Next()) {
    ++n;
  }
  // Rows streamed before DuckDB met the error; the error ends them.
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 10000000);
  // Next just returns false at the failure; Err is what carries it.
  auto err = rows->Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "Invalid Input Error: late failure");
  EXPECT_TRUE(rows->Close().ok());
  // The pool still answers after a streamed error.
  EXPECT_EQ(One(pool, "SELECT 42"), Value(42));
}

TEST_F(DuckDBDriverTest, CancelStopsALongCallAndTheNextOneWorks) {
  // With maxOpen 1 every call uses the same connection, so an interrupt left behind would show up
  // in the follow-up One call.
  auto pool = OpenPool(":memory:", {.maxOpen = 1});
  struct Case {
    const char *name;
    bool exec;
  };
  // Runs the cancel once through Query with rows collected and once through Exec.
  for (const Case &c : {Case{"query", false}, Case{"exec", true}}) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::WithCancel(bg);
    auto canceller = CancelWhileRunning(pool, ctx);
    std::optional<Error> err;
    if (c.exec) {
      auto r = pool->Exec(ctx, kLong);
      err = r.ok() ? std::nullopt : std::optional<Error>(r.error());
    } else {
      auto r = CollectRows(pool->Query(ctx, kLong));
      err = r.ok() ? std::nullopt : std::optional<Error>(r.error());
    }
    // Joined before any ASSERT can return early, since destroying a joinable std::thread calls
    // std::terminate.
    canceller.join();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), kDuckDBInterrupted);
    // The same single connection answers right after being interrupted.
    EXPECT_EQ(One(pool, "SELECT 1"), Value(1));
  }

  // A cancel while a streamed result is being read ends the reading.
  auto ctx = Context::WithCancel(bg);
  // The query over 1e11 rows returns a stream without reading it to the end, and the first Next
  // proves rows flowed before the cancel.
  auto rows = pool->Query(ctx, "SELECT * FROM range(0, 100000000000)");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  ctx->Cancel();
  // Drains until Next returns false; how many rows still arrive after Cancel is not fixed.
  while (rows->Next()) {
  }
  ASSERT_TRUE(rows->Err().has_value());
  EXPECT_EQ(rows->Err()->message(), kDuckDBInterrupted);
  (void)rows->Close();

  // A deadline ends a call the same way.
  auto r = pool->Exec(Context::WithTimeout(bg, 50ms), kLong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kDuckDBInterrupted);
}

TEST_F(DuckDBDriverTest, CancelAfterReturnNeverReachesALaterCall) {
  auto pool = OpenPool(":memory:", {.maxOpen = 1});
  auto ctx = Context::WithCancel(bg);
  ASSERT_TRUE(CollectRows(pool->Query(ctx, "SELECT 1")).ok());
  // Cancelling after the query has finished must leave no pending interrupt on the single
  // connection. The 20000000-row count runs to completion, and no connection is discarded.
  ctx->Cancel();
  EXPECT_EQ(One(pool, "SELECT count(*) FROM range(0, 20000000)"), Value(20000000ll));
  EXPECT_EQ(pool->Stats().discarded, 0);
}

TEST_F(DuckDBDriverTest, TransactionStateFollowsTheEngine) {
  // maxOpen 2 lets the transaction hold one connection while the One checks use another.
  auto pool = OpenPool(PathOf("t.duckdb"), {.maxOpen = 2});
  MustExec(pool, "CREATE TABLE t (x INT PRIMARY KEY)");

  auto tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (1)").ok());
  EXPECT_TRUE(*(*tx)->InTransaction(bg));
  // A binder error leaves the transaction usable.
  EXPECT_FALSE((*tx)->Exec(bg, "SELECT nosuch FROM t").ok());
  EXPECT_TRUE(*(*tx)->InTransaction(bg));
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(One(pool, "SELECT count(*) FROM t"), Value(1ll));

  // An execution error aborts DuckDB's transaction: the work is lost, the
  // state says so, and the commit that DuckDB itself would accept fails.
  struct Case {
    const char *name;
    const char *failing;
  };
  // The three failures are a primary-key clash on 1, a failed cast, and error() raised while
  // scanning t.
  for (const Case &c :
       {Case{"constraint", "INSERT INTO t VALUES (1)"}, Case{"conversion", "SELECT 'a'::INT"},
        Case{"runtime", "SELECT error('no') FROM t"}}) {
    SCOPED_TRACE(c.name);
    tx = pool->Begin(bg);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (2)").ok());
    EXPECT_FALSE(CollectRows((*tx)->Query(bg, c.failing)).ok());
    // After the failure the engine reports no active transaction, though the tx object is still
    // open.
    EXPECT_FALSE(*(*tx)->InTransaction(bg));
    auto later = (*tx)->Exec(bg, "INSERT INTO t VALUES (3)");
    ASSERT_FALSE(later.ok());
    // DuckDB's own text is passed through unchanged for statements after the abort.
    EXPECT_EQ(later.error().message(),
              "TransactionContext Error: Current transaction is aborted (please ROLLBACK)");
    auto commit = (*tx)->Commit();
    ASSERT_FALSE(commit.ok());
    // kDuckDBCommitAborted is the driver's message, not DuckDB's, and it makes the commit fail
    // instead of silently doing nothing.
    EXPECT_EQ(commit.error().message(), kDuckDBCommitAborted);
    // Row 2 is lost in every case, so the count stays at 1.
    EXPECT_EQ(One(pool, "SELECT count(*) FROM t"), Value(1ll));
  }

  // COMMIT as a statement ends the transaction just the same.
  tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  // The inner COMMIT ends the transaction and keeps row 4, so the later Rollback has nothing left
  // to undo and still succeeds.
  ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (4); COMMIT").ok());
  EXPECT_FALSE(*(*tx)->InTransaction(bg));
  EXPECT_TRUE((*tx)->Rollback().ok());
  // Two rows remain: 1 and 4.
  EXPECT_EQ(One(pool, "SELECT count(*) FROM t"), Value(2ll));

  // A cancelled statement aborts the transaction too.
  tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  auto ctx = Context::WithCancel(bg);
  // A plain thread cancels after a fixed 250 ms, instead of using the pool helper, while the
  // transaction holds its connection.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(250ms);
    ctx->Cancel();
  });
  auto r = (*tx)->Exec(ctx, kLong);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kDuckDBInterrupted);
  EXPECT_FALSE(*(*tx)->InTransaction(bg));
  EXPECT_FALSE((*tx)->Commit().ok());
  // After the failed commit the connection has been given back, and nothing is in use.
  EXPECT_EQ(pool->Stats().inUse, 0);
}

TEST_F(DuckDBDriverTest, StrayAndAbortedTransactionsNeverReachTheNextCaller) {
  auto pool = OpenPool(":memory:", {.maxOpen = 2});
  MustExec(pool, "CREATE TABLE t (x INT)");
  // A BEGIN left open by a pooled Exec makes the pool discard that connection instead of reusing
  // it. The insert is therefore never committed, and t stays empty.
  MustExec(pool, "BEGIN; INSERT INTO t VALUES (1)");
  EXPECT_EQ(pool->Stats().discarded, 1);
  EXPECT_EQ(One(pool, "SELECT count(*) FROM t"), Value(0ll));

  // Aborted by a failure on a dedicated connection, then given back.
  {
    auto conn = pool->Conn(bg);
    ASSERT_TRUE(conn.ok());
    // conn holds one connection for the whole block, and leaving the block gives it back.
    ASSERT_TRUE(conn->Exec(bg, "BEGIN").ok());
    EXPECT_TRUE(*conn->InTransaction(bg));
    EXPECT_FALSE(conn->Exec(bg, "SELECT error('x')").ok());
    EXPECT_FALSE(*conn->InTransaction(bg));
  }
  // The connection whose transaction was aborted is discarded when it is returned, which makes the
  // second discard.
  EXPECT_EQ(pool->Stats().discarded, 2);
  MustExec(pool, "INSERT INTO t VALUES (2)");
  EXPECT_EQ(One(pool, "SELECT count(*) FROM t"), Value(1ll));

  // A ROLLBACK statement ends an aborted transaction and keeps the
  // connection fit.
  {
    auto conn = pool->Conn(bg);
    ASSERT_TRUE(conn.ok());
    // The read-only transaction makes the INSERT fail, which aborts the transaction.
    ASSERT_TRUE(conn->Exec(bg, "BEGIN TRANSACTION READ ONLY").ok());
    EXPECT_FALSE(conn->Exec(bg, "INSERT INTO t VALUES (3)").ok());
    ASSERT_TRUE(conn->Exec(bg, "ROLLBACK").ok());
    EXPECT_FALSE(*conn->InTransaction(bg));
  }
  // Discards stay at 2: after an explicit ROLLBACK the connection goes back for reuse.
  EXPECT_EQ(pool->Stats().discarded, 2);
}

TEST_F(DuckDBDriverTest, OneInstancePerFile) {
  std::filesystem::create_directory(PathOf("sub"));
  auto a = DuckDBDriver::Open(Offline(PathOf("one.duckdb")));
  ASSERT_TRUE(a.ok());
  // Another spelling of the same file, and a link to it.
  auto b = DuckDBDriver::Open(Offline(PathOf("sub/../one.duckdb")));
  ASSERT_TRUE(b.ok());
  std::filesystem::create_symlink(PathOf("one.duckdb"), PathOf("link.duckdb"));
  auto c = DuckDBDriver::Open(Offline(PathOf("link.duckdb")));
  ASSERT_TRUE(c.ok());
  // The ../ spelling and the symlink both resolve to one file, and so to one engine instance.
  EXPECT_TRUE((*a)->SharesInstanceWith(**b));
  EXPECT_TRUE((*a)->SharesInstanceWith(**c));

  auto pa = SqlPool::Open(*a);
  auto pb = SqlPool::Open(*b);
  // Writes through two separate pools land in one database, giving a count of 2.
  MustExec(pa, "CREATE TABLE t (x INT); INSERT INTO t VALUES (1)");
  MustExec(pb, "INSERT INTO t VALUES (2)");
  EXPECT_EQ(One(pa, "SELECT count(*) FROM t"), Value(2ll));

  // A connection still in use keeps the instance alive for a reopen.
  auto held = pa->Conn(bg);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(pa->Close().ok());
  ASSERT_TRUE(pb->Close().ok());
  // With both pools closed and c released, held is the remaining user of the instance. It sees d's
  // row 3, which shows that d joined that live instance.
  c->reset();
  auto d = DuckDBDriver::Open(Offline(PathOf("one.duckdb")));
  ASSERT_TRUE(d.ok());
  auto pd = SqlPool::Open(*d);
  MustExec(pd, "INSERT INTO t VALUES (3)");
  auto seen = CollectRows(held->Query(bg, "SELECT count(*) FROM t"));
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->rows[0][0], Value(3ll));
  held->Close();
  ASSERT_TRUE(pd->Close().ok());

  // Closed for good, and opened again from the file.
  auto e = DuckDBDriver::Open(Offline(PathOf("one.duckdb")));
  ASSERT_TRUE(e.ok());
  // The file reopened from disk keeps all three rows: 1 + 2 + 3 = 6.
  EXPECT_EQ(One(SqlPool::Open(*e), "SELECT sum(x)::BIGINT FROM t"), Value(6ll));

  // Memory databases are never shared.
  auto m1 = DuckDBDriver::Open(Offline(":memory:"));
  auto m2 = DuckDBDriver::Open(Offline(":memory:"));
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_FALSE((*m1)->SharesInstanceWith(**m2));
}

TEST_F(DuckDBDriverTest, ConcurrentOpenAndCloseOfOneFile) {
  const auto path = PathOf("race.duckdb");
  {
    auto p = OpenPool(path);
    MustExec(p, "CREATE TABLE t (x INT)");
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 8 threads each open, insert and close 10 times, racing opens against closes of the same file's
  // instance. That makes 80 inserts in all, as checked at the end.
  for (int i = 0; i < 8; ++i) {
    // i is captured by value so each thread inserts its own number, and failures is shared as an
    // atomic.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        auto d = DuckDBDriver::Open(Offline(path));
        if (!d.ok()) {
          ++failures;
          continue;
        }
        auto p = SqlPool::Open(*d);
        if (!p->Exec(Context::Background(), "INSERT INTO t VALUES (" + std::to_string(i) + ")")
                 .ok()) {
          ++failures;
        }
        (void)p->Close();
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(One(OpenPool(path), "SELECT count(*) FROM t"), Value(80ll));
}

TEST_F(DuckDBDriverTest, ConnectionStringAndSettings) {
  struct Case {
    const char *text;
    const char *path;
    std::vector<std::pair<std::string, std::string>> settings;
    const char *err;
  };
  // The part after ? is split on &. Empty pairs are skipped, percent escapes and + are decoded, a
  // missing value becomes empty, and an empty name is refused. An empty text gives an empty path.
  const Case cases[] = {
      {"", "", {}, nullptr},
      {":memory:", ":memory:", {}, nullptr},
      {"/tmp/a.duckdb", "/tmp/a.duckdb", {}, nullptr},
      {"?threads=1&autoload_known_extensions=false",
       "",
       {{"threads", "1"}, {"autoload_known_extensions", "false"}},
       nullptr},
      {"a.db?x=%2Ftmp+dir&&y=", "a.db", {{"x", "/tmp dir"}, {"y", ""}}, nullptr},
      {"a.db?=1", nullptr, {}, "invalid setting in DuckDB connection string: =1"},
      {"a.db?x=%zz", nullptr, {}, "invalid escape in DuckDB connection string: %zz"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    auto o = ParseDuckDBConnectionString(c.text);
    // Error cases check only the message; their path and settings fields are unused.
    if (c.err != nullptr) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->path, c.path);
    EXPECT_EQ(o->settings, c.settings);
  }

  // Settings reach DuckDB through its configuration, and the file is named
  // by the path alone.
  auto o = ParseDuckDBConnectionString(PathOf("s.duckdb") + "?threads=1&autoinstall_known_"
                                                            "extensions=false");
  // The settings come after ? in the text, while only the part before it names the file.
  ASSERT_TRUE(o.ok());
  auto d = DuckDBDriver::Open(*o);
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto pool = SqlPool::Open(*d);
  // current_setting returns threads as a BIGINT, hence 1ll.
  EXPECT_EQ(One(pool, "SELECT current_setting('threads')"), Value(1ll));
  EXPECT_TRUE(std::filesystem::exists(PathOf("s.duckdb")));
  // No entry in the folder has ? in its name, so the query part never became part of a file name.
  for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find('?'), std::string::npos);
  }

  // An unknown setting makes Open fail, and only a non-empty message is required.
  auto bad = DuckDBDriver::Open(
      {.path = ":memory:", .settings = {{"no_such_setting", "1"}}, .decoder = {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().message().empty());
}

TEST_F(DuckDBDriverTest, RawAccessSeesTheHandle) {
  auto pool = OpenPool(":memory:");
  auto conn = pool->Conn(bg);
  ASSERT_TRUE(conn.ok());
  // A pointer dynamic_cast yields nullptr instead of throwing, so a wrong connection type becomes
  // an ordinary test error.
  auto st = conn->Raw(bg, [](SqlDriverConn &c) -> Status {
    auto *duck = dynamic_cast<DuckDBConn *>(&c);
    if (duck == nullptr || duck->handle() == nullptr) {
      return Error("not a DuckDB connection");
    }
    return OkStatus();
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
}

} // namespace
} // namespace vex
