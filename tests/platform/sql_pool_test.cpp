/*
 * Tests SqlPool against a fake driver whose connections record opens, closes, live count,
 * overlapping calls and rollbacks in a shared FakeLog, and whose "block" statement runs until
 * interrupted. Helper threads spin on the pool's Stats or on the blocked count, then cancel a
 * context, so a cancellation lands while a caller waits for a connection or while a statement
 * runs. The cases cover lazy opening within maxOpen and maxIdle, interrupts limited to one call,
 * discarding connections left broken, interrupted or inside a transaction, single-connection
 * drivers, transactions that hold a connection, and a closed pool.
 */
#include "backend/platform/sql/sql_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vex {
namespace {

using namespace std::chrono_literals;

// What the fake driver saw, shared by all its connections.
struct FakeLog {
  // Atomics, because pool threads create, use and destroy connections at the same time.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> live{0};
  std::atomic<int> maxLive{0};
  std::atomic<int> rolledBack{0};
  std::atomic<int> overlapping{0}; // calls that found another call running
  std::atomic<int> blocked{0};     // calls waiting in "block" right now
};

// Statements: "ok", "block" (runs until interrupted), "break" (the link
// drops), "begin"/"commit"/"rollback" as plain statements, "stray-unknown"
// (the transaction state can no longer be read).
class FakeConn final : public SqlDriverConn {
public:
  // The increment gives the new live count. The loop raises maxLive to it unless another thread
  // already stored a larger value, and compare_exchange_weak reloads m after each failed try.
  explicit FakeConn(FakeLog &log) : log_(log) {
    log_.opened++;
    const int n = ++log_.live;
    int m = log_.maxLive.load();
    while (n > m && !log_.maxLive.compare_exchange_weak(m, n)) {
    }
  }
  // Destruction stands for closing, so closed and live show how many connections the pool really
  // let go.
  ~FakeConn() override {
    log_.closed++;
    log_.live--;
  }

  Result<std::unique_ptr<SqlDriverRows>> Query(std::string_view sql,
                                               const std::vector<Value> &args) override;

  Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &) override {
    // Each Exec is wrapped so that a second call entering the same connection is counted in
    // overlapping.
    CallGuard g(*this);
    // An interrupt that was never cleared fails every later call here, which is how the tests
    // catch a kept connection that was not given ClearInterrupt.
    if (interrupt_) {
      return Error("interrupted");
    }
    // Waits until Interrupt sets the flag; the blocked count lets tests see that the call is
    // running before they cancel.
    if (sql == "block") {
      log_.blocked++;
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return interrupt_.load(); });
      log_.blocked--;
      return Error("interrupted");
    }
    if (sql == "break") {
      // Broken then reports true, so the pool can tell the link is gone.
      broken_ = true;
      return Error("connection lost");
    }
    // Plain statements move the transaction flag as Begin, Commit and Rollback do, so "begin" sent
    // through Exec leaves open a transaction the pool never started.
    if (sql == "begin") {
      inTx_ = true;
    } else if (sql == "commit" || sql == "rollback") {
      inTx_ = false;
    } else if (sql == "stray-unknown") {
      unknownTx_ = true;
    }
    return SqlExecResult{1, std::nullopt};
  }

  Status Begin(const SqlTxOptions &) override {
    inTx_ = true;
    return OkStatus();
  }
  Status Commit() override {
    inTx_ = false;
    return OkStatus();
  }
  Status Rollback() override {
    // Counted so a test can see that the pool ended a stray transaction instead of closing the
    // connection.
    log_.rolledBack++;
    inTx_ = false;
    return OkStatus();
  }
  Result<bool> InTransaction() override {
    // Stands for a driver that cannot say whether a transaction is open.
    if (unknownTx_) {
      return Error("state unknown");
    }
    return inTx_;
  }
  void Interrupt() override {
    // A waiter that has checked the predicate but not yet gone to sleep still holds mu_. Taking
    // mu_ once before notifying means the notify cannot fall into that gap and be lost.
    interrupt_ = true;
    { std::lock_guard<std::mutex> lk(mu_); }
    cv_.notify_all();
  }
  void ClearInterrupt() override { interrupt_ = false; }
  bool Broken() const override { return broken_; }

