#include "backend/service/duckdb/duckdb_driver.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "backend/platform/sql/sql_pool.h"
#include "backend/service/duckdb/duckdb_handles.h"
#include "backend/service/duckdb/duckdb_instance.h"
// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_detail {
namespace {

// duckdb_result is a struct handed out by value.
class ResultHolder {
public:
  ResultHolder() { std::memset(&r_, 0, sizeof(r_)); }
  ResultHolder(const ResultHolder &) = delete;
  ResultHolder &operator=(const ResultHolder &) = delete;
  ~ResultHolder() { Reset(); }

  duckdb_result *out() {
    Reset();
    filled_ = true;
    return &r_;
  }
  duckdb_result *get() { return &r_; }
  void Reset() {
    if (filled_) {
      duckdb_destroy_result(&r_);
      std::memset(&r_, 0, sizeof(r_));
      filled_ = false;
    }
  }

private:
  duckdb_result r_;
  bool filled_ = false;
};

std::string Text(const char *p, std::string_view fallback) {
  return p != nullptr && *p != '\0' ? std::string(p) : std::string(fallback);
}

Error ArgCountError(std::size_t want, std::size_t got) {
  return Error(fmt::format("expected {} arguments, got {}", want, got));
}

Status CheckText(std::string_view sql) {
  // The C API reads the text up to its first NUL and would skip the rest.
  if (sql.find('\0') != std::string_view::npos) {
    return Error("SQL text holds a NUL character");
  }
  return OkStatus();
}

// What the connection knows of the engine's transaction.
enum class TxState {
  None,
  Open,
  // A failed statement made DuckDB refuse everything until the transaction
  // ends; its work is lost (DuckDB would answer COMMIT with success and roll
  // back). The transaction still exists in DuckDB until ROLLBACK.
  Aborted,
};

class ConnImpl;

class RowsImpl final : public SqlDriverRows {
public:
  RowsImpl(ConnImpl *conn, ExtractedPtr extracted, PreparedPtr prepared, PendingPtr pending,
           std::unique_ptr<ResultHolder> result, std::vector<LogicalTypePtr> types,
           std::vector<SqlColumn> columns, std::unique_ptr<DuckDBRowDecoder> decoder)
      : conn_(conn), extracted_(std::move(extracted)), prepared_(std::move(prepared)),
        pending_(std::move(pending)), result_(std::move(result)), types_(std::move(types)),
        columns_(std::move(columns)), decoder_(std::move(decoder)) {}
  ~RowsImpl() override { Release(); }

  // Rows of a text that held no statement.
  explicit RowsImpl(ConnImpl *conn) : conn_(conn), done_(true) {}

  const std::vector<SqlColumn> &Columns() const override { return columns_; }
  bool Next(Row &row) override;
  bool NextEncoded(EncodedRows &out) override;
  std::optional<Error> Err() const override { return err_; }
  Status Close() override {
    done_ = true;
    Release();
    return OkStatus();
  }

private:
  void Release() {
    chunk_.reset();
    result_.reset();
    pending_.reset();
    prepared_.reset();
    extracted_.reset();
  }
  void Fail(Error err);
  // Makes pos_ the index of a row of the current chunk, fetching chunks as
  // needed; false at the end or on a failure.
  bool Advance();

  ConnImpl *conn_;
  ExtractedPtr extracted_;
  PreparedPtr prepared_;
  PendingPtr pending_;
  std::unique_ptr<ResultHolder> result_;
  std::vector<LogicalTypePtr> types_;
  std::vector<SqlColumn> columns_;
  std::unique_ptr<DuckDBRowDecoder> decoder_;
  ChunkPtr chunk_;
  Row scratch_; // the cells of a decoder that cannot encode
  idx_t pos_ = 0;
  idx_t size_ = 0;
  std::optional<Error> err_;
  bool done_ = false;
};

class ConnImpl final : public DuckDBConn {
public:
  ConnImpl(std::shared_ptr<Instance> instance, duckdb_connection conn, DuckDBDecoderFactory decoder)
      : instance_(std::move(instance)), conn_(conn), decoder_(std::move(decoder)) {}
  ~ConnImpl() override { duckdb_disconnect(&conn_); }

  duckdb_connection handle() const override { return conn_; }

