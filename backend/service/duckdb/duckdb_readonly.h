#pragma once

// The read-only twin of DuckDB-backed data sources ("duckdb", "file",
// "cloud-file"), the connection AI agents reach. It shares the base
// manager's database and admits only what DuckDB's own parser shows to be
// exactly one plain SELECT (optionally under EXPLAIN) that reaches nothing
// beyond the data source's own objects: no function that writes, executes
// SQL text, shows secrets or reads files and addresses, and no table
// reference that DuckDB would turn into a file read. Each admitted statement
// runs in a read-only transaction on a connection of its own, always rolled
// back.
//
// Views the data source defines keep working although they read files: a
// view expands only when DuckDB binds the query, so the parser's tree of the
// agent's statement names the view, never what lies behind it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/json.h"
#include "backend/platform/result.h"
#include "backend/service/managers.h"

namespace vex {

inline constexpr std::string_view kDuckDBReadOnlyRefusal =
    "read-only mode: write operations are not allowed";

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

// True when the JSON text of a parser answer calls a function the twin must
// not reach (scalar and table functions appear alike in it).
bool callsForbiddenDuckDBFunction(std::string_view json);

// A table reference of the statement as the parser wrote it.
struct DuckDBTableRef {
  std::string catalog;
  std::string schema;
  std::string table;
};

// The table references that DuckDB could take for a file name or address
// when no catalog object of that name exists (a qualified name, or a name
// holding ".", "/", "\" or ":"). The twin runs the statement only when each
// of them names a table or view of the database.
std::vector<DuckDBTableRef> duckDBPathLikeTableRefs(const JsonNode &statement);

// The qualified name of a reference, every part quoted, for DuckDB's own
// catalogue lookup (pragma_table_info).
Result<std::string> duckDBQualifiedName(const DuckDBTableRef &ref);

// The guard's verdict on one text: admitted is empty when it is refused;
// resolve holds the references to check against the catalogue first.
struct DuckDBReadOnlyVerdict {
  std::string admitted;
  std::vector<DuckDBTableRef> resolve;
};
Result<DuckDBReadOnlyVerdict> duckDBReadOnlyStatement(const ContextPtr &ctx, std::string_view sql);

// The twin: every call but Execute goes to the primary, or is refused. Close
// only marks the twin closed; the primary and its database stay open.
class duckDBReadOnlyManager final : public DBManager {
public:
  duckDBReadOnlyManager(std::shared_ptr<duckDBBacked> primary, std::string uuid);

  // "read-only mode: write operations are not allowed", no transaction.
  Result<std::shared_ptr<ManagedTransaction>> BeginManagedTx(const ContextPtr &ctx) override;
  bool Close() override;
  // The guarded query, in a read-only transaction of its own that is always
  // rolled back; logged under the twin's uuid.
  DBResult Execute(const ContextPtr &ctx, const std::string &sql,
                   const std::vector<Value> &args) override;
  // Always refused, nothing logged.
  DBResult ExecuteUpdates(const ContextPtr &ctx,
                          const std::vector<std::string> &statements) override;
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;
  ParamPlaceholderStyle PlaceholderStyle() override;

  const std::string &uuid() const { return uuid_; }

private:
  const std::shared_ptr<duckDBBacked> primary_;
  const std::string uuid_;
  std::atomic<bool> closed_{false};
};

// The twin of a DuckDB-backed source, under the twin's uuid (base + "-ro").
Result<std::shared_ptr<duckDBReadOnlyManager>>
NewDuckDBReadOnlyManager(const std::string &twinUuid, std::shared_ptr<duckDBBacked> primary);

} // namespace vex
