#include "backend/mcp_relay.h"

#include "backend/framing.h"

namespace vex {

void runMcpRelay() {
  writeDiagnostic("vexmarin mcp-relay: not available\n");
  exitProcess(1);
}

} // namespace vex