  struct Split {
    ExtractedPtr statements;
    idx_t count = 0;
  };

  // The checks every call makes before it reaches the engine.
  Status Admit(std::string_view sql) const {
    if (auto st = CheckText(sql); !st.ok()) {
      return st;
    }
    if (interrupted()) {
      return Error(std::string(kDuckDBInterrupted));
    }
    return OkStatus();
  }

  // Splits the text with DuckDB's own parser. A text of no statements (only
  // blanks or comments) is accepted, but takes no arguments.
  Result<Split> Extract(const std::string &text, const std::vector<Value> &args) {
    duckdb_extracted_statements raw = nullptr;
    Split split;
    split.count = duckdb_extract_statements(conn_, text.c_str(), &raw);
    split.statements.reset(raw);
    if (split.count == 0) {
      if (const char *e = duckdb_extract_statements_error(split.statements.get()); e && *e) {
        return Error(e);
      }
      if (!args.empty()) {
        return ArgCountError(0, args.size());
      }
    }
    return split;
  }

  Result<std::unique_ptr<SqlDriverRows>> Query(std::string_view sql,
                                               const std::vector<Value> &args) override {
    return WithStatements<std::unique_ptr<SqlDriverRows>>(
        sql, args, [&](ExtractedPtr extracted, idx_t n) {
          return QueryStatements(std::move(extracted), n, args);
        });
  }

  Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &args) override {
    return WithStatements<SqlExecResult>(sql, args, [&](ExtractedPtr extracted, idx_t n) {
      return ExecStatements(std::move(extracted), n, args);
    });
  }

  // The checks, then the split into statements, which body runs. The split
  // and body both fall in the span in which an interrupt may reach DuckDB;
  // the checks come before it.
  template <class T, class Body>
  Result<T> WithStatements(std::string_view sql, const std::vector<Value> &args, Body body) {
    if (auto st = Admit(sql); !st.ok()) {
      return st.error();
    }
    std::string text(sql);
    Running running(*this);
    auto split = Extract(text, args);
    if (!split.ok()) {
      return split.error();
    }
    return body(std::move(split->statements), split->count);
  }

  Result<std::unique_ptr<SqlDriverRows>> QueryStatements(ExtractedPtr extracted, const idx_t n,
                                                         const std::vector<Value> &args) {
    if (n == 0) {
      return std::unique_ptr<SqlDriverRows>(std::make_unique<RowsImpl>(this));
    }
    if (n > 1) {
      return Error("query holds several statements");
    }
    auto prepared = Prepare(extracted.get(), 0);
    if (!prepared.ok()) {
      return AfterFailure(prepared.error());
    }
    if (auto st = Bind(prepared->get(), args); !st.ok()) {
      return st.error();
    }
    const duckdb_statement_type type = duckdb_prepared_statement_type(prepared->get());
    // What may change the transaction is followed by a probe (AfterSuccess),
    // which a streaming result would not survive; its rows are few anyway.
    const bool streaming = !ChangesTransaction(type);
    PendingPtr pending;
    auto result = Run(prepared->get(), streaming, pending);
    if (!result.ok()) {
      return AfterFailure(result.error());
    }
    AfterSuccess(type);

    duckdb_result *res = (*result)->get();
    const idx_t ncols = duckdb_column_count(res);
    std::vector<LogicalTypePtr> types;
    std::vector<duckdb_logical_type> rawTypes;
    std::vector<SqlColumn> columns;
    types.reserve(ncols);
    columns.reserve(ncols);
    for (idx_t i = 0; i < ncols; ++i) {
      types.emplace_back(duckdb_column_logical_type(res, i));
      rawTypes.push_back(types.back().get());
      SqlColumn col;
      if (const char *name = duckdb_column_name(res, i)) {
        col.name = name;
      }
      col.typeName = DuckDBTypeName(types.back().get());
      columns.push_back(std::move(col));
    }
    auto decoder = decoder_ ? decoder_(rawTypes) : NewScalarDecoder(rawTypes);
    if (!decoder.ok()) {
      return decoder.error();
    }
    return std::unique_ptr<SqlDriverRows>(std::make_unique<RowsImpl>(
        this, std::move(extracted), std::move(*prepared), std::move(pending), std::move(*result),
        std::move(types), std::move(columns), std::move(*decoder)));
  }

