#include "backend/mcp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

#include "backend/platform/json.h"
#include "backend/platform/text.h"
#include "backend/platform/utf8.h"

namespace vex {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// ------------------------------------------------------------ JSON scanning

// Agents nest no deeper than this; a deeper text is refused as invalid
// rather than walked.
constexpr std::size_t kMaxJsonDepth = 10000;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A validating walk over JSON text (RFC 8259). String contents are taken as
// bytes: only control characters and bad escapes are refused, so a message
// passes through whatever its encoding.
class JsonScanner {
public:
  explicit JsonScanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == s_.size(); }

  void skipSpace() {
    while (pos_ < s_.size() && IsJsonSpace(s_[pos_]))
      ++pos_;
  }

  bool consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // One string; its decoded content goes to decoded when given.
  bool scanString(std::string *decoded) {
    if (!consume('"'))
      return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"')
        return true;
      if (static_cast<unsigned char>(c) < 0x20)
        return false;
      if (c != '\\') {
        if (decoded)
          decoded->push_back(c);
        continue;
      }
      if (pos_ >= s_.size())
        return false;
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp))
          return false;
        if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
          std::size_t save = pos_;
          pos_ += 2;
          std::uint32_t lo = 0;
          if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos_ = save;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000)
          cp = 0xFFFD; // a lone surrogate
        if (decoded)
          AppendUTF8(*decoded, cp);
        continue;
      }
      default:
        return false;
      }
      if (decoded)
        decoded->push_back(plain);
    }
    return false;
  }

  // One complete value with everything nested in it. Walks with its own
  // stack, so depth costs no call stack.
  bool skipValue() {
    std::vector<char> open; // '{' or '[' of every container not yet closed
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size())
        return false;
      const char c = s_[pos_];
      bool haveValue = true;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxJsonDepth)
          return false;
        ++pos_;
        skipSpace();
        if (consume(c == '{' ? '}' : ']')) {
          // empty container: a complete value
        } else {
          open.push_back(c);
          if (c == '{' && !memberKey())
            return false;
          haveValue = false;
        }
      } else if (c == '"') {
        if (!scanString(nullptr))
          return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scanNumber())
          return false;
      } else if (!scanLiteral("true") && !scanLiteral("false") && !scanLiteral("null")) {
        return false;
      }
      if (!haveValue)
        continue;
      // After a value: close containers until one goes on with a comma.
      for (;;) {
        if (open.empty())
          return true;
        skipSpace();
        if (consume(',')) {
          if (open.back() == '{' && !memberKey())
            return false;
          break;
        }
        if (!consume(open.back() == '{' ? '}' : ']'))
          return false;
        open.pop_back();
      }
    }
  }

private:
  bool hex4(std::uint32_t &out) {
    if (pos_ + 4 > s_.size())
      return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = HexDigitValue(s_[pos_++]);
      if (v < 0)
        return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  bool memberKey() {
    skipSpace();
    if (!scanString(nullptr))
      return false;
    skipSpace();
    return consume(':');
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
      ++pos_;
    return pos_ > start;
  }

  bool scanNumber() {
    consume('-');
    if (consume('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits())
      return false;
    if (consume('e') || consume('E')) {
      if (!consume('+'))
        consume('-');
      if (!digits())
        return false;
    }
    return true;
  }

  bool scanLiteral(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ------------------------------------------------------------ host names

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool ValidPercentEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%')
      continue;
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty())
    return true;
  if (colonPort[0] != ':')
    return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

// The host name of a URL such as an Origin header's value, without port or
// brackets; empty for a URL without an authority ("null", "file:..."). An
// unparsable URL gives nullopt.
std::optional<std::string> UrlHostname(std::string_view raw) {
  if (HasControlByte(raw))
    return std::nullopt;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    if (!ValidPercentEscapes(raw.substr(hash + 1)))
      return std::nullopt;
    raw = raw.substr(0, hash);
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; any
  // other character before the first ":" makes the whole text a path.
  std::string_view rest = raw;
  bool hasScheme = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0))
      continue;
    if (c == ':') {
      if (i == 0)
        return std::nullopt;
      rest = raw.substr(i + 1);
      hasScheme = true;
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos)
    rest = rest.substr(0, q);
  if (!hasScheme || rest.substr(0, 2) != "//")
    return ValidPercentEscapes(rest) ? std::optional<std::string>(std::string()) : std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (!ValidPercentEscapes(path))
    return std::nullopt;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!ValidUserinfo(authority.substr(0, at)))
      return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1)))
      return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon)))
      return std::nullopt;
    host = host.substr(0, colon);
  }
  // Escapes in a host are left as they are: they only ever spell bytes
  // outside ASCII or an IPv6 zone, and neither names this machine.
  if (!ValidPercentEscapes(host))
    return std::nullopt;
  return std::string(host);
}

