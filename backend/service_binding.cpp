#include "backend/service_binding.h"

#include <utility>

#include "backend/framing.h"
#include "backend/mcp_bridge.h"
#include "backend/service/dynamodb/dynamodb_manager.h"
#include "backend/service/query_log.h"

namespace vex {

bool ServiceBinding::IsConnected(const std::string &uuid) { return service_->IsConnected(uuid); }

bool ServiceBinding::IsTwin(const std::string &uuid) { return service_->IsTwin(uuid); }

bool ServiceBinding::Close(const std::string &uuid) { return service_->Close(uuid); }

ConnectOutcome ServiceBinding::Connect(const std::string &uuid, ConnectParams &&params) {
  return service_->Connect(uuid, std::move(params));
}

ConnectOutcome ServiceBinding::TestConnect(ConnectParams &&params) {
  return service_->TestConnect(std::move(params));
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

void ServiceBinding::SetLogFolder(const std::string &folder) { vex::SetLogFolder(folder); }

Status ServiceBinding::DeleteLogFiles(const std::string &uuid) { return vex::DeleteLogFiles(uuid); }

Result<std::vector<std::string>> ServiceBinding::ListDynamoDBTables(const ConnectParams &params) {
  return vex::ListDynamoDBTables(params);
}

Result<std::int64_t> ServiceBinding::StartMcpHTTPServer(const std::string &socketPath,
                                                        const std::vector<std::int64_t> &ports) {
  auto port = startMcpHTTPServer(socketPath, ports);
  if (!port.ok()) {
    return port.error();
  }
  return std::int64_t{*port};
}

void ServiceBinding::ExitProcess(int status) { exitProcess(status); }

} // namespace vex
