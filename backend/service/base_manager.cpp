#include "backend/service/base_manager.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/civil_date.h"
#include "backend/platform/elapsed.h"
#include "backend/platform/result_memory.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"
#include "backend/platform/worker_threads.h"
#include "backend/service/answer_texts.h"
#include "backend/service/result_rows.h"
#include "backend/service/sql_text.h"

namespace vex {
namespace {

QueryStats statsOf(Clock::time_point start, std::int64_t rowCount) {
  QueryStats s;
  s.executionTimeMs = ElapsedMs(start);
  s.rowCount = rowCount;
  return s;
}

// A TimePoint holds whole seconds in UTC, so the text has no fraction and
// ends in "Z"; the zero time is the calendar's first instant.
std::string rfc3339(const TimePoint &t) {
  if (t.isZero) {
    return "0001-01-01T00:00:00Z";
  }
  std::int64_t days = t.unixSeconds / 86400;
  std::int64_t rem = t.unixSeconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, m, d, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

// Waits for work run on a worker until it finishes or ctx ends, whichever
// comes first; the worker owns what it needs and finishes alone. When no
// thread can be had, the work runs here and is waited for whole.
Status runUntilDone(const ContextPtr &ctx, std::function<Status()> work) {
  // The work's status, or none when ctx ended first.
  auto slot = std::make_shared<WorkSlot<std::optional<Status>>>();
  startOrRunHere([slot, work = std::move(work)] { slot->post(work()); });
  AfterDoneHandle wake = ctx->AfterDone([slot] { slot->post(std::nullopt); });
  const std::optional<Status> done = *slot->waitUntil(Clock::time_point::max());
  wake.Stop();
  return done ? *done : *ctx->Err();
}

} // namespace

// ---------------------------------------------------------------- sqlManagedTx

sqlManagedTx::sqlManagedTx(std::shared_ptr<SqlTx> tx, std::string uuid, SqlEngineHooks hooks)
    : tx_(std::move(tx)), log_(std::move(uuid)), hooks_(hooks) {}

sqlManagedTx::~sqlManagedTx() = default;

Error sqlManagedTx::endedError() const {
  return Error(state_.load() == TxState::kAborted ? kTxAbortedMessage : kTxEndedMessage);
}

void sqlManagedTx::noteEngineState(SqlDriverConn &conn, bool statementFailed) {
  auto inTx = conn.InTransaction();
  // An engine that cannot tell is taken to hold the transaction still.
  if (inTx.ok() && !*inTx) {
    state_.store(statementFailed ? TxState::kAborted : TxState::kEndedByStatement);
  }
}

void sqlManagedTx::release() {
  if (state_.load() != TxState::kOpen && !tx_->Done()) {
    // Nothing is left to undo; this hands the connection back to the pool.
    (void)tx_->Rollback();
  }
}

Result<std::int64_t> sqlManagedTx::execOne(const ContextPtr &ctx, const std::string &sql) {
  if (state_.load() != TxState::kOpen) {
    return endedError();
  }
  if (closing_.load()) {
    return Error(ErrorKind::kTxDone, std::string(kSqlTxDone));
  }
  if (TrimSpace(sql).empty()) {
    return std::int64_t{0};
  }
  const StatementSpan span = log_.Start(ctx, sql);
  std::optional<SqlExecResult> out;
  Status st = tx_->Raw(ctx, [&](SqlDriverConn &c) -> Status {
    // Another request may have ended the transaction while this one waited.
    if (state_.load() != TxState::kOpen) {
      return endedError();
    }
    if (closing_.load()) {
      return Error(ErrorKind::kTxDone, std::string(kSqlTxDone));
    }
    auto r = c.Exec(sql, {});
    noteEngineState(c, !r.ok());
    if (!r.ok()) {
      return r.error();
    }
    out = *r;
    return OkStatus();
  });
  if (!st.ok()) {
    Error err = st.error();
    if (err.Is(ErrorKind::kTxDone) && state_.load() != TxState::kOpen) {
      err = endedError();
    }
    log_.Failed(span, err);
    release();
    return err;
  }
  const std::int64_t n = out->rowsAffected.value_or(0);
  log_.Executed(span, n);
  release();
  return n;
}

Result<std::int64_t> sqlManagedTx::ExecStatement(const ContextPtr &ctx, const std::string &sql) {
  return execOne(ctx, sql);
}

Result<std::int64_t> sqlManagedTx::ExecStatements(const ContextPtr &ctx,
                                                  const std::vector<std::string> &statements) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto n = execOne(ctx, statements[i]);
    if (!n.ok()) {
      return n.error();
    }
    total += *n;
    if (state_.load() != TxState::kOpen && i + 1 < statements.size()) {
      return TxEndedByStatementError(TrimSpace(statements[i]));
    }
  }
  return total;
}

