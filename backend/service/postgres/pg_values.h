#pragma once

// PostgreSQL result values: the portable column kind of a type name, and the
// portable cell of each value as libpq delivers it in text format.
//
// The renderer relies on the session's output settings, which the manager
// pins at connect: DateStyle ISO, IntervalStyle postgres, bytea_output hex,
// extra_float_digits 3 and client_encoding UTF8. The session's time zone is
// left alone: timestamptz texts carry their offset, and are shown in the
// local zone of this process. A text that does not read as its type passes
// through as delivered.
//
// No I/O happens here: the manager loads the type catalogue into a
// PgTypeCache once per connection, describes each result column once, and
// renders each row in place.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/platform/result.h"
#include "backend/platform/value.h"
#include "backend/service/records.h"

namespace vex {

// How a connection decodes a type's results beyond the built-in readers.
enum class PgCodec : std::uint8_t {
  Default,
  ExactJson, // JSON documents with exact numbers (registerExactJSONCodecs)
};

// What rendering needs of one row of pg_type.
struct PgTypeInfo {
  std::string name;          // typname, lower case
  std::uint32_t elemOid = 0; // category 'A': typelem; 'R': the range's subtype (pg_range)
  char category = 0;         // typcategory: 'A' array, 'E' enum, 'C' composite, 'R' range...
  char delimiter = ',';      // typdelim: separates elements of arrays of this type
  std::uint32_t baseOid = 0; // domains: typbasetype
  PgCodec codec = PgCodec::Default;
};

// The type catalogue of one connection, filled by the manager once and read
// by every rendering call afterwards; readers may run concurrently, so an
// implementation must not change its contents while results are rendered.
class PgTypeCache {
public:
  virtual ~PgTypeCache() = default;
  // nullptr when the OID is not known.
  virtual const PgTypeInfo *find(std::uint32_t oid) const = 0;
  virtual void put(std::uint32_t oid, PgTypeInfo info) = 0;
};

class PgTypeMap final : public PgTypeCache {
public:
  PgTypeMap() { types_.reserve(1000); }
  const PgTypeInfo *find(std::uint32_t oid) const override {
    auto it = types_.find(oid);
    return it == types_.end() ? nullptr : &it->second;
  }
  void put(std::uint32_t oid, PgTypeInfo info) override { types_[oid] = std::move(info); }
  std::size_t size() const { return types_.size(); }

private:
  std::unordered_map<std::uint32_t, PgTypeInfo> types_;
};

// Installs the exact JSON decoders for json (OID 114) and jsonb (OID 3802).
// Without them a JSON cell passes as the text the server sent.
void registerExactJSONCodecs(PgTypeCache &types);

// The portable kind of a PostgreSQL type name ("int4", "pg_catalog.int4",
// "character varying", "_text", "integer[]"...).
VexmarinColumnType classifyPostgresType(std::string_view typeName);

// Which rendering rule a column's cells follow; fixed by its type name.
enum class PgRenderRule : std::uint8_t {
  Uuid,
  Numeric,
  Hstore,
  Char,
  Macaddr,
  Inet,
  Cidr,
  Json,
  Bpchar,
  Tsvector,
  Interval,
  Array,
  Bits,
  Range,
  Geometry,
  Timestamp,
  Timestamptz,
  Datetime, // another DATETIME name: cells stay as delivered
  Date,
  Time,
  Other,
};

// How a column's delivered text is read; fixed by its type OID.
enum class PgDecoder : std::uint8_t {
  Text,
  Bool,
  Int,
  Float4,
  Float8,
  Numeric,
  Bytea,
  Char,
  Uuid,
  Json,
  Date,
  Time,
  Timestamp,
  Timestamptz,
  Interval,
  Inet,
  Macaddr,
  Bits,
  Point,
  Line,
  Lseg,
  Box,
  Path,
  Polygon,
  Circle,
  Array,
  Range,
};

// One result column, described once per result.
struct PgColumnType {
  std::uint32_t oid = 0;
  std::string typeName;          // lower case; "unknown" when the OID is not in the cache
  std::string sqlTypeName;       // the type name in upper case
  VexmarinColumnType columnType; // classifyPostgresType(typeName)
  PgRenderRule rule = PgRenderRule::Other;
  PgDecoder decoder = PgDecoder::Text;
  std::uint32_t elemOid = 0; // arrays: the element type; ranges: the subtype
  char delimiter = ',';      // arrays: the element type's delimiter
};

PgColumnType describePostgresColumn(std::uint32_t oid, const PgTypeCache &types);

// Renders one row in place. On entry each cell is the text libpq delivered
// (a Text value) or null for SQL NULL; cells of other kinds are left alone.
// On return every cell holds its portable value: texts in fixed notations,
// integers, doubles and booleans as such, bytea as text when it is valid
// UTF-8 and as bytes otherwise. Fails only when a JSON cell cannot be decoded.
Status normalizePostgresRowValues(Row &row, std::span<const PgColumnType> columns,
                                  const PgTypeCache &types);

} // namespace vex
