/*
 * Maps DuckDB's text for a type onto a portable column kind. The name is lower-cased and compared
 * whole against a fixed table. If no entry matches, it is tested for an array suffix first and
 * then for "map" or "struct" prefixes, so "map(varchar, integer)[]" is an array. Anything left
 * over is the other kind.
 */
#include "backend/service/duckdb/duckdb_types.h"

#include <string>
#include <utility>

#include "backend/platform/text.h"

namespace vex {
namespace {

struct Kind {
  std::string_view name;
  const char *kind;
};

// Every entry is lower case because the input is lowered before comparing. Only whole names match.
constexpr Kind kKinds[] = {
    {"int", kColumnTypeInteger},
    {"integer", kColumnTypeInteger},
    {"bigint", kColumnTypeInteger},
    {"smallint", kColumnTypeInteger},
    {"tinyint", kColumnTypeInteger},
    {"hugeint", kColumnTypeInteger},
    {"ubigint", kColumnTypeInteger},
    {"uinteger", kColumnTypeInteger},
    {"usmallint", kColumnTypeInteger},
    {"utinyint", kColumnTypeInteger},
    {"uhugeint", kColumnTypeInteger},
    {"text", kColumnTypeText},
    {"varchar", kColumnTypeText},
    {"char", kColumnTypeText},
    {"string", kColumnTypeText},
    {"real", kColumnTypeDecimal},
    {"float", kColumnTypeDecimal},
    {"double", kColumnTypeDecimal},
    {"decimal", kColumnTypeDecimal},
    {"numeric", kColumnTypeDecimal},
    {"bool", kColumnTypeBoolean},
    {"boolean", kColumnTypeBoolean},
    {"blob", kColumnTypeBinary},
    {"bytea", kColumnTypeBinary},
    {"binary", kColumnTypeBinary},
    {"json", kColumnTypeJSON},
    {"jsonb", kColumnTypeJSON},
    {"date", kColumnTypeDate},
    {"time", kColumnTypeTime},
    {"timestamp", kColumnTypeDatetime},
    {"timestamptz", kColumnTypeDatetime},
    {"interval", kColumnTypeInterval},
    {"uuid", kColumnTypeUUID},
};

// This is true when the text ends in "]" and only digits, or nothing, lie between the last "[" and
// that bracket. So "integer[]" and "integer[3]" match, while "integer[x]" does not.
bool endsWithArraySuffix(std::string_view s) {
  if (s.empty() || s.back() != ']') {
    return false;
  }
  const auto open = s.rfind('[');
  if (open == std::string_view::npos) {
    return false;
  }
  for (std::size_t i = open + 1; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

} // namespace

VexmarinColumnType classifyDuckDBType(std::string_view typeName) {
  const std::string lower = AsciiLower(typeName);
  for (const Kind &k : kKinds) {
    if (lower == k.name) {
      return k.kind;
    }
  }
  if (endsWithArraySuffix(lower)) {
    return kColumnTypeArray;
  }
  // rfind from position 0 acts as a prefix test.
  if (lower.rfind("map", 0) == 0) {
    return kColumnTypeMap;
  }
  if (lower.rfind("struct", 0) == 0) {
    return kColumnTypeStruct;
  }
  return kColumnTypeOther;
}

} // namespace vex