  Result<SqlExecResult> ExecStatements(ExtractedPtr extracted, const idx_t n,
                                       const std::vector<Value> &args) {
    if (n == 0) {
      SqlExecResult out;
      out.rowsAffected = 0;
      return out;
    }
    if (n > 1 && !args.empty()) {
      // Checked before anything runs: a count that only turns out wrong at
      // a later statement would leave the earlier ones done.
      return Error("arguments need a text of one statement");
    }
    std::int64_t affected = 0;
    for (idx_t i = 0; i < n; ++i) {
      if (interrupted()) {
        return AfterFailure(Error(std::string(kDuckDBInterrupted)));
      }
      auto prepared = Prepare(extracted.get(), i);
      if (!prepared.ok()) {
        return AfterFailure(prepared.error());
      }
      if (auto st = Bind(prepared->get(), i == 0 ? args : std::vector<Value>{}); !st.ok()) {
        return st.error();
      }
      const duckdb_statement_type type = duckdb_prepared_statement_type(prepared->get());
      // A query run for its effect streams, so that its rows are never held
      // in memory all at once.
      const bool streaming =
          type == DUCKDB_STATEMENT_TYPE_SELECT || type == DUCKDB_STATEMENT_TYPE_EXPLAIN;
      PendingPtr pending;
      auto result = Run(prepared->get(), streaming, pending);
      if (!result.ok()) {
        return AfterFailure(result.error());
      }
      duckdb_result *res = (*result)->get();
      if (streaming) {
        for (;;) {
          ChunkPtr chunk(duckdb_fetch_chunk(*res));
          if (!chunk) {
            break;
          }
        }
        if (const char *e = duckdb_result_error(res); e && *e) {
          Error err(e);
          (*result)->Reset();
          return AfterFailure(std::move(err));
        }
      } else if (duckdb_result_return_type(*res) == DUCKDB_RESULT_TYPE_CHANGED_ROWS) {
        affected += static_cast<std::int64_t>(duckdb_rows_changed(res));
      }
      (*result)->Reset();
      AfterSuccess(type);
    }
    SqlExecResult out;
    out.rowsAffected = affected;
    return out;
  }

  Status Begin(const SqlTxOptions &opts) override {
    if (opts.isolation != SqlIsolation::Default) {
      return Error("duckdb supports only its default (snapshot) isolation");
    }
    if (interrupted()) {
      return Error(std::string(kDuckDBInterrupted));
    }
    if (tx_ != TxState::None) {
      return Error("TransactionContext Error: cannot start a transaction within a transaction");
    }
    auto st = Simple(opts.readOnly ? "BEGIN TRANSACTION READ ONLY" : "BEGIN TRANSACTION");
    if (!st.ok()) {
      return st;
    }
    tx_ = TxState::Open;
    return OkStatus();
  }

  Status Commit() override {
    if (tx_ == TxState::Aborted) {
      (void)Simple("ROLLBACK");
      tx_ = (ProbeTx());
      return Error(std::string(kDuckDBCommitAborted));
    }
    Status st = Simple("COMMIT");
    if (st.ok()) {
      tx_ = (TxState::None);
    } else {
      tx_ = (ProbeTx());
    }
    return st;
  }

  Status Rollback() override {
    if (tx_ == TxState::None) {
      return OkStatus();
    }
    Status st = Simple("ROLLBACK");
    if (st.ok()) {
      tx_ = (TxState::None);
      return st;
    }
    // Already gone in the engine (a failed COMMIT ends it, say): nothing is
    // left to roll back.
    tx_ = (ProbeTx());
    return tx_ == TxState::None ? OkStatus() : st;
  }

  // DuckDB has no way to ask whether a connection is inside a transaction;
  // the state is followed instead: Begin, Commit and Rollback set it, a
  // transaction statement run as SQL and a failure inside a transaction are
  // followed by a probe (ProbeTx). An aborted transaction counts as not
  // open: its work is gone and only its end remains.
  Result<bool> InTransaction() override { return tx_ == TxState::Open; }

  void Interrupt() override {
    std::lock_guard<std::mutex> lk(mu_);
    interrupt_.store(true, std::memory_order_relaxed);
    if (running_) {
      duckdb_interrupt(conn_);
    }
  }

