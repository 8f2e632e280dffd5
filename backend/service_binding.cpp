/*
 * Implements ServiceApi by forwarding the database calls to the shared DatabaseService, with their
 * results passed straight back. The key-value calls are handled differently: each first looks up
 * the uuid's connector through service_->connector, narrows it to a KVManager and then calls the
 * matching manager method, mostly through the onKV template. KeyMeta first turns base64 text keys
 * into raw bytes, and RunKVCommand opens a call scope so the command can be cancelled. The package
 * functions at the end call free functions of the query log and the MCP bridge rather than the
 * service.
 */
#include "backend/service_binding.h"

#include <utility>

#include "backend/framing.h"
#include "backend/mcp_bridge.h"
#include "backend/platform/base64.h"
#include "backend/platform/context.h"
#include "backend/service/answer_texts.h"
#include "backend/service/query_log.h"

namespace vex {

// The forwarders from here through RollbackAllTransactions add no checks or state of their own, so
// any validation of the uuid or the arguments happens in DatabaseService.
bool ServiceBinding::IsConnected(const std::string &uuid) { return service_->IsConnected(uuid); }

bool ServiceBinding::IsTwin(const std::string &uuid) { return service_->IsTwin(uuid); }

bool ServiceBinding::Close(const std::string &uuid) { return service_->Close(uuid); }

// The caller hands params over as an rvalue and should not rely on its contents afterwards.
ConnectOutcome ServiceBinding::Connect(const std::string &uuid, ConnectParams &&params) {
  return service_->Connect(uuid, std::move(params));
}

ConnectOutcome ServiceBinding::TestConnect(ConnectParams &&params) {
  return service_->TestConnect(std::move(params));
}

Result<std::vector<std::string>> ServiceBinding::ListTables(const ConnectParams &params) {
  return service_->ListTables(params);
}

DBResult ServiceBinding::ExecuteWithPagination(const std::string &uuid, const std::string &sql,
                                               const std::string &requestId, std::int64_t pageSize,
                                               std::int64_t offset,
                                               const std::string &paginationMode) {
  return service_->ExecuteWithPagination(uuid, sql, requestId, pageSize, offset, paginationMode);
}

DBResult ServiceBinding::ExecuteWithPaginationParams(const std::string &uuid,
                                                     const std::string &sql,
                                                     const std::string &requestId,
                                                     std::int64_t pageSize, std::int64_t offset,
                                                     const std::string &paginationMode,
                                                     const std::vector<ParamValue> &params) {
  return service_->ExecuteWithPaginationParams(uuid, sql, requestId, pageSize, offset,
                                               paginationMode, params);
}

DBResult ServiceBinding::ExecuteUpdates(const std::string &uuid,
                                        const std::vector<std::string> &statements,
                                        const std::string &requestId) {
  return service_->ExecuteUpdates(uuid, statements, requestId);
}

Result<std::int64_t> ServiceBinding::GetQueryCount(const std::string &uuid, const std::string &sql,
                                                   const std::string &requestId) {
  return service_->GetQueryCount(uuid, sql, requestId);
}

Result<DatabaseInfo> ServiceBinding::GetSchema(const std::string &uuid) {
  return service_->GetSchema(uuid);
}

bool ServiceBinding::IsReadOnlyFor(const std::string &uuid, const std::string &sql) {
  return service_->IsReadOnlyFor(uuid, sql);
}

bool ServiceBinding::HasTransactions(const std::string &uuid) {
  return service_->HasTransactions(uuid);
}

CallOutcome ServiceBinding::CancelQuery(const std::string &uuid, const std::string &requestId) {
  return service_->CancelQuery(uuid, requestId);
}

Status ServiceBinding::AddFile(const std::string &uuid, const std::string &path,
                               const std::string &tableName, const std::string &sheet) {
  return service_->AddFile(uuid, path, tableName, sheet);
}

CommandSafety ServiceBinding::ClassifyCommandArgs(const std::vector<std::string> &argv) {
  return service_->ClassifyCommandArgs(argv);
}

DBResult ServiceBinding::ExecuteGuarded(const std::string &uuid, const std::string &sql,
                                        const std::vector<std::string> &statements,
                                        const std::string &requestId,
                                        const std::string &paginationMode, std::int64_t pageSize,
                                        std::int64_t offset) {
  return service_->ExecuteGuarded(uuid, sql, statements, requestId, paginationMode, pageSize,
                                  offset);
}

DBResult ServiceBinding::ExecuteInTransaction(const std::string &transactionId,
                                              const std::string &sql,
                                              const std::vector<std::string> &statements,
                                              const std::string &requestId,
                                              const std::string &paginationMode,
                                              std::int64_t pageSize, std::int64_t offset) {
  return service_->ExecuteInTransaction(transactionId, sql, statements, requestId, paginationMode,
                                        pageSize, offset);
}

CallOutcome ServiceBinding::CommitTransaction(const std::string &transactionId) {
  return service_->CommitTransaction(transactionId);
}

CallOutcome ServiceBinding::RollbackTransaction(const std::string &transactionId) {
  return service_->RollbackTransaction(transactionId);
}

void ServiceBinding::RollbackAllTransactions() { service_->RollbackAllTransactions(); }

// ---------------------------------------------------- key-value facade

// Finds the key-value manager of a uuid in the service's registry and
// forwards each action to it. Only the console command can be cancelled;
// every other call runs under a context that nothing cancels and ends when
// Redis or the client's own time-outs end it.

Result<std::shared_ptr<KVManager>> ServiceBinding::requireKV(const std::string &uuid) {
  // An empty connector means the uuid has nothing registered in the service, and the answer is
  // kNotConnected.
  auto c = service_->connector(uuid);
  if (!c) {
    return Error(kNotConnected);
  }
  // A closed manager is still handed out: it answers "not connected" itself.
  auto kv = std::dynamic_pointer_cast<KVManager>(c);
  if (!kv) {
    return Error("this data source is not a key/value store");
  }
  return kv;
}

// Used by the key-value calls whose manager method takes a context and one request object. R and
// Req are deduced from both op and req, so a request of the wrong type fails to compile.
template <class R, class Req>
Result<R> ServiceBinding::onKV(const std::string &uuid,
                               Result<R> (KVManager::*op)(const ContextPtr &, const Req &),
                               const Req &req) {
  // A lookup failure returns here as a Result<R> carrying the same error, and the manager method
  // is never invoked.
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  // **kv unwraps first the Result and then the shared_ptr, giving the manager object that the
  // member pointer op is applied to.
  return ((**kv).*op)(Context::Background(), req);
}

Result<KeyScanResult> ServiceBinding::ScanKeys(const std::string &uuid, const KeyScanRequest &req) {
  return onKV(uuid, &KVManager::ScanKeys, req);
}

// KeyMeta cannot use onKV because it takes a db number and a key list instead of one request
// object, and its keys arrive as base64 text.
Result<KeyMetaList> ServiceBinding::KeyMeta(const std::string &uuid, std::int64_t db,
                                            const std::vector<std::string> &keys) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  std::vector<Bytes> raw;
  raw.reserve(keys.size());
  // Keys are decoded in order, and the first key that does not decode fails the whole call. With
  // three keys and a bad second one, the manager is never asked.
  for (const auto &k : keys) {
    auto b = Base64Decode(k);
    if (!b.ok()) {
      return Error::Wrap("invalid key encoding: ", b.error());
    }
    raw.push_back(std::move(b).value());
  }
  // An empty keys list still reaches the manager, as an empty raw.
  return (*kv)->KeyMeta(Context::Background(), db, raw);
}

