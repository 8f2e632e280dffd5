#include "backend/service/postgres/pg_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/worker_threads.h"
#include "backend/service/answer_texts.h"
#include "backend/service/tls_config.h"
// Last: its macros route every libpq call through the loaded library.
#include "backend/service/postgres/pq_api.h"

namespace vex {

namespace {

// The SQLSTATE of a statement stopped by a cancel request.
constexpr char kPgQueryCanceled[] = "57014";

constexpr char kConnClosed[] = "conn closed";

// A path that can never name a file (nothing lives below /dev/null): handed
// to libpq wherever no file applies, since an empty value would make it look
// in ~/.postgresql or ~/.pgpass.
constexpr char kNoFile[] = "/dev/null/none";

// Output formats the value renderer relies on. The time zone is left alone.
constexpr char kSessionOptions[] =
    "-c DateStyle=ISO -c IntervalStyle=postgres -c bytea_output=hex -c extra_float_digits=3";
constexpr char kReadOnlyOption[] = " -c default_transaction_read_only=on";

using ResultPtr = std::unique_ptr<PGresult, decltype(PQclear)>;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

std::string connError(const PGconn *conn) {
  std::string msg = trimRight(conn != nullptr ? PQerrorMessage(conn) : "");
  return msg.empty() ? std::string("out of memory") : msg;
}

// The keywords this libpq knows: passing one it does not know fails the
// connect, and a newer libpq may know more.
const std::unordered_set<std::string> &knownKeywords() {
  static const std::unordered_set<std::string> known = [] {
    std::unordered_set<std::string> k;
    char *err = nullptr;
    // Parsing an empty text lists every keyword and, unlike PQconndefaults,
    // reads neither the environment nor a service file.
    PQconninfoOption *opts = PQconninfoParse("", &err);
    if (err != nullptr) {
      PQfreemem(err);
    }
    for (PQconninfoOption *o = opts; o != nullptr && o->keyword != nullptr; ++o) {
      k.insert(o->keyword);
    }
    PQconninfoFree(opts);
    return k;
  }();
  return known;
}

// Keywords whose value must be empty. libpq skips an empty value given in the
// keyword arrays and falls back to the environment, but keeps one read from
// a connection text; so they travel in a text expanded from the first
// "dbname", which holds these constant words only and never any input.
const std::string &emptyKeywordsText(bool emptyPassword) {
  static const auto build = [](bool withPassword) {
    static const char *const names[] = {"hostaddr",     "requirepeer", "ssl_max_protocol_version",
                                        "sslpassword",  "gsslib",      "require_auth",
                                        "sslkeylogfile"};
    std::string text;
    for (const char *n : names) {
      if (knownKeywords().count(n) != 0) {
        text += fmt::format("{}='' ", n);
      }
    }
    if (withPassword) {
      text += "password='' ";
    }
    return text;
  };
  static const std::string withPassword = build(true);
  static const std::string withoutPassword = build(false);
  return emptyPassword ? withPassword : withoutPassword;
}

std::string processUserName() {
  struct passwd pw {};
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return {};
}

// libpq asks for the passphrase of an encrypted client key; refusing makes
// the key fail to load instead of prompting on our standard input.
int refuseKeyPassphrase(char *buf, int size, PGconn *) {
  return refusePassphrase(buf, size, 0, nullptr);
}

// Server notices are not ours to show: they would interleave with the
// diagnostics on standard error, and libpq's default writes them there
// unprefixed.
void dropNotice(void *, const char *) {}

void installLibraryHooks() {
  static std::once_flag once;
  std::call_once(once, [] { PQsetSSLKeyPassHook_OpenSSL(refuseKeyPassphrase); });
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

bool containsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

} // namespace

// ---------------------------------------------------------------- settings

Result<PgConnectSettings> buildPostgresConfig(const std::string &host, std::int64_t port,
                                              const std::string &db, const std::string &user,
                                              const std::optional<SSLConfig> &ssl) {
  if (port < 1 || port > 65535) {
    return Error(fmt::format("invalid port: {}", port));
  }
  PgConnectSettings s;
  s.host = host.empty() ? "localhost" : host;
  s.port = port;
  s.user = user.empty() ? processUserName() : user;
  s.db = db.empty() ? s.user : db;
  s.sslRootCert = kNoFile;
  s.sslCert = kNoFile;
  s.sslKey = kNoFile;

  const std::string mode = ssl ? ssl->mode : std::string("prefer");
  if (mode.empty() || mode == "disable") {
    s.sslMode = "disable";
    return s;
  }
  if (mode == "allow" || mode == "prefer") {
    // Both try TLS first and then once without (libpq's "allow" would start
    // plain).
    s.sslMode = "prefer";
  } else if (mode == "require" || mode == "required") {
    s.sslMode = "require";
  } else if (mode == "verify-ca") {
    s.sslMode = "verify-ca";
  } else if (mode == "verify-full" || mode == "verify-identity") {
    s.sslMode = "verify-full";
  } else {
    return Error(fmt::format("unsupported SSL mode: {}", mode));
  }

  std::optional<SSLConfig> effective = ssl;
  if (!effective) {
    effective = SSLConfig{.mode = "prefer"};
  }
  // Reads and checks the CA file and the client pair with the shared errors,
  // also in the modes that check nothing.
  auto tls = buildTLSConfig(effective, host);
  if (!tls) {
    return tls.error();
  }
  if (tls->has_value()) {
    const TLSConfig &cfg = **tls;
    if (!cfg.clientCertPath.empty()) {
      s.sslCert = cfg.clientCertPath;
      s.sslKey = cfg.clientKeyPath;
    }
    // libpq checks the chain whenever its root file exists, also in the
    // modes that must accept any certificate; so the CA file reaches it only
    // where a check is wanted. Without a CA file the checking modes use the
    // trusted roots of the TLS library's default file.
    if (s.sslMode == "verify-ca" || s.sslMode == "verify-full") {
      s.sslRootCert =
          cfg.rootCertPath.empty() ? std::string(X509_get_default_cert_file()) : cfg.rootCertPath;
    }
  }
  return s;
}

// ---------------------------------------------------------------- rows, texts

bool PgRowView::isNull(int column) const { return PQgetisnull(res_, row_, column) != 0; }

std::string_view PgRowView::text(int column) const {
  return {PQgetvalue(res_, row_, column),
          static_cast<std::size_t>(PQgetlength(res_, row_, column))};
}

std::int64_t rowsAffectedOfTag(std::string_view tag) {
  std::size_t start = tag.size();
  while (start > 0 && tag[start - 1] >= '0' && tag[start - 1] <= '9') {
    --start;
  }
  std::int64_t n = 0;
  for (std::size_t i = start; i < tag.size(); ++i) {
    if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      return n;
    }
    n = n * 10 + (tag[i] - '0');
  }
  return n;
}

std::string pgResultErrorText(const pg_result *res) {
  const char *severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char *message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char *code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (severity != nullptr && message != nullptr && code != nullptr) {
    return fmt::format("{}: {} (SQLSTATE {})", severity, message, code);
  }
  std::string text = trimRight(PQresultErrorMessage(res));
  return text.empty() ? std::string("unknown error") : text;
}

// ---------------------------------------------------------------- cancel channel

// What another thread needs to stop the running statement: libpq's cancel
// object (its own copy of the connection's key, usable while the connection
// is in use elsewhere) and a pipe that wakes the thread polling the socket.
// Held by shared_ptr from the AfterDone callbacks, so it outlives a session
// that is closed while a callback is still on its way.
struct PgSession::Canceller {
  std::unique_ptr<PGcancel, decltype(PQfreeCancel)> cancel{nullptr, PQfreeCancel};
  int wakeRead = -1;
  int wakeWrite = -1;
  // Each statement gets a number; a callback acts only on the statement it
  // was registered for.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> running{false};
  // When the running statement was interrupted (steady clock, ns); 0: not.
  std::atomic<std::int64_t> interruptedAt{0};
  std::mutex mu; // orders cancelSent with the end of a statement (running)
  // A cancel request went out for the running statement.
  bool cancelSent = false;

