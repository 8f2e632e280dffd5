/*
 * Runs one connection to one node: a non-blocking connect, an optional TLS handshake whose peer
 * check is the caller's verify function, then a Ready state in which request frames are exchanged.
 * Caller threads queue frames with send under mu_ and wait in roundTrip on a Pending, while the
 * I/O thread calls advance on poll events, which reads and dispatches answers and flushes queued
 * bytes. The connected Pending is finished on reaching Ready or on failure, and roundTrip with
 * opcode 0 waits on it. fail marks the connection dead once and finishes every waiting request,
 * tagging those never fully written with kUnsentCode so they can go to another node. startup and
 * useKeyspace run the OPTIONS, STARTUP, authentication and USE exchanges through roundTrip.
 */
#include "backend/platform/cql/cql_connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

namespace vex::cql {

namespace {

// Every non-negative int16 is a request id; negative streams carry server events, which dispatch
// skips.
constexpr int kMaxStreams = 32768;

// Servers that speak plain user-and-password authentication.
constexpr std::string_view kPasswordAuthenticators[] = {
    "org.apache.cassandra.auth.PasswordAuthenticator",
    "com.scylladb.auth.PasswordAuthenticator",
    "com.scylladb.auth.TransitionalAuthenticator",
    "com.datastax.bdp.cassandra.auth.DseAuthenticator",
};

// ERR_get_error returns the oldest queued OpenSSL error; the rest of the queue is cleared so a
// later call cannot report a stale error. An empty queue yields the generic text.
std::string opensslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "the TLS handshake failed";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Allocated once, on first use, through a function-local static; startHandshake stores the
// Connection in this slot so certVerifyCallback can find it from the SSL object.
int verifyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Installed as the cert verify callback, so it replaces OpenSSL's chain building entirely. It
// passes the leaf's DER first, then each untrusted certificate other than the leaf, with host() to
// the caller's verify function. It returns 1 to accept; it returns 0 to fail the handshake when
// verify refuses (its message is kept in verifyError for advance to report) or when no connection
// or verify function is found.
int certVerifyCallback(X509_STORE_CTX *store, void *) {
  SSL *ssl =
      static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *conn = static_cast<Connection *>(SSL_get_ex_data(ssl, verifyIndex()));
  if (conn == nullptr || !conn->tls || !conn->tls->verify) {
    return 0;
  }
  std::vector<std::string> der;
  auto addCert = [&](X509 *c) {
    unsigned char *out = nullptr;
    const int n = i2d_X509(c, &out);
    if (n > 0) {
      der.emplace_back(reinterpret_cast<char *>(out), static_cast<std::size_t>(n));
      OPENSSL_free(out);
    }
  };
  if (X509 *leaf = X509_STORE_CTX_get0_cert(store)) {
    addCert(leaf);
  }
  if (STACK_OF(X509) *chain = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509 *c = sk_X509_value(chain, i);
      // A peer's sent chain usually includes the leaf itself, which is already first in the list.
      if (X509_cmp(c, X509_STORE_CTX_get0_cert(store)) != 0) {
        addCert(c);
      }
    }
  }
  const Status s = conn->tls->verify(conn->host(), der);
  if (!s.ok()) {
    conn->verifyError = s.error().message();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

} // namespace

// "[::1]:9042" gives host "::1" and port "9042"; "db:9042" gives "db" and "9042", split at the
// last colon. It returns false for an empty text, a text without a colon, or "[::1]" with no
// ":port". An empty port, as in "db:", is accepted.
bool splitDial(const std::string &dial, std::string &host, std::string &port) {
  if (!dial.empty() && dial[0] == '[') {
    const auto close = dial.find(']');
    if (close == std::string::npos || close + 1 >= dial.size() || dial[close + 1] != ':') {
      return false;
    }
    host = dial.substr(1, close - 1);
    port = dial.substr(close + 2);
    return true;
  }
  const auto colon = dial.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  host = dial.substr(0, colon);
  port = dial.substr(colon + 1);
  return true;
}

// The inverse of splitDial: dialText("::1", "9042") is "[::1]:9042", and dialText("db", "9042") is
// "db:9042".
std::string dialText(const std::string &host, const std::string &port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

// SSL_VERIFY_PEER makes a callback result of 0 abort the handshake. The cert verify callback means
// the context's own trust store is never consulted.
void installPeerVerify(SSL_CTX *context) {
  // The whole chain check is the caller's, run inside the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, certVerifyCallback, nullptr);
}

// The ids are pushed from 32767 down to 0, so back() hands out 0 first and freed ids are reused
// last-in, first-out.
Connection::Connection(std::string address, std::string host, std::size_t maxBody,
                       const os::WakeFd &wake)
    : address_(std::move(address)), host_(std::move(host)), maxBody_(maxBody), wake_(wake) {
  freeIds_.reserve(kMaxStreams);
  for (int i = kMaxStreams - 1; i >= 0; --i) {
    freeIds_.push_back(static_cast<std::int16_t>(i));
  }
}

bool Connection::dead() {
  std::lock_guard<std::mutex> lock(mu_);
  return dead_;
}

// Only queues the frame; the I/O thread writes it after the caller signals the wake fd. unsent_
// records the absolute byte offset at which the frame ends. For example, with written_ 100, 20
// bytes already queued and a 39-byte frame, the entry is 159. The stream id returns to freeIds_
// only when dispatch sees its answer. Both refusals carry kUnsentCode because nothing was written.
Result<std::shared_ptr<Pending>> Connection::send(std::uint8_t opcode, const std::string &body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dead_) {
    return Error(ErrorKind::kBrokenConnection, "connection to " + address_ + " is closed",
                 kUnsentCode);
  }
  if (freeIds_.empty()) {
    return Error(ErrorKind::kBrokenConnection,
                 "too many requests in flight on the connection to " + address_, kUnsentCode);
  }
  const std::int16_t id = freeIds_.back();
  freeIds_.pop_back();
  auto p = std::make_shared<Pending>();
  inflight_[id] = p;
  out_ += requestHeader(id, opcode, body.size());
  out_ += body;
  unsent_.push_back({out_.size() + written_, id});
  return p;
}

// The stream stays in inflight_, so a late answer is still recognised as belonging to this request
// and is dropped by dispatch.
void Connection::abandon(const std::shared_ptr<Pending> &p) {
  std::lock_guard<std::mutex> lock(p->mu);
  p->abandoned = true;
}

bool Connection::wantsWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  return !out_.empty();
}

// Writes at most 1 MiB per call to the socket or SSL, looping until out_ is empty or the socket
// would block; would-block returns true and waits for the next readiness. mu_ is released before
// fail because fail takes it itself.
bool Connection::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!out_.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out_.size(), 1u << 20);
    ssize_t n;
    if (ssl != nullptr) {
      ERR_clear_error();
      const int r = SSL_write(ssl, out_.data(), static_cast<int>(chunk));
      if (r <= 0) {
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          return true;
        }
        lock.unlock();
        fail("writing to " + address_ + " failed: " + opensslReason());
        return false;
      }
      n = r;
    } else {
      n = os::Send(fd, out_.data(), chunk);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          return true;
        }
        const std::string why = std::strerror(errno);
        lock.unlock();
        fail("writing to " + address_ + " failed: " + why);
        return false;
      }
    }
    // The bytes sent may hold a password: wipe them before they are freed.
    OPENSSL_cleanse(out_.data(), static_cast<std::size_t>(n));
    out_.erase(0, static_cast<std::size_t>(n));
    written_ += static_cast<std::size_t>(n);
    // A frame leaves unsent_ once its last byte is written. From then on, a failure finishes it
    // without kUnsentCode, since the node may have acted on it.
    while (!unsent_.empty() && unsent_.front().first <= written_) {
      unsent_.pop_front();
    }
  }
  return true;
}