private:
  // Notes calls that overlap: the pool must never let two in at once.
  struct CallGuard {
    explicit CallGuard(FakeConn &c) : c(c) {
      // exchange returns the previous value, so true means another call was already inside this
      // connection.
      if (c.inCall_.exchange(true)) {
        c.log_.overlapping++;
      }
    }
    // Clears on scope exit, so it covers every early return in Exec.
    ~CallGuard() { c.inCall_ = false; }
    FakeConn &c;
  };

  FakeLog &log_;
  std::atomic<bool> interrupt_{false};
  std::atomic<bool> inCall_{false};
  bool broken_ = false;
  bool inTx_ = false;
  bool unknownTx_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

class FakeRows final : public SqlDriverRows {
public:
  // Yields n rows with one INTEGER column "i", holding 0, 1, ... n-1.
  explicit FakeRows(int n) : n_(n) {}
  const std::vector<SqlColumn> &Columns() const override { return cols_; }
  bool Next(Row &row) override {
    if (i_ >= n_) {
      return false;
    }
    // assign replaces whatever the row held before.
    row.assign({Value(i_++)});
    return true;
  }
  std::optional<Error> Err() const override { return std::nullopt; }
  Status Close() override { return OkStatus(); }

private:
  std::vector<SqlColumn> cols_{{"i", "INTEGER", std::nullopt}};
  int n_;
  int i_ = 0;
};

Result<std::unique_ptr<SqlDriverRows>> FakeConn::Query(std::string_view,
                                                       const std::vector<Value> &) {
  // Every query yields three rows, whatever its SQL and arguments.
  return std::unique_ptr<SqlDriverRows>(std::make_unique<FakeRows>(3));
}

class FakeDriver final : public SqlDriver {
public:
  // single makes SingleConnection report true, as for a driver limited to one connection.
  explicit FakeDriver(FakeLog &log, bool single = false) : log_(log), single_(single) {}
  std::string_view Name() const override { return "fake"; }
  // Each Open builds a new FakeConn, so log.opened counts the pool's opens.
  Result<std::unique_ptr<SqlDriverConn>> Open(const ContextPtr &) override {
    return std::unique_ptr<SqlDriverConn>(std::make_unique<FakeConn>(log_));
  }
  bool SingleConnection() const override { return single_; }

private:
  FakeLog &log_;
  bool single_;
};

class SqlPoolTest : public ::testing::Test {
protected:
  std::shared_ptr<SqlPool> NewPool(SqlPoolOptions opts, bool single = false) {
    return SqlPool::Open(std::make_shared<FakeDriver>(log, single), opts);
  }

  // Cancels ctx once the pool has a caller waiting for a connection.
  static std::thread CancelWhenWaiting(const std::shared_ptr<SqlPool> &pool, ContextPtr ctx,
                                       std::int64_t waitsBefore) {
    // Holds a copy of the pool's shared_ptr so the pool outlives the thread. It spins until waits
    // moves past waitsBefore, meaning a caller is queued, then cancels.
    return std::thread([pool, ctx, waitsBefore] {
      while (pool->Stats().waits == waitsBefore) {
        std::this_thread::yield();
      }
      ctx->Cancel();
    });
  }

  // Cancels ctx once a "block" statement runs.
  std::thread CancelWhenBlocked(ContextPtr ctx, int blockedBefore = 0) {
    // Spins until blocked differs from blockedBefore, meaning one more "block" call has started;
    // blockedBefore lets a test pass over a call that is already blocked.
    return std::thread([this, ctx, blockedBefore] {
      while (log.blocked.load() == blockedBefore) {
        std::this_thread::yield();
      }
      ctx->Cancel();
    });
  }

  FakeLog log;
  ContextPtr bg = Context::Background();
};

