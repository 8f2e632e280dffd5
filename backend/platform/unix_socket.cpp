#include "backend/platform/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "backend/platform/os.h"

namespace vex {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<UniqueFd> ConnectUnixSocket(const std::string &path) {
  auto fail = [&](int err) { return Error("dial unix " + path + ": connect: " + ErrnoText(err)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL; a longer one would name a
  // different socket once cut.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) ||
      path.find('\0') != std::string::npos) {
    return fail(EINVAL);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(os::Socket(AF_UNIX, SOCK_STREAM, 0, false));
  if (!fd.valid())
    return fail(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
    return fd;
  if (errno != EINTR)
    return fail(errno);
  // An interrupted connect goes on in the background; calling connect again
  // would only say EALREADY, so wait for it to finish and take its outcome.
  pollfd p{fd.get(), POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR)
      return fail(errno);
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return fail(errno);
  if (err != 0)
    return fail(err);
  return fd;
}

Status WriteFull(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n =
        socket ? os::Send(fd, data.data(), data.size()) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return Error(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

} // namespace vex
