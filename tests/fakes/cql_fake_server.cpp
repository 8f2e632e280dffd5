/*
 * Serves protocol version 4 of the CQL native protocol over TCP, optionally with TLS, so that
 * drivers can be tested against it. The constructor binds and starts acceptLoop, which spawns one
 * serve thread per connection; serve reads each 9-byte header and its body and passes the frame to
 * handle. handle answers the handshake and login opcodes itself and turns QUERY, EXECUTE and BATCH
 * frames into a CqlFakeRequest. route then chooses a response from the registered handlers, the
 * built-in system.local and system.peers rows, or USE, and respond encodes it, paging rows through
 * an 8-byte paging state. Handlers, markers, prepared ids, peers and the logs are guarded by mu_;
 * each connection guards its keyspace and login state with stateMu and its writes with writeMu.
 */
#include "fakes/cql_fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <stdexcept>

namespace vex::fakes {

namespace {

// Big-endian appenders and a bounded cursor: the protocol's [short], [int],
// [long], [string], [long string], [bytes], [short bytes], [string list].
void putU8(std::string &o, unsigned v) { o.push_back(static_cast<char>(v & 0xFF)); }
// High byte first, so 0x1234 gives the bytes 0x12 0x34; only the low 16 bits are written.
void putU16(std::string &o, unsigned v) {
  putU8(o, v >> 8);
  putU8(o, v);
}
// Negative values wrap through uint32_t, so -1 gives FF FF FF FF, the protocol's null length.
void putI32(std::string &o, std::int64_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  putU8(o, u >> 24);
  putU8(o, u >> 16);
  putU8(o, u >> 8);
  putU8(o, u);
}
// The high 32 bits go first, then the low 32, which makes the result big-endian.
void putI64(std::string &o, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  putI32(o, static_cast<std::int64_t>(u >> 32));
  putI32(o, static_cast<std::int64_t>(u & 0xFFFFFFFFu));
}
void putString(std::string &o, const std::string &s) {
  putU16(o, static_cast<unsigned>(s.size()));
  o += s;
}
void putLongString(std::string &o, const std::string &s) {
  putI32(o, static_cast<std::int64_t>(s.size()));
  o += s;
}
// nullopt is written as the length -1 (null); any present value, even an empty one, is written as
// [bytes] with its length.
void putCell(std::string &o, const CqlCell &c) {
  if (!c) {
    putI32(o, -1);
    return;
  }
  putLongString(o, *c);
}

// Once any read runs past the end, bad stays set and every later read returns zero or empty, so
// callers can check bad once after a run of reads.
struct Cursor {
  const std::string &s;
  std::size_t at = 0;
  bool bad = false;
  bool has(std::size_t n) {
    // s.size() - at cannot underflow because at only grows by amounts that has() has already
    // approved.
    if (bad || s.size() - at < n) {
      bad = true;
      return false;
    }
    return true;
  }
  unsigned u8() { return has(1) ? static_cast<unsigned char>(s[at++]) : 0; }
  unsigned u16() {
    const unsigned hi = u8();
    // hi is read into its own variable first because the two operands of | may be evaluated in
    // either order.
    return hi << 8 | u8();
  }
  std::int32_t i32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v = v << 8 | u8();
    }
    // Reads four bytes big-endian into an unsigned value before the cast, so FF FF FF FF gives -1.
    return static_cast<std::int32_t>(v);
  }
  std::string take(std::size_t n) {
    if (!has(n)) {
      return {};
    }
    std::string r = s.substr(at, n);
    at += n;
    return r;
  }
  std::string str() { return take(u16()); }
  std::string longStr() {
    const std::int32_t n = i32();
    // A negative length reads as an empty string, the same as a length of zero.
    return n < 0 ? std::string() : take(static_cast<std::size_t>(n));
  }
  // Unlike longStr, a negative length gives nullopt, so a null value can be told apart from an
  // empty one.
  CqlCell value() {
    const std::int32_t n = i32();
    if (n < 0) {
      return std::nullopt;
    }
    return take(static_cast<std::size_t>(n));
  }
  std::string shortBytes() { return take(u16()); }
};

// Strips isspace characters from both ends, and a string of spaces gives ""; handler keys and
// incoming query texts are both trimmed so they match however the client pads them.
std::string trim(const std::string &s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
    ++b;
  }
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
    --e;
  }
  return s.substr(b, e - b);
}

