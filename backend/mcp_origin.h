#pragma once

// The bridge's Host and Origin checks.

#include <string_view>

#include "backend/mcp_http.h"

namespace vex {

// Both the Host and, when present, the Origin must name this machine: a web
// page elsewhere must not reach the bridge through the user's browser.
bool isLoopbackRequest(const McpHttpRequest &req);
bool isLoopbackHostname(std::string_view host);

} // namespace vex