Result<KeyValue> ServiceBinding::GetKeyValue(const std::string &uuid, const ValueRequest &req) {
  return onKV(uuid, &KVManager::GetValue, req);
}

// RunKVCommand takes a db and argv rather than a request, and it needs its own scope, so it does
// not use onKV either.
Result<CommandResult> ServiceBinding::RunKVCommand(const std::string &uuid, std::int64_t db,
                                                   const std::vector<std::string> &argv,
                                                   const std::string &requestId) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  // Registered under the requestId, so "CancelQuery" stops a command that
  // waits for Redis.
  DatabaseService::CallScope scope(*service_, requestId, uuid);
  // scope is a local object that lives exactly as long as the RunCommand call made here.
  return (*kv)->RunCommand(scope.ctx(), db, argv);
}

// SetKeyValue, AddKeyValue, RemoveKeyValue and SetKeyTTL all take a KeyWriteRequest and differ
// only in the KVManager method they name.
Result<WriteResult> ServiceBinding::SetKeyValue(const std::string &uuid,
                                                const KeyWriteRequest &req) {
  return onKV(uuid, &KVManager::SetValue, req);
}

Result<WriteResult> ServiceBinding::AddKeyValue(const std::string &uuid,
                                                const KeyWriteRequest &req) {
  return onKV(uuid, &KVManager::AddValue, req);
}

