#pragma once

// Quoting for the SQL text the process builds of its own (views over files,
// secrets, attached databases), where a name or a path from a request has to
// stand inside a statement.

#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace vex {

// text as a double-quoted identifier, every double quote doubled. Fails with
// "identifier contains NUL byte".
Result<std::string> QuoteIdent(std::string_view text);

// text as a single-quoted literal, every single quote doubled. Fails with
// "literal contains NUL byte".
Result<std::string> QuoteLiteral(std::string_view text);

// Refuses a path holding NUL, CR or LF ("path contains invalid characters"):
// such a path cannot name a real file and could end a statement or a log line
// early.
Status ValidatePath(std::string_view path);

} // namespace vex
