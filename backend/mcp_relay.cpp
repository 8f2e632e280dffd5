#include "backend/mcp_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "backend/framing.h"
#include "backend/mcp_bridge.h"
#include "backend/platform/unix_socket.h"

namespace vex {

namespace {

constexpr const char *kPrefix = "vexmarin mcp-relay: ";

// Copies bytes until end of input or the first error on either side.
void CopyStream(int from, int to) {
  char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    if (!WriteFull(to, std::string_view(buf, static_cast<std::size_t>(n))).ok())
      return;
  }
}

// Where the two copy tasks report that they ended; the first report ends
// the relay.
struct Finish {
  std::mutex mu; // guards ended
  std::condition_variable cv;
  int ended = 0;

  void post() {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++ended;
    }
    cv.notify_all();
  }
  void waitFirst() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ended > 0; });
  }
};

const char *Setting(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

} // namespace

void runMcpRelay() {
  const char *socketPath = Setting("VEXMARIN_MCP_SOCKET");
  const char *token = Setting("VEXMARIN_MCP_TOKEN");
  if (socketPath == nullptr || token == nullptr) {
    writeDiagnostic(std::string(kPrefix) + "missing VEXMARIN_MCP_SOCKET/VEXMARIN_MCP_TOKEN\n");
    exitProcess(1);
  }
  auto conn = connectBackchannel(socketPath, token, "session");
  if (!conn.ok()) {
    writeDiagnostic(kPrefix + conn.error().message() + "\n");
    exitProcess(1);
  }
  const int fd = conn->get();

  // Never destroyed: the copy task still blocked in a read when the process
  // ends must find it alive.
  auto *finish = new Finish;
  try {
    std::thread([fd, finish] {
      CopyStream(STDIN_FILENO, fd);
      finish->post();
    }).detach();
    std::thread([fd, finish] {
      CopyStream(fd, STDOUT_FILENO);
      finish->post();
    }).detach();
  } catch (const std::exception &e) {
    writeDiagnostic(kPrefix + std::string(e.what()) + "\n");
    exitProcess(1);
  }
  finish->waitFirst();
  // Shutting down ends the connection for the host at once. The descriptor
  // itself is left to the exit: the other copy task may still be inside a
  // read or write on it, and closing it under that call could hand the
  // number to something else.
  ::shutdown(fd, SHUT_RDWR);
  (void)conn->release();
  exitProcess(0);
}

} // namespace vex
