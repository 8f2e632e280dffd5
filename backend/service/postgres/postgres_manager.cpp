#include "backend/service/postgres/postgres_manager.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/elapsed.h"
#include "backend/platform/result_memory.h"
#include "backend/platform/text.h"
#include "backend/service/answer_texts.h"
#include "backend/service/postgres/pg_catalog.h"
#include "backend/service/postgres/pg_render.h"
#include "backend/service/postgres/pg_twin_guard.h"
#include "backend/service/postgres/pg_twin_plan.h"
#include "backend/service/query_log.h"
#include "backend/service/result_rows.h"
#include "backend/service/sql_text.h"
#include "backend/service/twin_limits.h"
#include "backend/service/twin_uuid.h"

namespace vex {

namespace {

constexpr char kCommitRolledBack[] = "commit unexpectedly resulted in rollback";
constexpr char kTxClosed[] = "tx is closed";

// Besides the names, what rendering needs: the element type of arrays, the
// subtype of ranges, the category, the array delimiter and the base type of
// domains.
constexpr char kTypeQuery[] =
    "select t.oid, t.typname, t.typcategory, t.typdelim, t.typelem, t.typbasetype, "
    "coalesce(r.rngsubtype, 0) "
    "from pg_catalog.pg_type t left join pg_catalog.pg_range r on r.rngtypid = t.oid";

// One statement the manager sends on behalf of a data source, its own
// transaction control included, with its query-log entries: a failure with its
// text, any other statement but a query with the rows affected of its command
// tag. A successful query is left to the caller (logReturned), which knows the
// rows it returned.
Result<PgCommandOutcome> traced(const StatementLog &log, PgSession &session, const ContextPtr &ctx,
                                std::string_view sql, PgProtocol protocol, const PgParams *params,
                                PgRowSink *sink) {
  const StatementSpan span = log.Start(ctx, sql);
  auto out = session.Exec(ctx, sql, protocol, params, sink);
  if (sql.empty()) {
    return out;
  }
  if (!out) {
    log.Failed(span, out.error());
  } else if (!IsQuery(sql)) {
    log.Executed(span, rowsAffectedOfTag(out->commandTag));
  }
  return out;
}

// The request's statement as traced sends it, through its run: the start
// entry as it goes out, and at once the entry of any statement but a query
// that succeeded, before a COMMIT that may follow it; the policy writes a
// failure's entry and a query's.
Result<PgCommandOutcome> tracedRun(StatementRun &run, PgSession &session, PgProtocol protocol,
                                   const PgParams *params, PgRowSink *sink) {
  run.Start();
  auto out = session.Exec(run.ctx(), run.sql(), protocol, params, sink);
  if (run.sql().empty()) {
    run.OmitOutcome();
  } else if (out && !IsQuery(run.sql())) {
    run.Finished(out->rowsAffected, 0);
  }
  return out;
}

StatementOutcome executed(const PgCommandOutcome &out) {
  return StatementOutcome{.rowsAffected = out.rowsAffected};
}

// The outcome entry of a query that traced ran.
void logReturned(const StatementLog &log, std::string_view sql, std::int64_t rows) {
  log.Returned(StatementSpan{.sql = sql, .start = Clock::now(), .logged = true}, rows);
}

Status commitOutcome(const Result<PgCommandOutcome> &out) {
  if (!out) {
    return out.error();
  }
  // The server answers COMMIT of a failed transaction by rolling it back.
  if (out->commandTag == "ROLLBACK") {
    return Error(kCommitRolledBack);
  }
  return OkStatus();
}

// The transaction Execute and ExecuteUpdates wrap a statement in; rolled back
// on every way out that did not commit.
class LocalTx {
public:
  LocalTx(const StatementLog &log, PgSession &session) : log_(log), session_(session) {}
  LocalTx(const LocalTx &) = delete;
  LocalTx &operator=(const LocalTx &) = delete;
  ~LocalTx() {
    if (open_) {
      // Under a context of its own: the caller's may be the reason for
      // leaving, and the connection must not be left inside the transaction.
      [[maybe_unused]] auto r = traced(log_, session_, Context::Background(), "ROLLBACK",
                                       PgProtocol::Simple, nullptr, nullptr);
    }
  }

