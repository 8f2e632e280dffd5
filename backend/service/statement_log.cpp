/*
 * Each outcome method writes through the query log only when Start marked the span logged, a
 * choice Start makes once from the context. A span left unlogged therefore passes silently through
 * every later call.
 */
#include "backend/service/statement_log.h"

#include "backend/platform/elapsed.h"
#include "backend/service/query_log.h"

namespace vex {

StatementSpan StatementLog::Start(const ContextPtr &ctx, std::string_view sql) const {
  StatementSpan span{
      .sql = sql, .start = Clock::now(), .logged = !ctx->HasMark(kIntrospectionQueryMark)};
  if (span.logged) {
    LogSQLStart(uuid_, sql);
  }
  return span;
}

void StatementLog::Failed(const StatementSpan &span, const Error &err) const {
  if (span.logged) {
    // A failure counts no rows: both counts go to the log as zero beside the error.
    LogSQLResult(uuid_, span.sql, 0, 0, ElapsedNs(span.start), &err);
  }
}

void StatementLog::Executed(const StatementSpan &span, std::int64_t rowsAffected) const {
  if (span.logged) {
    // Executed counts affected rows and Returned counts returned rows; each passes zero for the
    // other count.
    LogSQLResult(uuid_, span.sql, rowsAffected, 0, ElapsedNs(span.start), nullptr);
  }
}

void StatementLog::Returned(const StatementSpan &span, std::int64_t rowsReturned) const {
  if (span.logged) {
    LogSQLResult(uuid_, span.sql, 0, rowsReturned, ElapsedNs(span.start), nullptr);
  }
}

void StatementLog::Finished(const StatementSpan &span, std::int64_t rowsAffected,
                            std::int64_t rowsReturned) const {
  if (span.logged) {
    LogSQLResult(uuid_, span.sql, rowsAffected, rowsReturned, ElapsedNs(span.start), nullptr);
  }
}

} // namespace vex
