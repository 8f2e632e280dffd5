/*
 * A MySQL connection over Connector/C. Statements without arguments go over the text protocol
 * through sendText, which first refuses placeholders. Statements with arguments are prepared,
 * bound by ParamBinds and run in prepareAndRun, then wrapped as StmtRows or drained into an exec
 * result. Every result a statement leaves is read to its end before the next command is sent.
 * Errors pass through errorFor: after Interrupt every error becomes the interrupt error, and a
 * client-side error marks the connection broken.
 */
#include "backend/service/mysql/mysql_conn.h"

#include <ctime>
#include <utility>

#include <sys/socket.h>

#include <errmsg.h>
#include <fmt/format.h>

#include "backend/service/mysql/mysql_rows.h"

namespace vex::mysql_detail {
namespace {

// For want 2 and got 1 this reads "expected 2 arguments, got 1".
Error argCountError(unsigned long want, std::size_t got) {
  return Error(fmt::format("expected {} arguments, got {}", want, got));
}

// The arguments of a prepared statement, bound in place: text and bytes
// point into the argument values, which outlive the execution.
class ParamBinds {
public:
  // Every vector is sized before any pointer into it is taken, so later writes never move the
  // buffers the binds point at. The object must outlive mysql_stmt_execute, which prepareAndRun
  // ensures by keeping it local across that call.
  Status Bind(const std::vector<Value> &args) {
    const std::size_t n = args.size();
    binds_.assign(n, MYSQL_BIND{});
    ints_.assign(n, 0);
    floats_.assign(n, 0);
    doubles_.assign(n, 0);
    lengths_.assign(n, 0);
    times_.assign(n, MYSQL_TIME{});
    for (std::size_t i = 0; i < n; ++i) {
      MYSQL_BIND &b = binds_[i];
      const Value &v = args[i];
      switch (v.kind()) {
      case Value::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::Bool:
        ints_[i] = v.asBool() ? 1 : 0;
        // Bool travels as a LONGLONG 0 or 1.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        break;
      case Value::Kind::Int:
        ints_[i] = v.asInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        break;
      case Value::Kind::Uint:
        // The bits go as they are and is_unsigned tells the server to read them unsigned:
        // 18446744073709551615 is stored as -1 and arrives unchanged.
        ints_[i] = static_cast<std::int64_t>(v.asUint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        b.is_unsigned = 1;
        break;
      case Value::Kind::Float32:
        floats_[i] = v.asFloat32();
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &floats_[i];
        break;
      case Value::Kind::Float64:
        doubles_[i] = v.asFloat64();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles_[i];
        break;
      case Value::Kind::Text:
        bindBuffer(i, MYSQL_TYPE_STRING, v.asText().data(), v.asText().size());
        break;
      case Value::Kind::NumberText:
        bindBuffer(i, MYSQL_TYPE_STRING, v.asNumberText().text.data(),
                   v.asNumberText().text.size());
        break;
      case Value::Kind::Bytes:
        bindBuffer(i, MYSQL_TYPE_BLOB, reinterpret_cast<const char *>(v.asBytes().data()),
                   v.asBytes().size());
        break;
      case Value::Kind::Time: {
        // The zero time is sent as NULL.
        if (v.asTime().isZero) {
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        }
        // Seconds are split in UTC, so 0 becomes 1970-01-01 00:00:00, and no fraction is sent.
        std::time_t t = static_cast<std::time_t>(v.asTime().unixSeconds);
        std::tm tm{};
        // gmtime_r fails when the year does not fit its struct tm.
        if (gmtime_r(&t, &tm) == nullptr) {
          return Error(fmt::format("argument {}: time out of range", i + 1));
        }
        MYSQL_TIME &mt = times_[i];
        mt.year = static_cast<unsigned>(tm.tm_year + 1900);
        mt.month = static_cast<unsigned>(tm.tm_mon + 1);
        mt.day = static_cast<unsigned>(tm.tm_mday);
        mt.hour = static_cast<unsigned>(tm.tm_hour);
        mt.minute = static_cast<unsigned>(tm.tm_min);
        mt.second = static_cast<unsigned>(tm.tm_sec);
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
        break;
      }
      default:
        // Argument numbers in messages start at 1.
        return Error(fmt::format("argument {}: unsupported value type", i + 1));
      }
    }
    return OkStatus();
  }

  MYSQL_BIND *data() { return binds_.data(); }

private:
  // The length lives in lengths_ because the bind keeps a pointer to it.
  void bindBuffer(std::size_t i, enum enum_field_types type, const char *p, std::size_t n) {
    static char empty = 0;
    MYSQL_BIND &b = binds_[i];
    lengths_[i] = n;
    b.buffer_type = type;
    // A null buffer would read as NULL; an empty string is still a string.
    b.buffer = n == 0 ? &empty : const_cast<char *>(p);
    b.buffer_length = n;
    b.length = &lengths_[i];
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<std::int64_t> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<MYSQL_TIME> times_;
};

} // namespace

// The socket, thread id, version and cipher are read once here; Interrupt uses the cached socket
// without calling into the handle.
MySQLConnImpl::MySQLConnImpl(MysqlPtr m) : m_(std::move(m)) {
  fd_ = static_cast<int>(mysql_get_socket(m_.get()));
  threadId_ = mysql_thread_id(m_.get());
  if (const char *v = mysql_get_server_info(m_.get())) {
    version_ = v;
  }
  if (const char *c = mysql_get_ssl_cipher(m_.get())) {
    cipher_ = c;
  }
}

// A failed reset marks the connection broken whatever the error was.
Status MySQLConnImpl::ResetSession() {
  if (interrupted()) {
    return InterruptError();
  }
  if (mysql_reset_connection(m_.get()) != 0) {
    Error e = LastError();
    broken_.store(true);
    return e;
  }
  return OkStatus();
}

Result<std::unique_ptr<SqlDriverRows>> MySQLConnImpl::Query(std::string_view sql,
                                                            const std::vector<Value> &args) {
  if (interrupted()) {
    return InterruptError();
  }
  if (!args.empty()) {
    return queryPrepared(sql, args);
  }
  if (Status st = sendText(sql); !st.ok()) {
    return st.error();
  }
  // No result set on the first answer: the further results are drained now, and the rows object
  // holds no result.
  if (mysql_field_count(m_.get()) == 0) {
    if (Status st = DrainResults(); !st.ok()) {
      return st.error();
    }
    return std::unique_ptr<SqlDriverRows>(std::make_unique<TextRows>(this, nullptr));
  }
  // mysql_use_result streams the rows from the server, so the returned rows must be read before
  // the connection takes another command.
  ResultPtr res(mysql_use_result(m_.get()));
  if (!res) {
    return LastError();
  }
  return std::unique_ptr<SqlDriverRows>(std::make_unique<TextRows>(this, std::move(res)));
}

Result<SqlExecResult> MySQLConnImpl::Exec(std::string_view sql, const std::vector<Value> &args) {
  if (interrupted()) {
    return InterruptError();
  }
  if (!args.empty()) {
    return execPrepared(sql, args);
  }
  if (Status st = sendText(sql); !st.ok()) {
    return st.error();
  }
  SqlExecResult out;
  // mysql_next_result answers -1 when nothing follows, 0 when another result is ready, and more
  // than 0 on error. Result sets are read and dropped, and the first result without rows sets
  // rowsAffected: for a CALL answering a SELECT and then an UPDATE, the count comes from the
  // UPDATE.
  for (;;) {
    if (mysql_field_count(m_.get()) > 0) {
      if (Status st = discardResult(); !st.ok()) {
        return st.error();
      }
    } else if (!out.rowsAffected) {
      out.rowsAffected = static_cast<std::int64_t>(mysql_affected_rows(m_.get()));
    }
    const int next = mysql_next_result(m_.get());
    if (next < 0) {
      break;
    }
    if (next > 0) {
      return LastError();
    }
  }
  // When every result had rows, the count is 0.
  if (!out.rowsAffected) {
    out.rowsAffected = 0;
  }
  out.lastInsertId = static_cast<std::int64_t>(mysql_insert_id(m_.get()));
  return out;
}

Status MySQLConnImpl::Begin(const SqlTxOptions &opts) {
  // Default sends no SET, so the session's own level applies.
  const char *level = nullptr;
  switch (opts.isolation) {
  case SqlIsolation::Default:
    break;
  case SqlIsolation::ReadUncommitted:
    level = "READ UNCOMMITTED";
    break;
  case SqlIsolation::ReadCommitted:
    level = "READ COMMITTED";
    break;
  case SqlIsolation::RepeatableRead:
    level = "REPEATABLE READ";
    break;
  case SqlIsolation::Serializable:
    level = "SERIALIZABLE";
    break;
  }
  if (level != nullptr) {
    if (Status st = Simple(fmt::format("SET TRANSACTION ISOLATION LEVEL {}", level)); !st.ok()) {
      return st;
    }
  }
  return Simple(opts.readOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
}

Result<bool> MySQLConnImpl::InTransaction() {
  if (Broken()) {
    return Error(ErrorKind::kBrokenConnection, "connection is broken");
  }
  // server_status holds the flags of the server's last reply.
  const unsigned status = m_->server_status;
  return (status & SERVER_STATUS_IN_TRANS) != 0 || (status & SERVER_STATUS_AUTOCOMMIT) == 0;
}

Status MySQLConnImpl::Ping() {
  if (interrupted()) {
    return InterruptError();
  }
  if (mysql_ping(m_.get()) != 0) {
    return LastError();
  }
  return OkStatus();
}

// broken_ stays set after ClearInterrupt, which clears only interrupted_. Shutting the socket down
// makes a call blocked on it return with an error.
void MySQLConnImpl::Interrupt() {
  interrupted_.store(true);
  broken_.store(true);
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

// Starts with mysql_next_result, so the current result must already be fully read.
Status MySQLConnImpl::DrainResults() {
  for (;;) {
    const int next = mysql_next_result(m_.get());
    if (next < 0) {
      return OkStatus();
    }
    if (next > 0) {
      return LastError();
    }
    if (mysql_field_count(m_.get()) > 0) {
      if (Status st = discardResult(); !st.ok()) {
        return st;
      }
    }
  }
}

// mysql_fetch_row gives null both at the end and on error; the error number tells the two apart.
Status MySQLConnImpl::discardResult() {
  ResultPtr res(mysql_use_result(m_.get()));
  if (!res) {
    return LastError();
  }
  while (mysql_fetch_row(res.get()) != nullptr) {
  }
  if (mysql_errno(m_.get()) != 0) {
    return LastError();
  }
  return OkStatus();
}

// Each further result set is stored and freed, which reads its rows off the line.
Status MySQLConnImpl::DrainStmtResults(MYSQL_STMT *st) {
  for (;;) {
    const int next = mysql_stmt_next_result(st);
    if (next < 0) {
      return OkStatus();
    }
    if (next > 0) {
      return StmtError(st);
    }
    if (mysql_stmt_field_count(st) > 0) {
      if (mysql_stmt_store_result(st) != 0) {
        return StmtError(st);
      }
      mysql_stmt_free_result(st);
    }
  }
}

// With code 1146, for example, the error is an engine error carrying "1146".
Error MySQLConnImpl::errorFor(unsigned code, const char *text) {
  if (interrupted()) {
    return InterruptError();
  }
  std::string message = text != nullptr && text[0] != '\0' ? text : "unknown MySQL error";
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    broken_.store(true);
    return Error(ErrorKind::kBrokenConnection, std::move(message));
  }
  return Error(ErrorKind::kEngine, std::move(message), code != 0 ? std::to_string(code) : "");
}

// A result set is read whole with mysql_store_result and dropped with res before the further
// results are drained.
Status MySQLConnImpl::Simple(std::string_view sql) {
  if (interrupted()) {
    return InterruptError();
  }
  if (mysql_real_query(m_.get(), sql.data(), sql.size()) != 0) {
    return LastError();
  }
  if (mysql_field_count(m_.get()) > 0) {
    ResultPtr res(mysql_store_result(m_.get()));
  }
  return DrainResults();
}

Status MySQLConnImpl::checkNoPlaceholders(std::string_view sql) {
  // A text with no '?' skips the prepare round trip.
  if (sql.find('?') == std::string_view::npos) {
    return OkStatus();
  }
  StmtPtr st(mysql_stmt_init(m_.get()));
  if (!st) {
    return LastError();
  }
  // A text the server will not prepare passes, and goes on to the text protocol.
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
    return OkStatus();
  }
  if (const unsigned long want = mysql_stmt_param_count(st.get()); want != 0) {
    return argCountError(want, 0);
  }
  return OkStatus();
}

Status MySQLConnImpl::sendText(std::string_view sql) {
  if (Status st = checkNoPlaceholders(sql); !st.ok()) {
    return st;
  }
  if (mysql_real_query(m_.get(), sql.data(), sql.size()) != 0) {
    return LastError();
  }
  return OkStatus();
}

Result<StmtPtr> MySQLConnImpl::prepareAndRun(std::string_view sql, const std::vector<Value> &args) {
  StmtPtr st(mysql_stmt_init(m_.get()));
  if (!st) {
    return LastError();
  }
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
    return StmtError(st.get());
  }
  // The argument count is checked before anything is bound.
  const unsigned long want = mysql_stmt_param_count(st.get());
  if (want != args.size()) {
    return argCountError(want, args.size());
  }
  ParamBinds binds;
  if (Status s = binds.Bind(args); !s.ok()) {
    return s.error();
  }
  // execute reads the values through the binds, which stay alive until it returns.
  if (mysql_stmt_bind_param(st.get(), binds.data()) != 0 || mysql_stmt_execute(st.get()) != 0) {
    return StmtError(st.get());
  }
  return st;
}

Result<std::unique_ptr<SqlDriverRows>>
MySQLConnImpl::queryPrepared(std::string_view sql, const std::vector<Value> &args) {
  auto st = prepareAndRun(sql, args);
  if (!st.ok()) {
    return st.error();
  }
  // The statement and its metadata move into StmtRows, and a failed Init returns its error.
  ResultPtr meta(mysql_stmt_result_metadata(st->get()));
  auto rows = std::make_unique<StmtRows>(this, std::move(st).value(), std::move(meta));
  if (Status s = rows->Init(); !s.ok()) {
    return s.error();
  }
  return std::unique_ptr<SqlDriverRows>(std::move(rows));
}

Result<SqlExecResult> MySQLConnImpl::execPrepared(std::string_view sql,
                                                  const std::vector<Value> &args) {
  auto st = prepareAndRun(sql, args);
  if (!st.ok()) {
    return st.error();
  }
  MYSQL_STMT *s = st->get();
  SqlExecResult out;
  // A prepared statement that returns rows has its rows read and dropped, and counts 0 affected
  // rows.
  if (mysql_stmt_field_count(s) > 0) {
    if (mysql_stmt_store_result(s) != 0) {
      return StmtError(s);
    }
    mysql_stmt_free_result(s);
    out.rowsAffected = 0;
  } else {
    out.rowsAffected = static_cast<std::int64_t>(mysql_stmt_affected_rows(s));
  }
  out.lastInsertId = static_cast<std::int64_t>(mysql_stmt_insert_id(s));
  // Further results are drained before the counts are returned.
  if (Status d = DrainStmtResults(s); !d.ok()) {
    return d.error();
  }
  return out;
}
} // namespace vex::mysql_detail
