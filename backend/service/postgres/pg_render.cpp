#include "backend/service/postgres/pg_render.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/platform/text.h"
#include "backend/platform/utf8.h"
#include "backend/service/postgres/pg_decoded.h"
#include "backend/service/postgres/pg_json.h"
#include "backend/service/postgres/pg_text_readers.h"
#include "backend/service/postgres/pg_text_writers.h"
#include "backend/service/uuid_text.h"

namespace vex {

namespace {

using namespace pg;

PgRenderRule ruleFor(std::string_view lowerName, std::string_view t, std::string_view k) {
  if (t == "UUID" && k == kColumnTypeUUID) {
    return PgRenderRule::Uuid;
  }
  if (t == "NUMERIC") {
    return PgRenderRule::Numeric;
  }
  if (t == "HSTORE") {
    return PgRenderRule::Hstore;
  }
  if (t == "CHAR") {
    return PgRenderRule::Char;
  }
  if (t == "MACADDR" || t == "MACADDR8") {
    return PgRenderRule::Macaddr;
  }
  if (t == "INET") {
    return PgRenderRule::Inet;
  }
  if (t == "CIDR") {
    return PgRenderRule::Cidr;
  }
  if (k == kColumnTypeJSON) {
    return PgRenderRule::Json;
  }
  if (t == "BPCHAR") {
    return PgRenderRule::Bpchar;
  }
  if (t == "TSVECTOR") {
    return PgRenderRule::Tsvector;
  }
  if (k == kColumnTypeInterval) {
    return PgRenderRule::Interval;
  }
  if (k == kColumnTypeArray) {
    return PgRenderRule::Array;
  }
  if (t == "BIT" || t == "VARBIT") {
    return PgRenderRule::Bits;
  }
  if (k == kColumnTypeRange) {
    return PgRenderRule::Range;
  }
  if (k == kColumnTypeGeometry) {
    return PgRenderRule::Geometry;
  }
  if (k == kColumnTypeDatetime) {
    if (lowerName == "timestamp" || lowerName == "timestamp without time zone") {
      return PgRenderRule::Timestamp;
    }
    if (lowerName == "timestamptz" || lowerName == "timestamp with time zone") {
      return PgRenderRule::Timestamptz;
    }
    return PgRenderRule::Datetime;
  }
  if (k == kColumnTypeDate) {
    return PgRenderRule::Date;
  }
  if (k == kColumnTypeTime) {
    return PgRenderRule::Time;
  }
  return PgRenderRule::Other;
}

template <class T> const T *as(const Decoded &d) { return std::get_if<T>(&d.v); }

// Applies a column's rule; a value of a kind the rule does not name leaves
// the delivered cell as it is.
void applyRule(PgRenderRule rule, Decoded &d, Value &cell) {
  switch (rule) {
  case PgRenderRule::Uuid:
    if (const auto *u = as<Uuid>(d)) {
      cell = Value(uuidToString(u->bytes));
    }
    return;
  case PgRenderRule::Numeric:
    if (auto *n = std::get_if<Numeric>(&d.v)) {
      cell = Value(std::move(n->text));
    }
    return;
  case PgRenderRule::Char:
    if (const auto *c = as<CharCode>(d)) {
      cell = Value(charText(*c));
    }
    return;
  case PgRenderRule::Macaddr:
    if (const auto *h = as<HwAddr>(d)) {
      cell = Value(hwAddrText(*h));
    }
    return;
  case PgRenderRule::Inet:
  case PgRenderRule::Cidr:
    if (const auto *p = as<NetPrefix>(d)) {
      bool full = p->bits == (p->v6 ? 128 : 32);
      cell = Value(rule == PgRenderRule::Inet && full ? addressText(*p) : prefixText(*p));
    }
    return;
  case PgRenderRule::Json:
    if (const auto *j = as<PgJson>(d)) {
      cell = Value(marshalJSONExact(*j));
    }
    return;
  case PgRenderRule::Interval:
    if (const auto *iv = as<Interval>(d)) {
      cell = Value(intervalText(*iv));
    }
    return;
  case PgRenderRule::Array:
    if (const auto *a = as<ArrayVal>(d)) {
      cell = Value(formatArray(*a));
    }
    return;
  case PgRenderRule::Bits:
    if (auto *b = std::get_if<BitString>(&d.v)) {
      cell = Value(std::move(b->bits));
    }
    return;
  case PgRenderRule::Range:
    if (const auto *r = as<RangeVal>(d)) {
      cell = Value(formatRange(*r));
    } else if (as<MultiRangeVal>(d) != nullptr) {
      cell = Value(ownText(d));
    }
    return;
  case PgRenderRule::Geometry:
    if (const auto *g = as<Geometry>(d)) {
      cell = Value(geometryText(*g));
    }
    return;
  case PgRenderRule::Timestamp:
  case PgRenderRule::Timestamptz:
    if (const auto *i = as<Instant>(d)) {
      cell = Value(timestampText(*i, rule == PgRenderRule::Timestamptz));
    } else if (const auto *inf = as<Infinity>(d)) {
      cell = Value(infinityText(*inf));
    }
    return;
  case PgRenderRule::Date:
    if (const auto *day = as<CivilDay>(d)) {
      std::string out;
      appendDay(out, day->days);
      cell = Value(std::move(out));
    } else if (const auto *inf = as<Infinity>(d)) {
      cell = Value(infinityText(*inf));
    }
    return;
  case PgRenderRule::Time:
    if (const auto *t = as<TimeOfDay>(d)) {
      cell = Value(timeOfDayText(*t));
    }
    return;
  case PgRenderRule::Other:
    if (auto *b = std::get_if<Bytes>(&d.v)) {
      std::string_view view(reinterpret_cast<const char *>(b->data()), b->size());
      cell = IsValidUTF8(view) ? Value(std::string(view)) : Value(std::move(*b));
    } else if (const auto *i = as<std::int64_t>(d)) {
      cell = Value(static_cast<long long>(*i));
    } else if (const auto *f8 = as<double>(d)) {
      cell = Value(*f8);
    } else if (const auto *f4 = as<float>(d)) {
      cell = Value(*f4);
    } else if (const auto *b1 = as<bool>(d)) {
      cell = Value(*b1);
    }
    return;
  case PgRenderRule::Hstore:
  case PgRenderRule::Bpchar:
  case PgRenderRule::Tsvector:
  case PgRenderRule::Datetime:
    return;
  }
}

} // namespace

PgColumnType describePostgresColumn(std::uint32_t oid, const PgTypeCache &types) {
  PgColumnType col;
  col.oid = oid;
  const PgTypeInfo *info = types.find(oid);
  col.typeName = info != nullptr && !info->name.empty() ? AsciiLower(info->name) : "unknown";
  col.sqlTypeName = AsciiUpper(col.typeName);
  col.columnType = classifyPostgresType(col.typeName);
  col.rule = ruleFor(col.typeName, col.sqlTypeName, col.columnType);
  Resolved r = resolveType(oid, types);
  col.decoder = r.decoder;
  col.elemOid = r.elemOid;
  col.delimiter = r.delimiter;
  return col;
}

Status normalizePostgresRowValues(Row &row, std::span<const PgColumnType> columns,
                                  const PgTypeCache &types) {
  std::size_t n = std::min(row.size(), columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    Value &cell = row[i];
    const PgColumnType &col = columns[i];
    // Every rule keeps a text the client would have delivered as text.
    if (cell.kind() != Value::Kind::Text || col.decoder == PgDecoder::Text) {
      continue;
    }
    const std::string &text = cell.asText();
    Resolved type{col.decoder, col.elemOid, col.delimiter};
    std::optional<Decoded> d;
    if (col.decoder == PgDecoder::Json) {
      Result<PgJson> j = unmarshalJSONExact(text);
      if (!j.ok()) {
        return Error::Wrap("failed to decode " + col.typeName + " value: ", j.error());
      }
      floatsWhereExact(*j);
      d = Decoded{std::move(j).value()};
    } else {
      d = decodeAs(type, text, types, 0);
    }
    if (d) {
      applyRule(col.rule, *d, cell);
    }
  }
  return OkStatus();
}

} // namespace vex
