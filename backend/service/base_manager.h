#pragma once

// The generic SQL layer's implementation of the statement policy
// (statement_policy.h), the base of every SQL data source whose driver plugs
// into that layer (backend/platform/sql/). It runs one statement over the
// pool, a statement list in one transaction and managed transactions, and
// turns the layer's rows into the answer's. An engine derives from
// BaseManager, writes GetDatabaseInfo and overrides only what differs: one of
// the narrow virtuals (its refusals in runStatement before the statement
// starts, in refuseList or refuseInList), or one of the hooks of
// SqlEngineHooks (the type classifier that names its columns' kinds, the text
// the host sees for a failure, the query-log entries of its managed
// transactions); its managed transactions build on sqlManagedTx.
//
// The policy writes a statement's query-log entries; a list's and a managed
// transaction's are written here through a StatementLog (statement_log.h)
// under the manager's uuid: a start entry before each statement runs, an
// outcome entry once it is known.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/platform/value.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"
#include "backend/service/statement_log.h"
#include "backend/service/statement_policy.h"

namespace vex {

// Names the kind of a column from its type name as the driver reports it.
using ColumnTypeClassifier = VexmarinColumnType (*)(std::string_view typeName);

// The text the host sees for a failure.
using ErrorTextHook = std::string (*)(const Error &err);

// The engine's own text, unchanged.
inline std::string engineErrorText(const Error &err) { return err.message(); }

// What an engine changes of the shared SQL manager; its managed transactions
// get the same.
struct SqlEngineHooks {
  ColumnTypeClassifier classify = classifyType;
  ErrorTextHook errorText = engineErrorText;
  // Whether a managed transaction's query that fails gets an outcome entry in
  // the query log beside its start entry. Once asked for, it is written
  // whenever the transaction was open when the query came, even when the
  // query was refused before it started.
  bool logFailedTxQueries = false;
};

// A managed transaction over one transaction of the generic layer.
//
// The engine may end the transaction by itself: a COMMIT or ROLLBACK typed as
// a statement ends it, and SQLite rolls the whole transaction back when a DML
// statement is interrupted. The engine's own state is therefore read after
// every statement, on the same turn of the connection, so no other statement
// can slip in between. Once it has ended, statements and the commit are
// refused with a text that says so; the rollback succeeds.
class sqlManagedTx : public ManagedTransaction {
public:
  sqlManagedTx(std::shared_ptr<SqlTx> tx, std::string uuid, SqlEngineHooks hooks = {});
  ~sqlManagedTx() override;

  TxState State() override { return state_.load(); }
  // The context is not used: a commit, once asked for, is not given up.
  Status Commit(const ContextPtr &ctx) override;
  Result<std::int64_t> ExecStatement(const ContextPtr &ctx, const std::string &sql) override;
  Result<std::int64_t> ExecStatements(const ContextPtr &ctx,
                                      const std::vector<std::string> &statements) override;
  DBResult QueryRows(const ContextPtr &ctx, const std::string &sql) override;
  // Returns by the end of ctx even when the engine ignores the interrupt: the
  // rollback then finishes on a thread of its own, and a connection whose call
  // was interrupted is discarded rather than reused.
  Status Rollback(const ContextPtr &ctx) override;

  const std::shared_ptr<SqlTx> &tx() const { return tx_; }
  const std::string &uuid() const { return log_.uuid(); }

protected:
  // The engine's own treatment of a query's cells beyond the shared
  // normalisation: made once from the columns, applied to every row before it
  // is kept. None by default.
  virtual std::function<void(Row &)> rowAdjuster(const std::vector<ColumnMetadata> &) { return {}; }

private:
  // Runs one statement; rows affected, or the error.
  Result<std::int64_t> execOne(const ContextPtr &ctx, const std::string &sql);
  // Reads the engine's state after a statement, on the statement's turn.
  void noteEngineState(SqlDriverConn &conn, bool statementFailed);
  Error endedError() const;
  // Gives the connection back once the engine has ended the transaction.
  void release();

  const std::shared_ptr<SqlTx> tx_;
  const StatementLog log_;
  const SqlEngineHooks hooks_;
  std::atomic<TxState> state_{TxState::kOpen};
  // A rollback was asked for; read by statements on their own turn.
  std::atomic<bool> closing_{false};
};

class BaseManager : public StatementPolicy {
public:
  BaseManager(std::shared_ptr<SqlPool> conn, std::string uuid, bool readonly);

  // True when closed; a pool that fails to close stays, and so does the
  // manager's connected state.
  bool Close() override;
  // Engines supply their own.
  std::string GetVersion(const ContextPtr &) override { return {}; }
  bool IsConnected() override { return conn() != nullptr; }

  // The pool, or null once closed.
  std::shared_ptr<SqlPool> conn() const;

protected:
  // A query (IsQuery) answers every row; anything else is executed. No limit
  // is applied here.
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  // All or nothing, in one transaction. Every statement's start entry is
  // written before the transaction begins, each outcome as it comes.
  Result<ListOutcome> runStatementList(const ContextPtr &ctx, const StatementList &list) override;
  // A transaction with default options; ctx bounds the begin only.
  Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx) override;
  // The hooks' text.
  std::string errorText(const ContextPtr &ctx, const Error &err) override;

  // runStatement's body under ctx, which may be narrower than the request's
  // (an engine's own time limit).
  Result<StatementOutcome> runOnPool(StatementRun &run, const ContextPtr &ctx);

  // Set by an engine in its constructor, before the manager is shared; read
  // by the bodies here and handed to the managed transactions.
  void setHooks(const SqlEngineHooks &hooks) { hooks_ = hooks; }
  const SqlEngineHooks &hooks() const { return hooks_; }

private:
  mutable std::mutex mu_; // guards conn_
  std::shared_ptr<SqlPool> conn_;
  SqlEngineHooks hooks_;
};

// One ColumnMetadata per column, in result order, classified by classify of
// the type name as the driver reports it.
std::vector<ColumnMetadata>
columnMetadataFromSQLColumnTypes(const std::vector<SqlColumn> &columns,
                                 ColumnTypeClassifier classify = classifyType);

// Cells in portable form, in place: a point in time becomes its RFC 3339 text
// in UTC; bytes that are valid UTF-8 become text; everything else stays.
void normalizeBaseRowValues(Row &row);

// Reads rows to their end: next advances them, keep takes the row just read
// and answers the memory bound's verdict. The rows are closed either way; the
// failure answered is the bound's, else the rows' own.
template <class Next, class Keep> Status drainSqlRows(SqlRows &rows, Next next, Keep keep) {
  std::optional<Error> tooLarge;
  while (next()) {
    if (Status st = keep(); !st.ok()) {
      tooLarge = st.error();
      break;
    }
  }
  if (auto err = tooLarge ? tooLarge : rows.Err()) {
    (void)rows.Close();
    return *err;
  }
  (void)rows.Close();
  return OkStatus();
}

// Bytes holding a UUID in one of its textual forms (32 hexadecimal digits,
// the hyphenated 36 characters, those inside one leading and one trailing
// character such as braces, or after "urn:uuid:" in any case) as the
// canonical lower-case hyphenated text; any other bytes as they are.
std::string bytesToUUID(std::string_view bytes);
inline std::string bytesToUUID(const Bytes &bytes) {
  return bytesToUUID(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

} // namespace vex
