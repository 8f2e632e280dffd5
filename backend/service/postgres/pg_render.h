#pragma once

// PostgreSQL result values: the portable cell of each value as libpq
// delivers it in text format.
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

#include "backend/platform/encoded_rows.h"
#include "backend/platform/result.h"
#include "backend/platform/result_memory.h"
#include "backend/platform/value.h"
#include "backend/service/postgres/pg_classify.h"
#include "backend/service/postgres/pg_type_cache.h"
#include "backend/service/postgres/pg_type_oids.h"
#include "backend/service/records.h"

namespace vex {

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
// UTF-8 and as bytes otherwise. Fails when a JSON cell cannot be decoded, or
// when an array's text would pass what memory (when given) lets the row claim.
Status normalizePostgresRowValues(Row &row, std::span<const PgColumnType> columns,
                                  const PgTypeCache &types, RowMemory *memory = nullptr);

// Buffers a renderer keeps across cells, so that a cell costs no allocation
// once they have grown.
struct PgRenderScratch {
  std::string text;
  Bytes bytes;
};

// Writes one delivered cell (not NULL) of column straight into rows, without
// a Value in between: the same bytes, and the same measure, as the cell
// normalizePostgresRowValues renders, written by EncodedRows::Cell. Every
// byte the cell takes is claimed from memory (when given) before it is
// written. Fails when a JSON cell cannot be decoded or a claim fails, the row
// then left unfinished.
Status writePostgresCell(EncodedRows &rows, std::string_view text, const PgColumnType &column,
                         const PgTypeCache &types, PgRenderScratch &scratch,
                         RowMemory *memory = nullptr);

} // namespace vex
