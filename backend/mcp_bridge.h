#pragma once

// The MCP bridge: a small HTTP server on 127.0.0.1 through which AI agents
// reach the host. Each POST carries one JSON-RPC message; it is forwarded,
// unread, over a fresh connection to the host's unix-domain socket (the
// backchannel) and the host's reply line is returned. The process never
// judges a token: it hands it to the host in the hello line of the
// connection as soon as a request's head is in, and the host decides; a host
// that hangs up on it ends the request before its body is read. The HTTP server is mcp_http.h, the Host
// and Origin checks mcp_origin.h, the reading of bodies mcp_json_scan.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mcp_http.h"
#include "backend/platform/result.h"
#include "backend/platform/unix_socket.h"

namespace vex {

// The largest HTTP body forwarded to the host.
inline constexpr std::size_t kMcpBodyLimit = 10 * 1024 * 1024;

// Where a route finds the token it presents to the host; the view points
// into the request.
using McpTokenGetter = std::function<std::string_view(const McpHttpRequest &)>;

// Starts the bridge on the first call, forwarding to socketPath. Every call,
// concurrent ones included, answers the first call's port or error, whatever
// it passes. The server is never shut down.
Result<int> startMcpHTTPServer(const std::string &socketPath,
                               const std::vector<std::int64_t> &preferredPorts);

// One more bridge server, without the once-only guard: listens, starts
// serving in a task of its own and answers the port. The server lives for
// the rest of the process.
Result<int> launchMcpHTTPServer(const std::string &socketPath,
                                const std::vector<std::int64_t> &preferredPorts,
                                const McpServeLimits &limits = {});

// The handler of one route: checks the request, forwards its body and
// answers with the host's reply.
McpHandler mcpHTTPHandler(std::string socketPath, McpTokenGetter token, std::string kind);

// The credentials of an "Authorization: Bearer <token>" header, exactly as
// sent; empty for any other scheme or spelling.
std::string_view bearerToken(const McpHttpRequest &req);

// Opens a backchannel connection and writes its hello line
// {"kind":...,"token":...}. Errors read "connect failed: <cause>" or
// "handshake failed: <cause>".
Result<UniqueFd> connectBackchannel(const std::string &socketPath, std::string_view token,
                                    std::string_view kind);

} // namespace vex
