/*
 * Builds and runs the DuckDB data source over the generic SQL pool. NewDuckDBManager creates the
 * file's directory, parses the connection string, opens a driver that decodes rows with DuckDB's
 * decoder, and wraps it in a pool. Schema, version and function listings are plain catalog queries
 * read through ReadRows. Queries go through queryDuckDB with a queryer that hides whether the pool
 * or one pinned connection runs them, so the read-only wrapper shares the same row path. duckDB()
 * is null once the pool is closed, so every entry point checks it before use.
 */
#include "backend/service/duckdb/duckdb_manager.h"

#include "backend/service/duckdb/file_views.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "backend/platform/result_memory.h"
#include "backend/service/duckdb/duckdb_driver.h"
#include "backend/service/duckdb/duckdb_types.h"
#include "backend/service/duckdb/duckdb_values.h"
#include "backend/service/result_rows.h"
#include "backend/service/sql_text.h"
#include "backend/service/statement_log.h"
// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace {

// Reported as DatabaseInfo.name whatever the file is called.
constexpr char kDatabaseName[] = "duckdb";

constexpr char kTablesSQL[] = "SELECT table_catalog, table_schema, table_name\n"
                              "FROM information_schema.tables\n"
                              "WHERE table_type = 'BASE TABLE' OR table_type = 'VIEW'\n"
                              "ORDER BY table_schema, table_name";

// Filtered by catalog too: an attached database or a temporary table with the
// same schema and table name must not lend its columns.
constexpr char kColumnsSQL[] = "SELECT column_name, data_type, is_nullable\n"
                               "FROM information_schema.columns\n"
                               "WHERE table_catalog = ? AND table_schema = ? AND table_name = ?\n"
                               "ORDER BY ordinal_position";

// DISTINCT because overloads repeat a name; the SIMILAR TO filter drops operator names such as "+"
// that are not plain identifiers.
constexpr char kFunctionsSQL[] = "SELECT DISTINCT function_name\n"
                                 "FROM duckdb_functions()\n"
                                 "WHERE function_name SIMILAR TO '[a-zA-Z_][a-zA-Z0-9_]*'\n"
                                 "ORDER BY function_name";

constexpr char kVersionSQL[] = "SELECT version() AS version";

constexpr char kETagSQL[] = "SET GLOBAL unsafe_disable_etag_checks = true";

// Null for any non-text value, so a NULL cell makes callers skip the row rather than fail.
const std::string *textOf(const Value &v) {
  return v.kind() == Value::Kind::Text ? &v.asText() : nullptr;
}

// One catalog query per table; rows of the wrong width or with a non-text cell are skipped, and
// nullable is true only for the exact text "YES".
Result<std::vector<ColumnInfo>> getColumns(const ContextPtr &ctx,
                                           const std::shared_ptr<SqlPool> &db,
                                           const std::string &catalog, const std::string &schema,
                                           const std::string &table) {
  auto listed =
      ReadRows(db->Query(ctx, kColumnsSQL, {Value(catalog), Value(schema), Value(table)}));
  if (!listed.ok()) {
    return listed.error();
  }
  // ReadRows separates a query that never started (its error) from one that failed while rows were
  // read (err); both are returned.
  if (listed->err) {
    return *listed->err;
  }
  std::vector<ColumnInfo> columns;
  for (const Row &r : listed->rows) {
    const std::string *name = r.size() == 3 ? textOf(r[0]) : nullptr;
    const std::string *type = r.size() == 3 ? textOf(r[1]) : nullptr;
    const std::string *nullable = r.size() == 3 ? textOf(r[2]) : nullptr;
    if (name == nullptr || type == nullptr || nullable == nullptr) {
      continue;
    }
    ColumnInfo c;
    c.name = *name;
    c.type = *type;
    c.columnType = kColumnRoleColumn;
    c.nullable = *nullable == "YES";
    columns.push_back(std::move(c));
  }
  return columns;
}

} // namespace

// The pool is held by shared_ptr, so the queryer keeps it alive, and each call may run on any of
// its connections.
duckDBQueryer duckDBPoolQueryer(std::shared_ptr<SqlPool> pool) {
  return [pool = std::move(pool)](const ContextPtr &ctx, std::string_view sql,
                                  const std::vector<Value> &args) {
    return pool->Query(ctx, sql, args);
  };
}

