#include "backend/service/mysql/mysql_driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// The peer's certificates are reachable only through Connector/C's own view
// of the connection; these headers ship with its development files and match
// the library they come with.
#ifndef HAVE_TLS
#define HAVE_TLS 1
#endif
typedef unsigned char uchar; // ma_tls.h uses it before ma_pvio.h declares it
#include <ma_pvio.h>

extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback_function)(int mode, MYSQL *mysql,
                                                                   const unsigned char *buffer,
                                                                   size_t length));

namespace vex {
namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kTypeVector = 242; // MySQL 9; not in this Connector/C's list

// Plug-ins that never hand the password over as it is. Left out:
// mysql_clear_password and dialog (PAM), which send it in the clear to
// whoever asks, and mysql_old_password, which is broken.
constexpr const char *kAllowedAuthPlugins =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519,parsec,"
    "auth_gssapi_client";

constexpr std::string_view kServerHasNoTLS =
    "TLS/SSL error: SSL is required, but the server does not support it";

struct MysqlCloser {
  void operator()(MYSQL *m) const { mysql_close(m); }
};
struct ResultFreer {
  void operator()(MYSQL_RES *r) const { mysql_free_result(r); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT *s) const { mysql_stmt_close(s); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// A NUL-terminated copy of a secret for the C API, wiped when it goes.
class CString {
public:
  explicit CString(std::string_view s) : buf_(s.size() + 1, '\0') {
    if (!s.empty()) {
      std::memcpy(buf_.data(), s.data(), s.size());
    }
  }
  ~CString() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
  CString(const CString &) = delete;
  CString &operator=(const CString &) = delete;
  const char *c_str() const { return buf_.data(); }

private:
  std::vector<char> buf_;
};

// ------------------------------------------------------------ connecting

// A pipe whose read end becomes readable once Signal is called; what a
// connect waits on besides its socket, so that a cancelled context ends it.
class WakePipe {
public:
  WakePipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~WakePipe() {
    if (read_ >= 0) {
      ::close(read_);
      ::close(write_);
    }
  }
  WakePipe(const WakePipe &) = delete;
  WakePipe &operator=(const WakePipe &) = delete;

  bool ok() const { return read_ >= 0; }
  int readEnd() const { return read_; }
  void Signal() const {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(write_, &c, 1);
  }

private:
  int read_ = -1;
  int write_ = -1;
};

// What the connecting thread's network waits and reads consult while
// mysql_real_connect runs. Set and cleared on that thread only.
struct ConnectWatch {
  MYSQL *mysql = nullptr;
  int wakeFd = -1;
  std::optional<Clock::time_point> deadline;
  bool stopped = false; // the context ended the connect

  // Refuse a server that offers no TLS before the login goes out.
  bool requireTLS = false;
  bool greetingDone = false;
  bool serverHasNoTLS = false;
  std::string greeting; // the first bytes the server sent, until parsed
};

thread_local ConnectWatch *tlsConnect = nullptr;

class ScopedWatch {
public:
  explicit ScopedWatch(ConnectWatch *w) { tlsConnect = w; }
  ~ScopedWatch() { tlsConnect = nullptr; }
  ScopedWatch(const ScopedWatch &) = delete;
  ScopedWatch &operator=(const ScopedWatch &) = delete;
};

// Every wait of Connector/C on a socket. During a connect it also watches
// the context's wake-up pipe and deadline; at any other time it is the plain
// wait Connector/C would make itself.
int ioWait(my_socket fd, my_bool isRead, int timeoutMs) {
  ConnectWatch *w = tlsConnect;
  pollfd fds[2] = {{fd, static_cast<short>(isRead ? POLLIN : POLLOUT), 0}, {-1, POLLIN, 0}};
  nfds_t n = 1;
  if (w != nullptr && w->wakeFd >= 0) {
    fds[1].fd = w->wakeFd;
    n = 2;
  }
  const auto start = Clock::now();
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      wait = static_cast<int>(std::max<long long>(0, timeoutMs - spent.count()));
    }
    if (w != nullptr && w->deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*w->deadline - Clock::now());
      int leftMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
      wait = wait < 0 ? leftMs : std::min(wait, leftMs);
    }
    const int rc = ::poll(fds, n, wait);
    if (rc < 0 && errno == EINTR) {
      continue;
    }
    if (rc > 0 && n == 2 && fds[1].revents != 0) {
      w->stopped = true;
      errno = ECANCELED;
      return -1;
    }
    if (rc == 0) {
      if (w != nullptr && w->deadline && Clock::now() >= *w->deadline) {
        w->stopped = true;
      }
      errno = ETIMEDOUT;
    }
    return rc;
  }
}

