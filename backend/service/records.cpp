/*
 * Holds the out-of-line helpers of the shared records. It maps an engine's type name onto a
 * portable column kind, reads one entry of a data source's driver options, and builds a failed
 * result. Each function is independent of the others and keeps no state.
 */
#include "backend/service/records.h"

#include <utility>

#include "backend/platform/text.h"

namespace vex {

VexmarinColumnType classifyType(std::string_view typeName) {
  const std::string n = AsciiLower(typeName);
  if (n == "int" || n == "int4" || n == "int8" || n == "bigint" || n == "integer") {
    return kColumnTypeInteger;
  }
  if (n == "float" || n == "double" || n == "numeric" || n == "decimal") {
    return kColumnTypeDecimal;
  }
  if (n == "json" || n == "jsonb")
    return kColumnTypeJSON;
  if (n == "text" || n == "char" || n == "varchar")
    return kColumnTypeText;
  if (n == "uuid")
    return kColumnTypeUUID;
  if (n == "date")
    return kColumnTypeDate;
  if (n == "timestamp" || n == "timestamptz")
    return kColumnTypeDatetime;
  // Unlike the whole-name matches above, this is a prefix test, so "map(varchar, integer)" counts
  // as MAP.
  if (n.starts_with("map"))
    return kColumnTypeMap;
  return kColumnTypeOther;
}

const JsonNode *DriverOption(const ConnectParams &p, std::string_view key) {
  if (p.driverOptions.kind != JsonNode::Kind::Object)
    return nullptr;
  const JsonNode *v = p.driverOptions.find(key);
  if (v == nullptr || v->isNull())
    return nullptr;
  return v;
}

std::optional<std::string> DriverOptionText(const ConnectParams &p, std::string_view key) {
  const JsonNode *v = DriverOption(p, key);
  if (v == nullptr || v->kind != JsonNode::Kind::String)
    return std::nullopt;
  return v->text;
}

DBResult ErrorResult(std::string message, std::string errorCode) {
  // The other fields stay default-built: no columns, rows or stats. On encoding they are therefore
  // omitted.
  DBResult r;
  r.resultCode = kRCError;
  r.message = std::move(message);
  r.errorCode = std::move(errorCode);
  return r;
}

} // namespace vex
