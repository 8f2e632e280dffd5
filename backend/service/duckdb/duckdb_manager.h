#pragma once

// The "duckdb" data source: one DuckDB database, in a file or in memory,
// through the generic SQL layer with DuckDB as its driver. Queries are
// rendered by DuckDB's own rules (duckdb_values.h) and their columns
// classified by classifyDuckDBType; statements, statement lists, Close and
// the managed transactions are the shared SQL manager's.
//
// The same manager serves the "file" source and is the base of the
// cloud-file manager; the read-only wrapper of a DuckDB-backed source runs
// its statements through queryDuckDB on a connection of duckDB().

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/platform/value.h"
#include "backend/service/base_manager.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"
#include "backend/service/schema_tree.h"
#include "backend/service/statement_log.h"
#include "backend/service/statement_policy.h"

namespace vex {

// Runs a query under a context with arguments: the manager's pool, or one
// connection taken from it and pinned for a while.
using duckDBQueryer = std::function<Result<SqlRows>(const ContextPtr &ctx, std::string_view sql,
                                                    const std::vector<Value> &args)>;

duckDBQueryer duckDBPoolQueryer(std::shared_ptr<SqlPool> pool);
// The connection must outlive every call of the queryer.
duckDBQueryer duckDBConnQueryer(SqlConn &conn);

class DuckDBManager : public BaseManager, public duckDBBacked, public fileAdder {
public:
  // Takes over an open pool (from openDuckDB). Columns are classified by
  // classifyDuckDBType, in its managed transactions too.
  DuckDBManager(std::shared_ptr<SqlPool> pool, std::string uuid);

  // "duckdb", its schemas with their tables and views, and the builtin
  // function names.
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  // "DuckDB " and the engine's version ("DuckDB v1.5.6"); empty when it
  // cannot be read.
  std::string GetVersion(const ContextPtr &ctx) override;
  // The pool, shared with the read-only wrapper; null once closed.
  std::shared_ptr<SqlPool> duckDB() override { return conn(); }
  // Adds a file as a view ("file" and "cloud-file" sources inherit it).
  Status AddFile(const ContextPtr &ctx, const std::string &path, const std::string &tableName,
                 const std::string &sheet) override;

protected:
  // A query (IsQuery) through queryDuckDB; anything else is executed and
  // answers "OK_EXECUTION" with the rows DuckDB reports changed.
  Result<StatementOutcome> runStatement(StatementRun &run) override;
};

// Opens the source: the directory of a database file is created first, then
// the database (its DuckDB error returned as is), and the ETag setting of
// DuckDB's remote reads is tried (its failure is ignored: without httpfs and
// without network the database opens all the same).
Result<std::shared_ptr<DuckDBManager>> NewDuckDBManager(const std::string &uuid,
                                                        const std::string &path);

// Opens a DuckDB database for a pool of the generic layer. The text is a
// connection string: the database file (":memory:" or empty for one in
// memory), then after a "?" settings as key=value pairs joined by "&", which
// reach DuckDB through its configuration. Every pool on one file shares the
// file's one DuckDB instance. DuckDB's error is returned unchanged.
Result<std::shared_ptr<SqlPool>> openDuckDB(std::string_view connectionString);

// Creates the directory that holds a database file, with every missing
// ancestor (permissions 0755); nothing for an empty path, ":memory:" or a
// bare file name. Failure: "failed to create directory for DuckDB file: %w".
Status checkAndOrCreateDbDirectory(const std::string &path);

// "SET GLOBAL unsafe_disable_etag_checks = true", never cancelled. The
// setting is httpfs's, so DuckDB fetches that extension to run it.
Status disableDuckDBETagChecks(const std::shared_ptr<SqlPool> &db);

// One query of a started run, sql with the run's arguments under ctx: its
// rows rendered into run.rows() and DuckDB's column metadata; DuckDB's error
// when the query, a row or the end of the result fails.
Result<StatementOutcome> queryDuckDB(StatementRun &run, const ContextPtr &ctx,
                                     const duckDBQueryer &queryer, const std::string &sql);

// Every builtin function whose name is a plain identifier, in order.
Result<std::vector<std::string>> getBuiltinFunctionNames(const ContextPtr &ctx,
                                                         const std::shared_ptr<SqlPool> &db);

} // namespace vex