  Canceller() = default;
  Canceller(const Canceller &) = delete;
  Canceller &operator=(const Canceller &) = delete;
  ~Canceller() {
    if (wakeRead >= 0) {
      ::close(wakeRead);
    }
    if (wakeWrite >= 0) {
      ::close(wakeWrite);
    }
  }

  Status open() {
    int fds[2];
    if (::pipe(fds) != 0) {
      return Error(fmt::format("could not create a pipe: {}", std::strerror(errno)));
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
    for (int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return OkStatus();
  }

  void wake() const {
    const char b = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  }

  void drain() const {
    char buf[64];
    while (::read(wakeRead, buf, sizeof buf) > 0) {
    }
  }

  void interrupt(std::uint64_t gen) {
    {
      // Checked and marked together with the end of the statement, so a
      // cancel request on its way is never missed by Exec.
      std::lock_guard g(mu);
      if (!running.load() || generation.load() != gen) {
        return;
      }
      cancelSent = true;
    }
    std::int64_t none = 0;
    interruptedAt.compare_exchange_strong(none, steadyNanos());
    wake();
    if (cancel) {
      // Opens a connection of its own to the server; its failure only means
      // the grace period decides.
      char err[256];
      PQcancel(cancel.get(), err, sizeof err);
    }
  }
};

// ---------------------------------------------------------------- session

namespace {

enum class Woken { Socket, Wake, Timeout };

// Polls the socket and the wake pipe until one is ready or until passes.
Result<Woken> pollUntil(int sock, short events, int wakeFd,
                        std::optional<Clock::time_point> until) {
  for (;;) {
    int timeoutMs = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) {
        return Woken::Timeout;
      }
      timeoutMs = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{sock, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(fmt::format("poll failed: {}", std::strerror(errno)));
    }
    if (n == 0) {
      continue; // the deadline is checked above
    }
    return fds[0].revents != 0 ? Woken::Socket : Woken::Wake;
  }
}

} // namespace

PgSession::PgSession(pg_conn *conn, std::shared_ptr<Canceller> canceller,
                     std::chrono::milliseconds cancelGrace)
    : conn_(conn, PQfinish), canceller_(std::move(canceller)),
      types_(std::make_shared<PgTypeMap>()), cancelGrace_(cancelGrace) {}

PgSession::~PgSession() = default;

Result<std::shared_ptr<PgSession>> PgSession::Connect(const ContextPtr &ctx,
                                                      const PgConnectSettings &s) {
  if (Status loaded = LoadLibpq(); !loaded.ok()) {
    return loaded.error();
  }
  installLibraryHooks();
  if (auto err = ctx->Err()) {
    return *err;
  }
  auto canceller = std::make_shared<Canceller>();
  if (Status st = canceller->open(); !st) {
    return st.error();
  }

  const auto &known = knownKeywords();
  std::vector<const char *> keys;
  std::vector<const char *> values;
  auto add = [&](const char *k, const std::string &v) {
    if (known.count(k) != 0) {
      keys.push_back(k);
      values.push_back(v.c_str());
    }
  };
  const std::string port = std::to_string(s.port);
  const std::string options =
      std::string(kSessionOptions) + (s.readOnly ? kReadOnlyOption : std::string());
  // The password leaves its wiped holder only for this call; libpq keeps a
  // copy of its own.
  struct WipedString {
    std::string text;
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
  } password{std::string(s.password.view())};
  static const std::string kDisable = "disable", kZero = "0", kOne = "1", kAny = "any",
                           kPrefer = "prefer", kAllow = "allow", kPostgres = "postgres",
                           kUtf8 = "UTF8", kAppName = "vexmarin", kTls12 = "TLSv1.2",
                           kNoFileText = kNoFile;
  const std::string &emptyText = emptyKeywordsText(password.text.empty());

  // The first "dbname" is expanded as a connection text; the second is the
  // database name itself and is never expanded.
  keys.push_back("dbname");
  values.push_back(emptyText.c_str());
  add("host", s.host);
  add("port", port);
  add("user", s.user);
  add("dbname", s.db);
  if (!password.text.empty()) {
    add("password", password.text);
  }
  add("passfile", kNoFileText);
  add("channel_binding", kPrefer);
  add("connect_timeout", kZero); // bounded by the poll loop below
  add("client_encoding", kUtf8);
  add("options", options);
  add("application_name", kAppName);
  add("sslmode", s.sslMode);
  add("sslnegotiation", kPostgres);
  add("sslcompression", kZero);
  add("sslcert", s.sslCert);
  add("sslkey", s.sslKey);
  add("sslcertmode", kAllow);
  add("sslrootcert", s.sslRootCert);
  add("sslcrl", kNoFileText);
  add("sslcrldir", kNoFileText);
  add("sslsni", kOne);
  add("ssl_min_protocol_version", kTls12);
  add("gssencmode", kDisable);
  add("gssdelegation", kZero);
  add("krbsrvname", kPostgres);
  add("target_session_attrs", kAny);
  add("load_balance_hosts", kDisable);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // Wakes the poll below when the caller gives up.
  AfterDoneHandle stopWaiting = ctx->AfterDone([canceller] { canceller->wake(); });
  struct StopOnExit {
    AfterDoneHandle &h;
    const ContextPtr &ctx;
    ~StopOnExit() {
      if (!ctx->Done()) {
        h.Stop();
      }
    }
  } stopOnExit{stopWaiting, ctx};

  std::unique_ptr<PGconn, decltype(PQfinish)> conn(
      PQconnectStartParams(keys.data(), values.data(), 1), PQfinish);
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) {
    return Error(connError(conn.get()));
  }
  PQsetNoticeProcessor(conn.get(), dropNotice, nullptr);