// Reads until the socket would block, appending to in_ and dispatching after each read so buffered
// frames are answered promptly. A zero recv or SSL_ERROR_ZERO_RETURN is an orderly close by the
// node. It returns false only once the connection has failed.
bool Connection::receive() {
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n;
    if (ssl != nullptr) {
      ERR_clear_error();
      const int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) {
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          return true;
        }
        fail(e == SSL_ERROR_ZERO_RETURN
                 ? "connection to " + address_ + " closed by the node"
                 : "reading from " + address_ + " failed: " + opensslReason());
        return false;
      }
      n = r;
    } else {
      n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        fail("connection to " + address_ + " closed by the node");
        return false;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          return true;
        }
        fail("reading from " + address_ + " failed: " + std::strerror(errno));
        return false;
      }
    }
    in_.insert(in_.end(), buf, buf + n);
    if (!dispatch()) {
      return false;
    }
  }
}

// Idempotent: only the first call does anything. Waiting requests are finished outside mu_, and
// abandoned ones are finished as well. The socket and SSL are left to closeHandles.
void Connection::fail(const std::string &why) {
  std::unordered_map<std::int16_t, std::shared_ptr<Pending>> waiting;
  std::vector<std::int16_t> unsent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) {
      return;
    }
    dead_ = true;
    waiting.swap(inflight_);
    for (auto &u : unsent_) {
      unsent.push_back(u.second);
    }
    unsent_.clear();
    // Queued bytes may include an authentication token, so they are wiped, not just dropped.
    OPENSSL_cleanse(out_.data(), out_.size());
    out_.clear();
  }
  state = State::Dead;
  for (auto &[id, p] : waiting) {
    const bool neverSent = std::find(unsent.begin(), unsent.end(), id) != unsent.end();
    p->finish(Error(ErrorKind::kBrokenConnection, why, neverSent ? kUnsentCode : ""));
  }
  connected->finish(brokenError(why));
}

