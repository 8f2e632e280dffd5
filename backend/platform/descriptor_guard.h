#pragma once

// Keeps a loaded client library away from the process's own standard
// streams. The request pipe belongs to the request loop alone: a library
// that opens it by any name (/dev/stdin, /dev/fd/0, /proc/self/fd/0, the
// host's end under /proc/<pid>/fd, a symbolic link to any of them) would read
// request lines the loop never sees, and one that opens the answer pipe
// would write into the host's stream. The guard sends the library's own
// calls of open, fopen and creat through a check of what was opened, so
// every spelling of a path is caught once the kernel has resolved it: a
// file that is one of the streams of descriptors 0, 1 and 2 (unless it is a
// plain file or directory, which another open cannot take anything from) is
// closed again and the call fails with EACCES.

#include "backend/platform/result.h"

namespace vex {

// Guards the library of a dlopen handle; call once per library, before the
// library runs anything. Fails when the library's calls cannot be rerouted
// on this platform.
Status GuardLibraryOpens(void *dlHandle);

} // namespace vex
