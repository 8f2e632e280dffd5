/*
 * Tests the DuckDB-backed manager through gtest: opening file and in-memory sources, running
 * queries and statement lists, result memory bounds, cancellation, managed transactions, two
 * managers on one file, the catalogue and the query log. Each test gets a fresh temporary
 * directory that is also HOME and holds the log folder. Logs are keyed by an id built from the
 * test's name. Sources are opened through `Open`, which appends offline settings. The result limit
 * and process budget are process-wide, so tests lift them right after the calls they bound and
 * before any check.
 */
#include "backend/service/duckdb/duckdb_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/platform/result_memory.h"
#include "backend/service/query_log.h"
#include "support/test_env.h"

namespace vex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// No extension is fetched: there is no network, and the tests need none.
constexpr char kOffline[] = "?autoinstall_known_extensions=false&autoload_known_extensions=false";

// Reads the whole file into a string; a file that cannot be opened yields an empty string, so
// `Log` checks on a missing log see no text rather than failing.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test an isolated HOME, log folder and log id, and restores the environment afterwards
// so tests do not leak into each other or the user's home.
class DuckDBManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-duckdb-mgr-");
    // DuckDB keeps extensions and secrets under HOME; keep it inside the test.
    if (const char *h = std::getenv("HOME")) {
      oldHome_ = h;
    }
    setenv("HOME", dir_.c_str(), 1);
    // With the folder under `dir_`, `Log` finds this test's log at `dir_/logs/<uuid_>/dblog.log`.
    SetLogFolder(dir_ + "/logs");
    // Built from the test's name, so each test logs under its own id and `TearDown` deletes only
    // that test's files.
    uuid_ = std::string("duck-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    (void)DeleteLogFiles(uuid_);
    // Log files are deleted first, while the log folder still points into `dir_`; then the folder
    // setting is cleared.
    SetLogFolder("");
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // Removes the test's databases, logs and anything DuckDB wrote under the redirected HOME.
    fs::remove_all(dir_);
  }

  // `kOffline` is appended to every path, including "" and ":memory:". `EXPECT_TRUE` is used
  // because `ASSERT_*` cannot appear in a function returning a value. On failure it returns null,
  // so callers' `ASSERT_TRUE(m)` stops the test.
  std::shared_ptr<DuckDBManager> Open(const std::string &path) {
    auto m = NewDuckDBManager(uuid_, path + kOffline);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    return m.ok() ? *m : nullptr;
  }

  // Accepts both `kRCOk` and `kRCOkExecution`, since only `kRCError` is rejected. An `ASSERT`
  // inside a helper returns only from the helper, so the calling test goes on after a failure.
  static void MustRun(DuckDBManager &m, const std::string &sql) {
    DBResult r = m.Execute(Context::Background(), sql, {});
    ASSERT_NE(r.resultCode, kRCError) << sql << ": " << r.message;
  }

  std::string Log() const { return ReadFile(dir_ + "/logs/" + uuid_ + "/dblog.log"); }

  std::string dir_;
  std::string uuid_;
  // Empty when HOME was unset at `SetUp`.
  std::optional<std::string> oldHome_;
  // Background context shared by every call that needs no cancellation.
  ContextPtr bg = Context::Background();
};

