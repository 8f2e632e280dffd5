// The MCP bridge: request checks in their order, forwarding to a fake host
// over the backchannel socket, and the HTTP details (bodies at the size
// limit, kept-alive connections, "100 Continue").

#include "backend/mcp_bridge.h"
#include "backend/mcp_json_scan.h"
#include "backend/mcp_origin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using nlohmann::json;

// ------------------------------------------------------------ fake host

// The host's end of the backchannel: reads the hello line, then one message
// per line, and answers each message that has an id with one line.
class FakeHost {
public:
  enum class Mode {
    Answer,        // {"jsonrpc":"2.0","id":<id>,"result":{"size":<bytes of the message>}}
    CloseSilently, // reads the message, then closes without writing
    Garbage,       // writes a fixed reply without a newline, then closes
    RefuseToken,   // as Answer for the token "t"; hangs up on a hello with any other
  };

  explicit FakeHost(Mode mode = Mode::Answer,
                    std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0))
      : mode_(mode), answerDelay_(answerDelay) {
    dir_ = testing::MakeTempDir("vex-mcp-");
    path_ = dir_ + "/host.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The value-initialised address keeps its last byte zero, so copying at most sizeof sun_path -
    // 1 bytes leaves the path terminated; a longer path would be cut short.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
      ADD_FAILURE() << "fake host cannot listen on " << path_ << ": " << std::strerror(errno);
    }
    // The acceptor starts only after listener_ is bound and listening, because AcceptLoop reads
    // listener_ from its own thread. If bind failed, accept4 fails at once and the loop ends.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Teardown runs in a set order. Shutting down the listener makes accept4 fail, so AcceptLoop
  // returns. Joining the acceptor next means nothing appends to workers_ afterwards. Shutting down
  // each live connection makes the blocked recv in Serve return 0, so every worker can finish and
  // be joined before the directory is removed.
  ~FakeHost() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      // conns_ holds only connections still being served. Serve erases its descriptor under this
      // same lock before closing it, so a descriptor that is already closed is never shut down
      // here.
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : conns_)
        ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock because the acceptor, the only code that appends threads, has
    // already been joined.
    for (auto &t : workers_)
      t.join();
    std::filesystem::remove_all(dir_);
  }

  const std::string &path() const { return path_; }

  // Returns a copy taken under the lock, so tests can inspect it while workers keep appending.
  std::vector<std::string> hellos() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hellos_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  // Tests call this between cases so that hello and message counts refer only to the current
  // request.
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    hellos_.clear();
    messages_.clear();
  }
  // The bridge answers a notification before the host has read it: waits
  // until n messages have come (or a guard time has passed).
  void waitForMessages(std::size_t n) const {
    // Serve notifies after each recorded message, and the predicate is checked under mu_. If fewer
    // than n messages come within 20 s, this returns anyway and the caller's own count check
    // reports the shortfall.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return messages_.size() >= n; });
  }

private:
  // Each accepted connection gets its own worker thread. The loop ends only when accept4 fails,
  // which the destructor causes by shutting the listener down.
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      // conns_ and workers_ are updated under one lock, so the destructor sees the pair in step.
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Keeps unread bytes in pending across calls and returns the first complete line without its
  // newline. For example, with pending "a\nb" it sets line to "a" and leaves "b". It returns false
  // on end of stream or error, even when pending still holds a partial line.
  static bool ReadLine(int fd, std::string &pending, std::string &line) {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      char buf[64 * 1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
  // a signal, and on error the rest is dropped without a report.
  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The first line of a connection is the hello. Each later line is one message, recorded before
  // the mode decides what, if anything, to write back.
  void Serve(int fd) {
    std::string pending, line;
    if (ReadLine(fd, pending, line)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        hellos_.push_back(line);
      }
      // Only in RefuseToken mode, a hello whose token is not "t" skips the message loop entirely,
      // so the connection is shut down right after the hello is recorded.
      const bool refused =
          mode_ == Mode::RefuseToken && json::parse(line, nullptr, false).value("token", "") != "t";
      while (!refused && ReadLine(fd, pending, line)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          messages_.push_back(line);
        }
        cv_.notify_all();
        // CloseSilently stops after recording the first message, so the bridge sees the connection
        // end with no reply byte.
        if (mode_ == Mode::CloseSilently)
          break;
        // Garbage writes "partial" with no newline and then closes, so the bridge never receives a
        // complete reply line.
        if (mode_ == Mode::Garbage) {
          Send(fd, "partial");
          break;
        }
        json msg = json::parse(line, nullptr, false);
        // Only messages that have an id which is not null are answered. Notifications and null ids
        // are recorded and get no reply, which matches the 202 cases.
        if (msg.is_object() && msg.contains("id") && !msg["id"].is_null()) {
          // The delay comes before the reply is written, so a test can keep an accepted request
          // waiting on the host for a set time.
          std::this_thread::sleep_for(answerDelay_);
          // size is the byte count of the line as received without its newline. For example,
          // MessageOfSize(kMcpBodyLimit), forwarded unchanged, comes back with size kMcpBodyLimit.
          json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"size", line.size()}}}};
          Send(fd, reply.dump() + "\n");
        }
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor is erased and closed while mu_ is held, so the destructor cannot shut down a
    // descriptor number that has been closed and reused.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(conns_, fd);
    ::close(fd);
  }

  Mode mode_;
  std::chrono::milliseconds answerDelay_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_; // guards conns_, workers_, hellos_, messages_
  // Signalled by Serve after each recorded message. It is mutable so the const waitForMessages can
  // wait on it.
  mutable std::condition_variable cv_;
  // Descriptors of connections still being served, used by the destructor to wake the workers.
  std::vector<int> conns_;
  // One thread per accepted connection, joined only in the destructor.
  std::vector<std::thread> workers_;
  std::vector<std::string> hellos_;
  std::vector<std::string> messages_;
};

