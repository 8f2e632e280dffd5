#include "backend/service/mysql/mysql_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/result_memory.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"
#include "backend/service/answer_texts.h"
#include "backend/service/result_rows.h"
#include "backend/service/sql_text.h"
#include "backend/service/tls_config.h"
#include "backend/service/twin_limits.h"
#include "backend/service/twin_uuid.h"

namespace vex {

struct MySQLTwinSlots {
  std::mutex mu; // guards free
  std::condition_variable cv;
  int free = twin_limits::kPoolSize - 1;
};

namespace {

constexpr char kReadOnlySession[] = "SET SESSION TRANSACTION READ ONLY";

// A twin runs one statement less at once than its pool holds connections:
// the last one stays free for the KILL QUERY that stops a cancelled
// statement, and for the schema tree. A statement beyond that waits for a
// slot under its own context.
class TwinSlot {
public:
  static Result<TwinSlot> Take(const ContextPtr &ctx, const std::shared_ptr<MySQLTwinSlots> &s) {
    // Declared before the lock: Stop may wait for the callback, which takes
    // the mutex.
    AfterDoneHandle wake = ctx->AfterDone([s] {
      { std::lock_guard<std::mutex> lk(s->mu); }
      s->cv.notify_all();
    });
    bool taken = false;
    {
      std::unique_lock<std::mutex> lk(s->mu);
      s->cv.wait(lk, [&] { return s->free > 0 || ctx->Done(); });
      if (s->free > 0 && !ctx->Done()) {
        --s->free;
        taken = true;
      }
    }
    wake.Stop();
    if (!taken) {
      return ctx->Err().value_or(Error("context ended"));
    }
    return TwinSlot(s);
  }

  TwinSlot(TwinSlot &&other) noexcept : s_(std::move(other.s_)) {}
  TwinSlot(const TwinSlot &) = delete;
  TwinSlot &operator=(const TwinSlot &) = delete;
  TwinSlot &operator=(TwinSlot &&) = delete;
  ~TwinSlot() {
    if (!s_) {
      return;
    }
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      ++s_->free;
    }
    s_->cv.notify_one();
  }

private:
  explicit TwinSlot(std::shared_ptr<MySQLTwinSlots> s) : s_(std::move(s)) {}
  std::shared_ptr<MySQLTwinSlots> s_;
};

static_assert(twin_limits::kPoolSize >= 2);

// ---------------------------------------------------------- connecting

// What a session must be before it serves a statement.
enum class SessionKind {
  kWritable,
  kReadOnly, // a read-only manager
  kTwin,     // an AI twin: read-only, under the twin's bounds
};

std::atomic<std::int64_t> twinStatementMillis{twin_limits::kStatementTimeout.count()};

// The server's own limit on one statement's run time: MariaDB's
// max_statement_time (seconds) or MySQL's max_execution_time (milliseconds).
std::string twinTimeLimit(const MySQLConn &c) {
  const std::int64_t ms = twinStatementMillis.load();
  if (c.ServerVersion().find("MariaDB") != std::string::npos) {
    return fmt::format("SET SESSION max_statement_time = {}.{:03}", ms / 1000, ms % 1000);
  }
  return fmt::format("SET SESSION max_execution_time = {}", ms);
}

// Puts a fresh or reset session into the read-only state, and a twin's also
// under its time limit. The agent cannot change either: a twin runs no SET
// and no statement of its own that could, and its session is reset and set
// up again after every statement.
Status setUpSession(SqlDriverConn &c, SessionKind kind) {
  if (auto r = c.Exec(kReadOnlySession, {}); !r.ok()) {
    return r.error();
  }
  if (kind != SessionKind::kTwin) {
    return OkStatus();
  }
  auto *my = dynamic_cast<MySQLConn *>(&c);
  if (my == nullptr) {
    return Error("not a MySQL connection");
  }
  if (auto r = c.Exec(twinTimeLimit(*my), {}); !r.ok()) {
    return r.error();
  }
  return OkStatus();
}

// Opens every connection of a read-only manager's pool in a read-only
// session, so that even a statement that passes for a query cannot change a
// table outside the read-only transaction each query also runs in.
class readOnlySessionDriver final : public SqlDriver {
public:
  readOnlySessionDriver(std::shared_ptr<SqlDriver> inner, SessionKind kind)
      : inner_(std::move(inner)), kind_(kind) {}

