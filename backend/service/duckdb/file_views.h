#pragma once

// Local CSV, Parquet and XLSX files as DuckDB views: the "file" data source
// (one view over the file, or one per chosen workbook sheet) and AddFile,
// which adds a file as a view to any DuckDB-backed source. The cloud-file
// source builds its own variant of the same statements.
//
// Every name, path and sheet that reaches a statement is quoted (QuoteIdent,
// QuoteLiteral); nothing from a request is pasted into SQL as it is.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"

namespace vex {

class SqlPool;
class DuckDBManager;

// The last step of opening a "file" or "cloud-file" source: the ETag
// setting of DuckDB's remote reads. Where DuckDB cannot reach its extension
// repository the attempt fails, slowly; tests that read no remote file put
// a step of their own here.
struct DuckDBConnectSteps {
  std::function<Status(const std::shared_ptr<SqlPool> &)> disableETagChecks;
};
// The program's steps (disableDuckDBETagChecks).
DuckDBConnectSteps DefaultDuckDBConnectSteps();

// The "file" source: a DuckDB database in memory, or in dbPath, with the
// views of createFileViews. The ETag setting's failure is ignored.
Result<std::shared_ptr<DuckDBManager>>
NewFileDBManager(const std::string &uuid, const std::string &path, const std::string &dbPath,
                 const std::string &tableName, const std::vector<std::string> &sheets,
                 const DuckDBConnectSteps &steps = DefaultDuckDBConnectSteps());

// Opens the database of a "file" or "cloud-file" source: dbPath (its
// directory created first), or a database in memory when it is empty.
// DuckDB's error comes wrapped as "failed to open DuckDB: %w".
Result<std::shared_ptr<SqlPool>> openDuckDBForViews(const std::string &dbPath);

// The extension of a path: from its last "." to the end, lower-cased, when
// no "/" follows that "."; otherwise empty ("data.csv?v=2" gives ".csv?v=2",
// "a.csv.gz" ".gz", "/tmp/data.d/readme" nothing).
std::string duckDBFileExtension(std::string_view path);

// A view name made of a sheet name: ASCII letters, digits and "_" kept, any
// other character (however many bytes) one "_", "_" trimmed at both ends;
// "sheet" when nothing is left, a leading "_" before a leading digit.
std::string sanitizeSheetToViewName(std::string_view sheet);

// View names already chosen in one connect. Compared as DuckDB compares
// identifiers, without regard to case, so that "q1" never silently replaces
// "Q1".
class ViewNameSet {
public:
  bool contains(std::string_view name) const;
  void insert(std::string_view name);

private:
  std::set<std::string> folded_;
};

// name, else name_2 ... name_1001, the first one not used yet; it is marked
// used. Fails with "too many view name collisions for %q".
Result<std::string> uniqueViewName(const std::string &name, ViewNameSet &used);

// tableName, or "data" when empty, quoted as an identifier and marked used;
// neither sanitised nor made unique.
Result<std::string> resolveSingleViewName(const std::string &tableName, ViewNameSet &used);

// The statement of AddFile: a view named tableName (or "data") over the file.
Result<std::string> buildFileViewSQL(std::string_view path, std::string_view tableName,
                                     std::string_view sheet);

// Runs one view statement, never cancelled and never logged.
Status execFileView(const std::shared_ptr<SqlPool> &db, std::string_view statement);

// The views of a "file" connect. On failure the views made so far stay.
Status createFileViews(const std::shared_ptr<SqlPool> &db, std::string_view path,
                       const std::string &tableName, const std::vector<std::string> &sheets);

// AddFile on a DuckDB-backed source's database: the view statement run under
// ctx, without query-log lines.
Status addFileView(const ContextPtr &ctx, const std::shared_ptr<SqlPool> &db, std::string_view path,
                   std::string_view tableName, std::string_view sheet);

} // namespace vex