// ------------------------------------------------------------ raw HTTP

int ConnectTcp(int port) {
  // Connects to the given port on IPv4 loopback. A failed connect is reported through ADD_FAILURE,
  // but the descriptor is still returned, so later reads fail instead of aborting the test.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return; // the server may stop reading a body it refuses
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Collects bytes until the peer closes or an error occurs. Every request built here sends
// "Connection: close" so that this returns.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends raw request bytes and reads until the server closes.
std::string Exchange(int port, std::string_view request) {
  // Opens a fresh connection for each exchange, so no state carries over between calls.
  const int fd = ConnectTcp(port);
  SendAll(fd, request);
  std::string out = ReadToEnd(fd);
  ::close(fd);
  return out;
}

// status stays 0 when no response was parsed, which makes any status check fail.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

// The responses in raw, one after another; a HEAD response has no body.
std::vector<Reply> ParseReplies(std::string_view raw, bool head = false) {
  // Splits raw into successive responses. Each head ends at a blank line, and a head without one
  // is reported and ends the parse.
  std::vector<Reply> out;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "incomplete response: " << raw;
      break;
    }
    std::string_view lines = raw.substr(0, end);
    raw.remove_prefix(end + 4);
    Reply r;
    const auto first = lines.find("\r\n");
    const std::string_view status = lines.substr(0, first);
    // The code is the three characters after "HTTP/1.1 ", which is 9 bytes. For example, "HTTP/1.1
    // 413 Request Entity Too Large" gives 413.
    r.status = std::stoi(std::string(status.substr(9, 3)));
    lines = first == std::string_view::npos ? std::string_view() : lines.substr(first + 2);
    while (!lines.empty()) {
      const auto eol = lines.find("\r\n");
      const std::string_view h = lines.substr(0, eol);
      lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
      const auto colon = h.find(':');
      std::string name(h.substr(0, colon));
      for (auto &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      r.headers[name] = std::string(value);
    }
    // A body is taken only when Content-Length is present. Interim 100 responses and HEAD
    // responses carry none, so they do not consume the next response's bytes. A body shorter than
    // declared is kept as far as it came.
    if (r.status != 100 && !head && r.headers.count("content-length")) {
      const std::size_t n = std::stoul(r.headers["content-length"]);
      r.body = std::string(raw.substr(0, n));
      raw.remove_prefix(std::min(n, raw.size()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Expects exactly one response. With none, it returns a default Reply whose status 0 fails the
// caller's checks instead of crashing.
Reply One(std::string_view raw, bool head = false) {
  auto replies = ParseReplies(raw, head);
  EXPECT_EQ(replies.size(), 1u) << raw;
  return replies.empty() ? Reply{} : replies.front();
}

// Builds a request with "Connection: close" so the server ends the connection after answering.
// With withLength false, Content-Length is left out.
std::string Request(std::string_view method, std::string_view path,
                    const std::vector<std::string> &headers, std::string_view body,
                    bool withLength = true) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  for (const auto &h : headers)
    r += h + "\r\n";
  if (withLength)
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

// Builds the hello line the bridge is expected to write. nlohmann dumps object keys in sorted
// order, so "kind" comes before "token".
std::string Hello(const std::string &kind, const std::string &token) {
  json h = json::object();
  h["kind"] = kind;
  h["token"] = token;
  return h.dump();
}

// A JSON-RPC request of exactly size bytes, padded inside a string.
std::string MessageOfSize(std::size_t size) {
  // The padding length is size minus head.size() and tail.size(), so the whole message is exactly
  // size bytes. It is valid JSON with id 1, so the fake host answers it.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"pad","params":{"p":")";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// ------------------------------------------------------------ handler checks

class McpBridgeTest : public ::testing::Test {
protected:
  // One fake host and one server, on a port the system chooses, are shared by every McpBridgeTest
  // test. host_ is a raw pointer because it is static, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    host_ = new FakeHost;
    auto port = launchMcpHTTPServer(host_->path(), {0});
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { host_->clear(); }

  // The Host header carries loopback and the server's actual port, so it passes the host check.
  static std::string HostHeader() { return "Host: 127.0.0.1:" + std::to_string(port_); }

  static FakeHost *host_;
  static int port_;
};

FakeHost *McpBridgeTest::host_ = nullptr;
int McpBridgeTest::port_ = 0;

TEST_F(McpBridgeTest, ChecksRunInOrderWithTheirAnswers) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string host = HostHeader();
  const std::string tok = "X-Vexmarin-Token: t1";
  // forwarded expects one hello and one message at the host. presented expects a hello only: the
  // token reached the host, but the body was refused.
  struct Case {
    const char *name;
    std::string request;
    int status;
    std::string body; // checked unless the status is 200
    bool forwarded;
    bool head = false;
    bool presented = false; // the token reached the host, the message did not
  };
  // Several entries would fail more than one check, and the expected answer shows which check runs
  // first. GET without a token gets 405, not 401. A missing token with invalid JSON gets 401, not
  // 400. A foreign host beats everything else.
  const std::vector<Case> cases = {
      {"foreign host beats every later check", Request("GET", "/mcp", {"Host: evil.example"}, ""),
       403, "forbidden\n", false},
      {"foreign host with port", Request("POST", "/mcp", {"Host: 10.0.0.1:80", tok}, ping), 403,
       "forbidden\n", false},
      {"origin null", Request("POST", "/mcp", {host, tok, "Origin: null"}, ping), 403,
       "forbidden\n", false},
      {"foreign origin", Request("POST", "/mcp", {host, tok, "Origin: https://evil.example"}, ping),
       403, "forbidden\n", false},
      {"origin with bad port",
       Request("POST", "/mcp", {host, tok, "Origin: http://localhost:x"}, ping), 403, "forbidden\n",
       false},
      {"GET before token", Request("GET", "/mcp", {host}, ""), 405, "method not allowed\n", false},
      {"HEAD", Request("HEAD", "/mcp", {host, tok}, ""), 405, "", false, true},
      {"lower-case post", Request("post", "/mcp", {host, tok}, ping), 405, "method not allowed\n",
       false},
      {"missing token before invalid JSON", Request("POST", "/mcp", {host}, "{"), 401,
       "missing token\n", false},
      {"empty token header", Request("POST", "/mcp", {host, "X-Vexmarin-Token:"}, ping), 401,
       "missing token\n", false},
      {"bearer in lower case",
       Request("POST", "/mcp-external", {host, "Authorization: bearer abc"}, ping), 401,
       "missing token\n", false},
      {"bare Bearer", Request("POST", "/mcp-external", {host, "Authorization: Bearer "}, ping), 401,
       "missing token\n", false},
      {"session header on the external route", Request("POST", "/mcp-external", {host, tok}, ping),
       401, "missing token\n", false},
      {"invalid JSON", Request("POST", "/mcp", {host, tok}, R"({"id":1,})"), 400, "invalid JSON\n",
       false, false, true},
      {"two values", Request("POST", "/mcp", {host, tok}, "{} {}"), 400, "invalid JSON\n", false,
       false, true},
      {"empty body", Request("POST", "/mcp", {host, tok}, ""), 400, "invalid JSON\n", false, false,
       true},
      {"notification", Request("POST", "/mcp", {host, tok}, R"({"jsonrpc":"2.0","method":"n"})"),
       202, "", true},
      {"id null", Request("POST", "/mcp", {host, tok}, R"({"id": null ,"method":"n"})"), 202, "",
       true},
      {"batch", Request("POST", "/mcp", {host, tok}, R"([{"id":1,"method":"a"}])"), 202, "", true},
      {"request", Request("POST", "/mcp", {host, tok}, ping), 200, "", true},
      {"query string", Request("POST", "/mcp?x=1", {host, tok}, ping), 200, "", true},
      {"localhost origin",
       Request("POST", "/mcp", {host, tok, "Origin: http://localhost:5173"}, ping), 200, "", true},
      {"IPv6 loopback host", Request("POST", "/mcp", {"Host: [::1]:9", tok}, ping), 200, "", true},
      {"localhost host", Request("POST", "/mcp", {"Host: LOCALHOST", tok}, ping), 200, "", true},
      {"external bearer",
       Request("POST", "/mcp-external", {host, "Authorization: Bearer e1"}, ping), 200, "", true},
      {"chunked body",
       "POST /mcp HTTP/1.1\r\n" + host + "\r\n" + tok +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\n{\"id\"\r\n4\r\n:1}"
           "\n\r\n0\r\n\r\n",
       200, "", true},
      {"other path", Request("POST", "/mcp/", {host, tok}, ping), 404, "404 page not found\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the host so its counts reflect only this request.
    host_->clear();
    Reply r = One(Exchange(port_, c.request), c.head);
    EXPECT_EQ(r.status, c.status);
    // A 200 body is the host's reply, so only its type and trailing newline are checked.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.headers["content-type"], "application/json");
      ASSERT_FALSE(r.body.empty());
      EXPECT_EQ(r.body.back(), '\n');
    }
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "POST");
    }
    if (c.head) {
      // A HEAD answer declares the length of "method not allowed\n", which is 19 bytes, while
      // sending no body. That is why One is told the response is to a HEAD.
      EXPECT_EQ(r.headers["content-length"], "19");
    }
    // A forwarded message reached the host; one refused before its body
    // opened no connection at all, and one whose body was refused showed
    // the host its token only.
    if (c.forwarded)
      host_->waitForMessages(1);
    EXPECT_EQ(host_->messages().size(), c.forwarded ? 1u : 0u);
    // The hello is recorded by a host thread after the bridge may already have answered 400, so
    // this polls up to 200 × 10 ms for it.
    if (c.presented) {
      for (int i = 0; i < 200 && host_->hellos().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(host_->hellos().size(), c.forwarded || c.presented ? 1u : 0u);
  }
}

// The token contains a quote, a backslash and text that would look like a second "kind" field if
// spliced in raw. The hello must keep all of it inside the token string.
TEST_F(McpBridgeTest, HelloNamesRouteKindAndTokenEscaped) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string tricky = R"(a"b\c","kind":"external)";
  ASSERT_EQ(One(Exchange(port_, Request("POST", "/mcp",
                                        {HostHeader(), "X-Vexmarin-Token: " + tricky}, ping)))
                .status,
            200);
  ASSERT_EQ(One(Exchange(port_, Request("POST", "/mcp-external",
                                        {HostHeader(), "Authorization: Bearer  spaced tok"}, ping)))
                .status,
            200);
  const auto hellos = host_->hellos();
  ASSERT_EQ(hellos.size(), 2u);
  // The exact bytes show the quote written as \" and the backslash as \\, so the injected text
  // stays part of the token.
  EXPECT_EQ(hellos[0], R"({"kind":"session","token":"a\"b\\c\",\"kind\":\"external"})");
  EXPECT_EQ(json::parse(hellos[0]), json::parse(Hello("session", tricky)));
  // The bearer value is passed on untrimmed.
  EXPECT_EQ(hellos[1], Hello("external", " spaced tok"));
}

// The body holds spaces, a tab, a newline, a duplicate key "a", escapes and the number 1.50E+2.
// Only whitespace outside strings is removed. Number text, escapes, key order and duplicates are
// forwarded as written, and the trailing CRLF is dropped.
TEST_F(McpBridgeTest, ForwardsCompactedBytesAndReturnsReplyAsIs) {
  const std::string body = "{ \"b\" : 1.50E+2 ,\n\t\"a\" : \"x \\u00e9 \\/ y\" , \"a\":2, "
                           "\"id\" : \"r 1\" }\r\n";
  const Reply r =
      One(Exchange(port_, Request("POST", "/mcp", {HostHeader(), "X-Vexmarin-Token: t"}, body)));
  EXPECT_EQ(r.status, 200);
  const std::string sent = R"({"b":1.50E+2,"a":"x \u00e9 \/ y","a":2,"id":"r 1"})";
  ASSERT_EQ(host_->messages(), std::vector<std::string>{sent});
  // The bridge returns the host's line unchanged with its newline. The host's dump sorts keys, so
  // the order is "id", "jsonrpc", "result".
  EXPECT_EQ(r.body, R"({"id":"r 1","jsonrpc":"2.0","result":{"size":)" +
                        std::to_string(sent.size()) + "}}\n");
}

TEST_F(McpBridgeTest, BodyAtTheLimitIsForwardedOneMoreByteIsRefused) {
  const std::string tok = "X-Vexmarin-Token: t";
  {
    const std::string body = MessageOfSize(kMcpBodyLimit);
    const Reply r = One(Exchange(port_, Request("POST", "/mcp", {HostHeader(), tok}, body)));
    EXPECT_EQ(r.status, 200);
    // MessageOfSize contains no removable whitespace, so the host reporting a size equal to the
    // limit shows the whole body arrived unchanged.
    EXPECT_EQ(json::parse(r.body)["result"]["size"], kMcpBodyLimit);
  }
  host_->clear();
  {
    // One byte over the limit is answered with 413, and the host never receives the message.
    const std::string body = MessageOfSize(kMcpBodyLimit + 1);
    const Reply r = One(Exchange(port_, Request("POST", "/mcp", {HostHeader(), tok}, body)));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request body too large\n");
  }
  {
    // A declared length far above the limit: the answer is still ours, once
    // one byte past the limit has come.
    const int fd = ConnectTcp(port_);
    // The declared length, 20000000, is far above the limit, yet only limit + 1 bytes are sent.
    // The answer must come without the rest, or ReadToEnd would block.
    SendAll(fd, "POST /mcp HTTP/1.1\r\n" + HostHeader() + "\r\n" + tok +
                    "\r\nContent-Length: 20000000\r\n\r\n");
    SendAll(fd, MessageOfSize(kMcpBodyLimit + 1));
    const Reply r = One(ReadToEnd(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "request body too large\n");
  }
  // None of the three requests reached the host, because the first one's records were cleared
  // before the other two.
  EXPECT_TRUE(host_->messages().empty());
}

// The first request has no "Connection: close", so the server keeps the connection open after
// answering it.
TEST_F(McpBridgeTest, KeptAliveConnectionServesRequestsAfterAnUnreadBody) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const std::string keep = "POST /mcp HTTP/1.1\r\n" + HostHeader() + "\r\n";
  // The first body is never read (no token); the second request must still
  // be parsed from where that body ends.
  const std::string first =
      keep + "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  const std::string second = Request("POST", "/mcp", {HostHeader(), "X-Vexmarin-Token: t"}, ping);
  // Both requests go out in one write. The second reply carrying id 7 shows the second request was
  // parsed from just past the first body's declared length.
  const auto replies = ParseReplies(Exchange(port_, first + second));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 401);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(json::parse(replies[1].body)["id"], 7);
}

// The head announces "Expect: 100-continue" and holds the body back until the interim answer
// arrives.
TEST_F(McpBridgeTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const int fd = ConnectTcp(port_);
  SendAll(fd, "POST /mcp HTTP/1.1\r\n" + HostHeader() +
                  "\r\nX-Vexmarin-Token: t\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(ping.size()) + "\r\nConnection: close\r\n\r\n");
  std::string got;
  char c;
  // Reads one byte at a time to stop exactly at the end of the interim head, so no byte of the
  // final response is consumed here.
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
    got.push_back(c);
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, ping);
  // After the body is sent, only the final response remains on the connection.
  const Reply r = One(ReadToEnd(fd));
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["id"], 3);
}

// ------------------------------------------------------------ backchannel failures

TEST(McpBridgeBackchannel, HostFailuresAnswer502) {
  FakeHost silent(FakeHost::Mode::CloseSilently);
  FakeHost garbage(FakeHost::Mode::Garbage);
  // The directory exists but the socket file does not, so the connect fails.
  const std::string missing = testing::MakeTempDir("vex-mcp-none-") + "/none.sock";
  struct Case {
    const char *name;
    std::string socketPath;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Text the host wrote before closing, even without a newline, is returned with 200. A
  // notification is answered 202 without waiting for a reply, so a silent host does not matter for
  // it.
  const std::vector<Case> cases = {
      {"no socket", missing, ping, 502, "backchannel unavailable\n"},
      {"closed without a byte", silent.path(), ping, 502, "no response from backchannel\n"},
      {"bytes without a newline", garbage.path(), ping, 200, "partial"},
      {"notification needs no reply", silent.path(), R"({"method":"n"})", 202, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case launches its own server bound to its own socket path, with no preferred ports.
    auto port = launchMcpHTTPServer(c.socketPath, {});
    ASSERT_TRUE(port.ok());
    const Reply r = One(Exchange(
        *port, Request("POST", "/mcp", {"Host: 127.0.0.1", "X-Vexmarin-Token: t"}, c.body)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Removes the temporary directory made for the missing socket.
  std::filesystem::remove_all(std::filesystem::path(missing).parent_path());
}

// The error message names the failing step, the socket path and the system error.
TEST(McpBridgeBackchannel, ConnectErrorsNameTheirStep) {
  auto conn = connectBackchannel("/nonexistent-dir/x.sock", "t", "session");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(
      conn.error().message(),
      "connect failed: dial unix /nonexistent-dir/x.sock: connect: no such file or directory");
}

// ------------------------------------------------------------ listening

TEST(McpBridgeListen, PreferredPortsThenSystemChoice) {
  // Binds a port and keeps it open, so it is busy during the preference cases.
  auto taken = listenLocalhost({});
  ASSERT_TRUE(taken.ok());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken->get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const int takenPort = ntohs(addr.sin_port);

  // Reads the port a listener is bound to and also checks that the address is loopback.
  auto portOf = [](const UniqueFd &fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &l);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    return static_cast<int>(ntohs(a.sin_port));
  };
  struct Case {
    const char *name;
    std::vector<std::int64_t> ports;
  };
  // In "all taken", both preferences are busy. In the other case, 0, -5 and 70000 (above 65535)
  // are not usable ports. Either way the system chooses a port, and since the taken port is still
  // held it must differ.
  for (const Case &c : {Case{"all taken", {takenPort, takenPort}},
                        Case{"zero, negative and out of range", {0, -5, 70000}}}) {
    SCOPED_TRACE(c.name);
    auto l = listenLocalhost(c.ports);
    ASSERT_TRUE(l.ok()) << l.error().message();
    const int p = portOf(*l);
    EXPECT_GT(p, 0);
    EXPECT_NE(p, takenPort);
  }
  // A free preferred port after a taken one is used.
  taken->reset();
  // -1 is passed over, and the taken port, freed by reset above, is bound.
  auto l = listenLocalhost({-1, takenPort});
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(portOf(*l), takenPort);
}

// Eight threads start the server at once, and only thread 0 passes the first host's socket. Every
// caller gets the same port, and so does a later call with another socket and another preferred
// port.
TEST(McpBridgeStart, ConcurrentAndLaterCallsAnswerTheFirstOutcome) {
  FakeHost first;
  FakeHost other;
  std::vector<std::thread> callers;
  std::vector<int> ports(8, -1);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    callers.emplace_back([&, i] {
      auto p = startMcpHTTPServer(i == 0 ? first.path() : other.path(), {});
      ports[i] = p.ok() ? *p : -1;
    });
  }
  for (auto &t : callers)
    t.join();
  ASSERT_GT(ports[0], 0);
  for (int p : ports)
    EXPECT_EQ(p, ports[0]);
  auto again = startMcpHTTPServer(other.path(), {12345});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, ports[0]);

  // Whichever call ran the start chose the socket; every request goes there.
  const Reply r =
      One(Exchange(ports[0], Request("POST", "/mcp", {"Host: 127.0.0.1", "X-Vexmarin-Token: t"},
                                     R"({"id":1})")));
  EXPECT_EQ(r.status, 200);
  // Exactly one hello across both hosts shows every request goes to the single socket the start
  // chose.
  EXPECT_EQ(first.hellos().size() + other.hellos().size(), 1u);
}

// ------------------------------------------------------------ pure helpers

TEST(McpBridgeHelpers, LoopbackHostnames) {
  struct Case {
    const char *host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},       {"LocalHost", true},  {"127.0.0.1", true},
      {"127.255.0.9", true},     {"::1", true},        {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true}, {"128.0.0.1", false}, {"localhost.", false},
      {"127.0.0.01", false},     {"127.1", false},     {"::", false},
      {"::1%lo", false},         {"", false},          {"evil.localhost", false},
      {"::127.0.0.1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHostname(c.host), c.want);
  }
}

TEST(McpBridgeHelpers, LoopbackRequests) {
  struct Case {
    const char *host;
    const char *origin; // nullptr: no Origin header
    bool want;
  };
  // The host may carry a port, brackets or an empty port. An empty Origin counts as no Origin. An
  // Origin needs a scheme and a loopback host: userinfo before localhost passes, while
  // "evil.example@" leaves no host, and percent escapes or a bad port fail.
  const Case cases[] = {
      {"127.0.0.1:8080", nullptr, true},
      {"[::1]:8080", nullptr, true},
      {"[::1]", nullptr, true},
      {"::1", nullptr, true},
      {"localhost:", nullptr, true},
      {"", nullptr, false},
      {"evil.example:80", nullptr, false},
      {"127.0.0.1", "", true},
      {"127.0.0.1", "http://127.0.0.1:3000", true},
      {"127.0.0.1", "http://[::1]:3000", true},
      {"127.0.0.1", "HTTP://LOCALHOST", true},
      {"127.0.0.1", "http://user@localhost/path", true},
      {"127.0.0.1", "null", false},
      {"127.0.0.1", "http://evil.example", false},
      {"127.0.0.1", "http://localhost.evil.example", false},
      {"127.0.0.1", "http://evil.example@", false},
      {"127.0.0.1", "http://localhost:abc", false},
      {"127.0.0.1", "http://[::1", false},
      {"127.0.0.1", "://localhost", false},
      {"127.0.0.1", "http://localhost/%zz", false},
      {"127.0.0.1", "http://%6cocalhost", false},
      {"127.0.0.1", "localhost", false},
      {"127.0.0.1", "file:///etc/passwd", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + (c.origin ? c.origin : "(none)"));
    McpHttpRequest req;
    req.host = c.host;
    if (c.origin)
      req.headers.emplace_back("origin", c.origin);
    EXPECT_EQ(isLoopbackRequest(req), c.want);
  }
}

TEST(McpBridgeHelpers, JsonRpcIds) {
  struct Case {
    const char *body;
    bool want;
  };
  // Only a top-level object counts, and with duplicate keys the last id decides:
  // {"id":null,"id":2} is true, while the reverse is false. An escaped key spelling "id" counts,
  // "ID" does not, ids nested in params or inside a batch do not count, and invalid JSON is false.
  const Case cases[] = {
      {R"({"id":1})", true},
      {R"({"id":"x"})", true},
      {R"({"id":0})", true},
      {R"({"id":{}})", true},
      {R"( { "id" : null } )", false},
      {R"({"id":null,"id":2})", true},
      {R"({"id":2,"id":null})", false},
      {R"({"\u0069d":5})", true},
      {R"({"ID":5})", false},
      {R"({"method":"n"})", false},
      {R"({"params":{"id":1}})", false},
      {R"([{"id":1}])", false},
      {R"("id")", false},
      {R"({"id":1,})", false},
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(hasJSONRPCID(c.body), c.want);
  }
}

TEST(McpBridgeHelpers, CompactionKeepsBytesAndRefusesInvalidJson) {
  struct Case {
    std::string in;
    const char *want; // nullptr: invalid
  };
  // Whitespace outside strings is dropped and every token keeps its bytes: the number -0.0e-0,
  // surrogate escapes and a raw 0xff byte pass as they are. Nesting 10000 deep is accepted and
  // 10001 is refused.
  const std::vector<Case> cases = {
      {" { \"a\" : [ 1 , -0.0e-0 , true ] ,\n\"b\": \"s p\\\"a c\\\\\" } ",
       R"({"a":[1,-0.0e-0,true],"b":"s p\"a c\\"})"},
      {"\t[ ]\r\n", "[]"},
      {"\"\\ud83d\\ude00 \xff\"", "\"\\ud83d\\ude00 \xff\""},
      {"12345678901234567890123", "12345678901234567890123"},
      {std::string(10000, '[') + std::string(10000, ']'), ""},
      {std::string(10001, '[') + std::string(10001, ']'), nullptr},
      {"", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {"[1,]", nullptr},
      {"{\"a\"}", nullptr},
      {"\"tab\there\"", nullptr},
      {"\"\\x\"", nullptr},
      {"\"\\u12g4\"", nullptr},
      {"nul", nullptr},
      {"[1] x", nullptr},
      {"{\"a\":1", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto out = compactJSON(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(out.ok());
    } else if (std::string_view(c.want).empty()) {
      // An empty expected value means the input is already compact, so the output must equal it
      // byte for byte.
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(*out, c.in);
    } else {
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(*out, c.want);
    }
  }
}

// ------------------------------------------------------------ through the sidecar

constexpr std::chrono::seconds kTimeout(20);

// ------------------------------------------------------------ limits

// True when the peer closes fd within the time (reading and dropping what
// comes before).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  // Polls with the time still left, discarding any data that arrives. It returns true when recv
  // reports end of stream or an error, and false once the time runs out.
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0)
      return true;
  }
}

TEST(McpBridgeLimits, LateHeadsAreClosedAndFurtherConnectionsWaitTheirTurn) {
  using namespace std::chrono_literals;
  // The host takes longer to answer than a head may take to come: an
  // accepted request still gets its answer.
  FakeHost host(FakeHost::Mode::Answer, 600ms);
  // Four connection slots are allowed and a head may take 300 ms. The host's answer takes 600 ms,
  // longer than a head may take, so a request whose head is complete still gets its answer.
  auto port = launchMcpHTTPServer(
      host.path(), {0},
      McpServeLimits{.headTimeout = 300ms, .requestTimeout = 600ms, .maxConnections = 4});
  ASSERT_TRUE(port.ok()) << port.error().message();

  // Every slot taken: two connections that send nothing, one that sends its
  // head a byte at a time and never ends it, and one that does the same with
  // the body of a request whose head carries a token.
  const int idle1 = ConnectTcp(*port);
  const int idle2 = ConnectTcp(*port);
  const int slow = ConnectTcp(*port);
  // This head is never finished by a blank line. The trickle thread keeps adding bytes to it.
  SendAll(slow, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const int slowBody = ConnectTcp(*port);
  SendAll(slowBody, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vexmarin-Token: t\r\n"
                    "Content-Length: 100000\r\n\r\n");
  std::atomic<bool> stop{false};
  // Sends one byte every 20 ms to both slow connections until stop is set or a send fails.
  std::thread trickle([&] {
    while (!stop.load() && ::send(slow, "X", 1, MSG_NOSIGNAL) == 1 &&
           ::send(slowBody, " ", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(20ms);
  });

  // A working agent waits in the backlog until the late heads are closed.
  const auto start = std::chrono::steady_clock::now();
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const Reply r = One(
      Exchange(*port, Request("POST", "/mcp", {"Host: 127.0.0.1", "X-Vexmarin-Token: t"}, ping)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("id", 0), 7) << r.body;
  // An elapsed time of at least the head timeout shows the fifth connection waited for a slot to
  // free.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // Each of the four slot holders must be closed by the server.
  for (int fd : {idle1, idle2, slow, slowBody}) {
    EXPECT_TRUE(ClosedWithin(fd, 5s));
  }
  stop = true;
  trickle.join();
  for (int fd : {idle1, idle2, slow, slowBody}) {
    ::close(fd);
  }
}

// Reads one response from fd, without waiting for the connection to end.
Reply ReadOneReply(int fd) {
  // Stops as soon as the head and the number of body bytes given by a Content-Length inside the
  // head have arrived. Without that header, it reads until the peer closes.
  std::string raw;
  char buf[4096];
  for (;;) {
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = raw.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        // cl + 16 skips "Content-Length: ", which is 16 bytes, and lands on the digits.
        const std::size_t n = std::stoul(raw.substr(cl + 16));
        if (raw.size() >= end + 4 + n)
          return One(raw.substr(0, end + 4 + n));
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return One(raw);
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(McpBridgeLimits, AWrongTokenIsAnsweredBeforeTheBodyIsSent) {
  using namespace std::chrono_literals;
  FakeHost host(FakeHost::Mode::RefuseToken);
  auto port = launchMcpHTTPServer(host.path(), {0});
  ASSERT_TRUE(port.ok()) << port.error().message();
  // A route starting with 'X' is the session header and goes to /mcp. The bearer header goes to
  // /mcp-external.
  for (const std::string route : {"X-Vexmarin-Token: wrong", "Authorization: Bearer wrong"}) {
    SCOPED_TRACE(route);
    // The head declares a body of the largest size and none of it is sent:
    // the host's refusal of the token ends the request all the same.
    const int fd = ConnectTcp(*port);
    // The head declares a body of exactly kMcpBodyLimit bytes, so the length alone is not refused.
    // The refusal must come from the host hanging up on the token.
    SendAll(fd, std::string("POST ") + (route[0] == 'X' ? "/mcp" : "/mcp-external") +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + route +
                    "\r\nContent-Length: " + std::to_string(kMcpBodyLimit) + "\r\n\r\n");
    Reply r = ReadOneReply(fd);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "forward failed\n");
    // The declared body was never read, so the answer closes the connection.
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(ClosedWithin(fd, 5s));
    ::close(fd);
  }
  // The right token is still served, body and all.
  const Reply ok = One(Exchange(
      *port, Request("POST", "/mcp", {"Host: 127.0.0.1", "X-Vexmarin-Token: t"}, R"({"id":4})")));
  EXPECT_EQ(ok.status, 200);
  // Only the accepted request produced a message, because the refused hellos never entered the
  // message loop.
  EXPECT_EQ(host.messages(), std::vector<std::string>{R"({"id":4})"});
}

TEST(McpBridgeLimits, BodiesBeyondTheBudgetAreRefusedWhileSmallOnesPass) {
  using namespace std::chrono_literals;
  FakeHost host;
  // The body budget is 1 MiB, shared by request bodies in flight, and the allowance is 64 KiB.
  auto port = launchMcpHTTPServer(
      host.path(), {0}, McpServeLimits{.bodyBudget = 1024 * 1024, .bodyAllowance = 64 * 1024});
  ASSERT_TRUE(port.ok()) << port.error().message();
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vexmarin-Token: t\r\n";

  // Most of the budget held by a body that never ends.
  const int holder = ConnectTcp(*port);
  SendAll(holder, head + "Content-Length: 2000000\r\n\r\n");
  SendAll(holder, std::string(900 * 1024, ' '));
  // Gives the server time to read the 900 KiB the holder sent before the other requests come.
  std::this_thread::sleep_for(300ms);

  // A 500 KiB body does not fit in what the holder leaves of the budget, so it is refused with 503
  // and Retry-After. The 8-byte body that follows is still served.
  const std::string large = MessageOfSize(500 * 1024);
  Reply refused = One(
      Exchange(*port, Request("POST", "/mcp", {"Host: 127.0.0.1", "X-Vexmarin-Token: t"}, large)));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many request bodies in flight\n");
  EXPECT_EQ(refused.headers["retry-after"], "1");

  const Reply small = One(Exchange(
      *port, Request("POST", "/mcp", {"Host: 127.0.0.1", "X-Vexmarin-Token: t"}, R"({"id":5})")));
  EXPECT_EQ(small.status, 200);

  // Once the holder is gone, its room serves the large body.
  ::close(holder);
  Reply later;
  // The server notices the holder's close on its own schedule, so this retries up to 50 times, 100
  // ms apart.
  for (int i = 0; i < 50 && later.status != 200; ++i) {
    later = One(Exchange(
        *port, Request("POST", "/mcp", {"Host: 127.0.0.1", "X-Vexmarin-Token: t"}, large)));
    if (later.status != 200)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(later.status, 200);
}

TEST(McpBridgeProcess, StartMcpServerAnswersTheFirstPortAndKeepsTheFirstSocket) {
  FakeHost first;
  FakeHost second;
  auto c = host::HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto &sidecar = **c;
  ASSERT_TRUE(sidecar.Handshake().ok()) << sidecar.StderrText();

  // Sends one request to the sidecar and waits up to kTimeout for the answer. It returns null JSON
  // when there is none, so the comparisons that follow fail.
  auto ask = [&](json request) {
    EXPECT_TRUE(sidecar.Send(std::move(request)).ok());
    auto a = sidecar.ReadAnswer(kTimeout);
    EXPECT_TRUE(a.ok()) << sidecar.StderrText();
    return a.ok() ? *a : json();
  };
  const json refused = {{"requestId", "bad"},
                        {"success", false},
                        {"message", "StartMcpServer requires a socketPath"}};
  // No data, data that is not an object, an object without socketPath, and a preferredPorts that
  // is not an array all get the same refusal.
  for (const json &data : {json(), json("not an object"), json::object(),
                           json{{"socketPath", first.path()}, {"preferredPorts", "80"}}}) {
    SCOPED_TRACE(data.dump());
    json req = {{"action", "StartMcpServer"}, {"requestId", "bad"}};
    if (!data.is_null())
      req["data"] = data;
    EXPECT_EQ(ask(req), refused);
  }

  const json a1 = ask({{"action", "StartMcpServer"},
                       {"requestId", "s1"},
                       {"data", {{"socketPath", first.path()}, {"preferredPorts", {0}}}}});
  ASSERT_EQ(a1["success"], true) << a1;
  ASSERT_EQ(a1["data"].size(), 1u);
  const int port = a1["data"]["port"];
  EXPECT_GT(port, 0);
  // A second start with another socket under a differently cased key and another preferred port
  // still succeeds and reports the first port.
  const json a2 = ask({{"action", "StartMcpServer"},
                       {"requestId", "s2"},
                       {"data", {{"SOCKETPATH", second.path()}, {"preferredPorts", {port + 1}}}}});
  EXPECT_EQ(a2, (json{{"requestId", "s2"}, {"success", true}, {"data", {{"port", port}}}}));

  const Reply r =
      One(Exchange(port, Request("POST", "/mcp-external",
                                 {"Host: localhost", "Authorization: Bearer x"}, R"({"id":1})")));
  EXPECT_EQ(r.status, 200);
  // The request reached the first host with its bearer token, and the second host saw nothing.
  EXPECT_EQ(first.hellos(), std::vector<std::string>{Hello("external", "x")});
  EXPECT_TRUE(second.hellos().empty());
}

} // namespace
} // namespace vex