TEST_F(SqlPoolTest, OpensLazilyWithinItsBounds) {
  // Worked bounds: maxOpen 2 lets a and b open and makes a third caller wait; maxIdle 1 means that
  // when both come back, one is closed.
  auto pool = NewPool({.maxOpen = 2, .maxIdle = 1});
  // Nothing is opened before the first call.
  EXPECT_EQ(log.opened.load(), 0);
  {
    auto a = pool->Conn(bg);
    auto b = pool->Conn(bg);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(pool->Stats().open, 2);

    // Full: the third caller waits, and its context ends the wait.
    auto ctx = Context::WithCancel(bg);
    auto canceller = CancelWhenWaiting(pool, ctx, 0);
    // Blocks until the canceller fires, and no third connection is opened meanwhile.
    auto c = pool->Conn(ctx);
    canceller.join();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), kContextCanceled);
    EXPECT_EQ(log.opened.load(), 2);
  }
  // Only one may stay idle.
  const auto s = pool->Stats();
  // a and b went back at the end of the scope: one stays idle and the other is closed.
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(log.closed.load(), 1);
}

TEST_F(SqlPoolTest, WaiterGetsTheConnectionThatComesBack) {
  auto pool = NewPool({.maxOpen = 1});
  // Takes the only connection, so the waiter thread's Exec has to queue.
  auto held = pool->Conn(bg);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> ran{false};
  std::thread waiter([&] { ran = pool->Exec(bg, "ok").ok(); });
  while (pool->Stats().waits == 0) {
    std::this_thread::yield();
  }
  // Returning the held connection hands it to the waiter, so only one connection was ever opened.
  held->Close();
  waiter.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(log.opened.load(), 1);
}

TEST_F(SqlPoolTest, CancelInterruptsExactlyItsOwnCall) {
  auto pool = NewPool({.maxOpen = 2});
  auto ctxA = Context::WithCancel(bg);
  auto ctxB = Context::WithCancel(bg);
  std::optional<Error> errB;
  std::thread b([&] {
    // B takes the first connection and blocks; A then gets the second.
    auto r = pool->Exec(ctxB, "block");
    errB = r.ok() ? std::nullopt : std::optional<Error>(r.error());
  });
  while (log.blocked.load() == 0) {
    std::this_thread::yield();
  }
  // blockedBefore of 1 makes the canceller wait for A's block rather than B's.
  auto canceller = CancelWhenBlocked(ctxA, 1);
  auto a = pool->Exec(ctxA, "block");
  canceller.join();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "interrupted");
  // Cancelling ctxA interrupted A's connection only.
  EXPECT_EQ(log.blocked.load(), 1) << "B's call must still be running";

  ctxB->Cancel();
  b.join();
  ASSERT_TRUE(errB.has_value());
  EXPECT_EQ(errB->message(), "interrupted");
}

TEST_F(SqlPoolTest, CancelAfterReturnNeverReachesALaterCall) {
  auto pool = NewPool({.maxOpen = 1});
  auto ctx = Context::WithCancel(bg);
  ASSERT_TRUE(pool->Exec(ctx, "ok").ok());
  auto rows = pool->Query(ctx, "q");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Close().ok());
  // The cancel comes after both calls returned and the rows were closed. If it still reached the
  // connection, the fake's interrupt flag would make the next Exec fail.
  ctx->Cancel();
  // Same connection (at most one), not interrupted, not replaced.
  EXPECT_TRUE(pool->Exec(bg, "ok").ok());
  EXPECT_EQ(log.opened.load(), 1);
  EXPECT_EQ(pool->Stats().discarded, 0);
  // A call under the ended context does not start at all.
  auto late = pool->Exec(ctx, "ok");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), kContextCanceled);
}