  std::string_view Name() const override { return inner_->Name(); }
  bool SingleConnection() const override { return inner_->SingleConnection(); }
  Status Close() override { return inner_->Close(); }

  Result<std::unique_ptr<SqlDriverConn>> Open(const ContextPtr &ctx) override {
    auto conn = inner_->Open(ctx);
    if (!conn.ok()) {
      return conn.error();
    }
    if (Status st = setUpSession(**conn, kind_); !st.ok()) {
      return Error::Wrap("failed to start read-only session: ", st.error());
    }
    return conn;
  }

private:
  const std::shared_ptr<SqlDriver> inner_;
  const SessionKind kind_;
};

Result<std::shared_ptr<SqlPool>> openMySQL(MySQLOptions opts, SessionKind kind) {
  std::shared_ptr<SqlDriver> driver = std::make_shared<MySQLDriver>(std::move(opts));
  if (kind == SessionKind::kWritable) {
    return SqlPool::Open(std::move(driver));
  }
  driver = std::make_shared<readOnlySessionDriver>(std::move(driver), kind);
  if (kind == SessionKind::kTwin) {
    // A twin never holds more server connections than this, the one that
    // sends a KILL QUERY included (see MySQLTwinSlots).
    return SqlPool::Open(std::move(driver), SqlPoolOptions{.maxOpen = twin_limits::kPoolSize,
                                                           .maxIdle = twin_limits::kPoolSize});
  }
  return SqlPool::Open(std::move(driver));
}

// Opens a pool and pings it with no deadline; a failed ping closes it.
Result<std::shared_ptr<SqlPool>> connectOne(MySQLOptions opts, SessionKind kind) {
  auto pool = openMySQL(std::move(opts), kind);
  if (!pool.ok()) {
    return pool.error();
  }
  if (Status st = (*pool)->Ping(Context::Background()); !st.ok()) {
    (void)(*pool)->Close();
    return st.error();
  }
  return pool;
}

// With an alternate, that one first and then the base; when both fail, the
// alternate's error, which tells of the settings the user asked for.
Result<std::shared_ptr<SqlPool>> connectMySQL(const MySQLOptions &base,
                                              const std::optional<MySQLOptions> &alternate,
                                              SessionKind kind) {
  if (!alternate) {
    return connectOne(base, kind);
  }
  auto first = connectOne(*alternate, kind);
  if (first.ok()) {
    return first;
  }
  auto second = connectOne(base, kind);
  if (second.ok()) {
    return second;
  }
  return first.error();
}

// The client pair of the alternate: only when both paths are given and the
// two files load as a pair; otherwise none, and no error.
std::optional<std::pair<std::string, std::string>> mysqlClientCertTLS(const SSLConfig &ssl) {
  if (ssl.clientCertPath.empty() || ssl.clientKeyPath.empty()) {
    return std::nullopt;
  }
  if (!loadClientKeyPair(ssl.clientCertPath, ssl.clientKeyPath).ok()) {
    return std::nullopt;
  }
  return std::make_pair(ssl.clientCertPath, ssl.clientKeyPath);
}

// ------------------------------------------------------------- values

enum class CellRule { kAsIs, kBits, kHex, kUTF8OrBytes };

CellRule ruleFor(const ColumnMetadata &c) {
  const std::string &kind = c.columnType;
  if (kind == kColumnTypeDate || kind == kColumnTypeTime || kind == kColumnTypeDatetime ||
      kind == kColumnTypeJSON || kind == kColumnTypeInteger) {
    return CellRule::kAsIs;
  }
  if (kind == kColumnTypeBinary && AsciiUpper(c.sqlTypeName) == "BIT") {
    return CellRule::kBits;
  }
  if (kind == kColumnTypeGeometry) {
    return CellRule::kHex;
  }
  return CellRule::kUTF8OrBytes;
}

std::vector<CellRule> rulesFor(const std::vector<ColumnMetadata> &columns) {
  std::vector<CellRule> rules;
  rules.reserve(columns.size());
  for (const ColumnMetadata &c : columns) {
    rules.push_back(ruleFor(c));
  }
  return rules;
}

std::string_view bytesOf(const Value &v) {
  if (v.kind() == Value::Kind::Text) {
    return v.asText();
  }
  const Bytes &b = v.asBytes();
  return {reinterpret_cast<const char *>(b.data()), b.size()};
}

// The driver hands out text for columns with a character set and bytes for
// the others; both are the server's bytes, rendered here by the same rules.
void applyRules(Row &row, const std::vector<CellRule> &rules) {
  const std::size_t n = std::min(row.size(), rules.size());
  for (std::size_t i = 0; i < n; ++i) {
    Value &cell = row[i];
    const Value::Kind k = cell.kind();
    if (k != Value::Kind::Bytes && k != Value::Kind::Text) {
      continue;
    }
    switch (rules[i]) {
    case CellRule::kAsIs:
      if (k == Value::Kind::Bytes) {
        cell = Value(std::string(bytesOf(cell)));
      }
      break;
    case CellRule::kBits:
      cell = Value(mysqlBytesToBitString(bytesOf(cell)));
      break;
    case CellRule::kHex: {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string_view b = bytesOf(cell);
      std::string hex = "0x";
      hex.reserve(2 + 2 * b.size());
      for (unsigned char c : b) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xF];
      }
      cell = Value(std::move(hex));
      break;
    }
    case CellRule::kUTF8OrBytes: {
      const bool valid = IsValidUTF8(bytesOf(cell));
      if (k == Value::Kind::Bytes && valid) {
        cell = Value(std::string(bytesOf(cell)));
      } else if (k == Value::Kind::Text && !valid) {
        const std::string &t = cell.asText();
        cell = Value(Bytes(t.begin(), t.end()));
      }
      break;
    }
    }
  }
}

