/*
 * Carries one statement through an engine and keeps its log entries to a start and at most one
 * outcome. answer builds a StatementRun around the engine's call. The engine calls Start when the
 * statement reaches it, and answerOf turns the engine's outcome into the answer record and the
 * outcome entry. Statement lists are refused for twins or by refuseList, then checked whole by
 * CheckStatementList, and only then handed to runStatementList.
 */
#include "backend/service/statement_policy.h"

#include <utility>

#include <fmt/format.h>

#include "backend/platform/elapsed.h"
#include "backend/platform/text.h"
#include "backend/service/sql_text.h"
#include "backend/service/twin_uuid.h"

namespace vex {

void StatementRun::Start() {
  // Only the first call counts; later calls keep the first span and its text.
  if (!span_) {
    span_ = log_.Start(ctx_, sql_);
  }
}

void StatementRun::Start(std::string ran) {
  if (!span_) {
    // ran_ lives in the run, so the span's string_view into it stays valid for as long as the run
    // does.
    ran_ = std::move(ran);
    span_ = log_.Start(ctx_, ran_);
  }
}

void StatementRun::Finished(std::int64_t rowsAffected, std::int64_t rowsReturned) {
  if (span_ && !settled_) {
    log_.Finished(*span_, rowsAffected, rowsReturned);
  }
  // Set even when nothing was started, so answerOf never writes an outcome entry after this call.
  settled_ = true;
}

void StatementRun::OmitOutcome() { settled_ = true; }

DBResult NothingToRunAnswer() {
  DBResult r;
  r.resultCode = kRCOkExecution;
  r.message = kNothingToRun;
  return r;
}

Result<StatementList> CheckStatementList(
    const std::vector<std::string> &statements, std::string_view blankText,
    const std::function<std::optional<std::string>(std::string_view, const std::string &)> &refuse,
    const std::function<std::string_view(std::string_view)> &trim) {
  StatementList list;
  list.given = &statements;
  list.texts.reserve(statements.size());
  for (const std::string &s : statements) {
    // Each statement is trimmed once, by the engine's trim when one is given.
    std::string_view t = trim ? trim(s) : TrimSpace(s);
    if (t.empty()) {
      // One blank statement refuses the whole list before any statement is logged or run.
      return Error(std::string(blankText));
    }
    if (auto refusal = refuse(t, s)) {
      return Error(std::move(*refusal));
    }
    // Stores the trimmed text as a copy; given still points at the request's untrimmed strings.
    list.texts.emplace_back(t);
  }
  return list;
}

StatementPolicy::StatementPolicy(std::string uuid, bool readonly)
    : log_(std::move(uuid)), readonly_(readonly), twin_(IsTwinUUID(log_.uuid())) {}

DBResult StatementPolicy::Execute(const ContextPtr &ctx, const std::string &sql,
                                  const std::vector<Value> &args) {
  return answer(ctx, sql, args, [this](StatementRun &run) { return runStatement(run); });
}

DBResult StatementPolicy::ExecuteUpdates(const ContextPtr &ctx,
                                         const std::vector<std::string> &statements) {
  // A twin's statements are one read at a time; a list is for changes.
  if (twin_) {
    // Checked before refuseList, so a twin gets the same refusal whatever its engine says.
    return ErrorResult(kReadOnlyRefusal);
  }
  if (auto refused = refuseList(statements)) {
    return errorAnswer(ctx, *refused);
  }
  // Comes after refuseList, so a refused source refuses even an empty list.
  if (statements.empty()) {
    return NothingToRunAnswer();
  }
  auto list = CheckStatementList(
      statements, blankStatementText(),
      [this](std::string_view trimmed, const std::string &given) {
        return refuseInList(trimmed, given);
      },
      [this](std::string_view statement) { return trimInList(statement); });
  if (!list.ok()) {
    // A check failure keeps only its message, not its code.
    return ErrorResult(list.error().message());
  }
  // Timing starts after the checks, so the statistics cover the run alone.
  const auto start = Clock::now();
  auto outcome = runStatementList(ctx, *list);
  if (!outcome.ok()) {
    return errorAnswer(ctx, outcome.error());
  }
  DBResult r;
  r.resultCode = kRCOkExecution;
  r.message = kExecutionSucceeded;
  if (!outcome->note.empty()) {
    r.message += ' ';
    r.message += outcome->note;
  }
  r.stats = QueryStats{.executionTimeMs = ElapsedMs(start), .rowCount = outcome->rowCount};
  return r;
}

Result<std::shared_ptr<ManagedTransaction>> StatementPolicy::BeginManagedTx(const ContextPtr &ctx) {
  // A twin's statements are rolled back or refused one by one; nothing of
  // an agent's is held open for a commit.
  if (twin_) {
    return Error(kReadOnlyRefusal);
  }
  return beginTransaction(ctx);
}

std::optional<std::string> StatementPolicy::refuseInList(std::string_view trimmed,
                                                         const std::string &) {
  // A list is for changes, so any statement that reads as a query is named back in the refusal.
  if (IsQuery(trimmed)) {
    return fmt::format("Statement: {} is a query; only DML/DDL executions allowed", trimmed);
  }
  return std::nullopt;
}

std::string_view StatementPolicy::trimInList(std::string_view statement) const {
  return TrimSpace(statement);
}

Result<ListOutcome> StatementPolicy::runStatementList(const ContextPtr &, const StatementList &) {
  return Error(kReadOnlyRefusal);
}

Result<std::shared_ptr<ManagedTransaction>> StatementPolicy::beginTransaction(const ContextPtr &) {
  return Error("managed transactions are not supported for this data source type");
}

std::string StatementPolicy::errorText(const ContextPtr &, const Error &err) {
  return err.message();
}

DBResult StatementPolicy::errorAnswer(const ContextPtr &ctx, const Error &err) {
  return ErrorResult(errorText(ctx, err), err.code());
}

DBResult StatementPolicy::answerOf(StatementRun &run, Clock::time_point start, DBResult &result,
                                   Result<StatementOutcome> outcome) {
  // An entry only for a statement that reached the engine and whose engine
  // did not settle its entry itself.
  const bool logOutcome = run.started() && !run.settled();
  if (!outcome.ok()) {
    const Error &err = outcome.error();
    if (logOutcome) {
      if (logsErrorText()) {
        log_.Failed(*run.span(), Error(errorText(run.ctx(), err)));
      } else {
        log_.Failed(*run.span(), err);
      }
    }
    return errorAnswer(run.ctx(), err);
  }
  StatementOutcome &out = *outcome;
  // -1 marks "no count", which the log shows as the time taken.
  const std::int64_t affected = out.rowsAffected.value_or(-1);
  if (out.returnedRows) {
    const auto n = static_cast<std::int64_t>(RowCount(result));
    if (logOutcome) {
      // The whole result's total is preferred for the log: a page of 50 rows with totalCount 1000
      // logs 1000 returned, while the answer's rowCount stays 50.
      log_.Finished(*run.span(), affected, out.totalCount.value_or(n));
    }
    result.resultCode = kRCOk;
    result.columns = std::move(out.columns);
    result.message = std::move(out.message);
    result.stats = QueryStats{.executionTimeMs = ElapsedMs(start),
                              .rowCount = n,
                              .hasNext = out.hasNext,
                              .totalCount = out.totalCount};
  } else {
    if (logOutcome) {
      log_.Finished(*run.span(), affected, 0);
    }
    result.resultCode = kRCOkExecution;
    result.message =
        out.message.empty() ? std::string(kExecutionSucceeded) : std::move(out.message);
    result.stats = QueryStats{.executionTimeMs = ElapsedMs(start),
                              .rowCount = out.rowsAffected.value_or(0),
                              .hasNext = out.hasNext};
  }
  result.statementType = std::move(out.statementType);
  return std::move(result);
}

DBResult PagedStatementPolicy::ExecutePage(const ContextPtr &ctx, const std::string &sql,
                                           std::int64_t pageSize, std::int64_t offset,
                                           const std::vector<Value> &args) {
  // The lambda captures pageSize and offset by reference; answer calls it before returning, so
  // they are still alive.
  return answer(ctx, sql, args, [&](StatementRun &run) { return runPage(run, pageSize, offset); });
}

} // namespace vex
