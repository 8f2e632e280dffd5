#include "backend/dispatch.h"

#include "backend/framing.h"

namespace vex {

void handleRequest(const std::shared_ptr<DatabaseService> & /*service*/,
                   const SecretBytes & /*token*/, const std::string &action,
                   const std::string & /*uuid*/, const std::string &requestId,
                   const std::optional<JsonNode> & /*data*/) {
  // No action is served yet.
  writeResponse(requestId, false, "Unknown action: " + action, {});
}

} // namespace vex