  const auto until = Clock::now() + kPgConnectTimeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) {
      break;
    }
    if (st == PGRES_POLLING_FAILED) {
      return Error(connError(conn.get()));
    }
    auto woken = pollUntil(PQsocket(conn.get()), st == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                           canceller->wakeRead, until);
    if (!woken) {
      return woken.error();
    }
    if (auto err = ctx->Err()) {
      return *err;
    }
    if (*woken == Woken::Timeout) {
      return Error("timeout expired");
    }
    if (*woken == Woken::Wake) {
      canceller->drain();
      continue;
    }
    st = PQconnectPoll(conn.get());
  }

  if (PQsetnonblocking(conn.get(), 1) != 0) {
    return Error(connError(conn.get()));
  }
  canceller->cancel.reset(PQgetCancel(conn.get()));
  return std::shared_ptr<PgSession>(
      new PgSession(conn.release(), std::move(canceller), s.cancelGrace));
}

void PgSession::Interrupt() {
  // The cancel request opens a connection of its own, which a server that
  // does not answer could keep waiting; the caller must not wait for it.
  startOrRunHere([c = canceller_, gen = canceller_->generation.load()] { c->interrupt(gen); });
}

bool PgSession::broken() const { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }

PgTxStatus PgSession::transactionStatus() const {
  if (broken()) {
    return PgTxStatus::Unknown;
  }
  switch (PQtransactionStatus(conn_.get())) {
  case PQTRANS_IDLE:
    return PgTxStatus::Idle;
  case PQTRANS_INTRANS:
  case PQTRANS_ACTIVE:
    return PgTxStatus::InTransaction;
  case PQTRANS_INERROR:
    return PgTxStatus::Failed;
  default:
    return PgTxStatus::Unknown;
  }
}