  void ClearInterrupt() override { interrupt_.store(false, std::memory_order_relaxed); }

  // A connection still inside an aborted transaction must not be handed to
  // another caller; closing it ends the transaction.
  bool Broken() const override { return broken_ || tx_ == TxState::Aborted; }

  bool interrupted() const { return interrupt_.load(std::memory_order_relaxed); }

  // Marks the span in which an interrupt may reach DuckDB. duckdb_interrupt
  // acts on whatever the connection runs next, so it is sent only inside a
  // call of this connection's current holder.
  class Running {
  public:
    explicit Running(ConnImpl &c) : c_(c) { c_.SetRunning(true); }
    ~Running() { c_.SetRunning(false); }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

  private:
    ConnImpl &c_;
  };

  // After a failed statement: when a transaction was open, find out whether
  // DuckDB aborted it.
  Error AfterFailure(Error err) {
    if (tx_ == TxState::Open || tx_ == TxState::Aborted) {
      SetRunning(false);
      tx_ = (ProbeTx());
    }
    return err;
  }

private:
  void SetRunning(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    running_ = on;
  }

  // BEGIN, COMMIT, ROLLBACK and ABORT all have the transaction type, and an
  // EXECUTE may run a prepared one.
  static bool ChangesTransaction(duckdb_statement_type type) {
    return type == DUCKDB_STATEMENT_TYPE_TRANSACTION || type == DUCKDB_STATEMENT_TYPE_EXECUTE;
  }

  void AfterSuccess(duckdb_statement_type type) {
    if (ChangesTransaction(type)) {
      SetRunning(false);
      tx_ = ProbeTx();
      SetRunning(true);
    }
  }

  // txid_current() answers the id of the transaction its query runs in: the
  // same for two queries inside an open transaction, a new one for each
  // query outside; an aborted transaction refuses every query. Any other
  // failure counts as aborted too, which retires the connection.
  TxState ProbeTx() {
    auto a = TxId();
    if (!a) {
      return TxState::Aborted;
    }
    auto b = TxId();
    if (!b) {
      return TxState::Aborted;
    }
    return *a == *b ? TxState::Open : TxState::None;
  }