// ------------------------------------------------------ statement scan

enum class Escapes {
  kAll,        // backslash escapes in both kinds of quoted strings
  kNone,       // NO_BACKSLASH_ESCAPES
  kSingleOnly, // ANSI_QUOTES: double quotes hold names, which know no escapes
};

// The words of a statement as the server reads them: blanks, comments and
// quoted strings and names are passed over, the content of executable
// comments ("/*!", "/*M!") is read as statement text whatever version it
// names.
class MySQLWords {
public:
  MySQLWords(std::string_view s, Escapes escapes) : s_(s), escapes_(escapes) {}

  // The next word; empty at the end of the text.
  std::string_view Next() {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c <= ' ') {
        ++i_;
      } else if (c == '#' || (c == '-' && at(i_ + 1) == '-' && mysqlOpensDashComment(at(i_ + 2)))) {
        skipToLineEnd();
      } else if (c == '/' && at(i_ + 1) == '*') {
        if (at(i_ + 2) == '!' || (at(i_ + 2) == 'M' && at(i_ + 3) == '!')) {
          i_ += at(i_ + 2) == '!' ? 3 : 4;
          while (at(i_) >= '0' && at(i_) <= '9') {
            ++i_;
          }
          inExecutable_ = true;
        } else {
          const std::size_t end = s_.find("*/", i_ + 2);
          i_ = end == std::string_view::npos ? s_.size() : end + 2;
        }
      } else if (c == '*' && at(i_ + 1) == '/' && inExecutable_) {
        i_ += 2;
        inExecutable_ = false;
      } else if (c == '\'' || c == '"' || c == '`') {
        skipQuoted(static_cast<char>(c));
      } else if (mysqlIsWordByte(c)) {
        const std::size_t start = i_;
        while (i_ < s_.size() && mysqlIsWordByte(static_cast<unsigned char>(s_[i_]))) {
          ++i_;
        }
        return s_.substr(start, i_ - start);
      } else {
        ++i_;
      }
    }
    return {};
  }