std::string upper(std::string s) {
  for (char &c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

constexpr std::uint8_t kOpError = 0x00, kOpStartup = 0x01, kOpReady = 0x02, kOpAuthenticate = 0x03,
                       kOpOptions = 0x05, kOpSupported = 0x06, kOpQuery = 0x07, kOpResult = 0x08,
                       kOpPrepare = 0x09, kOpExecute = 0x0A, kOpRegister = 0x0B, kOpBatch = 0x0D,
                       kOpAuthResponse = 0x0F, kOpAuthSuccess = 0x10;

} // namespace

// ------------------------------------------------------------ types, cells

CqlTypeBytes CqlType(std::uint16_t id) {
  // The type id is written as a [short]; collection types append their element types, so
  // CqlList(CqlText()) gives 0x0020 followed by 0x000D, and CqlMap appends the key type and then
  // the value type.
  std::string o;
  putU16(o, id);
  return o;
}
CqlTypeBytes CqlText() { return CqlType(0x000D); }
CqlTypeBytes CqlInt() { return CqlType(0x0009); }
CqlTypeBytes CqlBigint() { return CqlType(0x0002); }
CqlTypeBytes CqlBoolean() { return CqlType(0x0004); }
CqlTypeBytes CqlInet() { return CqlType(0x0010); }
CqlTypeBytes CqlUuid() { return CqlType(0x000C); }
CqlTypeBytes CqlList(const CqlTypeBytes &e) { return CqlType(0x0020) + e; }
CqlTypeBytes CqlSet(const CqlTypeBytes &e) { return CqlType(0x0022) + e; }
CqlTypeBytes CqlMap(const CqlTypeBytes &k, const CqlTypeBytes &v) {
  return CqlType(0x0021) + k + v;
}
// A custom type is its id followed by the class name as a [string].
CqlTypeBytes CqlCustom(const std::string &className) {
  std::string o = CqlType(0x0000);
  putString(o, className);
  return o;
}

CqlCell CellText(const std::string &s) { return s; }
CqlCell CellInt(std::int32_t v) {
  std::string o;
  putI32(o, v);
  return o;
}
CqlCell CellBigint(std::int64_t v) {
  std::string o;
  putI64(o, v);
  return o;
}
CqlCell CellBoolean(bool v) { return std::string(1, v ? '\1' : '\0'); }
CqlCell CellInet(const std::string &address) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char *>(buf), 4);
  }
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char *>(buf), 16);
  }
  throw std::runtime_error("not an address: " + address);
}
// An i32 count followed by each element as [bytes]; textSet uses the same layout for set columns.
CqlCell CellList(const std::vector<CqlCell> &items) {
  std::string o;
  putI32(o, static_cast<std::int64_t>(items.size()));
  for (const auto &i : items) {
    putCell(o, i);
  }
  return o;
}
// An i32 entry count, then key and value alternately, each written as [bytes].
CqlCell CellMap(const std::vector<std::pair<CqlCell, CqlCell>> &entries) {
  std::string o;
  putI32(o, static_cast<std::int64_t>(entries.size()));
  for (const auto &[k, v] : entries) {
    putCell(o, k);
    putCell(o, v);
  }
  return o;
}

// ------------------------------------------------------------ errors

namespace {
CqlFakeError makeError(std::int32_t code, const std::string &m, std::string extras = {}) {
  CqlFakeError e;
  e.code = code;
  e.message = m;
  e.extras = std::move(extras);
  return e;
}
} // namespace

CqlFakeError CqlFakeError::Syntax(const std::string &m) { return makeError(0x2000, m); }
CqlFakeError CqlFakeError::Invalid(const std::string &m) { return makeError(0x2200, m); }
CqlFakeError CqlFakeError::Unauthorized(const std::string &m) { return makeError(0x2100, m); }
CqlFakeError CqlFakeError::BadCredentials(const std::string &m) { return makeError(0x0100, m); }
// The extras follow the message in the ERROR body, after the code and message that respond or
// error write.
CqlFakeError CqlFakeError::Unavailable(const std::string &m) {
  std::string x;
  putU16(x, 0x0004); // QUORUM
  putI32(x, 2);      // required
  putI32(x, 1);      // alive
  return makeError(0x1000, m, x);
}
// The extras are the same consistency, then the counts 1 and 2, and then the write type as a
// [string].
CqlFakeError CqlFakeError::WriteTimeout(const std::string &m) {
  std::string x;
  putU16(x, 0x0004);
  putI32(x, 1);
  putI32(x, 2);
  putString(x, "SIMPLE");
  return makeError(0x1100, m, x);
}
// Like WriteTimeout but ends with a single byte 0 instead of a write type.
CqlFakeError CqlFakeError::ReadTimeout(const std::string &m) {
  std::string x;
  putU16(x, 0x0004);
  putI32(x, 1);
  putI32(x, 2);
  putU8(x, 0);
  return makeError(0x1200, m, x);
}
CqlFakeError CqlFakeError::AlreadyExists(const std::string &m, const std::string &ks,
                                         const std::string &table) {
  std::string x;
  putString(x, ks);
  putString(x, table);
  return makeError(0x2400, m, x);
}
// The id goes into the extras as [short bytes], so a client can tell which statement to prepare
// again.
CqlFakeError CqlFakeError::Unprepared(const std::string &m, const std::string &id) {
  std::string x;
  putU16(x, static_cast<unsigned>(id.size()));
  x += id;
  return makeError(0x2500, m, x);
}

