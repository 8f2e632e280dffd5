// DatabaseService: the statement calls, counts, schema reads, cancels and
// file additions of connected data sources, and the classes of the console's
// command lines.

#include "backend/service/database_service.h"

#include <utility>

#include "backend/service/answer_texts.h"
#include "backend/service/params.h"
#include "backend/service/query_wrapping.h"
#include "backend/service/sql_text.h"

namespace vex {

// Runs statements, counts, schema reads, cancels and file additions against data sources that are
// already connected. Most statement calls first go through guard, which either hands back an error
// result or a manager with a call scope whose context the statement runs under. executePaged then
// chooses between the manager's own cursor paging and wrapping the SQL text in a paged query.
// Capabilities are found by casting the manager: a cursorManager pages itself, refuses counts and
// has no transactions, and a fileAdder takes files. Placeholder style comes from the engine entry
// that storeManager recorded, or from a default-built EngineEntry when the uuid has no
// registration or entry.
ParamPlaceholderStyle DatabaseService::placeholdersOf(const std::string &uuid) const {
  auto r = registered(uuid);
  return r && r->entry ? r->entry->placeholders : EngineEntry().placeholders;
}

DBResult DatabaseService::executePaged(const std::shared_ptr<DBManager> &mgr, const ContextPtr &ctx,
                                       const std::string &sql, std::int64_t pageSize,
                                       std::int64_t offset, const std::string &paginationMode,
                                       const std::vector<Value> &args) {
  // Cursor paging is used only for a positive page size. With zero or less, even a cursor manager
  // falls through to the text builder below.
  if (pageSize > 0) {
    if (auto cursor = std::dynamic_pointer_cast<cursorManager>(mgr)) {
      return cursor->ExecutePage(ctx, sql, pageSize, offset, args);
    }
  }
  // The builder decides whether wrapping is needed and reports it in wrapped. A failure comes back
  // as an error result, not as an exception.
  auto paged = buildPaginatedQuerySQL(sql, pageSize, offset, paginationMode);
  if (!paged.ok()) {
    return ErrorResult(paged.error().message());
  }
  // An unwrapped build runs the caller's own text, not paged->sql, with the bound arguments
  // unchanged.
  if (!paged->wrapped) {
    return mgr->Execute(ctx, sql, args);
  }
  DBResult r = mgr->Execute(ctx, paged->sql, args);
  // Applied only to wrapped queries, using the same pageSize the SQL was built with.
  applyPageLimit(r, pageSize);
  return r;
}

DBResult DatabaseService::ExecuteWithPagination(const std::string &uuid, const std::string &sql,
                                                const std::string &requestId, std::int64_t pageSize,
                                                std::int64_t offset,
                                                const std::string &paginationMode) {
  // guard yields either a ready DBResult, which is returned as is, or a Guarded holding the
  // manager and its scope. The same pattern repeats in the two calls below.
  auto g = guard(uuid, requestId);
  if (auto *err = std::get_if<DBResult>(&g)) {
    return std::move(*err);
  }
  auto &ok = std::get<Guarded>(g);
  return executePaged(ok.mgr, ok.scope->ctx(), sql, pageSize, offset, paginationMode, {});
}

DBResult DatabaseService::ExecuteWithPaginationParams(const std::string &uuid,
                                                      const std::string &sql,
                                                      const std::string &requestId,
                                                      std::int64_t pageSize, std::int64_t offset,
                                                      const std::string &paginationMode,
                                                      const std::vector<ParamValue> &params) {
  auto g = guard(uuid, requestId);
  if (auto *err = std::get_if<DBResult>(&g)) {
    return std::move(*err);
  }
  auto &ok = std::get<Guarded>(g);
  // Parameters are rewritten for this source's placeholder style before paging, so the paged
  // wrapper encloses the rewritten text.
  RewrittenParams rw = RewriteParams(sql, params, placeholdersOf(uuid));
  return executePaged(ok.mgr, ok.scope->ctx(), rw.sql, pageSize, offset, paginationMode, rw.args);
}

DBResult DatabaseService::ExecuteUpdates(const std::string &uuid,
                                         const std::vector<std::string> &statements,
                                         const std::string &requestId) {
  auto g = guard(uuid, requestId);
  if (auto *err = std::get_if<DBResult>(&g)) {
    return std::move(*err);
  }
  auto &ok = std::get<Guarded>(g);
  return ok.mgr->ExecuteUpdates(ok.scope->ctx(), statements);
}

Result<std::int64_t> DatabaseService::GetQueryCount(const std::string &uuid, const std::string &sql,
                                                    const std::string &requestId) {
  auto found = connectedDB(uuid);
  if (!found.ok()) {
    return found.error();
  }
  std::shared_ptr<DBManager> mgr = std::move(found).value();
  // Refused before any SQL is built or any call scope is opened for the request.
  if (std::dynamic_pointer_cast<cursorManager>(mgr)) {
    return Error("A count is not available here, as it would scan the whole table. The total "
                 "appears on the last page.");
  }
  CallScope scope(*this, requestId, uuid);
  auto text = buildCountQuerySQL(sql);
  if (!text.ok()) {
    return text.error();
  }
  DBResult r = mgr->Execute(scope.ctx(), *text, {});
  if (r.resultCode == kRCError) {
    return Error(r.message);
  }
  // Only the first cell of the first row is read. An empty result set or an empty first row is an
  // error, not a count of zero.
  if (r.results.empty() || r.results.front().empty()) {
    return Error("count query returned no results");
  }
  const Value &cell = r.results.front().front();
  switch (cell.kind()) {
  case Value::Kind::Int:
    return cell.asInt();
  case Value::Kind::Uint:
    return static_cast<std::int64_t>(cell.asUint());
  case Value::Kind::Float32:
  case Value::Kind::Float64: {
    // The range test is written negated so NaN, which fails both comparisons, is refused. For
    // example, 42.0 becomes 42, while NaN or 1e19 gives "unexpected count type".
    double d = cell.kind() == Value::Kind::Float32 ? cell.asFloat32() : cell.asFloat64();
    // Converting a value outside the range (or NaN) is undefined; no count is
    // that large.
    if (!(d > -9.2e18 && d < 9.2e18)) {
      return Error("unexpected count type");
    }
    return static_cast<std::int64_t>(d);
  }
  default:
    return Error("unexpected count type");
  }
}

Result<DatabaseInfo> DatabaseService::GetSchema(const std::string &uuid) {
  auto mgr = connectedDB(uuid);
  if (!mgr.ok()) {
    return mgr.error();
  }
  // Runs under a background context, not one tied to a request id.
  return mgr.value()->GetDatabaseInfo(Context::Background());
}

bool DatabaseService::IsReadOnlyFor(const std::string &uuid, const std::string &sql) {
  // A connector that is null or not a cursorManager falls back to the generic SQL check.
  if (auto cursor = std::dynamic_pointer_cast<cursorManager>(connector(uuid))) {
    return cursor->IsReadOnly(sql);
  }
  return IsReadOnly(sql);
}

bool DatabaseService::HasTransactions(const std::string &uuid) {
  // A uuid with no connector casts to null and so also answers true.
  return std::dynamic_pointer_cast<cursorManager>(connector(uuid)) == nullptr;
}

CallOutcome DatabaseService::CancelQuery(const std::string &uuid, const std::string &requestId) {
  constexpr char kNotFound[] = "Query not found or already finished";
  std::optional<RunningCall> call;
  // A twin only removes a call after confirming it belongs to that twin. EraseIfSame removes it
  // only if the entry is still the one just read. A base source takes the call by request id
  // alone.
  if (IsTwinUUID(uuid) || IsTwin(uuid)) {
    call = runningQueries_.Get(requestId);
    // Another source's call is not the twin's to see: it answers as a call
    // that does not exist.
    if (!call || call->uuid != uuid || !runningQueries_.EraseIfSame(requestId, *call)) {
      return {false, kNotFound, ""};
    }
  } else {
    call = runningQueries_.Take(requestId);
  }
  // Reached on the base path when Take found no call under that id.
  if (!call) {
    return {false, kNotFound, ""};
  }
  // The call is already out of runningQueries_ here, so a second cancel of the same id reports it
  // as not found.
  call->ctx->Cancel();
  return {true, "Query canceled", ""};
}

Status DatabaseService::AddFile(const std::string &uuid, const std::string &path,
                                const std::string &tableName, const std::string &sheet) {
  auto c = connector(uuid);
  if (!c) {
    return Error(kNotConnected);
  }
  auto adder = std::dynamic_pointer_cast<fileAdder>(c);
  if (!adder) {
    return Error("AddFile is not supported for this data source");
  }
  // Runs under a background context, so no request id exists for CancelQuery to stop it.
  return adder->AddFile(Context::Background(), path, tableName, sheet);
}

CommandSafety DatabaseService::ClassifyCommandArgs(const std::vector<std::string> &argv) const {
  const CommandClassifier *classify = options_.engines->CommandClassification();
  // With no classifier registered, every command line is classed as blocked.
  return classify == nullptr ? CommandSafety(kCommandSafetyBlocked) : (*classify)(argv);
}

} // namespace vex