private:
  unsigned char at(std::size_t i) const {
    return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0;
  }

  void skipToLineEnd() {
    const std::size_t end = s_.find('\n', i_);
    i_ = end == std::string_view::npos ? s_.size() : end + 1;
  }

  void skipQuoted(char q) {
    const bool backslash =
        q != '`' && (escapes_ == Escapes::kAll || (escapes_ == Escapes::kSingleOnly && q == '\''));
    i_ = SkipQuoted(s_, i_, backslash);
  }

  std::string_view s_;
  const Escapes escapes_;
  std::size_t i_ = 0;
  bool inExecutable_ = false;
};

bool writesOutsideTables(std::string_view sql, Escapes escapes) {
  MySQLWords words(sql, escapes);
  std::string_view word = words.Next();
  if (AsciiEqualFold(word, "PREPARE") || AsciiEqualFold(word, "EXECUTE")) {
    return true;
  }
  std::string_view previous;
  for (; !word.empty(); previous = word, word = words.Next()) {
    if (AsciiEqualFold(previous, "INTO") &&
        (AsciiEqualFold(word, "OUTFILE") || AsciiEqualFold(word, "DUMPFILE"))) {
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------ running

// The server's id of the connection under a pooled connection or a
// transaction (SqlConn or SqlTx).
template <class Holder> Result<std::uint64_t> serverIDOf(const ContextPtr &ctx, Holder &holder) {
  std::uint64_t id = 0;
  Status st = holder.Raw(ctx, [&](SqlDriverConn &c) -> Status {
    auto *my = dynamic_cast<MySQLConn *>(&c);
    if (my == nullptr) {
      return Error("not a MySQL connection");
    }
    id = my->ServerThreadID();
    return OkStatus();
  });
  if (!st.ok()) {
    return st.error();
  }
  return id;
}

Result<StatementOutcome> execOn(const ContextPtr &ctx, SqlConn &conn, StatementRun &run) {
  run.Start();
  auto res = conn.Exec(ctx, run.sql(), run.args());
  if (!res.ok()) {
    return res.error();
  }
  return StatementOutcome{.rowsAffected = res->rowsAffected.value_or(0)};
}

Result<StatementOutcome> queryReadOnly(const ContextPtr &ctx, SqlConn &conn, StatementRun &run) {
  auto tx = conn.Begin(ctx, SqlTxOptions{.readOnly = true});
  if (!tx.ok()) {
    return tx.error();
  }
  auto out = queryMySQLRows(run, [&] { return (*tx)->Query(ctx, run.sql(), run.args()); });
  if (!out.ok()) {
    (void)(*tx)->Rollback();
    return out;
  }
  // The query's entry tells of its rows whatever the COMMIT then does.
  run.Finished(0, static_cast<std::int64_t>(run.rows().size()));
  if (Status st = (*tx)->Commit(); !st.ok()) {
    return st.error();
  }
  return out;
}

// Whatever a twin's statement left on its connection (user variables, locks,
// temporary tables, prepared statements, session settings) goes before the
// connection serves the next statement, and the read-only session comes back.
// A connection that cannot be brought back that far is given up.
void resetTwinConnection(SqlConn &conn) {
  const ContextPtr ctx = Context::WithTimeout(Context::Background(), kMySQLKillBudget);
  (void)conn.Raw(ctx, [](SqlDriverConn &c) -> Status {
    auto *my = dynamic_cast<MySQLConn *>(&c);
    if (my == nullptr || c.Broken()) {
      return OkStatus();
    }
    Status st = my->ResetSession();
    if (st.ok()) {
      st = setUpSession(c, SessionKind::kTwin);
    }
    if (!st.ok()) {
      c.Interrupt();
    }
    return st;
  });
}

// What a twin's session resolves: its sql_mode, its database, the databases
// the login sees and the stored functions of its database that read only.
constexpr char kTwinScopeQuery[] =
    "SELECT 'm', CONVERT(@@SESSION.sql_mode USING utf8mb4)"
    " UNION ALL SELECT 'c', CONVERT(DATABASE() USING utf8mb4)"
    " UNION ALL SELECT 'd', CONVERT(SCHEMA_NAME USING utf8mb4) FROM information_schema.SCHEMATA"
    " UNION ALL SELECT 'f', CONVERT(ROUTINE_NAME USING utf8mb4) FROM information_schema.ROUTINES"
    " WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_TYPE = 'FUNCTION'"
    " AND SQL_DATA_ACCESS <> 'MODIFIES SQL DATA'";

Result<MySQLTwinScope> readTwinScope(const ContextPtr &ctx, SqlConn &conn) {
  auto rs = CollectRows(conn.Query(ctx, kTwinScopeQuery));
  if (!rs.ok()) {
    return Error::Wrap("failed to read the twin's session: ", rs.error());
  }
  MySQLTwinScope scope;
  for (const Row &row : rs->rows) {
    if (row.size() != 2 || row[1].kind() == Value::Kind::Null) {
      continue;
    }
    const std::string tag(bytesOf(row[0]));
    std::string v(bytesOf(row[1]));
    if (tag == "m") {
      scope.reading = mysqlReadingOf(v);
    } else if (tag == "c") {
      scope.database = std::move(v);
    } else if (tag == "d") {
      scope.databases.push_back(std::move(v));
    } else if (tag == "f") {
      scope.functions.push_back(std::move(v));
    }
  }
  return scope;
}

// A managed transaction whose statements a cancel stops on the server.
class mysqlManagedTx final : public sqlManagedTx {
public:
  mysqlManagedTx(std::shared_ptr<SqlTx> tx, std::string uuid, const SqlEngineHooks &hooks,
                 std::shared_ptr<SqlPool> pool, std::uint64_t connID)
      : sqlManagedTx(std::move(tx), std::move(uuid), hooks), pool_(std::move(pool)),
        connID_(connID) {}

  Result<std::int64_t> ExecStatement(const ContextPtr &ctx, const std::string &sql) override {
    return runMySQLKillable<Result<std::int64_t>>(ctx, pool_, connID_, [&](const ContextPtr &w) {
      return sqlManagedTx::ExecStatement(w, sql);
    });
  }

  Result<std::int64_t> ExecStatements(const ContextPtr &ctx,
                                      const std::vector<std::string> &statements) override {
    return runMySQLKillable<Result<std::int64_t>>(ctx, pool_, connID_, [&](const ContextPtr &w) {
      return sqlManagedTx::ExecStatements(w, statements);
    });
  }

  // The shared transaction's query, which also notices a transaction the
  // server ended (a deadlock rolls it back), with this engine's columns and
  // values in place of the generic ones. The generic rendering only turns
  // bytes that are valid UTF-8 into text, so the server's bytes are still at
  // hand for these rules.
  DBResult QueryRows(const ContextPtr &ctx, const std::string &sql) override {
    return runMySQLKillable<DBResult>(
        ctx, pool_, connID_, [&](const ContextPtr &w) { return sqlManagedTx::QueryRows(w, sql); });
  }

protected:
  std::function<void(Row &)> rowAdjuster(const std::vector<ColumnMetadata> &columns) override {
    return [rules = rulesFor(columns)](Row &row) { applyRules(row, rules); };
  }

private:
  const std::shared_ptr<SqlPool> pool_;
  const std::uint64_t connID_;
};

} // namespace

// ------------------------------------------------------- building blocks

MySQLOptions mysqlBaseConfig(const std::string &host, std::int64_t port, const std::string &db,
                             const std::string &user, const SecretBytes &pass) {
  MySQLOptions o;
  o.host = host;
  o.port = port;
  o.user = user;
  o.password = pass;
  o.database = db;
  return o;
}

Result<MySQLTLSChoice> mysqlTLSChoice(const std::optional<SSLConfig> &ssl,
                                      const std::string &host) {
  MySQLTLSChoice choice;
  if (!ssl) {
    return choice;
  }
  const std::string &mode = ssl->mode;
  // "require" and "verify-full" ask for TLS in other clients' words; taking
  // them for no TLS at all would send the login in the clear.
  const bool preferred = mode == "preferred" || mode == "prefer" || mode == "allow";
  const bool required = mode == "required" || mode == "require";
  if (preferred || required) {
    choice.base.mode = required ? MySQLTLSMode::kRequired : MySQLTLSMode::kPreferred;
    if (auto pair = mysqlClientCertTLS(*ssl)) {
      MySQLTLSOptions alt = choice.base;
      alt.certFile = pair->first;
      alt.keyFile = pair->second;
      choice.alternate = std::move(alt);
    }
    return choice;
  }
  const bool chainOnly = mode == "verify-ca";
  if (!chainOnly && mode != "verify-identity" && mode != "verify-full") {
    return choice;
  }
  auto config = buildTLSConfig(ssl, host);
  if (!config.ok()) {
    return config.error();
  }
  MySQLTLSOptions &t = choice.base;
  t.mode = MySQLTLSMode::kRequired;
  t.verifyChain = true;
  t.verifyHost = !chainOnly;
  if (*config) {
    t.caFile = (*config)->rootCertPath;
    t.certFile = (*config)->clientCertPath;
    t.keyFile = (*config)->clientKeyPath;
    if (chainOnly) {
      // The handshake already checked the chain against the same roots;
      // this check is the one that stays whatever Connector/C does with them.
      t.checkPeerChain = [roots = (*config)->roots](const std::vector<std::string> &chain) {
        return verifyChainOnly(chain, roots.get());
      };
    }
  }
  return choice;
}

VexmarinColumnType classifyMySQLType(std::string_view typeName) {
  std::string n = AsciiUpper(typeName);
  if (n.size() > 8 && n.rfind("UNSIGNED ", 0) == 0) {
    n.erase(0, 9);
  }
  static const std::vector<std::pair<const char *, std::vector<std::string_view>>> kTable = {
      {kColumnTypeInteger,
       {"INT", "YEAR", "BIGINT", "TINYINT", "INTEGER", "SMALLINT", "MEDIUMINT"}},
      {kColumnTypeBinary,
       {"BIT", "BLOB", "BINARY", "TINYBLOB", "LONGBLOB", "VARBINARY", "MEDIUMBLOB"}},
      {kColumnTypeText, {"SET", "TEXT", "CHAR", "VARCHAR", "TINYTEXT", "LONGTEXT", "MEDIUMTEXT"}},
      {kColumnTypeDecimal, {"FLOAT", "DOUBLE", "DECIMAL", "NUMERIC", "DOUBLE PRECISION"}},
      {kColumnTypeDate, {"DATE"}},
      {kColumnTypeTime, {"TIME"}},
      {kColumnTypeDatetime, {"DATETIME", "TIMESTAMP"}},
      {kColumnTypeJSON, {"JSON"}},
      {kColumnTypeEnum, {"ENUM"}},
      {kColumnTypeGeometry,
       {"POINT", "POLYGON", "GEOMETRY", "LINESTRING", "MULTIPOINT", "MULTIPOLYGON",
        "MULTILINESTRING", "GEOMETRYCOLLECTION"}},
  };
  for (const auto &[kind, names] : kTable) {
    for (std::string_view name : names) {
      if (n == name) {
        return kind;
      }
    }
  }
  return kColumnTypeOther;
}

void normalizeMySQLRowValues(Row &row, const std::vector<ColumnMetadata> &columns) {
  applyRules(row, rulesFor(columns));
}

std::string mysqlBytesToBitString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 8);
  for (unsigned char c : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      out += ((c >> bit) & 1) != 0 ? '1' : '0';
    }
  }
  return out;
}

