/*
 * Manages one Redis connection: Dial resolves the address and tries each result in turn, runs the
 * optional TLS handshake, and logs in. Do and Pipeline then encode commands, send them with
 * writeAll and read the replies through the RespReader, all inside roundTrip. The socket is used
 * as non-blocking: every EAGAIN or OpenSSL WANT_READ/WANT_WRITE goes through wait(), which polls
 * until a deadline taken from the per-operation time-out, cut short by the context's deadline.
 * CancelGuards shut the socket down when the caller's context or the closer ends, so a blocked
 * poll wakes at once. Any failure sets broken_ through ioError, and roundTrip then refuses all
 * further use.
 */
#include "backend/platform/redis/redis_conn.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "backend/platform/os.h"

namespace vex::redis {

namespace {

// Owns a descriptor until release() hands it to a Conn; a negative fd means there is nothing to
// close.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Leaves -1 behind, so the destructor no longer closes a descriptor the Conn now owns.
  int release() { return std::exchange(fd, -1); }
};

// Shuts the socket down when the context ends during one operation, waking
// whatever waits on it; Done() says whether that happened.
class CancelGuard {
public:
  // With a null context nothing is registered; the destructor's Stop ends the registration when
  // the guarded scope ends.
  CancelGuard(const ContextPtr &ctx, int fd) {
    if (ctx) {
      handle_ = ctx->AfterDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    }
  }
  ~CancelGuard() { handle_.Stop(); }
  CancelGuard(const CancelGuard &) = delete;
  CancelGuard &operator=(const CancelGuard &) = delete;

private:
  AfterDoneHandle handle_;
};

// The sooner of a and the context's deadline; a null context or one with no deadline gives a.
// Example: a is now+30s and the context ends at now+5s, so the result is now+5s.
Clock::time_point earlier(Clock::time_point a, const ContextPtr &ctx) {
  auto d = ctx ? ctx->Deadline() : std::nullopt;
  return d && *d < a ? *d : a;
}

} // namespace

// A host that contains ':' is an IPv6 literal and gets brackets: "::1" with port 6379 gives
// "[::1]:6379".
std::string HostPort::Text() const {
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

Result<HostPort> ParseHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:6379" splits into "[::1]" and "6379", and the
  // brackets are stripped below.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(fmt::format("redis: address {} has no port", addr));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit, so the end check rejects "6379x"; "0" and "70000"
  // fall outside 1..65535.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
    return Error(fmt::format("redis: address {} has an invalid port", addr));
  }
  return HostPort{std::string(host), p};
}

Conn::Conn(int fd, HostPort addr, ConnOptions opts)
    : fd_(fd), addr_(std::move(addr)), opts_(std::move(opts)) {}

Conn::~Conn() {
  if (ssl_ != nullptr) {
    // No close_notify: the peer may be gone, and waiting for it is pointless.
    SSL_free(ssl_);
  }
  ::close(fd_);
}

// The context's error comes before the closer's, and both come before the socket's own text. A
// shutdown done by a CancelGuard surfaces as EOF or a broken pipe, and this order reports the
// cause instead.
Error Conn::ioError(const ContextPtr &ctx, const char *op, std::string_view detail) {
  broken_ = true;
  if (ctx) {
    if (auto e = ctx->Err()) {
      return *e;
    }
  }
  if (opts_.closer && opts_.closer->Done()) {
    return Error("redis: client is closed");
  }
  return Error(fmt::format("redis: {} {}: {}", op, addr_.Text(), detail));
}

Status Conn::wait(const ContextPtr &ctx, short events, Clock::time_point deadline, const char *op) {
  while (true) {
    // Checked before each poll, so a wake-up caused by a cancel shutdown is reported as a
    // cancellation.
    if ((ctx && ctx->Done()) || (opts_.closer && opts_.closer->Done())) {
      return ioError(ctx, op, "canceled");
    }
    auto now = Clock::now();
    if (now >= deadline) {
      // The context's own timer may not have fired yet at its deadline.
      if (auto cd = ctx ? ctx->Deadline() : std::nullopt; cd && *cd <= now) {
        broken_ = true;
        return Error(std::string(kDeadlineExceeded));
      }
      return ioError(ctx, op, "i/o timeout");
    }
    // Rounding up turns a remainder of 0.4 ms into a 1 ms poll instead of 0, which would only
    // spin. The 2^30 cap keeps the value inside poll's int argument.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ioError(ctx, op, std::strerror(errno));
    }
    // When poll returns 0 the loop goes round again and the deadline check ends it.
    if (n > 0) {
      // Readiness includes hang-up and errors: the read or write that follows
      // reports them.
      return OkStatus();
    }
  }
}

