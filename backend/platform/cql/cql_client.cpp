#include "backend/platform/cql/cql_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "backend/platform/cql/cql_token.h"
#include "backend/platform/os.h"

namespace vex::cql {

namespace {

constexpr std::uint8_t kRequestVersion = 0x04;
constexpr std::uint8_t kResponseVersion = 0x84;
constexpr std::size_t kHeaderSize = 9;
constexpr int kMaxStreams = 32768;

enum Opcode : std::uint8_t {
  kOpError = 0x00,
  kOpStartup = 0x01,
  kOpReady = 0x02,
  kOpAuthenticate = 0x03,
  kOpOptions = 0x05,
  kOpSupported = 0x06,
  kOpQuery = 0x07,
  kOpResult = 0x08,
  kOpPrepare = 0x09,
  kOpExecute = 0x0A,
  kOpEvent = 0x0C,
  kOpBatch = 0x0D,
  kOpAuthChallenge = 0x0E,
  kOpAuthResponse = 0x0F,
  kOpAuthSuccess = 0x10,
};

enum FrameFlag : std::uint8_t {
  kFlagCompression = 0x01,
  kFlagTracing = 0x02,
  kFlagCustomPayload = 0x04,
  kFlagWarning = 0x08,
};

// Engine codes of the client's own errors that callers tell apart.
constexpr char kNoHostsCode[] = "no-hosts";
constexpr char kUnsentCode[] = "unsent";

// Servers that speak plain user-and-password authentication.
constexpr std::string_view kPasswordAuthenticators[] = {
    "org.apache.cassandra.auth.PasswordAuthenticator",
    "com.scylladb.auth.PasswordAuthenticator",
    "com.scylladb.auth.TransitionalAuthenticator",
    "com.datastax.bdp.cassandra.auth.DseAuthenticator",
};

Error brokenError(std::string text) { return Error(ErrorKind::kBrokenConnection, std::move(text)); }

// ------------------------------------------------------------ body writing

class Writer {
public:
  explicit Writer(std::string &out) : out_(out) {}
  void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    byte(static_cast<std::uint8_t>(v >> 8));
    byte(static_cast<std::uint8_t>(v));
  }
  void i32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) {
      byte(static_cast<std::uint8_t>(u >> s));
    }
  }
  void i64(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) {
      byte(static_cast<std::uint8_t>(u >> s));
    }
  }
  void raw(const void *p, std::size_t n) { out_.append(static_cast<const char *>(p), n); }
  void str(std::string_view s) {
    u16(static_cast<std::uint16_t>(s.size()));
    raw(s.data(), s.size());
  }
  void longStr(std::string_view s) {
    i32(static_cast<std::int32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void bytes(const Bytes &b) {
    i32(static_cast<std::int32_t>(b.size()));
    raw(b.data(), b.size());
  }
  void shortBytes(const Bytes &b) {
    u16(static_cast<std::uint16_t>(b.size()));
    raw(b.data(), b.size());
  }

private:
  std::string &out_;
};

// The [value] of one bound value, by the protocol's encoding of its type.
void writeValue(Writer &w, const BoundValue &v) {
  std::visit(
      [&](const auto &x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.i32(-1);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.longStr(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.i32(8);
          w.i64(x);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          w.i32(4);
          w.i32(x);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          w.i32(2);
          w.u16(static_cast<std::uint16_t>(x));
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          w.i32(1);
          w.byte(static_cast<std::uint8_t>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          w.i32(1);
          w.byte(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, double>) {
          std::uint64_t u;
          std::memcpy(&u, &x, 8);
          w.i32(8);
          w.i64(static_cast<std::int64_t>(u));
        } else if constexpr (std::is_same_v<T, float>) {
          std::uint32_t u;
          std::memcpy(&u, &x, 4);
          w.i32(4);
          w.i32(static_cast<std::int32_t>(u));
        } else if constexpr (std::is_same_v<T, Varint>) {
          w.bytes(x.twos);
        } else if constexpr (std::is_same_v<T, Decimal>) {
          w.i32(static_cast<std::int32_t>(4 + x.unscaled.twos.size()));
          w.i32(x.scale);
          w.raw(x.unscaled.twos.data(), x.unscaled.twos.size());
        } else if constexpr (std::is_same_v<T, Blob>) {
          w.bytes(x.bytes);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          w.i32(8);
          w.i64(x.millis);
        } else if constexpr (std::is_same_v<T, Date>) {
          w.i32(4);
          w.i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(x.days + (1LL << 31))));
        } else if constexpr (std::is_same_v<T, Time>) {
          w.i32(8);
          w.i64(x.nanos);
        } else if constexpr (std::is_same_v<T, Uuid>) {
          w.i32(16);
          w.raw(x.bytes.data(), 16);
        } else if constexpr (std::is_same_v<T, Inet>) {
          w.bytes(x.address);
        }
      },
      v);
}

// <consistency><flags>[...] of QUERY and EXECUTE. Metadata is never skipped:
// every page is decoded on its own.
void writeQueryParams(Writer &w, std::uint16_t consistency, const QueryParams &p) {
  w.u16(consistency);
  std::uint8_t flags = 0;
  if (!p.values.empty()) {
    flags |= 0x01;
  }
  if (p.pageSize > 0) {
    flags |= 0x04;
  }
  if (!p.pagingState.empty()) {
    flags |= 0x08;
  }
  w.byte(flags);
  if (!p.values.empty()) {
    w.u16(static_cast<std::uint16_t>(p.values.size()));
    for (const BoundValue &v : p.values) {
      writeValue(w, v);
    }
  }
  if (p.pageSize > 0) {
    w.i32(p.pageSize);
  }
  if (!p.pagingState.empty()) {
    w.bytes(p.pagingState);
  }
}

// ------------------------------------------------------------ body reading

class Reader {
public:
  Reader(const std::uint8_t *d, std::size_t n, std::size_t pos = 0) : d_(d), n_(n), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  const std::uint8_t *data() const { return d_; }
  std::size_t size() const { return n_; }
  bool ok() const { return ok_; }

  std::uint8_t byte() {
    if (!need(1)) {
      return 0;
    }
    return d_[pos_++];
  }
  std::uint16_t u16() {
    if (!need(2)) {
      return 0;
    }
    const std::uint16_t v = static_cast<std::uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::int32_t i32() {
    if (!need(4)) {
      return 0;
    }
    const std::uint32_t v = std::uint32_t(d_[pos_]) << 24 | std::uint32_t(d_[pos_ + 1]) << 16 |
                            std::uint32_t(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::string str() {
    const std::size_t n = u16();
    return take(n);
  }
  std::string longStr() {
    const std::int32_t n = i32();
    if (n < 0) {
      return {};
    }
    return take(static_cast<std::size_t>(n));
  }
  std::vector<std::string> strList() {
    const std::size_t n = u16();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && ok_; ++i) {
      out.push_back(str());
    }
    return out;
  }
  Bytes bytes() {
    const std::int32_t n = i32();
    if (n < 0 || !need(static_cast<std::size_t>(n))) {
      return {};
    }
    Bytes b(d_ + pos_, d_ + pos_ + n);
    pos_ += static_cast<std::size_t>(n);
    return b;
  }
  Bytes shortBytes() {
    const std::size_t n = u16();
    if (!need(n)) {
      return {};
    }
    Bytes b(d_ + pos_, d_ + pos_ + n);
    pos_ += n;
    return b;
  }
  void skip(std::size_t n) {
    if (need(n)) {
      pos_ += n;
    }
  }
  void skipBytesMap() {
    const std::size_t n = u16();
    for (std::size_t i = 0; i < n && ok_; ++i) {
      str();
      bytes();
    }
  }
  Result<Type> type() {
    if (!ok_) {
      return Error("truncated message");
    }
    auto t = ReadTypeOption(d_, n_, pos_);
    if (!t.ok()) {
      ok_ = false;
    }
    return t;
  }

private:
  bool need(std::size_t n) {
    if (!ok_ || n > n_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string take(std::size_t n) {
    if (!need(n)) {
      return {};
    }
    std::string s(reinterpret_cast<const char *>(d_ + pos_), n);
    pos_ += n;
    return s;
  }

  const std::uint8_t *d_;
  std::size_t n_;
  std::size_t pos_;
  bool ok_ = true;
};

Error truncated(std::string_view what) {
  return Error(std::string("malformed ") + std::string(what) + " from the server");
}

std::string hex4(std::int32_t code) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int sh = 12; sh >= 0; sh -= 4) {
    s.push_back(digits[(code >> sh) & 0xF]);
  }
  return s;
}

// The ERROR message, with its extras read so that a short body is caught.
Error decodeServerError(Reader &r) {
  const std::int32_t code = r.i32();
  std::string message = r.str();
  switch (code) {
  case kUnavailable:
    r.u16();
    r.i32();
    r.i32();
    break;
  case kWriteTimeout:
    r.u16();
    r.i32();
    r.i32();
    r.str();
    break;
  case kReadTimeout:
    r.u16();
    r.i32();
    r.i32();
    r.byte();
    break;
  case kReadFailure:
    r.u16();
    r.i32();
    r.i32();
    r.i32();
    r.byte();
    break;
  case kFunctionFailure:
    r.str();
    r.str();
    r.strList();
    break;
  case kWriteFailure:
    r.u16();
    r.i32();
    r.i32();
    r.i32();
    r.str();
    break;
  case kAlreadyExists:
    r.str();
    r.str();
    break;
  case kUnprepared:
    r.shortBytes();
    break;
  default:
    break;
  }
  if (!r.ok()) {
    return truncated("error message");
  }
  return Error(ErrorKind::kEngine, std::move(message), hex4(code));
}

// <metadata> of a Rows result or of a prepared statement's result.
Status readColumns(Reader &r, std::int32_t flags, std::int32_t count,
                   std::vector<ColumnSpec> &out) {
  std::string gks, gtable;
  const bool global = (flags & 0x0001) != 0;
  if (global) {
    gks = r.str();
    gtable = r.str();
  }
  if (count < 0 || static_cast<std::size_t>(count) > r.size()) {
    return truncated("column list");
  }
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count && r.ok(); ++i) {
    ColumnSpec c;
    if (global) {
      c.keyspace = gks;
      c.table = gtable;
    } else {
      c.keyspace = r.str();
      c.table = r.str();
    }
    c.name = r.str();
    auto t = r.type();
    if (!t.ok()) {
      return t.error();
    }
    c.type = std::move(t).value();
    out.push_back(std::move(c));
  }
  if (!r.ok()) {
    return truncated("column list");
  }
  return OkStatus();
}

Status readRowsMetadata(Reader &r, Rows &rows) {
  const std::int32_t flags = r.i32();
  const std::int32_t count = r.i32();
  if ((flags & 0x0002) != 0) {
    rows.pagingState = r.bytes();
  }
  if ((flags & 0x0004) == 0) {
    if (auto s = readColumns(r, flags, count, rows.columns); !s.ok()) {
      return s;
    }
  }
  if (!r.ok()) {
    return truncated("result metadata");
  }
  return OkStatus();
}

Result<QueryResult> decodeResult(std::shared_ptr<const Bytes> body, std::size_t at,
                                 std::vector<std::string> warnings) {
  Reader r(body->data(), body->size(), at);
  QueryResult q;
  q.warnings = std::move(warnings);
  q.kind = static_cast<ResultKind>(r.i32());
  switch (q.kind) {
  case ResultKind::Void:
    break;
  case ResultKind::Rows: {
    if (auto s = readRowsMetadata(r, q.rows); !s.ok()) {
      return s.error();
    }
    q.rows.count = r.i32();
    if (!r.ok() || q.rows.count < 0) {
      return truncated("rows result");
    }
    q.rows.rowsAt = r.pos();
    q.rows.body = std::move(body);
    break;
  }
  case ResultKind::SetKeyspace:
    q.keyspace = r.str();
    break;
  case ResultKind::SchemaChange: {
    q.change = r.str();
    q.target = r.str();
    q.names.push_back(r.str());
    if (q.target != "KEYSPACE") {
      q.names.push_back(r.str());
    }
    if (q.target == "FUNCTION" || q.target == "AGGREGATE") {
      for (auto &s : r.strList()) {
        q.names.push_back(std::move(s));
      }
    }
    break;
  }
  case ResultKind::Prepared:
    break;
  default:
    return Error("unknown result kind " + std::to_string(static_cast<int>(q.kind)));
  }
  if (!r.ok()) {
    return truncated("result");
  }
  return q;
}

// ------------------------------------------------------------ connections

struct Reply {
  std::uint8_t opcode = 0;
  std::shared_ptr<const Bytes> body;
  std::size_t at = 0; // after the tracing id, warnings and custom payload
  std::vector<std::string> warnings;
};

// One request waiting for its answer.
struct Pending {
  std::mutex mu; // guards the fields below
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::optional<Result<Reply>> result;

  void finish(Result<Reply> r) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) {
      return;
    }
    done = true;
    result.emplace(std::move(r));
    cv.notify_all();
  }
};