bool mysqlWritesOutsideTables(std::string_view sql) {
  // The server's SQL mode decides how backslashes in strings read, and it
  // can change per session; a statement that writes under any reading is
  // refused.
  return writesOutsideTables(sql, Escapes::kAll) || writesOutsideTables(sql, Escapes::kNone) ||
         writesOutsideTables(sql, Escapes::kSingleOnly);
}

void mysqlSetTwinStatementTimeoutForTests(std::chrono::milliseconds limit) {
  twinStatementMillis.store(limit.count());
}

void mysqlRunKillable(const ContextPtr &ctx, const std::shared_ptr<SqlPool> &pool,
                      std::uint64_t serverID,
                      const std::function<void(const ContextPtr &workCtx)> &work,
                      std::chrono::milliseconds budget) {
  if (ctx->Done()) {
    // The layer fails at once on an ended context.
    work(ctx);
    return;
  }
  // Keeps the request's marks, not its end: the statement is to be stopped
  // by the server, and its own context ends only when that fails.
  const ContextPtr detached = Context::WithoutCancel(ctx);
  const ContextPtr workCtx = Context::WithCancel(detached);
  struct Shared {
    std::mutex mu; // guards workDone
    std::condition_variable cv;
    bool workDone = false;
  };
  auto shared = std::make_shared<Shared>();
  // The watcher: it runs only when the request ends before the work.
  AfterDoneHandle watcher = ctx->AfterDone([shared, detached, workCtx, pool, serverID, budget] {
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      if (shared->workDone) {
        return;
      }
    }
    const ContextPtr budgetCtx = Context::WithTimeout(detached, budget);
    Status killed = pool ? Status() : Status(Error(std::string(kSqlPoolClosed)));
    if (killed.ok()) {
      auto r = pool->Exec(budgetCtx, fmt::format("KILL QUERY {}", serverID));
      if (!r.ok()) {
        killed = r.error();
      }
    }
    if (!killed.ok()) {
      workCtx->Cancel();
      return;
    }
    AfterDoneHandle wake = budgetCtx->AfterDone([shared] {
      { std::lock_guard<std::mutex> lk(shared->mu); }
      shared->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lk(shared->mu);
      shared->cv.wait(lk, [&] { return shared->workDone || budgetCtx->Done(); });
      if (!shared->workDone) {
        workCtx->Cancel();
      }
    }
    wake.Stop();
  });
  work(workCtx);
  {
    std::lock_guard<std::mutex> lk(shared->mu);
    shared->workDone = true;
  }
  shared->cv.notify_all();
  // Waits for a watcher under way, so the connection never goes back to the
  // pool while a KILL QUERY naming it may still be sent.
  watcher.Stop();
  workCtx->Cancel();
}

