#pragma once

// The portable column kind of a PostgreSQL type name.

#include <string_view>

#include "backend/service/records.h"

namespace vex {

// The portable kind of a PostgreSQL type name ("int4", "pg_catalog.int4",
// "character varying", "_text", "integer[]"...).
VexmarinColumnType classifyPostgresType(std::string_view typeName);

} // namespace vex
