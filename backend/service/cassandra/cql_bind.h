#pragma once

// Parameter texts typed for the bind markers of a prepared CQL statement: the
// server checks each bound value against its marker's type, and the host
// sends every parameter as text (or null).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/cql/cql_bound.h"
#include "backend/platform/cql/cql_type.h"
#include "backend/platform/result.h"
#include "backend/platform/value.h"

namespace vex {

// One typed value per marker, in marker order. Fails, converting nothing,
// when the counts differ, and with "bind marker <name>: <why>" at the first
// value its marker's type does not accept. A null binds null to any marker.
Result<std::vector<cql::BoundValue>> cqlTypedValues(const std::vector<cql::ColumnSpec> &markers,
                                                    const std::vector<Value> &values);

// One value for a marker of the given type. The text is trimmed of Unicode
// white space first, except for ascii, text and varchar.
Result<cql::BoundValue> cqlParseBound(std::string_view text, const cql::Type &type);

// A base-10 integer of the given width, named in the error ("bigint", "int").
Result<std::int64_t> cqlParseInt(std::string_view text, std::string_view typeName, int bits);
Result<cql::Decimal> cqlParseDecimal(std::string_view text);
Result<cql::Blob> cqlParseBlob(std::string_view text);
// Epoch milliseconds, or failing that an RFC 3339 date-time.
Result<cql::Timestamp> cqlParseTimestamp(std::string_view text);
Result<cql::Time> cqlParseTime(std::string_view text);

} // namespace vex
