#include "backend/service/duckdb/duckdb_driver.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "backend/platform/sql/sql_pool.h"
// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_detail {
namespace {

struct PreparedDeleter {
  void operator()(_duckdb_prepared_statement *p) const { duckdb_destroy_prepare(&p); }
};
struct ExtractedDeleter {
  void operator()(_duckdb_extracted_statements *p) const { duckdb_destroy_extracted(&p); }
};
struct PendingDeleter {
  void operator()(_duckdb_pending_result *p) const { duckdb_destroy_pending(&p); }
};
struct ChunkDeleter {
  void operator()(_duckdb_data_chunk *p) const { duckdb_destroy_data_chunk(&p); }
};
struct LogicalTypeDeleter {
  void operator()(_duckdb_logical_type *p) const { duckdb_destroy_logical_type(&p); }
};
struct ConfigDeleter {
  void operator()(_duckdb_config *p) const { duckdb_destroy_config(&p); }
};
struct DuckFree {
  void operator()(char *p) const { duckdb_free(p); }
};

using PreparedPtr = std::unique_ptr<_duckdb_prepared_statement, PreparedDeleter>;
using ExtractedPtr = std::unique_ptr<_duckdb_extracted_statements, ExtractedDeleter>;
using PendingPtr = std::unique_ptr<_duckdb_pending_result, PendingDeleter>;
using ChunkPtr = std::unique_ptr<_duckdb_data_chunk, ChunkDeleter>;
using LogicalTypePtr = std::unique_ptr<_duckdb_logical_type, LogicalTypeDeleter>;
using ConfigPtr = std::unique_ptr<_duckdb_config, ConfigDeleter>;
using DuckString = std::unique_ptr<char, DuckFree>;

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

bool IsMemoryPath(const std::string &path) {
  return path.empty() || path == ":memory:" || path.rfind(":memory:", 0) == 0;
}

std::string CacheKey(const std::string &path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) {
    return path;
  }
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal().string() : canon.string();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Query-string decoding: "+" is a blank and %XX a byte.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      const int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error(fmt::format("invalid escape in DuckDB connection string: {}", s));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace

// The opening and closing of one database file, serialised by mu: an open
// that arrives while the last user's close is still running waits for it,
// so two instances never have the file at once.
struct Slot {
  std::mutex mu; // guards db and refs
  duckdb_database db = nullptr;
  int refs = 0;
};

namespace {

class InstanceCache {
public:
  static InstanceCache &Get() {
    static InstanceCache *cache = new InstanceCache();
    return *cache;
  }

  std::shared_ptr<Slot> SlotFor(const std::string &key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto &slot = slots_[key];
    if (!slot) {
      slot = std::make_shared<Slot>();
    }
    return slot;
  }

  // Forgets the file's slot when nobody else holds it; a caller that took the
  // slot just before keeps it and opens the file anew.
  void Forget(const std::string &key, const std::shared_ptr<Slot> &slot) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end() && it->second == slot && slot.use_count() == 2) {
      slots_.erase(it);
    }
  }

private:
  std::mutex mu_; // guards slots_
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

} // namespace

// One reference to an open database: the driver holds one, and each of its
// connections shares it, so the database outlives every connection on it.
class Instance {
public:
  Instance(std::string key, std::shared_ptr<Slot> slot, duckdb_database db)
      : key_(std::move(key)), slot_(std::move(slot)), db_(db) {}
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;
  ~Instance() {
    {
      std::lock_guard<std::mutex> lk(slot_->mu);
      if (--slot_->refs == 0) {
        duckdb_close(&slot_->db);
        slot_->db = nullptr;
      }
    }
    if (!key_.empty()) {
      InstanceCache::Get().Forget(key_, slot_);
    }
  }

  duckdb_database db() const { return db_; }
  const Slot *slot() const { return slot_.get(); }

private:
  const std::string key_; // empty for a database in memory
  const std::shared_ptr<Slot> slot_;
  const duckdb_database db_;
};