Result<WriteResult> ServiceBinding::RemoveKeyValue(const std::string &uuid,
                                                   const KeyWriteRequest &req) {
  return onKV(uuid, &KVManager::RemoveValue, req);
}

Result<WriteResult> ServiceBinding::SetKeyTTL(const std::string &uuid, const KeyWriteRequest &req) {
  return onKV(uuid, &KVManager::SetTTL, req);
}

Result<WriteResult> ServiceBinding::DeleteKeys(const std::string &uuid,
                                               const KeyDeleteRequest &req) {
  return onKV(uuid, &KVManager::DeleteKeys, req);
}

Result<WriteResult> ServiceBinding::RenameKey(const std::string &uuid,
                                              const KeyRenameRequest &req) {
  return onKV(uuid, &KVManager::RenameKey, req);
}

// Each stream call takes a StreamRequest and lands on the KVManager method of the same name.
Result<StreamPage> ServiceBinding::StreamEntries(const std::string &uuid,
                                                 const StreamRequest &req) {
  return onKV(uuid, &KVManager::StreamEntries, req);
}

Result<std::vector<StreamGroup>> ServiceBinding::StreamGroups(const std::string &uuid,
                                                              const StreamRequest &req) {
  return onKV(uuid, &KVManager::StreamGroups, req);
}

Result<std::vector<StreamConsumer>> ServiceBinding::StreamConsumers(const std::string &uuid,
                                                                    const StreamRequest &req) {
  return onKV(uuid, &KVManager::StreamConsumers, req);
}

Result<std::vector<StreamPendingEntry>> ServiceBinding::StreamPending(const std::string &uuid,
                                                                      const StreamRequest &req) {
  return onKV(uuid, &KVManager::StreamPending, req);
}

// --------------------------------------------------- package functions

void ServiceBinding::SetLogFolder(const std::string &folder) { vex::SetLogFolder(folder); }

// vex:: is needed here and in SetLogFolder above. Left unqualified, the name would find this
// class's own member and call it recursively.
Status ServiceBinding::DeleteLogFiles(const std::string &uuid) { return vex::DeleteLogFiles(uuid); }

// The error from startMcpHTTPServer passes through unchanged; otherwise the port it reports is
// returned as the interface's int64.
Result<std::int64_t> ServiceBinding::StartMcpHTTPServer(const std::string &socketPath,
                                                        const std::vector<std::int64_t> &ports) {
  auto port = startMcpHTTPServer(socketPath, ports);
  if (!port.ok()) {
    return port.error();
  }
  // This is a braced conversion, so it compiles only if the bridge's port type converts to int64
  // without narrowing.
  return std::int64_t{*port};
}

// Calls the free exitProcess with status unchanged.
void ServiceBinding::ExitProcess(int status) { exitProcess(status); }

} // namespace vex