Result<std::unique_ptr<Conn>> Conn::Dial(const ContextPtr &ctx, const HostPort &addr,
                                         const ConnOptions &opts) {
  // A single deadline covers every address tried and the TLS handshake.
  auto deadline = earlier(Clock::now() + opts.dialTimeout, ctx);
  std::string target = addr.Text();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  std::string port = std::to_string(addr.port);
  int gai = ::getaddrinfo(addr.host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Error(fmt::format("redis: dial {}: {}", target, ::gai_strerror(gai)));
  }
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  Error last(fmt::format("redis: dial {}: no address", target));
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    FdCloser fd{os::Socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true)};
    if (fd.fd < 0) {
      last = Error(fmt::format("redis: dial {}: {}", target, std::strerror(errno)));
      continue;
    }
    int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here the Conn owns the socket, so a failed attempt closes it when c goes out of scope
    // at continue.
    std::unique_ptr<Conn> c(new Conn(fd.release(), addr, opts));
    Status st;
    {
      // The guards cover only the connect and the handshake; login's roundTrip registers guards of
      // its own.
      CancelGuard guard(ctx, c->fd_);
      CancelGuard closing(opts.closer, c->fd_);
      if (::connect(c->fd_, ai->ai_addr, ai->ai_addrlen) != 0) {
        // EINPROGRESS means the connect is pending. Writability means it finished, and SO_ERROR
        // then gives its outcome.
        if (errno != EINPROGRESS) {
          st = c->ioError(ctx, "dial", std::strerror(errno));
        } else {
          st = c->wait(ctx, POLLOUT, deadline, "dial");
          if (st.ok()) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c->fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
              st = c->ioError(ctx, "dial", std::strerror(err));
            }
          }
        }
      }
      if (st.ok() && opts.tls) {
        st = c->connectTLS(ctx, deadline);
      }
    }
    if (!st.ok()) {
      last = st.error();
      // Once the context has ended, the remaining addresses would fail the same way.
      if (ctx && ctx->Done()) {
        break;
      }
      continue;
    }
    // The TCP and TLS layers succeeded, so a login failure is returned without trying the other
    // addresses.
    if (auto l = c->login(ctx); !l.ok()) {
      return l.error();
    }
    return c;
  }
  return last;
}

Status Conn::connectTLS(const ContextPtr &ctx, Clock::time_point deadline) {
  // ssl_ is stored before the handshake so that the destructor frees it when the handshake fails.
  auto s = opts_.tls->newSession(opts_.tls->ctx.get(), addr_.host);
  if (!s.ok()) {
    broken_ = true;
    return s.error();
  }
  ssl_ = *s;
  SSL_set_fd(ssl_, fd_);
  while (true) {
    int r = SSL_connect(ssl_);
    if (r == 1) {
      return OkStatus();
    }
    int kind = SSL_get_error(ssl_, r);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      auto w = wait(ctx, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "dial");
      if (!w.ok()) {
        // Clears the thread's OpenSSL error queue so that stale entries do not reach later calls
        // on this thread.
        ERR_clear_error();
        return w;
      }
      continue;
    }
    broken_ = true;
    // A cancel shutdown makes SSL_connect fail, so the context's error is reported rather than a
    // handshake error.
    if (ctx && ctx->Done()) {
      ERR_clear_error();
      return *ctx->Err();
    }
    return opts_.tls->handshakeError(ssl_, r);
  }
}

Status Conn::login(const ContextPtr &ctx) {
  std::vector<Argv> cmds;
  // AUTH is sent as "AUTH pass" or, with a user, as "AUTH user pass"; both commands go out in one
  // round trip.
  if (!opts_.pass.empty()) {
    Argv auth{"AUTH"};
    if (!opts_.user.empty()) {
      auth.push_back(opts_.user);
    }
    auth.emplace_back(opts_.pass.view());
    cmds.push_back(std::move(auth));
  }
  if (opts_.db != 0) {
    cmds.push_back({"SELECT", std::to_string(opts_.db)});
  }
  if (cmds.empty()) {
    return OkStatus();
  }
  std::string bytes;
  for (const auto &c : cmds) {
    AppendCommand(bytes, c);
  }
  // Once encoded, the argv copies of the password are wiped; bytes is wiped after the round trip,
  // whether it failed or not.
  for (auto &c : cmds) {
    for (auto &a : c) {
      OPENSSL_cleanse(a.data(), a.size());
    }
  }
  auto replies = roundTrip(ctx, bytes, cmds.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!replies.ok()) {
    return replies.error();
  }
  std::size_t i = 0;
  if (!opts_.pass.empty()) {
    // Replies come back in the order the commands were sent, so SELECT's reply is at index 1 after
    // AUTH and at index 0 without it.
    const Reply &r = (*replies)[i++];
    if (r.IsError()) {
      // The server's own words, never the command: it holds the password.
      broken_ = true;
      return Error("authentication failed: " + r.str);
    }
  }
  if (opts_.db != 0 && (*replies)[i].IsError()) {
    broken_ = true;
    return Error((*replies)[i].str);
  }
  return OkStatus();
}