Result<StatementOutcome> queryMySQLRows(StatementRun &run,
                                        const std::function<Result<SqlRows>()> &query) {
  run.Start();
  auto rows = query();
  if (!rows.ok()) {
    return rows.error();
  }
  StatementOutcome out;
  out.returnedRows = true;
  out.columns = columnMetadataFromSQLColumnTypes(rows->Columns(), classifyMySQLType);
  const std::vector<CellRule> rules = rulesFor(out.columns);
  ResultRows &collected = run.rows();
  std::optional<Error> err;
  while (rows->Next()) {
    Row &row = rows->row();
    applyRules(row, rules);
    if (Status st = collected.Add(row); !st.ok()) {
      err = st.error();
      break;
    }
  }
  if (!err) {
    err = rows->Err();
  }
  Status closed = rows->Close();
  if (!err && !closed.ok()) {
    err = closed.error();
  }
  if (err) {
    return *err;
  }
  return out;
}

// ------------------------------------------------------------- manager

MySQLManager::MySQLManager(std::shared_ptr<SqlPool> pool, std::string uuid, bool readonly,
                           std::string dbName)
    : BaseManager(std::move(pool), std::move(uuid), readonly), dbName_(std::move(dbName)),
      twinSlots_(IsTwinUUID(this->uuid()) ? std::make_shared<MySQLTwinSlots>() : nullptr) {
  // The shared managed transaction writes no outcome entry for a failed
  // query; this engine's log has always had one.
  setHooks({.classify = classifyMySQLType, .logFailedTxQueries = true});
}

