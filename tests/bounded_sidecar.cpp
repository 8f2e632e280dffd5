// The sidecar with its memory bounds set from its command line, for the
// process tests that need a bound small enough to reach: `vex-bounded-sidecar
// <answer bound> [<process budget>]`, both in bytes. Built for the tests
// only; the sidecar itself takes no such setting.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "backend/platform/result_memory.h"
#include "backend/request_loop.h"
#include "backend/service/database_service.h"

int main(int argc, char **argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    vex::SetResultMemoryLimit(std::strtoull(argv[1], nullptr, 10));
  }
  if (argc > 2) {
    vex::SetProcessMemoryBudget(std::strtoull(argv[2], nullptr, 10));
  }
  vex::runSidecar(vex::NewDatabaseService(), STDIN_FILENO);
}
