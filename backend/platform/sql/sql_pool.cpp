#include "backend/platform/sql/sql_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace vex {

inline constexpr std::string_view kSqlConnClosed = "connection is closed";

namespace sql_detail {
namespace {

// Wakes a condition variable when a context ends, so that a wait for a
// connection, or for a turn on one, gives up at once. Declare it before the
// unique_lock of the wait: Stop may wait for the callback, which takes the
// mutex, so the lock must be gone by then.
class CtxWaker {
public:
  CtxWaker() = default;
  CtxWaker(const CtxWaker &) = delete;
  CtxWaker &operator=(const CtxWaker &) = delete;
  ~CtxWaker() { handle_.Stop(); }

  void Arm(const ContextPtr &ctx, std::mutex &mu, std::condition_variable &cv) {
    if (armed_) {
      return;
    }
    armed_ = true;
    handle_ = ctx->AfterDone([&mu, &cv] {
      // Taking the mutex orders this wake-up after the waiter's last check.
      { std::lock_guard<std::mutex> lk(mu); }
      cv.notify_all();
    });
  }

private:
  AfterDoneHandle handle_;
  bool armed_ = false;
};

} // namespace

class PoolCore : public std::enable_shared_from_this<PoolCore> {
public:
  PoolCore(std::shared_ptr<SqlDriver> d, SqlPoolOptions opts)
      : driver(std::move(d)), single_(driver->SingleConnection()) {
    maxOpen_ = single_ ? 1 : std::max(0, opts.maxOpen);
    maxIdle_ = single_ ? 1 : std::max(0, opts.maxIdle);
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) {
      maxIdle_ = maxOpen_;
    }
  }

  Result<std::shared_ptr<Session>> Acquire(const ContextPtr &ctx);
  // Takes a connection back from a session that ended.
  void Return(std::unique_ptr<SqlDriverConn> conn, bool interrupted);
  Status Close();

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  SqlPoolStats Stats() const {
    std::lock_guard<std::mutex> lk(mu_);
    SqlPoolStats s;
    s.open = open_;
    s.idle = static_cast<int>(idle_.size());
    s.inUse = inUse_;
    s.waits = waits_;
    s.discarded = discarded_;
    return s;
  }

  const std::shared_ptr<SqlDriver> driver;

private:
  const bool single_;
  int maxOpen_ = 0;
  int maxIdle_ = 0;

  mutable std::mutex mu_; // guards everything below
  std::condition_variable cv_;
  std::vector<std::unique_ptr<SqlDriverConn>> idle_;
  int open_ = 0; // idle, in use, or being opened
  int inUse_ = 0;
  std::int64_t waits_ = 0;
  std::int64_t discarded_ = 0;
  bool closed_ = false;
};

// One connection on loan from the pool. Calls on it take turns; the
// connection goes back when the last holder (a call, its rows, a SqlTx or a
// SqlConn) lets go of the session.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(std::shared_ptr<PoolCore> core, std::unique_ptr<SqlDriverConn> conn)
      : core_(std::move(core)), conn_(std::move(conn)) {}
  ~Session() { core_->Return(std::move(conn_), interrupted_); }

  // Waits for this caller's turn on the connection.
  Status Enter(const ContextPtr &ctx) {
    CtxWaker waker;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!busy_) {
        busy_ = true;
        return OkStatus();
      }
      if (auto err = ctx->Err()) {
        return *err;
      }
      waker.Arm(ctx, mu_, cv_);
      cv_.wait(lk);
    }
  }

  // Takes the turn only when it is free at once.
  bool TryEnter() {
    std::lock_guard<std::mutex> lk(mu_);
    if (busy_) {
      return false;
    }
    busy_ = true;
    return true;
  }

  void Leave() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

  // Points ctx's end at this connection until Disarm. Only with the turn.
  AfterDoneHandle Arm(const ContextPtr &ctx) {
    return ctx->AfterDone([c = conn_.get()] { c->Interrupt(); });
  }

  // Withdraws the interrupt. When it was delivered, the callback has finished
  // by now (Stop waits for it), so clearing the flag cannot race a late one.
  void Disarm(AfterDoneHandle &h) {
    if (!h.Stop()) {
      interrupted_ = true;
      conn_->ClearInterrupt();
    }
  }

  // Runs f as one call under ctx. Only with the turn.
  template <class F> auto Call(const ContextPtr &ctx, F &&f) -> decltype(f()) {
    if (auto err = ctx->Err()) {
      return *err;
    }
    AfterDoneHandle h = Arm(ctx);
    auto result = f();
    Disarm(h);
    return result;
  }

  // Enter, Call, Leave.
  template <class F> auto Turn(const ContextPtr &ctx, F &&f) -> decltype(f()) {
    if (auto st = Enter(ctx); !st.ok()) {
      return st.error();
    }
    auto result = Call(ctx, std::forward<F>(f));
    Leave();
    return result;
  }

  // Only with the turn; on success the rows keep the turn until closed.
  Result<SqlRows> QueryHolding(const ContextPtr &ctx, std::string_view sql,
                               const std::vector<Value> &args) {
    if (auto err = ctx->Err()) {
      Leave();
      return *err;
    }
    AfterDoneHandle h = Arm(ctx);
    auto rows = conn_->Query(sql, args);
    if (!rows.ok()) {
      Disarm(h);
      Leave();
      return rows.error();
    }
    return SqlRows(shared_from_this(), std::move(*rows), std::move(h));
  }

  Result<SqlRows> Query(const ContextPtr &ctx, std::string_view sql,
                        const std::vector<Value> &args) {
    if (auto st = Enter(ctx); !st.ok()) {
      return st.error();
    }
    return QueryHolding(ctx, sql, args);
  }

  SqlDriverConn &conn() { return *conn_; }

