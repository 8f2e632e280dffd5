#include "backend/dispatch.h"

#include <cstdint>
#include <vector>

#include "backend/framing.h"
#include "backend/mcp_bridge.h"
#include "backend/platform/record.h"

namespace vex {

namespace {

struct McpServerRequest {
  std::string socketPath;
  std::vector<std::int64_t> preferredPorts;
  static constexpr auto fields() {
    using S = McpServerRequest;
    return std::make_tuple(Field("socketPath", &S::socketPath),
                           Field("preferredPorts", &S::preferredPorts));
  }
};

struct McpServerAnswer {
  std::int64_t port = 0;
  static constexpr auto fields() { return std::make_tuple(Field("port", &McpServerAnswer::port)); }
};

void handleStartMcpServer(const std::string &requestId, const std::optional<JsonNode> &data) {
  McpServerRequest req;
  if ((data && !DecodeJson(*data, req).ok()) || req.socketPath.empty()) {
    writeResponse(requestId, false, "StartMcpServer requires a socketPath", {});
    return;
  }
  auto port = startMcpHTTPServer(req.socketPath, req.preferredPorts);
  if (!port.ok()) {
    writeResponse(requestId, false, "Failed to start MCP HTTP server: " + port.error().message(),
                  {});
    return;
  }
  const McpServerAnswer answer{*port};
  writeResponse(requestId, true, {}, {}, answer);
}

} // namespace

void handleRequest(const std::shared_ptr<DatabaseService> & /*service*/,
                   const SecretBytes & /*token*/, const std::string &action,
                   const std::string & /*uuid*/, const std::string &requestId,
                   const std::optional<JsonNode> &data) {
  if (action == "StartMcpServer")
    return handleStartMcpServer(requestId, data);
  writeResponse(requestId, false, "Unknown action: " + action, {});
}

} // namespace vex