// Parses "host:port" or "[v6]:port".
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

std::string dialText(const std::string &host, const std::string &port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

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

int verifyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

} // namespace

class Connection {
public:
  enum class State { Connecting, Handshaking, Ready, Dead };

  Connection(std::string address, std::string host, std::size_t maxBody)
      : address_(std::move(address)), host_(std::move(host)), maxBody_(maxBody) {
    freeIds_.reserve(kMaxStreams);
    for (int i = kMaxStreams - 1; i >= 0; --i) {
      freeIds_.push_back(static_cast<std::int16_t>(i));
    }
  }
  ~Connection() { closeHandles(); }

  const std::string &address() const { return address_; }
  const std::string &host() const { return host_; }

  // I/O thread and opener: the socket and TLS objects.
  int fd = -1;
  SSL *ssl = nullptr;
  std::shared_ptr<const TLSOptions> tls;
  std::string verifyError;
  std::atomic<State> state{State::Connecting};
  std::shared_ptr<Pending> connected = std::make_shared<Pending>();
  std::string datacenter; // set once before the connection serves requests

  bool dead() {
    std::lock_guard<std::mutex> lock(mu_);
    return dead_;
  }

  // Queues one frame; answers the Pending to wait on.
  Result<std::shared_ptr<Pending>> send(std::uint8_t opcode, const std::string &body) {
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
    std::string head;
    Writer w(head);
    w.byte(kRequestVersion);
    w.byte(0);
    w.u16(static_cast<std::uint16_t>(id));
    w.byte(opcode);
    w.i32(static_cast<std::int32_t>(body.size()));
    out_ += head;
    out_ += body;
    unsent_.push_back({out_.size() + written_, id});
    return p;
  }