Error PgSession::lose(Error e) {
  broken_ = true;
  // A context's end keeps its own kind: the caller tells a cancel apart.
  return e.kind() == ErrorKind::kOther ? e.WithKind(ErrorKind::kBrokenConnection) : e;
}

// Waits until the socket can be read (or written, with forWrite), serving the
// wake pipe. Once the statement was interrupted, the wait ends the grace
// period after that moment and the connection is given up.
Status PgSession::waitSocket(bool forWrite) {
  Canceller &c = *canceller_;
  for (;;) {
    std::optional<Clock::time_point> until;
    if (std::int64_t at = c.interruptedAt.load(); at != 0) {
      until = Clock::time_point(std::chrono::nanoseconds(at)) + cancelGrace_;
    }
    const short events = static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0));
    auto woken = pollUntil(PQsocket(conn_.get()), events, c.wakeRead, until);
    if (!woken) {
      return lose(woken.error());
    }
    if (*woken == Woken::Timeout) {
      return lose(Error(kConnClosed));
    }
    if (*woken == Woken::Socket) {
      return OkStatus();
    }
    c.drain(); // a wake-up: the deadline may have changed
  }
}

Status PgSession::consume() {
  if (PQconsumeInput(conn_.get()) == 0) {
    return lose(Error(connError(conn_.get())));
  }
  return OkStatus();
}

