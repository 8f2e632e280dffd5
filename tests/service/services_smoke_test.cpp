// Proves that the servers of scripts/services.sh are up with the settings it
// exports, and that each port enforces the TLS policy the engine tests rely on.
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vex {
namespace {

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;
using MySql = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Owns one socket descriptor and closes it when destroyed; a negative value means none. A
// moved-from object holds -1 so only the new owner closes, and with both assignments deleted
// ownership moves only by construction.
class UniqueFd {
public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd &operator=(UniqueFd &&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// --- PostgreSQL ---

struct PgTarget {
  std::string host, user, password, db;
};

// Fills the libpq keyword and value arrays in step, adding sslrootcert only when a CA is given and
// sslcert with sslkey only when a certificate is given. The values point into the strings passed
// in, which outlive the call, and expand_dbname is 0 so dbname is taken as a plain name. The
// handle comes back even when connecting failed; PQstatus tells which.
PgConn ConnectPg(const PgTarget &t, const std::string &port, const std::string &sslmode,
                 const std::string &rootcert, const std::string &cert, const std::string &key) {
  std::vector<const char *> keys = {"host",   "port",    "user",           "password",
                                    "dbname", "sslmode", "connect_timeout"};
  std::vector<const char *> values = {
      t.host.c_str(),  port.c_str(), t.user.c_str(), t.password.c_str(), t.db.c_str(),
      sslmode.c_str(), "10"};
  if (!rootcert.empty()) {
    keys.push_back("sslrootcert");
    values.push_back(rootcert.c_str());
  }
  if (!cert.empty()) {
    keys.push_back("sslcert");
    values.push_back(cert.c_str());
    keys.push_back("sslkey");
    values.push_back(key.c_str());
  }
  // Both arrays end with nullptr, as PQconnectdbParams expects.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PgConn(PQconnectdbParams(keys.data(), values.data(), 0), PQfinish);
}

TEST(ServicesSmoke, PostgresPortsEnforceTheirTlsPolicy) {
  VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
  VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
  VEX_REQUIRE_ENV(tls_port, "VEX_PG_TLS_PORT");
  VEX_REQUIRE_ENV(user, "VEX_PG_USER");
  VEX_REQUIRE_ENV(password, "VEX_PG_PASSWORD");
  VEX_REQUIRE_ENV(db, "VEX_PG_DB");
  VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");
  VEX_REQUIRE_ENV(other_ca, "VEX_TLS_OTHER_CA");
  VEX_REQUIRE_ENV(client_cert, "VEX_TLS_CLIENT_CERT");
  VEX_REQUIRE_ENV(client_key, "VEX_TLS_CLIENT_KEY");
  VEX_REQUIRE_ENV(other_cert, "VEX_TLS_OTHER_CLIENT_CERT");
  VEX_REQUIRE_ENV(other_key, "VEX_TLS_OTHER_CLIENT_KEY");
  const PgTarget target{host, user, password, db};

  struct Case {
    const char *name;
    std::string port, sslmode, rootcert, cert, key;
    bool want_ok;
  };
  // The TLS port accepts TLS with or without a client certificate of our CA, but refuses plain
  // connections, a server certificate checked against the other CA, and a client certificate from
  // the other CA; the plain port accepts only sslmode disable.
  const Case cases[] = {
      {"TLS port, require", tls_port, "require", "", "", "", true},
      {"TLS port, verify-full with our CA", tls_port, "verify-full", ca, "", "", true},
      {"TLS port, client certificate of our CA", tls_port, "require", "", client_cert, client_key,
       true},
      {"TLS port, verify-ca with another CA", tls_port, "verify-ca", other_ca, "", "", false},
      {"TLS port, client certificate of another CA", tls_port, "require", "", other_cert, other_key,
       false},
      {"TLS port refuses plain", tls_port, "disable", "", "", "", false},
      {"plain port, disable", port, "disable", "", "", "", true},
      {"plain port refuses TLS", port, "require", "", "", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PgConn conn = ConnectPg(target, c.port, c.sslmode, c.rootcert, c.cert, c.key);
    // libpq returns a handle even for a failed connection, so null here would mean it could not
    // allocate one.
    ASSERT_NE(conn, nullptr);
    if (!c.want_ok) {
      // A refused case checks only the status, not the error text.
      EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
      continue;
    }
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    // TLS must be in use exactly in the cases whose sslmode is not disable.
    EXPECT_EQ(PQsslInUse(conn.get()), c.sslmode == "disable" ? 0 : 1);
    PgResult res(PQexec(conn.get(), "SELECT current_user, current_database()"), PQclear);
    ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
    // The session must run as the configured user in the configured database.
    EXPECT_EQ(std::string(PQgetvalue(res.get(), 0, 0)), user);
    EXPECT_EQ(std::string(PQgetvalue(res.get(), 0, 1)), db);
  }
}

// --- MariaDB ---

struct MyTls {
  // enforce requires TLS on the connection, a CA also turns on server certificate verification,
  // and cert with key is sent as a client certificate.
  bool enforce = false;
  std::string ca, cert, key;
};

// Returns the open handle, or the handle whose connect failed (mysql_errno tells why).
MySql ConnectMy(const std::string &host, const std::string &port, const std::string &user,
                const std::string &password, const std::string &db, const MyTls &tls,
                bool *connected) {
  // A failed allocation returns the empty handle with *connected left false.
  MySql conn(mysql_init(nullptr), mysql_close);
  *connected = false;
  if (!conn) {
    return conn;
  }
  // Connecting gives up after 10 seconds instead of hanging the test.
  unsigned int timeout = 10;
  mysql_optionsv(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my_bool on = 1;
  if (tls.enforce) {
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_ENFORCE, &on);
  }
  if (!tls.ca.empty()) {
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_CA, tls.ca.c_str());
    // Verification of the server's certificate is switched on whenever a CA is given.
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  if (!tls.cert.empty()) {
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_CERT, tls.cert.c_str());
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_KEY, tls.key.c_str());
  }
  *connected =
      mysql_real_connect(conn.get(), host.c_str(), user.c_str(), password.c_str(), db.c_str(),
                         static_cast<unsigned int>(std::stoul(port)), nullptr, 0) != nullptr;
  // The handle is returned either way, so callers can read mysql_error and mysql_errno after a
  // failed connect.
  return conn;
}

TEST(ServicesSmoke, MariaDbInstancesEnforceTheirTlsPolicy) {
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");
  VEX_REQUIRE_ENV(port, "VEX_MYSQL_PORT");
  VEX_REQUIRE_ENV(tls_port, "VEX_MYSQL_TLS_PORT");
  VEX_REQUIRE_ENV(user, "VEX_MYSQL_USER");
  VEX_REQUIRE_ENV(password, "VEX_MYSQL_PASSWORD");
  VEX_REQUIRE_ENV(db, "VEX_MYSQL_DB");
  VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");
  VEX_REQUIRE_ENV(other_ca, "VEX_TLS_OTHER_CA");
  VEX_REQUIRE_ENV(client_cert, "VEX_TLS_CLIENT_CERT");
  VEX_REQUIRE_ENV(client_key, "VEX_TLS_CLIENT_KEY");
  VEX_REQUIRE_ENV(other_cert, "VEX_TLS_OTHER_CLIENT_CERT");
  VEX_REQUIRE_ENV(other_key, "VEX_TLS_OTHER_CLIENT_KEY");

  struct Case {
    const char *name;
    std::string port;
    MyTls tls;
    bool want_ok;
  };
  // The plain instance refuses a client that enforces TLS and the TLS instance refuses a plain
  // one; against the TLS instance, only our CA verifies the server and only a client certificate
  // of our CA is accepted.
  const Case cases[] = {
      {"plain instance, no TLS", port, {}, true},
      {"plain instance refuses TLS", port, {true, ca, "", ""}, false},
      {"TLS instance refuses plain", tls_port, {}, false},
      {"TLS instance, verified against our CA", tls_port, {true, ca, "", ""}, true},
      {"TLS instance, client certificate of our CA",
       tls_port,
       {true, ca, client_cert, client_key},
       true},
      {"TLS instance, verified against another CA", tls_port, {true, other_ca, "", ""}, false},
      {"TLS instance, client certificate of another CA",
       tls_port,
       {true, ca, other_cert, other_key},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool connected = false;
    MySql conn = ConnectMy(host, c.port, user, password, db, c.tls, &connected);
    ASSERT_NE(conn, nullptr);
    // conn is the handle the connect used, so mysql_error explains a mismatch.
    ASSERT_EQ(connected, c.want_ok) << mysql_error(conn.get());
    if (!connected) {
      continue;
    }
    // A cipher is reported exactly when the case enforced TLS.
    EXPECT_EQ(mysql_get_ssl_cipher(conn.get()) != nullptr, c.tls.enforce);
    ASSERT_EQ(mysql_query(conn.get(), "SELECT DATABASE()"), 0) << mysql_error(conn.get());
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(conn.get()),
                                                                 mysql_free_result);
    ASSERT_NE(res, nullptr) << mysql_error(conn.get());
    MYSQL_ROW row = mysql_fetch_row(res.get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row[0]), db);
  }
}

// The limited user may hold one connection: while first stays open, a second connect must fail
// with ER_USER_LIMIT_REACHED.
TEST(ServicesSmoke, MariaDbLimitedUserHasOneConnection) {
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");
  VEX_REQUIRE_ENV(port, "VEX_MYSQL_PORT");
  VEX_REQUIRE_ENV(user, "VEX_MYSQL_LIMITED_SMOKE_USER");
  VEX_REQUIRE_ENV(password, "VEX_MYSQL_LIMITED_PASSWORD");
  VEX_REQUIRE_ENV(db, "VEX_MYSQL_DB");

  bool connected = false;
  MySql first = ConnectMy(host, port, user, password, db, {}, &connected);
  ASSERT_TRUE(connected) << mysql_error(first.get());
  // first is still held here, so its connection counts against the limit.
  MySql second = ConnectMy(host, port, user, password, db, {}, &connected);
  EXPECT_FALSE(connected);
  EXPECT_EQ(mysql_errno(second.get()), static_cast<unsigned int>(ER_USER_LIMIT_REACHED))
      << mysql_error(second.get());
}

// --- Redis ---

UniqueFd ConnectTcp(const std::string &host, const std::string &port) {
  // Opens an IPv4 TCP socket; host must be a dotted address, as inet_pton fails on a name. A
  // failed socket call returns that negative descriptor, while a failed parse or connect returns
  // UniqueFd(-1) and the socket closes as fd is destroyed.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) {
    return fd;
  }
  // A server that stops answering fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // std::stoul throws on a port that is not a number; htons puts the port in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(std::stoul(port)));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return UniqueFd(-1);
  }
  return fd;
}