// Captured by reference: nothing here extends the connection's life.
duckDBQueryer duckDBConnQueryer(SqlConn &conn) {
  return [&conn](const ContextPtr &ctx, std::string_view sql, const std::vector<Value> &args) {
    return conn.Query(ctx, sql, args);
  };
}

Result<StatementOutcome> queryDuckDB(StatementRun &run, const ContextPtr &ctx,
                                     const duckDBQueryer &queryer, const std::string &sql) {
  auto rows = queryer(ctx, sql, run.args());
  if (!rows.ok()) {
    return rows.error();
  }
  StatementOutcome out;
  // Set even when the query yields no rows, so the answer is always a result set.
  out.returnedRows = true;
  out.columns = columnMetadataFromSQLColumnTypes(rows->Columns(), classifyDuckDBType);
  ResultRows &collected = run.rows();
  // Rows bound for the host go from DuckDB's vectors into their encoding.
  EncodedRows *encoder = collected.encoder();
  // The first callback advances the result, the second records the current row: with an encoder
  // the row goes straight into its encoding and is only counted, otherwise it is materialised and
  // added.
  Status read = drainSqlRows(
      *rows, [&] { return encoder != nullptr ? rows->NextEncoded(*encoder) : rows->Next(); },
      [&] { return encoder != nullptr ? collected.EndRowCounted() : collected.Add(rows->row()); });
  if (!read.ok()) {
    return read.error();
  }
  return out;
}

DuckDBManager::DuckDBManager(std::shared_ptr<SqlPool> pool, std::string uuid)
    : BaseManager(std::move(pool), std::move(uuid), false) {
  setHooks({.classify = classifyDuckDBType});
}

// Only queries take the DuckDB row path; run.Start() is reached only after the pool is known to be
// open.
Result<StatementOutcome> DuckDBManager::runStatement(StatementRun &run) {
  if (!IsQuery(run.sql())) {
    return BaseManager::runStatement(run);
  }
  auto db = duckDB();
  if (!db) {
    return Error(std::string(kSqlPoolClosed));
  }
  run.Start();
  return queryDuckDB(run, run.ctx(), duckDBPoolQueryer(std::move(db)), run.sql());
}

Result<DatabaseInfo> DuckDBManager::GetDatabaseInfo(const ContextPtr &ctx) {
  DatabaseInfo info;
  info.name = kDatabaseName;
  auto db = duckDB();
  if (!db) {
    return Error(std::string(kSqlPoolClosed));
  }
  auto tables = ReadRows(db->Query(ctx, kTablesSQL));
  if (!tables.ok() || tables->err) {
    // The caller gets the error; the tree it would show is the empty one.
    return tables.ok() ? *tables->err : tables.error();
  }
  for (const Row &r : tables->rows) {
    const std::string *catalog = r.size() == 3 ? textOf(r[0]) : nullptr;
    const std::string *schema = r.size() == 3 ? textOf(r[1]) : nullptr;
    const std::string *table = r.size() == 3 ? textOf(r[2]) : nullptr;
    if (catalog == nullptr || schema == nullptr || table == nullptr) {
      continue;
    }
    // A table whose columns cannot be read is left out instead of failing the whole tree.
    auto columns = getColumns(ctx, db, *catalog, *schema, *table);
    if (!columns.ok()) {
      continue;
    }
    // Linear search by name; the pointer is taken only after any push_back, since a push_back may
    // move earlier schemas.
    SchemaInfo *target = nullptr;
    for (auto &s : info.schemas) {
      if (s.name == *schema) {
        target = &s;
        break;
      }
    }
    if (target == nullptr) {
      SchemaInfo s;
      s.name = *schema;
      info.schemas.push_back(std::move(s));
      target = &info.schemas.back();
    }
    TableInfo t;
    t.name = *table;
    t.columns = std::move(*columns);
    target->tables.push_back(std::move(t));
  }
  // A failed function listing leaves builtinFunctions empty and the info is still returned.
  if (auto names = getBuiltinFunctionNames(ctx, db); names.ok()) {
    info.builtinFunctions = std::move(*names);
  }
  return info;
}

