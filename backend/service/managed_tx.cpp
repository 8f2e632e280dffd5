#include "backend/service/managed_tx.h"

#include <utility>

#include "backend/platform/elapsed.h"
#include "backend/service/answer_texts.h"
#include "backend/service/database_service.h"
#include "backend/service/query_log.h"
#include "backend/service/query_wrapping.h"
#include "backend/service/sql_text.h"

namespace vex {

namespace {

constexpr char kTxIdPrefix[] = "tx-";
constexpr char kTxNotFound[] = "transaction not found: ";

DBResult pendingResult(ST statementType, std::int64_t rowsAffected, Clock::time_point start) {
  DBResult r;
  r.resultCode = kRCOkExecution;
  r.successCode = kSuccessPendingCommit;
  r.statementType = std::move(statementType);
  r.stats = QueryStats{};
  r.stats->executionTimeMs = ElapsedMs(start);
  r.stats->rowCount = rowsAffected;
  return r;
}

const char *endedMessage(TxState st) {
  return st == TxState::kAborted ? kTxAbortedMessage : kTxEndedMessage;
}

// One statement, statement list or query of a transaction.
struct Step {
  DBResult result;
  bool failed = false;
  bool isQuery = false;
  bool extended = false; // the query was read with LIMIT pageSize + 1
};

Step runStep(ManagedTransaction &tx, const ContextPtr &ctx, const std::string &sql,
             const std::vector<std::string> &statements, const std::string &paginationMode,
             std::int64_t pageSize, std::int64_t offset, Clock::time_point start) {
  Step s;
  if (!statements.empty()) {
    auto n = tx.ExecStatements(ctx, statements);
    if (!n.ok()) {
      s.result = ErrorResult(n.error().message());
      s.failed = true;
    } else {
      s.result = pendingResult(classifyStatement(statements.front()), *n, start);
    }
    return s;
  }
  if (IsQuery(sql)) {
    s.isQuery = true;
    std::string text = sql;
    // Only "native" paging applies inside a transaction; any other mode reads
    // the whole result.
    if (paginationMode == "native") {
      auto paged = buildPaginatedQuerySQL(sql, pageSize, offset, paginationMode);
      if (!paged.ok()) {
        s.result = ErrorResult(paged.error().message());
        s.failed = true;
        return s;
      }
      s.extended = paged->wrapped;
      text = std::move(paged->sql);
    }
    s.result = tx.QueryRows(ctx, text);
    s.failed = s.result.resultCode == kRCError;
    return s;
  }
  auto n = tx.ExecStatement(ctx, sql);
  if (!n.ok()) {
    s.result = ErrorResult(n.error().message());
    s.failed = true;
  } else {
    s.result = pendingResult(IsDDL(sql) ? kSTDDL : kSTDML, *n, start);
  }
  return s;
}

// After a step: a transaction its engine ended must not answer as pending.
void noteEngineEnd(ManagedTransaction &tx, Step &s) {
  TxState st = tx.State();
  if (st == TxState::kOpen) {
    return;
  }
  if (s.failed) {
    if (st == TxState::kAborted) {
      s.result.message = kTxAbortedByStatement + s.result.message;
    }
    return;
  }
  s.result.successCode.clear();
  s.result.message = endedMessage(st);
}

} // namespace

ST classifyStatement(std::string_view sql) {
  if (IsQuery(sql)) {
    return kSTQuery;
  }
  if (IsDDL(sql)) {
    return kSTDDL;
  }
  return kSTDML;
}

void DatabaseService::rollbackFailedTx(const std::shared_ptr<ManagedTransaction> &tx,
                                       const std::string &uuid) {
  // An engine that already threw the transaction away has nothing to roll
  // back; its refusal is no news worth a log entry.
  const bool open = tx->State() == TxState::kOpen;
  Status s = tx->Rollback(Context::Background());
  if (!s.ok() && open) {
    LogTransactionEvent(uuid, "rollback (failed statement)", &s.error());
  }
}

DBResult DatabaseService::ExecuteGuarded(const std::string &uuid, const std::string &sql,
                                         const std::vector<std::string> &statements,
                                         const std::string &requestId,
                                         const std::string &paginationMode, std::int64_t pageSize,
                                         std::int64_t offset) {
  auto g = guard(uuid, requestId);
  if (auto *err = std::get_if<DBResult>(&g)) {
    return std::move(*err);
  }
  auto &ok = std::get<Guarded>(g);
  const std::string txId = kTxIdPrefix + requestId;
  // A second transaction under a live id would leave the first open in its
  // engine with no id left to reach it.
  if (openTransactions_.Get(txId)) {
    return ErrorResult("transaction id already in use: " + txId);
  }
  // Begun under a context that never ends: the transaction outlives this
  // request, while its statement runs under the request's own context.
  auto begun = ok.mgr->BeginManagedTx(Context::Background());
  if (!begun.ok()) {
    return ErrorResult(begun.error().message());
  }
  std::shared_ptr<ManagedTransaction> tx = std::move(begun).value();
  const Clock::time_point start = Clock::now();

  Step s = runStep(*tx, ok.scope->ctx(), sql, statements, paginationMode, pageSize, offset, start);
  if (s.failed) {
    rollbackFailedTx(tx, uuid);
    return std::move(s.result);
  }
  if (s.extended) {
    applyPageLimit(s.result, pageSize);
  }
  if (s.isQuery) {
    s.result.statementType = kSTQuery;
  }

  const OpenTransaction entry{tx, uuid, std::chrono::system_clock::now()};
  if (!openTransactions_.PutIfAbsent(txId, entry)) {
    rollbackFailedTx(tx, uuid);
    return ErrorResult("transaction id already in use: " + txId);
  }
  // A close of the data source that ran while the statement did has not seen
  // this transaction; it must not stay open on a closed manager.
  if (!ok.mgr->IsConnected() && openTransactions_.EraseIfSame(txId, entry, sameTx)) {
    (void)BoundedRollback(tx, options_.closeRollbackLimit).Wait();
    return ErrorResult(kNotConnected);
  }
  s.result.transactionId = txId;
  noteEngineEnd(*tx, s);
  return std::move(s.result);
}

DBResult DatabaseService::ExecuteInTransaction(const std::string &transactionId,
                                               const std::string &sql,
                                               const std::vector<std::string> &statements,
                                               const std::string &requestId,
                                               const std::string &paginationMode,
                                               std::int64_t pageSize, std::int64_t offset) {
  auto entry = openTransactions_.Get(transactionId);
  if (!entry) {
    return ErrorResult(kTxNotFound + transactionId, kErrTxNotFound);
  }
  // Nothing may run on a transaction its engine has ended: on most engines
  // the statement would run on its own and be committed at once.
  if (TxState st = entry->tx->State(); st != TxState::kOpen) {
    DBResult r = ErrorResult(endedMessage(st));
    r.transactionId = transactionId;
    return r;
  }
  CallScope scope(*this, requestId, entry->dsUuid, true);
  const Clock::time_point start = Clock::now();
  Step s =
      runStep(*entry->tx, scope.ctx(), sql, statements, paginationMode, pageSize, offset, start);
  if (s.isQuery) {
    if (s.extended) {
      applyPageLimit(s.result, pageSize);
    }
    s.result.transactionId = transactionId;
    s.result.statementType = kSTQuery;
  } else if (!s.failed) {
    s.result.transactionId = transactionId;
  }
  noteEngineEnd(*entry->tx, s);
  return std::move(s.result);
}

CallOutcome DatabaseService::CommitTransaction(const std::string &transactionId) {
  // Taken out first, so two commits of one id cannot both reach the engine.
  auto entry = openTransactions_.Take(transactionId);
  if (!entry) {
    return {false, kTxNotFound + transactionId, kErrTxNotFound};
  }
  if (TxState st = entry->tx->State(); st != TxState::kOpen) {
    // Releases what the engine still holds for it (its connection).
    (void)entry->tx->Rollback(Context::Background());
    Error e(endedMessage(st));
    LogTransactionEvent(entry->dsUuid, "commit", &e);
    return {false, e.message(), ""};
  }
  Status s = entry->tx->Commit(Context::Background());
  LogTransactionEvent(entry->dsUuid, "commit", s.ok() ? nullptr : &s.error());
  if (!s.ok()) {
    return {false, s.error().message(), ""};
  }
  return {true, "Transaction committed", ""};
}

CallOutcome DatabaseService::RollbackTransaction(const std::string &transactionId) {
  auto entry = openTransactions_.Take(transactionId);
  if (!entry) {
    return {false, kTxNotFound + transactionId, kErrTxNotFound};
  }
  if (entry->tx->State() != TxState::kOpen) {
    (void)entry->tx->Rollback(Context::Background());
    LogTransactionEvent(entry->dsUuid, "rollback", nullptr);
    return {true, "Transaction rolled back", ""};
  }
  Status s = entry->tx->Rollback(Context::Background());
  LogTransactionEvent(entry->dsUuid, "rollback", s.ok() ? nullptr : &s.error());
  if (!s.ok()) {
    return {false, s.error().message(), ""};
  }
  return {true, "Transaction rolled back", ""};
}

void DatabaseService::RollbackAllTransactions() {
  // Until nothing is left, so transactions registered while the first ones
  // were being rolled back are not left open either.
  for (auto snapshot = openTransactions_.Snapshot(); !snapshot.empty();
       snapshot = openTransactions_.Snapshot()) {
    for (auto &[id, entry] : snapshot) {
      if (!openTransactions_.EraseIfSame(id, entry, sameTx)) {
        continue;
      }
      const bool open = entry.tx->State() == TxState::kOpen;
      Status s = entry.tx->Rollback(Context::Background());
      LogTransactionEvent(entry.dsUuid, "rollback (shutdown)",
                          s.ok() || !open ? nullptr : &s.error());
    }
  }
}

} // namespace vex