  Status Begin(const ContextPtr &ctx, bool readonly) {
    // A plain BEGIN is read-write unless the server says otherwise, which a
    // hot standby does for every transaction.
    auto out = traced(log_, session_, ctx, readonly ? "BEGIN READ ONLY" : "BEGIN",
                      PgProtocol::Simple, nullptr, nullptr);
    if (!out) {
      return out.error();
    }
    open_ = true;
    return OkStatus();
  }

  Status Commit(const ContextPtr &ctx) {
    auto out = traced(log_, session_, ctx, "COMMIT", PgProtocol::Simple, nullptr, nullptr);
    // A COMMIT the server answered has ended the transaction either way.
    open_ = !out && session_.transactionStatus() != PgTxStatus::Idle;
    return commitOutcome(out);
  }

  // The transaction ended without us.
  void Forget() { open_ = false; }

private:
  const StatementLog &log_;
  PgSession &session_;
  bool open_ = false;
};

// Runs body on a leased session inside a transaction of its own (read-only
// on a read-only source). Committing is left to body; a transaction body
// leaves open is rolled back before the session goes back to the pool.
template <class T, class Body>
Result<T> inLocalTx(const StatementLog &log, PgPool &pool, const ContextPtr &ctx, bool readonly,
                    Body body) {
  auto lease = pool.Acquire(ctx);
  if (!lease) {
    return lease.error();
  }
  PgSession &session = lease->session();
  LocalTx tx(log, session);
  if (Status st = tx.Begin(ctx, readonly); !st) {
    return st.error();
  }
  return body(session, tx);
}

// Collects a query's columns and its rows into rows, rendered as they
// arrive.
class RenderSink final : public PgRowSink {
public:
  RenderSink(ResultRows &rows, const PgTypeMap &types) : rows_(rows), types_(types) {}

  Status OnFields(std::span<const PgField> fields) override {
    rows_.Clear();
    columns_.clear();
    columnTypes_.clear();
    for (const PgField &f : fields) {
      PgColumnType ct = describePostgresColumn(f.typeOid, types_);
      columns_.push_back(ColumnMetadata{.name = f.name,
                                        .columnType = ct.columnType,
                                        .sqlTypeName = ct.sqlTypeName,
                                        .nullable = false,
                                        .attnum = f.tableColumn,
                                        .tableOid = std::to_string(f.tableOid)});
      columnTypes_.push_back(std::move(ct));
    }
    return OkStatus();
  }

  Status OnRow(const PgRowView &row) override {
    if (EncodedRows *encoded = rows_.encoder()) {
      return encodeRow(*encoded, row);
    }
    cells_.clear();
    cells_.reserve(static_cast<std::size_t>(row.size()));
    for (int i = 0; i < row.size(); ++i) {
      if (row.isNull(i)) {
        cells_.emplace_back();
      } else {
        cells_.emplace_back(row.text(i));
      }
    }
    if (Status st = normalizePostgresRowValues(cells_, columnTypes_, types_, &rows_.rowMemory());
        !st) {
      rows_.Clear();
      return st;
    }
    return rows_.Add(cells_);
  }

  std::int64_t rowCount() const { return static_cast<std::int64_t>(rows_.size()); }