Result<std::shared_ptr<MySQLManager>>
NewMySQLManager(const std::string &uuid, const std::string &host, std::int64_t port,
                const std::string &db, const std::string &user, const SecretBytes &pass,
                bool readonly, const std::optional<SSLConfig> &ssl) {
  auto tls = mysqlTLSChoice(ssl, host);
  if (!tls.ok()) {
    return tls.error();
  }
  MySQLOptions base = mysqlBaseConfig(host, port, db, user, pass);
  std::optional<MySQLOptions> alternate;
  if (tls->alternate) {
    alternate = base;
    alternate->tls = *tls->alternate;
  }
  base.tls = tls->base;
  const SessionKind kind = IsTwinUUID(uuid) ? SessionKind::kTwin
                           : readonly       ? SessionKind::kReadOnly
                                            : SessionKind::kWritable;
  auto pool = connectMySQL(base, alternate, kind);
  if (!pool.ok()) {
    return pool.error();
  }
  return std::make_shared<MySQLManager>(std::move(pool).value(), uuid, readonly, db);
}

bool MySQLManager::Close() {
  (void)BaseManager::Close();
  return true;
}

Result<StatementOutcome> MySQLManager::runStatement(StatementRun &run) {
  const ContextPtr &ctx = run.ctx();
  const std::string &sql = run.sql();
  const bool query = IsQuery(sql);
  if (readonly() && (!query || mysqlWritesOutsideTables(sql))) {
    return Error(kReadOnlyRefusal);
  }
  auto pool = conn();
  if (!pool) {
    return Error(std::string(kSqlPoolClosed));
  }
  std::optional<TwinSlot> slot;
  if (twinSlots_) {
    auto taken = TwinSlot::Take(ctx, twinSlots_);
    if (!taken.ok()) {
      return taken.error();
    }
    slot.emplace(std::move(*taken));
  }
  auto conn = pool->Conn(ctx);
  if (!conn.ok()) {
    return conn.error();
  }
  if (twinSlots_) {
    auto scope = readTwinScope(ctx, *conn);
    if (!scope.ok()) {
      return scope.error();
    }
    // A server whose names ignore case may report the database in its own
    // folding, beyond ASCII too.
    const bool beyondASCII =
        std::any_of(dbName_.begin(), dbName_.end(), [](char c) { return (c & 0x80) != 0; });
    if (!AsciiEqualFold(scope->database, dbName_) && !(beyondASCII && !scope->database.empty())) {
      return Error(fmt::format("{}a session whose database ({}) is not the twin's ({})",
                               kTwinRefuses, scope->database, dbName_));
    }
    if (auto refusal = mysqlTwinRefusal(sql, *scope)) {
      return Error(*refusal);
    }
  }
  auto id = serverIDOf(ctx, *conn);
  if (!id.ok()) {
    return id.error();
  }
  auto out = runMySQLKillable<Result<StatementOutcome>>(
      ctx, pool, *id, [&](const ContextPtr &w) -> Result<StatementOutcome> {
        if (query && readonly()) {
          return queryReadOnly(w, *conn, run);
        }
        if (query) {
          return queryMySQLRows(run, [&] { return conn->Query(w, sql, run.args()); });
        }
        return execOn(w, *conn, run);
      });
  if (twinSlots_) {
    resetTwinConnection(*conn);
  }
  return out;
}

