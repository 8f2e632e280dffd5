/*
 * Tests the os layer's descriptor helpers on both its native and portable paths. Wake descriptors,
 * created and accepted sockets, and pipes must come out close-on-exec, with non-blocking set only
 * when asked. A send to a closed peer must fail without raising SIGPIPE, and pipe buffer sizing
 * must succeed only natively on Linux. The fcntl and poll helpers at the top read back descriptor
 * flags and readiness. Unparameterized tests cover machine facts, the credential process runner
 * and GrowPipeBuffer.
 */
#include "backend/platform/os.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "backend/platform/aws/environment.h"
#include "backend/platform/context.h"
#include "backend/platform/unix_socket.h"
#include "support/socket_testing.h"

namespace vex {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A zero timeout makes this an instant probe; poll returning 1 with POLLIN set means data is
// waiting.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// Both paths run on Linux; the portable one is what macOS builds.
class OsPathTest : public ::testing::TestWithParam<os::Path> {};

TEST_P(OsPathTest, WakeFdWakesAPollFromAnotherThreadAndDrains) {
  auto wake = os::WakeFd::Open(GetParam());
  ASSERT_TRUE(wake.ok()) << wake.error().message();
  EXPECT_TRUE(closeOnExec(wake->pollFd()));
  EXPECT_FALSE(readable(wake->pollFd(), 0));

  // The sleep lets the main thread block in poll first, so the wake really crosses threads.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) // several signals before one drain
      wake->Signal();
  });
  EXPECT_TRUE(readable(wake->pollFd(), 5000));
  t.join();
  // One Drain must clear all three signals, because the descriptor reads as idle right afterwards.
  wake->Drain();
  EXPECT_FALSE(readable(wake->pollFd(), 0));

  // A moved descriptor still wakes, and the moved-from one closes nothing.
  os::WakeFd moved = std::move(*wake);
  moved.Signal();
  EXPECT_TRUE(readable(moved.pollFd(), 1000));
}

