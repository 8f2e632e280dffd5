#pragma once

// CQL values as the native protocol sends them, turned into the cells of a
// result row and into CQL literal text; CQL type names and column kinds.
// Cells lose nothing for a reader that holds every number as a double:
// integers are numbers only within +-(2^53 - 1), non-finite floats and every
// value without a plain number, boolean or text form travel as text.
//
// Every decoder is bounded by the bytes it is given: a length, count or
// dimension that runs past the value is an error, never a read past it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/platform/cql/cql_type.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"
#include "backend/service/records.h"

namespace vex {

using CQLBytes = std::span<const std::uint8_t>;

// The scan target of one column. The client calls decode with each value's
// bytes; a conversion error waits in err until the page reader looks.
struct cqlCell {
  Value value{}; // null when the value is absent
  std::optional<Error> err{};

  // length < 0 is a null value (data is then not read).
  void decode(const cql::Type &type, const std::uint8_t *data, std::int32_t length);
};

// The cell of one non-null value.
Result<Value> cqlWireValue(const cql::Type &type, CQLBytes bytes);

// The CQL literal text of one non-null value: the form collections, UDTs,
// tuples and vectors are written in, element by element.
Result<std::string> cqlLiteral(const cql::Type &type, CQLBytes bytes);

// The text of a timestamp, uuid, timeuuid, inet, date, time or duration
// value; any other type as cqlLiteral writes it.
Result<std::string> cqlPlainText(const cql::Type &type, CQLBytes bytes);

// "int", "text" (also for varchar), "map<text, list<int>>", "vector<float, 3>",
// a UDT by its name alone; "unknown" for custom types and unknown codes.
std::string cqlTypeName(const cql::Type &type);

VexmarinColumnType cqlColumnType(const cql::Type &type);

// One entry per result column, in order; every column nullable.
std::vector<ColumnMetadata> cqlColumnMetadata(const std::vector<cql::ColumnSpec> &columns);

} // namespace vex
