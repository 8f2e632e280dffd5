#pragma once

namespace vex {

// The relay mode ("mcp-relay" as first argument). Never returns.
[[noreturn]] void runMcpRelay();

} // namespace vex