  // The request of p gives up: its id stays taken until its answer comes.
  void abandon(const std::shared_ptr<Pending> &p) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->abandoned = true;
  }

  bool wantsWrite() {
    std::lock_guard<std::mutex> lock(mu_);
    return !out_.empty();
  }

  // I/O thread: writes what it can. False when the connection failed.
  bool flush() {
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
      while (!unsent_.empty() && unsent_.front().first <= written_) {
        unsent_.pop_front();
      }
    }
    return true;
  }

  // I/O thread: reads what is there and hands out whole frames. False when
  // the connection failed.
  bool receive() {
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

  // Fails every waiting request and marks the connection dead. Requests whose
  // frame never left may be sent again elsewhere.
  void fail(const std::string &why) {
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

  void closeHandles() {
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

private:
  bool dispatch() {
    std::size_t at = 0;
    while (in_.size() - at >= kHeaderSize) {
      const std::uint8_t *h = in_.data() + at;
      const std::uint32_t len =
          std::uint32_t(h[5]) << 24 | std::uint32_t(h[6]) << 16 | std::uint32_t(h[7]) << 8 | h[8];
      if (h[0] != kResponseVersion) {
        fail("the node at " + address_ + " answered with protocol version " +
             std::to_string(h[0] & 0x7F) + "; only version 4 is spoken here");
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
      const std::uint8_t flags = h[1];
      const auto stream = static_cast<std::int16_t>(std::uint16_t(h[2] << 8 | h[3]));
      const std::uint8_t opcode = h[4];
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
          freeIds_.push_back(stream);
        }
      }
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
      if ((flags & kFlagCompression) != 0) {
        p->finish(Error("the node sent a compressed frame, which was not asked for"));
        continue;
      }
      Reader r(body->data(), body->size());
      Reply reply;
      reply.opcode = opcode;
      if ((flags & kFlagTracing) != 0) {
        r.skip(16);
      }
      if ((flags & kFlagWarning) != 0) {
        reply.warnings = r.strList();
      }
      if ((flags & kFlagCustomPayload) != 0) {
        r.skipBytesMap();
      }
      if (!r.ok()) {
        p->finish(truncated("frame"));
        continue;
      }
      reply.at = r.pos();
      reply.body = std::move(body);
      p->finish(std::move(reply));
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

  const std::string address_;
  const std::string host_;
  const std::size_t maxBody_;

  std::mutex mu_; // guards the request tables and the output below
  bool dead_ = false;
  std::unordered_map<std::int16_t, std::shared_ptr<Pending>> inflight_;
  std::vector<std::int16_t> freeIds_;
  std::string out_;
  std::size_t written_ = 0;
  // (end offset in the whole output, stream) of frames not yet fully written.
  std::deque<std::pair<std::size_t, std::int16_t>> unsent_;

  // I/O thread only.
  Bytes in_;
};

namespace {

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

// ------------------------------------------------------------ the session

struct Session::Impl {
  ClusterConfig config;
  std::optional<os::WakeFd> wake; // interrupts the I/O thread's poll

  std::mutex mu; // guards conns, nodes, ring and stopping
  std::vector<std::shared_ptr<Connection>> conns;
  std::shared_ptr<Connection> control; // guarded by mu; also in conns
  std::vector<NodeInfo> nodes;
  // Empty when the cluster's partitioner is not known here or no node told
  // its tokens: every request then goes by round robin.
  TokenRing ring;
  bool stopping = false;
  std::thread io;
  std::atomic<std::uint64_t> next{0};

  std::mutex prepMu; // guards prepared
  std::map<std::string, std::shared_ptr<const Prepared>, std::less<>> prepared;

  void poke() { wake->Signal(); }

  void loop();
  void advance(Connection &c, short revents);
  void startHandshake(Connection &c);

  Result<std::shared_ptr<Connection>> connect(const std::string &dial, const ContextPtr &ctx);
  Result<Reply> roundTrip(Connection &c, const ContextPtr &ctx, std::uint8_t opcode,
                          const std::string &body, std::chrono::milliseconds limit);
  Status startup(Connection &c, const ContextPtr &ctx);
  std::shared_ptr<Connection> pick(const Connection *avoid, std::optional<std::int64_t> token);
  Result<Reply> request(const ContextPtr &ctx, std::uint8_t opcode, const std::string &body,
                        std::shared_ptr<Connection> *used,
                        std::optional<std::int64_t> token = std::nullopt);
};

void Session::Impl::startHandshake(Connection &c) {
  c.state = Connection::State::Handshaking;
  c.ssl = SSL_new(c.tls->context.get());
  if (c.ssl == nullptr) {
    c.fail("TLS set-up failed: " + opensslReason());
    return;
  }
  SSL_set_ex_data(c.ssl, verifyIndex(), &c);
  SSL_set_verify(c.ssl, SSL_VERIFY_PEER, nullptr);
  SSL_set_fd(c.ssl, c.fd);
  SSL_set_connect_state(c.ssl);
  advance(c, 0);
}

// Drives one connection on from whatever its socket is ready for.
void Session::Impl::advance(Connection &c, short revents) {
  switch (c.state) {
  case Connection::State::Connecting: {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      c.fail("could not connect to " + c.address() + ": " + std::strerror(err));
      return;
    }
    if (c.tls) {
      startHandshake(c);
    } else {
      c.state = Connection::State::Ready;
      c.connected->finish(Reply{});
    }
    return;
  }
  case Connection::State::Handshaking: {
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
      c.state = Connection::State::Ready;
      c.connected->finish(Reply{});
      return;
    }
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      return;
    }
    const std::string why = !c.verifyError.empty() ? c.verifyError : opensslReason();
    c.fail("TLS handshake with " + c.address() + " failed: " + why);
    return;
  }
  case Connection::State::Ready:
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!c.receive()) {
        return;
      }
    }
    if (c.wantsWrite()) {
      c.flush();
    }
    return;
  case Connection::State::Dead:
    return;
  }
}

