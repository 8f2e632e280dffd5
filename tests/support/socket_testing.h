#pragma once

namespace vex::testing {

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, written to
// `port`; the caller owns the descriptor.
int ListenLoopback(int backlog, int &port);

} // namespace vex::testing
