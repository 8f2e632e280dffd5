/*
 * Runs a loopback TCP server. An acceptor thread polls the listening socket and a self-pipe,
 * records each accepted descriptor and, unless silent, starts one worker thread for it. Each
 * worker feeds received bytes to a RespReader, logs every complete command and writes the
 * handler's whole answer back; an empty answer shuts the connection. The destructor stops the
 * acceptor through the pipe, shuts every connection so blocked recv calls return, and joins the
 * workers before closing any descriptor. mu_ guards the worker list, descriptor list and command
 * log shared by these threads.
 */
#include "fakes/fake_resp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend/platform/redis/resp.h"
#include "support/socket_testing.h"

namespace vex::testing {

// The pipe must exist before the acceptor starts, because acceptLoop polls its read end.
FakeRespServer::FakeRespServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ListenLoopback(64, port_);
  ::pipe(stopPipe_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Built with the private default constructor, so handler_ stays empty; silent_ is set before the
// thread starts, so acceptLoop never sees it false.
std::unique_ptr<FakeRespServer> FakeRespServer::Silent() {
  std::unique_ptr<FakeRespServer> s(new FakeRespServer());
  s->silent_ = true;
  s->listenFd_ = ListenLoopback(64, s->port_);
  ::pipe(s->stopPipe_);
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

FakeRespServer::~FakeRespServer() {
  ::write(stopPipe_[1], "x", 1);
  // The acceptor is joined first, so no descriptor or worker is added after the swap below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    // The threads are moved out and joined without holding mu_, which workers take to log
    // commands.
    workers.swap(workers_);
  }
  for (auto &t : workers) {
    t.join();
  }
  for (int fd : fds_) {
    ::close(fd);
  }
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> FakeRespServer::commands() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

void FakeRespServer::acceptLoop() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // A failed poll, such as an interrupted one, is retried.
    if (::poll(p, 2, -1) < 0) {
      continue;
    }
    // The stop byte wins over a pending connection, so shutdown is not delayed by one.
    if (p[1].revents != 0) {
      return;
    }
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    // Counted for silent servers too, whose connections stay open but are never read.
    ++accepted_;
    std::lock_guard<std::mutex> lk(mu_);
    fds_.push_back(fd);
    // Appended under mu_, so the destructor's swap sees every worker started.
    if (!silent_) {
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
}

void FakeRespServer::serve(int fd) {
  redis::RespReader reader;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero (peer closed or shutdown) or an error ends the worker; the destructor closes the
    // descriptor.
    if (n <= 0) {
      return;
    }
    reader.Feed(buf, static_cast<std::size_t>(n));
    while (true) {
      auto next = reader.Next();
      // Draining stops when no complete command is buffered or the reader reports an error, and
      // the worker goes back to recv.
      if (!next.ok() || !next->has_value()) {
        break;
      }
      std::vector<std::string> argv;
      std::string line;
      for (const auto &e : (*next)->elements) {
        argv.push_back(e.str);
        // Arguments are joined by single spaces, so SET k v is logged as "SET k v".
        line += (line.empty() ? "" : " ") + e.str;
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Logged before the handler runs, so a command that makes the handler drop the connection
        // still appears in commands().
        log_.push_back(line);
      }
      auto answer = handler_(argv);
      if (!answer) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      std::string_view rest = *answer;
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop
        // resends what a partial send left.
        ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) {
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
  }
}

// Appended piece by piece: GCC 12 takes `"$" + std::string&&` for an
// overlapping copy (-Wrestrict), wrongly.
std::string RespBulk(const std::string &s) {
  // For "ab" this gives "$2\r\nab\r\n"; the length counts bytes.
  std::string out = "$";
  out += std::to_string(s.size());
  out += "\r\n";
  out += s;
  out += "\r\n";
  return out;
}

// Items must be encoded already: {RespBulk("GET"), RespBulk("k")} gives
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::string RespArray(const std::vector<std::string> &encodedItems) {
  std::string out = "*";
  out += std::to_string(encodedItems.size());
  out += "\r\n";
  for (const auto &i : encodedItems) {
    out += i;
  }
  return out;
}

} // namespace vex::testing
