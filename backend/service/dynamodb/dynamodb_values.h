#pragma once

// PartiQL text, DynamoDB attribute values and result columns. Attribute
// values and items are kept as they travel on the wire: a JSON object with
// one member named by the type letter ({"S":"x"}, {"N":"1.50"}), so numbers
// keep the service's own digits.

#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/json.h"
#include "backend/platform/value.h"
#include "backend/service/records.h"
#include "backend/service/result_rows.h"
#include "backend/service/schema_tree.h"

namespace vex {

enum class PartiQLStatementKind : int { Read = 0, Write = 1, Other = 2 };

std::string ddbSkipTrivia(std::string_view text);
std::string ddbStatement(std::string_view text);
PartiQLStatementKind classifyPartiQL(std::string_view text);
std::string ddbTableOf(std::string_view text);

// The columns of a DescribeTable answer's "Table" object.
std::vector<ColumnInfo> ddbTableColumns(const JsonNode &table);

// The result columns and rows of a read's items; keyNames puts the table's
// key attributes first. Each row goes to rows as it is made; fails only
// when the rows pass the result memory bound.
Status ddbRows(const std::vector<JsonNode> &items, const std::vector<std::string> &keyNames,
               std::vector<ColumnMetadata> &columns, ResultRows &rows);
Value ddbCell(const JsonNode &attr);
// The compact JSON text of an attribute value's plain form; false when a
// number in it is no valid JSON number.
bool ddbPlain(const JsonNode &attr, std::string &out);

// The attribute values of a rewritten argument list (JSON text of each).
std::vector<JsonNode> ddbParameters(const std::vector<Value> &args);

} // namespace vex