namespace {

Result<duckdb_database> OpenDatabase(const DuckDBOptions &opts) {
  duckdb_config raw = nullptr;
  if (duckdb_create_config(&raw) != DuckDBSuccess) {
    return Error("failed to create DuckDB configuration");
  }
  ConfigPtr config(raw);
  for (const auto &[key, value] : opts.settings) {
    if (duckdb_set_config(config.get(), key.c_str(), value.c_str()) != DuckDBSuccess) {
      return Error(fmt::format("invalid DuckDB setting {}={}", key, value));
    }
  }
  duckdb_database db = nullptr;
  char *err = nullptr;
  const char *path = opts.path.empty() ? nullptr : opts.path.c_str();
  if (duckdb_open_ext(path, &db, config.get(), &err) != DuckDBSuccess) {
    DuckString owned(err);
    return Error(Text(err, "failed to open DuckDB database"));
  }
  DuckString owned(err);
  return db;
}

Result<std::shared_ptr<Instance>> AcquireInstance(const DuckDBOptions &opts) {
  if (opts.path.find('\0') != std::string::npos) {
    return Error("path holds a NUL character");
  }
  std::string key;
  std::shared_ptr<Slot> slot;
  if (IsMemoryPath(opts.path)) {
    slot = std::make_shared<Slot>();
  } else {
    key = CacheKey(opts.path);
    slot = InstanceCache::Get().SlotFor(key);
  }
  duckdb_database db = nullptr;
  std::optional<Error> failure;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (slot->db == nullptr) {
      auto opened = OpenDatabase(opts);
      if (opened.ok()) {
        slot->db = *opened;
      } else {
        failure = opened.error();
      }
    }
    if (slot->db != nullptr) {
      ++slot->refs;
      db = slot->db;
    }
  }
  if (db == nullptr) {
    if (!key.empty()) {
      InstanceCache::Get().Forget(key, slot);
    }
    return *failure;
  }
  return std::make_shared<Instance>(std::move(key), std::move(slot), db);
}

// The driver's own decoder: the scalar types whose cells need no rendering.
class ScalarDecoder final : public DuckDBRowDecoder {
public:
  static Result<std::unique_ptr<DuckDBRowDecoder>>
  Make(const std::vector<duckdb_logical_type> &types) {
    auto d = std::make_unique<ScalarDecoder>();
    for (duckdb_logical_type t : types) {
      const duckdb_type id = duckdb_get_type_id(t);
      switch (id) {
      case DUCKDB_TYPE_BOOLEAN:
      case DUCKDB_TYPE_TINYINT:
      case DUCKDB_TYPE_SMALLINT:
      case DUCKDB_TYPE_INTEGER:
      case DUCKDB_TYPE_BIGINT:
      case DUCKDB_TYPE_UTINYINT:
      case DUCKDB_TYPE_USMALLINT:
      case DUCKDB_TYPE_UINTEGER:
      case DUCKDB_TYPE_UBIGINT:
      case DUCKDB_TYPE_FLOAT:
      case DUCKDB_TYPE_DOUBLE:
      case DUCKDB_TYPE_VARCHAR:
      case DUCKDB_TYPE_BLOB:
      case DUCKDB_TYPE_SQLNULL:
        break;
      default:
        return Error(fmt::format("unsupported DuckDB column type {}", DuckDBTypeName(t)));
      }
      d->cols_.push_back({id, nullptr, nullptr});
    }
    return std::unique_ptr<DuckDBRowDecoder>(std::move(d));
  }