// Wraps the table in a shared pointer; OnRows builds its pointer once, so every answer to that
// query refers to the same table.
CqlFakeResponse CqlFakeResponse::Rows(CqlFakeTable t) {
  return Rows(std::make_shared<const CqlFakeTable>(std::move(t)));
}
CqlFakeResponse CqlFakeResponse::Rows(std::shared_ptr<const CqlFakeTable> t) {
  CqlFakeResponse r;
  r.kind = Kind::Rows;
  r.table = std::move(t);
  return r;
}
CqlFakeResponse CqlFakeResponse::Fail(CqlFakeError e) {
  CqlFakeResponse r;
  r.kind = Kind::Error;
  r.error = std::move(e);
  return r;
}
CqlFakeResponse CqlFakeResponse::Schema() {
  CqlFakeResponse r;
  r.kind = Kind::SchemaChange;
  return r;
}

// ------------------------------------------------------------ connections

struct CqlFakeServer::Conn {
  int fd = -1;
  SSL *ssl = nullptr;
  std::mutex writeMu; // one frame at a time on the socket
  std::mutex stateMu; // guards keyspace, authed
  std::string keyspace;
  bool authed = false;
  // Set by drop; writeFrame checks it under writeMu, and serve uses it to tell its own drop apart
  // from the peer going away.
  std::atomic<bool> closed{false};

  // Runs when the last shared_ptr is released; conns_, the serve thread and any delayed-reply
  // thread each hold one.
  ~Conn() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Loops over short reads and returns false on end of stream, an error or a shutdown, discarding
  // the bytes read so far.
  bool readAll(void *p, std::size_t n) {
    auto *b = static_cast<char *>(p);
    while (n > 0) {
      const int r = ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n))
                                   : static_cast<int>(::recv(fd, b, n, 0));
      if (r <= 0) {
        return false;
      }
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // The frame is built before the lock, so only the write itself is serialised; the header is
  // version byte 0x84, flags, the stream as u16, the opcode and the i32 body length, and a failed
  // write returns quietly, possibly after part of the frame.
  void writeFrame(std::uint8_t flags, std::int16_t stream, std::uint8_t opcode,
                  const std::string &body) {
    std::string f;
    putU8(f, 0x84);
    putU8(f, flags);
    putU16(f, static_cast<std::uint16_t>(stream));
    putU8(f, opcode);
    putI32(f, static_cast<std::int64_t>(body.size()));
    f += body;
    std::lock_guard<std::mutex> lock(writeMu);
    if (closed) {
      return;
    }
    const char *p = f.data();
    std::size_t n = f.size();
    while (n > 0) {
      const int r = ssl != nullptr ? SSL_write(ssl, p, static_cast<int>(n))
                                   : static_cast<int>(::send(fd, p, n, MSG_NOSIGNAL));
      if (r <= 0) {
        return;
      }
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  // shutdown rather than close, so a thread blocked in readAll wakes with an error while fd stays
  // open until ~Conn closes it.
  void drop() {
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
  }
};

// Port 0 in options lets the kernel pick, and getsockname reads the chosen port back into port_;
// an address that is not an IPv4 literal, or a failed bind or listen, throws.
CqlFakeServer::CqlFakeServer(CqlFakeOptions options) : options_(std::move(options)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("fake CQL server cannot listen on " + options_.address);
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set before the shutdown so acceptLoop returns when accept4 fails; connections are
// dropped under mu_ so that their reads fail, and the threads are joined outside the lock because
// a serve thread in handle may be waiting for mu_.
CqlFakeServer::~CqlFakeServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &c : conns_) {
      c->drop();
    }
    threads.swap(threads_);
  }
  for (auto &t : threads) {
    t.join();
  }
  // Threads started while the first ones were ending.
  std::lock_guard<std::mutex> lock(mu_);
  // These delayed-reply threads check stopping_ after their sleep and skip the reply, and respond
  // does not take mu_, so joining them under the lock cannot deadlock.
  for (auto &t : threads_) {
    t.join();
  }
}

std::string CqlFakeServer::dial() const { return options_.address + ":" + std::to_string(port_); }

// Registering the same trimmed text again replaces the earlier handler.
void CqlFakeServer::On(const std::string &query, CqlFakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[trim(query)] = std::move(handler);
}

void CqlFakeServer::OnRows(const std::string &query, CqlFakeTable table) {
  auto shared = std::make_shared<const CqlFakeTable>(std::move(table));
  On(query, [shared](const CqlFakeRequest &) { return CqlFakeResponse::Rows(shared); });
}

// Makes the query preparable even without a handler and sets the bind-marker columns and
// partition-key indexes that PREPARE reports.
void CqlFakeServer::SetMarkers(const std::string &query, std::vector<CqlFakeColumn> markers,
                               std::vector<std::uint16_t> partitionKey) {
  std::lock_guard<std::mutex> lock(mu_);
  markers_[trim(query)] = std::move(markers);
  partitionKeys_[trim(query)] = std::move(partitionKey);
}

// Later EXECUTEs of ids issued earlier get Unprepared until the query is prepared again, which
// then gives the same id.
void CqlFakeServer::ForgetPrepared() {
  std::lock_guard<std::mutex> lock(mu_);
  preparedIds_.clear();
}

// Peers appear in system.peers in the order they were added.
void CqlFakeServer::AddPeer(const std::string &address, const std::string &datacenter,
                            std::vector<std::string> tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  peers_.push_back({address, datacenter, std::move(tokens)});
}

void CqlFakeServer::OnBatch(CqlFakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  batchHandler_ = std::move(handler);
}

