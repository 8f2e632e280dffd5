#include "backend/platform/pipe_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace vex {

bool GrowPipeBuffer(int fd) {
#ifdef F_SETPIPE_SZ
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return false;
  }
  long most = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (most <= 0 || now < 0) {
    return false;
  }
  if (now >= most) {
    return true;
  }
  // Refused (EPERM) once the user's pipes hold more than the soft limit:
  // the pipe then keeps the size it has.
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(most)) >= 0;
#else
  (void)fd;
  return false;
#endif
}

} // namespace vex