TEST_P(OsPathTest, CreatedAndAcceptedSocketsAreCloseOnExecAndNonBlockingWhenAsked) {
  // ListenLoopback fills port with the port it bound.
  int port = 0;
  UniqueFd listener(testing::ListenLoopback(4, port));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  for (const bool nb : {false, true}) {
    SCOPED_TRACE(nb ? "non-blocking" : "blocking");
    UniqueFd client(os::Socket(AF_INET, SOCK_STREAM, 0, nb, GetParam()));
    ASSERT_TRUE(client.valid()) << ErrnoText(errno);
    EXPECT_TRUE(closeOnExec(client.get()));
    EXPECT_EQ(nonBlocking(client.get()), nb);
    // A non-blocking connect may return EINPROGRESS, and the listener still queues the connection
    // for the Accept below.
    const int c = ::connect(client.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    ASSERT_TRUE(c == 0 || errno == EINPROGRESS) << ErrnoText(errno);

    UniqueFd accepted(os::Accept(listener.get(), nb, GetParam()));
    ASSERT_TRUE(accepted.valid()) << ErrnoText(errno);
    EXPECT_TRUE(closeOnExec(accepted.get()));
    EXPECT_EQ(nonBlocking(accepted.get()), nb);
  }
}

TEST_P(OsPathTest, PipeEndsAreCloseOnExecAndNonBlockingWhenAsked) {
  for (const bool nb : {false, true}) {
    SCOPED_TRACE(nb ? "non-blocking" : "blocking");
    int fds[2];
    ASSERT_TRUE(os::Pipe(fds, nb, GetParam())) << ErrnoText(errno);
    UniqueFd r(fds[0]), w(fds[1]);
    for (int fd : fds) {
      EXPECT_TRUE(closeOnExec(fd));
      EXPECT_EQ(nonBlocking(fd), nb);
    }
  }
}

std::atomic<int> gSigpipes{0};

TEST_P(OsPathTest, SendToAClosedPeerIsAnErrorAndRaisesNoSigpipe) {
  // The handler only counts, so a SIGPIPE that slipped through is recorded instead of ending the
  // test process; the previous action is restored after the sends.
  struct sigaction count {
  }, old{};
  count.sa_handler = [](int) { gSigpipes.fetch_add(1); };
  sigemptyset(&count.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &count, &old), 0);
  gSigpipes = 0;

  int port = 0;
  UniqueFd listener(testing::ListenLoopback(4, port));
  UniqueFd client(os::Socket(AF_INET, SOCK_STREAM, 0, false, GetParam()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  // The accepted end is closed at once, leaving the client connected to a peer that is gone.
  UniqueFd(os::Accept(listener.get(), false, GetParam())).reset();

  // The first write may still be taken; the peer's reset makes a later one fail.
  const std::string data(1024, 'x');
  int err = 0;
  // Up to 100 sends 5 ms apart give the peer's reset time to arrive; the loop stops at the first
  // failure and keeps its errno.
  for (int i = 0; i < 100 && err == 0; ++i) {
    if (os::Send(client.get(), data.data(), data.size()) < 0)
      err = errno;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << ErrnoText(err);
  EXPECT_EQ(gSigpipes.load(), 0);
}

TEST_P(OsPathTest, PipeBufferSizeIsLinuxOnly) {
  int fds[2];
  ASSERT_TRUE(os::Pipe(fds, false, GetParam()));
  UniqueFd r(fds[0]), w(fds[1]);
  // Asks for a 1 MiB buffer on the write end.
  const bool set = os::SetPipeBufferSize(fds[1], 1 << 20, GetParam());
#if defined(__linux__)
  EXPECT_EQ(set, GetParam() == os::Path::kNative);
#else
  EXPECT_FALSE(set);
#endif
}

// The name generator gives each instance a readable suffix, Native or Portable.
INSTANTIATE_TEST_SUITE_P(Paths, OsPathTest,
                         ::testing::Values(os::Path::kNative, os::Path::kPortable),
                         [](const auto &info) {
                           return info.param == os::Path::kNative ? "Native" : "Portable";
                         });

TEST(OsTest, MachineFactsAreKnown) {
  // The machine must report more than 64 MiB of memory and an absolute path that can be executed.
  EXPECT_GT(os::PhysicalMemoryBytes(), std::uint64_t{64} << 20);
  const std::string self = os::ExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  EXPECT_EQ(::access(self.c_str(), X_OK), 0) << self;
}

// Through the pipe of whichever path this build takes.
TEST(OsTest, CredentialProcessRunnerReadsItsChildsOutput) {
  // Only standard output is returned: the text sent to stderr is absent, and the two printf pieces
  // arrive joined.
  auto out = aws::SystemEnvironment()->RunProcess(
      Context::Background(), "printf '{\"Version\": 1}'; echo noise >&2; printf ' end'");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "{\"Version\": 1} end");
  // A non-zero exit status becomes an error naming that status.
  auto failed = aws::SystemEnvironment()->RunProcess(Context::Background(), "exit 3");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "credential process: the command failed with status 3");
}

} // namespace
// Reads the kernel's pipe-max-size setting; when the file cannot be read the result stays 0.
long PipeMaxSize() {
  long most = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  return most;
}

TEST(GrowPipeBuffer, GrowsPipesOnlyAndLeavesOthersAlone) {
#ifdef F_SETPIPE_SZ
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int before = ::fcntl(p[1], F_GETPIPE_SZ);
  const bool grown = os::GrowPipeBuffer(p[1]);
  const int after = ::fcntl(p[1], F_GETPIPE_SZ);
  // A user over the kernel's soft limit of pipe memory is refused; the pipe
  // then keeps its size.
  if (grown) {
    // A grown pipe reaches at least the system maximum read from /proc.
    EXPECT_GE(after, PipeMaxSize());
  } else {
    EXPECT_EQ(after, before);
  }
  ::close(p[0]);
  ::close(p[1]);

  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  // A descriptor that is not a pipe is refused.
  EXPECT_FALSE(os::GrowPipeBuffer(null));
  ::close(null);
#else
  // Without F_SETPIPE_SZ, growing never succeeds.
  EXPECT_FALSE(os::GrowPipeBuffer(STDOUT_FILENO));
#endif
}

} // namespace vex
