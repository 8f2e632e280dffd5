#pragma once

namespace vex {

// The relay mode ("mcp-relay" as first argument): for an agent that speaks
// MCP on its standard input and output. Opens one backchannel connection to
// the socket in VEXMARIN_MCP_SOCKET, presenting VEXMARIN_MCP_TOKEN, and
// copies bytes both ways until either direction ends. Never returns: ends
// with status 1 when the settings are missing or the connection fails, and
// with status 0 otherwise.
[[noreturn]] void runMcpRelay();

} // namespace vex