// The SSL object is freed before its fd is closed; both handles are reset so a second call does
// nothing.
void Connection::closeHandles() {
  if (ssl != nullptr) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Parses whole frames from in_ at offset at and erases the consumed prefix once at the end.
// Version and length are checked from the header alone, so an oversized frame fails before its
// body arrives. For example, a header announcing 100 body bytes with only 50 buffered stops the
// loop and keeps those bytes.
bool Connection::dispatch() {
  std::size_t at = 0;
  while (in_.size() - at >= kHeaderSize) {
    const std::uint8_t *h = in_.data() + at;
    const FrameHeader head = readHeader(h);
    const std::uint32_t len = head.length;
    if (head.version != kResponseVersion) {
      fail("the node at " + address_ + " answered with protocol version " +
           std::to_string(head.version & 0x7F) + "; only version 4 is spoken here");
      return false;
    }
    if (len > maxBody_) {
      fail("the node at " + address_ + " sent a frame of " + std::to_string(len) +
           " bytes, over the limit of " + std::to_string(maxBody_));
      return false;
    }
    if (in_.size() - at - kHeaderSize < len) {
      break;
    }
    const std::int16_t stream = head.stream;
    auto body = std::make_shared<Bytes>(h + kHeaderSize, h + kHeaderSize + len);
    at += kHeaderSize + len;
    if (stream < 0) {
      continue; // an event; this client registers for none
    }
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = inflight_.find(stream);
      if (it != inflight_.end()) {
        p = std::move(it->second);
        inflight_.erase(it);
        // The id is freed whether or not the request was abandoned, because its answer has now
        // arrived.
        freeIds_.push_back(stream);
      }
    }
    // An answer for an unknown stream means ids can no longer be matched to requests, so the
    // connection is closed.
    if (!p) {
      fail("the node at " + address_ + " sent an answer on stream " + std::to_string(stream) +
           ", which no request waits on");
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(p->mu);
      if (p->abandoned) {
        continue;
      }
    }
    p->finish(readReply(head, std::move(body)));
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void Connection::startHandshake() {
  state = Connection::State::Handshaking;
  // This runs on the I/O thread after the TCP connect succeeds; advance(0) below sends the first
  // handshake bytes at once.
  ssl = SSL_new(tls->context.get());
  if (ssl == nullptr) {
    fail("TLS set-up failed: " + opensslReason());
    return;
  }
  SSL_set_ex_data(ssl, verifyIndex(), this);
  // This sets peer verification on this SSL object whatever mode the shared context carries.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  SSL_set_fd(ssl, fd);
  SSL_set_connect_state(ssl);
  advance(0);
}

// Drives the connection on from whatever its socket is ready for.
void Connection::advance(short revents) {
  switch (state) {
  case Connection::State::Connecting: {
    // A non-blocking connect reports its outcome by making the socket writable or raising an
    // error; SO_ERROR then holds the result.
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fail("could not connect to " + address() + ": " + std::strerror(err));
      return;
    }
    if (tls) {
      startHandshake();
    } else {
      state = Connection::State::Ready;
      connected->finish(Reply{});
    }
    return;
  }
  case Connection::State::Handshaking: {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      state = Connection::State::Ready;
      connected->finish(Reply{});
      return;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      return;
    }
    // verifyError is preferred because a refusal by the verify function leaves only a generic
    // OpenSSL reason.
    const std::string why = !verifyError.empty() ? verifyError : opensslReason();
    fail("TLS handshake with " + address() + " failed: " + why);
    return;
  }
  case Connection::State::Ready:
    // Reading comes first; if it fails, the connection is dead and nothing is flushed.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!receive()) {
        return;
      }
    }
    if (wantsWrite()) {
      flush();
    }
    return;
  case Connection::State::Dead:
    return;
  }
}

