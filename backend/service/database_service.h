#pragma once

// DatabaseService: the one object through which the front end reaches every
// data source. It keeps the managers by the host's uuid (a read-only twin for
// AI agents under uuid + "-ro"), the calls that are running by requestId so
// that "CancelQuery" can stop them, and the managed transactions that stay
// open between requests by transaction id.
//
// The managers are called without any lock of the service held: several
// request tasks may be inside one manager at once, and a Close may come while
// calls are running (Close cancels them first). Only Connect and Close of one
// data source are serialised with each other, see connectLock().
//
// The operations are split by concept, each file calling only what
// database_service.cpp shares: connect, test, close and the table listing in
// database_service_connect.cpp, the statement calls and the console's
// classifier in database_service_execution.cpp, the managed transactions in
// managed_tx.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/platform/concurrent_map.h"
#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/worker_threads.h"
#include "backend/service/engine_registry.h"
#include "backend/service/managed_tx.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"
#include "backend/service/schema_tree.h"
#include "backend/service/twin_uuid.h"

namespace vex {

// The answer of Connect and TestConnect; result is absent on failure.
struct ConnectOutcome {
  bool ok = false;
  std::string message;
  std::optional<ConnectResult> result;
};

// The answer of CancelQuery, CommitTransaction and RollbackTransaction.
struct CallOutcome {
  bool ok = false;
  std::string message;
  std::string errorCode;
};

struct DatabaseServiceOptions {
  std::shared_ptr<const EngineRegistry> engines = BuiltinEngines();
  // How long TestConnect waits for its worker.
  Clock::duration testTimeout = std::chrono::seconds(30);
  // How long each rollback of a closing data source may take.
  Clock::duration closeRollbackLimit = std::chrono::seconds(5);
  // Rows of the statement calls (not of counts) are encoded as they are read,
  // for an answer that goes straight to the host; off, they come as cells.
  bool encodeAnswerRows = false;
};

class DatabaseService {
public:
  explicit DatabaseService(DatabaseServiceOptions options = {});
  DatabaseService(const DatabaseService &) = delete;
  DatabaseService &operator=(const DatabaseService &) = delete;

  // ------------------------------------------------------------- registry

  // An entry exists and its manager answers that it is connected.
  bool IsConnected(const std::string &uuid);
  // The uuid's manager was built as a read-only twin: the gate serves it only
  // what it serves a twin uuid, whatever the uuid looks like.
  bool IsTwin(const std::string &uuid) const;
  // Closes the twin first for a base uuid, then the uuid itself; false when
  // the uuid has no entry. Running calls of a closed manager are cancelled and
  // its open transactions rolled back. The entry stays, not connected.
  bool Close(const std::string &uuid);
  // Replaces what the uuid had (closing it first) with a new manager. The
  // password in params is wiped when the call returns, whatever the outcome.
  ConnectOutcome Connect(const std::string &uuid, ConnectParams &&params);
  // Tries params without registering anything, for at most 30 seconds. The
  // password in params is wiped when the call returns.
  ConnectOutcome TestConnect(ConnectParams &&params);
  // The tables of the account params name, from the registry's one table
  // listing, whatever type params carry.
  Result<std::vector<std::string>> ListTables(const ConnectParams &params);

  // ------------------------------------------------------------ execution

  // The statement calls never fail: every failure is an "ERROR" result.
  DBResult ExecuteWithPagination(const std::string &uuid, const std::string &sql,
                                 const std::string &requestId, std::int64_t pageSize,
                                 std::int64_t offset, const std::string &paginationMode);
  DBResult ExecuteWithPaginationParams(const std::string &uuid, const std::string &sql,
                                       const std::string &requestId, std::int64_t pageSize,
                                       std::int64_t offset, const std::string &paginationMode,
                                       const std::vector<ParamValue> &params);
  DBResult ExecuteUpdates(const std::string &uuid, const std::vector<std::string> &statements,
                          const std::string &requestId);
  Result<std::int64_t> GetQueryCount(const std::string &uuid, const std::string &sql,
                                     const std::string &requestId);
  Result<DatabaseInfo> GetSchema(const std::string &uuid);
  bool IsReadOnlyFor(const std::string &uuid, const std::string &sql);
  bool HasTransactions(const std::string &uuid);
  // Cancels the call running under requestId. Asked on a twin's uuid, only a
  // call of that twin: an agent cannot stop what the host or another source
  // runs, while the host's own cancel reaches every call.
  CallOutcome CancelQuery(const std::string &uuid, const std::string &requestId);
  Status AddFile(const std::string &uuid, const std::string &path, const std::string &tableName,
                 const std::string &sheet);
  // The safety class of a console command line, from the registry's one
  // classifier; "blocked" when no engine classifies.
  CommandSafety ClassifyCommandArgs(const std::vector<std::string> &argv) const;

  // ------------------------------------------------- managed transactions

  // Opens a transaction with its first statement (or list, which takes
  // precedence over sql). The new transaction's id is the answer's
  // "transactionId", empty when none was opened.
  DBResult ExecuteGuarded(const std::string &uuid, const std::string &sql,
                          const std::vector<std::string> &statements, const std::string &requestId,
                          const std::string &paginationMode, std::int64_t pageSize,
                          std::int64_t offset);
  DBResult ExecuteInTransaction(const std::string &transactionId, const std::string &sql,
                                const std::vector<std::string> &statements,
                                const std::string &requestId, const std::string &paginationMode,
                                std::int64_t pageSize, std::int64_t offset);
  CallOutcome CommitTransaction(const std::string &transactionId);
  CallOutcome RollbackTransaction(const std::string &transactionId);
  // For "Quit": rolls back every open transaction.
  void RollbackAllTransactions();

