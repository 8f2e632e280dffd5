#pragma once

// The answer to a query: an "ERROR" result is one failure line; any other
// result goes out as a metadata chunk followed by the rows in batches of at
// most about 4,096 bytes of JSON, so no line grows with the result.

#include <string_view>

#include "backend/framing.h"
#include "backend/platform/encoded_rows.h"
#include "backend/platform/value.h"
#include "backend/service/records.h"

namespace vex {

// Writes every line of the answer to result, one after another: the rows
// from result.encoded when the engine encoded them as it read them, else from
// result.results.
void writeQueryAnswer(LineSink &out, std::string_view requestId, const DBResult &result);

} // namespace vex
