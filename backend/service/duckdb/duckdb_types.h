#pragma once

// DuckDB's type names mapped onto the portable column kinds: the classifier
// the DuckDB manager hands the shared SQL manager. DuckDB results report no
// nullability, so their columns are never "nullable".

#include <string_view>

#include "backend/service/records.h"

namespace vex {

// The name is lower-cased and compared whole, so a parameterised name such
// as "decimal(18,3)" falls through the table to "OTHER". A name ending in
// "[" digits "]" is "ARRAY" (lists and fixed-size arrays, of maps and structs
// too), then a name starting with "map" is "MAP" and one starting with
// "struct" is "STRUCT".
VexmarinColumnType classifyDuckDBType(std::string_view typeName);

} // namespace vex