void Session::Impl::loop() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Connection>> polled;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) {
        break;
      }
      polled.clear();
      for (auto &c : conns) {
        if (c->state != Connection::State::Dead) {
          polled.push_back(c);
        } else {
          c->closeHandles();
        }
      }
    }
    fds.clear();
    fds.push_back({wake->pollFd(), POLLIN, 0});
    for (auto &c : polled) {
      short events = POLLIN;
      if (c->state == Connection::State::Connecting) {
        events = POLLOUT;
      } else if (c->state == Connection::State::Handshaking) {
        events = POLLIN | POLLOUT;
      } else if (c->wantsWrite()) {
        events |= POLLOUT;
      }
      fds.push_back({c->fd, events, 0});
    }
    const int n = ::poll(fds.data(), fds.size(), 1000);
    if (n < 0) {
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      wake->Drain();
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Connection &c = *polled[i];
      if (c.dead()) {
        c.state = Connection::State::Dead;
        c.closeHandles();
        continue;
      }
      // A Ready connection with queued output is flushed even without an
      // event: the frame may have been queued after the poll began.
      if (fds[i + 1].revents != 0 || c.state == Connection::State::Ready) {
        advance(c, fds[i + 1].revents);
      }
    }
  }
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(mu);
    all = conns;
  }
  for (auto &c : all) {
    c->fail("the session was closed");
    c->closeHandles();
  }
}