private:
  const std::shared_ptr<PoolCore> core_;
  std::unique_ptr<SqlDriverConn> conn_;
  // Set when any call's interrupt was delivered; read when the session ends.
  // Written only by the holder of the turn.
  bool interrupted_ = false;

  std::mutex mu_; // guards busy_
  std::condition_variable cv_;
  bool busy_ = false;
};

Result<std::shared_ptr<Session>> PoolCore::Acquire(const ContextPtr &ctx) {
  CtxWaker waker;
  std::unique_lock<std::mutex> lk(mu_);
  bool counted = false;
  for (;;) {
    if (closed_) {
      return Error(std::string(kSqlPoolClosed));
    }
    if (auto err = ctx->Err()) {
      return *err;
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      ++inUse_;
      lk.unlock();
      return std::make_shared<Session>(shared_from_this(), std::move(conn));
    }
    if (maxOpen_ == 0 || open_ < maxOpen_) {
      break;
    }
    if (!counted) {
      ++waits_;
      counted = true;
    }
    waker.Arm(ctx, mu_, cv_);
    cv_.wait(lk);
  }
  ++open_;
  ++inUse_;
  lk.unlock();
  auto conn = driver->Open(ctx);
  if (!conn.ok()) {
    lk.lock();
    --open_;
    --inUse_;
    lk.unlock();
    cv_.notify_all();
    return conn.error();
  }
  return std::make_shared<Session>(shared_from_this(), std::move(*conn));
}

void PoolCore::Return(std::unique_ptr<SqlDriverConn> conn, bool interrupted) {
  bool keep = !conn->Broken();
  if (keep) {
    auto inTx = conn->InTransaction();
    const bool stray = !inTx.ok() || *inTx;
    if (single_) {
      // Closing would lose the database itself; ending the transaction keeps
      // it from the next caller just as well.
      if (stray) {
        (void)conn->Rollback();
      }
    } else if (stray || interrupted) {
      keep = false;
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  --inUse_;
  if (keep && !closed_ && static_cast<int>(idle_.size()) < maxIdle_) {
    idle_.push_back(std::move(conn));
    lk.unlock();
    cv_.notify_all();
    return;
  }
  if (!keep) {
    ++discarded_;
  }
  lk.unlock();
  conn.reset();
  lk.lock();
  --open_;
  lk.unlock();
  cv_.notify_all();
}

Status PoolCore::Close() {
  std::vector<std::unique_ptr<SqlDriverConn>> idle;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      return OkStatus();
    }
    closed_ = true;
    idle.swap(idle_);
  }
  cv_.notify_all();
  const int n = static_cast<int>(idle.size());
  idle.clear();
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_ -= n;
  }
  return driver->Close();
}

} // namespace sql_detail

using sql_detail::Session;

// SqlRows

SqlRows::SqlRows(std::shared_ptr<Session> session, std::unique_ptr<SqlDriverRows> rows,
                 AfterDoneHandle interrupt)
    : session_(std::move(session)), rows_(std::move(rows)), interrupt_(std::move(interrupt)),
      columns_(rows_->Columns()) {}

SqlRows::SqlRows(SqlRows &&other) noexcept
    : session_(std::move(other.session_)), rows_(std::move(other.rows_)),
      interrupt_(std::move(other.interrupt_)), columns_(std::move(other.columns_)),
      row_(std::move(other.row_)), err_(std::move(other.err_)) {}

SqlRows &SqlRows::operator=(SqlRows &&other) noexcept {
  if (this != &other) {
    (void)Close();
    session_ = std::move(other.session_);
    rows_ = std::move(other.rows_);
    interrupt_ = std::move(other.interrupt_);
    columns_ = std::move(other.columns_);
    row_ = std::move(other.row_);
    err_ = std::move(other.err_);
  }
  return *this;
}