  void Begin(duckdb_data_chunk chunk) override {
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      duckdb_vector v = duckdb_data_chunk_get_vector(chunk, i);
      cols_[i].data = duckdb_vector_get_data(v);
      cols_[i].validity = duckdb_vector_get_validity(v);
    }
  }

  void Read(idx_t i, Row &row) override {
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      const Col &col = cols_[c];
      Value &cell = row[c];
      if (col.type == DUCKDB_TYPE_SQLNULL ||
          (col.validity != nullptr && !duckdb_validity_row_is_valid(col.validity, i))) {
        cell = Value();
        continue;
      }
      switch (col.type) {
      case DUCKDB_TYPE_BOOLEAN:
        cell = Value(static_cast<const bool *>(col.data)[i]);
        break;
      case DUCKDB_TYPE_TINYINT:
        cell = Value(static_cast<int>(static_cast<const int8_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_SMALLINT:
        cell = Value(static_cast<int>(static_cast<const int16_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_INTEGER:
        cell = Value(static_cast<int>(static_cast<const int32_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_BIGINT:
        cell = Value(static_cast<long long>(static_cast<const int64_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_UTINYINT:
        cell = Value(static_cast<int>(static_cast<const uint8_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_USMALLINT:
        cell = Value(static_cast<int>(static_cast<const uint16_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_UINTEGER:
        cell = Value(static_cast<long long>(static_cast<const uint32_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_UBIGINT:
        cell = Value(static_cast<unsigned long long>(static_cast<const uint64_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_FLOAT:
        cell = Value(static_cast<const float *>(col.data)[i]);
        break;
      case DUCKDB_TYPE_DOUBLE:
        cell = Value(static_cast<const double *>(col.data)[i]);
        break;
      case DUCKDB_TYPE_VARCHAR:
      case DUCKDB_TYPE_BLOB: {
        auto *s = static_cast<duckdb_string_t *>(col.data) + i;
        const char *p = duckdb_string_t_data(s);
        const uint32_t n = duckdb_string_t_length(*s);
        if (col.type == DUCKDB_TYPE_VARCHAR) {
          cell = Value(std::string(p, n));
        } else {
          const auto *b = reinterpret_cast<const std::uint8_t *>(p);
          cell = Value(Bytes(b, b + n));
        }
        break;
      }
      default:
        cell = Value();
        break;
      }
    }
  }

private:
  struct Col {
    duckdb_type type;
    void *data;
    uint64_t *validity;
  };
  std::vector<Col> cols_;
};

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

  ConnImpl *conn_;
  ExtractedPtr extracted_;
  PreparedPtr prepared_;
  PendingPtr pending_;
  std::unique_ptr<ResultHolder> result_;
  std::vector<LogicalTypePtr> types_;
  std::vector<SqlColumn> columns_;
  std::unique_ptr<DuckDBRowDecoder> decoder_;
  ChunkPtr chunk_;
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
    if (auto st = Admit(sql); !st.ok()) {
      return st.error();
    }
    std::string text(sql);
    Running running(*this);
    auto split = Extract(text, args);
    if (!split.ok()) {
      return split.error();
    }
    ExtractedPtr extracted = std::move(split->statements);
    const idx_t n = split->count;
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
    auto decoder = decoder_ ? decoder_(rawTypes) : ScalarDecoder::Make(rawTypes);
    if (!decoder.ok()) {
      return decoder.error();
    }
    return std::unique_ptr<SqlDriverRows>(std::make_unique<RowsImpl>(
        this, std::move(extracted), std::move(*prepared), std::move(pending), std::move(*result),
        std::move(types), std::move(columns), std::move(*decoder)));
  }

  Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &args) override {
    if (auto st = Admit(sql); !st.ok()) {
      return st.error();
    }
    std::string text(sql);
    Running running(*this);
    auto split = Extract(text, args);
    if (!split.ok()) {
      return split.error();
    }
    ExtractedPtr extracted = std::move(split->statements);
    const idx_t n = split->count;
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
  row.resize(columns_.size());
  decoder_->Read(pos_++, row);
  return true;
}

void RowsImpl::Fail(Error err) {
  done_ = true;
  // The statement goes before the probe, which runs queries of its own.
  Release();
  err_ = conn_->AfterFailure(std::move(err));
}

} // namespace

namespace {

void AppendTypeName(std::string &out, duckdb_logical_type t);

void AppendQuoted(std::string &out, const char *name) {
  out.push_back('"');
  for (const char *p = name; p != nullptr && *p != '\0'; ++p) {
    if (*p == '"') {
      out.push_back('"');
    }
    out.push_back(*p);
  }
  out.push_back('"');
}

void AppendFields(std::string &out, duckdb_logical_type t, bool isUnion) {
  const idx_t n = isUnion ? duckdb_union_type_member_count(t) : duckdb_struct_type_child_count(t);
  for (idx_t i = 0; i < n; ++i) {
    if (i > 0) {
      out += ", ";
    }
    DuckString name(isUnion ? duckdb_union_type_member_name(t, i)
                            : duckdb_struct_type_child_name(t, i));
    LogicalTypePtr child(isUnion ? duckdb_union_type_member_type(t, i)
                                 : duckdb_struct_type_child_type(t, i));
    AppendQuoted(out, name.get());
    out.push_back(' ');
    AppendTypeName(out, child.get());
  }
}

void AppendTypeName(std::string &out, duckdb_logical_type t) {
  const duckdb_type id = duckdb_get_type_id(t);
  switch (id) {
  case DUCKDB_TYPE_BOOLEAN:
    out += "BOOLEAN";
    return;
  case DUCKDB_TYPE_TINYINT:
    out += "TINYINT";
    return;
  case DUCKDB_TYPE_SMALLINT:
    out += "SMALLINT";
    return;
  case DUCKDB_TYPE_INTEGER:
    out += "INTEGER";
    return;
  case DUCKDB_TYPE_BIGINT:
    out += "BIGINT";
    return;
  case DUCKDB_TYPE_UTINYINT:
    out += "UTINYINT";
    return;
  case DUCKDB_TYPE_USMALLINT:
    out += "USMALLINT";
    return;
  case DUCKDB_TYPE_UINTEGER:
    out += "UINTEGER";
    return;
  case DUCKDB_TYPE_UBIGINT:
    out += "UBIGINT";
    return;
  case DUCKDB_TYPE_HUGEINT:
    out += "HUGEINT";
    return;
  case DUCKDB_TYPE_UHUGEINT:
    out += "UHUGEINT";
    return;
  case DUCKDB_TYPE_BIGNUM:
    out += "BIGNUM";
    return;
  case DUCKDB_TYPE_FLOAT:
    out += "FLOAT";
    return;
  case DUCKDB_TYPE_DOUBLE:
    out += "DOUBLE";
    return;
  case DUCKDB_TYPE_VARCHAR: {
    DuckString alias(duckdb_logical_type_get_alias(t));
    out += alias && std::strcmp(alias.get(), "JSON") == 0 ? "JSON" : "VARCHAR";
    return;
  }
  case DUCKDB_TYPE_BLOB:
    out += "BLOB";
    return;
  case DUCKDB_TYPE_BIT:
    out += "BIT";
    return;
  case DUCKDB_TYPE_UUID:
    out += "UUID";
    return;
  case DUCKDB_TYPE_DATE:
    out += "DATE";
    return;
  case DUCKDB_TYPE_TIME:
    out += "TIME";
    return;
  case DUCKDB_TYPE_TIME_NS:
    out += "TIME_NS";
    return;
  case DUCKDB_TYPE_TIME_TZ:
    out += "TIMETZ";
    return;
  case DUCKDB_TYPE_TIMESTAMP:
    out += "TIMESTAMP";
    return;
  case DUCKDB_TYPE_TIMESTAMP_S:
    out += "TIMESTAMP_S";
    return;
  case DUCKDB_TYPE_TIMESTAMP_MS:
    out += "TIMESTAMP_MS";
    return;
  case DUCKDB_TYPE_TIMESTAMP_NS:
    out += "TIMESTAMP_NS";
    return;
  case DUCKDB_TYPE_TIMESTAMP_TZ:
    out += "TIMESTAMPTZ";
    return;
  case DUCKDB_TYPE_INTERVAL:
    out += "INTERVAL";
    return;
  case DUCKDB_TYPE_SQLNULL:
    out += "SQLNULL";
    return;
  case DUCKDB_TYPE_ENUM:
    out += "ENUM";
    return;
  case DUCKDB_TYPE_DECIMAL:
    out += fmt::format("DECIMAL({},{})", duckdb_decimal_width(t), duckdb_decimal_scale(t));
    return;
  case DUCKDB_TYPE_LIST: {
    LogicalTypePtr child(duckdb_list_type_child_type(t));
    AppendTypeName(out, child.get());
    out += "[]";
    return;
  }
  case DUCKDB_TYPE_ARRAY: {
    LogicalTypePtr child(duckdb_array_type_child_type(t));
    AppendTypeName(out, child.get());
    out += fmt::format("[{}]", duckdb_array_type_array_size(t));
    return;
  }
  case DUCKDB_TYPE_MAP: {
    LogicalTypePtr key(duckdb_map_type_key_type(t));
    LogicalTypePtr value(duckdb_map_type_value_type(t));
    out += "MAP(";
    AppendTypeName(out, key.get());
    out += ", ";
    AppendTypeName(out, value.get());
    out += ")";
    return;
  }
  case DUCKDB_TYPE_STRUCT:
    out += "STRUCT(";
    AppendFields(out, t, false);
    out += ")";
    return;
  case DUCKDB_TYPE_UNION:
    out += "UNION(";
    AppendFields(out, t, true);
    out += ")";
    return;
  default:
    if (id == kDuckDBTypeGeometry) {
      out += "GEOMETRY";
    } else if (id == kDuckDBTypeVariant) {
      out += "VARIANT";
    } else if (id == DUCKDB_TYPE_ANY) {
      out += "ANY";
    } else {
      out += "INVALID";
    }
    return;
  }
}

} // namespace
} // namespace duckdb_detail

using duckdb_detail::Instance;

std::string DuckDBTypeName(duckdb_logical_type type) {
  std::string out;
  duckdb_detail::AppendTypeName(out, type);
  return out;
}

Result<DuckDBOptions> ParseDuckDBConnectionString(std::string_view text) {
  DuckDBOptions opts;
  const auto q = text.find('?');
  opts.path = std::string(text.substr(0, q));
  if (q == std::string_view::npos) {
    return opts;
  }
  std::string_view rest = text.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    const auto eq = piece.find('=');
    auto key = duckdb_detail::Unescape(piece.substr(0, eq));
    if (!key.ok()) {
      return key.error();
    }
    auto value = duckdb_detail::Unescape(eq == std::string_view::npos ? std::string_view()
                                                                      : piece.substr(eq + 1));
    if (!value.ok()) {
      return value.error();
    }
    if (key->empty()) {
      return Error(fmt::format("invalid setting in DuckDB connection string: {}", piece));
    }
    opts.settings.emplace_back(std::move(*key), std::move(*value));
  }
  return opts;
}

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