TEST_F(DuckDBManagerTest, OpensFilesAndMemory) {
  // A file in a directory that does not exist yet.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Neither `a` nor `a/b` exists yet, so the manager must create both parent levels.
  auto m = Open(dir_ + "/a/b/c.duckdb");
  ASSERT_TRUE(m);
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b"));
  // The directory mode is 0755 masked by the process umask, which was read above by setting and
  // restoring it. With umask 022 this is 0755; with 077 it is 0700.
  EXPECT_EQ(fs::status(dir_ + "/a/b").permissions() & fs::perms::all, fs::perms(0755 & ~mask));
  EXPECT_TRUE(m->IsConnected());
  // No network and no httpfs: the ETag setting fails and the source opens.
  EXPECT_EQ(m->GetVersion(bg).rfind("DuckDB v", 0), 0u);
  MustRun(*m, "CREATE TABLE t (x INT)");
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE(fs::exists(dir_ + "/a/b/c.duckdb"));

  // Both "" and ":memory:" followed by `kOffline` open an in-memory database.
  for (const char *memory : {"", ":memory:"}) {
    SCOPED_TRACE(memory);
    auto mem = Open(memory);
    ASSERT_TRUE(mem);
    DBResult r = mem->Execute(bg, "SELECT 42 AS answer", {});
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    // An INTEGER literal compares as `Value(42)`. BIGINT results, such as `count(*)` and the
    // threads setting below, compare as `long long` values.
    EXPECT_EQ(r.results, (std::vector<Row>{{Value(42)}}));
    EXPECT_TRUE(mem->Close());
  }

  // Settings after "?" reach DuckDB's configuration; the database is in
  // memory when nothing comes before them.
  auto tuned = NewDuckDBManager(uuid_, "?autoinstall_known_extensions=false&autoload_known_"
                                       "extensions=false&threads=1");
  ASSERT_TRUE(tuned.ok()) << tuned.error().message();
  EXPECT_EQ((*tuned)->Execute(bg, "SELECT current_setting('threads')", {}).results,
            (std::vector<Row>{{Value(1ll)}}));
  EXPECT_TRUE((*tuned)->Close());

  // The directory cannot be made: a file stands where it should be.
  std::ofstream(dir_ + "/plain") << "x";
  // There is no `kOffline` here; the failure comes from creating the directory before DuckDB is
  // reached. The error names the first component that exists as a file, `plain`, not the full
  // `plain/sub` path.
  auto blocked = NewDuckDBManager(uuid_, dir_ + "/plain/sub/d.duckdb");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(),
            "failed to create directory for DuckDB file: mkdir " + dir_ + "/plain: File exists");

  // DuckDB's own error, without a prefix.
  auto notADatabase = NewDuckDBManager(uuid_, dir_ + "/plain" + kOffline);
  ASSERT_FALSE(notADatabase.ok());
  EXPECT_NE(notADatabase.error().message().find("plain"), std::string::npos)
      << notADatabase.error().message();
  // `rfind(x, 0)` tests for a prefix; npos here means DuckDB's text does not carry the "failed…"
  // prefix seen in the directory error.
  EXPECT_EQ(notADatabase.error().message().rfind("failed", 0), std::string::npos);
}

TEST_F(DuckDBManagerTest, ExecuteQueriesAndStatements) {
  auto m = Open(":memory:");
  ASSERT_TRUE(m);
  DBResult created =
      m->Execute(bg, "CREATE TABLE t (id INTEGER, price DECIMAL(9,2), ok BOOLEAN)", {});
  // Statements without a result set report `kRCOkExecution`; `kRCOk` is kept for queries that
  // return rows.
  EXPECT_EQ(created.resultCode, kRCOkExecution);
  EXPECT_EQ(created.message, "Execution succeeded.");

  // The string "1.5" is bound to the DECIMAL column. The stats count both rows, the bound one and
  // the literal one.
  DBResult ins = m->Execute(bg, "INSERT INTO t VALUES (?, ?, ?), (2, 0.05, NULL)",
                            {Value(1), Value("1.5"), Value(true)});
  EXPECT_EQ(ins.resultCode, kRCOkExecution) << ins.message;
  ASSERT_TRUE(ins.stats);
  EXPECT_EQ(ins.stats->rowCount, 2);

  DBResult sel = m->Execute(bg, "SELECT id, price, ok FROM t ORDER BY id", {});
  ASSERT_EQ(sel.resultCode, kRCOk) << sel.message;
  ASSERT_EQ(sel.columns.size(), 3u);
  EXPECT_EQ(sel.columns[1].name, "price");
  EXPECT_EQ(sel.columns[1].sqlTypeName, "DECIMAL(9,2)");
  // DECIMAL maps to the generic column type, while `sqlTypeName` keeps the precision and scale.
  EXPECT_EQ(sel.columns[1].columnType, kColumnTypeOther);
  EXPECT_EQ(sel.columns[2].columnType, kColumnTypeBoolean);
  // DuckDB result columns carry no nullability, attribute number or table oid.
  for (const auto &c : sel.columns) {
    EXPECT_FALSE(c.nullable);
    EXPECT_FALSE(c.attnum);
    EXPECT_FALSE(c.tableOid);
  }
  // Decimals come back as text at the column's scale, so "1.5" reads as "1.50". A NULL reads as an
  // empty `Value()`.
  EXPECT_EQ(sel.results, (std::vector<Row>{{Value(1), Value("1.50"), Value(true)},
                                           {Value(2), Value("0.05"), Value()}}));
  ASSERT_TRUE(sel.stats);
  EXPECT_EQ(sel.stats->rowCount, 2);

  DBResult none = m->Execute(bg, "SELECT * FROM t WHERE id < 0", {});
  EXPECT_EQ(none.resultCode, kRCOk);
  // A query that matches nothing still describes its columns.
  EXPECT_EQ(none.columns.size(), 3u);
  EXPECT_TRUE(none.results.empty());

  DBResult bad = m->Execute(bg, "SELECT nosuch FROM t", {});
  EXPECT_EQ(bad.resultCode, kRCError);
  EXPECT_EQ(bad.message.rfind("Binder Error: Referenced column \"nosuch\" not found", 0), 0u)
      << bad.message;
  DBResult badExec = m->Execute(bg, "DELETE FROM nosuch", {});
  EXPECT_EQ(badExec.resultCode, kRCError);
  EXPECT_EQ(badExec.message.rfind("Catalog Error: Table with name nosuch does not exist", 0), 0u)
      << badExec.message;

  // Statement lists are all or nothing.
  DBResult list =
      m->ExecuteUpdates(bg, {"INSERT INTO t VALUES (3, 1, true)", "INSERT INTO nosuch VALUES (1)"});
  // The first INSERT was rolled back with the failing one, so the count below stays at the two
  // earlier rows.
  EXPECT_EQ(list.resultCode, kRCError);
  DBResult count = m->Execute(bg, "SELECT count(*) FROM t", {});
  EXPECT_EQ(count.results, (std::vector<Row>{{Value(2ll)}}));
}

