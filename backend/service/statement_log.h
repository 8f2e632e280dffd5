#pragma once

// The query-log entries of the engines' statements, written in one place.
// The statement policy (statement_policy.h) writes a single statement's
// through it; the statement lists and managed transactions of the SQL engines
// (base_manager.h, PostgreSQL's manager) write theirs through one of their
// own. Each statement gets a start entry just before it runs and at most one
// outcome entry once the outcome is known.
//
// Statements whose context carries kIntrospectionQueryMark are the engine's
// own reads (catalogue, version, types) and get no entries at all.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/context.h"
#include "backend/platform/result.h"

namespace vex {

// Marks the context of a statement the engine runs for itself.
inline constexpr std::string_view kIntrospectionQueryMark = "introspection_query";

// What the log needs between the start and the outcome of one statement.
struct StatementSpan {
  std::string_view sql; // the caller's text, which outlives the statement
  Clock::time_point start{};
  bool logged = false;
};

class StatementLog {
public:
  explicit StatementLog(std::string uuid) : uuid_(std::move(uuid)) {}

  const std::string &uuid() const { return uuid_; }

  // Writes the start entry, unless ctx carries kIntrospectionQueryMark.
  StatementSpan Start(const ContextPtr &ctx, std::string_view sql) const;

  // The outcome entries; none for a span that was not logged.
  void Failed(const StatementSpan &span, const Error &err) const;
  // A statement run for its effect; the time taken counts from span.start.
  void Executed(const StatementSpan &span, std::int64_t rowsAffected) const;
  // A query and the rows it returned.
  void Returned(const StatementSpan &span, std::int64_t rowsReturned) const;
  // Either, for an engine that may return rows from any statement; a negative
  // rowsAffected says the engine gives no count, and the entry then reads as
  // the time taken.
  void Finished(const StatementSpan &span, std::int64_t rowsAffected,
                std::int64_t rowsReturned) const;

private:
  std::string uuid_;
};

} // namespace vex
