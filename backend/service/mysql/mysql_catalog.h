#pragma once

// The schema tree of a MySQL data source, read from information_schema of
// the connection's current database: its tables and views in name order,
// each with its columns (keys and foreign keys marked), its indexes but the
// primary key, and its triggers; and the names of its stored routines.
//
// Only a failure of the table list reaches the caller; any other failure
// leaves its part of the tree out.

#include <string>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/service/schema_tree.h"

namespace vex {

// dbName names the database and its one schema (the request's "db"; empty
// when it named none, and then the tree holds no tables).
Result<DatabaseInfo> mysqlDatabaseInfo(const ContextPtr &ctx, SqlPool &pool,
                                       const std::string &dbName);

} // namespace vex