SqlRows::~SqlRows() { (void)Close(); }

bool SqlRows::Next() { return rows_ != nullptr && rows_->Next(row_); }

bool SqlRows::NextEncoded(EncodedRows &out) { return rows_ != nullptr && rows_->NextEncoded(out); }

bool SqlDriverRows::NextEncoded(EncodedRows &out) {
  Row row;
  if (!Next(row)) {
    return false;
  }
  out.BeginRow(row.size());
  for (const Value &cell : row) {
    out.Cell(cell);
  }
  return true;
}

std::optional<Error> SqlRows::Err() const { return rows_ ? rows_->Err() : err_; }

Status SqlRows::Close() {
  if (!session_) {
    return OkStatus();
  }
  err_ = rows_->Err();
  Status st = rows_->Close();
  // The statement goes before the turn does: the next call may not find it.
  rows_.reset();
  session_->Disarm(interrupt_);
  session_->Leave();
  session_.reset();
  return st;
}

Result<SqlRowsRead> ReadRows(Result<SqlRows> result) {
  if (!result.ok()) {
    return result.error();
  }
  SqlRows &rows = *result;
  SqlRowsRead out;
  while (rows.Next()) {
    out.rows.push_back(std::move(rows.row()));
  }
  out.err = rows.Err();
  if (Status st = rows.Close(); !st.ok() && !out.err) {
    out.err = st.error();
  }
  return out;
}

Result<SqlResultSet> CollectRows(Result<SqlRows> result) {
  if (!result.ok()) {
    return result.error();
  }
  SqlResultSet out;
  out.columns = result->Columns();
  auto read = ReadRows(std::move(result));
  if (read->err) {
    return *read->err;
  }
  out.rows = std::move(read->rows);
  return out;
}

// SqlTx

struct SqlTx::State {
  std::shared_ptr<Session> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return session;
  }

  std::mutex mu; // guards session
  std::shared_ptr<Session> session;
  // Set once, by whoever holds the turn, when Commit or Rollback begins.
  std::atomic<bool> done{false};
};

namespace {

std::shared_ptr<SqlTx> NewTx(std::shared_ptr<Session> session) {
  auto state = std::make_shared<SqlTx::State>();
  state->session = std::move(session);
  return std::make_shared<SqlTx>(std::move(state));
}

// Enters the transaction's connection; null with err set when it has ended.
std::shared_ptr<Session> EnterTx(SqlTx::State &st, const ContextPtr &ctx, Error &err) {
  auto s = st.Get();
  if (!s) {
    err = Error(ErrorKind::kTxDone, std::string(kSqlTxDone));
    return nullptr;
  }
  if (auto entered = s->Enter(ctx); !entered.ok()) {
    err = entered.error();
    return nullptr;
  }
  if (st.done.load()) {
    s->Leave();
    err = Error(ErrorKind::kTxDone, std::string(kSqlTxDone));
    return nullptr;
  }
  return s;
}

Status EndTx(SqlTx::State &st, bool commit) {
  Error err;
  auto s = EnterTx(st, Context::Background(), err);
  if (!s) {
    return err;
  }
  st.done.store(true);
  Status result = commit ? s->conn().Commit() : s->conn().Rollback();
  s->Leave();
  std::lock_guard<std::mutex> lk(st.mu);
  st.session.reset();
  return result;
}

} // namespace

SqlTx::~SqlTx() {
  auto s = state_->Get();
  if (!s || state_->done.load()) {
    return;
  }
  // Rows of this transaction may still be open on this very thread; rather
  // than wait for them, leave the transaction to the pool, which rolls back
  // (or closes) a connection that comes back inside one.
  if (s->TryEnter()) {
    if (!state_->done.exchange(true)) {
      (void)s->conn().Rollback();
    }
    s->Leave();
  } else {
    state_->done.store(true);
  }
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->session.reset();
}

Result<SqlRows> SqlTx::Query(const ContextPtr &ctx, std::string_view sql,
                             const std::vector<Value> &args) {
  Error err;
  auto s = EnterTx(*state_, ctx, err);
  if (!s) {
    return err;
  }
  return s->QueryHolding(ctx, sql, args);
}

Result<SqlExecResult> SqlTx::Exec(const ContextPtr &ctx, std::string_view sql,
                                  const std::vector<Value> &args) {
  Error err;
  auto s = EnterTx(*state_, ctx, err);
  if (!s) {
    return err;
  }
  auto result = s->Call(ctx, [&] { return s->conn().Exec(sql, args); });
  s->Leave();
  return result;
}

