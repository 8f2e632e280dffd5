#include "backend/mcp_bridge.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/mcp_json_scan.h"
#include "backend/mcp_origin.h"
#include "backend/platform/json.h"

namespace vex {

namespace {

// The host's reply: bytes up to and including the first newline, or all
// that came before the connection ended.
std::string ReadReplyLine(int fd) {
  std::string line;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return line;
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      return line;
    }
    line.append(got);
  }
}

} // namespace

std::string_view bearerToken(const McpHttpRequest &req) {
  const std::string_view auth = req.header("Authorization");
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ")
    return auth.substr(7);
  return {};
}

Result<UniqueFd> connectBackchannel(const std::string &socketPath, std::string_view token,
                                    std::string_view kind) {
  auto conn = ConnectUnixSocket(socketPath);
  if (!conn.ok())
    return Error::Wrap("connect failed: ", conn.error());
  // Room for the longest escaping up front: the buffer holds the token and
  // must not leave copies behind in memory it gave up while growing.
  std::string hello;
  hello.reserve(32 + 6 * (kind.size() + token.size()));
  hello += "{\"kind\":";
  AppendJsonString(hello, kind);
  hello += ",\"token\":";
  AppendJsonString(hello, token);
  hello += "}\n";
  Status st = WriteFull(conn->get(), hello);
  OPENSSL_cleanse(hello.data(), hello.size());
  if (!st.ok())
    return Error::Wrap("handshake failed: ", st.error());
  return std::move(conn).value();
}

McpHandler mcpHTTPHandler(std::string socketPath, McpTokenGetter tokenOf, std::string kind) {
  return [socketPath = std::move(socketPath), tokenOf = std::move(tokenOf),
          kind = std::move(kind)](const McpHttpRequest &req) -> McpHttpResponse {
    if (!isLoopbackRequest(req))
      return mcpTextAnswer(403, "forbidden");
    if (req.method != "POST") {
      McpHttpResponse r = mcpTextAnswer(405, "method not allowed");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    const std::string_view token = tokenOf(req);
    if (token.empty())
      return mcpTextAnswer(401, "missing token");

    // The host judges the token: it gets the hello as soon as the head is
    // in, and one that hangs up on it ends the request before its body is
    // read. A host that cannot be reached is reported after the body's own
    // checks, as when the hello waited for the body.
    auto conn = connectBackchannel(socketPath, token, kind);
    auto body = req.body ? req.body->Read(kMcpBodyLimit + 1, conn.ok() ? conn->get() : -1)
                         : Result<std::string>(std::string());
    if (!body.ok()) {
      if (body.error().code() == kMcpPeerGone)
        return mcpTextAnswer(502, "forward failed");
      if (body.error().code() == kMcpBodyNoRoom) {
        McpHttpResponse r = mcpTextAnswer(503, "too many request bodies in flight");
        r.headers.emplace_back("Retry-After", "1");
        return r;
      }
      return mcpTextAnswer(400, "read failed");
    }
    if (body->size() > kMcpBodyLimit)
      return mcpTextAnswer(413, "request body too large");
    auto message = compactJSON(std::move(body).value());
    if (!message.ok())
      return mcpTextAnswer(400, "invalid JSON");
    const bool expectsReply = hasJSONRPCID(*message);
    if (!conn.ok())
      return mcpTextAnswer(502, "backchannel unavailable");
    message->push_back('\n');
    if (!WriteFull(conn->get(), *message).ok())
      return mcpTextAnswer(502, "forward failed");
    if (!expectsReply)
      return McpHttpResponse{202, {}, {}};

    std::string reply = ReadReplyLine(conn->get());
    if (reply.empty())
      return mcpTextAnswer(502, "no response from backchannel");
    return McpHttpResponse{200, {{"Content-Type", "application/json"}}, std::move(reply)};
  };
}

Result<int> launchMcpHTTPServer(const std::string &socketPath,
                                const std::vector<std::int64_t> &preferredPorts,
                                const McpServeLimits &limits) {
  auto listener = listenLocalhost(preferredPorts);
  if (!listener.ok())
    return listener.error();
  std::vector<McpRoute> routes;
  routes.push_back(
      {"/mcp", mcpHTTPHandler(
                   socketPath, [](const McpHttpRequest &r) { return r.header("X-Vexmarin-Token"); },
                   "session")});
  routes.push_back({"/mcp-external", mcpHTTPHandler(socketPath, bearerToken, "external")});
  return serveMcpHTTP(std::move(listener).value(), std::move(routes), limits);
}

Result<int> startMcpHTTPServer(const std::string &socketPath,
                               const std::vector<std::int64_t> &preferredPorts) {
  // Never destroyed: the server's tasks outlive main.
  static std::once_flag *once = new std::once_flag;
  static Result<int> *outcome = new Result<int>(0);
  std::call_once(*once, [&] { *outcome = launchMcpHTTPServer(socketPath, preferredPorts); });
  return *outcome;
}

} // namespace vex
