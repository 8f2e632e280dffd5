#pragma once

// Managed transactions: database transactions that the service keeps open
// between requests under "tx-" + the requestId that opened them, so that the
// user can look at the effect of a statement before committing it. The
// operations are members of DatabaseService (database_service.h) and live in
// managed_tx.cpp; this header holds what they share with their callers.

#include <string_view>

#include "backend/service/records.h"

namespace vex {

// Put before the engine's text of the statement whose failure made the engine
// roll the transaction back.
inline constexpr char kTxAbortedByStatement[] =
    "The database rolled the transaction back, so its changes were discarded: ";

// Statement type of a step: "query" when the text returns rows, else "ddl" or
// "dml".
ST classifyStatement(std::string_view sql);

} // namespace vex