// Sends the request, then reads until `lines` CRLF-terminated lines arrived.
std::string Exchange(const std::function<long(const void *, size_t)> &send,
                     const std::function<long(void *, size_t)> &recv, const std::string &request,
                     int lines) {
  // A send that writes less than the whole request counts as failure.
  if (send(request.data(), request.size()) != static_cast<long>(request.size())) {
    return "<send failed>";
  }
  std::string got;
  char buf[512];
  int seen = 0;
  // Newlines are counted across all reads, so a reply split over several reads is still counted
  // line by line; any bytes after the last awaited line stay in got.
  while (seen < lines) {
    long n = recv(buf, sizeof buf);
    // Zero means the peer closed, negative an error or the socket timeout; either way the caller
    // gets what arrived so far plus a marker.
    if (n <= 0) {
      return got + "<connection ended>";
    }
    for (long i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++seen;
      }
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string RedisAuthPing(const std::string &password) {
  // Two inline commands, each answered with one line, so callers await two lines.
  return "AUTH " + password + "\r\nPING\r\n";
}

TEST(ServicesSmoke, RedisNeedsItsPassword) {
  VEX_REQUIRE_ENV(host, "VEX_REDIS_HOST");
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");

  struct Case {
    const char *name;
    std::string password;
    std::string want_prefix;
  };
  // The right password yields +OK then +PONG; a wrong one is refused with WRONGPASS, so only that
  // prefix is checked and the answer to PING is not.
  const Case cases[] = {
      {"right password", password, "+OK\r\n+PONG\r\n"},
      {"wrong password", password + "x", "-WRONGPASS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = ConnectTcp(host, port);
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    std::string got = Exchange(
        [&](const void *p, size_t n) { return static_cast<long>(::send(fd.get(), p, n, 0)); },
        [&](void *p, size_t n) { return static_cast<long>(::recv(fd.get(), p, n, 0)); },
        RedisAuthPing(c.password), 2);
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << got;
  }
}

TEST(ServicesSmoke, RedisTlsPortVerifiesAgainstOurCa) {
  VEX_REQUIRE_ENV(host, "VEX_REDIS_HOST");
  VEX_REQUIRE_ENV(port, "VEX_REDIS_TLS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");

  // A client context that trusts only our CA.
  SslCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr), 1);
  // SSL_VERIFY_PEER without a callback ends the handshake on any verification failure.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  UniqueFd fd = ConnectTcp(host, port);
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  Ssl ssl(SSL_new(ctx.get()), SSL_free);
  ASSERT_NE(ssl, nullptr);
  // The certificate must name the address we dialled, not just chain to the CA.
  ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()), 1);
  ASSERT_EQ(SSL_set_fd(ssl.get(), fd.get()), 1);
  // On failure the first error on OpenSSL's queue is shown.
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << ERR_error_string(ERR_get_error(), nullptr);

  std::string got = Exchange(
      [&](const void *p, size_t n) {
        // SSL_write and SSL_read return zero or less on failure, which Exchange treats as a failed
        // send or the end of the connection.
        return static_cast<long>(SSL_write(ssl.get(), p, static_cast<int>(n)));
      },
      [&](void *p, size_t n) {
        return static_cast<long>(SSL_read(ssl.get(), p, static_cast<int>(n)));
      },
      RedisAuthPing(password), 2);
  // Over TLS the answer must be exactly the two lines, nothing more.
  EXPECT_EQ(got, "+OK\r\n+PONG\r\n");
  // Locals are destroyed in reverse order, so the SSL object is freed before its socket closes.
  SSL_shutdown(ssl.get());
}

} // namespace
} // namespace vex
