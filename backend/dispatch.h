#pragma once

// The handler of one accepted request: runs in the request's own task, turns
// the action into calls of the service core, and writes every answer of the
// request before it returns.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/framing.h"
#include "backend/platform/json.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"

namespace vex {

class DatabaseService;
class ServiceApi;

// data is the request's payload, still undecoded; absent when the request
// has no "data" key. Answers go to standard output.
void handleRequest(const std::shared_ptr<DatabaseService> &service, const SecretBytes &token,
                   const std::string &action, const std::string &uuid, const std::string &requestId,
                   const std::optional<JsonNode> &data);

// The same against any binding of the service and any sink.
void handleRequest(ServiceApi &api, LineSink &out, const std::string &action,
                   const std::string &uuid, const std::string &requestId,
                   const std::optional<JsonNode> &data);

// The folder a path names, made with every missing parent (0755) and with
// symbolic links resolved. An empty path, or one that resolves to something
// other than a directory, fails with "invalid argument"; other failures carry
// the file system's text.
Result<std::string> resolveCanonicalDirectory(std::string_view path);

} // namespace vex
