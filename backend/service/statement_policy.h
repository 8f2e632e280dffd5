#pragma once

// The rules every engine's statements follow, written once. An engine derives
// from StatementPolicy and implements a narrow interface: run one statement
// with its arguments into a row sink (runStatement), and, where it has them,
// a statement list (runStatementList), managed transactions
// (beginTransaction) and its schema (GetDatabaseInfo). The policy does the
// rest the same way for every engine:
//
//   - the query-log entries of a single statement: the engine says when the
//     statement reaches the engine (StatementRun::Start; a refusal before that
//     point is not logged), and the policy writes the one outcome entry;
//   - the checks of a statement list before anything is logged or run (an
//     empty list, a blank statement, one the engine does not take in a list);
//   - what a read-only twin is refused whatever its engine (statement lists
//     and managed transactions);
//   - the answer record: counts, statistics and the engine's error text, made
//     here, so that an engine's errors keep their kind up to this edge.
//
// Engines that page by offset themselves derive from PagedStatementPolicy
// and implement runPage; their cursors live in a CursorCache
// (cursor_cache.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"
#include "backend/service/answer_texts.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"
#include "backend/service/result_rows.h"
#include "backend/service/statement_log.h"

namespace vex {

// What one statement left besides the rows it handed to the sink.
struct StatementOutcome {
  // A result with columns and rows ("OK") rather than an execution
  // ("OK_EXECUTION").
  bool returnedRows = false;
  std::vector<ColumnMetadata> columns{};
  // Rows affected, for the statistics and the log; none when the engine
  // reports no count (the log then gives the time taken).
  std::optional<std::int64_t> rowsAffected{};
  // In place of "Execution succeeded." for an execution; for rows, a note
  // beside them.
  std::string message{};
  ST statementType{};
  // Set by the engines that page themselves.
  std::optional<bool> hasNext{};
  // The rows of the whole result, when the engine knows them beyond the page
  // it answers: the answer's totalCount, and what the log entry counts.
  std::optional<std::int64_t> totalCount{};
};

// One statement on its way through an engine.
class StatementRun {
public:
  StatementRun(const StatementLog &log, const ContextPtr &ctx, const std::string &sql,
               const std::vector<Value> &args, ResultRows &rows)
      : log_(log), ctx_(ctx), sql_(sql), args_(args), rows_(rows) {}
  StatementRun(const StatementRun &) = delete;
  StatementRun &operator=(const StatementRun &) = delete;

  const ContextPtr &ctx() const { return ctx_; }
  const std::string &sql() const { return sql_; }
  const std::vector<Value> &args() const { return args_; }
  // Where the engine puts the rows of a result.
  ResultRows &rows() { return rows_; }

  // The statement now reaches the engine: its start entry, once. Whatever the
  // engine refuses before this point leaves no entry.
  void Start();
  // The same for an engine that runs a text of its own making in place of
  // the request's (a prefix it rewrote): that text is the one logged.
  void Start(std::string ran);
  bool started() const { return span_.has_value(); }
  const std::optional<StatementSpan> &span() const { return span_; }

  // For an engine whose statement is settled before work of its own that
  // follows it (the COMMIT of a transaction it wrapped the statement in):
  // the outcome entry of a statement that succeeded, written now, or none
  // at all; either way the policy writes none when runStatement returns, and
  // what that later work fails with reaches the answer only.
  void Finished(std::int64_t rowsAffected, std::int64_t rowsReturned);
  void OmitOutcome();
  bool settled() const { return settled_; }

private:
  const StatementLog &log_;
  const ContextPtr &ctx_;
  const std::string &sql_;
  const std::vector<Value> &args_;
  ResultRows &rows_;
  std::string ran_;
  std::optional<StatementSpan> span_;
  bool settled_ = false;
};

// The checked texts of a statement list, as the engine runs them.
struct StatementList {
  // Trimmed of white space, in order.
  std::vector<std::string> texts;
  // As the request gave them.
  const std::vector<std::string> *given = nullptr;
};

// What a statement list left.
struct ListOutcome {
  // The answer's row count: rows affected in total, or what the engine
  // counts instead.
  std::int64_t rowCount = 0;
  // Appended to "Execution succeeded." after a blank.
  std::string note{};
};

class StatementPolicy : public virtual DBManager {
public:
  StatementPolicy(const StatementPolicy &) = delete;
  StatementPolicy &operator=(const StatementPolicy &) = delete;