// The host part of "host:port"; the whole text when it holds no port in a
// form that can be split off.
std::string_view HostWithoutPort(std::string_view hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return hostport;
  std::string_view host;
  std::size_t afterHost = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon)
      return hostport;
    host = hostport.substr(1, close - 1);
    afterHost = close + 1;
    if (hostport.substr(1).find('[') != std::string_view::npos)
      return hostport;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return hostport;
    if (hostport.find('[') != std::string_view::npos)
      return hostport;
  }
  if (hostport.substr(afterHost).find(']') != std::string_view::npos)
    return hostport;
  return host;
}

std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']'))
    s.remove_suffix(1);
  return s;
}

// ------------------------------------------------------------ answers

McpHttpResponse TextAnswer(int status, std::string_view message) {
  McpHttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

// The host's reply: bytes up to and including the first newline, or all
// that came before the connection ended.
std::string ReadReplyLine(int fd) {
  std::string line;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return line;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      return line;
    }
    line.append(got);
  }
}

// ------------------------------------------------------------ listening

Result<UniqueFd> ListenTcp(int port) {
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

// Larger headers than this are refused with 431.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// A body the handler left unread is skipped up to this many bytes to keep
// the connection; a longer one closes it.
constexpr std::size_t kDiscardLimit = 256 * 1024;

struct Route {
  std::string path;
  McpHandler handler;
};

struct Routes {
  std::vector<Route> routes;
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

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

class BodyReader : public McpBodyReader {
public:
  // done is called once the whole body is in: from then on the request waits
  // for the host, however long that takes.
  BodyReader(Socket &sock, beast::flat_buffer &buf, Parser &parser, std::function<void()> done)
      : sock_(sock), buf_(buf), parser_(parser), done_(std::move(done)) {}

  Result<std::string> Read(std::size_t limit) override {
    std::string out;
    char chunk[64 * 1024];
    while (out.size() < limit) {
      const std::size_t want = std::min(sizeof chunk, limit - out.size());
      auto got = ReadSome(chunk, want);
      if (!got.ok())
        return got.error();
      if (*got == 0)
        break;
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

// Closes the connections whose request (head and body) is late, from a
// thread of its own: a blocking read then ends at once. A connection is
// registered only while its request is arriving, and leaves before its socket
// is closed, so a shut-down descriptor is never one reused by someone else.
class HeadWatch {
  using Clock = std::chrono::steady_clock;

public:
  explicit HeadWatch(Clock::duration limit) : limit_(limit) {}

  void Begin(int fd) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      waiting_[fd] = Clock::now() + limit_;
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
  const Clock::duration limit_;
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

void ServeConnection(const Routes &routes, HeadWatch &watch, Socket &sock) {
  beast::flat_buffer buf;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The body is read, and limited, by the handler. (An unset limit would
    // refuse every body with a length in this Boost version.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    const int fd = sock.native_handle();
    watch.Begin(fd);
    http::read_header(sock, buf, parser, ec);
    if (ec)
      watch.End(fd);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
      return;
    if (ec == http::error::header_limit) {
      WriteResponse(sock, 11, false, TextAnswer(431, "431 Request Header Fields Too Large"), false);
      return LingeringClose(sock);
    }
    if (ec) {
      // A request that does not parse is answered; a failing socket is not.
      if (ec.category() == http::make_error_code(http::error::bad_method).category())
        WriteResponse(sock, 11, false, TextAnswer(400, "400 Bad Request"), false);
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
    BodyReader body(sock, buf, parser, [&watch, fd] { watch.End(fd); });
    req.body = &body;
    McpHttpResponse res;
    bool malformed = false;
    if (msg.version() >= 11 && hostCount == 0 && !target.authority) {
      res = TextAnswer(400, "400 Bad Request: missing required Host header");
      malformed = true;
    } else if (hostCount > 1) {
      res = TextAnswer(400, "400 Bad Request: too many Host headers");
      malformed = true;
    } else if (const McpHandler *h = routes.find(target.path)) {
      res = (*h)(req);
    } else {
      res = TextAnswer(404, "404 page not found");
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

struct BridgeServer {
  explicit BridgeServer(const McpServeLimits &limits)
      : watch(limits.headTimeout), slots(limits.maxConnections) {}
  asio::io_context io; // only lends sockets an executor; never run
  std::shared_ptr<const Routes> routes;
  UniqueFd listener;
  HeadWatch watch;
  Slots slots;
};

void AcceptLoop(std::shared_ptr<BridgeServer> server) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Beyond the limit, new connections wait in the listen backlog.
    server->slots.Acquire();
    UniqueFd conn(::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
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
          ServeConnection(*server->routes, server->watch, sock);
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

// ------------------------------------------------------------ public

std::string_view McpHttpRequest::header(std::string_view name) const {
  for (const auto &[k, v] : headers) {
    if (AsciiEqualFold(k, name))
      return v;
  }
  return {};
}

std::string_view bearerToken(const McpHttpRequest &req) {
  const std::string_view auth = req.header("Authorization");
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ")
    return auth.substr(7);
  return {};
}

bool isLoopbackHostname(std::string_view host) {
  const std::string h = AsciiLower(host);
  if (h == "localhost")
    return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool isLoopbackRequest(const McpHttpRequest &req) {
  if (!isLoopbackHostname(TrimBrackets(HostWithoutPort(req.host))))
    return false;
  const std::string_view origin = req.header("Origin");
  if (origin.empty())
    return true;
  const auto host = UrlHostname(origin);
  return host && isLoopbackHostname(*host);
}

bool hasJSONRPCID(std::string_view body) {
  JsonScanner sc(body);
  sc.skipSpace();
  if (!sc.consume('{'))
    return false;
  std::optional<std::string_view> id;
  sc.skipSpace();
  if (!sc.consume('}')) {
    for (;;) {
      sc.skipSpace();
      std::string key;
      if (!sc.scanString(&key))
        return false;
      sc.skipSpace();
      if (!sc.consume(':'))
        return false;
      sc.skipSpace();
      const std::size_t start = sc.pos();
      if (!sc.skipValue())
        return false;
      if (key == "id")
        id = body.substr(start, sc.pos() - start);
      sc.skipSpace();
      if (sc.consume(','))
        continue;
      if (sc.consume('}'))
        break;
      return false;
    }
  }
  sc.skipSpace();
  return sc.atEnd() && id && *id != "null";
}

Result<std::string> compactJSON(std::string body) {
  JsonScanner sc(body);
  sc.skipSpace();
  if (!sc.skipValue())
    return Error("invalid JSON");
  sc.skipSpace();
  if (!sc.atEnd())
    return Error("invalid JSON");
  std::size_t out = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (IsJsonSpace(c)) {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    body[out++] = c;
  }
  body.resize(out);
  return body;
}

Result<UniqueFd> connectBackchannel(const std::string &socketPath, std::string_view token,
                                    std::string_view kind) {
  auto conn = ConnectUnixSocket(socketPath);
  if (!conn.ok())
    return Error::Wrap("connect failed: ", conn.error());
  // Room for the longest escaping up front: the buffer holds the token and
  // must not leave copies behind in memory it gave up while growing.
  std::string hello;
  hello.reserve(32 + 6 * (kind.size() + token.size()));
  hello += "{\"kind\":";
  AppendJsonString(hello, kind);
  hello += ",\"token\":";
  AppendJsonString(hello, token);
  hello += "}\n";
  Status st = WriteFull(conn->get(), hello);
  OPENSSL_cleanse(hello.data(), hello.size());
  if (!st.ok())
    return Error::Wrap("handshake failed: ", st.error());
  return std::move(conn).value();
}

McpHandler mcpHTTPHandler(std::string socketPath, McpTokenGetter tokenOf, std::string kind) {
  return [socketPath = std::move(socketPath), tokenOf = std::move(tokenOf),
          kind = std::move(kind)](const McpHttpRequest &req) -> McpHttpResponse {
    if (!isLoopbackRequest(req))
      return TextAnswer(403, "forbidden");
    if (req.method != "POST") {
      McpHttpResponse r = TextAnswer(405, "method not allowed");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    const std::string_view token = tokenOf(req);
    if (token.empty())
      return TextAnswer(401, "missing token");

    auto body = req.body ? req.body->Read(kMcpBodyLimit + 1) : Result<std::string>(std::string());
    if (!body.ok())
      return TextAnswer(400, "read failed");
    if (body->size() > kMcpBodyLimit)
      return TextAnswer(413, "request body too large");
    auto message = compactJSON(std::move(body).value());
    if (!message.ok())
      return TextAnswer(400, "invalid JSON");
    const bool expectsReply = hasJSONRPCID(*message);

    auto conn = connectBackchannel(socketPath, token, kind);
    if (!conn.ok())
      return TextAnswer(502, "backchannel unavailable");
    message->push_back('\n');
    if (!WriteFull(conn->get(), *message).ok())
      return TextAnswer(502, "forward failed");
    if (!expectsReply)
      return McpHttpResponse{202, {}, {}};

    std::string reply = ReadReplyLine(conn->get());
    if (reply.empty())
      return TextAnswer(502, "no response from backchannel");
    return McpHttpResponse{200, {{"Content-Type", "application/json"}}, std::move(reply)};
  };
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

Result<int> launchMcpHTTPServer(const std::string &socketPath,
                                const std::vector<std::int64_t> &preferredPorts,
                                const McpServeLimits &limits) {
  auto listener = listenLocalhost(preferredPorts);
  if (!listener.ok())
    return listener.error();
  const int port = LocalPort(listener->get());

  auto routes = std::make_shared<Routes>();
  routes->routes.push_back(
      {"/mcp", mcpHTTPHandler(
                   socketPath, [](const McpHttpRequest &r) { return r.header("X-Vexmarin-Token"); },
                   "session")});
  routes->routes.push_back({"/mcp-external", mcpHTTPHandler(socketPath, bearerToken, "external")});

  auto server = std::make_shared<BridgeServer>(limits);
  server->routes = std::move(routes);
  server->listener = std::move(listener).value();
  try {
    std::thread([server] { server->watch.Run(); }).detach();
    std::thread(AcceptLoop, server).detach();
  } catch (const std::system_error &e) {
    return Error(std::string("start server: ") + e.what());
  }
  return port;
}

Result<int> startMcpHTTPServer(const std::string &socketPath,
                               const std::vector<std::int64_t> &preferredPorts) {
  // Never destroyed: the server's tasks outlive main.
  static std::once_flag *once = new std::once_flag;
  static Result<int> *outcome = new Result<int>(0);
  std::call_once(*once, [&] { *outcome = launchMcpHTTPServer(socketPath, preferredPorts); });
  return *outcome;
}

} // namespace vex
