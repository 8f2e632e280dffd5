#include "backend/mcp_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/platform/os.h"
#include "backend/platform/text.h"

namespace vex {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// ------------------------------------------------------------ listening

Result<UniqueFd> ListenTcp(int port) {
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  UniqueFd fd(os::Socket(AF_INET, SOCK_STREAM, 0, false));
  if (!fd.valid())
    return Error(where + "socket: " + ErrnoText(errno));
  // Lets a restarted host take back its port while old connections of a
  // previous process linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
    return Error(where + "bind: " + ErrnoText(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0)
    return Error(where + "listen: " + ErrnoText(errno));
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

// ------------------------------------------------------------ HTTP serving

// Larger headers than this are refused with 431. Every connection may hold
// this much before it has proved anything, so it stays small.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A body the handler left unread is skipped up to this many bytes to keep
// the connection; a longer one closes it.
constexpr std::size_t kDiscardLimit = 256 * 1024;

struct Routes {
  std::vector<McpRoute> routes;
  const McpHandler *find(std::string_view path) const {
    for (const auto &r : routes) {
      if (r.path == path)
        return &r.handler;
    }
    return nullptr;
  }
};

using Parser = http::request_parser<http::buffer_body>;
using Socket = asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;

// How long a body waits for room in the budget before it is refused.
constexpr auto kRoomWait = std::chrono::seconds(2);

// The bytes that request bodies may hold at once, shared by all connections.
class BodyBudget {
public:
  explicit BodyBudget(std::size_t bytes) : free_(bytes) {}
  // Waits until n bytes are free or until passes; false when they never were.
  bool Take(std::size_t n, Clock::time_point until) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_until(lk, until, [&] { return free_ >= n; }))
      return false;
    free_ -= n;
    return true;
  }
  void Give(std::size_t n) {
    if (n == 0)
      return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      free_ += n;
    }
    cv_.notify_all();
  }

private:
  std::mutex mu_; // guards free_
  std::condition_variable cv_;
  std::size_t free_;
};

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

class BodyReader : public McpBodyReader {
public:
  // done is called once the whole body is in: from then on the request waits
  // for the host, however long that takes. The body's memory beyond
  // allowance is taken from budget until the reader ends.
  BodyReader(Socket &sock, beast::flat_buffer &buf, Parser &parser, std::function<void()> done,
             BodyBudget &budget, std::size_t allowance, Clock::time_point deadline)
      : sock_(sock), buf_(buf), parser_(parser), done_(std::move(done)), budget_(budget),
        allowance_(allowance), deadline_(deadline) {}
  ~BodyReader() override { budget_.Give(charged_); }
  BodyReader(const BodyReader &) = delete;
  BodyReader &operator=(const BodyReader &) = delete;

  Result<std::string> Read(std::size_t limit, int peer) override {
    // The peer is the caller's and may be closed once the read returns.
    peer_ = peer;
    struct Unwatch {
      int &peer;
      ~Unwatch() { peer = -1; }
    } unwatch{peer_};
    std::string out;
    // A declared length bounds what is kept, with room for the newline the
    // forwarded message ends with; the declaration alone reserves nothing.
    const auto declared = parser_.content_length_remaining();
    const std::size_t most =
        (declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, limit)) : limit) +
        1;
    char chunk[64 * 1024];
    while (out.size() < limit) {
      const std::size_t want = std::min(sizeof chunk, limit - out.size());
      auto got = ReadSome(chunk, want);
      if (!got.ok())
        return got.error();
      if (*got == 0)
        break;
      if (out.size() + *got > out.capacity()) {
        const std::size_t next = std::max(
            std::min(std::max(out.capacity() * 2, out.size() + *got), most), out.size() + *got);
        if (!Charge(next))
          return Error("no room for the request body", std::string(kMcpBodyNoRoom));
        out.reserve(next);
      }
      out.append(chunk, *got);
    }
    if (parser_.is_done())
      done_();
    return out;
  }

  // Skips the rest of a body of known length no longer than limit; true
  // when the body ended. A longer or unknown rest is not waited for.
  bool Discard(std::size_t limit) {
    const auto rest = parser_.content_length_remaining();
    if (!rest || *rest > limit)
      return false;
    char chunk[16 * 1024];
    while (!parser_.is_done()) {
      auto got = ReadSome(chunk, sizeof chunk);
      if (!got.ok() || *got == 0)
        break;
    }
    return parser_.is_done();
  }

  // The client sent "Expect: 100-continue" and waits for a go-ahead that
  // was never given: its body was not sent.
  bool bodyWithheld() const { return expectsContinue() && !continued_; }

