// The relay mode, run as the agent runs it: the sidecar binary with
// "mcp-relay", its settings in the environment, a fake host on a unix
// socket.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;

// Guards against a hung child only; nothing here measures speed.
constexpr std::chrono::seconds kTimeout(20);

// One connection's worth of host: reads the hello line, then acts by mode.
class FakeHost {
public:
  enum class Mode {
    Echo,   // writes every line it reads back, prefixed with "host:"
    Stream, // writes without pause until the connection fails
    Hangup, // closes right after the hello
  };

  // Each FakeHost serves one accepted connection. The listener is bound and listening before the
  // worker starts, so a relay started right after construction can connect. If bind or listen
  // fails, the test is marked failed but the worker still starts.
  explicit FakeHost(Mode mode) : mode_(mode) {
    dir_ = testing::MakeTempDir("vex-relay-");
    path_ = dir_ + "/host.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zero-filled and at most size-1 bytes are copied, so sun_path stays terminated; a
    // path that is too long is cut short.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "fake host cannot listen on " << path_ << ": " << std::strerror(errno);
    }
    worker_ = std::thread([this] { Serve(); });
  }

  // Shutting down the listener wakes a worker still blocked in accept. Shutting down a live
  // connection wakes its recv or send. Either way join returns even when no relay connected or the
  // host is mid-stream.
  ~FakeHost() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = conn_.load(); fd >= 0)
      ::shutdown(fd, SHUT_RDWR);
    worker_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  const std::string &path() const { return path_; }

  // hello() and received() copy under mu_ because the worker, and in Stream mode its reader
  // thread, appends while the test reads.
  std::string hello() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hello_;
  }
  std::string received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

private:
  // In Echo and Hangup modes, bytes wait in pending until a newline, so "ab" then "c\n" yields the
  // one line "abc\n". The first line is the hello; in Echo each later line is recorded and sent
  // back.
  void Serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    // Publishing the descriptor lets the destructor shut it down while recv or send blocks.
    conn_ = fd;
    std::string pending;
    bool haveHello = false;
    char buf[4096];
    if (mode_ == Mode::Stream) {
      // Read the hello in the background so that writing starts at once.
      std::thread reader([&] {
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0)
            return;
          std::lock_guard<std::mutex> lock(mu_);
          hello_.append(buf, static_cast<std::size_t>(n));
        }
      });
      // Each chunk is 4095 'h' plus a newline, 4096 bytes, which the relay test reads back as one
      // line of 4095 'h'.
      const std::string chunk = std::string(4095, 'h') + "\n";
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. That
      // failure is the loop's only exit, so the host writes until the relay's end goes away.
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      reader.join();
    } else {
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        bool stop = false;
        while ((nl = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, nl + 1);
          pending.erase(0, nl + 1);
          // The lock is taken per line so hello() and received() never see a half-written line.
          std::lock_guard<std::mutex> lock(mu_);
          if (!haveHello) {
            hello_ = line;
            haveHello = true;
            // Hangup closes right after the hello, without reading or echoing anything further.
            if (mode_ == Mode::Hangup) {
              stop = true;
              break;
            }
            // The hello itself is never echoed.
            continue;
          }
          received_ += line;
          const std::string echo = "host:" + line;
          ::send(fd, echo.data(), echo.size(), MSG_NOSIGNAL);
        }
        if (stop)
          break;
      }
    }
    // Cleared before close so the destructor does not shut down a descriptor that is being closed.
    conn_ = -1;
    ::close(fd);
  }

  Mode mode_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  // Atomic because the worker writes it and the destructor reads it from another thread.
  std::atomic<int> conn_{-1};
  std::thread worker_;
  mutable std::mutex mu_; // guards hello_, received_
  std::string hello_;
  std::string received_;
};