  // The query's outcome, its rows being in rows.
  StatementOutcome Take() {
    return StatementOutcome{.returnedRows = true, .columns = std::move(columns_)};
  }

private:
  // Each cell straight from libpq's text into the answer's encoding, with
  // no Value and no copy of the text in between.
  Status encodeRow(EncodedRows &encoded, const PgRowView &row) {
    const auto cells = static_cast<std::size_t>(row.size());
    encoded.BeginRow(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      const int column = static_cast<int>(i);
      if (row.isNull(column)) {
        encoded.Null();
      } else if (i >= columnTypes_.size()) {
        encoded.Text(row.text(column));
      } else if (Status st = writePostgresCell(encoded, row.text(column), columnTypes_[i], types_,
                                               scratch_, &rows_.rowMemory());
                 !st.ok()) {
        // The row is left unfinished: nothing of this result is kept.
        rows_.Clear();
        return st;
      }
    }
    return rows_.EndRowCounted();
  }

  ResultRows &rows_;
  const PgTypeMap &types_;
  std::vector<ColumnMetadata> columns_;
  std::vector<PgColumnType> columnTypes_;
  Row cells_;
  PgRenderScratch scratch_;
};

// Arguments as text parameters; the server infers their types.
Result<PgParams> toParams(const std::vector<Value> &args) {
  PgParams params;
  params.reserve(args.size());
  for (const Value &v : args) {
    switch (v.kind()) {
    case Value::Kind::Null:
      params.emplace_back();
      break;
    case Value::Kind::Bool:
      params.emplace_back(v.asBool() ? "true" : "false");
      break;
    case Value::Kind::Int:
      params.emplace_back(std::to_string(v.asInt()));
      break;
    case Value::Kind::Uint:
      params.emplace_back(std::to_string(v.asUint()));
      break;
    case Value::Kind::Float32:
      params.emplace_back(fmt::format("{}", v.asFloat32()));
      break;
    case Value::Kind::Float64:
      params.emplace_back(fmt::format("{}", v.asFloat64()));
      break;
    case Value::Kind::Text:
      params.emplace_back(v.asText());
      break;
    case Value::Kind::NumberText:
      params.emplace_back(v.asNumberText().text);
      break;
    case Value::Kind::Bytes: {
      std::string hex = "\\x";
      for (std::uint8_t b : v.asBytes()) {
        hex += fmt::format("{:02x}", b);
      }
      params.emplace_back(std::move(hex));
      break;
    }
    default:
      return Error(fmt::format("unsupported argument at position {}", params.size() + 1));
    }
  }
  return params;
}

template <class T> std::optional<T> parseNumber(const std::optional<std::string> &text) {
  if (!text) {
    return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) {
    return std::nullopt;
  }
  return v;
}

// The type catalogue of a new connection. Rows that do not read as expected
// are left out; their types then render as "unknown".
Status loadTypeNames(PgSession &session, const ContextPtr &ctx) {
  auto rows =
      session.Query(Context::WithMark(ctx, std::string(kIntrospectionQueryMark)), kTypeQuery);
  if (!rows) {
    return rows.error();
  }
  auto types = std::make_shared<PgTypeMap>();
  for (const auto &r : rows->rows) {
    if (r.size() != 7 || !r[1] || !r[2] || !r[3]) {
      continue;
    }
    auto oid = parseNumber<std::uint32_t>(r[0]);
    auto elem = parseNumber<std::uint32_t>(r[4]);
    auto base = parseNumber<std::uint32_t>(r[5]);
    auto subtype = parseNumber<std::uint32_t>(r[6]);
    if (!oid || !elem || !base || !subtype) {
      continue;
    }
    PgTypeInfo info;
    info.name = AsciiLower(*r[1]);
    info.category = r[2]->empty() ? '\0' : (*r[2])[0];
    info.delimiter = r[3]->empty() ? ',' : (*r[3])[0];
    info.elemOid = info.category == 'A' ? *elem : info.category == 'R' ? *subtype : 0;
    info.baseOid = *base;
    types->put(*oid, std::move(info));
  }
  registerExactJSONCodecs(*types);
  session.setTypes(std::move(types));
  return OkStatus();
}

// A twin's statement, in a read-only transaction that is never committed:
// whatever it set, created or queued (settings, large objects,
// notifications) is rolled back, and the session advisory locks that a
// rollback leaves held are released, before the connection serves anyone
// else. A connection that cannot be brought back that far is given up.
Result<StatementOutcome> runTwinStatement(const StatementLog &log, PgSession &session,
                                          StatementRun &run, bool query, const PgParams *params) {
  struct Reset {
    PgSession &session;
    ~Reset() {
      auto out = session.Exec(
          Context::WithMark(Context::Background(), std::string(kIntrospectionQueryMark)),
          "ROLLBACK; SELECT pg_advisory_unlock_all()", PgProtocol::Simple, nullptr, nullptr);
      if (!out || session.transactionStatus() != PgTxStatus::Idle) {
        session.Discard();
      }
    }
  };
  const ContextPtr &ctx = run.ctx();
  auto begin = traced(log, session, ctx, "BEGIN READ ONLY", PgProtocol::Simple, nullptr, nullptr);
  if (!begin) {
    return begin.error();
  }
  Reset reset{session};
  if (auto refusal =
          pgTwinPlanRefusal(session, Context::WithMark(ctx, std::string(kIntrospectionQueryMark)),
                            run.sql(), params)) {
    return Error(*refusal);
  }
  RenderSink sink(run.rows(), session.types());
  // One statement only, whatever the text holds: the extended protocol
  // takes no second one that could end the transaction. A write among them
  // meets the server's own read-only refusal.
  auto out = tracedRun(run, session, PgProtocol::Extended, params, &sink);
  if (!out) {
    return out.error();
  }
  if (!query) {
    // An execution answers no rows, whatever it returned.
    run.rows().Clear();
    return executed(*out);
  }
  return sink.Take();
}

// What the log has been told once per twin data source.
struct TwinNotes {
  std::atomic<bool> role{false};
  std::atomic<bool> temp{false};
};

// Run on every new connection of a twin, after its read-only default: string
// literals pinned to the standard reading the twin's text check relies on,
// the bounds of every statement, and the narrowest built-in role that reads
// all data where the login may take it. A login that may not keeps its own
// rights, which the log says once per data source. The bounds are session
// settings that the agent's statements cannot change (SET and set_config are
// refused, and whatever a statement changed goes with its rollback);
// temp_file_limit takes a superuser, so it is set before the role is taken
// and only where the login is one.
Status startTwinSession(const StatementLog &log, PgSession &session, const ContextPtr &ctx,
                        TwinNotes &notes) {
  const ContextPtr marked = Context::WithMark(ctx, std::string(kIntrospectionQueryMark));
  const std::string bounds = fmt::format(
      "SET standard_conforming_strings = on; SET statement_timeout = {}",
      std::chrono::duration_cast<std::chrono::milliseconds>(twin_limits::kStatementTimeout)
          .count());
  auto strings = traced(log, session, marked, bounds, PgProtocol::Simple, nullptr, nullptr);
  if (!strings) {
    return strings.error();
  }
  auto temp = traced(log, session, marked,
                     fmt::format("SET temp_file_limit = '{}kB'", twin_limits::kTempBytes / 1024),
                     PgProtocol::Simple, nullptr, nullptr);
  if (!temp) {
    if (session.broken()) {
      return temp.error();
    }
    if (!notes.temp.exchange(true)) {
      LogConnectionNote(log.uuid(),
                        "read-only AI connection runs without a temp_file_limit: only a superuser "
                        "login may set it, so only the statement time limit bounds the temporary "
                        "files of the agent's statements");
    }
  }
  auto role = traced(log, session, marked, "SET ROLE pg_read_all_data", PgProtocol::Simple, nullptr,
                     nullptr);
  if (role) {
    return OkStatus();
  }
  if (session.broken()) {
    return role.error();
  }
  if (!notes.role.exchange(true)) {
    LogConnectionNote(
        log.uuid(),
        "read-only AI connection runs with the login's own rights: the login cannot take the "
        "role pg_read_all_data (PostgreSQL 14 or later, granted to the login), so only the "
        "twin's checks of what each statement reads and calls keep those rights from the agent");
  }
  return OkStatus();
}

// The first two words of the server's version text.
std::string shortVersion(const std::string &text) {
  const std::size_t first = text.find(' ');
  if (first == std::string::npos) {
    return text;
  }
  const std::size_t second = text.find(' ', first + 1);
  return text.substr(0, second == std::string::npos ? std::string::npos : second);
}

} // namespace

// ---------------------------------------------------------------- manager

PostgresDBManager::PostgresDBManager(std::shared_ptr<const StatementLog> log, bool readonly,
                                     std::shared_ptr<PgPool> pool)
    : StatementPolicy(log->uuid(), readonly), log_(std::move(log)), pool_(std::move(pool)) {}

std::shared_ptr<PgPool> PostgresDBManager::pool() const {
  std::lock_guard g(mu_);
  return pool_;
}

bool PostgresDBManager::IsConnected() { return pool() != nullptr; }

bool PostgresDBManager::Close() {
  std::shared_ptr<PgPool> pool;
  {
    std::lock_guard g(mu_);
    pool = std::move(pool_);
  }
  if (pool) {
    pool->Close();
  }
  return true;
}

Result<StatementOutcome> PostgresDBManager::runStatement(StatementRun &run) {
  const ContextPtr &ctx = run.ctx();
  const std::string &sql = run.sql();
  auto pool = this->pool();
  if (!pool) {
    return Error(kClosedPool);
  }
  PgParams params;
  const PgParams *withParams = nullptr;
  if (!run.args().empty()) {
    auto p = toParams(run.args());
    if (!p) {
      return p.error();
    }
    params = std::move(*p);
    withParams = &params;
  }
  const bool query = IsQuery(sql);

  if (twin() && (query || !DisallowsTransaction(sql))) {
    if (auto refusal = pgTwinRefusal(sql)) {
      return Error(*refusal);
    }
    auto lease = pool->Acquire(ctx);
    if (!lease) {
      return lease.error();
    }
    return runTwinStatement(*log_, lease->session(), run, query, withParams);
  }

  if (!query && DisallowsTransaction(sql)) {
    if (readonly()) {
      return Error(kReadOnlyRefusal);
    }
    auto lease = pool->Acquire(ctx);
    if (!lease) {
      return lease.error();
    }
    auto out = tracedRun(run, lease->session(), PgProtocol::Simple, withParams, nullptr);
    if (!out) {
      return out.error();
    }
    return executed(*out);
  }

  return inLocalTx<StatementOutcome>(
      *log_, *pool, ctx, readonly(),
      [&](PgSession &session, LocalTx &tx) -> Result<StatementOutcome> {
        if (query) {
          RenderSink sink(run.rows(), session.types());
          auto out = tracedRun(run, session, PgProtocol::Extended, withParams, &sink);
          if (!out) {
            return out.error();
          }
          if (Status st = tx.Commit(ctx); !st) {
            // A query's entry tells of its rows only once they are committed.
            run.OmitOutcome();
            return st.error();
          }
          return sink.Take();
        }

        auto out = tracedRun(run, session, PgProtocol::Simple, withParams, nullptr);
        if (!out) {
          return out.error();
        }
        if (Status st = tx.Commit(ctx); !st) {
          return st.error();
        }
        return executed(*out);
      });
}

Result<ListOutcome> PostgresDBManager::runStatementList(const ContextPtr &ctx,
                                                        const StatementList &list) {
  auto pool = this->pool();
  if (!pool) {
    return Error(kClosedPool);
  }
  return inLocalTx<ListOutcome>(
      *log_, *pool, ctx, readonly(), [&](PgSession &session, LocalTx &tx) -> Result<ListOutcome> {
        const std::vector<std::string> &texts = list.texts;
        std::int64_t total = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
          auto out = traced(*log_, session, ctx, texts[i], PgProtocol::Simple, nullptr, nullptr);
          if (!out) {
            return out.error();
          }
          total += out->rowsAffected;
          if (session.transactionStatus() == PgTxStatus::Idle) {
            // A COMMIT or ROLLBACK of the list's own ended the transaction, and
            // what ran so far is settled. The rest gets a transaction of its own,
            // so a later failure still undoes everything after that point instead
            // of leaving each statement committed at once.
            tx.Forget();
            if (i + 1 == texts.size()) {
              return ListOutcome{.rowCount = total};
            }
            if (Status st = tx.Begin(ctx, readonly()); !st) {
              return st.error();
            }
          }
        }
        if (Status st = tx.Commit(ctx); !st) {
          return st.error();
        }
        return ListOutcome{.rowCount = total};
      });
}

