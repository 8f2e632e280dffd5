#pragma once

// The handler of one accepted request: runs in the request's own task and
// writes every answer of the request before it returns.

#include <memory>
#include <optional>
#include <string>

#include "backend/platform/json.h"
#include "backend/platform/secret_bytes.h"

namespace vex {

class DatabaseService;

// data is the request's payload, still undecoded; absent when the request
// has no "data" key.
void handleRequest(const std::shared_ptr<DatabaseService> &service, const SecretBytes &token,
                   const std::string &action, const std::string &uuid, const std::string &requestId,
                   const std::optional<JsonNode> &data);

} // namespace vex
