#pragma once

// Offsets turned into CQL paging states. Servers page only forwards, by an
// opaque state returned with each page; this keeps the state at the end of
// every page served, so that the next page of the same statement resumes
// there, skips forwards from the nearest kept state otherwise, and reads the
// whole result when a server does not keep to the page size asked.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"
#include "backend/service/cursor_cache.h"
#include "backend/service/records.h"
#include "backend/service/result_rows.h"

namespace vex {

inline constexpr std::int64_t kCqlMaxUnpagedRows = 1000000;

struct cqlFetched {
  bool isRows = false;
  std::vector<ColumnMetadata> columns;
  std::int64_t count = 0;
  std::vector<Row> rows; // only when scanned
  Bytes next;            // empty: the result ends here
};

class cqlPageSource {
public:
  virtual ~cqlPageSource() = default;
  virtual Result<cqlFetched> fetch(const ContextPtr &ctx, const Bytes &state, std::int64_t pageSize,
                                   bool scan) = 0;
};

struct cqlCursorKey {
  std::string keyspace;
  std::string sql;
  std::string args; // JSON text of the argument list
  std::int64_t size = 0;
  bool operator==(const cqlCursorKey &) const = default;
};

// The paging state at the end of each page served, by statement.
using cqlPagingStates = CursorCache<cqlCursorKey, Bytes>;

struct cqlPage {
  bool isRows = false;
  std::vector<ColumnMetadata> columns;
  std::vector<Row> rows;
  bool hasNext = false;
};

Result<cqlPage> cqlReadPage(const ContextPtr &ctx, cqlPageSource &src, cqlPagingStates &cache,
                            const std::string &keyspace, const std::string &sql,
                            const std::string &argsJSON, std::int64_t pageSize, std::int64_t offset,
                            std::int64_t fetchSize);
Result<cqlPage> cqlReadPageInner(const ContextPtr &ctx, cqlPageSource &src, cqlPagingStates &cache,
                                 const std::string &keyspace, const std::string &sql,
                                 const std::string &argsJSON, std::int64_t pageSize,
                                 std::int64_t offset, std::int64_t fetchSize);
// With rows, each fetched page's rows are handed to it as they arrive and the
// answer's rows stay empty; the limit counts them all the same.
Result<cqlPage> cqlReadAll(const ContextPtr &ctx, cqlPageSource &src, std::int64_t fetchSize,
                           std::int64_t rowLimit, ResultRows *rows = nullptr);
Result<cqlPage> cqlPageOfFullRead(const ContextPtr &ctx, cqlPageSource &src, std::int64_t fetchSize,
                                  std::int64_t offset, std::int64_t pageSize);

// The page size of fetches that resume from a state, from the statement's
// LIMIT: LIMIT - 1, at least 1; 0 when there is no LIMIT.
std::int64_t cqlResumeCap(const std::string &sql, const std::vector<Value> &args);

// The shared failure of a cancelled request.
Error cqlCanceled();

} // namespace vex