DBResult sqlManagedTx::QueryRows(const ContextPtr &ctx, const std::string &sql) {
  if (state_.load() != TxState::kOpen) {
    return ErrorResult(hooks_.errorText(endedError()));
  }
  if (closing_.load()) {
    const Error err(ErrorKind::kTxDone, std::string(kSqlTxDone));
    if (hooks_.logFailedTxQueries) {
      log_.Failed(StatementSpan{.sql = sql, .start = Clock::now(), .logged = true}, err);
    }
    return ErrorResult(hooks_.errorText(err));
  }
  const auto start = Clock::now();
  const StatementSpan span = log_.Start(ctx, sql);
  DBResult result;
  Status st = tx_->Raw(ctx, [&](SqlDriverConn &c) -> Status {
    if (state_.load() != TxState::kOpen) {
      return endedError();
    }
    if (closing_.load()) {
      return Error(ErrorKind::kTxDone, std::string(kSqlTxDone));
    }
    auto rows = c.Query(sql, {});
    if (!rows.ok()) {
      noteEngineState(c, true);
      return rows.error();
    }
    SqlDriverRows &r = **rows;
    result.columns = columnMetadataFromSQLColumnTypes(r.Columns(), hooks_.classify);
    const auto adjust = rowAdjuster(result.columns);
    Row row;
    ResultRows collected(ctx, result);
    std::optional<Error> err;
    while (r.Next(row)) {
      normalizeBaseRowValues(row);
      if (adjust) {
        adjust(row);
      }
      if (Status st = collected.Add(row); !st.ok()) {
        err = st.error();
        break;
      }
    }
    if (!err) {
      err = r.Err();
    }
    (void)r.Close();
    noteEngineState(c, err.has_value());
    if (err) {
      return *err;
    }
    return OkStatus();
  });
  if (!st.ok()) {
    Error err = st.error();
    if (err.Is(ErrorKind::kTxDone) && state_.load() != TxState::kOpen) {
      err = endedError();
    }
    if (hooks_.logFailedTxQueries) {
      log_.Failed(span, err);
    }
    release();
    return ErrorResult(hooks_.errorText(err));
  }
  const auto n = static_cast<std::int64_t>(RowCount(result));
  log_.Returned(span, n);
  release();
  result.resultCode = kRCOk;
  result.stats = statsOf(start, n);
  return result;
}

Status sqlManagedTx::Commit(const ContextPtr &) {
  if (state_.load() != TxState::kOpen) {
    release();
    return endedError();
  }
  return tx_->Commit();
}

Status sqlManagedTx::Rollback(const ContextPtr &ctx) {
  // Marked before the ROLLBACK waits for its turn: a statement that gets the
  // connection after it would otherwise run outside any transaction, in
  // autocommit, and stay committed.
  closing_.store(true);
  if (state_.load() != TxState::kOpen) {
    release();
    return OkStatus();
  }
  auto work = [tx = tx_, ctx]() -> Status {
    // The ROLLBACK runs under ctx, so its end interrupts the call and the
    // pool discards the connection instead of reusing it.
    Status st = tx->Raw(ctx, [](SqlDriverConn &c) { return c.Rollback(); });
    // Ends the layer's transaction and gives the connection back; after a
    // rollback that went through there is nothing left for it to undo.
    Status fin = tx->Rollback();
    if (st.ok() || fin.ok()) {
      return OkStatus();
    }
    return st;
  };
  if (ctx.get() == Context::Background().get()) {
    return work();
  }
  return runUntilDone(ctx, std::move(work));
}

// ---------------------------------------------------------------- BaseManager

BaseManager::BaseManager(std::shared_ptr<SqlPool> conn, std::string uuid, bool readonly)
    : StatementPolicy(std::move(uuid), readonly), conn_(std::move(conn)) {}

std::shared_ptr<SqlPool> BaseManager::conn() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_;
}