Result<std::shared_ptr<Connection>> Session::Impl::connect(const std::string &dial,
                                                           const ContextPtr &ctx) {
  std::string host, port;
  if (!splitDial(dial, host, port)) {
    return Error("invalid node address " + dial);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *res = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return brokenError("could not resolve " + host + ": " + gai_strerror(gai));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  Error last = brokenError("could not connect to " + dial);
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    auto c = std::make_shared<Connection>(dial, host, config.maxFrameBody);
    c->tls = config.tls;
    c->fd = os::Socket(ai->ai_family, ai->ai_socktype, 0, true);
    if (c->fd < 0) {
      last = brokenError(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c->fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = brokenError("could not connect to " + dial + ": " + std::strerror(errno));
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) {
        return brokenError("the session was closed");
      }
      conns.push_back(c);
    }
    poke();
    auto ready = roundTrip(*c, ctx, 0, {}, config.connectTimeout);
    if (!ready.ok()) {
      c->fail(ready.error().message());
      last = ready.error();
      continue;
    }
    if (auto s = startup(*c, ctx); !s.ok()) {
      c->fail(s.error().message());
      return s.error();
    }
    return c;
  }
  return last;
}

// Sends one frame on c (opcode 0 waits for the connection to be ready) and
// waits for its answer within limit and ctx.
Result<Reply> Session::Impl::roundTrip(Connection &c, const ContextPtr &ctx, std::uint8_t opcode,
                                       const std::string &body, std::chrono::milliseconds limit) {
  std::shared_ptr<Pending> p;
  if (opcode == 0) {
    p = c.connected;
  } else {
    auto sent = c.send(opcode, body);
    if (!sent.ok()) {
      return sent.error();
    }
    p = std::move(sent).value();
    poke();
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
  p->abandoned = true;
  lock.unlock();
  h.Stop();
  if (opcode == 0) {
    c.fail("could not connect to " + c.address() + " within " +
           std::to_string(limit.count() / 1000) + " seconds");
  }
  if (!timedOut) {
    const auto err = ctx->Err();
    const bool deadlineHit = err && err->Is(ErrorKind::kDeadline);
    return Error(deadlineHit ? ErrorKind::kDeadline : ErrorKind::kCancelled,
                 err ? err->message() : std::string(kContextCanceled));
  }
  return Error(ErrorKind::kDeadline, "request to " + c.address() + " timed out after " +
                                         std::to_string(limit.count()) + " ms");
}

Status Session::Impl::startup(Connection &c, const ContextPtr &ctx) {
  auto supported = roundTrip(c, ctx, kOpOptions, {}, config.connectTimeout);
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
  auto ready = roundTrip(c, ctx, kOpStartup, body, config.connectTimeout);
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
    return Error("unexpected answer to STARTUP from " + c.address());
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
  auto answer = roundTrip(c, ctx, kOpAuthResponse, authBody, config.connectTimeout);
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
    return Error("the node sent an authentication challenge, which password authentication "
                 "does not answer");
  default:
    return Error("unexpected answer to AUTH_RESPONSE from " + c.address());
  }
}

// With a token: the first live node of the local datacenter in ring order
// from the token's owner. Walking the ring so finds the owner itself, and
// when it is down or remote the node after it, which is the next replica of
// simple replication and, per datacenter, of network-topology replication
// (racks aside). Otherwise, and when no such node is up: round robin over the
// live connections, the local datacenter's first.
std::shared_ptr<Connection> Session::Impl::pick(const Connection *avoid,
                                                std::optional<std::int64_t> token) {
  std::lock_guard<std::mutex> lock(mu);
  auto usable = [&](const std::shared_ptr<Connection> &c) {
    return c.get() != avoid && c->state != Connection::State::Connecting && !c->dead();
  };
  auto isLocal = [&](const Connection &c) {
    return config.localDatacenter.empty() || c.datacenter == config.localDatacenter;
  };
  if (token && !ring.Empty()) {
    for (const std::string &node : ring.ReplicasOf(*token)) {
      for (auto &c : conns) {
        if (c->address() == node && usable(c) && isLocal(*c)) {
          return c;
        }
      }
    }
  }
  std::vector<std::shared_ptr<Connection>> local, remote;
  for (auto &c : conns) {
    if (!usable(c)) {
      continue;
    }
    (isLocal(*c) ? local : remote).push_back(c);
  }
  auto &from = local.empty() ? remote : local;
  if (from.empty()) {
    return nullptr;
  }
  return from[next.fetch_add(1) % from.size()];
}

Result<Reply> Session::Impl::request(const ContextPtr &ctx, std::uint8_t opcode,
                                     const std::string &body, std::shared_ptr<Connection> *used,
                                     std::optional<std::int64_t> token) {
  const Connection *avoid = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Connection> c = (used && *used) ? *used : pick(avoid, token);
    if (!c) {
      return Error(ErrorKind::kBrokenConnection, "no hosts available in the pool", kNoHostsCode);
    }
    auto r = roundTrip(*c, ctx, opcode, body, config.requestTimeout);
    if (!r.ok() && r.error().engineCode() == kUnsentCode && attempt == 0 && !(used && *used)) {
      avoid = c.get();
      continue;
    }
    if (used) {
      *used = c;
    }
    return r;
  }
  return Error(ErrorKind::kBrokenConnection, "no hosts available in the pool", kNoHostsCode);
}

