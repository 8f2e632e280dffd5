#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "backend/framing.h"
#include "backend/mcp_relay.h"
#include "backend/platform/os.h"
#include "backend/request_loop.h"
#include "backend/service/database_service.h"

int main(int argc, char **argv) {
  // A host that goes away must not kill the process in the middle of a
  // write; the write fails with EPIPE instead and is dropped.
  ::signal(SIGPIPE, SIG_IGN);

  if (argc > 1 && std::strcmp(argv[1], "mcp-relay") == 0) {
    vex::runMcpRelay();
  }
  // Large answers then wait on a slow host far less often.
  (void)vex::os::GrowPipeBuffer(STDOUT_FILENO);
  vex::runSidecar(vex::NewDatabaseService(), STDIN_FILENO);
}