std::vector<std::string> CqlFakeServer::Queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

std::vector<std::vector<std::string>> CqlFakeServer::Batches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batches_;
}

// A failed accept4 is retried unless stopping_ is set; connections_ also counts a socket accepted
// during shutdown, which is closed when c goes out of scope.
void CqlFakeServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) {
        return;
      }
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again under mu_ so that no thread is added after the destructor has swapped threads_
    // out.
    if (stopping_) {
      return;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

// The TLS handshake runs on this connection's own thread, so a slow or failing handshake does not
// hold up other connections.
void CqlFakeServer::serve(std::shared_ptr<Conn> c) {
  if (options_.tls) {
    c->ssl = SSL_new(options_.tls.get());
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_accept(c->ssl) != 1) {
      ERR_clear_error();
      ++failedHandshakes_;
      c->drop();
      return;
    }
  }
  for (;;) {
    unsigned char h[9];
    if (!c->readAll(h, sizeof h)) {
      if (!c->closed) {
        ++disconnects_;
      }
      return;
    }
    // Header bytes: 0 version, 1 flags, 2-3 stream, 4 opcode, 5-8 body length, all big-endian.
    const std::uint32_t len =
        std::uint32_t(h[5]) << 24 | std::uint32_t(h[6]) << 16 | std::uint32_t(h[7]) << 8 | h[8];
    const auto stream = static_cast<std::int16_t>(std::uint16_t(h[2] << 8 | h[3]));
    // The direction bit is masked off, so only the version number itself is compared with 4.
    if ((h[0] & 0x7F) != 4) {
      // Drivers probe with newer versions first; refuse them as the protocol
      // says, on the version they asked with.
      std::string body;
      putI32(body, 0x000A);
      putString(body, "Invalid or unsupported protocol version (" + std::to_string(h[0] & 0x7F) +
                          "); supported versions are (4/v4)");
      std::string f;
      // The response bit is set on the version that was asked for, e.g. 0x05 gives 0x85, which
      // writeFrame cannot do because it always writes 0x84.
      putU8(f, h[0] | 0x80);
      putU8(f, 0);
      putU16(f, static_cast<std::uint16_t>(stream));
      putU8(f, kOpError);
      putI32(f, static_cast<std::int64_t>(body.size()));
      f += body;
      // The body is read and discarded so that the next header read starts at the next frame.
      std::string skip(len, '\0');
      c->readAll(skip.data(), len);
      std::lock_guard<std::mutex> lock(c->writeMu);
      if (c->ssl != nullptr) {
        SSL_write(c->ssl, f.data(), static_cast<int>(f.size()));
      } else {
        ::send(c->fd, f.data(), f.size(), MSG_NOSIGNAL);
      }
      continue;
    }
    // A body over 64 << 20 = 67,108,864 bytes drops the connection instead of allocating it.
    if (len > (64u << 20)) {
      c->drop();
      return;
    }
    std::string body(len, '\0');
    if (len > 0 && !c->readAll(body.data(), len)) {
      return;
    }
    // Frames are still read but never answered, so a client sees only timeouts.
    if (options_.silent) {
      continue;
    }
    handle(c, h[4], stream, body);
  }
}

namespace {

// The id is the MD5 of the trimmed query text, so the same query always gets the same 16-byte id,
// on every connection and after ForgetPrepared.
std::string preparedIdOf(const std::string &query) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(query.data(), query.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char *>(md), n);
}

// QUERY and EXECUTE parameters after the query text or id.
void readParams(Cursor &cur, CqlFakeRequest &r) {
  r.consistency = static_cast<std::uint16_t>(cur.u16());
  const unsigned flags = cur.u8();
  if (flags & 0x01) {
    const unsigned n = cur.u16();
    for (unsigned i = 0; i < n && !cur.bad; ++i) {
      if (flags & 0x40) {
        cur.str();
      }
      r.values.push_back(cur.value());
    }
  }
  if (flags & 0x04) {
    r.pageSize = cur.i32();
  }
  if (flags & 0x08) {
    r.pagingState = cur.value().value_or("");
  }
  if (flags & 0x10) {
    cur.u16();
  }
  if (flags & 0x20) {
    cur.take(8);
  }
}

// Column specs with a per-column table spec.
void putColumns(std::string &o, const std::string &ks, const std::string &table,
                const std::vector<CqlFakeColumn> &cols) {
  for (const auto &c : cols) {
    putString(o, ks);
    putString(o, table);
    putString(o, c.name);
    o += c.type;
  }
}

} // namespace

