#pragma once

// The read-only twin of DuckDB-backed data sources ("duckdb", "file",
// "cloud-file"), the connection AI agents reach. It shares the base
// manager's database, so DuckDB's own switches against file and network
// access, which hold for a whole database, cannot serve it. It admits only
// what DuckDB's parser shows to be exactly one plain SELECT (optionally under
// EXPLAIN) whose every call, at every depth of the tree (subqueries, CTEs,
// lambdas and arguments included), is on a list written by hand
// (duckdb_twin_functions.h): functions of values, and as table functions only
// generators and the catalogue. Then, on the data source, no called name may be a macro the
// source defined, and the bound plan, where macros and views are expanded,
// may run no table function beyond those and the ones the source's own views
// named in the statement run: its views over its files keep working, and no
// parameter or macro can add a read. Each admitted statement runs in a
// read-only transaction on a connection of its own, always rolled back.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/json.h"
#include "backend/platform/result.h"
#include "backend/service/managers.h"
#include "backend/service/statement_policy.h"
#include "backend/service/twin_limits.h"

namespace vex {

// The text after leading white space and comments (line comments, and block
// comments with nesting; an unclosed one runs to the end).
std::string_view skipDuckDBBlank(std::string_view text);

// Whether text starts with keyword (ASCII, any case) not followed by a
// letter, a digit or "_" of any script; the rest after it.
struct DuckDBKeywordMatch {
  std::string_view rest;
  bool matched = false;
};
DuckDBKeywordMatch stripDuckDBKeyword(std::string_view text, std::string_view keyword);

// An EXPLAIN prefix taken off so that the parser sees the bare statement.
// Without EXPLAIN the prefix is empty and the statement is the whole text.
struct DuckDBExplainSplit {
  std::string prefix;
  std::string statement;
  bool accepted = false;
};
DuckDBExplainSplit splitDuckDBExplain(std::string_view sql);

// The parser's answer for one statement text.
struct DuckDBSelectTree {
  // The JSON text of json_serialize_sql as DuckDB wrote it.
  std::string json;
  // Exactly one SELECT, without error.
  bool oneSelect = false;
  // That statement's tree when oneSelect.
  JsonNode statement;
};
Result<DuckDBSelectTree> duckDBSelectTree(const ContextPtr &ctx, std::string_view statement);

// A table reference of the statement as the parser wrote it.
struct DuckDBTableRef {
  std::string catalog;
  std::string schema;
  std::string table;
};

// The qualified name of a reference, every part quoted, for DuckDB's own
// catalogue lookup (pragma_table_info).
Result<std::string> duckDBQualifiedName(const DuckDBTableRef &ref);

// The guard's verdict on one text from its parse tree alone. admitted is
// empty when it is refused, and refusal then names what was refused (empty
// for a text that is no single SELECT). What the tree cannot settle is
// checked on the data source before the statement runs: resolve holds the
// references that DuckDB could take for a file name or address (a qualified
// name, or one holding ".", "/", "\" or ":"), which must name a table or
// view of the database; calls the names of every function called, none of
// which may be one the source defined; and the table functions of the
// statement's bound plan must be admitted ones or run by one of the
// source's views among tables.
struct DuckDBReadOnlyVerdict {
  std::string admitted;
  std::string refusal;
  // The statement without its EXPLAIN prefix.
  std::string statement;
  std::vector<DuckDBTableRef> resolve;
  std::vector<DuckDBTableRef> tables;
  std::set<std::string, std::less<>> calls;
};
Result<DuckDBReadOnlyVerdict> duckDBReadOnlyStatement(const ContextPtr &ctx, std::string_view sql);

// The twin: its statements run guarded here; the schema tree and the version
// come from the primary; statement lists and managed transactions are
// refused, nothing logged. Close only marks the twin closed; the primary and
// its database stay open.
class duckDBReadOnlyManager final : public StatementPolicy {
public:
  // Each statement, checks included, runs within statementTimeout.
  duckDBReadOnlyManager(std::shared_ptr<duckDBBacked> primary, std::string uuid,
                        std::chrono::milliseconds statementTimeout);

  bool Close() override;
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;

protected:
  // The guarded query, in a read-only transaction of its own that is always
  // rolled back; logged under the twin's uuid as it runs (an EXPLAIN prefix
  // as the guard rewrote it).
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  // A statement stopped at the time limit says so.
  std::string errorText(const ContextPtr &ctx, const Error &err) override;
  // "read-only mode: write operations are not allowed", whatever the uuid.
  std::optional<Error> refuseList(const std::vector<std::string> &statements) override;
  Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx) override;

private:
  Result<StatementOutcome> runGuarded(StatementRun &run, const ContextPtr &ctx);

  const std::shared_ptr<duckDBBacked> primary_;
  const std::chrono::milliseconds statementTimeout_;
  std::atomic<bool> closed_{false};
};

// The twin of a DuckDB-backed source, under the twin's uuid (base + "-ro").
Result<std::shared_ptr<duckDBReadOnlyManager>> NewDuckDBReadOnlyManager(
    const std::string &twinUuid, std::shared_ptr<duckDBBacked> primary,
    std::chrono::milliseconds statementTimeout = twin_limits::kStatementTimeout);

} // namespace vex
