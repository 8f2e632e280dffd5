#pragma once

// The bridge's HTTP server on 127.0.0.1 (Boost.Beast): one task per
// connection, a bounded number of connections at once, deadlines on the
// arrival of each request's head and of the whole request, and a budget for
// the bodies held at once. It knows routes and handlers, not what they
// forward.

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

// The codes of the body reads that stop for a reason other than the client's
// connection.
inline constexpr std::string_view kMcpPeerGone = "MCP_PEER_GONE";      // the watched peer hung up
inline constexpr std::string_view kMcpBodyNoRoom = "MCP_BODY_NO_ROOM"; // over the body budget

// Reads the body of one HTTP request when the handler asks for it, so that
// the checks that need no body answer before any of it is read.
class McpBodyReader {
public:
  virtual ~McpBodyReader() = default;
  // At most limit bytes of the body; fewer when the body is shorter. While
  // the body is awaited, a peer descriptor (>= 0) is watched too: when its
  // far end hangs up first, the read stops with the code kMcpPeerGone. A
  // body that finds no room in the server's budget for bodies in flight
  // stops with kMcpBodyNoRoom.
  virtual Result<std::string> Read(std::size_t limit, int peer = -1) = 0;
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

// What a connection may hold before it has asked for anything: any local
// process can connect, authenticated or not.
struct McpServeLimits {
  // A connection whose request head (request line and headers) has not come
  // this long after the server began to wait for it is closed, so that slow
  // heads give their slots back before an agent in the backlog waits long.
  std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(1);
  // The same for the whole request, body included. A request that has come
  // waits for the host as long as the host takes.
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(30);
  // Connections served at once; further ones wait in the listen backlog.
  std::size_t maxConnections = 512;
  // The bytes of request bodies held at once across all connections, beyond
  // the first bodyAllowance bytes of each, which every connection may hold
  // on its own so that small messages never wait for large ones. A body that
  // finds no room within a short wait is refused.
  std::size_t bodyBudget = 64 * 1024 * 1024;
  std::size_t bodyAllowance = 64 * 1024;
};

// One path and the handler that answers it.
struct McpRoute {
  std::string path;
  McpHandler handler;
};

// A plain-text answer: the message and a newline.
McpHttpResponse mcpTextAnswer(int status, std::string_view message);

// Listens on 127.0.0.1: the first preferred port in 1..65535 that can be
// bound, else a port the system chooses.
Result<UniqueFd> listenLocalhost(const std::vector<std::int64_t> &preferredPorts);

// Serves routes on listener, each connection in a task of its own, for the
// rest of the process; answers the listener's port. A path without a route
// is answered 404.
Result<int> serveMcpHTTP(UniqueFd listener, std::vector<McpRoute> routes,
                         const McpServeLimits &limits);

} // namespace vex