bool BaseManager::Close() {
  auto pool = conn();
  if (!pool) {
    return true;
  }
  if (!pool->Close().ok()) {
    return false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (conn_ == pool) {
    conn_.reset();
  }
  return true;
}

std::string BaseManager::errorText(const ContextPtr &, const Error &err) {
  return hooks_.errorText(err);
}

Result<std::shared_ptr<ManagedTransaction>> BaseManager::beginTransaction(const ContextPtr &ctx) {
  auto pool = conn();
  if (!pool) {
    return Error(std::string(kSqlPoolClosed));
  }
  auto tx = pool->Begin(ctx);
  if (!tx.ok()) {
    return tx.error();
  }
  return std::shared_ptr<ManagedTransaction>(
      std::make_shared<sqlManagedTx>(std::move(*tx), uuid(), hooks_));
}

Result<StatementOutcome> BaseManager::runStatement(StatementRun &run) {
  return runOnPool(run, run.ctx());
}

Result<StatementOutcome> BaseManager::runOnPool(StatementRun &run, const ContextPtr &ctx) {
  auto pool = conn();
  if (!pool) {
    return Error(std::string(kSqlPoolClosed));
  }
  const std::string &sql = run.sql();
  StatementOutcome out;
  if (IsQuery(sql)) {
    run.Start();
    auto rows = pool->Query(ctx, sql, run.args());
    if (!rows.ok()) {
      return rows.error();
    }
    out.returnedRows = true;
    out.columns = columnMetadataFromSQLColumnTypes(rows->Columns(), hooks_.classify);
    ResultRows &collected = run.rows();
    Status read = drainSqlRows(
        *rows, [&] { return rows->Next(); },
        [&] {
          Row &row = rows->row();
          normalizeBaseRowValues(row);
          return collected.Add(row);
        });
    if (!read.ok()) {
      return read.error();
    }
    return out;
  }

  run.Start();
  auto res = pool->Exec(ctx, sql, run.args());
  if (!res.ok()) {
    return res.error();
  }
  out.rowsAffected = res->rowsAffected.value_or(0);
  return out;
}

Result<ListOutcome> BaseManager::runStatementList(const ContextPtr &ctx,
                                                  const StatementList &list) {
  const StatementLog &log = statementLog();
  const std::vector<std::string> &texts = list.texts;
  std::vector<StatementSpan> spans;
  spans.reserve(texts.size());
  for (const auto &t : texts) {
    spans.push_back(log.Start(ctx, t));
  }
  auto pool = conn();
  auto begun =
      pool ? pool->Begin(ctx) : Result<std::shared_ptr<SqlTx>>(Error(std::string(kSqlPoolClosed)));
  if (!begun.ok()) {
    for (const auto &span : spans) {
      log.Failed(span, begun.error());
    }
    return begun.error();
  }
  std::shared_ptr<SqlTx> tx = std::move(*begun);

  std::int64_t total = 0;
  bool endedByStatement = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string &t = texts[i];
    StatementSpan &span = spans[i];
    span.start = Clock::now();
    std::optional<SqlExecResult> out;
    bool inTx = true;
    Status st = tx->Raw(ctx, [&](SqlDriverConn &c) -> Status {
      auto r = c.Exec(t, {});
      // Read on the statement's own turn: nothing may run between the two.
      if (auto open = c.InTransaction(); open.ok()) {
        inTx = *open;
      }
      if (!r.ok()) {
        return r.error();
      }
      out = *r;
      return OkStatus();
    });
    if (!st.ok()) {
      log.Failed(span, st.error());
      (void)tx->Rollback();
      return st.error();
    }
    const std::int64_t n = out->rowsAffected.value_or(0);
    total += n;
    log.Executed(span, n);
    if (!inTx) {
      // The statement ended the transaction: a COMMIT of the list's own, or
      // DDL that the engine commits implicitly (MySQL). What ran so far is
      // committed; the rest of the list gets a transaction of its own, so a
      // later failure still undoes everything after that point.
      if (i + 1 < texts.size()) {
        Status reopened = tx->Raw(ctx, [](SqlDriverConn &c) { return c.Begin({}); });
        if (!reopened.ok()) {
          (void)tx->Rollback();
          return reopened.error();
        }
        continue;
      }
      endedByStatement = true;
    }
  }

  if (endedByStatement) {
    // The list's last statement ended the transaction itself, as it asked;
    // there is nothing left to commit.
    (void)tx->Rollback();
  } else if (Status st = tx->Commit(); !st.ok()) {
    return st.error();
  }
  return ListOutcome{.rowCount = total};
}

// ---------------------------------------------------------------- helpers

std::vector<ColumnMetadata> columnMetadataFromSQLColumnTypes(const std::vector<SqlColumn> &columns,
                                                             ColumnTypeClassifier classify) {
  std::vector<ColumnMetadata> out;
  out.reserve(columns.size());
  for (const auto &c : columns) {
    ColumnMetadata m;
    m.name = c.name;
    m.sqlTypeName = c.typeName;
    m.columnType = classify(c.typeName);
    m.nullable = c.nullable.value_or(false);
    out.push_back(std::move(m));
  }
  return out;
}

void normalizeBaseRowValues(Row &row) {
  for (Value &cell : row) {
    switch (cell.kind()) {
    case Value::Kind::Time:
      cell = Value(rfc3339(cell.asTime()));
      break;
    case Value::Kind::Bytes: {
      const Bytes &b = cell.asBytes();
      std::string_view view(reinterpret_cast<const char *>(b.data()), b.size());
      if (IsValidUTF8(view)) {
        cell = Value(std::string(view));
      }
      break;
    }
    default:
      break;
    }
  }
}

std::string bytesToUUID(std::string_view bytes) {
  std::string_view s = bytes;
  switch (s.size()) {
  case 32:
  case 36:
    break;
  case 38:
    s = s.substr(1, 36);
    break;
  case 45:
    if (!AsciiEqualFold(s.substr(0, 9), "urn:uuid:")) {
      return std::string(bytes);
    }
    s = s.substr(9);
    break;
  default:
    return std::string(bytes);
  }
  const bool hyphenated = s.size() == 36;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') {
        return std::string(bytes);
      }
      continue;
    }
    const int v = HexDigitValue(s[i]);
    if (v < 0) {
      return std::string(bytes);
    }
    digits.push_back("0123456789abcdef"[v]);
  }
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
         digits.substr(16, 4) + '-' + digits.substr(20);
}

} // namespace vex
