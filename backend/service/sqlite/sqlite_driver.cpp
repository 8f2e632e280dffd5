#include "backend/service/sqlite/sqlite_driver.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "backend/platform/result_memory.h"
#include "backend/platform/utf8.h"

namespace vex {
namespace {

struct DbCloser {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The progress handler runs every this many virtual-machine steps; the
// interrupt check it makes is one atomic load.
constexpr int kProgressSteps = 1000;

bool IsMemoryPath(const std::string &path) { return path.empty() || path == ":memory:"; }

// True when nothing but blanks, comments and empty statements lies in
// [p, end), SQLite's own notion of what may follow the last statement.
bool OnlyBlanks(const char *p, const char *end) {
  while (p < end) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++p;
    } else if (c == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') {
        ++p;
      }
    } else if (c == '/' && p + 1 < end && p[1] == '*') {
      p += 2;
      while (p < end && !(*p == '*' && p + 1 < end && p[1] == '/')) {
        ++p;
      }
      p = p < end ? p + 2 : end;
    } else {
      return false;
    }
  }
  return true;
}

Error ArgCountError(int want, std::size_t got) {
  return Error(fmt::format("expected {} arguments, got {}", want, got));
}

Status CheckText(std::string_view sql) {
  // SQLite stops reading at a NUL byte and would silently skip the rest.
  if (sql.find('\0') != std::string_view::npos) {
    return Error("SQL text holds a NUL character");
  }
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error("SQL text is too long");
  }
  return OkStatus();
}

class SqliteConnImpl;

class SqliteRows final : public SqlDriverRows {
public:
  SqliteRows(SqliteConnImpl *conn, StmtPtr stmt);

  const std::vector<SqlColumn> &Columns() const override { return columns_; }
  bool Next(Row &row) override;
  std::optional<Error> Err() const override { return err_; }
  Status Close() override {
    stmt_.reset();
    done_ = true;
    return OkStatus();
  }

private:
  SqliteConnImpl *conn_;
  StmtPtr stmt_;
  std::vector<SqlColumn> columns_;
  std::optional<Error> err_;
  bool done_ = false;
  // The claim of the row last read on the memory bounds, held until the
  // next one: by then the caller has counted it.
  RowMemory memory_;
};

// Texts and blobs from this size up claim their bytes before they are
// copied, so that one huge cell fails before it is made; smaller ones are
// counted with their row.
constexpr int kClaimedCellBytes = 64 << 10;

class SqliteConnImpl final : public SqliteConn {
public:
  SqliteConnImpl(std::chrono::milliseconds busyTimeout, bool readOnly,
                 std::shared_ptr<const SqliteAuthorizer> authorizer)
      : busyTimeout_(busyTimeout), readOnly_(readOnly), authorizer_(std::move(authorizer)) {}