std::string DuckDBManager::GetVersion(const ContextPtr &ctx) {
  auto db = duckDB();
  if (!db) {
    return {};
  }
  auto listed = ReadRows(db->Query(ctx, kVersionSQL));
  // Any failure, including no row or an empty first row, gives the empty string.
  if (!listed.ok() || listed->err || listed->rows.empty() || listed->rows[0].empty()) {
    return {};
  }
  const std::string *v = textOf(listed->rows[0][0]);
  return v != nullptr ? "DuckDB " + *v : std::string();
}

Result<std::vector<std::string>> getBuiltinFunctionNames(const ContextPtr &ctx,
                                                         const std::shared_ptr<SqlPool> &db) {
  auto listed = ReadRows(db->Query(ctx, kFunctionsSQL));
  if (!listed.ok()) {
    return listed.error();
  }
  if (listed->err) {
    return *listed->err;
  }
  std::vector<std::string> names;
  names.reserve(listed->rows.size());
  for (const Row &r : listed->rows) {
    // Rows with no cells or a non-text first cell are skipped.
    if (const std::string *name = r.empty() ? nullptr : textOf(r[0])) {
      names.push_back(*name);
    }
  }
  return names;
}

Status checkAndOrCreateDbDirectory(const std::string &path) {
  if (path.empty() || path == ":memory:") {
    return OkStatus();
  }
  // "data/x.db" gives "data"; a bare "x.db" gives an empty path and nothing is created.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) {
    return OkStatus();
  }
  // Every missing ancestor in turn, as mkdir -p does, each with 0755.
  std::filesystem::path at;
  // Components accumulate: "/a/b" tries "/", then "/a", then "/a/b", and an existing directory at
  // each step is passed over.
  for (const auto &part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) {
      continue;
    }
    // Saved before stat, which may overwrite errno.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    // An existing ancestor that may not be listed (EACCES on "/home", say)
    // is fine as long as it is a directory.
    if ((err == EACCES || err == EPERM) && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    // For example "mkdir /a/b: " followed by the system's text for the error code.
    const Error cause("mkdir " + at.string() + ": " +
                      std::error_code(err, std::generic_category()).message());
    return Error::Wrap("failed to create directory for DuckDB file: ", cause);
  }
  return OkStatus();
}

Result<std::shared_ptr<SqlPool>> openDuckDB(std::string_view connectionString) {
  auto opts = ParseDuckDBConnectionString(connectionString);
  if (!opts.ok()) {
    return opts.error();
  }
  // Set before the driver opens so every connection it makes decodes rows the DuckDB way.
  opts->decoder = newDuckDBRowDecoder;
  auto driver = DuckDBDriver::Open(std::move(*opts));
  if (!driver.ok()) {
    return driver.error();
  }
  return SqlPool::Open(std::move(*driver));
}

Status disableDuckDBETagChecks(const std::shared_ptr<SqlPool> &db) {
  auto r = db->Exec(Context::Background(), kETagSQL);
  if (!r.ok()) {
    return r.error();
  }
  return OkStatus();
}

Result<std::shared_ptr<DuckDBManager>> NewDuckDBManager(const std::string &uuid,
                                                        const std::string &path) {
  // The settings after "?" are not part of the file: "data/x.db?threads=4" checks "data/x.db";
  // with no "?" find gives npos and the whole path is kept.
  const std::string_view file = std::string_view(path).substr(0, path.find('?'));
  if (auto st = checkAndOrCreateDbDirectory(std::string(file)); !st.ok()) {
    return st.error();
  }
  auto db = openDuckDB(path);
  if (!db.ok()) {
    return db.error();
  }
  (void)disableDuckDBETagChecks(*db);
  return std::make_shared<DuckDBManager>(std::move(*db), uuid);
}

Status DuckDBManager::AddFile(const ContextPtr &ctx, const std::string &path,
                              const std::string &tableName, const std::string &sheet) {
  // The pool is taken once so a concurrent close cannot null it between the check and the view's
  // creation.
  auto pool = duckDB();
  if (!pool) {
    return Error(std::string(kSqlPoolClosed));
  }
  return addFileView(ctx, pool, path, tableName, sheet);
}

} // namespace vex