// Sets (or, for nullopt, removes) the relay's settings for the children
// started while it lives.
class RelayEnv {
public:
  // The destructor unsets both variables whatever they held before, so values set outside the test
  // do not survive it.
  RelayEnv(std::optional<std::string> socket, std::optional<std::string> token) {
    Set("VEXMARIN_MCP_SOCKET", socket);
    Set("VEXMARIN_MCP_TOKEN", token);
  }
  ~RelayEnv() {
    ::unsetenv("VEXMARIN_MCP_SOCKET");
    ::unsetenv("VEXMARIN_MCP_TOKEN");
  }

private:
  static void Set(const char *name, const std::optional<std::string> &v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
};

// The settings exist only while Start runs; the child takes its environment at start, and both are
// cleared on return. A failed start records a failure and yields nullptr.
std::unique_ptr<HostClient> StartRelay(std::optional<std::string> socket,
                                       std::optional<std::string> token) {
  RelayEnv env(std::move(socket), std::move(token));
  auto c = HostClient::Start(VEX_SIDECAR_BIN, {"mcp-relay"});
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

// Waits at most kTimeout; a failed wait records a failure and yields -1, which matches no expected
// status.
int ExitStatus(HostClient &c) {
  auto st = c.Wait(kTimeout);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return st.ok() ? *st : -1;
}

TEST(McpRelay, MissingSettingsEndWithStatus1) {
  FakeHost host(FakeHost::Mode::Echo);
  struct Case {
    const char *name;
    std::optional<std::string> socket;
    std::optional<std::string> token;
  };
  // Empty strings must count as missing, the same as unset variables.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt},
      {"socket only", host.path(), std::nullopt},
      {"token only", std::nullopt, "tok"},
      {"empty token", host.path(), ""},
      {"empty socket", "", "tok"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = StartRelay(c.socket, c.token);
    ASSERT_TRUE(relay);
    EXPECT_EQ(ExitStatus(*relay), 1);
    EXPECT_EQ(relay->StderrText(),
              "vexmarin mcp-relay: missing VEXMARIN_MCP_SOCKET/VEXMARIN_MCP_TOKEN\n");
  }
  // No case may reach the host, so no hello arrives.
  EXPECT_EQ(host.hello(), "");
}

TEST(McpRelay, ConnectFailureEndsWithStatus1) {
  // The directory exists but the socket file does not, so connect fails with ENOENT.
  const std::string dir = testing::MakeTempDir("vex-relay-none-");
  const std::string path = dir + "/none.sock";
  auto relay = StartRelay(path, "tok");
  ASSERT_TRUE(relay);
  EXPECT_EQ(ExitStatus(*relay), 1);
  EXPECT_EQ(relay->StderrText(), "vexmarin mcp-relay: connect failed: dial unix " + path +
                                     ": connect: no such file or directory\n");
  std::filesystem::remove_all(dir);
}

TEST(McpRelay, CopiesBytesBothWaysAfterTheHello) {
  FakeHost host(FakeHost::Mode::Echo);
  // The quote and backslash check that the hello escapes the token as JSON: t"o\k is sent as
  // "t\"o\\k".
  auto relay = StartRelay(host.path(), R"(t"o\k)");
  ASSERT_TRUE(relay);
  // Not JSON on purpose: the relay does not read what it copies.
  ASSERT_TRUE(relay->SendRaw("first line\n{\"id\":1}\n").ok());
  auto l1 = relay->ReadLine(kTimeout);
  auto l2 = relay->ReadLine(kTimeout);
  ASSERT_TRUE(l1.ok() && l2.ok()) << relay->StderrText();
  EXPECT_EQ(*l1, "host:first line");
  EXPECT_EQ(*l2, "host:{\"id\":1}");
  EXPECT_EQ(host.hello(), "{\"kind\":\"session\",\"token\":\"t\\\"o\\\\k\"}\n");
  EXPECT_EQ(host.received(), "first line\n{\"id\":1}\n");

  // End of standard input ends the copy; the relay must then exit 0 with nothing on stderr.
  relay->CloseStdin();
  EXPECT_EQ(ExitStatus(*relay), 0);
  EXPECT_EQ(relay->StderrText(), "");
}

TEST(McpRelay, EndOfInputEndsTheRelayWhileTheHostStillSends) {
  FakeHost host(FakeHost::Mode::Stream);
  auto relay = StartRelay(host.path(), "tok");
  ASSERT_TRUE(relay);
  // The host writes without waiting, so this line shows its bytes flow before input closes.
  auto first = relay->ReadLine(kTimeout); // the host's bytes are flowing
  ASSERT_TRUE(first.ok()) << relay->StderrText();
  EXPECT_EQ(*first, std::string(4095, 'h'));
  // The relay must exit 0 even while the host is still sending.
  relay->CloseStdin();
  EXPECT_EQ(ExitStatus(*relay), 0);
  EXPECT_EQ(relay->StderrText(), "");
}

TEST(McpRelay, HostHangingUpEndsTheRelay) {
  FakeHost host(FakeHost::Mode::Hangup);
  auto relay = StartRelay(host.path(), "tok");
  ASSERT_TRUE(relay);
  // Standard input stays open: only the host's end ends the copy.
  EXPECT_EQ(ExitStatus(*relay), 0);
  // The hello is still delivered whole before the host hangs up.
  EXPECT_EQ(host.hello(), "{\"kind\":\"session\",\"token\":\"tok\"}\n");
}

} // namespace
} // namespace vex
