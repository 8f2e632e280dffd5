#pragma once

namespace vex {

// Grows the kernel buffer of the pipe behind fd to the largest size the
// system allows an unprivileged process, so a writer of large answers waits
// on a slow reader less often. False, with nothing changed, when fd is not a
// pipe, the system refuses, or the platform cannot resize pipes.
bool GrowPipeBuffer(int fd);

} // namespace vex
