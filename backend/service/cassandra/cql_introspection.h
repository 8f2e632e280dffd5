/*
 * Plain rows read from the schema tables are gathered into one cqlRawSchema, which
 * cqlBuildDatabaseInfo takes by const reference to build a DatabaseInfo. The other three functions
 * each work on a single column row, an index target text or a column kind.
 */
#pragma once

// The schema tree of a CQL cluster, built from the system_schema tables.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/service/schema_tree.h"

namespace vex {

struct cqlRawColumn {
  std::string keyspace, table, name, kind;
  std::int64_t position = 0;
  std::string clusteringOrder, dataType;
};
struct cqlRawIndex {
  std::string keyspace, table, name, target;
};
struct cqlRawType {
  std::string keyspace, name;
  std::vector<std::string> fieldNames, fieldTypes;
};
struct cqlRawFunction {
  std::string keyspace, name;
  std::vector<std::string> argTypes;
  std::string returnType;
};
struct cqlRawTrigger {
  std::string keyspace, table, name, triggerClass;
};

// tables and views hold pairs of strings, while columns, indexes and triggers carry their keyspace
// and table in every row rather than being nested under a table.
struct cqlRawSchema {
  std::string clusterName;
  std::vector<std::string> keyspaces;
  std::vector<std::pair<std::string, std::string>> tables, views;
  std::vector<cqlRawColumn> columns;
  std::vector<cqlRawIndex> indexes;
  std::vector<cqlRawType> types;
  std::vector<cqlRawFunction> functions;
  std::vector<cqlRawTrigger> triggers;
};

DatabaseInfo cqlBuildDatabaseInfo(const cqlRawSchema &raw);
ColumnInfo cqlColumnInfo(const cqlRawColumn &c);
std::string cqlIndexTargetColumn(const std::string &target);
int cqlColumnRank(const std::string &kind);

} // namespace vex