// ------------------------------------------------------------ public

std::int32_t ServerErrorCodeOf(const Error &err) {
  for (const Error *e = &err; e != nullptr; e = e->cause()) {
    const std::string &c = e->engineCode();
    if (e->kind() == ErrorKind::kEngine && c.size() == 6 && c[0] == '0' && c[1] == 'x') {
      return static_cast<std::int32_t>(std::stol(c.substr(2), nullptr, 16));
    }
  }
  return -1;
}

bool IsNoHostAvailable(const Error &err) {
  for (const Error *e = &err; e != nullptr; e = e->cause()) {
    if (e->engineCode() == kNoHostsCode) {
      return true;
    }
  }
  return false;
}

Status Rows::ForEach(const std::function<bool(const std::vector<CellRef> &)> &fn) const {
  if (!body) {
    return OkStatus();
  }
  const std::uint8_t *d = body->data();
  const std::size_t n = body->size();
  std::size_t pos = rowsAt;
  std::vector<CellRef> cells(columns.size());
  for (std::int32_t row = 0; row < count; ++row) {
    for (auto &cell : cells) {
      if (n - pos < 4) {
        return truncated("row");
      }
      const auto len =
          static_cast<std::int32_t>(std::uint32_t(d[pos]) << 24 | std::uint32_t(d[pos + 1]) << 16 |
                                    std::uint32_t(d[pos + 2]) << 8 | d[pos + 3]);
      pos += 4;
      if (len >= 0 && static_cast<std::size_t>(len) > n - pos) {
        return truncated("row");
      }
      cell.data = d + pos;
      cell.length = len < 0 ? -1 : len;
      if (len > 0) {
        pos += static_cast<std::size_t>(len);
      }
    }
    if (!fn(cells)) {
      break;
    }
  }
  return OkStatus();
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() { Close(); }

void Session::Close() {
  if (closed_.exchange(true)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->poke();
  if (impl_->io.joinable()) {
    if (impl_->io.get_id() == std::this_thread::get_id()) {
      impl_->io.detach();
    } else {
      impl_->io.join();
    }
  }
  impl_->config.password.Wipe();
}

std::vector<NodeInfo> Session::Nodes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<NodeInfo> out = impl_->nodes;
  for (auto &n : out) {
    n.up = false;
    for (auto &c : impl_->conns) {
      if (c->address() == n.address && !c->dead()) {
        n.up = true;
      }
    }
  }
  return out;
}

namespace {

// The text of a text cell or of an inet cell, for the peer tables.
std::string cellText(const Type &t, const CellRef &c) {
  if (c.length < 0) {
    return {};
  }
  if (t.code == TypeCode::Inet) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (c.length == 4) {
      inet_ntop(AF_INET, c.data, buf, sizeof buf);
    } else if (c.length == 16) {
      inet_ntop(AF_INET6, c.data, buf, sizeof buf);
    }
    return buf;
  }
  return std::string(reinterpret_cast<const char *>(c.data), static_cast<std::size_t>(c.length));
}

bool isUnspecified(const std::string &a) { return a.empty() || a == "0.0.0.0" || a == "::"; }

// The texts of a set or list of texts (the tokens column).
std::vector<std::string> cellTexts(const Type &t, const CellRef &c) {
  std::vector<std::string> out;
  if (c.length < 4 || (t.code != TypeCode::Set && t.code != TypeCode::List)) {
    return out;
  }
  Reader r(c.data, static_cast<std::size_t>(c.length));
  const std::int32_t n = r.i32();
  for (std::int32_t i = 0; i < n && r.ok(); ++i) {
    std::string s = r.longStr();
    if (r.ok()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

} // namespace

Result<std::shared_ptr<Session>> Session::Open(const ClusterConfig &config, const ContextPtr &ctx) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  auto wake = os::WakeFd::Open();
  if (!wake.ok()) {
    return wake.error();
  }
  impl->wake.emplace(std::move(*wake));
  if (config.tls && config.tls->context) {
    // The whole chain check is the caller's, run inside the handshake.
    SSL_CTX_set_verify(config.tls->context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(config.tls->context.get(), certVerifyCallback, nullptr);
  }
  Impl *raw = impl.get();
  impl->io = std::thread([raw] { raw->loop(); });
  auto session = std::make_shared<Session>(std::move(impl));
  Impl &s = *session->impl_;

  if (config.contactPoints.empty()) {
    session->Close();
    return Error("no contact points given");
  }
  std::shared_ptr<Connection> control;
  Error last;
  for (const std::string &dial : config.contactPoints) {
    auto c = s.connect(dial, ctx);
    if (c.ok()) {
      control = std::move(c).value();
      break;
    }
    last = c.error();
    // A refusal by the node itself (bad password, protocol) is final.
    if (last.kind() == ErrorKind::kEngine || last.kind() == ErrorKind::kOther) {
      session->Close();
      return last;
    }
    if (ctx->Done()) {
      break;
    }
  }
  if (!control) {
    session->Close();
    return Error(ErrorKind::kBrokenConnection,
                 "no connection could be made to any contact point: " + last.message());
  }

  // Learn the cluster from the control connection.
  std::string controlHost, port;
  splitDial(control->address(), controlHost, port);
  std::vector<NodeInfo> nodes;
  auto readTable = [&](const std::string &q,
                       const std::function<void(const Rows &, const std::vector<CellRef> &)> &fn) {
    std::string body;
    Writer w(body);
    w.longStr(q);
    QueryParams p;
    writeQueryParams(w, kOne, p);
    std::shared_ptr<Connection> on = control;
    auto r = s.request(ctx, kOpQuery, body, &on);
    if (!r.ok() || r->opcode != kOpResult) {
      return;
    }
    auto res = decodeResult(r->body, r->at, {});
    if (!res.ok() || res->kind != ResultKind::Rows) {
      return;
    }
    const Rows &rows = res->rows;
    (void)rows.ForEach([&](const std::vector<CellRef> &cells) {
      fn(rows, cells);
      return true;
    });
  };
  std::string partitioner;
  NodeInfo self{control->address(), {}, {}, true};
  readTable("SELECT data_center, partitioner, tokens FROM system.local WHERE key = 'local'",
            [&](const Rows &rows, const std::vector<CellRef> &cells) {
              if (rows.columns.size() < 3) {
                return;
              }
              self.datacenter = cellText(rows.columns[0].type, cells[0]);
              partitioner = cellText(rows.columns[1].type, cells[1]);
              self.tokens = cellTexts(rows.columns[2].type, cells[2]);
            });
  control->datacenter = self.datacenter;
  nodes.push_back(std::move(self));
  readTable("SELECT peer, rpc_address, data_center, tokens FROM system.peers",
            [&](const Rows &rows, const std::vector<CellRef> &cells) {
              if (rows.columns.size() < 4) {
                return;
              }
              std::string addr = cellText(rows.columns[1].type, cells[1]);
              if (isUnspecified(addr)) {
                addr = cellText(rows.columns[0].type, cells[0]);
              }
              const std::string dial = dialText(addr, port);
              if (isUnspecified(addr) || dial == control->address()) {
                return;
              }
              nodes.push_back({dial, cellText(rows.columns[2].type, cells[2]),
                               cellTexts(rows.columns[3].type, cells[3]), false});
            });
  // Selects the keyspace on one connection; a failure ends the open.
  auto useKeyspace = [&](Connection &c, const ContextPtr &on) -> Status {
    if (config.keyspace.empty()) {
      return OkStatus();
    }
    std::string body;
    Writer w(body);
    w.longStr("USE \"" + config.keyspace + "\"");
    writeQueryParams(w, config.consistency, QueryParams{});
    auto r = s.roundTrip(c, on, kOpQuery, body, config.requestTimeout);
    if (!r.ok()) {
      return r.error();
    }
    if (r->opcode == kOpError) {
      Reader er(r->body->data(), r->body->size(), r->at);
      return decodeServerError(er);
    }
    return OkStatus();
  };

  // The peers are opened side by side, so a node that never answers costs
  // the open one connect limit, not one each, and keeps no other node
  // waiting. They get the connect limit at most, and never more than nine
  // tenths of what is left of the caller's deadline: a silent peer is given
  // up in time for the session to be handed over without it.
  auto peerEnd = Clock::now() + config.connectTimeout;
  if (const auto deadline = ctx->Deadline()) {
    const auto now = Clock::now();
    if (*deadline > now) {
      peerEnd = std::min(peerEnd, now + (*deadline - now) * 9 / 10);
    }
  }
  const ContextPtr peerCtx = Context::WithDeadline(ctx, peerEnd);
  std::vector<std::optional<Error>> fatal(nodes.size());
  std::vector<std::thread> openers;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    openers.emplace_back([&, i] {
      auto c = s.connect(nodes[i].address, peerCtx);
      if (!c.ok()) {
        // Only a refusal by the node itself ends the open; an unreachable
        // peer is left out.
        if (c.error().kind() == ErrorKind::kEngine) {
          fatal[i] = c.error();
        }
        return;
      }
      (*c)->datacenter = nodes[i].datacenter;
      if (auto u = useKeyspace(**c, peerCtx); !u.ok()) {
        fatal[i] = u.error();
      }
    });
  }
  if (auto u = useKeyspace(*control, ctx); !u.ok()) {
    fatal[0] = u.error();
  }
  for (auto &t : openers) {
    t.join();
  }
  for (auto &f : fatal) {
    if (f) {
      session->Close();
      return *f;
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.control = control;
    s.nodes = nodes;
    if (partitioner == kMurmur3Partitioner) {
      for (const NodeInfo &n : nodes) {
        s.ring.Add(n.address, n.tokens);
      }
    }
    std::erase_if(s.conns, [](const std::shared_ptr<Connection> &c) { return c->dead(); });
  }
  return session;
}

namespace {

// The RESULT of a request, or the server's ERROR as a typed error.
Result<QueryResult> resultOf(Result<Reply> r, const char *request) {
  if (!r.ok()) {
    return r.error();
  }
  Reader rd(r->body->data(), r->body->size(), r->at);
  if (r->opcode == kOpError) {
    return decodeServerError(rd);
  }
  if (r->opcode != kOpResult) {
    return Error(std::string("unexpected answer to ") + request);
  }
  return decodeResult(r->body, r->at, std::move(r->warnings));
}

} // namespace

Result<QueryResult> Session::Query(const ContextPtr &ctx, std::string_view cql,
                                   const QueryParams &params) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  std::string body;
  Writer w(body);
  w.longStr(cql);
  writeQueryParams(w, params.consistency.value_or(impl_->config.consistency), params);
  std::shared_ptr<Connection> on;
  if (params.onControlNode) {
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      on = impl_->control;
    }
    if (!on || on->dead()) {
      return brokenError("the control connection is gone");
    }
  }
  auto r = impl_->request(ctx, kOpQuery, body, on ? &on : nullptr);
  return resultOf(std::move(r), "QUERY");
}

namespace {

Result<std::shared_ptr<const Prepared>> decodePrepared(const Reply &r, std::string_view cql) {
  Reader rd(r.body->data(), r.body->size(), r.at);
  if (r.opcode == kOpError) {
    return decodeServerError(rd);
  }
  if (r.opcode != kOpResult || rd.i32() != static_cast<std::int32_t>(ResultKind::Prepared)) {
    return Error("unexpected answer to PREPARE");
  }
  auto p = std::make_shared<Prepared>();
  p->query = std::string(cql);
  p->id = rd.shortBytes();
  const std::int32_t flags = rd.i32();
  const std::int32_t count = rd.i32();
  const std::int32_t pkCount = rd.i32();
  if (!rd.ok() || pkCount < 0 || static_cast<std::size_t>(pkCount) > rd.size()) {
    return truncated("prepared result");
  }
  for (std::int32_t i = 0; i < pkCount; ++i) {
    p->pkIndexes.push_back(rd.u16());
  }
  if (auto s = readColumns(rd, flags, count, p->markers); !s.ok()) {
    return s.error();
  }
  Rows resultMeta;
  if (auto s = readRowsMetadata(rd, resultMeta); !s.ok()) {
    return s.error();
  }
  p->resultColumns = std::move(resultMeta.columns);
  return std::shared_ptr<const Prepared>(std::move(p));
}

} // namespace

Result<std::shared_ptr<const Prepared>> Session::Prepare(const ContextPtr &ctx,
                                                         std::string_view cql) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  {
    std::lock_guard<std::mutex> lock(impl_->prepMu);
    auto it = impl_->prepared.find(cql);
    if (it != impl_->prepared.end()) {
      return it->second;
    }
  }
  std::string body;
  Writer w(body);
  w.longStr(cql);
  auto r = impl_->request(ctx, kOpPrepare, body, nullptr);
  if (!r.ok()) {
    return r.error();
  }
  auto p = decodePrepared(*r, cql);
  if (p.ok()) {
    std::lock_guard<std::mutex> lock(impl_->prepMu);
    impl_->prepared[std::string(cql)] = *p;
  }
  return p;
}