TEST_F(DuckDBManagerTest, ErrorInALaterChunkGivesNoRows) {
  auto m = Open(":memory:");
  ASSERT_TRUE(m);
  // With several threads DuckDB may report a failing worker's error as its
  // interrupt of the others; one thread keeps the text the statement's own.
  ASSERT_EQ(m->Execute(bg, "SET threads = 1", {}).resultCode, kRCOkExecution);
  // The error fires at row 500000 of 1000000, after earlier chunks have already produced rows.
  DBResult r = m->Execute(bg,
                          "SELECT i, CASE WHEN i = 500000 THEN error('x') END AS e FROM "
                          "range(0, 1000000) t(i)",
                          {});
  EXPECT_EQ(r.resultCode, kRCError);
  EXPECT_EQ(r.message, "Invalid Input Error: x");
  // No partial rows or columns survive the error.
  EXPECT_TRUE(r.results.empty());
  EXPECT_TRUE(r.columns.empty());
  // The manager still serves calls after the failure.
  EXPECT_EQ(m->Execute(bg, "SELECT 1", {}).resultCode, kRCOk);
}

// Many rows, or one composite cell whose text alone passes the bound: it
// fails while it is built, and the next call is served.
TEST_F(DuckDBManagerTest, ResultPastTheMemoryBoundFails) {
  // Each case needs far more than the 64 KiB bound. For example, 100000 rows of 50-character
  // strings are about 5 MB of text alone.
  auto m = Open(":memory:");
  ASSERT_TRUE(m);
  struct Case {
    const char *name;
    const char *sql;
  };
  const Case cases[] = {
      {"many rows", "SELECT i, repeat('x', 50) FROM range(100000) t(i)"},
      {"one list", "SELECT range(200000)"},
      {"a list in a struct", "SELECT {'a': 1, 'b': range(200000)}"},
      {"a map", "SELECT map(range(100000), range(100000))"},
      {"a list in a union", "SELECT union_value(l := range(200000))"},
  };
  // Taken before any case, so the check at the end shows every claim from the failed results was
  // released.
  const std::uint64_t before = ProcessMemoryInUse();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetResultMemoryLimit(64 * 1024);
    DBResult big = m->Execute(bg, c.sql, {});
    DBResult small = m->Execute(bg, "SELECT 1", {});
    // Lifted right after the pair of calls and before any check, so a failed expectation never
    // leaves the process-wide limit in place.
    SetResultMemoryLimit(0);
    EXPECT_EQ(big.resultCode, kRCError);
    EXPECT_EQ(big.message.rfind("result too large", 0), 0u) << big.message;
    EXPECT_TRUE(big.results.empty());
    EXPECT_EQ(small.resultCode, kRCOk) << small.message;
  }
  EXPECT_EQ(ProcessMemoryInUse(), before);
}