  Status Init(const SqliteOptions &opts) {
    if (opts.path.find('\0') != std::string::npos) {
      return Error("path holds a NUL character");
    }
    // Without the URI flag a name is a plain path; "./" keeps a relative
    // path that happens to begin with "file:" plain even where the library
    // was built to read URIs everywhere.
    std::string name = opts.path.rfind("file:", 0) == 0 ? "./" + opts.path : opts.path;
    // The pool hands a connection to one caller at a time and a cancel only
    // sets our own flag, so SQLite's per-call locking would buy nothing.
    const int flags =
        (opts.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_NOMUTEX;
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, opts.vfs);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
      return Error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    // sqlite3_interrupt is no help: a flag it sets while no statement runs is
    // cleared when the next one starts, so a cancel landing between two steps
    // would be lost. The progress handler reads our own flag instead.
    sqlite3_progress_handler(db_.get(), kProgressSteps, &SqliteConnImpl::OnProgress, this);
    sqlite3_busy_handler(db_.get(), &SqliteConnImpl::OnBusy, this);
    // The two-argument fts3_tokenizer() installs a tokenizer from a pointer
    // given as a blob, so any statement could make the process jump to an
    // address of its choosing. Neither read-only opening nor query_only
    // stops it; only this switch does. Extension loading goes off with it.
    if (sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) !=
            SQLITE_OK ||
        sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) !=
            SQLITE_OK) {
      return Error(ErrorKind::kEngine, sqlite3_errmsg(db_.get()),
                   std::to_string(sqlite3_extended_errcode(db_.get())));
    }
    if (readOnly_) {
      if (auto st = Simple("PRAGMA query_only = 1"); !st.ok()) {
        return st;
      }
    }
    if (authorizer_) {
      sqlite3_limit(db_.get(), SQLITE_LIMIT_ATTACHED, 0);
      if (sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
        return Error(sqlite3_errmsg(db_.get()));
      }
      sqlite3_set_authorizer(db_.get(), &SqliteConnImpl::OnAuthorize, this);
    }
    return OkStatus();
  }

  sqlite3 *handle() const override { return db_.get(); }

  Result<std::unique_ptr<SqlDriverRows>> Query(std::string_view sql,
                                               const std::vector<Value> &args) override {
    if (auto st = CheckText(sql); !st.ok()) {
      return st.error();
    }
    if (interrupted()) {
      return InterruptError();
    }
    const char *p = sql.data();
    const char *end = p + sql.size();
    StmtPtr stmt;
    while (p < end && !stmt) {
      sqlite3_stmt *raw = nullptr;
      const char *tail = nullptr;
      StartStatement();
      const int rc = sqlite3_prepare_v3(db_.get(), p, static_cast<int>(end - p), 0, &raw, &tail);
      stmt.reset(raw);
      if (rc != SQLITE_OK) {
        return ErrorFor(rc);
      }
      if (tail == p) {
        break;
      }
      p = tail;
    }
    if (!OnlyBlanks(p, end)) {
      return Error("query holds several statements");
    }
    if (!stmt) {
      if (!args.empty()) {
        return ArgCountError(0, args.size());
      }
      return std::unique_ptr<SqlDriverRows>(std::make_unique<SqliteRows>(this, nullptr));
    }
    if (auto st = Bind(stmt.get(), args); !st.ok()) {
      return st.error();
    }
    return std::unique_ptr<SqlDriverRows>(std::make_unique<SqliteRows>(this, std::move(stmt)));
  }

  Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &args) override {
    if (auto st = CheckText(sql); !st.ok()) {
      return st.error();
    }
    const char *p = sql.data();
    const char *end = p + sql.size();
    bool first = true;
    std::int64_t affected = 0;
    while (p < end) {
      if (interrupted()) {
        return InterruptError();
      }
      sqlite3_stmt *raw = nullptr;
      const char *tail = nullptr;
      StartStatement();
      const int rc = sqlite3_prepare_v3(db_.get(), p, static_cast<int>(end - p), 0, &raw, &tail);
      StmtPtr stmt(raw);
      if (rc != SQLITE_OK) {
        return ErrorFor(rc);
      }
      if (stmt && first && !args.empty() && !OnlyBlanks(tail, end)) {
        // Checked before anything runs: a count that only turns out wrong at
        // a later statement would leave the earlier ones done.
        return Error("arguments need a text of one statement");
      }
      if (stmt) {
        if (auto st = Bind(stmt.get(), first ? args : std::vector<Value>{}); !st.ok()) {
          return st.error();
        }
        first = false;
        auto n = StepAll(stmt.get());
        if (!n.ok()) {
          return n.error();
        }
        affected += *n;
      }
      if (tail == p) {
        break;
      }
      p = tail;
    }
    if (first && !args.empty()) {
      return ArgCountError(0, args.size());
    }
    SqlExecResult out;
    out.rowsAffected = affected;
    out.lastInsertId = sqlite3_last_insert_rowid(db_.get());
    return out;
  }

  Status Begin(const SqlTxOptions &opts) override {
    if (opts.isolation != SqlIsolation::Default && opts.isolation != SqlIsolation::Serializable) {
      return Error("sqlite supports only serializable transactions");
    }
    if (interrupted()) {
      return InterruptError();
    }
    if (auto st = Simple("BEGIN"); !st.ok()) {
      return st;
    }
    if (opts.readOnly && !readOnly_) {
      if (auto st = Simple("PRAGMA query_only = 1"); !st.ok()) {
        (void)Simple("ROLLBACK");
        return st;
      }
      txQueryOnly_ = true;
    }
    return OkStatus();
  }

  Status Commit() override {
    Status st = Simple("COMMIT");
    RestoreAfterTx();
    return st;
  }

  Status Rollback() override {
    Status st = sqlite3_get_autocommit(db_.get()) != 0 ? OkStatus() : Simple("ROLLBACK");
    RestoreAfterTx();
    return st;
  }

  Result<bool> InTransaction() override { return sqlite3_get_autocommit(db_.get()) == 0; }

  void Interrupt() override {
    interrupt_.store(true, std::memory_order_relaxed);
    { std::lock_guard<std::mutex> lk(wakeMu_); }
    wakeCv_.notify_all();
  }

  void ClearInterrupt() override { interrupt_.store(false, std::memory_order_relaxed); }

  bool Broken() const override { return false; }

  bool interrupted() const { return interrupt_.load(std::memory_order_relaxed); }

  Error InterruptError() const { return Error(sqlite3_errstr(SQLITE_INTERRUPT)); }

  // The error of a failed call. A lock wait given up for an interrupt ends
  // as SQLITE_BUSY; it is reported as the interruption it was.
  Error ErrorFor(int rc) const {
    if (interrupted() && (rc == SQLITE_BUSY || rc == SQLITE_INTERRUPT)) {
      return InterruptError();
    }
    // SQLite answers a refusal of the authorizer with a bare "not
    // authorized"; the policy's own text says what was refused. A refusal
    // always fails the statement, so one noted for it is the cause.
    if (!refusal_.empty()) {
      return Error(refusal_);
    }
    return Error(sqlite3_errmsg(db_.get()));
  }

  // Called before each statement of the caller is compiled.
  void StartStatement() { refusal_.clear(); }