Status PgSession::flushOutput() {
  for (;;) {
    int r = PQflush(conn_.get());
    if (r == 0) {
      return OkStatus();
    }
    if (r < 0) {
      return lose(Error(connError(conn_.get())));
    }
    if (Status st = waitSocket(true); !st) {
      return st;
    }
    if (Status st = consume(); !st) {
      return st;
    }
  }
}

Result<PgCommandOutcome> PgSession::Exec(const ContextPtr &ctx, std::string_view sql,
                                         PgProtocol protocol, const PgParams *params,
                                         PgRowSink *sink) {
  lastSqlState_.clear();
  if (broken()) {
    return lose(Error(kConnClosed));
  }
  if (auto err = ctx->Err()) {
    return *err;
  }
  Canceller &c = *canceller_;
  c.drain();
  c.interruptedAt.store(0);
  const std::uint64_t gen = c.generation.fetch_add(1) + 1;
  c.running.store(true);
  AfterDoneHandle onDone = ctx->AfterDone([cn = canceller_, gen] { cn->interrupt(gen); });

  auto out = run(sql, protocol, params, sink);

  bool cancelSent = false;
  {
    std::lock_guard g(c.mu);
    c.running.store(false);
    cancelSent = std::exchange(c.cancelSent, false);
  }
  // The server acts on a cancel request whenever it arrives: one that did not
  // stop this statement may yet stop a later one on this connection.
  if (cancelSent && lastSqlState_ != kPgQueryCanceled) {
    stale_ = true;
  }
  // Once the context has ended its callback is running or has run, and it
  // acts on nothing now; waiting for it could mean waiting for a cancel
  // request to a server that does not answer.
  if (!ctx->Done()) {
    onDone.Stop();
  }
  if (!out && broken_ && ctx->Done()) {
    // Given up after the cancel: the context's end is the cause to report.
    return *ctx->Err();
  }
  return out;
}

