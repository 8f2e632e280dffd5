#pragma once

// One PostgreSQL server connection over libpq (PgSession), and the pool of
// exactly one such connection that a data source keeps (PgPool): every call
// of the data source borrows the connection with PgPool::Acquire and holds it
// through a PgLease until it is done, so calls run one at a time and a managed
// transaction keeps everything else waiting until it ends.
//
// Connections are opened without blocking (PQconnectStartParams and
// PQconnectPoll), so a connect can be abandoned when its context ends. Every
// libpq keyword that has an environment variable or a file under the home
// folder behind it is given a value, so PG* variables, ~/.pgpass and the
// files in ~/.postgresql cannot change what a data source does. The one
// exception is PGSERVICE: libpq reads it whenever "service" is left out, and
// an empty "service" is looked up as a name. Every other keyword being set, a
// service file can then add nothing, but a PGSERVICE naming no known service
// makes connects fail.
//
// Statements are sent asynchronously and the socket is polled, so the end of
// a call's context is noticed while the server works: a cancel request goes
// out at once, from the thread that ends the context, and the statement gets
// kPgCancelGrace to end with the server's cancellation error. After that the
// connection is given up, and the pool opens a new one for the next call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/postgres/pg_type_cache.h"
#include "backend/service/records.h"

struct pg_conn;
struct pg_result;

namespace vex {

// How long a cancelled statement may take to end before its connection is
// dropped.
inline constexpr std::chrono::seconds kPgCancelGrace{15};
// The longest a new connection may take, whatever the caller's context says.
inline constexpr std::chrono::minutes kPgConnectTimeout{2};

// Everything needed to open a connection of one data source.
struct PgConnectSettings {
  std::string host;      // never empty: the request's host, else "localhost"
  std::int64_t port = 0; // 1 to 65535
  std::string db;        // the request's db; empty: the user name
  std::string user;      // the request's user; empty: the name of this process's user
  SecretBytes password;
  // libpq's sslmode: "disable", "prefer", "require", "verify-ca" or
  // "verify-full"; "prefer" makes one plain attempt after a failed TLS one.
  std::string sslMode = "disable";
  // Files handed to libpq: never empty, a path that cannot exist where none
  // applies, so that libpq does not look in ~/.postgresql.
  std::string sslRootCert;
  std::string sslCert;
  std::string sslKey;
  // Sends default_transaction_read_only = on as a start-up parameter.
  bool readOnly = false;
  // How long an interrupted statement may take to end before the connection
  // is given up.
  std::chrono::milliseconds cancelGrace = kPgCancelGrace;
};

// The connection settings of a "postgres" data source: the port checked
// ("invalid port: %d"), the SSL mode word of ssl mapped to libpq's (no
// SSLConfig counts as "prefer"; "unsupported SSL mode: %s" for an unknown
// word), and the TLS files checked by buildTLSConfig with its errors. The
// password and the read-only flag are the caller's to set.
Result<PgConnectSettings> buildPostgresConfig(const std::string &host, std::int64_t port,
                                              const std::string &db, const std::string &user,
                                              const std::optional<SSLConfig> &ssl);

// A result column as the server describes it.
struct PgField {
  std::string name;
  std::uint32_t typeOid = 0;
  std::uint32_t tableOid = 0;   // 0 when the column is not a table column
  std::int16_t tableColumn = 0; // its attnum; 0 when not a table column
};

// One row of a result in text format; valid only during PgRowSink::OnRow.
class PgRowView {
public:
  int size() const { return columns_; }
  bool isNull(int column) const;
  // The text as the server sent it; empty for NULL.
  std::string_view text(int column) const;

private:
  friend class PgSession;
  PgRowView(const pg_result *res, int row, int columns) : res_(res), row_(row), columns_(columns) {}
  const pg_result *res_;
  int row_;
  int columns_;
};

// Receives the rows of a statement while they arrive. An error returned by
// either method ends the statement with that error; the remaining rows are
// discarded.
class PgRowSink {
public:
  virtual ~PgRowSink() = default;
  // Once per result set, before its first row (also when it has none).
  virtual Status OnFields(std::span<const PgField> fields) = 0;
  virtual Status OnRow(const PgRowView &row) = 0;
};

// Simple: the text as it stands, several statements allowed, no parameters.
// Extended: one statement, parsed by the server (unnamed), with parameters.
enum class PgProtocol { Simple, Extended };

// Parameters in text format, their types left to the server; nullopt is NULL.
using PgParams = std::vector<std::optional<std::string>>;

struct PgCommandOutcome {
  std::string commandTag;        // of the last command ("INSERT 0 5", "SELECT 3")
  std::int64_t rowsAffected = 0; // the digits at the end of that tag
};

// A whole result, collected as text.
struct PgRows {
  std::vector<PgField> fields;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string commandTag;
};

// The server's view of the session's transaction after the last statement.
enum class PgTxStatus {
  Idle,          // no transaction open
  InTransaction, // open and usable
  Failed,        // open, but a statement failed: only a rollback helps
  Unknown,       // the connection is lost
};

// The rows affected of a command tag: the number formed by its last digits
// ("INSERT 0 5" gives 5, "UPDATE 3" 3, "CREATE TABLE" 0).
std::int64_t rowsAffectedOfTag(std::string_view tag);

// The text of a failed result: the server's "SEVERITY: message (SQLSTATE
// xxxxx)", or libpq's own message for a failure it found itself.
std::string pgResultErrorText(const pg_result *res);

// One open server connection. Not safe for concurrent use (a lease gives one
// caller at a time), except Interrupt. Session settings pinned at connect:
// DateStyle ISO, IntervalStyle postgres, bytea_output hex, extra_float_digits
// 3, client_encoding UTF8; the time zone stays the server's.
class PgSession {
public:
  // Opens a connection; gives up when ctx ends or after kPgConnectTimeout.
  static Result<std::shared_ptr<PgSession>> Connect(const ContextPtr &ctx,
                                                    const PgConnectSettings &settings);
  ~PgSession();
  PgSession(const PgSession &) = delete;
  PgSession &operator=(const PgSession &) = delete;