private:
  bool expectsContinue() const {
    const auto &req = parser_.get();
    return req.version() >= 11 && AsciiEqualFold(SV(req[http::field::expect]), "100-continue");
  }

  // Takes from the budget what a body of this capacity holds beyond the
  // allowance and has not been taken yet.
  bool Charge(std::size_t capacity) {
    const std::size_t need = capacity > allowance_ ? capacity - allowance_ : 0;
    if (need <= charged_)
      return true;
    if (!budget_.Take(need - charged_, std::min(deadline_, Clock::now() + kRoomWait)))
      return false;
    charged_ = need;
    return true;
  }

  // Waits until the client sends or the watched peer hangs up; an error in
  // the latter case. A peer that speaks first is no longer watched: what it
  // says is read as its reply after the message.
  Status AwaitClientOrPeer() {
    pollfd p[2] = {{sock_.native_handle(), POLLIN, 0}, {peer_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
      if (errno != EINTR)
        return OkStatus();
    }
    if (p[1].revents == 0)
      return OkStatus();
    char c;
    const ssize_t n = ::recv(peer_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      peer_ = -1;
      return OkStatus();
    }
    return Error("the host hung up", std::string(kMcpPeerGone));
  }

  // 0 at the end of the body.
  Result<std::size_t> ReadSome(char *dst, std::size_t size) {
    if (parser_.is_done())
      return std::size_t{0};
    if (expectsContinue() && !continued_) {
      continued_ = true;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(sock_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec)
        return Error(ec.message());
    }
    auto &body = parser_.get().body();
    body.data = dst;
    body.size = size;
    // One step at a time: a full read would wait for a byte past the ones
    // that fill dst, which a client waiting for our answer never sends.
    for (;;) {
      if (peer_ >= 0 && buf_.size() == 0) {
        if (Status st = AwaitClientOrPeer(); !st.ok())
          return st.error();
      }
      beast::error_code ec;
      http::read_some(sock_, buf_, parser_, ec);
      if (ec == http::error::need_buffer)
        ec = {};
      if (ec)
        return Error(ec.message());
      const std::size_t got = size - body.size;
      if (got > 0 || parser_.is_done())
        return got;
    }
  }

  Socket &sock_;
  beast::flat_buffer &buf_;
  Parser &parser_;
  std::function<void()> done_;
  BodyBudget &budget_;
  const std::size_t allowance_;
  const Clock::time_point deadline_;
  std::size_t charged_ = 0; // taken from budget_
  int peer_ = -1;
  bool continued_ = false;
};

// Writes a response; a HEAD request gets the head alone.
bool WriteResponse(Socket &sock, unsigned version, bool head, const McpHttpResponse &r,
                   bool keepAlive) {
  http::response<http::string_body> res;
  res.version(version >= 11 ? 11 : 10);
  res.result(static_cast<unsigned>(r.status));
  for (const auto &[name, value] : r.headers)
    res.insert(name, value);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  beast::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr(res);
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, res, ec);
  }
  return !ec;
}

// Ends a connection whose client may still be sending: stop writing, give
// the client a moment to read the answer and drop what it sends, then close.
// Closing at once with unread input would reset the connection and could
// destroy the answer before the client reads it.
void LingeringClose(Socket &sock) {
  beast::error_code ec;
  sock.shutdown(Socket::shutdown_send, ec);
  const int fd = sock.native_handle();
  char sink[16 * 1024];
  std::size_t dropped = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (dropped < kDiscardLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0)
      break;
    dropped += static_cast<std::size_t>(n);
  }
  sock.close(ec);
}