// Sees every read of every connection, after it happened. While a connect
// that demands TLS runs on this thread, it parses the server's greeting and,
// when the server offers no TLS, shuts the socket down before Connector/C
// answers with the login: Connector/C itself would go on in plain text
// unless it also checks the host name.
void greetingWatch(int mode, MYSQL *mysql, const unsigned char *buffer, size_t length) {
  ConnectWatch *w = tlsConnect;
  const auto got = static_cast<ssize_t>(length);
  if (w == nullptr || mode != 0 || w->mysql != mysql || !w->requireTLS || w->greetingDone ||
      got <= 0 || buffer == nullptr) {
    return;
  }
  constexpr std::size_t kEnough = 512;
  w->greeting.append(reinterpret_cast<const char *>(buffer),
                     std::min<std::size_t>(static_cast<std::size_t>(got), kEnough));
  const std::string &g = w->greeting;
  if (g.size() < 5) {
    return;
  }
  // A packet header (3 bytes of length, 1 of sequence), then protocol 10,
  // the version text, the thread id, 8 bytes of scramble, a filler and the
  // lower two bytes of the capabilities. Anything else (an error packet)
  // Connector/C reports on its own.
  const std::size_t packetEnd =
      4 + (static_cast<unsigned char>(g[0]) | static_cast<unsigned char>(g[1]) << 8 |
           static_cast<unsigned char>(g[2]) << 16);
  if (static_cast<unsigned char>(g[4]) != 10) {
    w->greetingDone = true;
    return;
  }
  const std::size_t nul = g.find('\0', 5);
  if (nul == std::string::npos || nul + 16 > g.size()) {
    if (g.size() >= std::min(packetEnd, kEnough)) {
      w->greetingDone = true;
    }
    return;
  }
  w->greetingDone = true;
  const unsigned caps =
      static_cast<unsigned char>(g[nul + 14]) | static_cast<unsigned char>(g[nul + 15]) << 8;
  if ((caps & CLIENT_SSL) == 0) {
    w->serverHasNoTLS = true;
    my_socket s = mysql_get_socket(mysql);
    if (s >= 0) {
      ::shutdown(s, SHUT_RDWR);
    }
  }
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    ma_pvio_register_callback(1, greetingWatch);
  });
}

bool fileExists(const char *path) {
  struct stat st {};
  return path != nullptr && path[0] != '\0' && ::stat(path, &st) == 0;
}

// The system's trusted roots as OpenSSL finds them (its environment
// overrides first), as a CA file and a CA folder; empty when missing.
std::pair<std::string, std::string> systemTrustedRoots() {
  const char *file = std::getenv(X509_get_default_cert_file_env());
  if (!fileExists(file)) {
    file = X509_get_default_cert_file();
  }
  const char *dir = std::getenv(X509_get_default_cert_dir_env());
  if (!fileExists(dir)) {
    dir = X509_get_default_cert_dir();
  }
  return {fileExists(file) ? file : "", fileExists(dir) ? dir : ""};
}

Status setOption(MYSQL *m, enum mysql_option opt, const void *value, const char *what) {
  if (mysql_optionsv(m, opt, value) != 0) {
    return Error(fmt::format("failed to set the MySQL client option {}", what));
  }
  return OkStatus();
}

