#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "backend/framing.h"
#include "backend/mcp_relay.h"
#include "backend/request_loop.h"

int main(int argc, char **argv) {
  // A host that goes away must not kill the process in the middle of a
  // write; the write fails with EPIPE instead and is dropped.
  ::signal(SIGPIPE, SIG_IGN);

  if (argc > 1 && std::strcmp(argv[1], "mcp-relay") == 0) {
    vex::runMcpRelay();
  }
  // The service core joins here once it exists; until then every request is
  // answered by the dispatcher alone.
  std::shared_ptr<vex::DatabaseService> service;
  vex::runSidecar(std::move(service), STDIN_FILENO);
}
