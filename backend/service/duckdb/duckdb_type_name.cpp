// DuckDB's own text of a logical type, nested types spelled out.

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "backend/service/duckdb/duckdb_driver.h"
#include "backend/service/duckdb/duckdb_handles.h"

namespace vex {
namespace {

using duckdb_detail::DuckString;
using duckdb_detail::LogicalTypePtr;

// AppendFields and AppendTypeName call each other for nested types, so the second needs declaring
// first.
void AppendTypeName(std::string &out, duckdb_logical_type t);

// The name is wrapped in double quotes, with each inner quote doubled: a"b becomes "a""b". A null
// name gives "".
void AppendQuoted(std::string &out, const char *name) {
  out.push_back('"');
  for (const char *p = name; p != nullptr && *p != '\0'; ++p) {
    if (*p == '"') {
      out.push_back('"');
    }
    out.push_back(*p);
  }
  out.push_back('"');
}

// This writes "name type" pairs joined by ", ", using struct children or union members depending
// on isUnion. For example, fields a INTEGER and b VARCHAR give "a" INTEGER, "b" VARCHAR. Each name
// and child type is held by a handle that is released at the end of its iteration.
void AppendFields(std::string &out, duckdb_logical_type t, bool isUnion) {
  const idx_t n = isUnion ? duckdb_union_type_member_count(t) : duckdb_struct_type_child_count(t);
  for (idx_t i = 0; i < n; ++i) {
    if (i > 0) {
      out += ", ";
    }
    DuckString name(isUnion ? duckdb_union_type_member_name(t, i)
                            : duckdb_struct_type_child_name(t, i));
    LogicalTypePtr child(isUnion ? duckdb_union_type_member_type(t, i)
                                 : duckdb_struct_type_child_type(t, i));
    AppendQuoted(out, name.get());
    out.push_back(' ');
    AppendTypeName(out, child.get());
  }
}

// This only appends and never clears, so recursive calls build one string left to right.
void AppendTypeName(std::string &out, duckdb_logical_type t) {
  const duckdb_type id = duckdb_get_type_id(t);
  switch (id) {
  case DUCKDB_TYPE_BOOLEAN:
    out += "BOOLEAN";
    return;
  case DUCKDB_TYPE_TINYINT:
    out += "TINYINT";
    return;
  case DUCKDB_TYPE_SMALLINT:
    out += "SMALLINT";
    return;
  case DUCKDB_TYPE_INTEGER:
    out += "INTEGER";
    return;
  case DUCKDB_TYPE_BIGINT:
    out += "BIGINT";
    return;
  case DUCKDB_TYPE_UTINYINT:
    out += "UTINYINT";
    return;
  case DUCKDB_TYPE_USMALLINT:
    out += "USMALLINT";
    return;
  case DUCKDB_TYPE_UINTEGER:
    out += "UINTEGER";
    return;
  case DUCKDB_TYPE_UBIGINT:
    out += "UBIGINT";
    return;
  case DUCKDB_TYPE_HUGEINT:
    out += "HUGEINT";
    return;
  case DUCKDB_TYPE_UHUGEINT:
    out += "UHUGEINT";
    return;
  case DUCKDB_TYPE_BIGNUM:
    out += "BIGNUM";
    return;
  case DUCKDB_TYPE_FLOAT:
    out += "FLOAT";
    return;
  case DUCKDB_TYPE_DOUBLE:
    out += "DOUBLE";
    return;
  case DUCKDB_TYPE_VARCHAR: {
    // A VARCHAR whose alias is exactly "JSON" prints as JSON. Any other alias, or none, prints
    // VARCHAR.
    DuckString alias(duckdb_logical_type_get_alias(t));
    out += alias && std::strcmp(alias.get(), "JSON") == 0 ? "JSON" : "VARCHAR";
    return;
  }
  case DUCKDB_TYPE_BLOB:
    out += "BLOB";
    return;
  case DUCKDB_TYPE_BIT:
    out += "BIT";
    return;
  case DUCKDB_TYPE_UUID:
    out += "UUID";
    return;
  case DUCKDB_TYPE_DATE:
    out += "DATE";
    return;
  case DUCKDB_TYPE_TIME:
    out += "TIME";
    return;
  case DUCKDB_TYPE_TIME_NS:
    out += "TIME_NS";
    return;
  case DUCKDB_TYPE_TIME_TZ:
    out += "TIMETZ";
    return;
  case DUCKDB_TYPE_TIMESTAMP:
    out += "TIMESTAMP";
    return;
  case DUCKDB_TYPE_TIMESTAMP_S:
    out += "TIMESTAMP_S";
    return;
  case DUCKDB_TYPE_TIMESTAMP_MS:
    out += "TIMESTAMP_MS";
    return;
  case DUCKDB_TYPE_TIMESTAMP_NS:
    out += "TIMESTAMP_NS";
    return;
  case DUCKDB_TYPE_TIMESTAMP_TZ:
    out += "TIMESTAMPTZ";
    return;
  case DUCKDB_TYPE_INTERVAL:
    out += "INTERVAL";
    return;
  case DUCKDB_TYPE_SQLNULL:
    out += "SQLNULL";
    return;
  case DUCKDB_TYPE_ENUM:
    out += "ENUM";
    return;
  case DUCKDB_TYPE_DECIMAL:
    // Width and scale come from the type itself, giving for example DECIMAL(18,3).
    out += fmt::format("DECIMAL({},{})", duckdb_decimal_width(t), duckdb_decimal_scale(t));
    return;
  case DUCKDB_TYPE_LIST: {
    LogicalTypePtr child(duckdb_list_type_child_type(t));
    // The child is written first and "[]" is appended, so a list of integer lists gives
    // INTEGER[][].
    AppendTypeName(out, child.get());
    out += "[]";
    return;
  }
  case DUCKDB_TYPE_ARRAY: {
    LogicalTypePtr child(duckdb_array_type_child_type(t));
    AppendTypeName(out, child.get());
    // The fixed size follows the child type, for example INTEGER[3].
    out += fmt::format("[{}]", duckdb_array_type_array_size(t));
    return;
  }
  case DUCKDB_TYPE_MAP: {
    LogicalTypePtr key(duckdb_map_type_key_type(t));
    LogicalTypePtr value(duckdb_map_type_value_type(t));
    // Key and value types nest recursively, for example MAP(VARCHAR, INTEGER[]).
    out += "MAP(";
    AppendTypeName(out, key.get());
    out += ", ";
    AppendTypeName(out, value.get());
    out += ")";
    return;
  }
  case DUCKDB_TYPE_STRUCT:
    out += "STRUCT(";
    AppendFields(out, t, false);
    out += ")";
    return;
  case DUCKDB_TYPE_UNION:
    out += "UNION(";
    AppendFields(out, t, true);
    out += ")";
    return;
  default:
    // Geometry and variant are matched against the kDuckDBType constants rather than case labels,
    // and ANY by its own id. Any other id prints INVALID.
    if (id == kDuckDBTypeGeometry) {
      out += "GEOMETRY";
    } else if (id == kDuckDBTypeVariant) {
      out += "VARIANT";
    } else if (id == DUCKDB_TYPE_ANY) {
      out += "ANY";
    } else {
      out += "INVALID";
    }
    return;
  }
}

} // namespace

// The name is built into a fresh string, so nested parts need no separate buffer.
std::string DuckDBTypeName(duckdb_logical_type type) {
  std::string out;
  AppendTypeName(out, type);
  return out;
}

} // namespace vex