Status applyOptions(MYSQL *m, const MySQLOptions &o) {
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned localInfile = 0;
  const my_bool off = 0;
  const my_bool on = 1;
  int (*wait)(my_socket, my_bool, int) = ioWait;
  for (Status st : {
           setOption(m, MYSQL_OPT_PROTOCOL, &protocol, "protocol"),
           setOption(m, MYSQL_OPT_LOCAL_INFILE, &localInfile, "local infile"),
           setOption(m, MYSQL_OPT_RECONNECT, &off, "reconnect"),
           setOption(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off, "cleartext plugin"),
           setOption(m, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuthPlugins, "restricted auth"),
           setOption(m, MYSQL_SET_CHARSET_NAME, "utf8mb4", "charset"),
           setOption(m, MARIADB_OPT_IO_WAIT, reinterpret_cast<const void *>(wait), "io wait"),
       }) {
    if (!st.ok()) {
      return st;
    }
  }
  const MySQLTLSOptions &t = o.tls;
  if (t.mode == MySQLTLSMode::kDisabled) {
    return OkStatus();
  }
  // Asks for TLS whenever the server offers it; whether a plain connection
  // is acceptable is decided here, not by Connector/C.
  if (Status st = setOption(m, MYSQL_OPT_SSL_ENFORCE, &on, "tls"); !st.ok()) {
    return st;
  }
  if (!t.certFile.empty() || !t.keyFile.empty()) {
    if (t.certFile.empty() || t.keyFile.empty()) {
      return Error("both client cert and client key must be provided together");
    }
    // A passphrase nobody knows: should the key turn out to be encrypted, it
    // fails to load instead of OpenSSL asking for one on the terminal, or
    // worse, on standard input, which carries the host's requests.
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
      return Error("failed to make a TLS passphrase");
    }
    std::string passphrase = fmt::format("{:02x}", fmt::join(random, random + sizeof random, ""));
    Status st = setOption(m, MARIADB_OPT_TLS_PASSPHRASE, passphrase.c_str(), "tls passphrase");
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    if (!st.ok()) {
      return st;
    }
    for (Status s : {setOption(m, MYSQL_OPT_SSL_CERT, t.certFile.c_str(), "tls cert"),
                     setOption(m, MYSQL_OPT_SSL_KEY, t.keyFile.c_str(), "tls key")}) {
      if (!s.ok()) {
        return s;
      }
    }
  }
  if (!t.verifyChain && !t.verifyHost) {
    return OkStatus();
  }
  // Connector/C checks the chain during the handshake exactly when it is
  // given trusted roots, and the host name only on request.
  std::string caFile = t.caFile;
  std::string caDir;
  if (caFile.empty()) {
    std::tie(caFile, caDir) = systemTrustedRoots();
  }
  if (!caFile.empty()) {
    if (Status st = setOption(m, MYSQL_OPT_SSL_CA, caFile.c_str(), "tls ca"); !st.ok()) {
      return st;
    }
  }
  if (!caDir.empty()) {
    if (Status st = setOption(m, MYSQL_OPT_SSL_CAPATH, caDir.c_str(), "tls ca path"); !st.ok()) {
      return st;
    }
  }
  if (t.verifyHost) {
    return setOption(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on, "tls verify");
  }
  return OkStatus();
}

// The certificates the server sent, its own first.
Result<std::vector<std::string>> peerChain(MYSQL *m) {
  const char *library = nullptr;
  if (mariadb_get_infov(m, MARIADB_TLS_LIBRARY, &library) != 0 || library == nullptr ||
      std::string_view(library).rfind("OpenSSL", 0) != 0) {
    return Error("the MySQL client's TLS library does not show the server's certificates");
  }
  MARIADB_PVIO *pvio = m->net.pvio;
  if (pvio == nullptr || pvio->ctls == nullptr || pvio->ctls->ssl == nullptr) {
    return Error(std::string(kServerHasNoTLS));
  }
  auto *ssl = static_cast<SSL *>(pvio->ctls->ssl);
  std::vector<std::string> out;
  auto add = [&out](X509 *cert) -> Status {
    unsigned char *der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len < 0) {
      return Error("failed to encode the server's certificate");
    }
    out.emplace_back(reinterpret_cast<const char *>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return OkStatus();
  };
  // On a client the chain starts with the server's own certificate.
  STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    if (Status st = add(sk_X509_value(chain, i)); !st.ok()) {
      return st.error();
    }
  }
  if (out.empty()) {
    if (X509 *leaf = SSL_get0_peer_certificate(ssl)) {
      if (Status st = add(leaf); !st.ok()) {
        return st.error();
      }
    }
  }
  return out;
}

// ------------------------------------------------------------- values

// How the cells of a column are decoded.
enum class Decode { kNull, kSigned, kUnsigned, kFloat, kDouble, kText, kBytes };

Decode decodeFor(const MYSQL_FIELD &f) {
  switch (f.type) {
  case MYSQL_TYPE_NULL:
    return Decode::kNull;
  case MYSQL_TYPE_TINY:
  case MYSQL_TYPE_SHORT:
  case MYSQL_TYPE_LONG:
  case MYSQL_TYPE_INT24:
  case MYSQL_TYPE_YEAR:
    return Decode::kSigned; // unsigned values of these fit as well
  case MYSQL_TYPE_LONGLONG:
    return (f.flags & UNSIGNED_FLAG) != 0 ? Decode::kUnsigned : Decode::kSigned;
  case MYSQL_TYPE_FLOAT:
    return Decode::kFloat;
  case MYSQL_TYPE_DOUBLE:
    return Decode::kDouble;
  case MYSQL_TYPE_DECIMAL:
  case MYSQL_TYPE_NEWDECIMAL:
  case MYSQL_TYPE_DATE:
  case MYSQL_TYPE_NEWDATE:
  case MYSQL_TYPE_TIME:
  case MYSQL_TYPE_DATETIME:
  case MYSQL_TYPE_TIMESTAMP:
    // Digits and punctuation only, whatever character set the server names.
    return Decode::kText;
  default:
    return f.charsetnr == kBinaryCharset ? Decode::kBytes : Decode::kText;
  }
}

