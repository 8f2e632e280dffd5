/*
 * Maps a PostgreSQL type name to a portable column kind. The name is trimmed of surrounding
 * whitespace, lowered with AsciiLower and stripped of any qualifier up to its last dot, so "
 * Pg_Catalog.INT4 " is looked up as "int4". Array spellings are caught first, then exact names in
 * a fixed table, then a range suffix and an enum prefix; anything else is Other.
 */
#include "backend/service/postgres/pg_classify.h"

#include <string>

#include "backend/platform/text.h"

namespace vex {

VexmarinColumnType classifyPostgresType(std::string_view typeName) {
  // An empty or all-whitespace name has nothing to classify and is Other.
  std::size_t b = typeName.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) {
    return kColumnTypeOther;
  }
  std::size_t e = typeName.find_last_not_of(" \t\n\r\f\v");
  // A non-space character exists here, so e >= b and the substring holds at least one character.
  std::string name = AsciiLower(typeName.substr(b, e - b + 1));
  // Only the part after the last dot counts: "a.b.int4" becomes "int4". A name ending in a dot
  // becomes empty and ends up Other.
  if (std::size_t dot = name.rfind('.'); dot != std::string::npos) {
    name.erase(0, dot + 1);
  }
  // Checked before the table, so an array is Array whatever its element type: "_int4" and
  // "integer[]" both land here.
  if (name.starts_with('_') || name.ends_with("[]")) {
    return kColumnTypeArray;
  }
  struct Entry {
    std::string_view name;
    const char *kind;
  };
  // Matching is exact on the whole normalized name, so a name carrying a modifier such as
  // "varchar(20)" matches no entry and, lacking the suffix and prefix below, is Other.
  static constexpr Entry kNames[] = {
      {"oid", kColumnTypeInteger},
      {"int2", kColumnTypeInteger},
      {"int4", kColumnTypeInteger},
      {"int8", kColumnTypeInteger},
      {"bigint", kColumnTypeInteger},
      {"integer", kColumnTypeInteger},
      {"smallint", kColumnTypeInteger},
      {"bool", kColumnTypeBoolean},
      {"boolean", kColumnTypeBoolean},
      {"xml", kColumnTypeText},
      {"char", kColumnTypeText},
      {"text", kColumnTypeText},
      {"name", kColumnTypeText},
      {"bpchar", kColumnTypeText},
      {"citext", kColumnTypeText},
      {"varchar", kColumnTypeText},
      {"tsvector", kColumnTypeText},
      {"character", kColumnTypeText},
      {"character varying", kColumnTypeText},
      {"cidr", kColumnTypeText},
      {"inet", kColumnTypeText},
      {"macaddr", kColumnTypeText},
      {"macaddr8", kColumnTypeText},
      {"date", kColumnTypeDate},
      {"time", kColumnTypeTime},
      {"timetz", kColumnTypeTime},
      {"time with time zone", kColumnTypeTime},
      {"time without time zone", kColumnTypeTime},
      {"timestamp", kColumnTypeDatetime},
      {"timestamptz", kColumnTypeDatetime},
      {"timestamp with time zone", kColumnTypeDatetime},
      {"timestamp without time zone", kColumnTypeDatetime},
      {"uuid", kColumnTypeUUID},
      {"json", kColumnTypeJSON},
      {"jsonb", kColumnTypeJSON},
      {"hstore", kColumnTypeJSON},
      {"real", kColumnTypeDecimal},
      {"money", kColumnTypeDecimal},
      {"float4", kColumnTypeDecimal},
      {"float8", kColumnTypeDecimal},
      {"numeric", kColumnTypeDecimal},
      {"decimal", kColumnTypeDecimal},
      {"double precision", kColumnTypeDecimal},
      {"bit", kColumnTypeBinary},
      {"bytea", kColumnTypeBinary},
      {"varbit", kColumnTypeBinary},
      {"bit varying", kColumnTypeBinary},
      {"tsrange", kColumnTypeRange},
      {"numrange", kColumnTypeRange},
      {"daterange", kColumnTypeRange},
      {"tstzrange", kColumnTypeRange},
      {"int4range", kColumnTypeRange},
      {"int8range", kColumnTypeRange},
      {"geometry", kColumnTypeGeometry},
      {"geography", kColumnTypeGeometry},
      {"box", kColumnTypeGeometry},
      {"line", kColumnTypeGeometry},
      {"lseg", kColumnTypeGeometry},
      {"path", kColumnTypeGeometry},
      {"point", kColumnTypeGeometry},
      {"circle", kColumnTypeGeometry},
      {"polygon", kColumnTypeGeometry},
      {"interval", kColumnTypeInterval},
  };
  for (const Entry &entry : kNames) {
    // Length first: most candidates are rejected without touching the text.
    if (entry.name.size() == name.size() && entry.name == name) {
      return entry.kind;
    }
  }
  // Runs only after the table misses, so names outside it count too: "int4multirange" ends in
  // "range" and is Range.
  if (name.ends_with("range")) {
    return kColumnTypeRange;
  }
  // A name starting with "enum", such as "enum_status", is Enum by its spelling alone.
  if (name.starts_with("enum")) {
    return kColumnTypeEnum;
  }
  return kColumnTypeOther;
}

} // namespace vex