// Opcode 0 sends no frame and waits for connected, which is how the session waits for a connection
// to become Ready. The AfterDone hook notifies under p->mu, so a context ending between the Done
// check and the wait still wakes the waiter. The deadline is fixed once, before waiting.
Result<Reply> Connection::roundTrip(const ContextPtr &ctx, std::uint8_t opcode,
                                    const std::string &body, std::chrono::milliseconds limit) {
  std::shared_ptr<Pending> p;
  if (opcode == 0) {
    p = connected;
  } else {
    auto sent = send(opcode, body);
    if (!sent.ok()) {
      return sent.error();
    }
    p = std::move(sent).value();
    wake_.Signal();
  }
  const auto deadline = Clock::now() + limit;
  AfterDoneHandle h = ctx->AfterDone([p] {
    std::lock_guard<std::mutex> lock(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(p->mu);
  bool timedOut = false;
  while (!p->done) {
    if (ctx->Done()) {
      break;
    }
    // A wake-up by the context hook or a spurious one loops again; a timeout counts only if the
    // answer still has not come.
    if (p->cv.wait_until(lock, deadline) == std::cv_status::timeout && !p->done) {
      timedOut = true;
      break;
    }
  }
  if (p->done) {
    Result<Reply> r = std::move(*p->result);
    lock.unlock();
    h.Stop();
    return r;
  }
  // Giving up sets abandoned directly under p->mu, as abandon does; the stream stays reserved
  // until its answer arrives.
  p->abandoned = true;
  lock.unlock();
  h.Stop();
  if (opcode == 0) {
    // Whole seconds by integer division, so a 2500 ms limit reads "2 seconds". A connect wait that
    // gives up fails the whole connection.
    fail("could not connect to " + address() + " within " + std::to_string(limit.count() / 1000) +
         " seconds");
  }
  if (!timedOut) {
    const auto err = ctx->Err();
    const bool deadlineHit = err && err->Is(ErrorKind::kDeadline);
    return Error(deadlineHit ? ErrorKind::kDeadline : ErrorKind::kCancelled,
                 err ? err->message() : std::string(kContextCanceled));
  }
  return Error(ErrorKind::kDeadline, "request to " + address() + " timed out after " +
                                         std::to_string(limit.count()) + " ms");
}

// OPTIONS is sent first and its answer is used only to detect an error. STARTUP then carries a
// string map with one entry, the CQL version. READY means no authentication is needed;
// AUTHENTICATE names the server's authenticator class, and only the listed classes are accepted.
Status Connection::startup(const ContextPtr &ctx, const ClusterConfig &config) {
  auto supported = roundTrip(ctx, kOpOptions, {}, config.connectTimeout);
  if (!supported.ok()) {
    return supported.error();
  }
  if (supported->opcode == kOpError) {
    Reader r(supported->body->data(), supported->body->size(), supported->at);
    return decodeServerError(r);
  }
  std::string body;
  Writer w(body);
  w.u16(1);
  w.str("CQL_VERSION");
  w.str("3.0.0");
  auto ready = roundTrip(ctx, kOpStartup, body, config.connectTimeout);
  if (!ready.ok()) {
    return ready.error();
  }
  Reader r(ready->body->data(), ready->body->size(), ready->at);
  if (ready->opcode == kOpReady) {
    return OkStatus();
  }
  if (ready->opcode == kOpError) {
    return decodeServerError(r);
  }
  if (ready->opcode != kOpAuthenticate) {
    return Error("unexpected answer to STARTUP from " + address());
  }
  const std::string authenticator = r.str();
  if (std::find(std::begin(kPasswordAuthenticators), std::end(kPasswordAuthenticators),
                authenticator) == std::end(kPasswordAuthenticators)) {
    return Error("the node asks for the authenticator " + authenticator +
                 ", which this client does not speak");
  }
  if (config.user.empty()) {
    return Error("the node requires authentication, but no user name was given");
  }
  // The token, and the frame body that carries it, are wiped after use.
  std::string token;
  token.reserve(2 + config.user.size() + config.password.size());
  token.push_back('\0');
  token += config.user;
  token.push_back('\0');
  token.append(config.password.view());
  std::string authBody;
  authBody.reserve(4 + token.size());
  Writer aw(authBody);
  aw.longStr(token);
  OPENSSL_cleanse(token.data(), token.size());
  auto answer = roundTrip(ctx, kOpAuthResponse, authBody, config.connectTimeout);
  OPENSSL_cleanse(authBody.data(), authBody.size());
  if (!answer.ok()) {
    return answer.error();
  }
  Reader ar(answer->body->data(), answer->body->size(), answer->at);
  switch (answer->opcode) {
  case kOpAuthSuccess:
    return OkStatus();
  case kOpError:
    return decodeServerError(ar);
  case kOpAuthChallenge:
    // Plain password authentication sends a single response; a challenge means the server expects
    // another mechanism.
    return Error("the node sent an authentication challenge, which password authentication "
                 "does not answer");
  default:
    return Error("unexpected answer to AUTH_RESPONSE from " + address());
  }
}

// The keyspace goes between double quotes, so its case is kept; config.keyspace must already have
// any inner quotes doubled. The statement uses the session's consistency, default parameters and
// the request time limit, and any non-error answer counts as success.
Status Connection::useKeyspace(const ContextPtr &ctx, const ClusterConfig &config) {
  if (config.keyspace.empty()) {
    return OkStatus();
  }
  std::string body;
  Writer w(body);
  w.longStr("USE \"" + config.keyspace + "\"");
  writeQueryParams(w, config.consistency, QueryParams{});
  auto r = roundTrip(ctx, kOpQuery, body, config.requestTimeout);
  if (!r.ok()) {
    return r.error();
  }
  if (r->opcode == kOpError) {
    Reader er(r->body->data(), r->body->size(), r->at);
    return decodeServerError(er);
  }
  return OkStatus();
}

} // namespace vex::cql
