#pragma once

// The interfaces through which the registry and the query entry points talk
// to every engine. The registry holds each manager as a Connector and asks it
// for the richer interfaces with dynamic_pointer_cast when a call needs them,
// so the interfaces derive virtually from what they extend: one manager can
// implement several without a diamond.
//
// Every manager lives in a shared_ptr and is safe for concurrent use: several
// request tasks may be inside one manager at once, and Close may arrive while
// calls are running (they must then fail cleanly, not crash). The context
// argument is the call's cancellation context; calls without one cannot be
// cancelled. Methods are listed in the order of the design's slot tables.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"
#include "backend/service/kv_records.h"
#include "backend/service/records.h"
#include "backend/service/schema_tree.h"

namespace vex {

// The pool of the generic SQL layer (backend/platform/sql/).
class SqlPool;

// Whether the engine still holds a managed transaction open. An engine can end
// one on its own: a COMMIT or ROLLBACK typed as a statement ends it, and an
// interrupted statement can make the engine roll the whole transaction back
// (SQLite does so for a DML statement stopped midway).
enum class TxState {
  kOpen,
  kEndedByStatement, // a statement inside it committed or rolled it back
  kAborted,          // the engine rolled it back; its work is gone
};

// Answers for a transaction that its engine ended on its own, for the
// statements and commits that come after.
inline constexpr char kTxEndedMessage[] =
    "The transaction is no longer open: a statement inside it ended it. Start a new transaction "
    "to run more statements.";
inline constexpr char kTxAbortedMessage[] =
    "The transaction is no longer open: the database rolled it back, so its changes were "
    "discarded. Run the statements again in a new transaction.";

// A list of statements stops at one that ended its transaction: whatever
// followed would run outside it, each committed on its own.
inline Error TxEndedByStatementError(std::string_view statement) {
  std::string text = "The transaction is no longer open: the statement ";
  text.append(statement);
  text += " ended it, so the statements after it were not run.";
  return Error(std::move(text));
}

// An open transaction that outlives the request that began it.
class ManagedTransaction {
public:
  virtual ~ManagedTransaction() = default;
  // Once this is not kOpen the service refuses further statements and fails
  // the commit, so nothing later runs outside the transaction while the host
  // believes it is pending. An implementation whose engine can end the
  // transaction on its own overrides this; its ExecStatements then runs
  // nothing after the statement that ended the transaction and, unless that
  // statement was the last of the list, fails naming it. Safe to call at any
  // time, from any thread.
  virtual TxState State() { return TxState::kOpen; }
  virtual Status Commit(const ContextPtr &ctx) = 0;
  // Rows affected.
  virtual Result<std::int64_t> ExecStatement(const ContextPtr &ctx, const std::string &sql) = 0;
  // Total rows affected by the list.
  virtual Result<std::int64_t> ExecStatements(const ContextPtr &ctx,
                                              const std::vector<std::string> &statements) = 0;
  virtual DBResult QueryRows(const ContextPtr &ctx, const std::string &sql) = 0;
  virtual Status Rollback(const ContextPtr &ctx) = 0;
};

// A managed transaction as the service keeps it between requests, under
// "tx-" + the requestId that opened it.
struct OpenTransaction {
  std::shared_ptr<ManagedTransaction> tx{};
  std::string dsUuid{}; // the data source it was opened on
  std::chrono::system_clock::time_point createdAt{};
};

// Every manager.
class Connector {
public:
  virtual ~Connector() = default;
  // Closes the manager's connections; true on success.
  virtual bool Close() = 0;
  // The server or engine version; empty when it cannot be read.
  virtual std::string GetVersion(const ContextPtr &ctx) = 0;
  virtual bool IsConnected() = 0;
};

// Every manager but the key-value one. Close, GetVersion and IsConnected come
// from Connector.
class DBManager : public virtual Connector {
public:
  virtual Result<std::shared_ptr<ManagedTransaction>> BeginManagedTx(const ContextPtr &ctx) = 0;
  // One statement with positional arguments already matched to placeholders:
  // "OK" with columns and rows for a query, "OK_EXECUTION" otherwise, "ERROR"
  // on failure.
  virtual DBResult Execute(const ContextPtr &ctx, const std::string &sql,
                           const std::vector<Value> &args) = 0;
  // A statement list; all or nothing in the SQL engines.
  virtual DBResult ExecuteUpdates(const ContextPtr &ctx,
                                  const std::vector<std::string> &statements) = 0;
  virtual Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) = 0;
};