// The request target's path and, for an absolute target, its authority.
struct Target {
  std::string_view path;
  std::optional<std::string_view> authority;
};

Target SplitTarget(std::string_view target) {
  Target t;
  if (auto scheme = target.find("://");
      !target.empty() && target[0] != '/' && scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    const auto slash = rest.find_first_of("/?");
    t.authority = rest.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  t.path = target.substr(0, target.find('?'));
  return t;
}

// Closes the connections whose request head or body is late, from a thread
// of its own: a blocking read then ends at once. A connection is registered
// only while its request is arriving, and leaves before its socket is
// closed, so a shut-down descriptor is never one reused by someone else.
class HeadWatch {
public:
  // Registers fd, or moves its deadline.
  void Begin(int fd, Clock::time_point deadline) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      waiting_[fd] = deadline;
    }
    cv_.notify_one();
  }
  void End(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    waiting_.erase(fd);
  }

  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (waiting_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second <= now) {
          ::shutdown(it->first, SHUT_RDWR);
          it = waiting_.erase(it);
        } else {
          next = std::min(next, it->second);
          ++it;
        }
      }
      if (next != Clock::time_point::max()) {
        cv_.wait_until(lk, next);
      }
    }
  }

private:
  std::mutex mu_; // guards waiting_
  std::condition_variable cv_;
  std::map<int, Clock::time_point> waiting_; // descriptor -> when its request is late
};

// The connections being served; the accepting task waits for a free slot
// before it accepts the next.
class Slots {
public:
  explicit Slots(std::size_t n) : free_(std::max<std::size_t>(n, 1)) {}
  void Acquire() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

private:
  std::mutex mu_; // guards free_
  std::condition_variable cv_;
  std::size_t free_;
};

struct BridgeServer {
  explicit BridgeServer(const McpServeLimits &l)
      : limits(l), slots(l.maxConnections), budget(l.bodyBudget) {}
  asio::io_context io; // only lends sockets an executor; never run
  const McpServeLimits limits;
  std::shared_ptr<const Routes> routes;
  UniqueFd listener;
  HeadWatch watch;
  Slots slots;
  BodyBudget budget;
};

void ServeConnection(BridgeServer &server, Socket &sock) {
  const Routes &routes = *server.routes;
  HeadWatch &watch = server.watch;
  beast::flat_buffer buf;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The body is read, and limited, by the handler. (An unset limit would
    // refuse every body with a length in this Boost version.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    const int fd = sock.native_handle();
    const auto waitStart = Clock::now();
    const auto requestDeadline = waitStart + server.limits.requestTimeout;
    watch.Begin(fd, std::min(waitStart + server.limits.headTimeout, requestDeadline));
    http::read_header(sock, buf, parser, ec);
    if (ec)
      watch.End(fd);
    else
      watch.Begin(fd, requestDeadline);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
      return;
    if (ec == http::error::header_limit) {
      WriteResponse(sock, 11, false, mcpTextAnswer(431, "431 Request Header Fields Too Large"),
                    false);
      return LingeringClose(sock);
    }
    if (ec) {
      // A request that does not parse is answered; a failing socket is not.
      if (ec.category() == http::make_error_code(http::error::bad_method).category())
        WriteResponse(sock, 11, false, mcpTextAnswer(400, "400 Bad Request"), false);
      return LingeringClose(sock);
    }

    const auto &msg = parser.get();
    const bool head = msg.method_string() == "HEAD";
    McpHttpRequest req;
    req.method = std::string(SV(msg.method_string()));
    std::size_t hostCount = 0;
    for (const auto &f : msg) {
      req.headers.emplace_back(SV(f.name_string()), SV(f.value()));
      if (f.name() == http::field::host && hostCount++ == 0)
        req.host = std::string(SV(f.value()));
    }
    const Target target = SplitTarget(SV(msg.target()));
    if (target.authority)
      req.host = std::string(*target.authority);

    // The body must come under the head's deadline too: a client that could
    // trickle it would hold its connection for ever.
    BodyReader body(
        sock, buf, parser, [&watch, fd] { watch.End(fd); }, server.budget,
        server.limits.bodyAllowance, requestDeadline);
    req.body = &body;
    McpHttpResponse res;
    bool malformed = false;
    if (msg.version() >= 11 && hostCount == 0 && !target.authority) {
      res = mcpTextAnswer(400, "400 Bad Request: missing required Host header");
      malformed = true;
    } else if (hostCount > 1) {
      res = mcpTextAnswer(400, "400 Bad Request: too many Host headers");
      malformed = true;
    } else if (const McpHandler *h = routes.find(target.path)) {
      res = (*h)(req);
    } else {
      res = mcpTextAnswer(404, "404 page not found");
    }

    bool keepAlive = msg.keep_alive() && !malformed;
    bool unread = false;
    if (!parser.is_done()) {
      if (body.bodyWithheld()) {
        // The client waits for a go-ahead before sending its body; closing
        // loses nothing.
        keepAlive = false;
      } else if (!keepAlive || !body.Discard(kDiscardLimit)) {
        keepAlive = false;
        unread = true;
      }
    }
    watch.End(fd);
    if (keepAlive) {
      // The wait for the next request counts as that request's head: a
      // client told so opens a new connection rather than send on one that
      // is about to close.
      const auto idle = std::chrono::ceil<std::chrono::seconds>(server.limits.headTimeout);
      res.headers.emplace_back("Keep-Alive", "timeout=" + std::to_string(idle.count()));
    }
    if (!WriteResponse(sock, msg.version(), head, res, keepAlive))
      return;
    if (!keepAlive) {
      if (unread)
        return LingeringClose(sock);
      sock.shutdown(Socket::shutdown_send, ec);
      return;
    }
  }
}