namespace {

// The token of the partition key bound in values, when the statement names
// its key's markers and each is bound to a value that is not null.
std::optional<std::int64_t> routingToken(const Prepared &stmt,
                                         const std::vector<BoundValue> &values) {
  if (stmt.pkIndexes.empty()) {
    return std::nullopt;
  }
  std::vector<Bytes> components;
  for (const std::uint16_t i : stmt.pkIndexes) {
    if (i >= values.size()) {
      return std::nullopt;
    }
    std::string cell;
    Writer w(cell);
    writeValue(w, values[i]);
    Reader r(reinterpret_cast<const std::uint8_t *>(cell.data()), cell.size());
    const std::int32_t n = r.i32();
    // A component of a composite key carries a 16-bit length.
    if (n < 0 || (stmt.pkIndexes.size() > 1 && n > 0xFFFF)) {
      return std::nullopt;
    }
    components.emplace_back(cell.begin() + 4, cell.end());
  }
  return Murmur3Token(RoutingKeyOf(components));
}

} // namespace

Result<QueryResult> Session::Execute(const ContextPtr &ctx,
                                     const std::shared_ptr<const Prepared> &stmt,
                                     const QueryParams &params) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  std::shared_ptr<const Prepared> current = stmt;
  std::shared_ptr<Connection> on;
  const std::optional<std::int64_t> token = routingToken(*stmt, params.values);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string body;
    Writer w(body);
    w.shortBytes(current->id);
    writeQueryParams(w, params.consistency.value_or(impl_->config.consistency), params);
    auto r = impl_->request(ctx, kOpExecute, body, &on, token);
    if (!r.ok()) {
      return r.error();
    }
    Reader rd(r->body->data(), r->body->size(), r->at);
    if (r->opcode == kOpError) {
      Error e = decodeServerError(rd);
      if (ServerErrorCodeOf(e) != kUnprepared || attempt > 0) {
        return e;
      }
      // The node that answered does not know the statement: prepare it there.
      std::string pbody;
      Writer pw(pbody);
      pw.longStr(current->query);
      auto pr = impl_->request(ctx, kOpPrepare, pbody, &on);
      if (!pr.ok()) {
        return pr.error();
      }
      auto p = decodePrepared(*pr, current->query);
      if (!p.ok()) {
        return p.error();
      }
      current = *p;
      std::lock_guard<std::mutex> lock(impl_->prepMu);
      impl_->prepared[current->query] = current;
      continue;
    }
    if (r->opcode != kOpResult) {
      return Error("unexpected answer to EXECUTE");
    }
    return decodeResult(r->body, r->at, std::move(r->warnings));
  }
  return Error("the statement could not be prepared on the node");
}

Result<QueryResult> Session::Batch(const ContextPtr &ctx,
                                   const std::vector<std::string> &statements,
                                   std::optional<std::uint16_t> consistency) {
  if (closed_) {
    return brokenError("the session is closed");
  }
  std::string body;
  Writer w(body);
  w.byte(0); // logged
  w.u16(static_cast<std::uint16_t>(statements.size()));
  for (const std::string &s : statements) {
    w.byte(0);
    w.longStr(s);
    w.u16(0);
  }
  w.u16(consistency.value_or(impl_->config.consistency));
  w.byte(0);
  auto r = impl_->request(ctx, kOpBatch, body, nullptr);
  return resultOf(std::move(r), "BATCH");
}

} // namespace vex::cql
