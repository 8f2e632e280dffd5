#pragma once

// The MCP bridge: a small HTTP server on 127.0.0.1 through which AI agents
// reach the host. Each POST carries one JSON-RPC message; it is forwarded,
// unread, over a fresh connection to the host's unix-domain socket (the
// backchannel) and the host's reply line is returned. The process never
// judges a token: it hands it to the host in the hello line of the
// connection, and the host decides.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/result.h"
#include "backend/platform/unix_socket.h"

namespace vex {

// The largest HTTP body forwarded to the host.
inline constexpr std::size_t kMcpBodyLimit = 10 * 1024 * 1024;

// Reads the body of one HTTP request when the handler asks for it, so that
// the checks that need no body answer before any of it is read.
class McpBodyReader {
public:
  virtual ~McpBodyReader() = default;
  // At most limit bytes of the body; fewer when the body is shorter.
  virtual Result<std::string> Read(std::size_t limit) = 0;
};

struct McpHttpRequest {
  std::string method;
  // The Host header's value (or the authority of an absolute request target).
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  McpBodyReader *body = nullptr;

  // The first value of a header, its name compared without regard to case;
  // empty when absent.
  std::string_view header(std::string_view name) const;
};

struct McpHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using McpHandler = std::function<McpHttpResponse(const McpHttpRequest &)>;
// Where a route finds the token it presents to the host; the view points
// into the request.
using McpTokenGetter = std::function<std::string_view(const McpHttpRequest &)>;

// Starts the bridge on the first call, forwarding to socketPath. Every call,
// concurrent ones included, answers the first call's port or error, whatever
// it passes. The server is never shut down.
Result<int> startMcpHTTPServer(const std::string &socketPath,
                               const std::vector<std::int64_t> &preferredPorts);

// What a connection may hold before it has asked for anything: any local
// process can connect, authenticated or not.
struct McpServeLimits {
  // A connection whose request (request line, headers and body) has not come
  // this long after the server began to wait for it is closed. A request
  // that has come waits for the host as long as the host takes.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(30);
  // Connections served at once; further ones wait in the listen backlog.
  std::size_t maxConnections = 512;
};

// One more bridge server, without the once-only guard: listens, starts
// serving in a task of its own and answers the port. The server lives for
// the rest of the process.
Result<int> launchMcpHTTPServer(const std::string &socketPath,
                                const std::vector<std::int64_t> &preferredPorts,
                                const McpServeLimits &limits = {});

// Listens on 127.0.0.1: the first preferred port in 1..65535 that can be
// bound, else a port the system chooses.
Result<UniqueFd> listenLocalhost(const std::vector<std::int64_t> &preferredPorts);

// The handler of one route: checks the request, forwards its body and
// answers with the host's reply.
McpHandler mcpHTTPHandler(std::string socketPath, McpTokenGetter token, std::string kind);

// The credentials of an "Authorization: Bearer <token>" header, exactly as
// sent; empty for any other scheme or spelling.
std::string_view bearerToken(const McpHttpRequest &req);

// Both the Host and, when present, the Origin must name this machine: a web
// page elsewhere must not reach the bridge through the user's browser.
bool isLoopbackRequest(const McpHttpRequest &req);
bool isLoopbackHostname(std::string_view host);

// True when body is a JSON object whose "id" is present and not null: a
// request the host answers, as opposed to a notification or a batch.
bool hasJSONRPCID(std::string_view body);

// Removes insignificant white space from a JSON text without re-encoding
// it: key order, duplicate keys, number spelling and string escapes stay as
// sent. Fails when body is not one valid JSON value.
Result<std::string> compactJSON(std::string body);

// Opens a backchannel connection and writes its hello line
// {"kind":...,"token":...}. Errors read "connect failed: <cause>" or
// "handshake failed: <cause>".
Result<UniqueFd> connectBackchannel(const std::string &socketPath, std::string_view token,
                                    std::string_view kind);

} // namespace vex