Result<std::shared_ptr<ManagedTransaction>>
PostgresDBManager::beginTransaction(const ContextPtr &ctx) {
  auto pool = this->pool();
  if (!pool) {
    return Error(kClosedPool);
  }
  auto lease = pool->Acquire(ctx);
  if (!lease) {
    return lease.error();
  }
  auto out = traced(*log_, lease->session(), ctx, readonly() ? "BEGIN READ ONLY" : "BEGIN",
                    PgProtocol::Simple, nullptr, nullptr);
  if (!out) {
    return out.error();
  }
  return std::shared_ptr<ManagedTransaction>(
      std::make_shared<postgresManagedTx>(std::move(*lease), log_));
}

std::string PostgresDBManager::GetVersion(const ContextPtr &ctx) {
  auto pool = this->pool();
  if (!pool) {
    return {};
  }
  auto marked = Context::WithMark(ctx, std::string(kIntrospectionQueryMark));
  auto lease = pool->Acquire(marked);
  if (!lease) {
    return {};
  }
  auto rows = lease->session().Query(marked, "SELECT version()");
  if (!rows || rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) {
    return {};
  }
  return shortVersion(*rows->rows[0][0]);
}

Result<DatabaseInfo> PostgresDBManager::GetDatabaseInfo(const ContextPtr &ctx) {
  auto pool = this->pool();
  if (!pool) {
    return Error(kClosedPool);
  }
  auto marked = Context::WithMark(ctx, std::string(kIntrospectionQueryMark));
  auto lease = pool->Acquire(marked);
  if (!lease) {
    return lease.error();
  }
  return pgGetDatabaseInfo(lease->session(), marked);
}