  // ------------------------------------------- for the core's other parts

  std::shared_ptr<Connector> connector(const std::string &uuid) const;

  // A call registered under its requestId for as long as the scope lives, so
  // that "CancelQuery", and the close of its data source, can cancel it.
  class CallScope {
  public:
    // answerRows: the call's rows go straight into an answer (see
    // encodeAnswerRows).
    CallScope(DatabaseService &svc, std::string requestId, std::string uuid,
              bool answerRows = false);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    const ContextPtr &ctx() const { return ctx_; }

  private:
    DatabaseService &svc_;
    std::string requestId_;
    ContextPtr ctx_;
  };

private:
  struct RunningCall {
    ContextPtr ctx;
    std::string uuid; // the data source whose close cancels the call
    bool operator==(const RunningCall &o) const { return ctx == o.ctx; }
  };

  // A manager as the registry keeps it, with the facts the gate and the
  // statement calls read together with it.
  struct Registered {
    std::shared_ptr<Connector> mgr;
    // The registry entry it was built from; lives as long as options_.engines.
    const EngineEntry *entry = nullptr;
    // Built as a read-only twin. Only such a manager is ever stored under a
    // twin uuid, and a twin uuid's calls reach nothing else.
    bool twin = false;
  };

  // ------------------------- shared by the operations (database_service.cpp)

  std::optional<Registered> registered(const std::string &uuid) const;
  // The manager of uuid when it runs SQL and is connected; the refusal of
  // another kind of source carries the code a statement call answers with.
  Result<std::shared_ptr<DBManager>> connectedDB(const std::string &uuid) const;

  // A statement call that passed the guard: the manager and its registered
  // context.
  struct Guarded {
    std::shared_ptr<DBManager> mgr;
    std::unique_ptr<CallScope> scope;
  };
  // The manager of uuid for a statement call, or the "ERROR" answer.
  std::variant<Guarded, DBResult> guard(const std::string &uuid, const std::string &requestId);

  // A rollback on a thread of its own, waited for at most until its limit:
  // the close of a data source must end even when an engine ignores the
  // deadline of its context. The thread finishes on its own and owns what it
  // needs.
  class BoundedRollback {
  public:
    BoundedRollback(const std::shared_ptr<ManagedTransaction> &tx, Clock::duration limit);
    Status Wait();

  private:
    std::shared_ptr<WorkSlot<Status>> slot_;
    Clock::time_point deadline_;
  };

  // Entries of openTransactions_ are the same when they hold one transaction.
  static bool sameTx(const OpenTransaction &a, const OpenTransaction &b) { return a.tx == b.tx; }

  // ------------------------ connect and close (database_service_connect.cpp)

  // A query-log entry of a transaction's end, written once no lock is held.
  struct TxEvent {
    std::string uuid;
    std::string event;
    std::optional<Error> err;
  };
  void writeTxEvents(const std::vector<TxEvent> &events);

  // Serialises Connect and Close of one data source and its twin.
  std::shared_ptr<std::mutex> connectLock(const std::string &uuid);
  // The bodies of Close and closeManager; the caller holds connectLock and
  // writes the collected events after releasing it.
  bool closeLocked(const std::string &uuid, std::vector<TxEvent> &events);
  bool closeManagerLocked(const std::string &uuid, std::vector<TxEvent> &events);
  void cancelCallsOf(const std::string &uuid);
  // Rolls back every open transaction of uuid, each within
  // closeRollbackLimit, and forgets them.
  void rollbackTransactionsOf(const std::string &uuid, std::vector<TxEvent> &events);
  // Keeps mgr under uuid with the registry entry of its type word; twin says
  // it was built as a read-only twin.
  void storeManager(const std::string &uuid, std::shared_ptr<Connector> mgr, std::string_view type,
                    bool twin);

  Result<std::shared_ptr<Connector>> newManager(const std::string &uuid,
                                                const ConnectParams &params);
  Result<std::shared_ptr<Connector>> newTwinManager(const std::string &uuid, ConnectParams &params);
  Result<std::shared_ptr<Connector>> newDuckDBTwin(const std::string &uuid,
                                                   const ConnectParams &params);

  // -------------------- statement calls (database_service_execution.cpp)

  // How the statements of uuid's engine write bound parameters, from its
  // registry entry.
  ParamPlaceholderStyle placeholdersOf(const std::string &uuid) const;
  DBResult executePaged(const std::shared_ptr<DBManager> &mgr, const ContextPtr &ctx,
                        const std::string &sql, std::int64_t pageSize, std::int64_t offset,
                        const std::string &paginationMode, const std::vector<Value> &args);

  // ------------------------------------ managed transactions (managed_tx.cpp)

  void rollbackFailedTx(const std::shared_ptr<ManagedTransaction> &tx, const std::string &uuid);

  const DatabaseServiceOptions options_;
  ConcurrentMap<std::string, Registered> managers_;
  ConcurrentMap<std::string, RunningCall> runningQueries_;
  ConcurrentMap<std::string, OpenTransaction> openTransactions_;
  // One mutex per base uuid, created on first use and kept (a few bytes per
  // data source the host ever connected).
  ConcurrentMap<std::string, std::shared_ptr<std::mutex>> connectLocks_;
};

// The service of the sidecar process: answer rows encoded as they are read.
std::shared_ptr<DatabaseService> NewDatabaseService();

} // namespace vex