// A result keeps its claim on the process budget while it is held: with one
// answer kept, a second under its own bound fails, and passes once the first
// is dropped.
TEST_F(DuckDBManagerTest, HeldResultsShareTheProcessBudget) {
  auto m = Open(":memory:");
  ASSERT_TRUE(m);
  const std::string sql = "SELECT i, repeat('x', 100) FROM range(3000) t(i)";
  // Held in an optional so the test can drop it between the second and third calls.
  std::optional<DBResult> first = m->Execute(bg, sql, {});
  ASSERT_EQ(first->resultCode, kRCOk) << first->message;
  ASSERT_TRUE(first->held);
  // Bytes this one result claims from the process budget.
  const std::uint64_t one = first->held->held();
  // The budget leaves room for only half of another such result, so the second call overruns it.
  // After `first.reset()` frees `one` bytes, the third fits with `one/2` to spare.
  SetProcessMemoryBudget(ProcessMemoryInUse() + one / 2);
  DBResult second = m->Execute(bg, sql, {});
  first.reset();
  DBResult third = m->Execute(bg, sql, {});
  // The budget is lifted before any check, for the same reason as the result limit.
  SetProcessMemoryBudget(0);
  EXPECT_EQ(second.resultCode, kRCError);
  EXPECT_EQ(second.message.rfind("result too large", 0), 0u) << second.message;
  EXPECT_EQ(third.resultCode, kRCOk) << third.message;
  EXPECT_EQ(third.results.size(), 3000u);
}

// The instance is opened with DuckDB's own memory and spill bounds drawn
// from the process budget; a source's own setting still wins.
TEST_F(DuckDBManagerTest, InstanceMemoryAndTempLimitsFollowTheBudget) {
  // 256 << 20 is 268435456 bytes, 256 MiB.
  SetProcessMemoryBudget(std::uint64_t{256} << 20);
  auto m = Open(":memory:");
  auto own =
      NewDuckDBManager(uuid_ + "-own", std::string(":memory:") + kOffline + "&memory_limit=300MiB");
  // The budget only needs to be in place while the instances are opened; the settings read below
  // were fixed then.
  SetProcessMemoryBudget(0);
  ASSERT_TRUE(m);
  ASSERT_TRUE(own.ok()) << own.error().message();
  const std::string sql = "SELECT current_setting('memory_limit'), "
                          "current_setting('max_temp_directory_size')";
  DBResult r = m->Execute(bg, sql, {});
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0][0], Value("256.0 MiB"));
  // The spill bound here is 1.0 GiB, four times the 256 MiB budget.
  EXPECT_EQ(r.results[0][1], Value("1.0 GiB"));
  DBResult o = (*own)->Execute(bg, sql, {});
  ASSERT_EQ(o.resultCode, kRCOk) << o.message;
  ASSERT_EQ(o.results.size(), 1u);
  // The source's explicit 300MiB overrides the budget-derived 256 MiB.
  EXPECT_EQ(o.results[0][0], Value("300.0 MiB"));
}

TEST_F(DuckDBManagerTest, CancelEndsALongQueryAndTheNextCallWorks) {
  auto m = Open(":memory:");
  ASSERT_TRUE(m);
  // A cancel that lands before the statement reaches DuckDB ends the call
  // with the context's own text; on a loaded machine that can happen, so
  // the wait grows until DuckDB itself was interrupted.
  std::string message;
  // Tries waits of 100, 200, 400, 800 and 1600 ms, five attempts in all. If every one sees
  // "context canceled", the check below fails.
  for (auto wait = 100ms; wait <= 1600ms; wait *= 2) {
    auto ctx = Context::WithCancel(bg);
    std::thread canceller([ctx, wait] {
      std::this_thread::sleep_for(wait);
      ctx->Cancel();
    });
    DBResult r =
        m->Execute(ctx, "SELECT count(*) FROM range(0, 100000000000) a(i) WHERE i % 7 = 3", {});
    // Joined before any assertion, because destroying a still-joinable `std::thread` calls
    // `std::terminate`.
    canceller.join();
    ASSERT_EQ(r.resultCode, kRCError);
    message = r.message;
    if (message != "context canceled") {
      break;
    }
  }
  EXPECT_EQ(message, "INTERRUPT Error: Interrupted!");
  DBResult next = m->Execute(bg, "SELECT 7", {});
  ASSERT_EQ(next.resultCode, kRCOk) << next.message;
  EXPECT_EQ(next.results, (std::vector<Row>{{Value(7)}}));
}