// The first switch handles opcodes allowed before login; every other opcode needs an authenticated
// connection whenever a user is configured.
void CqlFakeServer::handle(const std::shared_ptr<Conn> &c, std::uint8_t opcode, std::int16_t stream,
                           const std::string &body) {
  Cursor cur{body};
  auto error = [&](const CqlFakeError &e) {
    std::string b;
    putI32(b, e.code);
    putString(b, e.message);
    b += e.extras;
    c->writeFrame(0, stream, kOpError, b);
  };
  switch (opcode) {
  case kOpOptions: {
    // A [string multimap] with two keys: CQL_VERSION lists "3.4.5", and COMPRESSION has an empty
    // list.
    std::string b;
    putU16(b, 2);
    putString(b, "CQL_VERSION");
    putU16(b, 1);
    putString(b, "3.4.5");
    putString(b, "COMPRESSION");
    putU16(b, 0);
    c->writeFrame(0, stream, kOpSupported, b);
    return;
  }
  case kOpStartup: {
    // Counted even when silentStartup then leaves the STARTUP unanswered.
    ++startups_;
    if (options_.silentStartup) {
      return;
    }
    if (options_.startupDelay.count() > 0) {
      std::this_thread::sleep_for(options_.startupDelay);
    }
    const unsigned n = cur.u16();
    bool version = false;
    for (unsigned i = 0; i < n && !cur.bad; ++i) {
      const std::string k = cur.str();
      const std::string v = cur.str();
      if (k == "CQL_VERSION" && v.rfind("3.", 0) == 0) {
        version = true;
      }
      // Any COMPRESSION option is refused at once, whatever algorithm it names.
      if (k == "COMPRESSION") {
        error(makeError(0x000A, "Unknown compression algorithm: " + v));
        return;
      }
    }
    if (cur.bad || !version) {
      error(makeError(0x000A, "STARTUP without a CQL_VERSION of 3"));
      return;
    }
    // With no configured user the connection is ready at once; otherwise AUTHENTICATE names
    // options_.authenticator and the client must answer with AUTH_RESPONSE.
    if (options_.user.empty()) {
      c->writeFrame(0, stream, kOpReady, {});
    } else {
      std::string b;
      putString(b, options_.authenticator);
      c->writeFrame(0, stream, kOpAuthenticate, b);
    }
    return;
  }
  case kOpAuthResponse: {
    const CqlCell token = cur.value();
    // Expects NUL, user, NUL, password: user "u" and password "p" must arrive as the four bytes
    // "\0u\0p".
    const std::string want = std::string(1, '\0') + options_.user + '\0' + options_.password;
    if (token && *token == want) {
      {
        std::lock_guard<std::mutex> lock(c->stateMu);
        c->authed = true;
      }
      std::string b;
      // A null token (length -1) in AUTH_SUCCESS.
      putI32(b, -1);
      c->writeFrame(0, stream, kOpAuthSuccess, b);
    } else {
      error(CqlFakeError::BadCredentials("Provided username " + options_.user +
                                         " and/or password are incorrect"));
    }
    return;
  }
  case kOpRegister:
    // READY without recording any event registration, so no events are ever pushed.
    c->writeFrame(0, stream, kOpReady, {});
    return;
  default:
    break;
  }
  if (!options_.user.empty()) {
    std::lock_guard<std::mutex> lock(c->stateMu);
    if (!c->authed) {
      error(makeError(0x000A, "the connection is not authenticated"));
      return;
    }
  }
  CqlFakeRequest req;
  // The keyspace is copied under stateMu so that a concurrent USE on this connection cannot change
  // it midway through the request.
  req.node = options_.address;
  {
    std::lock_guard<std::mutex> lock(c->stateMu);
    req.keyspace = c->keyspace;
  }
  switch (opcode) {
  case kOpQuery: {
    req.query = trim(cur.longStr());
    readParams(cur, req);
    if (cur.bad) {
      error(makeError(0x000A, "malformed QUERY"));
      return;
    }
    break;
  }
  case kOpPrepare: {
    ++prepares_;
    // The query is logged as "PREPARE <q>"; it is known only if SetMarkers or On registered it, so
    // the built-in system queries cannot be prepared unless a handler is added.
    const std::string q = trim(cur.longStr());
    std::vector<CqlFakeColumn> markers;
    std::vector<std::uint16_t> partitionKey;
    bool known = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queries_.push_back("PREPARE " + q);
      auto m = markers_.find(q);
      if (m != markers_.end()) {
        markers = m->second;
        partitionKey = partitionKeys_[q];
      } else if (handlers_.count(q) == 0) {
        known = false;
      }
      if (known) {
        preparedIds_[preparedIdOf(q)] = q;
      }
    }
    if (!known) {
      error(CqlFakeError::Syntax("line 1:0 no viable alternative at input '" + q + "'"));
      return;
    }
    std::string b;
    // Result kind 0x0004 (prepared), then the id as [short bytes], then the marker metadata: flags
    // 0, marker count, partition-key count, the key indexes and the marker columns.
    putI32(b, 0x0004);
    const std::string id = preparedIdOf(q);
    putU16(b, static_cast<unsigned>(id.size()));
    b += id;
    putI32(b, 0); // flags: per-column table specs
    putI32(b, static_cast<std::int64_t>(markers.size()));
    putI32(b, static_cast<std::int64_t>(partitionKey.size()));
    for (const std::uint16_t i : partitionKey) {
      putU16(b, i);
    }
    putColumns(b, req.keyspace.empty() ? "ks" : req.keyspace, "t", markers);
    putI32(b, 0x0004); // result metadata: none, each page carries its own
    putI32(b, 0);
    c->writeFrame(0, stream, kOpResult, b);
    return;
  }
  case kOpExecute: {
    // The id is resolved under mu_; an unknown id returns Unprepared carrying that id.
    const std::string id = cur.shortBytes();
    readParams(cur, req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = preparedIds_.find(id);
      if (it != preparedIds_.end()) {
        req.query = it->second;
      }
    }
    if (req.query.empty()) {
      error(CqlFakeError::Unprepared("Prepared query with ID was not found", id));
      return;
    }
    req.prepared = true;
    break;
  }
  case kOpBatch: {
    cur.u8(); // type
    const unsigned n = cur.u16();
    std::vector<std::string> qs;
    // Each statement is kind 0 with query text or kind 1 with a prepared id; values are read past
    // and discarded, and an unknown id is recorded as "<unknown id>".
    for (unsigned i = 0; i < n && !cur.bad; ++i) {
      const unsigned kind = cur.u8();
      std::string q = kind == 0 ? cur.longStr() : cur.shortBytes();
      if (kind == 1) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = preparedIds_.find(q);
        q = it == preparedIds_.end() ? "<unknown id>" : it->second;
      }
      qs.push_back(trim(q));
      const unsigned values = cur.u16();
      for (unsigned v = 0; v < values && !cur.bad; ++v) {
        cur.value();
      }
    }
    // Flags that may follow the consistency are not read; the batch goes to batches_ rather than
    // queries_, and with no OnBatch handler it gets a Void result.
    req.consistency = static_cast<std::uint16_t>(cur.u16());
    if (cur.bad) {
      error(makeError(0x000A, "malformed BATCH"));
      return;
    }
    CqlFakeHandler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.push_back(qs);
      h = batchHandler_;
    }
    req.query = "BATCH";
    respond(c, stream, req, h ? h(req) : CqlFakeResponse::Void());
    return;
  }
  default:
    error(makeError(0x000A, "unexpected opcode " + std::to_string(opcode)));
    return;
  }
  {
    // QUERY and EXECUTE are logged by their resolved text, so an EXECUTE appears in the log just
    // like the matching QUERY.
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back(req.query);
  }
  CqlFakeResponse resp = route(req);
  // The keyspace is switched before the reply is sent, so the next request on this connection
  // already sees it.
  if (resp.kind == CqlFakeResponse::Kind::SetKeyspace) {
    std::lock_guard<std::mutex> lock(c->stateMu);
    c->keyspace = resp.keyspace;
  }
  if (resp.delay.count() > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    // A delayed reply gets its own thread so that later frames on this connection keep being
    // served and can be answered first; the copied c keeps the connection alive until the reply is
    // written.
    threads_.emplace_back([this, c, stream, req, resp] {
      std::this_thread::sleep_for(resp.delay);
      if (!stopping_) {
        respond(c, stream, req, resp);
      }
    });
    return;
  }
  respond(c, stream, req, resp);
}

