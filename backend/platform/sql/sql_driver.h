#pragma once

// The driver side of the generic SQL connection layer. Each engine that uses
// the layer implements SqlDriver, SqlDriverConn and SqlDriverRows in its own
// folder (the SQLite, MySQL and DuckDB drivers in backend/service/<engine>/); callers never use these directly but go through SqlPool
// (sql_pool.h), which owns the connections, serialises the calls on each one
// and turns a Context's end into an Interrupt of exactly the call it governs.
//
// Every driver keeps these rules, so the layers above can rely on them:
// - the number of arguments must equal the number of placeholders of the text,
//   checked before anything runs;
// - Query runs exactly one statement and refuses a text that holds several;
// - Exec may run a text of several statements, but only without arguments;
// - errors carry the engine's own text unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/encoded_rows.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"

namespace vex {

struct SqlColumn {
  std::string name;
  // The database type name exactly as the engine reports it (SQLite: the
  // declared type as written in the table's definition); empty when the
  // engine has none, as for an expression.
  std::string typeName;
  // Absent when the engine cannot tell.
  std::optional<bool> nullable;
};

struct SqlExecResult {
  // Absent when the engine cannot tell.
  std::optional<std::int64_t> rowsAffected;
  std::optional<std::int64_t> lastInsertId;
};

enum class SqlIsolation { Default, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };

struct SqlTxOptions {
  SqlIsolation isolation = SqlIsolation::Default;
  bool readOnly = false;
};

// The rows of one query, read one at a time (an engine that produces chunks
// hands them out row by row). The connection that produced them is busy until
// they are closed or destroyed.
class SqlDriverRows {
public:
  virtual ~SqlDriverRows() = default;

  virtual const std::vector<SqlColumn> &Columns() const = 0;
  // Fills row with the next row, one cell per column. False at the end of the
  // rows or on a failure; Err() then tells which. An engine whose error can
  // arrive after its last chunk reports it here, as the end of the rows.
  virtual bool Next(Row &row) = 0;
  // The same, the row written straight into out: BeginRow and one cell call
  // per column, leaving EndRow to the caller. An engine that can render
  // cells without a Value in between overrides it.
  virtual bool NextEncoded(EncodedRows &out);
  virtual std::optional<Error> Err() const = 0;
  // Releases the engine's statement; reading may stop early.
  virtual Status Close() = 0;
};

// One connection to the engine. Used by one caller at a time (the pool sees
// to that); only Interrupt may come from any thread at any moment.
class SqlDriverConn {
public:
  // Closes the connection.
  virtual ~SqlDriverConn() = default;

  virtual Result<std::unique_ptr<SqlDriverRows>> Query(std::string_view sql,
                                                       const std::vector<Value> &args) = 0;
  virtual Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &args) = 0;

  virtual Status Begin(const SqlTxOptions &opts) = 0;
  virtual Status Commit() = 0;
  // Rolling back a transaction that the engine has already ended (after a
  // failure that rolled it back on its own) succeeds.
  virtual Status Rollback() = 0;
  // Whether the engine itself holds a transaction open on this connection,
  // whatever opened it. An error counts as "cannot tell".
  virtual Result<bool> InTransaction() = 0;

  // Checks that the connection is usable.
  virtual Status Ping() { return OkStatus(); }

  // Callable from any thread, never blocks for long, never does I/O on the
  // caller's behalf beyond a cancel request: the running call, and every call
  // after it until ClearInterrupt, fails with the engine's interruption error.
  virtual void Interrupt() = 0;
  virtual void ClearInterrupt() = 0;

  // True once the connection can no longer be used (a lost link, say); the
  // pool then closes it instead of reusing it.
  virtual bool Broken() const = 0;
};

// Opens connections to one database. Shared by the pool and every connection
// it hands out; called from many threads at once.
class SqlDriver {
public:
  virtual ~SqlDriver() = default;

  virtual std::string_view Name() const = 0;
  // The context bounds the opening (a network engine's connect and login).
  virtual Result<std::unique_ptr<SqlDriverConn>> Open(const ContextPtr &ctx) = 0;
  // True when the database lives inside its one connection (SQLite
  // ":memory:"): the pool then keeps exactly one connection and never closes
  // it before the pool itself closes.
  virtual bool SingleConnection() const { return false; }
  // Called once by the pool's Close, after its idle connections are closed;
  // connections still in use are closed as they come back.
  virtual Status Close() { return OkStatus(); }
};

} // namespace vex