TEST_F(DuckDBManagerTest, ManagedTransactions) {
  // File-backed, so committed state is read through a separate path from the transaction.
  auto m = Open(dir_ + "/tx.duckdb");
  ASSERT_TRUE(m);
  MustRun(*m, "CREATE TABLE t (id INTEGER PRIMARY KEY, ok BOOLEAN, d DECIMAL(4,2))");
  // Reads the count through the manager, outside the open transaction. It yields an empty
  // `Value()` if the query returns no rows.
  auto committed = [&] {
    DBResult r = m->Execute(bg, "SELECT count(*) FROM t", {});
    return r.results.empty() ? Value() : r.results[0][0];
  };

  auto tx = m->BeginManagedTx(bg);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  auto n = (*tx)->ExecStatement(bg, "INSERT INTO t VALUES (1, true, 1.5)");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // `ExecStatement` returns the number of affected rows.
  EXPECT_EQ(*n, 1);
  DBResult seen = (*tx)->QueryRows(bg, "SELECT ok, d FROM t");
  ASSERT_EQ(seen.resultCode, kRCOk) << seen.message;
  ASSERT_EQ(seen.columns.size(), 2u);
  EXPECT_EQ(seen.columns[0].columnType, kColumnTypeBoolean);
  EXPECT_EQ(seen.columns[1].sqlTypeName, "DECIMAL(4,2)");
  EXPECT_EQ(seen.results, (std::vector<Row>{{Value(true), Value("1.50")}}));
  // Outside the transaction the uncommitted row is not yet visible.
  EXPECT_EQ(committed(), Value(0ll));
  ASSERT_TRUE((*tx)->Commit(bg).ok());
  EXPECT_EQ(committed(), Value(1ll));

  // A statement fails and DuckDB aborts the transaction: the commit, which
  // DuckDB itself would answer with success, fails and nothing is kept.
  tx = m->BeginManagedTx(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->ExecStatement(bg, "INSERT INTO t VALUES (2, false, 0)").ok());
  // Key 1 was committed above, so this insert violates the primary key.
  auto dup = (*tx)->ExecStatement(bg, "INSERT INTO t VALUES (1, false, 0)");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message().rfind("Constraint Error: Duplicate key", 0), 0u)
      << dup.error().message();
  EXPECT_EQ((*tx)->State(), TxState::kAborted);
  auto commit = (*tx)->Commit(bg);
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().message(), kTxAbortedMessage);
  EXPECT_TRUE((*tx)->Rollback(bg).ok());
  // Row 2 from the aborted transaction was discarded; only row 1 remains.
  EXPECT_EQ(committed(), Value(1ll));

  // A failing query does the same.
  tx = m->BeginManagedTx(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->ExecStatement(bg, "INSERT INTO t VALUES (3, false, 0)").ok());
  DBResult failed = (*tx)->QueryRows(bg, "SELECT error('no')");
  EXPECT_EQ(failed.resultCode, kRCError);
  EXPECT_EQ((*tx)->State(), TxState::kAborted);
  // Row 3 is not kept, so the committed count is still 1.
  EXPECT_FALSE((*tx)->Commit(bg).ok());
  EXPECT_EQ(committed(), Value(1ll));

  // A binder error leaves DuckDB's transaction usable.
  tx = m->BeginManagedTx(bg);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->ExecStatement(bg, "INSERT INTO t VALUES (4, false, 0)").ok());
  EXPECT_EQ((*tx)->QueryRows(bg, "SELECT nosuch FROM t").resultCode, kRCError);
  EXPECT_EQ((*tx)->State(), TxState::kOpen);
  ASSERT_TRUE((*tx)->Commit(bg).ok());
  // The count is now rows 1 and 4.
  EXPECT_EQ(committed(), Value(2ll));
}