private:
  static int OnProgress(void *self) {
    return static_cast<SqliteConnImpl *>(self)->interrupted() ? 1 : 0;
  }

  static int OnAuthorize(void *self, int action, const char *a, const char *b, const char *db,
                         const char *inner) {
    auto *c = static_cast<SqliteConnImpl *>(self);
    if (c->ownStatement_) {
      return SQLITE_OK;
    }
    auto text = [](const char *p) {
      return p != nullptr ? std::string_view(p) : std::string_view();
    };
    SqliteAuthorizer::Decision d =
        c->authorizer_->Check(action, text(a), text(b), text(db), text(inner));
    switch (d.verdict) {
    case SqliteAuthorizer::Verdict::kAllow:
      return SQLITE_OK;
    case SqliteAuthorizer::Verdict::kIgnore:
      return SQLITE_IGNORE;
    case SqliteAuthorizer::Verdict::kDeny:
      break;
    }
    if (c->refusal_.empty()) {
      c->refusal_ = std::move(d.refusal);
    }
    return SQLITE_DENY;
  }

  // The busy timeout, waited in the same steps as SQLite's own handler, but
  // woken by an interrupt.
  static int OnBusy(void *self, int count) {
    static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    constexpr int kSteps = static_cast<int>(sizeof(kDelays) / sizeof(kDelays[0]));
    auto *c = static_cast<SqliteConnImpl *>(self);
    const auto timeout = c->busyTimeout_.count();
    long long delay = 0;
    long long prior = 0;
    if (count < kSteps) {
      delay = kDelays[count];
      prior = kTotals[count];
    } else {
      delay = kDelays[kSteps - 1];
      prior = kTotals[kSteps - 1] + delay * static_cast<long long>(count - (kSteps - 1));
    }
    if (prior + delay > timeout) {
      delay = timeout - prior;
      if (delay <= 0) {
        return 0;
      }
    }
    std::unique_lock<std::mutex> lk(c->wakeMu_);
    const bool woken =
        c->wakeCv_.wait_for(lk, std::chrono::milliseconds(delay), [c] { return c->interrupted(); });
    return woken ? 0 : 1;
  }

  // The driver's own statements, which the authorizer never sees.
  Status Simple(const char *sql) {
    ownStatement_ = true;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    ownStatement_ = false;
    if (rc != SQLITE_OK) {
      return Error(sqlite3_errmsg(db_.get()));
    }
    return OkStatus();
  }

  void RestoreAfterTx() {
    if (txQueryOnly_ && sqlite3_get_autocommit(db_.get()) != 0) {
      (void)Simple("PRAGMA query_only = 0");
      txQueryOnly_ = false;
    }
  }

  Status Bind(sqlite3_stmt *stmt, const std::vector<Value> &args) {
    const int want = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(want) != args.size()) {
      return ArgCountError(want, args.size());
    }
    for (int i = 0; i < want; ++i) {
      const Value &v = args[static_cast<std::size_t>(i)];
      const int at = i + 1;
      int rc = SQLITE_OK;
      switch (v.kind()) {
      case Value::Kind::Null:
        rc = sqlite3_bind_null(stmt, at);
        break;
      case Value::Kind::Bool:
        rc = sqlite3_bind_int64(stmt, at, v.asBool() ? 1 : 0);
        break;
      case Value::Kind::Int:
        rc = sqlite3_bind_int64(stmt, at, v.asInt());
        break;
      case Value::Kind::Uint:
        if (v.asUint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Error(
              fmt::format("argument {}: {} does not fit a signed 64-bit integer", at, v.asUint()));
        }
        rc = sqlite3_bind_int64(stmt, at, static_cast<sqlite3_int64>(v.asUint()));
        break;
      case Value::Kind::Float32:
        rc = sqlite3_bind_double(stmt, at, v.asFloat32());
        break;
      case Value::Kind::Float64:
        rc = sqlite3_bind_double(stmt, at, v.asFloat64());
        break;
      case Value::Kind::Text:
        rc = sqlite3_bind_text64(stmt, at, v.asText().data(), v.asText().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Value::Kind::NumberText:
        rc = sqlite3_bind_text64(stmt, at, v.asNumberText().text.data(),
                                 v.asNumberText().text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Kind::Bytes: {
        // A null pointer would bind NULL; an empty blob is still a blob.
        static const char kEmpty = 0;
        const auto &b = v.asBytes();
        const void *data = b.empty() ? static_cast<const void *>(&kEmpty) : b.data();
        rc = sqlite3_bind_blob64(stmt, at, data, b.size(), SQLITE_TRANSIENT);
        break;
      }
      default:
        return Error(fmt::format("argument {}: unsupported value type", at));
      }
      if (rc != SQLITE_OK) {
        return Error(sqlite3_errmsg(db_.get()));
      }
    }
    return OkStatus();
  }

  // Runs a statement to its end and answers the rows it changed. The change
  // counter keeps the count of the last INSERT, UPDATE or DELETE across other
  // statements, so it is read only when the total moved: DDL reports 0, not
  // the count of whatever ran before it.
  Result<std::int64_t> StepAll(sqlite3_stmt *stmt) {
    const auto before = sqlite3_total_changes64(db_.get());
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        continue;
      }
      if (rc == SQLITE_DONE) {
        break;
      }
      return ErrorFor(rc);
    }
    if (sqlite3_total_changes64(db_.get()) == before) {
      return std::int64_t{0};
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
  }

  DbPtr db_;
  const std::chrono::milliseconds busyTimeout_;
  const bool readOnly_;
  bool txQueryOnly_ = false;
  const std::shared_ptr<const SqliteAuthorizer> authorizer_;
  // Set while the driver runs a statement of its own.
  bool ownStatement_ = false;
  // The first refusal of the statement being compiled.
  std::string refusal_;

  std::atomic<bool> interrupt_{false};
  std::mutex wakeMu_; // pairs with wakeCv_, which wakes a lock wait on interrupt
  std::condition_variable wakeCv_;
};