Value bytesValue(const char *p, std::size_t n) {
  const auto *b = reinterpret_cast<const std::uint8_t *>(p);
  return Value(Bytes(b, b + n));
}

// A cell of the text protocol. A number that does not parse (it never
// should) keeps its bytes rather than turning into something else.
Value decodeText(Decode d, const char *p, std::size_t n) {
  const char *end = p + n;
  switch (d) {
  case Decode::kNull:
    return Value();
  case Decode::kSigned: {
    long long v = 0;
    auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kUnsigned: {
    unsigned long long v = 0;
    auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kFloat: {
    float v = 0;
    auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kDouble: {
    double v = 0;
    auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kText:
    return Value(std::string(p, n));
  case Decode::kBytes:
    return bytesValue(p, n);
  }
  return Value();
}

std::vector<SqlColumn> columnsOf(MYSQL_FIELD *fields, unsigned n, std::vector<Decode> &decode) {
  std::vector<SqlColumn> cols;
  cols.reserve(n);
  decode.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD &f = fields[i];
    SqlColumn c;
    c.name.assign(f.name != nullptr ? f.name : "", f.name != nullptr ? f.name_length : 0);
    c.typeName = mysqlTypeName(f.type, f.flags, f.charsetnr);
    c.nullable = (f.flags & NOT_NULL_FLAG) == 0;
    cols.push_back(std::move(c));
    decode.push_back(decodeFor(f));
  }
  return cols;
}

Error argCountError(unsigned long want, std::size_t got) {
  return Error(fmt::format("expected {} arguments, got {}", want, got));
}

// The arguments of a prepared statement, bound in place: text and bytes
// point into the argument values, which outlive the execution.
class ParamBinds {
public:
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
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        break;
      case Value::Kind::Int:
        ints_[i] = v.asInt();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        break;
      case Value::Kind::Uint:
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
        if (v.asTime().isZero) {
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        }
        std::time_t t = static_cast<std::time_t>(v.asTime().unixSeconds);
        std::tm tm{};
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
        return Error(fmt::format("argument {}: unsupported value type", i + 1));
      }
    }
    return OkStatus();
  }

  MYSQL_BIND *data() { return binds_.data(); }

private:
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

// ---------------------------------------------------------- connection

class MySQLConnImpl;

class TextRows final : public SqlDriverRows {
public:
  TextRows(MySQLConnImpl *conn, ResultPtr res);
  const std::vector<SqlColumn> &Columns() const override { return columns_; }
  bool Next(Row &row) override;
  std::optional<Error> Err() const override { return err_; }
  Status Close() override;

private:
  void finish();

  MySQLConnImpl *conn_;
  ResultPtr res_;
  std::vector<SqlColumn> columns_;
  std::vector<Decode> decode_;
  std::optional<Error> err_;
  bool done_ = false;
};

class StmtRows final : public SqlDriverRows {
public:
  StmtRows(MySQLConnImpl *conn, StmtPtr stmt, ResultPtr meta);
  Status Init();
  const std::vector<SqlColumn> &Columns() const override { return columns_; }
  bool Next(Row &row) override;
  std::optional<Error> Err() const override { return err_; }
  Status Close() override;

private:
  void finish();

  MySQLConnImpl *conn_;
  StmtPtr stmt_;
  ResultPtr meta_;
  std::vector<SqlColumn> columns_;
  std::vector<Decode> decode_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> buffers_;
  std::vector<std::int64_t> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> truncated_;
  std::vector<char> scratch_;
  std::optional<Error> err_;
  bool done_ = false;
};

// Text and bytes columns start with this much room per cell; longer cells
// are fetched whole on their own.
constexpr std::size_t kInitialCellBuffer = 256;

class MySQLConnImpl final : public MySQLConn {
public:
  explicit MySQLConnImpl(MysqlPtr m) : m_(std::move(m)) {
    fd_ = static_cast<int>(mysql_get_socket(m_.get()));
    threadId_ = mysql_thread_id(m_.get());
    if (const char *v = mysql_get_server_info(m_.get())) {
      version_ = v;
    }
    if (const char *c = mysql_get_ssl_cipher(m_.get())) {
      cipher_ = c;
    }
  }

  std::uint64_t ServerThreadID() const override { return threadId_; }
  std::string ServerVersion() const override { return version_; }
  std::string TLSCipher() const override { return cipher_; }
  MYSQL *handle() const override { return m_.get(); }

  Status ResetSession() override {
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

  Result<std::unique_ptr<SqlDriverRows>> Query(std::string_view sql,
                                               const std::vector<Value> &args) override {
    if (interrupted()) {
      return InterruptError();
    }
    if (!args.empty()) {
      return queryPrepared(sql, args);
    }
    if (Status st = sendText(sql); !st.ok()) {
      return st.error();
    }
    if (mysql_field_count(m_.get()) == 0) {
      if (Status st = DrainResults(); !st.ok()) {
        return st.error();
      }
      return std::unique_ptr<SqlDriverRows>(std::make_unique<TextRows>(this, nullptr));
    }
    ResultPtr res(mysql_use_result(m_.get()));
    if (!res) {
      return LastError();
    }
    return std::unique_ptr<SqlDriverRows>(std::make_unique<TextRows>(this, std::move(res)));
  }

  Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &args) override {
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
    for (;;) {
      if (mysql_field_count(m_.get()) > 0) {
        ResultPtr res(mysql_use_result(m_.get()));
        if (!res) {
          return LastError();
        }
        while (mysql_fetch_row(res.get()) != nullptr) {
        }
        if (mysql_errno(m_.get()) != 0) {
          return LastError();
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
    if (!out.rowsAffected) {
      out.rowsAffected = 0;
    }
    out.lastInsertId = static_cast<std::int64_t>(mysql_insert_id(m_.get()));
    return out;
  }

  Status Begin(const SqlTxOptions &opts) override {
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

  Status Commit() override { return Simple("COMMIT"); }

  // ROLLBACK outside a transaction is no error on MySQL.
  Status Rollback() override { return Simple("ROLLBACK"); }

  // With autocommit off the session always has a transaction open (the
  // next statement starts one by itself), so such a session counts as one:
  // the next caller of a pooled connection must not find its statements
  // waiting for a COMMIT that nobody sends.
  Result<bool> InTransaction() override {
    if (Broken()) {
      return Error(ErrorKind::kBrokenConnection, "connection is broken");
    }
    const unsigned status = m_->server_status;
    return (status & SERVER_STATUS_IN_TRANS) != 0 || (status & SERVER_STATUS_AUTOCOMMIT) == 0;
  }

  Status Ping() override {
    if (interrupted()) {
      return InterruptError();
    }
    if (mysql_ping(m_.get()) != 0) {
      return LastError();
    }
    return OkStatus();
  }

  void Interrupt() override {
    interrupted_.store(true);
    broken_.store(true);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

  void ClearInterrupt() override { interrupted_.store(false); }

  bool Broken() const override { return broken_.load() || m_->net.pvio == nullptr; }

  bool interrupted() const { return interrupted_.load(); }

  Error InterruptError() const { return Error(std::string(kMySQLInterrupted)); }

  // The error of the last call on the connection. A client-side error means
  // the protocol state can no longer be trusted, so the connection is not
  // reused.
  Error LastError() { return errorFor(mysql_errno(m_.get()), mysql_error(m_.get())); }

  Error StmtError(MYSQL_STMT *st) { return errorFor(mysql_stmt_errno(st), mysql_stmt_error(st)); }

  // Reads and drops every further result of the last statement (a CALL
  // answers with several), so that the next command finds the line quiet.
  Status DrainResults() {
    for (;;) {
      const int next = mysql_next_result(m_.get());
      if (next < 0) {
        return OkStatus();
      }
      if (next > 0) {
        return LastError();
      }
      if (mysql_field_count(m_.get()) > 0) {
        ResultPtr res(mysql_use_result(m_.get()));
        if (!res) {
          return LastError();
        }
        while (mysql_fetch_row(res.get()) != nullptr) {
        }
        if (mysql_errno(m_.get()) != 0) {
          return LastError();
        }
      }
    }
  }

  Status DrainStmtResults(MYSQL_STMT *st) {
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

private:
  Error errorFor(unsigned code, const char *text) {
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

  Status Simple(std::string_view sql) {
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

  // A text without arguments goes over the text protocol, where a
  // placeholder only meets a syntax error once the server reads it. The
  // server's own count, from a prepare that runs nothing, refuses it first,
  // as a call with too few arguments is refused; only a text that may hold
  // one pays for the round trip. A text the server does not prepare (several
  // statements, a statement kind it cannot prepare) runs as before and gets
  // the server's own answer.
  Status checkNoPlaceholders(std::string_view sql) {
    if (sql.find('?') == std::string_view::npos) {
      return OkStatus();
    }
    StmtPtr st(mysql_stmt_init(m_.get()));
    if (!st) {
      return LastError();
    }
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
      return OkStatus();
    }
    if (const unsigned long want = mysql_stmt_param_count(st.get()); want != 0) {
      return argCountError(want, 0);
    }
    return OkStatus();
  }

  // Sends a text without arguments over the text protocol.
  Status sendText(std::string_view sql) {
    if (Status st = checkNoPlaceholders(sql); !st.ok()) {
      return st;
    }
    if (mysql_real_query(m_.get(), sql.data(), sql.size()) != 0) {
      return LastError();
    }
    return OkStatus();
  }

  Result<StmtPtr> prepareAndRun(std::string_view sql, const std::vector<Value> &args) {
    StmtPtr st(mysql_stmt_init(m_.get()));
    if (!st) {
      return LastError();
    }
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
      return StmtError(st.get());
    }
    const unsigned long want = mysql_stmt_param_count(st.get());
    if (want != args.size()) {
      return argCountError(want, args.size());
    }
    ParamBinds binds;
    if (Status s = binds.Bind(args); !s.ok()) {
      return s.error();
    }
    if (mysql_stmt_bind_param(st.get(), binds.data()) != 0 || mysql_stmt_execute(st.get()) != 0) {
      return StmtError(st.get());
    }
    return st;
  }

  Result<std::unique_ptr<SqlDriverRows>> queryPrepared(std::string_view sql,
                                                       const std::vector<Value> &args) {
    auto st = prepareAndRun(sql, args);
    if (!st.ok()) {
      return st.error();
    }
    ResultPtr meta(mysql_stmt_result_metadata(st->get()));
    auto rows = std::make_unique<StmtRows>(this, std::move(st).value(), std::move(meta));
    if (Status s = rows->Init(); !s.ok()) {
      return s.error();
    }
    return std::unique_ptr<SqlDriverRows>(std::move(rows));
  }

  Result<SqlExecResult> execPrepared(std::string_view sql, const std::vector<Value> &args) {
    auto st = prepareAndRun(sql, args);
    if (!st.ok()) {
      return st.error();
    }
    MYSQL_STMT *s = st->get();
    SqlExecResult out;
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
    if (Status d = DrainStmtResults(s); !d.ok()) {
      return d.error();
    }
    return out;
  }

  MysqlPtr m_;
  int fd_ = -1;
  std::uint64_t threadId_ = 0;
  std::string version_;
  std::string cipher_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> broken_{false};
};

TextRows::TextRows(MySQLConnImpl *conn, ResultPtr res) : conn_(conn), res_(std::move(res)) {
  if (!res_) {
    done_ = true;
    return;
  }
  columns_ = columnsOf(mysql_fetch_fields(res_.get()), mysql_num_fields(res_.get()), decode_);
}

bool TextRows::Next(Row &row) {
  if (done_) {
    return false;
  }
  MYSQL_ROW r = mysql_fetch_row(res_.get());
  if (r == nullptr) {
    if (mysql_errno(conn_->handle()) != 0 || conn_->interrupted()) {
      err_ = conn_->LastError();
      done_ = true;
      return false;
    }
    finish();
    return false;
  }
  const unsigned long *lengths = mysql_fetch_lengths(res_.get());
  const std::size_t n = columns_.size();
  row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    row[i] = r[i] == nullptr ? Value() : decodeText(decode_[i], r[i], lengths[i]);
  }
  return true;
}

void TextRows::finish() {
  done_ = true;
  res_.reset();
  if (Status st = conn_->DrainResults(); !st.ok() && !err_) {
    err_ = st.error();
  }
}

Status TextRows::Close() {
  if (done_) {
    return OkStatus();
  }
  // Freeing a result that is still streaming reads its remaining rows.
  finish();
  if (err_) {
    return *err_;
  }
  return OkStatus();
}

StmtRows::StmtRows(MySQLConnImpl *conn, StmtPtr stmt, ResultPtr meta)
    : conn_(conn), stmt_(std::move(stmt)), meta_(std::move(meta)) {}

Status StmtRows::Init() {
  if (!meta_) {
    // A statement without a result set; its further results, if any, are
    // read now.
    done_ = true;
    return conn_->DrainStmtResults(stmt_.get());
  }
  const unsigned n = mysql_num_fields(meta_.get());
  columns_ = columnsOf(mysql_fetch_fields(meta_.get()), n, decode_);
  binds_.assign(n, MYSQL_BIND{});
  buffers_.resize(n);
  ints_.assign(n, 0);
  floats_.assign(n, 0);
  doubles_.assign(n, 0);
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  truncated_.assign(n, 0);
  MYSQL_FIELD *fields = mysql_fetch_fields(meta_.get());
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND &b = binds_[i];
    b.is_null = &nulls_[i];
    b.length = &lengths_[i];
    b.error = &truncated_[i];
    switch (decode_[i]) {
    case Decode::kSigned:
    case Decode::kUnsigned:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
      b.is_unsigned = decode_[i] == Decode::kUnsigned || (fields[i].flags & UNSIGNED_FLAG) != 0;
      break;
    case Decode::kFloat:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &floats_[i];
      break;
    case Decode::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles_[i];
      break;
    default:
      // As text, so that dates, times and decimals read exactly as the text
      // protocol writes them.
      buffers_[i].resize(kInitialCellBuffer);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers_[i].data();
      b.buffer_length = buffers_[i].size();
      break;
    }
  }
  if (mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) {
    return conn_->StmtError(stmt_.get());
  }
  return OkStatus();
}

bool StmtRows::Next(Row &row) {
  if (done_) {
    return false;
  }
  const int rc = mysql_stmt_fetch(stmt_.get());
  if (rc == MYSQL_NO_DATA) {
    finish();
    return false;
  }
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    err_ = conn_->StmtError(stmt_.get());
    done_ = true;
    return false;
  }
  const std::size_t n = columns_.size();
  row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (nulls_[i]) {
      row[i] = Value();
      continue;
    }
    switch (decode_[i]) {
    case Decode::kNull:
      row[i] = Value();
      break;
    case Decode::kSigned:
      row[i] = Value(static_cast<long long>(ints_[i]));
      break;
    case Decode::kUnsigned:
      row[i] = Value(static_cast<unsigned long long>(static_cast<std::uint64_t>(ints_[i])));
      break;
    case Decode::kFloat:
      row[i] = Value(floats_[i]);
      break;
    case Decode::kDouble:
      row[i] = Value(doubles_[i]);
      break;
    case Decode::kText:
    case Decode::kBytes: {
      const std::size_t len = lengths_[i];
      const char *p = buffers_[i].data();
      if (len > buffers_[i].size()) {
        scratch_.resize(len);
        MYSQL_BIND whole{};
        unsigned long got = 0;
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = scratch_.data();
        whole.buffer_length = len;
        whole.length = &got;
        if (mysql_stmt_fetch_column(stmt_.get(), &whole, static_cast<unsigned>(i), 0) != 0) {
          err_ = conn_->StmtError(stmt_.get());
          done_ = true;
          return false;
        }
        p = scratch_.data();
      }
      row[i] = decode_[i] == Decode::kText ? Value(std::string(p, len)) : bytesValue(p, len);
      break;
    }
    }
  }
  return true;
}

void StmtRows::finish() {
  done_ = true;
  if (Status st = conn_->DrainStmtResults(stmt_.get()); !st.ok() && !err_) {
    err_ = st.error();
  }
  stmt_.reset();
}

Status StmtRows::Close() {
  if (!done_) {
    // Reads the remaining rows, which the server sends whatever we do.
    int rc = 0;
    while ((rc = mysql_stmt_fetch(stmt_.get())) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    }
    if (rc != MYSQL_NO_DATA) {
      err_ = conn_->StmtError(stmt_.get());
      done_ = true;
      stmt_.reset();
    } else {
      finish();
    }
  }
  stmt_.reset();
  meta_.reset();
  if (err_) {
    return *err_;
  }
  return OkStatus();
}

} // namespace

std::string mysqlTypeName(int fieldType, unsigned flags, unsigned charsetNr) {
  const bool isUnsigned = (flags & UNSIGNED_FLAG) != 0;
  const bool binary = charsetNr == kBinaryCharset;
  switch (fieldType) {
  case MYSQL_TYPE_BIT:
    return "BIT";
  case MYSQL_TYPE_BLOB:
    return binary ? "BLOB" : "TEXT";
  case MYSQL_TYPE_DATE:
  case MYSQL_TYPE_NEWDATE:
    return "DATE";
  case MYSQL_TYPE_DATETIME:
    return "DATETIME";
  case MYSQL_TYPE_DECIMAL:
  case MYSQL_TYPE_NEWDECIMAL:
    return "DECIMAL";
  case MYSQL_TYPE_DOUBLE:
    return "DOUBLE";
  case MYSQL_TYPE_ENUM:
    return "ENUM";
  case MYSQL_TYPE_FLOAT:
    return "FLOAT";
  case MYSQL_TYPE_GEOMETRY:
    return "GEOMETRY";
  case MYSQL_TYPE_INT24:
    return isUnsigned ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
  case MYSQL_TYPE_JSON:
    return "JSON";
  case MYSQL_TYPE_LONG:
    return isUnsigned ? "UNSIGNED INT" : "INT";
  case MYSQL_TYPE_LONG_BLOB:
    return binary ? "LONGBLOB" : "LONGTEXT";
  case MYSQL_TYPE_LONGLONG:
    return isUnsigned ? "UNSIGNED BIGINT" : "BIGINT";
  case MYSQL_TYPE_MEDIUM_BLOB:
    return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
  case MYSQL_TYPE_NULL:
    return "NULL";
  case MYSQL_TYPE_SET:
    return "SET";
  case MYSQL_TYPE_SHORT:
    return isUnsigned ? "UNSIGNED SMALLINT" : "SMALLINT";
  case MYSQL_TYPE_STRING:
    if ((flags & ENUM_FLAG) != 0) {
      return "ENUM";
    }
    if ((flags & SET_FLAG) != 0) {
      return "SET";
    }
    return binary ? "BINARY" : "CHAR";
  case MYSQL_TYPE_TIME:
    return "TIME";
  case MYSQL_TYPE_TIMESTAMP:
    return "TIMESTAMP";
  case MYSQL_TYPE_TINY:
    return isUnsigned ? "UNSIGNED TINYINT" : "TINYINT";
  case MYSQL_TYPE_TINY_BLOB:
    return binary ? "TINYBLOB" : "TINYTEXT";
  case MYSQL_TYPE_VARCHAR:
  case MYSQL_TYPE_VAR_STRING:
    return binary ? "VARBINARY" : "VARCHAR";
  case MYSQL_TYPE_YEAR:
    return "YEAR";
  default:
    return fieldType == static_cast<int>(kTypeVector) ? "VECTOR" : "";
  }
}

MySQLDriver::MySQLDriver(MySQLOptions opts) : opts_(std::move(opts)) { initLibrary(); }

Result<std::unique_ptr<SqlDriverConn>> MySQLDriver::Open(const ContextPtr &ctx) {
  if (auto err = ctx->Err()) {
    return *err;
  }
  const MySQLOptions &o = opts_;
  if (o.port < 1 || o.port > 65535) {
    return Error(fmt::format("invalid port {}", o.port));
  }
  for (std::string_view s : {std::string_view(o.host), std::string_view(o.user),
                             std::string_view(o.database), o.password.view()}) {
    // The C interface stops at a NUL and would use a different value.
    if (s.find('\0') != std::string_view::npos) {
      return Error("connection settings hold a NUL character");
    }
  }
  MysqlPtr m(mysql_init(nullptr));
  if (!m) {
    return Error("out of memory");
  }
  if (Status st = applyOptions(m.get(), o); !st.ok()) {
    return st.error();
  }

  WakePipe wake;
  if (!wake.ok()) {
    return Error(fmt::format("failed to open a pipe: {}", std::strerror(errno)));
  }
  ConnectWatch watch;
  watch.mysql = m.get();
  watch.wakeFd = wake.readEnd();
  watch.deadline = ctx->Deadline();
  watch.requireTLS = o.tls.mode == MySQLTLSMode::kRequired;
  MYSQL *connected = nullptr;
  {
    AfterDoneHandle onEnd = ctx->AfterDone([&wake] { wake.Signal(); });
    ScopedWatch scoped(&watch);
    CString password(o.password.view());
    connected = mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), password.c_str(),
                                   o.database.empty() ? nullptr : o.database.c_str(),
                                   static_cast<unsigned>(o.port), nullptr, CLIENT_MULTI_RESULTS);
    // Waits for a callback already under way: it writes to the pipe.
    onEnd.Stop();
  }
  if (connected == nullptr) {
    // Once the context has ended it is the cause, whether our watch stopped
    // the connect or Connector/C's own timer (set from the deadline) did.
    if (auto err = ctx->Err()) {
      return *err;
    }
    // The deadline passed in our wait before the context's timer thread
    // marked the context.
    if (watch.stopped && watch.deadline && Clock::now() >= *watch.deadline) {
      return DeadlineExceededError();
    }
    if (watch.serverHasNoTLS) {
      return Error(std::string(kServerHasNoTLS));
    }
    return Error(mysql_error(m.get()));
  }
  // Connector/C keeps its copy of the password only for reconnecting, which
  // is off.
  if (m->passwd != nullptr) {
    OPENSSL_cleanse(m->passwd, std::strlen(m->passwd));
  }
  const char *cipher = mysql_get_ssl_cipher(m.get());
  if (o.tls.mode == MySQLTLSMode::kRequired && cipher == nullptr) {
    return Error(std::string(kServerHasNoTLS));
  }
  if (o.tls.checkPeerChain && cipher != nullptr) {
    auto chain = peerChain(m.get());
    if (!chain.ok()) {
      return chain.error();
    }
    if (Status st = o.tls.checkPeerChain(*chain); !st.ok()) {
      return st.error();
    }
  }
  return std::unique_ptr<SqlDriverConn>(std::make_unique<MySQLConnImpl>(std::move(m)));
}

} // namespace vex