TEST_F(DuckDBManagerTest, OneFileTwoManagers) {
  const std::string path = dir_ + "/shared.duckdb";
  auto a = Open(path);
  // Both managers on one path share one DuckDB instance, so writes from either are seen by both.
  auto b = Open(path);
  ASSERT_TRUE(a && b);
  MustRun(*a, "CREATE TABLE t (x INT)");
  MustRun(*a, "INSERT INTO t VALUES (1)");
  MustRun(*b, "INSERT INTO t VALUES (2)");
  for (auto *m : {a.get(), b.get()}) {
    // Both managers see 1 + 2 = 3.
    DBResult r = m->Execute(bg, "SELECT sum(x)::INT FROM t", {});
    EXPECT_EQ(r.results, (std::vector<Row>{{Value(3)}}));
  }
  // Closing one leaves the other on the same instance.
  EXPECT_TRUE(a->Close());
  EXPECT_FALSE(a->IsConnected());
  // The closed manager drops its handle and rejects further calls, while `b` keeps working.
  EXPECT_EQ(a->duckDB(), nullptr);
  EXPECT_EQ(a->Execute(bg, "SELECT 1", {}).resultCode, kRCError);
  MustRun(*b, "INSERT INTO t VALUES (3)");
  EXPECT_TRUE(b->Close());

  // Opened after both managers closed, so the three rows were persisted to the file: 1, 2 and 3.
  auto c = Open(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Execute(bg, "SELECT count(*) FROM t", {}).results, (std::vector<Row>{{Value(3ll)}}));
}

TEST_F(DuckDBManagerTest, CatalogueShape) {
  auto m = Open(":memory:");
  ASSERT_TRUE(m);

  // Even with no user objects, the root node is named "duckdb" and lists builtin functions.
  auto empty = m->GetDatabaseInfo(bg);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->name, "duckdb");
  EXPECT_EQ(empty->nodeType, "database");
  EXPECT_TRUE(empty->schemas.empty());
  EXPECT_TRUE(empty->tables.empty());
  ASSERT_FALSE(empty->builtinFunctions.empty());
  EXPECT_NE(std::find(empty->builtinFunctions.begin(), empty->builtinFunctions.end(), "abs"),
            empty->builtinFunctions.end());
  EXPECT_TRUE(std::is_sorted(empty->builtinFunctions.begin(), empty->builtinFunctions.end()));
  // Every function name is a bare identifier of letters, digits and underscores.
  for (const auto &f : empty->builtinFunctions) {
    ASSERT_EQ(
        f.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
        std::string::npos)
        << f;
  }

  MustRun(*m, "CREATE TABLE users (id INTEGER NOT NULL, name VARCHAR, tags VARCHAR[])");
  MustRun(*m, "CREATE SCHEMA sales");
  MustRun(*m, "CREATE TABLE sales.orders (amount DECIMAL(10,2))");
  MustRun(*m, "CREATE VIEW active AS SELECT id FROM users");
  // Same schema and table names elsewhere must not lend their columns.
  MustRun(*m, "ATTACH ':memory:' AS other");
  MustRun(*m, "CREATE TABLE other.main.users (secret INTEGER)");
  // A temporary table with the same name as `main.users`.
  MustRun(*m, "CREATE TEMP TABLE users (temp_col INTEGER)");

  auto info = m->GetDatabaseInfo(bg);
  ASSERT_TRUE(info.ok()) << info.error().message();
  // Tables are listed only under their schemas, never at the database level.
  EXPECT_TRUE(info->tables.empty());
  const SchemaInfo *main = nullptr;
  const SchemaInfo *sales = nullptr;
  for (const auto &s : info->schemas) {
    EXPECT_EQ(s.nodeType, "schema");
    EXPECT_TRUE(s.functions.empty());
    if (s.name == "main") {
      main = &s;
    } else if (s.name == "sales") {
      sales = &s;
    }
  }
  ASSERT_TRUE(main && sales);
  ASSERT_EQ(sales->tables.size(), 1u);
  EXPECT_EQ(sales->tables[0].name, "orders");
  ASSERT_EQ(sales->tables[0].columns.size(), 1u);
  EXPECT_EQ(sales->tables[0].columns[0].type, "DECIMAL(10,2)");

  // main holds active, and users twice: its own and the attached database's,
  // each with only its own columns (temporary tables are not listed).
  std::vector<std::string> names;
  for (const auto &t : main->tables) {
    names.push_back(t.name);
    EXPECT_EQ(t.nodeType, "table");
    if (t.name != "users") {
      continue;
    }
    ASSERT_FALSE(t.columns.empty());
    const std::string first = t.columns[0].name;
    // The two `users` tables are told apart by their first column: `id` for main's own, `secret`
    // for the attached database's.
    if (first == "id") {
      ASSERT_EQ(t.columns.size(), 3u);
      EXPECT_EQ(t.columns[0].type, "INTEGER");
      EXPECT_FALSE(t.columns[0].nullable);
      EXPECT_EQ(t.columns[1].name, "name");
      EXPECT_TRUE(t.columns[1].nullable);
      EXPECT_EQ(t.columns[2].type, "VARCHAR[]");
      EXPECT_EQ(t.columns[2].columnType, "COLUMN");
      EXPECT_EQ(t.columns[2].nodeType, "column");
    } else {
      EXPECT_EQ(t.columns.size(), 1u) << first;
      EXPECT_EQ(first, "secret");
    }
  }
  // The order is by name, with both `users` tables listed and the temporary one absent.
  EXPECT_EQ(names, (std::vector<std::string>{"active", "users", "users"}));
}