Status Conn::writeAll(const ContextPtr &ctx, std::string_view data) {
  // Taken once per call, so the time-out bounds the whole write, not each chunk.
  auto deadline = earlier(Clock::now() + opts_.writeTimeout, ctx);
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      std::size_t written = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (r == 1) {
        data.remove_prefix(written);
        continue;
      }
      int kind = SSL_get_error(ssl_, r);
      ERR_clear_error();
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        if (auto w = wait(ctx, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write");
            !w.ok()) {
          return w;
        }
        continue;
      }
      return ioError(ctx, "write", "connection lost");
    }
    ssize_t n = os::Send(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait(ctx, POLLOUT, deadline, "write"); !w.ok()) {
        return w;
      }
      continue;
    }
    // A send that returns 0 is treated as a lost connection.
    return ioError(ctx, "write", n < 0 ? std::strerror(errno) : "connection lost");
  }
  return OkStatus();
}

Result<Reply> Conn::readReply(const ContextPtr &ctx) {
  // Buffered bytes are parsed first, since one earlier read may have carried several pipelined
  // replies.
  auto deadline = earlier(Clock::now() + opts_.readTimeout, ctx);
  char buf[64 * 1024];
  while (true) {
    auto next = reader_.Next();
    if (!next.ok()) {
      broken_ = true;
      return next.error();
    }
    if (next->has_value()) {
      return std::move(**next);
    }
    std::size_t got = 0;
    if (ssl_ != nullptr) {
      int r = SSL_read_ex(ssl_, buf, sizeof buf, &got);
      if (r != 1) {
        int kind = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
          if (auto w = wait(ctx, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read");
              !w.ok()) {
            return w.error();
          }
          continue;
        }
        // SSL_ERROR_ZERO_RETURN means the peer closed TLS cleanly, which is reported as EOF.
        return ioError(ctx, "read", kind == SSL_ERROR_ZERO_RETURN ? "EOF" : "connection lost");
      }
    } else {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto w = wait(ctx, POLLIN, deadline, "read"); !w.ok()) {
          return w.error();
        }
        continue;
      }
      // A recv of 0 is an orderly close by the server.
      if (n <= 0) {
        return ioError(ctx, "read", n == 0 ? "EOF" : std::strerror(errno));
      }
      got = static_cast<std::size_t>(n);
    }
    reader_.Feed(buf, got);
  }
}

Result<std::vector<Reply>> Conn::roundTrip(const ContextPtr &ctx, const std::string &bytes,
                                           std::size_t replies) {
  // Nothing is written on a broken connection or an ended context, so the server never sees a
  // request that is then abandoned.
  if (broken_) {
    return Error(fmt::format("redis: connection to {} is closed", addr_.Text()));
  }
  if (ctx && ctx->Done()) {
    return *ctx->Err();
  }
  CancelGuard guard(ctx, fd_);
  CancelGuard closing(opts_.closer, fd_);
  if (auto w = writeAll(ctx, bytes); !w.ok()) {
    return w.error();
  }
  std::vector<Reply> out;
  out.reserve(replies);
  // Exactly replies replies are read. A failure part-way has already marked the connection broken,
  // through ioError or the reader's protocol error.
  for (std::size_t i = 0; i < replies; ++i) {
    auto r = readReply(ctx);
    if (!r.ok()) {
      return r.error();
    }
    out.push_back(std::move(r).value());
  }
  if (ctx && ctx->Done()) {
    // The end raced the last reply; the socket may already be shut down.
    broken_ = true;
  }
  return out;
}

Result<Reply> Conn::Do(const ContextPtr &ctx, const Argv &argv) {
  // A server error reply is returned as a Reply; only transport, time-out and protocol failures
  // come back as errors.
  auto r = roundTrip(ctx, EncodeCommand(argv), 1);
  if (!r.ok()) {
    return r.error();
  }
  return std::move(r->front());
}

// An empty cmds sends nothing and returns an empty vector, but still fails on a broken connection
// or an ended context.
Result<std::vector<Reply>> Conn::Pipeline(const ContextPtr &ctx, const std::vector<Argv> &cmds) {
  std::string bytes;
  for (const auto &c : cmds) {
    AppendCommand(bytes, c);
  }
  return roundTrip(ctx, bytes, cmds.size());
}

bool Conn::Reusable() {
  // Bytes still buffered in the reader or in OpenSSL would belong to no request.
  if (broken_ || reader_.Buffered() != 0) {
    return false;
  }
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  // A zero time-out checks readability without blocking.
  int n = ::poll(&p, 1, 0);
  if (n == 0) {
    return true;
  }
  if (ssl_ == nullptr) {
    // Readable while idle: the server closed it or sent what nobody asked for.
    return false;
  }
  // TLS records that carry no data (session tickets) make the socket readable
  // too; a peek consumes them and says whether data or a close came.
  char byte;
  std::size_t got = 0;
  int r = SSL_peek_ex(ssl_, &byte, 1, &got);
  // Idle only when the peek wants more input: a return of 1 means unasked data arrived, and any
  // other error means a close or a failure.
  bool idle = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return idle;
}

} // namespace vex::redis
