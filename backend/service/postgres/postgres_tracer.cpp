/*
 * Writes each traced statement's start and its outcome to the query log under the tracer's uuid; a
 * span whose logged flag Start left false, or whose text is empty, makes End write nothing.
 */
#include "backend/service/postgres/postgres_tracer.h"

#include "backend/service/postgres/pg_catalog.h"
#include "backend/service/postgres/pg_session.h"
#include "backend/service/query_log.h"
#include "backend/service/sql_text.h"

namespace vex {

PgTraceSpan QueryTracer::Start(const ContextPtr &ctx, std::string_view sql) const {
  PgTraceSpan span{
      .sql = sql, .start = Clock::now(), .logged = !ctx->HasMark(kIntrospectionQueryMark)};
  if (span.logged) {
    LogSQLStart(uuid_, sql);
  }
  return span;
}

void QueryTracer::End(const PgTraceSpan &span, std::string_view commandTag,
                      const Error *err) const {
  if (!span.logged || span.sql.empty()) {
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - span.start);
  if (err != nullptr) {
    LogSQLResult(uuid_, span.sql, 0, 0, elapsed, err);
    return;
  }
  // A successful query's row count is known only after its rows are read, so the caller writes
  // that entry; a failed query was already written above.
  if (IsQuery(span.sql)) {
    return;
  }
  LogSQLResult(uuid_, span.sql, rowsAffectedOfTag(commandTag), 0, elapsed, nullptr);
}

} // namespace vex