namespace {

// Sets share the list encoding, so the list writer serves for token sets.
CqlCell textSet(const std::vector<std::string> &texts) {
  std::vector<CqlCell> items;
  for (const auto &t : texts) {
    items.push_back(CellText(t));
  }
  return CellList(items);
}

} // namespace

CqlFakeResponse CqlFakeServer::route(const CqlFakeRequest &r) {
  CqlFakeHandler h;
  std::vector<Peer> peers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(r.query);
    if (it != handlers_.end()) {
      h = it->second;
    }
    peers = peers_;
  }
  // Registered handlers are checked before the built-in rows, so a test can override any of them.
  if (h) {
    return h(r);
  }
  const std::string q = r.query;
  // Builds a one-column, one-row table that claims to come from system.local.
  auto one = [&](const std::string &col, const CqlTypeBytes &type, CqlCell v) {
    CqlFakeTable t;
    t.keyspace = "system";
    t.name = "local";
    t.columns = {{col, type}};
    t.rows = {{std::move(v)}};
    return CqlFakeResponse::Rows(t);
  };
  if (q == "SELECT key FROM system.local WHERE key = 'local'") {
    return one("key", CqlText(), CellText("local"));
  }
  if (q == "SELECT data_center FROM system.local WHERE key = 'local'") {
    return one("data_center", CqlText(), CellText(options_.datacenter));
  }
  if (q == "SELECT release_version FROM system.local WHERE key = 'local'") {
    return one("release_version", CqlText(), CellText(options_.releaseVersion));
  }
  if (q == "SELECT cluster_name FROM system.local WHERE key = 'local'") {
    return one("cluster_name", CqlText(), CellText(options_.clusterName));
  }
  // Answered only when scyllaVersion is set; otherwise the query falls through to the syntax error
  // at the end.
  if (q == "SELECT version FROM system.versions WHERE key = 'local'" &&
      !options_.scyllaVersion.empty()) {
    return one("version", CqlText(), CellText(options_.scyllaVersion));
  }
  // The full system rows an independent driver reads for its topology, any
  // columns of them.
  const auto fromAt = q.find(" FROM system.");
  // " FROM system.local " is 19 characters and needs the trailing space, while " FROM
  // system.peers" is 18 characters and also matches peers_v2, whose SELECT * then fails as Invalid
  // and is returned as such; e.g. "SELECT tokens FROM system.local WHERE key='local'" is routed
  // again as "SELECT * FROM system.local WHERE key='local'".
  if (q.rfind("SELECT ", 0) == 0 && fromAt != std::string::npos &&
      (q.compare(fromAt, 19, " FROM system.local ") == 0 ||
       q.compare(fromAt, 18, " FROM system.peers") == 0) &&
      q.substr(7, fromAt - 7) != "*") {
    CqlFakeRequest all = r;
    all.query = "SELECT *" + q.substr(fromAt);
    CqlFakeResponse full = route(all);
    if (full.kind != CqlFakeResponse::Kind::Rows) {
      return full;
    }
    std::vector<std::size_t> pick;
    std::string list = q.substr(7, fromAt - 7);
    std::size_t start = 0;
    // The names are split on commas and trimmed; an unknown name fails as Invalid, and a name
    // listed twice is picked twice.
    while (start <= list.size()) {
      const auto comma = list.find(',', start);
      const std::string name =
          trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      std::size_t i = 0;
      while (i < full.table->columns.size() && full.table->columns[i].name != name) {
        ++i;
      }
      if (i == full.table->columns.size()) {
        return CqlFakeResponse::Fail(CqlFakeError::Invalid("Undefined column name " + name));
      }
      pick.push_back(i);
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
    // Copies the full table for its keyspace and name, then rebuilds only the chosen columns and
    // cells.
    CqlFakeTable t = *full.table;
    t.columns.clear();
    t.rows.clear();
    for (auto i : pick) {
      t.columns.push_back(full.table->columns[i]);
    }
    for (const auto &row : full.table->rows) {
      std::vector<CqlCell> out;
      for (auto i : pick) {
        out.push_back(row[i]);
      }
      t.rows.push_back(std::move(out));
    }
    return CqlFakeResponse::Rows(t);
  }
  if (q.rfind("SELECT * FROM system.local", 0) == 0) {
    CqlFakeTable t;
    t.keyspace = "system";
    t.name = "local";
    t.columns = {{"key", CqlText()},
                 {"data_center", CqlText()},
                 {"rack", CqlText()},
                 {"release_version", CqlText()},
                 {"cluster_name", CqlText()},
                 {"partitioner", CqlText()},
                 {"rpc_address", CqlInet()},
                 {"broadcast_address", CqlInet()},
                 {"listen_address", CqlInet()},
                 {"host_id", CqlUuid()},
                 {"schema_version", CqlUuid()},
                 {"tokens", CqlSet(CqlText())}};
    // host_id and schema_version are fixed 16-byte values, and the tokens come from
    // options_.tokens.
    t.rows = {{CellText("local"), CellText(options_.datacenter), CellText("rack1"),
               CellText(options_.releaseVersion), CellText(options_.clusterName),
               CellText("org.apache.cassandra.dht.Murmur3Partitioner"), CellInet(options_.address),
               CellInet(options_.address), CellInet(options_.address),
               std::string("\x01\x02\x03\x04\x05\x06\x47\x08\x89\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16),
               std::string("\x11\x02\x03\x04\x05\x06\x47\x08\x89\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16),
               textSet(options_.tokens)}};
    return CqlFakeResponse::Rows(t);
  }
  // peers_v2 is left to the Invalid answer below.
  if (q.rfind("SELECT * FROM system.peers", 0) == 0 && q.find("peers_v2") == std::string::npos) {
    CqlFakeTable t;
    t.keyspace = "system";
    t.name = "peers";
    t.columns = {
        {"peer", CqlInet()},           {"data_center", CqlText()},     {"rack", CqlText()},
        {"rpc_address", CqlInet()},    {"release_version", CqlText()}, {"host_id", CqlUuid()},
        {"schema_version", CqlUuid()}, {"tokens", CqlSet(CqlText())}};
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const Peer &p = peers[i];
      // Each peer's host id is 16 equal bytes with the last byte replaced by its 1-based index, so
      // peers never share an id.
      std::string hostId(16, '\x21');
      hostId[15] = static_cast<char>(i + 1);
      t.rows.push_back(
          {CellInet(p.address), CellText(p.datacenter), CellText("rack1"), CellInet(p.address),
           CellText(options_.releaseVersion), hostId,
           std::string("\x11\x02\x03\x04\x05\x06\x47\x08\x89\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16),
           textSet(p.tokens)});
    }
    return CqlFakeResponse::Rows(t);
  }
  if (q.find("system.peers_v2") != std::string::npos) {
    return CqlFakeResponse::Fail(CqlFakeError::Invalid("unconfigured table peers_v2"));
  }
  const std::string u = upper(q);
  // The keyword is matched in any case and trailing semicolons are dropped; a quoted name keeps
  // its case and turns "" into ", so USE "My""Ks"; selects My"Ks, while USE Ks selects ks.
  if (u.rfind("USE ", 0) == 0) {
    std::string name = trim(q.substr(4));
    while (!name.empty() && name.back() == ';') {
      name.pop_back();
    }
    name = trim(name);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string inner;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        inner.push_back(name[i]);
        if (name[i] == '"' && i + 2 < name.size() && name[i + 1] == '"') {
          ++i;
        }
      }
      name = inner;
    } else {
      for (char &ch : name) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    }
    CqlFakeResponse r;
    r.kind = CqlFakeResponse::Kind::SetKeyspace;
    r.keyspace = name;
    return r;
  }
  // Any text left unmatched gets the same syntax error that PREPARE gives for an unknown query.
  return CqlFakeResponse::Fail(
      CqlFakeError::Syntax("line 1:0 no viable alternative at input '" + q + "'"));
}

