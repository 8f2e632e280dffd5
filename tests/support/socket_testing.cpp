/*
 * Opens a TCP listener on the loopback address and reports the port the kernel chose.
 */
#include "support/socket_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vex::testing {

int ListenLoopback(int backlog, int &port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from value-initialisation, which asks the kernel to pick one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::listen(fd, backlog);
  // getsockname reads back the bound address to learn the chosen port.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

} // namespace vex::testing