TEST_F(DuckDBManagerTest, QueryLogHoldsStatementsButNotTheCatalogue) {
  auto m = Open(":memory:");
  ASSERT_TRUE(m);
  MustRun(*m, "CREATE TABLE logged (x INT)");
  MustRun(*m, "SELECT * FROM logged");
  // A failing statement is logged together with DuckDB's error text.
  EXPECT_EQ(m->Execute(bg, "SELECT broken FROM logged", {}).resultCode, kRCError);
  ASSERT_TRUE(m->GetDatabaseInfo(bg).ok());
  (void)m->GetVersion(bg);
  const std::string log = Log();
  EXPECT_NE(log.find("> CREATE TABLE logged (x INT)"), std::string::npos) << log;
  EXPECT_NE(log.find("> SELECT * FROM logged"), std::string::npos) << log;
  // Logged for the SELECT on the still-empty table.
  EXPECT_NE(log.find("finished - returned 0 rows"), std::string::npos) << log;
  EXPECT_NE(log.find("Binder Error"), std::string::npos) << log;
  EXPECT_EQ(log.find("information_schema"), std::string::npos) << log;
  EXPECT_EQ(log.find("version()"), std::string::npos) << log;
  // The ETag setting tried when the source opens is also kept out of the log.
  EXPECT_EQ(log.find("unsafe_disable_etag_checks"), std::string::npos) << log;
}

TEST_F(DuckDBManagerTest, QueryOnAPinnedConnection) {
  auto m = Open(":memory:");
  ASSERT_TRUE(m);
  // Pins a single connection so the read-only transaction below covers every query sent through
  // it.
  auto conn = m->duckDB()->Conn(bg);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->Exec(bg, "BEGIN TRANSACTION READ ONLY").ok());
  // A separate log id keeps these runs apart from the manager's own log.
  const StatementLog log(uuid_ + "-ro");
  const std::vector<Value> none;
  // Builds a row sink over `into` and a started statement run, then queries through the pinned
  // connection, so the SQL runs inside its transaction.
  auto query = [&](const std::string &sql, DBResult &into) {
    ResultRows rows(bg, into);
    StatementRun run(log, bg, sql, none, rows);
    run.Start();
    return queryDuckDB(run, bg, duckDBConnQueryer(*conn), sql);
  };
  DBResult r;
  auto read = query("SELECT [1, 2] AS l", r);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->columns[0].columnType, kColumnTypeArray);
  // A list comes back as its text form, with the array column type.
  EXPECT_EQ(r.results, (std::vector<Row>{{Value("[1, 2]")}}));
  DBResult w;
  // Writing fails inside the read-only transaction.
  EXPECT_FALSE(query("CREATE TABLE x AS SELECT 1", w).ok());
  // Ends the transaction on the pinned connection.
  ASSERT_TRUE(conn->Exec(bg, "ROLLBACK").ok());
}

} // namespace
} // namespace vex