void AcceptLoop(std::shared_ptr<BridgeServer> server) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Beyond the limit, new connections wait in the listen backlog.
    server->slots.Acquire();
    UniqueFd conn(os::Accept(server->listener.get(), false));
    if (!conn.valid()) {
      server->slots.Release();
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO)
        continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for running connections to
        // give some back instead of spinning.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return; // a serving error ends the server and is not reported
    }
    backoff = std::chrono::milliseconds(0);
    const int on = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      // One task per connection: an agent that is slow to send, or whose
      // host is slow to answer, holds up nobody else.
      std::thread([server, fd = std::move(conn)]() mutable {
        struct SlotGuard {
          Slots &slots;
          ~SlotGuard() { slots.Release(); }
        } slot{server->slots};
        try {
          Socket sock(server->io);
          beast::error_code ec;
          sock.assign(asio::ip::tcp::v4(), fd.get(), ec);
          if (ec)
            return;
          fd.release();
          ServeConnection(*server, sock);
        } catch (...) {
          // The connection is dropped; the server goes on.
        }
      }).detach();
    } catch (...) {
      // No task could be started: the connection is closed unanswered.
      server->slots.Release();
    }
  }
}

} // namespace

std::string_view McpHttpRequest::header(std::string_view name) const {
  for (const auto &[k, v] : headers) {
    if (AsciiEqualFold(k, name))
      return v;
  }
  return {};
}

McpHttpResponse mcpTextAnswer(int status, std::string_view message) {
  McpHttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

Result<UniqueFd> listenLocalhost(const std::vector<std::int64_t> &preferredPorts) {
  for (const std::int64_t p : preferredPorts) {
    if (p <= 0 || p > 65535)
      continue;
    auto l = ListenTcp(static_cast<int>(p));
    if (l.ok())
      return l;
  }
  return ListenTcp(0);
}

Result<int> serveMcpHTTP(UniqueFd listener, std::vector<McpRoute> routes,
                         const McpServeLimits &limits) {
  const int port = LocalPort(listener.get());
  auto server = std::make_shared<BridgeServer>(limits);
  server->routes = std::make_shared<const Routes>(Routes{std::move(routes)});
  server->listener = std::move(listener);
  try {
    std::thread([server] { server->watch.Run(); }).detach();
    std::thread(AcceptLoop, server).detach();
  } catch (const std::system_error &e) {
    return Error(std::string("start server: ") + e.what());
  }
  return port;
}

} // namespace vex