Result<PgCommandOutcome> PgSession::run(std::string_view sql, PgProtocol protocol,
                                        const PgParams *params, PgRowSink *sink) {
  if (containsNul(sql)) {
    return Error("the statement contains a NUL character");
  }
  const std::string text(sql);
  PGconn *conn = conn_.get();
  int sent = 0;
  if (params != nullptr || protocol == PgProtocol::Extended) {
    std::vector<const char *> values;
    if (params != nullptr) {
      values.reserve(params->size());
      for (std::size_t i = 0; i < params->size(); ++i) {
        const auto &p = (*params)[i];
        if (p && containsNul(*p)) {
          return Error(fmt::format("parameter ${} contains a NUL character", i + 1));
        }
        values.push_back(p ? p->c_str() : nullptr);
      }
    }
    if (values.size() > 65535) {
      return Error(fmt::format("too many parameters: {}", values.size()));
    }
    sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                             values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  } else {
    sent = PQsendQuery(conn, text.c_str());
  }
  if (sent == 0) {
    std::string msg = connError(conn);
    if (PQstatus(conn) != CONNECTION_OK) {
      return lose(Error(msg));
    }
    return Error(msg);
  }
  // Rows arrive one by one and are handed on, so a large result is held
  // once, as the sink keeps it, and never also as one whole PGresult.
  if (sink != nullptr) {
    PQsetSingleRowMode(conn);
  }
  if (Status st = flushOutput(); !st) {
    return st.error();
  }

  std::optional<Error> failure;
  auto fail = [&](Error e, std::string sqlState = {}) {
    if (!failure) {
      failure = std::move(e);
      lastSqlState_ = std::move(sqlState);
    }
  };
  PgCommandOutcome outcome;
  bool fieldsSent = false;
  std::vector<PgField> fields;

  auto sendFields = [&](const PGresult *res) -> Status {
    fieldsSent = true;
    const int n = PQnfields(res);
    fields.clear();
    fields.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      fields.push_back(PgField{.name = PQfname(res, i),
                               .typeOid = PQftype(res, i),
                               .tableOid = PQftable(res, i),
                               .tableColumn = static_cast<std::int16_t>(PQftablecol(res, i))});
    }
    return sink->OnFields(fields);
  };
  auto deliver = [&](const PGresult *res) {
    if (sink == nullptr || failure) {
      return;
    }
    Status st = fieldsSent ? OkStatus() : sendFields(res);
    const int rows = PQntuples(res);
    const int cols = PQnfields(res);
    for (int r = 0; st && r < rows; ++r) {
      st = sink->OnRow(PgRowView(res, r, cols));
    }
    if (!st) {
      fail(st.error());
      // The rest of the rows are of no use: ask the server to stop sending.
      Interrupt();
    }
  };

  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (Status st = waitSocket(false); !st) {
        return st.error();
      }
      if (Status st = consume(); !st) {
        return st.error();
      }
    }
    ResultPtr res(PQgetResult(conn), PQclear);
    if (!res) {
      break;
    }
    switch (PQresultStatus(res.get())) {
    case PGRES_SINGLE_TUPLE:
      deliver(res.get());
      break;
    case PGRES_TUPLES_OK:
      deliver(res.get());
      fieldsSent = false;
      outcome.commandTag = PQcmdStatus(res.get());
      break;
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      fieldsSent = false;
      outcome.commandTag = PQcmdStatus(res.get());
      break;
    case PGRES_COPY_IN: {
      // Nothing here can feed the server's standard input: end the copy
      // with an error, which the server then reports.
      int r = 0;
      while ((r = PQputCopyEnd(conn, "COPY FROM STDIN is not supported")) == 0) {
        if (Status st = waitSocket(true); !st) {
          return st.error();
        }
      }
      if (r < 0) {
        return lose(Error(connError(conn)));
      }
      if (Status st = flushOutput(); !st) {
        return st.error();
      }
      break;
    }
    case PGRES_COPY_OUT: {
      fail(Error("COPY TO STDOUT is not supported"));
      for (;;) {
        char *buf = nullptr;
        int n = PQgetCopyData(conn, &buf, 1);
        if (n > 0) {
          PQfreemem(buf);
          continue;
        }
        if (n == 0) {
          if (Status st = waitSocket(false); !st) {
            return st.error();
          }
          if (Status st = consume(); !st) {
            return st.error();
          }
          continue;
        }
        if (n == -2) {
          return lose(Error(connError(conn)));
        }
        break;
      }
      break;
    }
    case PGRES_COPY_BOTH:
      return lose(Error("COPY BOTH is not supported"));
    case PGRES_BAD_RESPONSE:
    case PGRES_FATAL_ERROR: {
      const char *code = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      fail(Error(ErrorKind::kEngine, pgResultErrorText(res.get()), code != nullptr ? code : ""),
           code != nullptr ? code : "");
      fieldsSent = false;
      break;
    }
    default:
      break;
    }
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    broken_ = true;
  }
  if (failure) {
    return *failure;
  }
  outcome.rowsAffected = rowsAffectedOfTag(outcome.commandTag);
  return outcome;
}