TEST_F(SqlPoolTest, UnfitConnectionsAreClosedNotReused) {
  struct Case {
    const char *name;
    const char *sql;
    bool cancel;
    bool discarded;
  };
  // Each case runs on a fresh log and a pool with one connection; a discarded connection is
  // closed, and the next Exec opens a second one.
  const Case cases[] = {
      {"a finished call", "ok", false, false},
      {"an interrupted call", "block", true, true},
      {"a broken link", "break", false, true},
      {"a transaction left open outside a Tx", "begin", false, true},
      {"a transaction state that cannot be read", "stray-unknown", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLog fresh;
    auto pool = SqlPool::Open(std::make_shared<FakeDriver>(fresh), {.maxOpen = 1});
    auto ctx = Context::WithCancel(bg);
    std::thread canceller;
    if (c.cancel) {
      // Cancels only once "block" is running, so the interrupt hits a statement in progress.
      canceller = std::thread([&] {
        while (fresh.blocked.load() == 0) {
          std::this_thread::yield();
        }
        ctx->Cancel();
      });
    }
    (void)pool->Exec(ctx, c.sql);
    if (canceller.joinable()) {
      canceller.join();
    }
    EXPECT_EQ(pool->Stats().discarded, c.discarded ? 1 : 0);
    EXPECT_EQ(fresh.closed.load(), c.discarded ? 1 : 0);
    EXPECT_TRUE(pool->Exec(bg, "ok").ok());
    EXPECT_EQ(fresh.opened.load(), c.discarded ? 2 : 1);
  }
}

TEST_F(SqlPoolTest, SingleConnectionIsKeptAndItsStrayTransactionEnded) {
  // maxIdle 0 would normally close a returned connection, yet a single-connection driver's
  // connection is kept, since opened stays 1.
  auto pool = NewPool({.maxOpen = 5, .maxIdle = 0}, /*single=*/true);
  // This Exec leaves a transaction open; instead of discarding the connection, the pool is
  // expected to roll it back once.
  ASSERT_TRUE(pool->Exec(bg, "begin").ok());
  EXPECT_EQ(log.rolledBack.load(), 1);

  auto ctx = Context::WithCancel(bg);
  auto canceller = CancelWhenBlocked(ctx);
  EXPECT_FALSE(pool->Exec(ctx, "block").ok());
  canceller.join();
  EXPECT_TRUE(pool->Exec(bg, "ok").ok()) << "the interrupt must have been withdrawn";
  EXPECT_EQ(log.opened.load(), 1);
  EXPECT_EQ(pool->Stats().discarded, 0);

  // One connection, however many callers.
  std::vector<std::thread> threads;
  // Four threads share the one connection; maxLive of 1 shows that no second one was opened.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        EXPECT_TRUE(pool->Exec(bg, "ok").ok());
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(log.maxLive.load(), 1);
}

TEST_F(SqlPoolTest, TxHoldsItsConnection) {
  auto pool = NewPool({.maxOpen = 1});
  // The transaction holds the only connection, so the plain Exec below must wait and is then
  // cancelled.
  auto tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());

  auto ctx = Context::WithCancel(bg);
  auto canceller = CancelWhenWaiting(pool, ctx, 0);
  auto other = pool->Exec(ctx, "ok");
  canceller.join();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), kContextCanceled);

  EXPECT_TRUE((*tx)->Exec(bg, "ok").ok());
  // The fake's Begin set its transaction flag, which InTransaction reads back through the
  // transaction.
  auto inTx = (*tx)->InTransaction(bg);
  ASSERT_TRUE(inTx.ok());
  EXPECT_TRUE(*inTx);
  ASSERT_TRUE((*tx)->Commit().ok());
  // Done turns true after Commit; from then on every call, Rollback included, fails with
  // kSqlTxDone.
  EXPECT_TRUE((*tx)->Done());

  auto again = (*tx)->Exec(bg, "ok");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kSqlTxDone);
  EXPECT_TRUE(again.error().Is(ErrorKind::kTxDone));
  EXPECT_EQ((*tx)->Rollback().error().message(), kSqlTxDone);

  // The connection went back whole and is reused.
  EXPECT_TRUE(pool->Exec(bg, "ok").ok());
  EXPECT_EQ(log.opened.load(), 1);
}

TEST_F(SqlPoolTest, CancelledStatementLeavesTheTxOpen) {
  auto pool = NewPool({.maxOpen = 1});
  auto tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  auto ctx = Context::WithCancel(bg);
  auto canceller = CancelWhenBlocked(ctx);
  // Cancelling interrupts only the blocked statement; the transaction stays usable.
  auto r = (*tx)->Exec(ctx, "block");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE((*tx)->Exec(bg, "ok").ok()) << "the interrupt must not outlive its statement";
  // Commit succeeds, but the interrupted connection is then discarded instead of returned.
  EXPECT_TRUE((*tx)->Commit().ok());
  // An interrupted connection does not go back to the pool.
  EXPECT_EQ(pool->Stats().discarded, 1);
}

