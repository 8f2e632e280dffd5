#pragma once

// Owned file descriptors, unix-domain stream connections and a write loop
// that carries a buffer through short writes and interrupted calls.

#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace vex {

// A file descriptor closed when its holder goes away.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o)
      reset(o.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// The system's text for an errno value, starting in lower case as every
// technical error text here does ("no such file or directory").
std::string ErrnoText(int err);

// Connects to the unix-domain stream socket at path. The error reads
// "dial unix <path>: connect: <cause>".
Result<UniqueFd> ConnectUnixSocket(const std::string &path);

// Writes all of data. On a socket the write never raises SIGPIPE; a peer
// that has gone away is an EPIPE error.
Status WriteFull(int fd, std::string_view data);

} // namespace vex
