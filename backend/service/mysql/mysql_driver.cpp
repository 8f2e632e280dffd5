#include "backend/service/mysql/mysql_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

#include "backend/service/mysql/mysql_conn.h"
#include "backend/service/mysql/mysql_handles.h"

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

using mysql_detail::MysqlPtr;

// Plug-ins that never hand the password over as it is. Left out:
// mysql_clear_password and dialog (PAM), which send it in the clear to
// whoever asks, and mysql_old_password, which is broken.
constexpr const char *kAllowedAuthPlugins =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519,parsec,"
    "auth_gssapi_client";

constexpr std::string_view kServerHasNoTLS =
    "TLS/SSL error: SSL is required, but the server does not support it";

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

} // namespace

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
  return std::unique_ptr<SqlDriverConn>(
      std::make_unique<mysql_detail::MySQLConnImpl>(std::move(m)));
}

} // namespace vex
