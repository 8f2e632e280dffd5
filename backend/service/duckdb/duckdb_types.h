#pragma once

// DuckDB's type names mapped onto the portable column kinds, and the column
// metadata of a DuckDB result.

#include <string_view>
#include <vector>

#include "backend/platform/sql/sql_driver.h"
#include "backend/service/records.h"

namespace vex {

// The name is lower-cased and compared whole, so a parameterised name such
// as "decimal(18,3)" falls through the table to "OTHER". A name ending in
// "[" digits "]" is "ARRAY" (lists and fixed-size arrays, of maps and structs
// too), then a name starting with "map" is "MAP" and one starting with
// "struct" is "STRUCT".
VexmarinColumnType classifyDuckDBType(std::string_view typeName);

// One entry per column, in result order: DuckDB's name, its kind, and
// "nullable" false (DuckDB results report no nullability).
std::vector<ColumnMetadata>
columnMetadataFromSQLColumnTypesDuckDB(const std::vector<SqlColumn> &columns);

} // namespace vex
