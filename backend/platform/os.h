#pragma once

// The few system calls that differ between Linux and macOS, chosen at
// compile time. Linux has flags that make a descriptor close-on-exec and
// non-blocking in the call that creates it (accept4, pipe2, SOCK_*), a
// one-descriptor wake-up (eventfd) and a send flag against SIGPIPE; macOS
// has none of these, so its path sets the same properties with fcntl right
// after creation, wakes through a pipe and marks each socket SO_NOSIGPIPE.
// Building with VEX_PORTABLE_OS makes Linux take that second path too, so
// the code macOS runs is built and tested here; the tests also call both
// paths by name.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/platform/result.h"

namespace vex::os {

enum class Path {
  kNative,   // Linux's own calls; on other systems the same as kPortable
  kPortable, // POSIX calls followed by fcntl, as on macOS
};

#if defined(__linux__) && !defined(VEX_PORTABLE_OS)
inline constexpr Path kBuiltPath = Path::kNative;
#else
inline constexpr Path kBuiltPath = Path::kPortable;
#endif

// socket(2), the descriptor close-on-exec, non-blocking when asked, and
// never raising SIGPIPE on write where the system sets that per socket.
// -1 with errno on failure.
int Socket(int domain, int type, int protocol, bool nonBlocking, Path path = kBuiltPath);

// accept(2) with the same properties for the accepted descriptor.
int Accept(int listener, bool nonBlocking, Path path = kBuiltPath);

// pipe(2), both ends close-on-exec and, when asked, non-blocking. false with
// errno on failure.
bool Pipe(int fds[2], bool nonBlocking, Path path = kBuiltPath);

// send(2) that reports a peer gone away as EPIPE instead of raising SIGPIPE.
ssize_t Send(int fd, const void *data, std::size_t size);

// A descriptor a poll can wait on and another thread can make readable:
// an eventfd on Linux, the two ends of a non-blocking pipe elsewhere.
class WakeFd {
public:
  static Result<WakeFd> Open(Path path = kBuiltPath);
  WakeFd(WakeFd &&o) noexcept;
  WakeFd &operator=(WakeFd &&o) noexcept;
  WakeFd(const WakeFd &) = delete;
  WakeFd &operator=(const WakeFd &) = delete;
  ~WakeFd();

  int pollFd() const { return read_; }
  // Safe from any thread, and while the poll runs.
  void Signal() const;
  // Takes back every Signal so far; for the polling thread.
  void Drain() const;

private:
  WakeFd(int read, int write) : read_(read), write_(write) {}
  void close();
  int read_ = -1;
  int write_ = -1; // the same descriptor as read_ for an eventfd
};

// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t PhysicalMemoryBytes();

// Asks for a pipe buffer of bytes (F_SETPIPE_SZ); false where the system
// has no such setting or refuses it, the pipe then keeps its size.
bool SetPipeBufferSize(int fd, int bytes, Path path = kBuiltPath);

// Grows the buffer of the pipe behind fd to the largest size the system
// allows an unprivileged process, so a writer of large answers waits on a
// slow reader less often. False, with nothing changed, when fd is not a pipe,
// the system refuses, or it cannot resize pipes.
bool GrowPipeBuffer(int fd, Path path = kBuiltPath);

// The absolute path of the running executable; empty when unknown.
std::string ExecutablePath();

} // namespace vex::os