// ---------------------------------------------------------------- managed transaction

struct postgresManagedTx::Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  bool ended = false; // Commit or Rollback ran
  TxState state = TxState::kOpen;
  // The connection, for interrupting a running statement from Rollback.
  std::shared_ptr<PgSession> session;
};

// The right to use the transaction's connection; given up on destruction.
class postgresManagedTx::Turn {
public:
  explicit Turn(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Turn(Turn &&o) noexcept = default;
  Turn &operator=(Turn &&) = delete;
  ~Turn() {
    if (!gate_) {
      return;
    }
    {
      std::lock_guard g(gate_->mu);
      gate_->busy = false;
    }
    gate_->cv.notify_all();
  }

private:
  std::shared_ptr<Gate> gate_;
};

postgresManagedTx::postgresManagedTx(PgLease lease, std::shared_ptr<const StatementLog> log)
    : log_(std::move(log)), gate_(std::make_shared<Gate>()), lease_(std::move(lease)) {
  gate_->session = lease_->sharedSession();
}

// A transaction dropped without Commit or Rollback gives its connection back
// still inside the transaction, and the pool closes it: the server then rolls
// back.
postgresManagedTx::~postgresManagedTx() = default;

Result<postgresManagedTx::Turn> postgresManagedTx::enter(const ContextPtr &ctx) {
  std::unique_lock lk(gate_->mu);
  if (gate_->busy) {
    lk.unlock();
    AfterDoneHandle onDone = ctx->AfterDone([gate = gate_] {
      { std::lock_guard g(gate->mu); }
      gate->cv.notify_all();
    });
    lk.lock();
    gate_->cv.wait(lk, [&] { return !gate_->busy || ctx->Done(); });
    const bool got = !gate_->busy && !ctx->Done();
    if (got) {
      gate_->busy = true;
    }
    lk.unlock();
    if (!ctx->Done()) {
      onDone.Stop();
    }
    if (!got) {
      return *ctx->Err();
    }
    lk.lock();
  } else {
    gate_->busy = true;
  }
  const bool ended = gate_->ended;
  lk.unlock();
  Turn turn(gate_);
  if (ended) {
    return Error(kTxClosed);
  }
  return turn;
}

TxState postgresManagedTx::State() {
  std::lock_guard g(gate_->mu);
  return gate_->state;
}

// After every statement, by the holder of the turn.
void postgresManagedTx::noteState() {
  TxState st = TxState::kOpen;
  switch (session().transactionStatus()) {
  case PgTxStatus::InTransaction:
  case PgTxStatus::Failed:
    break;
  case PgTxStatus::Idle:
    st = TxState::kEndedByStatement;
    break;
  case PgTxStatus::Unknown:
    st = TxState::kAborted;
    break;
  }
  std::lock_guard g(gate_->mu);
  gate_->state = st;
}

// One statement by the holder of the turn. Nothing runs once a statement
// ended the transaction: it would run outside it, committed at once.
Result<std::int64_t> postgresManagedTx::execOne(const ContextPtr &ctx, const std::string &sql) {
  if (State() != TxState::kOpen) {
    return Error(State() == TxState::kAborted ? kTxAbortedMessage : kTxEndedMessage);
  }
  auto out = traced(*log_, session(), ctx, sql, PgProtocol::Simple, nullptr, nullptr);
  noteState();
  if (!out) {
    return out.error();
  }
  return out->rowsAffected;
}

Result<std::int64_t> postgresManagedTx::ExecStatement(const ContextPtr &ctx,
                                                      const std::string &sql) {
  auto turn = enter(ctx);
  if (!turn) {
    return turn.error();
  }
  return execOne(ctx, sql);
}

Result<std::int64_t> postgresManagedTx::ExecStatements(const ContextPtr &ctx,
                                                       const std::vector<std::string> &statements) {
  auto turn = enter(ctx);
  if (!turn) {
    return turn.error();
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto n = execOne(ctx, statements[i]);
    if (!n) {
      return n.error();
    }
    total += *n;
    if (State() != TxState::kOpen && i + 1 < statements.size()) {
      return TxEndedByStatementError(TrimSpace(statements[i]));
    }
  }
  return total;
}

DBResult postgresManagedTx::QueryRows(const ContextPtr &ctx, const std::string &sql) {
  const auto start = Clock::now();
  auto turn = enter(ctx);
  if (!turn) {
    return ErrorResult(turn.error().message());
  }
  if (TxState st = State(); st != TxState::kOpen) {
    return ErrorResult(st == TxState::kAborted ? kTxAbortedMessage : kTxEndedMessage);
  }
  DBResult result;
  ResultRows rows(ctx, result);
  RenderSink sink(rows, session().types());
  auto out = traced(*log_, session(), ctx, sql, PgProtocol::Extended, nullptr, &sink);
  noteState();
  if (!out) {
    return ErrorResult(out.error().message());
  }
  logReturned(*log_, sql, sink.rowCount());
  result.resultCode = kRCOk;
  result.columns = sink.Take().columns;
  result.stats = QueryStats{.executionTimeMs = ElapsedMs(start), .rowCount = sink.rowCount()};
  return result;
}

Status postgresManagedTx::Commit(const ContextPtr &ctx) {
  auto turn = enter(ctx);
  if (!turn) {
    return turn.error();
  }
  if (TxState st = State(); st != TxState::kOpen) {
    // Whatever the server did, it was not this commit.
    release();
    return Error(st == TxState::kAborted ? kTxAbortedMessage : kTxEndedMessage);
  }
  return finish(ctx, "COMMIT", true);
}

Status postgresManagedTx::Rollback(const ContextPtr &ctx) {
  std::shared_ptr<PgSession> running;
  {
    std::lock_guard g(gate_->mu);
    if (gate_->busy) {
      running = gate_->session;
    }
  }
  if (running) {
    // A statement still runs: the transaction is being given up, so is it.
    running->Interrupt();
  }
  auto turn = enter(ctx);
  if (!turn) {
    return turn.error();
  }
  if (State() != TxState::kOpen) {
    // Nothing is left to roll back on the server.
    release();
    return OkStatus();
  }
  return finish(ctx, "ROLLBACK", false);
}

void postgresManagedTx::release() {
  {
    std::lock_guard g(gate_->mu);
    gate_->ended = true;
    gate_->session.reset();
  }
  // Gives the connection back; one still inside the transaction (the
  // statement failed to reach the server) is closed by the pool.
  lease_.reset();
}

Status postgresManagedTx::finish(const ContextPtr &ctx, const char *sql, bool commit) {
  auto out = traced(*log_, session(), ctx, sql, PgProtocol::Simple, nullptr, nullptr);
  if (!commit && !out && session().stale() && session().lastSqlState() == "57014" && !ctx->Done()) {
    // The cancel request for the statement this rollback interrupted came
    // late and stopped the rollback instead; nothing else can be pending.
    out = traced(*log_, session(), ctx, sql, PgProtocol::Simple, nullptr, nullptr);
  }
  release();
  if (commit) {
    return commitOutcome(out);
  }
  if (!out) {
    return out.error();
  }
  return OkStatus();
}

// ---------------------------------------------------------------- construction

Result<std::shared_ptr<PostgresDBManager>>
NewPostgresManager(const std::string &uuid, const std::string &host, std::int64_t port,
                   const std::string &db, const std::string &user, const SecretBytes &pass,
                   bool readonly, const std::optional<SSLConfig> &ssl, const ContextPtr &ctx) {
  auto settings = buildPostgresConfig(host, port, db, user, ssl);
  if (!settings) {
    return settings.error();
  }
  settings->password = pass;
  settings->readOnly = readonly;
  auto log = std::make_shared<const StatementLog>(uuid);

  // Runs on every new connection: the type catalogue, and for a read-only
  // manager the session default again (a start-up parameter that a
  // connection pooler in between may drop).
  auto notes = std::make_shared<TwinNotes>();
  auto afterConnect = [readonly, log, twin = IsTwinUUID(uuid),
                       notes](PgSession &session, const ContextPtr &callCtx) -> Status {
    if (Status st = loadTypeNames(session, callCtx); !st) {
      return st;
    }
    if (readonly) {
      auto out = traced(*log, session, callCtx, "SET default_transaction_read_only = on",
                        PgProtocol::Simple, nullptr, nullptr);
      if (!out) {
        return out.error();
      }
    }
    if (twin) {
      return startTwinSession(*log, session, callCtx, *notes);
    }
    return OkStatus();
  };
  auto pool = PgPool::New(std::move(*settings), std::move(afterConnect));
  {
    // Opens the first connection now, so that a source that cannot be reached
    // fails its connect.
    auto lease = pool->Acquire(Context::WithMark(ctx, std::string(kIntrospectionQueryMark)));
    if (!lease) {
      pool->Close();
      return lease.error();
    }
  }
  return std::make_shared<PostgresDBManager>(std::move(log), readonly, std::move(pool));
}

} // namespace vex
