/*
 * Declares ServiceBinding, the concrete ServiceApi over one shared DatabaseService. Each method is
 * a thin override, and the only state is the service pointer, shared with whoever else holds that
 * DatabaseService. The key-value methods go through two private helpers that find the uuid's
 * KVManager and call one of its methods. The log, MCP and exit methods touch no service state.
 */
#pragma once

// The program's binding of ServiceApi: the one DatabaseService with its
// key-value facade, the query log's package functions, the MCP bridge and the
// process exit.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/service/service_api.h"

namespace vex {

// final, so no subclass can change how a call reaches the service.
class ServiceBinding final : public ServiceApi {
public:
  // service must not be null, because the database and key-value methods dereference service_
  // without a check.
  explicit ServiceBinding(std::shared_ptr<DatabaseService> service)
      : service_(std::move(service)) {}

  // These connection calls are keyed by uuid, except TestConnect and ListTables, which work from
  // ConnectParams alone without a registered uuid.
  bool IsConnected(const std::string &uuid) override;
  bool IsTwin(const std::string &uuid) override;
  bool Close(const std::string &uuid) override;
  ConnectOutcome Connect(const std::string &uuid, ConnectParams &&params) override;
  ConnectOutcome TestConnect(ConnectParams &&params) override;
  Result<std::vector<std::string>> ListTables(const ConnectParams &params) override;

  // Paginated reads take an int64 pageSize and offset and a string paginationMode, all handed to
  // the service untouched. The Params variant adds bound values.
  DBResult ExecuteWithPagination(const std::string &uuid, const std::string &sql,
                                 const std::string &requestId, std::int64_t pageSize,
                                 std::int64_t offset, const std::string &paginationMode) override;
  DBResult ExecuteWithPaginationParams(const std::string &uuid, const std::string &sql,
                                       const std::string &requestId, std::int64_t pageSize,
                                       std::int64_t offset, const std::string &paginationMode,
                                       const std::vector<ParamValue> &params) override;
  // ExecuteUpdates takes its statements as separate strings rather than as one sql text.
  DBResult ExecuteUpdates(const std::string &uuid, const std::vector<std::string> &statements,
                          const std::string &requestId) override;
  Result<std::int64_t> GetQueryCount(const std::string &uuid, const std::string &sql,
                                     const std::string &requestId) override;
  Result<DatabaseInfo> GetSchema(const std::string &uuid) override;
  bool IsReadOnlyFor(const std::string &uuid, const std::string &sql) override;
  bool HasTransactions(const std::string &uuid) override;
  // RunKVCommand registers its CallScope under the requestId that this call takes.
  CallOutcome CancelQuery(const std::string &uuid, const std::string &requestId) override;
  Status AddFile(const std::string &uuid, const std::string &path, const std::string &tableName,
                 const std::string &sheet) override;
  CommandSafety ClassifyCommandArgs(const std::vector<std::string> &argv) override;

  // ExecuteGuarded works by uuid and ExecuteInTransaction by transactionId. Both take a single sql
  // and a statements list, followed by the pagination arguments in the same order.
  DBResult ExecuteGuarded(const std::string &uuid, const std::string &sql,
                          const std::vector<std::string> &statements, const std::string &requestId,
                          const std::string &paginationMode, std::int64_t pageSize,
                          std::int64_t offset) override;
  DBResult ExecuteInTransaction(const std::string &transactionId, const std::string &sql,
                                const std::vector<std::string> &statements,
                                const std::string &requestId, const std::string &paginationMode,
                                std::int64_t pageSize, std::int64_t offset) override;
  // Commit and rollback report a CallOutcome; RollbackAllTransactions takes no arguments and
  // reports nothing.
  CallOutcome CommitTransaction(const std::string &transactionId) override;
  CallOutcome RollbackTransaction(const std::string &transactionId) override;
  void RollbackAllTransactions() override;

  // Each key-value call needs uuid to name a connected key-value store, or it returns the
  // not-connected or not-a-key/value-store error. KeyMeta takes its keys as base64 text, and
  // RunKVCommand takes a requestId for cancelling.
  Result<KeyScanResult> ScanKeys(const std::string &uuid, const KeyScanRequest &req) override;
  Result<KeyMetaList> KeyMeta(const std::string &uuid, std::int64_t db,
                              const std::vector<std::string> &keys) override;
  Result<KeyValue> GetKeyValue(const std::string &uuid, const ValueRequest &req) override;
  Result<CommandResult> RunKVCommand(const std::string &uuid, std::int64_t db,
                                     const std::vector<std::string> &argv,
                                     const std::string &requestId) override;
  Result<WriteResult> SetKeyValue(const std::string &uuid, const KeyWriteRequest &req) override;
  Result<WriteResult> AddKeyValue(const std::string &uuid, const KeyWriteRequest &req) override;
  Result<WriteResult> RemoveKeyValue(const std::string &uuid, const KeyWriteRequest &req) override;
  Result<WriteResult> SetKeyTTL(const std::string &uuid, const KeyWriteRequest &req) override;
  Result<WriteResult> DeleteKeys(const std::string &uuid, const KeyDeleteRequest &req) override;
  Result<WriteResult> RenameKey(const std::string &uuid, const KeyRenameRequest &req) override;
  Result<StreamPage> StreamEntries(const std::string &uuid, const StreamRequest &req) override;
  Result<std::vector<StreamGroup>> StreamGroups(const std::string &uuid,
                                                const StreamRequest &req) override;
  Result<std::vector<StreamConsumer>> StreamConsumers(const std::string &uuid,
                                                      const StreamRequest &req) override;
  Result<std::vector<StreamPendingEntry>> StreamPending(const std::string &uuid,
                                                        const StreamRequest &req) override;

  // Process-wide calls that do not go to the DatabaseService: the query log's folder and files,
  // the MCP HTTP server and exiting the process.
  void SetLogFolder(const std::string &folder) override;
  Status DeleteLogFiles(const std::string &uuid) override;
  Result<std::int64_t> StartMcpHTTPServer(const std::string &socketPath,
                                          const std::vector<std::int64_t> &ports) override;
  void ExitProcess(int status) override;

private:
  // The key-value manager of uuid, or the facade's error.
  Result<std::shared_ptr<KVManager>> requireKV(const std::string &uuid);
  // op of uuid's key-value manager on req, under a context nothing cancels.
  template <class R, class Req>
  Result<R> onKV(const std::string &uuid,
                 Result<R> (KVManager::*op)(const ContextPtr &, const Req &), const Req &req);

  // Shared with the code that built the binding, and kept alive for as long as the binding exists.
  std::shared_ptr<DatabaseService> service_;
};

} // namespace vex
