#pragma once

// The "sqlite" data source: a SQLite database file behind the shared SQL
// manager. It adds opening the file (read-write, or strictly read-only), the
// refusal of multi-statement texts on read-only connections, the version text
// and the schema tree; everything else is BaseManager's. A twin's statement
// runs within the twin's time limit, and one the limit stopped is answered
// with the text that says so.

#include <memory>
#include <string>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/platform/value.h"
#include "backend/service/base_manager.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"
#include "backend/service/schema_tree.h"
#include "backend/service/twin_limits.h"

namespace vex {

// What a twin's statements may take; the program uses twin_limits.h.
struct SqliteTwinLimits {
  std::chrono::milliseconds statementTimeout = twin_limits::kStatementTimeout;
  std::uint64_t tempBytes = twin_limits::kTempBytes;
};

class SQLiteManager final : public BaseManager {
public:
  // Built by NewSQLiteManager over an open pool.
  // A twin runs each statement within twinTimeout.
  SQLiteManager(std::shared_ptr<SqlPool> pool, std::string uuid, bool readonly, bool twin = false,
                std::chrono::milliseconds twinTimeout = twin_limits::kStatementTimeout);

  // One database "sqlite" with the one schema "main": its tables, then its
  // views, each with columns, foreign keys and triggers.
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  // "SQLite " and the engine's version; empty when it cannot be read.
  std::string GetVersion(const ContextPtr &ctx) override;

protected:
  // On a read-only connection a text of several statements is refused
  // before anything runs; a single statement that writes is left to SQLite,
  // which refuses it itself.
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  // A twin's statement stopped at its time limit says so.
  std::string errorText(const ContextPtr &ctx, const Error &err) override;

private:
  // Serves an AI agent: every statement runs under the twin's time limit.
  const bool twin_;
  const std::chrono::milliseconds twinTimeout_;
};

// Opens the file at path; a writable source creates it when it is missing, a
// read-only one fails then. The path is taken literally (never as a URI), and
// on a read-only source every connection is opened read-only and query-only.
// A twin is read-only and, on top of that, reaches nothing but the file's own
// data (sqlite_twin_policy.h), its statements each within the twin's run time
// and all its temporary files together within the twin's temporary storage
// (twin_limits.h).
Result<std::shared_ptr<SQLiteManager>> NewSQLiteManager(const std::string &uuid,
                                                        const std::string &path, bool readonly,
                                                        bool twin = false,
                                                        SqliteTwinLimits limits = {});

} // namespace vex