  DBResult Execute(const ContextPtr &ctx, const std::string &sql,
                   const std::vector<Value> &args) final;
  DBResult ExecuteUpdates(const ContextPtr &ctx, const std::vector<std::string> &statements) final;
  Result<std::shared_ptr<ManagedTransaction>> BeginManagedTx(const ContextPtr &ctx) final;

  const std::string &uuid() const { return log_.uuid(); }
  bool readonly() const { return readonly_; }
  // A read-only AI twin (its uuid ends in "-ro").
  bool twin() const { return twin_; }

protected:
  StatementPolicy(std::string uuid, bool readonly);

  // ------------------------------------------------ the narrow interface

  // Runs one statement with its positional arguments; rows go to
  // run.rows(). Calls run.Start() when the statement reaches the engine.
  virtual Result<StatementOutcome> runStatement(StatementRun &run) = 0;

  // Why one statement of a list cannot run in it, or nullopt when it can;
  // trimmed is the statement without surrounding white space, given as the
  // request holds it. By default a query is refused.
  virtual std::optional<std::string> refuseInList(std::string_view trimmed,
                                                  const std::string &given);
  // The refusal of a blank statement in a list.
  virtual std::string_view blankStatementText() const { return kEmptySqlStatement; }
  // A statement of a list without the white space around it, white space as
  // the engine's own lexer reads it; what trims to nothing is blank. The SQL
  // lexers' (TrimSpace) by default.
  virtual std::string_view trimInList(std::string_view statement) const;
  // What refuses a whole list before its statements are read (a read-only
  // source, a closed one, too many statements); none by default.
  virtual std::optional<Error> refuseList(const std::vector<std::string> &) { return std::nullopt; }
  // Runs a checked list, all or nothing where the engine can. The engine
  // writes the list's query-log entries through statementLog(), in the order
  // its statements run. By default a list is refused as a write.
  virtual Result<ListOutcome> runStatementList(const ContextPtr &ctx, const StatementList &list);

  // A managed transaction. By default the engine has none.
  virtual Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx);

  // The text the host sees for a failure (ctx is the statement's: some
  // engines name a cancel by its context). The engine's own text by default.
  virtual std::string errorText(const ContextPtr &ctx, const Error &err);
  // Whether a failure's log entry holds errorText rather than the engine's
  // own text. The own text by default.
  virtual bool logsErrorText() const { return false; }

  // ------------------------------------------------------------ helpers

  const StatementLog &statementLog() const { return log_; }
  // The "ERROR" answer of err, with the code it carries.
  DBResult errorAnswer(const ContextPtr &ctx, const Error &err);
  // A statement through runStatement, its entries and its answer; the paged
  // engines reach their pages through it too.
  template <class Run>
  DBResult answer(const ContextPtr &ctx, const std::string &sql, const std::vector<Value> &args,
                  Run &&run);

private:
  DBResult answerOf(StatementRun &run, Clock::time_point start, DBResult &result,
                    Result<StatementOutcome> outcome);

  const StatementLog log_;
  const bool readonly_;
  const bool twin_;
};

// Engines that page by offset themselves (Cassandra and ScyllaDB, DynamoDB,
// CloudWatch Logs): a page is one more way to run a statement.
class PagedStatementPolicy : public StatementPolicy, public cursorManager {
public:
  DBResult ExecutePage(const ContextPtr &ctx, const std::string &sql, std::int64_t pageSize,
                       std::int64_t offset, const std::vector<Value> &args) final;

protected:
  using StatementPolicy::StatementPolicy;
  // The page of at most pageSize rows from row offset, with hasNext set.
  virtual Result<StatementOutcome> runPage(StatementRun &run, std::int64_t pageSize,
                                           std::int64_t offset) = 0;
};

// The answer to an empty statement list.
DBResult NothingToRunAnswer();

// The checks of a list before anything runs: its texts trimmed (by trim,
// TrimSpace when none is given), or the refusal of the first statement that
// fails them.
Result<StatementList> CheckStatementList(
    const std::vector<std::string> &statements, std::string_view blankText,
    const std::function<std::optional<std::string>(std::string_view, const std::string &)> &refuse,
    const std::function<std::string_view(std::string_view)> &trim = {});

// ------------------------------------------------------------ definitions

template <class Run>
DBResult StatementPolicy::answer(const ContextPtr &ctx, const std::string &sql,
                                 const std::vector<Value> &args, Run &&run) {
  const auto start = Clock::now();
  DBResult result;
  ResultRows rows(ctx, result);
  StatementRun statement(log_, ctx, sql, args, rows);
  Result<StatementOutcome> outcome = run(statement);
  return answerOf(statement, start, result, std::move(outcome));
}

} // namespace vex