void CqlFakeServer::respond(const std::shared_ptr<Conn> &c, std::int16_t stream,
                            const CqlFakeRequest &req, const CqlFakeResponse &resp) {
  // The optional prefixes set flag 0x02 for a 16-byte tracing id, 0x08 for warnings and 0x04 for a
  // one-entry custom payload; Silence sends nothing, and Drop cuts the connection before any of it
  // is written.
  std::uint8_t flags = 0;
  std::string b;
  // Tracing id, warnings, custom payload: in this order before the message.
  if (resp.tracing) {
    flags |= 0x02;
    b += std::string(16, '\x07');
  }
  if (!resp.warnings.empty()) {
    flags |= 0x08;
    putU16(b, static_cast<unsigned>(resp.warnings.size()));
    for (const auto &w : resp.warnings) {
      putString(b, w);
    }
  }
  if (resp.customPayload) {
    flags |= 0x04;
    putU16(b, 1);
    putString(b, "fake");
    putLongString(b, "payload");
  }
  using K = CqlFakeResponse::Kind;
  switch (resp.kind) {
  case K::Silence:
    return;
  case K::Drop:
    c->drop();
    return;
  case K::Error:
    putI32(b, resp.error.code);
    putString(b, resp.error.message);
    b += resp.error.extras;
    c->writeFrame(flags, stream, kOpError, b);
    return;
  case K::Void:
    putI32(b, 0x0001);
    break;
  case K::SetKeyspace:
    putI32(b, 0x0003);
    putString(b, resp.keyspace);
    break;
  case K::SchemaChange:
    putI32(b, 0x0005);
    putString(b, "CREATED");
    putString(b, "TABLE");
    putString(b, req.keyspace.empty() ? "ks" : req.keyspace);
    putString(b, "t");
    break;
  case K::Rows: {
    const auto &t = *resp.table;
    const std::int64_t total = static_cast<std::int64_t>(t.rows.size());
    std::int64_t offset = 0;
    std::int64_t emptiesServed = 0;
    // The paging state is offset then empties served, each as i32; a state of any other length
    // starts at row 0.
    if (req.pagingState.size() == 8) {
      Cursor pc{req.pagingState};
      offset = pc.i32();
      emptiesServed = pc.i32();
    }
    // The override wins over the client's page size, and a size of zero or less serves the whole
    // table in one page.
    std::int64_t size = resp.pageSizeOverride > 0 ? resp.pageSizeOverride : req.pageSize;
    if (size <= 0) {
      size = total;
    }
    std::int64_t end = offset;
    std::string state;
    // With 5 rows, size 2, emptyAt 2 and emptyPages 1: the first page has rows 0-1 and state
    // (2,0); the second is empty with state (2,1); the third has rows 2-3 and state (4,0); the
    // fourth has row 4 and no state, which ends the paging.
    if (offset == resp.emptyAt && emptiesServed < resp.emptyPages) {
      // An empty page that still promises more.
      ++emptiesServed;
      if (emptiesServed < resp.emptyPages || offset < total) {
        putI32(state, offset);
        putI32(state, emptiesServed);
      }
    } else {
      end = std::min(total, offset + size);
      // Also gives a state when end equals total, so an empty page can follow the last rows.
      const bool emptyNext = end == resp.emptyAt && resp.emptyPages > 0 && emptiesServed == 0;
      if (end < total || emptyNext) {
        putI32(state, end);
        putI32(state, 0);
      }
    }
    putI32(b, 0x0002);
    // The metadata flag 0x0002 (more pages) is set only when a paging state follows the column
    // count.
    putI32(b, state.empty() ? 0 : 0x0002);
    putI32(b, static_cast<std::int64_t>(t.columns.size()));
    if (!state.empty()) {
      putLongString(b, state);
    }
    putColumns(b, t.keyspace, t.name, t.columns);
    putI32(b, end - offset);
    for (std::int64_t i = offset; i < end; ++i) {
      for (std::size_t col = 0; col < t.columns.size(); ++col) {
        // A row shorter than the column list is padded with nulls.
        putCell(b, col < t.rows[i].size() ? t.rows[i][col] : std::nullopt);
      }
    }
    break;
  }
  }
  c->writeFrame(flags, stream, kOpResult, b);
  // After the real reply, sends an extra Void result on the stream id in rogueStream, which the
  // client did not use for this request.
  if (resp.rogueStream >= 0) {
    std::string v;
    putI32(v, 0x0001);
    c->writeFrame(0, static_cast<std::int16_t>(resp.rogueStream), kOpResult, v);
  }
}

} // namespace vex::fakes
