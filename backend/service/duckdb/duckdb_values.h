#pragma once

// Rendering of DuckDB values to portable cells, straight from the vectors of
// each data chunk (normalizeDuckDBRowValues):
// - integers, floating-point numbers, booleans and texts as they are;
//   HUGEINT, UHUGEINT and BIGNUM as arbitrary-precision integers;
// - DECIMAL, INTERVAL, UUID, BIT and every date and time type as text, the
//   infinite dates and timestamps of every precision as "infinity" and
//   "-infinity";
// - BLOB (and GEOMETRY, its well-known binary) as text when it is valid
//   UTF-8, else as bytes;
// - JSON as the decoded document (integers exact), and VARIANT as the
//   document it holds, its scalars rendered as cells of their types are;
// - LIST and ARRAY, MAP and STRUCT as their composite texts, "[1, NULL]",
//   "{a=1}", "{'x': 1}", whose elements are written in their nested text;
// - UNION as the member's value with its tag, a time value in it as a point
//   in time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <duckdb.h>

#include "backend/platform/result.h"
#include "backend/service/duckdb/duckdb_driver.h"

namespace vex {

// An instant as DuckDB's time types hold it: whole seconds since 1970-01-01
// UTC and the nanoseconds after them (0 to 999,999,999), and the offset of
// the zone the value was written in (seconds east of UTC; TIMETZ only).
struct DuckDBInstant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

// The unscaled value at that scale, trailing zeros kept: (5, 2) is "0.05".
std::string duckDBDecimalText(__int128 unscaled, int scale);
// "1 year 2 months 3 days", "25:01:01.5", "-00:00:00.000001", "00:00:00".
std::string duckDBIntervalText(std::int32_t months, std::int32_t days, std::int64_t micros);
// RFC 3339 with nanoseconds (trailing zeros dropped) and "Z" or the offset;
// "infinity" and "-infinity" for the instants of DuckDB's infinite DATE and
// TIMESTAMP values.
std::string duckDBTimeText(const DuckDBInstant &t);
// The plain text of a floating-point number: the fewest digits that read back
// at the number's own width, in exponent form below 1e-4 and from 1e6 up.
std::string duckDBFloatText(double v);
std::string duckDBFloatText(float v);

// The decoder that renders every type; plugged into the DuckDB driver.
Result<std::unique_ptr<DuckDBRowDecoder>>
newDuckDBRowDecoder(const std::vector<duckdb_logical_type> &types);

} // namespace vex
