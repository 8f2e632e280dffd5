#include "backend/service/query_wrapping.h"

#include <fmt/format.h>

#include "backend/platform/text.h"
#include "backend/service/result_rows.h"
#include "backend/service/sql_text.h"

namespace vex {

namespace {

constexpr char kSeveralStatements[] =
    "A paged or counted query must be a single statement. Remove the other statements and run "
    "it again.";

// The statement without trailing semicolons, comments and white space, so
// nothing it ends with can swallow or escape the text wrapped around it.
std::string statementBody(std::string_view sql) { return StripTrailingTerminators(TrimSpace(sql)); }

} // namespace

Result<PagedQuery> buildPaginatedQuerySQL(std::string_view sql, std::int64_t pageSize,
                                          std::int64_t offset, std::string_view paginationMode) {
  PagedQuery out{std::string(sql), false};
  if (pageSize <= 0 || !IsQuery(sql)) {
    return out;
  }
  std::string_view trimmed = TrimSpace(sql);
  if (!AsciiHasPrefixFold(trimmed, "SELECT") && !AsciiHasPrefixFold(trimmed, "WITH") &&
      !AsciiHasPrefixFold(trimmed, "FROM")) {
    return out;
  }
  // The body stands on lines of its own: whatever it holds cannot reach into
  // the LIMIT clause or the closing parenthesis.
  const std::string body = statementBody(sql);
  const auto limit = static_cast<std::uint64_t>(pageSize) + 1;
  if (paginationMode == "native") {
    out.sql = fmt::format("{}\nLIMIT {} OFFSET {}", body, limit, offset);
  } else {
    out.sql = fmt::format("SELECT * FROM (\n{}\n) AS wrapped_query LIMIT {} OFFSET {}", body, limit,
                          offset);
  }
  if (hasSeveralStatements(out.sql)) {
    return Error(kSeveralStatements);
  }
  out.wrapped = true;
  return out;
}

Result<std::string> buildCountQuerySQL(std::string_view sql) {
  std::string_view trimmed = TrimSpace(sql);
  if (!IsQuery(sql) ||
      !(AsciiHasPrefixFold(trimmed, "SELECT") || AsciiHasPrefixFold(trimmed, "WITH"))) {
    return Error("count query is only supported for SELECT queries");
  }
  std::string text =
      fmt::format("SELECT COUNT(*) FROM (\n{}\n) AS count_query", statementBody(sql));
  if (hasSeveralStatements(text)) {
    return Error(kSeveralStatements);
  }
  return text;
}

void applyPageLimit(DBResult &r, std::int64_t pageSize) {
  if (!r.stats) {
    r.stats = QueryStats{};
  }
  if (RowCount(r) > static_cast<std::uint64_t>(pageSize)) {
    TruncateRows(r, static_cast<std::size_t>(pageSize));
    r.stats->rowCount = pageSize;
    r.stats->hasNext = true;
  } else {
    r.stats->hasNext = false;
  }
}

} // namespace vex