Result<PgRows> PgSession::Query(const ContextPtr &ctx, std::string_view sql,
                                const PgParams &params) {
  struct Collector final : PgRowSink {
    PgRows rows;
    Status OnFields(std::span<const PgField> f) override {
      rows.fields.assign(f.begin(), f.end());
      return OkStatus();
    }
    Status OnRow(const PgRowView &row) override {
      auto &out = rows.rows.emplace_back();
      out.reserve(static_cast<std::size_t>(row.size()));
      for (int i = 0; i < row.size(); ++i) {
        if (row.isNull(i)) {
          out.emplace_back();
        } else {
          out.emplace_back(std::string(row.text(i)));
        }
      }
      return OkStatus();
    }
  } collector;
  auto out = Exec(ctx, sql, PgProtocol::Extended, &params, &collector);
  if (!out) {
    return out.error();
  }
  collector.rows.commandTag = std::move(out->commandTag);
  return std::move(collector.rows);
}

// ---------------------------------------------------------------- pool

PgLease::~PgLease() {
  if (pool_) {
    pool_->release(std::move(session_));
  }
}

std::shared_ptr<PgPool> PgPool::New(PgConnectSettings settings, AfterConnect afterConnect) {
  return std::make_shared<PgPool>(std::move(settings), std::move(afterConnect));
}

PgPool::PgPool(PgConnectSettings settings, AfterConnect afterConnect)
    : settings_(std::move(settings)), afterConnect_(std::move(afterConnect)) {}

Result<PgLease> PgPool::Acquire(const ContextPtr &ctx) {
  std::shared_ptr<PgSession> session;
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      return Error(kClosedPool);
    }
    if (busy_) {
      lk.unlock();
      auto self = shared_from_this();
      AfterDoneHandle onDone = ctx->AfterDone([self] {
        { std::lock_guard g(self->mu_); }
        self->freed_.notify_all();
      });
      lk.lock();
      freed_.wait(lk, [&] { return !busy_ || closed_ || ctx->Done(); });
      const bool got = !busy_ && !closed_ && !ctx->Done();
      if (got) {
        busy_ = true;
        session = std::move(idle_);
      }
      const bool closed = closed_;
      lk.unlock();
      if (!ctx->Done()) {
        onDone.Stop();
      }
      if (!got) {
        if (closed) {
          return Error(kClosedPool);
        }
        return *ctx->Err();
      }
    } else {
      busy_ = true;
      session = std::move(idle_);
    }
  }

  if (!session || session->broken()) {
    session.reset();
    auto opened = PgSession::Connect(ctx, settings_);
    if (!opened) {
      release(nullptr);
      return opened.error();
    }
    session = std::move(*opened);
    if (afterConnect_) {
      if (Status st = afterConnect_(*session, ctx); !st) {
        release(nullptr);
        return st.error();
      }
    }
  }
  bool closed = false;
  {
    std::lock_guard g(mu_);
    closed = closed_;
    if (!closed) {
      leased_ = session;
    }
  }
  if (closed) {
    // Closed while the connection was being opened.
    release(std::move(session));
    return Error(kClosedPool);
  }
  return PgLease(shared_from_this(), std::move(session));
}

void PgPool::release(std::shared_ptr<PgSession> session) {
  std::shared_ptr<PgSession> drop;
  {
    std::lock_guard g(mu_);
    busy_ = false;
    leased_.reset();
    if (closed_ || !session || session->broken() || session->stale() ||
        session->transactionStatus() != PgTxStatus::Idle) {
      drop = std::move(session);
    } else {
      idle_ = std::move(session);
    }
  }
  freed_.notify_all();
  // drop closes the connection here, outside the lock.
}

void PgPool::Close() {
  std::shared_ptr<PgSession> idle;
  std::shared_ptr<PgSession> running;
  {
    std::lock_guard g(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    idle = std::move(idle_);
    running = leased_;
  }
  freed_.notify_all();
  if (running) {
    running->Interrupt();
  }
}

} // namespace vex
