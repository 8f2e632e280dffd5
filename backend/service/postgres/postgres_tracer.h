#pragma once

// The query tracer of the PostgreSQL engine: the manager calls it around
// every statement it sends on behalf of a data source, its own transaction
// control included, so each one reaches the query log with its outcome. The
// query log itself leaves out transaction-control statements.
//
// Statements whose context carries kIntrospectionQueryMark (pg_catalog.h: the
// engine's own catalogue, version and type reads) are not logged.

#include <chrono>
#include <string>
#include <string_view>

#include "backend/platform/context.h"
#include "backend/platform/result.h"

namespace vex {

// What the tracer needs between the start and the end of one statement.
struct PgTraceSpan {
  std::string_view sql; // the caller's text, which outlives the statement
  Clock::time_point start{};
  bool logged = false;
};

class QueryTracer {
public:
  explicit QueryTracer(std::string uuid) : uuid_(std::move(uuid)) {}

  const std::string &uuid() const { return uuid_; }

  // Just before the statement is sent: writes its start entry unless ctx
  // carries the introspection mark.
  PgTraceSpan Start(const ContextPtr &ctx, std::string_view sql) const;

  // When the outcome is known: an error is written with its text; a
  // successful query is left to the caller, which knows the rows it
  // returned; any other statement is written with the rows affected of its
  // command tag.
  void End(const PgTraceSpan &span, std::string_view commandTag, const Error *err) const;

private:
  std::string uuid_;
};

} // namespace vex