std::optional<Error> MySQLManager::refuseList(const std::vector<std::string> &) {
  if (readonly()) {
    return Error(kReadOnlyRefusal);
  }
  return std::nullopt;
}

Result<std::shared_ptr<ManagedTransaction>> MySQLManager::beginTransaction(const ContextPtr &ctx) {
  auto pool = conn();
  if (!pool) {
    return Error(std::string(kSqlPoolClosed));
  }
  auto tx = pool->Begin(ctx, SqlTxOptions{.readOnly = readonly()});
  if (!tx.ok()) {
    return tx.error();
  }
  auto id = serverIDOf(ctx, **tx);
  if (!id.ok()) {
    (void)(*tx)->Rollback();
    return id.error();
  }
  return std::shared_ptr<ManagedTransaction>(
      std::make_shared<mysqlManagedTx>(std::move(*tx), uuid(), hooks(), std::move(pool), *id));
}

std::string MySQLManager::GetVersion(const ContextPtr &ctx) {
  auto pool = conn();
  if (!pool) {
    return {};
  }
  auto rs = CollectRows(pool->Query(ctx, "SELECT VERSION()"));
  if (!rs.ok() || rs->rows.empty() || rs->rows[0].empty()) {
    return {};
  }
  const Value &v = rs->rows[0][0];
  if (v.kind() != Value::Kind::Text && v.kind() != Value::Kind::Bytes) {
    return {};
  }
  return "MySQL " + std::string(bytesOf(v));
}

} // namespace vex