TEST_F(SqlPoolTest, TxCallsFromManyThreadsTakeTurns) {
  auto pool = NewPool({.maxOpen = 4});
  auto tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    // Six threads run Exec and Query on one transaction; no overlap in the fake means the
    // transaction runs its calls one at a time on its connection.
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (!(*tx)->Exec(bg, "ok").ok()) {
          failures++;
        }
        // CollectRows reads every row, and each query must give all three.
        auto rows = CollectRows((*tx)->Query(bg, "q"));
        if (!rows.ok() || rows->rows.size() != 3) {
          failures++;
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.overlapping.load(), 0);
  EXPECT_TRUE((*tx)->Commit().ok());
}

TEST_F(SqlPoolTest, TxDroppedWithOpenRowsDoesNotHang) {
  auto pool = NewPool({.maxOpen = 1});
  auto tx = pool->Begin(bg);
  ASSERT_TRUE(tx.ok());
  auto rows = (*tx)->Query(bg, "q");
  ASSERT_TRUE(rows.ok());
  // Assigning an error destroys the Tx while its rows are still open; reading and closing those
  // rows must still finish.
  tx = Error("dropped");
  EXPECT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Close().ok());
  // The transaction was never ended, so its connection is not reused.
  EXPECT_EQ(pool->Stats().discarded, 1);
  // The pool opens a fresh connection for this call.
  EXPECT_TRUE(pool->Exec(bg, "ok").ok());
}

TEST_F(SqlPoolTest, ConcurrentCallersStayWithinMaxOpen) {
  auto pool = NewPool({.maxOpen = 3, .maxIdle = 3});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        // A one-hour timeout gives each call a context with a deadline that does not expire during
        // the test.
        auto ctx = Context::WithTimeout(bg, 1h);
        if (!pool->Exec(ctx, "ok").ok()) {
          failures++;
        }
        auto rows = CollectRows(pool->Query(ctx, "q"));
        if (!rows.ok() || rows->rows.size() != 3) {
          failures++;
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Across 8 threads the fake never saw more than maxOpen 3 connections alive at once, nor two
  // calls on one connection.
  EXPECT_LE(log.maxLive.load(), 3);
  EXPECT_EQ(log.overlapping.load(), 0);
  // Every connection went back after its call.
  EXPECT_EQ(pool->Stats().inUse, 0);
}

TEST_F(SqlPoolTest, ClosedPoolRefusesNewCalls) {
  auto pool = NewPool({.maxOpen = 1});
  ASSERT_TRUE(pool->Exec(bg, "ok").ok());
  auto held = pool->Conn(bg);
  ASSERT_TRUE(held.ok());

  std::optional<Error> waiterErr;
  // The waiter queues behind held, and Close must wake it with kSqlPoolClosed.
  std::thread waiter([&] {
    auto r = pool->Exec(bg, "ok");
    waiterErr = r.ok() ? std::nullopt : std::optional<Error>(r.error());
  });
  while (pool->Stats().waits == 0) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(pool->Close().ok());
  waiter.join();
  ASSERT_TRUE(waiterErr.has_value());
  EXPECT_EQ(waiterErr->message(), kSqlPoolClosed);

  struct Case {
    const char *name;
    std::function<bool()> call;
  };
  // Every entry point is tried after Close, and each must fail.
  const Case cases[] = {
      {"exec", [&] { return pool->Exec(bg, "ok").ok(); }},
      {"query", [&] { return pool->Query(bg, "q").ok(); }},
      {"begin", [&] { return pool->Begin(bg).ok(); }},
      {"conn", [&] { return pool->Conn(bg).ok(); }},
      {"ping", [&] { return pool->Ping(bg).ok(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
  }

  // Work already under way finishes; its connection is closed on return.
  EXPECT_TRUE(held->Exec(bg, "ok").ok());
  // Releasing the last in-use connection after Close closes it instead of keeping it idle, so
  // nothing stays open or alive.
  held->Close();
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(log.live.load(), 0);
}

} // namespace
} // namespace vex
