#pragma once

// SqlPool: the thread-safe pool of the generic SQL connection layer.
//
// Connections open lazily, up to maxOpen at once; a caller that finds none
// free waits, and its Context ends the wait. Every call takes a Context whose
// end interrupts exactly that call: the interrupt is withdrawn before the
// connection goes back, so a late cancel never reaches a later caller.
//
// A connection is closed instead of reused when one of its calls was
// interrupted, when it broke, or when the engine still holds a transaction
// on it that no SqlTx owns (a "BEGIN" run as a plain statement): the next
// caller must never inherit someone else's transaction or a half-finished
// interrupt. A single-connection database (SQLite ":memory:") is the
// exception, as closing it would lose the data: its stray transaction is
// rolled back and the connection kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/sql/sql_driver.h"
#include "backend/platform/value.h"

namespace vex {

inline constexpr std::string_view kSqlPoolClosed = "database is closed";
inline constexpr std::string_view kSqlTxDone =
    "transaction has already been committed or rolled back";

struct SqlPoolOptions {
  // Connections open at once, in use or idle; 0 for no bound.
  int maxOpen = 0;
  // Idle connections kept for reuse; 0 keeps none.
  int maxIdle = 2;
};

struct SqlPoolStats {
  int open = 0; // in use or idle
  int idle = 0;
  int inUse = 0;
  std::int64_t waits = 0;     // times a caller had to wait for a connection
  std::int64_t discarded = 0; // connections closed instead of reused
};

namespace sql_detail {
class Session;
class PoolCore;
} // namespace sql_detail

// The rows of a query. Holds its connection (and, inside a transaction or a
// dedicated connection, keeps other calls on it waiting) until closed or
// destroyed; the call's Context keeps governing it until then.
class SqlRows {
public:
  SqlRows(SqlRows &&other) noexcept;
  SqlRows &operator=(SqlRows &&other) noexcept;
  SqlRows(const SqlRows &) = delete;
  SqlRows &operator=(const SqlRows &) = delete;
  ~SqlRows();

  const std::vector<SqlColumn> &Columns() const { return columns_; }
  // Advances to the next row; false at the end or on failure (see Err).
  bool Next();
  // The current row's cells; they may be moved out.
  Row &row() { return row_; }
  // Advances and writes the row into out instead (SqlDriverRows::NextEncoded);
  // row() is then not filled.
  bool NextEncoded(EncodedRows &out);
  std::optional<Error> Err() const;
  // Gives the connection back; the first error of closing.
  Status Close();

private:
  friend class sql_detail::Session;
  SqlRows(std::shared_ptr<sql_detail::Session> session, std::unique_ptr<SqlDriverRows> rows,
          AfterDoneHandle interrupt);

  std::shared_ptr<sql_detail::Session> session_;
  std::unique_ptr<SqlDriverRows> rows_;
  AfterDoneHandle interrupt_;
  std::vector<SqlColumn> columns_;
  Row row_;
  std::optional<Error> err_; // kept when closed
};

// Every row of a query, for callers that want them all at once.
struct SqlResultSet {
  std::vector<SqlColumn> columns;
  std::vector<Row> rows;
};

// Reads all rows and closes them: the query's error, a row's error, the
// error at the end of the rows or the error of closing, whichever comes first.
Result<SqlResultSet> CollectRows(Result<SqlRows> rows);

// The rows of a query read to their end, and the error that ended them early
// (or that closing them gave), if any: for readers that keep what they got
// before a failure.
struct SqlRowsRead {
  std::vector<Row> rows;
  std::optional<Error> err;
};
Result<SqlRowsRead> ReadRows(Result<SqlRows> rows);

// A transaction holding one connection from Begin to Commit or Rollback. Safe
// to use from several threads: calls on it run one at a time. Destroyed while
// open, it rolls back.
class SqlTx {
public:
  ~SqlTx();
  SqlTx(const SqlTx &) = delete;
  SqlTx &operator=(const SqlTx &) = delete;

  Result<SqlRows> Query(const ContextPtr &ctx, std::string_view sql,
                        const std::vector<Value> &args = {});
  Result<SqlExecResult> Exec(const ContextPtr &ctx, std::string_view sql,
                             const std::vector<Value> &args = {});
  // Commit and Rollback take no context: once asked for, they are not given
  // up half-way. Both wait for a call still running on the transaction.
  Status Commit();
  Status Rollback();
  // Whether the engine still holds the transaction open; false means it has
  // thrown the work away (SQLite rolls back on some failures by itself).
  Result<bool> InTransaction(const ContextPtr &ctx);
  // Runs fn with the driver connection, under ctx like any call.
  Status Raw(const ContextPtr &ctx, const std::function<Status(SqlDriverConn &)> &fn);
  // True after Commit or Rollback.
  bool Done() const;

  struct State;
  explicit SqlTx(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
  std::shared_ptr<State> state_;
};

// One connection taken from the pool for a series of calls (a statement and
// a kill request that must name the same server session, say). It goes back
// to the pool on Close or destruction, once no rows or transaction of it is
// open any more.
class SqlConn {
public:
  SqlConn(SqlConn &&) noexcept = default;
  SqlConn &operator=(SqlConn &&) noexcept = default;
  ~SqlConn() = default;

  Result<SqlRows> Query(const ContextPtr &ctx, std::string_view sql,
                        const std::vector<Value> &args = {});
  Result<SqlExecResult> Exec(const ContextPtr &ctx, std::string_view sql,
                             const std::vector<Value> &args = {});
  Result<std::shared_ptr<SqlTx>> Begin(const ContextPtr &ctx, const SqlTxOptions &opts = {});
  Result<bool> InTransaction(const ContextPtr &ctx);
  Status Raw(const ContextPtr &ctx, const std::function<Status(SqlDriverConn &)> &fn);
  void Close() { session_.reset(); }

  explicit SqlConn(std::shared_ptr<sql_detail::Session> session) : session_(std::move(session)) {}

private:
  std::shared_ptr<sql_detail::Session> session_;
};

class SqlPool {
public:
  // Opens nothing yet: connections open as calls need them (Ping forces one).
  static std::shared_ptr<SqlPool> Open(std::shared_ptr<SqlDriver> driver, SqlPoolOptions opts = {});
  // Closes the pool if it is still open.
  ~SqlPool();
  SqlPool(const SqlPool &) = delete;
  SqlPool &operator=(const SqlPool &) = delete;

  Status Ping(const ContextPtr &ctx);
  Result<SqlRows> Query(const ContextPtr &ctx, std::string_view sql,
                        const std::vector<Value> &args = {});
  Result<SqlExecResult> Exec(const ContextPtr &ctx, std::string_view sql,
                             const std::vector<Value> &args = {});
  // ctx bounds the wait for a connection and the BEGIN itself, not the
  // transaction's life.
  Result<std::shared_ptr<SqlTx>> Begin(const ContextPtr &ctx, const SqlTxOptions &opts = {});
  Result<SqlConn> Conn(const ContextPtr &ctx);

  // Refuses every new call from now on and closes the idle connections;
  // connections in use (rows, transactions, dedicated connections) finish
  // their work and are closed as they come back.
  Status Close();
  bool Closed() const;
  SqlPoolStats Stats() const;
  const std::shared_ptr<SqlDriver> &driver() const;

  explicit SqlPool(std::shared_ptr<sql_detail::PoolCore> core) : core_(std::move(core)) {}

private:
  std::shared_ptr<sql_detail::PoolCore> core_;
};

} // namespace vex