Status SqlTx::Commit() { return EndTx(*state_, true); }

Status SqlTx::Rollback() { return EndTx(*state_, false); }

Result<bool> SqlTx::InTransaction(const ContextPtr &ctx) {
  Error err;
  auto s = EnterTx(*state_, ctx, err);
  if (!s) {
    return err;
  }
  auto result = s->conn().InTransaction();
  s->Leave();
  return result;
}

Status SqlTx::Raw(const ContextPtr &ctx, const std::function<Status(SqlDriverConn &)> &fn) {
  Error err;
  auto s = EnterTx(*state_, ctx, err);
  if (!s) {
    return err;
  }
  Status result = s->Call(ctx, [&] { return fn(s->conn()); });
  s->Leave();
  return result;
}

bool SqlTx::Done() const { return state_->done.load(); }

// SqlConn

Result<SqlRows> SqlConn::Query(const ContextPtr &ctx, std::string_view sql,
                               const std::vector<Value> &args) {
  if (!session_) {
    return Error(std::string(kSqlConnClosed));
  }
  return session_->Query(ctx, sql, args);
}

Result<SqlExecResult> SqlConn::Exec(const ContextPtr &ctx, std::string_view sql,
                                    const std::vector<Value> &args) {
  if (!session_) {
    return Error(std::string(kSqlConnClosed));
  }
  return session_->Turn(ctx, [&] { return session_->conn().Exec(sql, args); });
}

Result<std::shared_ptr<SqlTx>> SqlConn::Begin(const ContextPtr &ctx, const SqlTxOptions &opts) {
  if (!session_) {
    return Error(std::string(kSqlConnClosed));
  }
  if (auto st = session_->Turn(ctx, [&] { return session_->conn().Begin(opts); }); !st.ok()) {
    return st.error();
  }
  return NewTx(session_);
}

Result<bool> SqlConn::InTransaction(const ContextPtr &ctx) {
  if (!session_) {
    return Error(std::string(kSqlConnClosed));
  }
  if (auto st = session_->Enter(ctx); !st.ok()) {
    return st.error();
  }
  auto result = session_->conn().InTransaction();
  session_->Leave();
  return result;
}

Status SqlConn::Raw(const ContextPtr &ctx, const std::function<Status(SqlDriverConn &)> &fn) {
  if (!session_) {
    return Error(std::string(kSqlConnClosed));
  }
  return session_->Turn(ctx, [&] { return fn(session_->conn()); });
}

// SqlPool

std::shared_ptr<SqlPool> SqlPool::Open(std::shared_ptr<SqlDriver> driver, SqlPoolOptions opts) {
  return std::make_shared<SqlPool>(std::make_shared<sql_detail::PoolCore>(std::move(driver), opts));
}

SqlPool::~SqlPool() { (void)core_->Close(); }

Status SqlPool::Ping(const ContextPtr &ctx) {
  auto s = core_->Acquire(ctx);
  if (!s.ok()) {
    return s.error();
  }
  auto &session = *s;
  return session->Turn(ctx, [&] { return session->conn().Ping(); });
}

Result<SqlRows> SqlPool::Query(const ContextPtr &ctx, std::string_view sql,
                               const std::vector<Value> &args) {
  auto s = core_->Acquire(ctx);
  if (!s.ok()) {
    return s.error();
  }
  return (*s)->Query(ctx, sql, args);
}

Result<SqlExecResult> SqlPool::Exec(const ContextPtr &ctx, std::string_view sql,
                                    const std::vector<Value> &args) {
  auto s = core_->Acquire(ctx);
  if (!s.ok()) {
    return s.error();
  }
  auto &session = *s;
  return session->Turn(ctx, [&] { return session->conn().Exec(sql, args); });
}

Result<std::shared_ptr<SqlTx>> SqlPool::Begin(const ContextPtr &ctx, const SqlTxOptions &opts) {
  auto s = core_->Acquire(ctx);
  if (!s.ok()) {
    return s.error();
  }
  auto &session = *s;
  if (auto st = session->Turn(ctx, [&] { return session->conn().Begin(opts); }); !st.ok()) {
    return st.error();
  }
  return NewTx(std::move(session));
}

Result<SqlConn> SqlPool::Conn(const ContextPtr &ctx) {
  auto s = core_->Acquire(ctx);
  if (!s.ok()) {
    return s.error();
  }
  return SqlConn(std::move(*s));
}

Status SqlPool::Close() { return core_->Close(); }

bool SqlPool::Closed() const { return core_->Closed(); }

SqlPoolStats SqlPool::Stats() const { return core_->Stats(); }

const std::shared_ptr<SqlDriver> &SqlPool::driver() const { return core_->driver; }

} // namespace vex