  // Runs sql and reads every result. params non-null selects the extended
  // protocol (params may be empty); null the given protocol. Rows go to sink,
  // or are dropped when it is null. A failure is the first error of the text;
  // the session stays usable unless broken() says otherwise. A statement that
  // starts COPY FROM STDIN is answered with an error, one that starts COPY TO
  // STDOUT is read to its end and fails.
  Result<PgCommandOutcome> Exec(const ContextPtr &ctx, std::string_view sql, PgProtocol protocol,
                                const PgParams *params, PgRowSink *sink);

  // One statement in the extended protocol, its rows collected as text.
  Result<PgRows> Query(const ContextPtr &ctx, std::string_view sql, const PgParams &params = {});

  // Cancels the running statement, if any, as the end of its context would.
  // Safe from any thread; returns at once (the cancel request is sent from a
  // thread of its own).
  void Interrupt();

  // True once the connection is lost or given up; every later Exec fails.
  bool broken() const;
  // Gives the connection up: the pool closes it rather than hand it out
  // again, for a session whose state can no longer be vouched for.
  void Discard() { broken_ = true; }
  // A cancel request went out for a statement that ended otherwise: it may
  // still stop a later statement, so the connection serves no one else.
  bool stale() const { return stale_; }
  PgTxStatus transactionStatus() const;
  // The SQLSTATE of the last failed statement; empty when the failure did not
  // come from the server.
  const std::string &lastSqlState() const { return lastSqlState_; }

  // The type catalogue of this connection, loaded by the pool's after-connect
  // hook; empty until then.
  const PgTypeMap &types() const { return *types_; }
  void setTypes(std::shared_ptr<const PgTypeMap> types) { types_ = std::move(types); }

  struct Canceller;

private:
  PgSession(pg_conn *conn, std::shared_ptr<Canceller> canceller,
            std::chrono::milliseconds cancelGrace);
  Result<PgCommandOutcome> run(std::string_view sql, PgProtocol protocol, const PgParams *params,
                               PgRowSink *sink);
  Status waitSocket(bool forWrite);
  Status flushOutput();
  Status consume();
  Error lose(Error e);

  std::unique_ptr<pg_conn, void (*)(pg_conn *)> conn_;
  std::shared_ptr<Canceller> canceller_;
  std::shared_ptr<const PgTypeMap> types_;
  std::string lastSqlState_;
  const std::chrono::milliseconds cancelGrace_;
  bool broken_ = false;
  bool stale_ = false;
};

class PgPool;

// The pool's connection, borrowed; given back when the lease is destroyed.
class PgLease {
public:
  PgLease(PgLease &&) noexcept = default;
  PgLease &operator=(PgLease &&) noexcept = default;
  ~PgLease();
  PgSession &session() const { return *session_; }
  // For a caller that must reach the connection from another thread
  // (PgSession::Interrupt) and so needs it alive.
  const std::shared_ptr<PgSession> &sharedSession() const { return session_; }

private:
  friend class PgPool;
  PgLease(std::shared_ptr<PgPool> pool, std::shared_ptr<PgSession> session)
      : pool_(std::move(pool)), session_(std::move(session)) {}
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<PgSession> session_;
};

// A pool of one connection, opened on first use and again after a loss. A
// connection given back inside a transaction (its holder never ended it) is
// closed rather than reused, which makes the server roll the transaction back.
class PgPool : public std::enable_shared_from_this<PgPool> {
public:
  // Runs on every new connection before its first use, under the context of
  // the call that caused it; an error drops the connection and fails the call.
  using AfterConnect = std::function<Status(PgSession &, const ContextPtr &)>;

  static std::shared_ptr<PgPool> New(PgConnectSettings settings, AfterConnect afterConnect);

  // Waits until the connection is free (or ctx ends: its error), opening it
  // when there is none. Fails with "closed pool" once Close was called.
  Result<PgLease> Acquire(const ContextPtr &ctx);

  // Refuses further Acquires, wakes the waiting ones, cancels a running
  // statement and closes the connection: at once when it is free, otherwise
  // when its lease is given back. Never waits for a statement to end.
  void Close();

  PgPool(PgConnectSettings settings, AfterConnect afterConnect);

private:
  friend class PgLease;
  void release(std::shared_ptr<PgSession> session);

  const PgConnectSettings settings_;
  const AfterConnect afterConnect_;

  // Guards the fields below; never held across I/O.
  std::mutex mu_;
  std::condition_variable freed_;
  std::shared_ptr<PgSession> idle_;   // the connection while nobody holds it
  std::shared_ptr<PgSession> leased_; // the connection while a lease holds it
  bool busy_ = false;
  bool closed_ = false;
};

} // namespace vex