  std::optional<std::uint64_t> TxId() {
    ResultHolder r;
    if (duckdb_query(conn_, "SELECT txid_current()", r.out()) != DuckDBSuccess) {
      NoteFatal(r.get());
      return std::nullopt;
    }
    ChunkPtr chunk(duckdb_fetch_chunk(*r.get()));
    if (!chunk || duckdb_data_chunk_get_size(chunk.get()) != 1) {
      return std::nullopt;
    }
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk.get(), 0);
    return static_cast<const std::uint64_t *>(duckdb_vector_get_data(v))[0];
  }

  void NoteFatal(duckdb_result *r) {
    const duckdb_error_type t = duckdb_result_error_type(r);
    if (t == DUCKDB_ERROR_FATAL || t == DUCKDB_ERROR_INTERNAL) {
      broken_ = true;
    }
  }

  // A statement of the connection's own, run whole: BEGIN, COMMIT, ROLLBACK.
  Status Simple(const char *sql) {
    ResultHolder r;
    if (duckdb_query(conn_, sql, r.out()) != DuckDBSuccess) {
      NoteFatal(r.get());
      return Error(Text(duckdb_result_error(r.get()), "DuckDB statement failed"));
    }
    return OkStatus();
  }

  Result<PreparedPtr> Prepare(duckdb_extracted_statements ex, idx_t i) {
    duckdb_prepared_statement raw = nullptr;
    const duckdb_state st = duckdb_prepare_extracted_statement(conn_, ex, i, &raw);
    PreparedPtr ps(raw);
    if (st != DuckDBSuccess) {
      return Error(Text(duckdb_prepare_error(ps.get()), "failed to prepare statement"));
    }
    return ps;
  }

  // Runs a prepared statement to the point where its result can be read,
  // one task at a time so that a cancel is noticed between tasks. A cancel
  // goes through DuckDB itself, which then ends the query as interrupted and
  // treats any open transaction as it treats every interruption.
  Result<std::unique_ptr<ResultHolder>> Run(duckdb_prepared_statement ps, bool streaming,
                                            PendingPtr &pending) {
    duckdb_pending_result rawPending = nullptr;
    const duckdb_state st = streaming ? duckdb_pending_prepared_streaming(ps, &rawPending)
                                      : duckdb_pending_prepared(ps, &rawPending);
    pending.reset(rawPending);
    if (st != DuckDBSuccess) {
      return Error(Text(duckdb_pending_error(pending.get()), "failed to start statement"));
    }
    bool sent = false;
    int idle = 0;
    duckdb_pending_state state;
    for (;;) {
      if (!sent && interrupted()) {
        duckdb_interrupt(conn_);
        sent = true;
      }
      state = duckdb_pending_execute_task(pending.get());
      if (duckdb_pending_execution_is_finished(state)) {
        break;
      }
      // No task to run: the workers are busy or waiting for I/O. Spin
      // briefly, then poll gently.
      if (state == DUCKDB_PENDING_NO_TASKS_AVAILABLE) {
        if (++idle < 64) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      } else {
        idle = 0;
      }
    }
    if (state == DUCKDB_PENDING_ERROR) {
      return Error(Text(duckdb_pending_error(pending.get()), std::string(kDuckDBInterrupted)));
    }
    auto result = std::make_unique<ResultHolder>();
    if (duckdb_execute_pending(pending.get(), result->out()) != DuckDBSuccess) {
      NoteFatal(result->get());
      return Error(Text(duckdb_result_error(result->get()), "DuckDB statement failed"));
    }
    return result;
  }

  Status Bind(duckdb_prepared_statement ps, const std::vector<Value> &args) {
    const idx_t want = duckdb_nparams(ps);
    if (want != args.size()) {
      return ArgCountError(want, args.size());
    }
    for (idx_t i = 0; i < want; ++i) {
      const Value &v = args[i];
      const idx_t at = i + 1;
      duckdb_state rc = DuckDBSuccess;
      switch (v.kind()) {
      case Value::Kind::Null:
        rc = duckdb_bind_null(ps, at);
        break;
      case Value::Kind::Bool:
        rc = duckdb_bind_boolean(ps, at, v.asBool());
        break;
      case Value::Kind::Int:
        rc = duckdb_bind_int64(ps, at, v.asInt());
        break;
      case Value::Kind::Uint:
        rc = duckdb_bind_uint64(ps, at, v.asUint());
        break;
      case Value::Kind::Float32:
        rc = duckdb_bind_float(ps, at, v.asFloat32());
        break;
      case Value::Kind::Float64:
        rc = duckdb_bind_double(ps, at, v.asFloat64());
        break;
      case Value::Kind::Text:
        rc = duckdb_bind_varchar_length(ps, at, v.asText().data(), v.asText().size());
        break;
      case Value::Kind::NumberText:
        rc = duckdb_bind_varchar_length(ps, at, v.asNumberText().text.data(),
                                        v.asNumberText().text.size());
        break;
      case Value::Kind::Bytes: {
        static const std::uint8_t kEmpty = 0;
        const auto &b = v.asBytes();
        rc = duckdb_bind_blob(ps, at, b.empty() ? &kEmpty : b.data(), b.size());
        break;
      }
      case Value::Kind::Time: {
        duckdb_timestamp ts;
        const std::int64_t s = v.asTime().unixSeconds;
        if (s > std::numeric_limits<std::int64_t>::max() / 1000000 ||
            s < std::numeric_limits<std::int64_t>::min() / 1000000) {
          return Error(fmt::format("argument {}: time out of range", at));
        }
        ts.micros = s * 1000000;
        rc = v.asTime().isZero ? duckdb_bind_null(ps, at) : duckdb_bind_timestamp(ps, at, ts);
        break;
      }
      default:
        return Error(fmt::format("argument {}: unsupported value type", at));
      }
      if (rc != DuckDBSuccess) {
        return Error(Text(duckdb_prepare_error(ps), fmt::format("argument {}: cannot bind", at)));
      }
    }
    return OkStatus();
  }

  const std::shared_ptr<Instance> instance_;
  duckdb_connection conn_;
  const DuckDBDecoderFactory decoder_;

  // Only the holder of the connection's turn touches these.
  TxState tx_ = TxState::None;
  bool broken_ = false;

  std::atomic<bool> interrupt_{false};
  std::mutex mu_;        // guards running_, and orders duckdb_interrupt with it
  bool running_ = false; // a call of this connection is inside DuckDB
};

