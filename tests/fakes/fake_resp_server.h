#pragma once

// A Redis server stand-in on 127.0.0.1 for what real servers will not do on
// demand: stay silent, announce nodes without a host, drop a connection in
// the middle of a pipeline, nest a reply 100,000 levels deep, or announce a
// bulk of 2^62 bytes.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vex::testing {

class FakeRespServer {
public:
  // Answers one command with the raw bytes to send back; none closes the
  // connection at once.
  using Handler = std::function<std::optional<std::string>(const std::vector<std::string> &argv)>;

  explicit FakeRespServer(Handler handler);
  // Accepts connections (the kernel completes the TCP handshake) and never
  // reads or answers.
  static std::unique_ptr<FakeRespServer> Silent();
  ~FakeRespServer();
  FakeRespServer(const FakeRespServer &) = delete;
  FakeRespServer &operator=(const FakeRespServer &) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Every command received, in order, as "WORD arg ..." texts.
  std::vector<std::string> commands() const;

private:
  FakeRespServer() = default;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  bool silent_ = false;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_; // guards the three below
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> log_;
};

// RESP texts for handlers.
std::string RespBulk(const std::string &s);
std::string RespArray(const std::vector<std::string> &encodedItems);

} // namespace vex::testing