// Engines that page by offset themselves (Cassandra and ScyllaDB, DynamoDB,
// CloudWatch Logs).
class cursorManager : public virtual DBManager {
public:
  // The page of at most pageSize rows that starts at row offset, with
  // "hasNext" set.
  virtual DBResult ExecutePage(const ContextPtr &ctx, const std::string &sql, std::int64_t pageSize,
                               std::int64_t offset, const std::vector<Value> &args) = 0;
  // The engine's own read-only test of a statement.
  virtual bool IsReadOnly(const std::string &sql) = 0;
};

// Managers over a DuckDB database (DuckDB, "file" and "cloud-file" sources).
class duckDBBacked : public virtual DBManager {
public:
  // The database the read-only wrapper queries; shared with it.
  virtual std::shared_ptr<SqlPool> duckDB() = 0;
};

// Managers that can add a file to their database as a view (the DuckDB
// manager for "duckdb" and "file" sources, and the cloud-file manager). The
// read-only wrapper deliberately does not implement it.
class fileAdder {
public:
  virtual ~fileAdder() = default;
  virtual Status AddFile(const ContextPtr &ctx, const std::string &path,
                         const std::string &tableName, const std::string &sheet) = 0;
};

// The key-value manager; not a DBManager. Close, GetVersion and IsConnected
// come from Connector.
class KVManager : public virtual Connector {
public:
  virtual Result<WriteResult> AddValue(const ContextPtr &ctx, const KeyWriteRequest &req) = 0;
  virtual Result<WriteResult> DeleteKeys(const ContextPtr &ctx, const KeyDeleteRequest &req) = 0;
  virtual Result<KeyValue> GetValue(const ContextPtr &ctx, const ValueRequest &req) = 0;
  // Keys as raw bytes, already decoded from "keyRaw".
  virtual Result<KeyMetaList> KeyMeta(const ContextPtr &ctx, std::int64_t db,
                                      const std::vector<Bytes> &keys) = 0;
  virtual Result<WriteResult> RemoveValue(const ContextPtr &ctx, const KeyWriteRequest &req) = 0;
  virtual Result<WriteResult> RenameKey(const ContextPtr &ctx, const KeyRenameRequest &req) = 0;
  virtual Result<CommandResult> RunCommand(const ContextPtr &ctx, std::int64_t db,
                                           const std::vector<std::string> &argv) = 0;
  virtual Result<KeyScanResult> ScanKeys(const ContextPtr &ctx, const KeyScanRequest &req) = 0;
  virtual Result<WriteResult> SetTTL(const ContextPtr &ctx, const KeyWriteRequest &req) = 0;
  virtual Result<WriteResult> SetValue(const ContextPtr &ctx, const KeyWriteRequest &req) = 0;
  virtual Result<std::vector<StreamConsumer>> StreamConsumers(const ContextPtr &ctx,
                                                              const StreamRequest &req) = 0;
  virtual Result<StreamPage> StreamEntries(const ContextPtr &ctx, const StreamRequest &req) = 0;
  virtual Result<std::vector<StreamGroup>> StreamGroups(const ContextPtr &ctx,
                                                        const StreamRequest &req) = 0;
  virtual Result<std::vector<StreamPendingEntry>> StreamPending(const ContextPtr &ctx,
                                                                const StreamRequest &req) = 0;
};

} // namespace vex
