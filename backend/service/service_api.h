/*
 * Declares a pure abstract interface for the action dispatch; every operation is a pure virtual,
 * so a binding or fake must override all of them before it can be instantiated. Calls on an open
 * connection are keyed by its uuid, and calls inside a managed transaction by a transactionId.
 * Execution calls carry a requestId, the same argument CancelQuery takes. Outcomes come back as
 * the value types declared in DatabaseService's headers, so the dispatch can read them through
 * this interface alone.
 */
#pragma once

// Everything the action dispatch reaches outside itself: the operations of
// DatabaseService it calls and the few package functions beside them (the
// query log's folder, the MCP bridge, the end of the process). The dispatch
// holds only this interface, so its routing can be checked against a
// recording fake; the program binds it to the one DatabaseService.
//
// Names and arguments are those of DatabaseService, so the binding is a plain
// forward.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/platform/result.h"
#include "backend/service/database_service.h"
#include "backend/service/kv_records.h"
#include "backend/service/records.h"
#include "backend/service/schema_tree.h"

namespace vex {

class ServiceApi {
public:
  // Virtual, so deleting a binding or a recording fake through a ServiceApi pointer runs the
  // derived destructor.
  virtual ~ServiceApi() = default;

  // ------------------------------------------------------------- registry
  virtual bool IsConnected(const std::string &uuid) = 0;
  virtual bool IsTwin(const std::string &uuid) = 0;
  virtual bool Close(const std::string &uuid) = 0;
  // Takes the parameters by rvalue reference, so the caller hands them over with std::move and
  // must not rely on its own copy afterwards.
  virtual ConnectOutcome Connect(const std::string &uuid, ConnectParams &&params) = 0;
  // Takes no uuid, so its outcome is not tied to any key the other calls use.
  virtual ConnectOutcome TestConnect(ConnectParams &&params) = 0;
  // Works from ConnectParams alone, without a uuid; the const reference leaves the caller's
  // parameters intact.
  virtual Result<std::vector<std::string>> ListTables(const ConnectParams &params) = 0;

  // ------------------------------------------------------------ execution
  virtual DBResult ExecuteWithPagination(const std::string &uuid, const std::string &sql,
                                         const std::string &requestId, std::int64_t pageSize,
                                         std::int64_t offset,
                                         const std::string &paginationMode) = 0;
  // Same arguments as ExecuteWithPagination, plus a list of ParamValue passed beside the SQL text.
  virtual DBResult ExecuteWithPaginationParams(const std::string &uuid, const std::string &sql,
                                               const std::string &requestId, std::int64_t pageSize,
                                               std::int64_t offset,
                                               const std::string &paginationMode,
                                               const std::vector<ParamValue> &params) = 0;
  // Several statements share one requestId and yield one DBResult between them.
  virtual DBResult ExecuteUpdates(const std::string &uuid,
                                  const std::vector<std::string> &statements,
                                  const std::string &requestId) = 0;
  virtual Result<std::int64_t> GetQueryCount(const std::string &uuid, const std::string &sql,
                                             const std::string &requestId) = 0;
  virtual Result<DatabaseInfo> GetSchema(const std::string &uuid) = 0;
  // Takes the uuid as well as the text, so the answer may depend on the connection and not only on
  // the SQL.
  virtual bool IsReadOnlyFor(const std::string &uuid, const std::string &sql) = 0;
  virtual bool HasTransactions(const std::string &uuid) = 0;
  // Names the call to stop by the same uuid and requestId the execution methods were given.
  virtual CallOutcome CancelQuery(const std::string &uuid, const std::string &requestId) = 0;
  virtual Status AddFile(const std::string &uuid, const std::string &path,
                         const std::string &tableName, const std::string &sheet) = 0;
  virtual CommandSafety ClassifyCommandArgs(const std::vector<std::string> &argv) = 0;

  // ------------------------------------------------- managed transactions
  virtual DBResult ExecuteGuarded(const std::string &uuid, const std::string &sql,
                                  const std::vector<std::string> &statements,
                                  const std::string &requestId, const std::string &paginationMode,
                                  std::int64_t pageSize, std::int64_t offset) = 0;
  // Keyed by transactionId rather than uuid. Like ExecuteGuarded, it takes its pagination
  // arguments in the order paginationMode, pageSize, offset, unlike ExecuteWithPagination, so a
  // forward by position must follow each signature.
  virtual DBResult ExecuteInTransaction(const std::string &transactionId, const std::string &sql,
                                        const std::vector<std::string> &statements,
                                        const std::string &requestId,
                                        const std::string &paginationMode, std::int64_t pageSize,
                                        std::int64_t offset) = 0;
  virtual CallOutcome CommitTransaction(const std::string &transactionId) = 0;
  virtual CallOutcome RollbackTransaction(const std::string &transactionId) = 0;
  // Takes no key, so it cannot single out one transaction.
  virtual void RollbackAllTransactions() = 0;

  // --------------------------------------------------- key-value facade
  virtual Result<KeyScanResult> ScanKeys(const std::string &uuid, const KeyScanRequest &req) = 0;
  // keys are "keyRaw" texts, decoded by the facade.
  virtual Result<KeyMetaList> KeyMeta(const std::string &uuid, std::int64_t db,
                                      const std::vector<std::string> &keys) = 0;
  virtual Result<KeyValue> GetKeyValue(const std::string &uuid, const ValueRequest &req) = 0;
  // Takes argv in the same form ClassifyCommandArgs inspects, so a command can be classified
  // before it is run. db selects the database index as a 64-bit integer, as in KeyMeta.
  virtual Result<CommandResult> RunKVCommand(const std::string &uuid, std::int64_t db,
                                             const std::vector<std::string> &argv,
                                             const std::string &requestId) = 0;
  virtual Result<WriteResult> SetKeyValue(const std::string &uuid, const KeyWriteRequest &req) = 0;
  virtual Result<WriteResult> AddKeyValue(const std::string &uuid, const KeyWriteRequest &req) = 0;
  virtual Result<WriteResult> RemoveKeyValue(const std::string &uuid,
                                             const KeyWriteRequest &req) = 0;
  virtual Result<WriteResult> SetKeyTTL(const std::string &uuid, const KeyWriteRequest &req) = 0;
  virtual Result<WriteResult> DeleteKeys(const std::string &uuid, const KeyDeleteRequest &req) = 0;
  virtual Result<WriteResult> RenameKey(const std::string &uuid, const KeyRenameRequest &req) = 0;
  virtual Result<StreamPage> StreamEntries(const std::string &uuid, const StreamRequest &req) = 0;
  virtual Result<std::vector<StreamGroup>> StreamGroups(const std::string &uuid,
                                                        const StreamRequest &req) = 0;
  virtual Result<std::vector<StreamConsumer>> StreamConsumers(const std::string &uuid,
                                                              const StreamRequest &req) = 0;
  virtual Result<std::vector<StreamPendingEntry>> StreamPending(const std::string &uuid,
                                                                const StreamRequest &req) = 0;

  // -------------------------------------------------- package functions
  virtual void SetLogFolder(const std::string &folder) = 0;
  // Works per connection uuid, while SetLogFolder sets one folder for the whole process.
  virtual Status DeleteLogFiles(const std::string &uuid) = 0;
  // The listening port of the MCP bridge, started by the first call.
  virtual Result<std::int64_t> StartMcpHTTPServer(const std::string &socketPath,
                                                  const std::vector<std::int64_t> &ports) = 0;
  // Ends the process ("Quit"); the program's binding does not return.
  virtual void ExitProcess(int status) = 0;
};

} // namespace vex