SqliteRows::SqliteRows(SqliteConnImpl *conn, StmtPtr stmt) : conn_(conn), stmt_(std::move(stmt)) {
  if (!stmt_) {
    done_ = true;
    return;
  }
  const int n = sqlite3_column_count(stmt_.get());
  columns_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    SqlColumn c;
    if (const char *name = sqlite3_column_name(stmt_.get(), i)) {
      c.name = name;
    }
    if (const char *decl = sqlite3_column_decltype(stmt_.get(), i)) {
      c.typeName = decl;
    }
    columns_.push_back(std::move(c));
  }
}

bool SqliteRows::Next(Row &row) {
  if (done_) {
    return false;
  }
  if (conn_->interrupted()) {
    err_ = conn_->InterruptError();
    done_ = true;
    return false;
  }
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  if (rc != SQLITE_ROW) {
    err_ = conn_->ErrorFor(rc);
    done_ = true;
    return false;
  }
  sqlite3_stmt *s = stmt_.get();
  const int n = static_cast<int>(columns_.size());
  memory_.Reset();
  row.resize(columns_.size());
  for (int i = 0; i < n; ++i) {
    Value &cell = row[static_cast<std::size_t>(i)];
    const int type = sqlite3_column_type(s, i);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      // The size of the copy to be made: a text's UTF-8 bytes, a blob's own.
      const int bytes = sqlite3_column_bytes(s, i);
      if (bytes >= kClaimedCellBytes && !memory_.Claim(static_cast<std::uint64_t>(bytes)).ok()) {
        err_ = memory_.failure();
        done_ = true;
        row.clear();
        return false;
      }
    }
    switch (type) {
    case SQLITE_INTEGER:
      cell = Value(static_cast<long long>(sqlite3_column_int64(s, i)));
      break;
    case SQLITE_FLOAT:
      cell = Value(sqlite3_column_double(s, i));
      break;
    case SQLITE_TEXT: {
      const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
      const int len = sqlite3_column_bytes(s, i);
      std::string_view text(p != nullptr ? p : "", static_cast<std::size_t>(len));
      // SQLite stores whatever bytes it was given as TEXT. Ill-formed ones
      // leave as bytes: as text they would reach the host with U+FFFD in
      // place of the bytes the database holds.
      if (IsValidUTF8(text)) {
        cell = Value(std::string(text));
      } else {
        const auto *b = reinterpret_cast<const std::uint8_t *>(text.data());
        cell = Value(Bytes(b, b + text.size()));
      }
      break;
    }
    case SQLITE_BLOB: {
      const auto *p = static_cast<const std::uint8_t *>(sqlite3_column_blob(s, i));
      const int len = sqlite3_column_bytes(s, i);
      cell = p != nullptr ? Value(Bytes(p, p + len)) : Value(Bytes{});
      break;
    }
    default:
      cell = Value();
      break;
    }
  }
  return true;
}

} // namespace

bool SqliteDriver::SingleConnection() const { return IsMemoryPath(opts_.path); }

Result<std::unique_ptr<SqlDriverConn>> SqliteDriver::Open(const ContextPtr &ctx) {
  if (auto err = ctx->Err()) {
    return *err;
  }
  auto conn = std::make_unique<SqliteConnImpl>(opts_.busyTimeout, opts_.readOnly, opts_.authorizer);
  if (auto st = conn->Init(opts_); !st.ok()) {
    return st.error();
  }
  return std::unique_ptr<SqlDriverConn>(std::move(conn));
}

} // namespace vex
