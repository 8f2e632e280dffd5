#pragma once

// The SQL the service wraps around a statement of the host's to read one page
// of it, or to count its rows, and the cut of a page read one row long.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/result.h"
#include "backend/service/records.h"

namespace vex {

// A statement prepared for one page: wrapped as a subquery (or extended, in
// pagination mode "native") with LIMIT pageSize + 1 and OFFSET, or unchanged
// when it does not qualify for paging.
struct PagedQuery {
  std::string sql;
  bool wrapped = false;
};

// Fails when the statement to be wrapped holds several statements: the
// wrapping must never turn one text into a second statement.
Result<PagedQuery> buildPaginatedQuerySQL(std::string_view sql, std::int64_t pageSize,
                                          std::int64_t offset, std::string_view paginationMode);

// The count of a SELECT or WITH statement's rows as a statement of its own;
// fails for any other statement and, as the page does, for several.
Result<std::string> buildCountQuerySQL(std::string_view sql);

// Cuts a result read with LIMIT pageSize + 1 to the page and sets "hasNext"
// (creating the statistics when the engine sent none).
void applyPageLimit(DBResult &r, std::int64_t pageSize);

} // namespace vex
