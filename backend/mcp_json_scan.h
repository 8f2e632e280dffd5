#pragma once

// The bridge's own reading of JSON-RPC bodies: a validating scan that
// forwards the text as sent instead of re-encoding it.

#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace vex {

// True when body is a JSON object whose "id" is present and not null: a
// request the host answers, as opposed to a notification or a batch.
bool hasJSONRPCID(std::string_view body);

// Removes insignificant white space from a JSON text without re-encoding
// it: key order, duplicate keys, number spelling and string escapes stay as
// sent. Fails when body is not one valid JSON value.
Result<std::string> compactJSON(std::string body);

} // namespace vex