bool RowsImpl::Next(Row &row) {
  if (!Advance()) {
    return false;
  }
  row.resize(columns_.size());
  if (Status st = decoder_->Read(pos_++, row); !st.ok()) {
    row.clear();
    Fail(st.error());
    return false;
  }
  return true;
}

bool RowsImpl::NextEncoded(EncodedRows &out) {
  if (!Advance()) {
    return false;
  }
  if (decoder_->CanEncode()) {
    if (Status st = decoder_->Encode(pos_++, out); !st.ok()) {
      Fail(st.error());
      return false;
    }
    return true;
  }
  scratch_.resize(columns_.size());
  if (Status st = decoder_->Read(pos_++, scratch_); !st.ok()) {
    scratch_.clear();
    Fail(st.error());
    return false;
  }
  out.BeginRow(scratch_.size());
  for (const Value &cell : scratch_) {
    out.Cell(cell);
  }
  return true;
}

bool RowsImpl::Advance() {
  if (done_) {
    return false;
  }
  while (pos_ >= size_) {
    chunk_.reset();
    if (conn_->interrupted()) {
      Fail(Error(std::string(kDuckDBInterrupted)));
      return false;
    }
    {
      ConnImpl::Running running(*conn_);
      chunk_.reset(duckdb_fetch_chunk(*result_->get()));
    }
    if (!chunk_) {
      const char *e = duckdb_result_error(result_->get());
      if (e != nullptr && *e != '\0') {
        Fail(Error(e));
      } else {
        done_ = true;
        Release();
      }
      return false;
    }
    size_ = duckdb_data_chunk_get_size(chunk_.get());
    pos_ = 0;
    if (size_ > 0) {
      decoder_->Begin(chunk_.get());
    }
  }
  return true;
}

void RowsImpl::Fail(Error err) {
  done_ = true;
  // The statement goes before the probe, which runs queries of its own.
  Release();
  err_ = conn_->AfterFailure(std::move(err));
}

} // namespace

} // namespace duckdb_detail

using duckdb_detail::Instance;

Result<std::shared_ptr<DuckDBDriver>> DuckDBDriver::Open(DuckDBOptions opts) {
  if (Status loaded = LoadDuckDB(); !loaded.ok()) {
    return loaded.error();
  }
  auto instance = duckdb_detail::AcquireInstance(opts);
  if (!instance.ok()) {
    return instance.error();
  }
  return std::make_shared<DuckDBDriver>(std::move(*instance), std::move(opts.decoder));
}

DuckDBDriver::DuckDBDriver(std::shared_ptr<Instance> instance, DuckDBDecoderFactory decoder)
    : instance_(std::move(instance)), decoder_(std::move(decoder)) {}

DuckDBDriver::~DuckDBDriver() = default;

Result<std::unique_ptr<SqlDriverConn>> DuckDBDriver::Open(const ContextPtr &ctx) {
  if (auto err = ctx->Err()) {
    return *err;
  }
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lk(mu_);
    instance = instance_;
  }
  if (!instance) {
    return Error(std::string(kSqlPoolClosed));
  }
  duckdb_connection conn = nullptr;
  if (duckdb_connect(instance->db(), &conn) != DuckDBSuccess) {
    return Error("failed to connect to the DuckDB database");
  }
  return std::unique_ptr<SqlDriverConn>(
      std::make_unique<duckdb_detail::ConnImpl>(std::move(instance), conn, decoder_));
}

Status DuckDBDriver::Close() {
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard<std::mutex> lk(mu_);
    instance.swap(instance_);
  }
  // The last reference closes the database here, outside the lock.
  instance.reset();
  return OkStatus();
}

bool DuckDBDriver::SharesInstanceWith(const DuckDBDriver &other) const {
  std::shared_ptr<Instance> a;
  std::shared_ptr<Instance> b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    a = instance_;
  }
  {
    std::lock_guard<std::mutex> lk(other.mu_);
    b = other.instance_;
  }
  return a && b && a->slot() == b->slot();
}

} // namespace vex
