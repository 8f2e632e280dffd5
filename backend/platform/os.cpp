#include "backend/platform/os.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif

namespace vex::os {
namespace {

#if defined(__linux__)
constexpr bool kHasNative = true;
#else
constexpr bool kHasNative = false;
#endif

bool native(Path path) { return kHasNative && path == Path::kNative; }

// The properties the Linux flags give at creation, set afterwards. A child
// that another thread forks between the two calls keeps a copy across its
// exec; the only children are short-lived credential processes, for which
// that copy only delays the close of the socket until they end.
bool setProperties(int fd, bool nonBlocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return false;
  }
  const int want = nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

void closeKeepingErrno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

// A socket of ours never raises SIGPIPE: where send has no flag for it, the
// socket carries the option, which also covers writes made by TLS.
bool noSigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
  return true;
#endif
}

int portableSocketProperties(int fd, bool nonBlocking) {
  if (fd < 0) {
    return -1;
  }
  if (!setProperties(fd, nonBlocking) || !noSigpipe(fd)) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

} // namespace

int Socket(int domain, int type, int protocol, bool nonBlocking, Path path) {
#if defined(__linux__)
  if (native(path)) {
    return ::socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
  }
#endif
  (void)path;
  return portableSocketProperties(::socket(domain, type, protocol), nonBlocking);
}

int Accept(int listener, bool nonBlocking, Path path) {
#if defined(__linux__)
  if (native(path)) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  }
#endif
  (void)path;
  // An accepted socket inherits the listener's O_NONBLOCK on macOS, not on
  // Linux, so the flag is set to what was asked either way.
  return portableSocketProperties(::accept(listener, nullptr, nullptr), nonBlocking);
}

bool Pipe(int fds[2], bool nonBlocking, Path path) {
#if defined(__linux__)
  if (native(path)) {
    return ::pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0;
  }
#endif
  (void)path;
  if (::pipe(fds) != 0) {
    return false;
  }
  if (!setProperties(fds[0], nonBlocking) || !setProperties(fds[1], nonBlocking)) {
    closeKeepingErrno(fds[0]);
    closeKeepingErrno(fds[1]);
    return false;
  }
  return true;
}

ssize_t Send(int fd, const void *data, std::size_t size) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0); // the socket carries SO_NOSIGPIPE
#endif
}

Result<WakeFd> WakeFd::Open(Path path) {
#if defined(__linux__)
  if (native(path)) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
      return Error(std::string("eventfd: ") + std::strerror(errno));
    }
    return WakeFd(fd, fd);
  }
#endif
  int fds[2];
  if (!Pipe(fds, true, path)) {
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  return WakeFd(fds[0], fds[1]);
}

WakeFd::WakeFd(WakeFd &&o) noexcept
    : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)) {}

WakeFd &WakeFd::operator=(WakeFd &&o) noexcept {
  if (this != &o) {
    close();
    read_ = std::exchange(o.read_, -1);
    write_ = std::exchange(o.write_, -1);
  }
  return *this;
}

WakeFd::~WakeFd() { close(); }

void WakeFd::close() {
  if (write_ >= 0 && write_ != read_) {
    ::close(write_);
  }
  if (read_ >= 0) {
    ::close(read_);
  }
  read_ = write_ = -1;
}

void WakeFd::Signal() const {
  // Eight bytes, as an eventfd requires; a pipe takes them as well. A full
  // pipe already wakes the poll, so a write that would block is dropped.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(write_, &one, sizeof one);
}

void WakeFd::Drain() const {
  std::uint64_t buf[8];
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

std::uint64_t PhysicalMemoryBytes() {
#if defined(__APPLE__)
  std::uint64_t bytes = 0;
  std::size_t size = sizeof bytes;
  if (::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0) {
    return 0;
  }
  return bytes;
#elif defined(_SC_PHYS_PAGES)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#else
  return 0;
#endif
}

bool SetPipeBufferSize([[maybe_unused]] int fd, [[maybe_unused]] int bytes, Path path) {
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  if (native(path)) {
    return ::fcntl(fd, F_SETPIPE_SZ, bytes) >= 0;
  }
#endif
  (void)path;
  return false;
}

bool GrowPipeBuffer([[maybe_unused]] int fd, Path path) {
#if defined(__linux__) && defined(F_GETPIPE_SZ)
  if (!native(path)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return false;
  }
  long most = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (most <= 0 || most > INT_MAX || now < 0) {
    return false;
  }
  if (now >= most) {
    return true;
  }
  // Refused (EPERM) once the user's pipes hold more than the soft limit:
  // the pipe then keeps the size it has.
  return SetPipeBufferSize(fd, static_cast<int>(most), path);
#else
  (void)path;
  return false;
#endif
}

std::string ExecutablePath() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return {};
  }
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
#elif defined(__linux__)
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
#else
  return {};
#endif
}

} // namespace vex::os
