#include "backend/service/postgres/pg_render.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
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

// Where the rules put a cell's portable value: into the cell of a row, or
// straight into the encoded rows of an answer. keep() leaves the text as the
// server delivered it; text() copies its view at once.
struct ValueOut {
  Value &cell;
  void keep() {}
  void text(std::string_view s) { cell = Value(std::string(s)); }
  void text(std::string &&s) { cell = Value(std::move(s)); }
  void bytes(Bytes &b) { cell = Value(std::move(b)); }
  void integer(std::int64_t v) { cell = Value(static_cast<long long>(v)); }
  void float64(double v) { cell = Value(v); }
  void float32(float v) { cell = Value(v); }
  void boolean(bool v) { cell = Value(v); }
};

// Texts and bytes claim their room before they are copied in: a cell that
// would pass the bound is never written.
struct EncodedOut {
  EncodedRows &rows;
  std::string_view delivered;
  RowMemory *memory;
  bool room(std::size_t n) { return memory == nullptr || memory->Claim(n).ok(); }
  void keep() {
    if (room(delivered.size())) {
      rows.Text(delivered);
    }
  }
  void text(std::string_view s) {
    if (room(s.size())) {
      rows.Text(s);
    }
  }
  void bytes(const Bytes &b) {
    if (room(b.size())) {
      rows.ByteString(b.data(), b.size());
    }
  }
  void integer(std::int64_t v) { rows.Int(v); }
  void float64(double v) { rows.Float64(v); }
  void float32(float v) { rows.Float32(v); }
  void boolean(bool v) { rows.Bool(v); }
};

// bytea: text when the bytes are valid UTF-8, the bytes otherwise.
template <class Out> void placeBytes(Bytes &b, Out &out) {
  std::string_view view(reinterpret_cast<const char *>(b.data()), b.size());
  if (IsValidUTF8(view)) {
    out.text(view);
  } else {
    out.bytes(b);
  }
}

// Applies a column's rule, building texts in buf; false when the value is of
// a kind the rule does not name, and the delivered text stays.
template <class Out> bool applyRule(PgRenderRule rule, Decoded &d, Out &out, std::string &buf) {
  const auto built = [&](auto append) {
    buf.clear();
    append(buf);
    out.text(std::string_view(buf));
    return true;
  };
  switch (rule) {
  case PgRenderRule::Uuid:
    if (const auto *u = as<Uuid>(d)) {
      out.text(uuidToString(u->bytes));
      return true;
    }
    return false;
  case PgRenderRule::Numeric:
    if (auto *n = std::get_if<Numeric>(&d.v)) {
      out.text(std::move(n->text));
      return true;
    }
    return false;
  case PgRenderRule::Char:
    if (const auto *c = as<CharCode>(d)) {
      out.text(charText(*c));
      return true;
    }
    return false;
  case PgRenderRule::Macaddr:
    if (const auto *h = as<HwAddr>(d)) {
      out.text(hwAddrText(*h));
      return true;
    }
    return false;
  case PgRenderRule::Inet:
  case PgRenderRule::Cidr:
    if (const auto *p = as<NetPrefix>(d)) {
      bool full = p->bits == (p->v6 ? 128 : 32);
      out.text(rule == PgRenderRule::Inet && full ? addressText(*p) : prefixText(*p));
      return true;
    }
    return false;
  case PgRenderRule::Json:
    if (const auto *j = as<PgJson>(d)) {
      out.text(marshalJSONExact(*j));
      return true;
    }
    return false;
  case PgRenderRule::Interval:
    if (const auto *iv = as<Interval>(d)) {
      return built([&](std::string &o) { appendIntervalText(o, *iv); });
    }
    return false;
  case PgRenderRule::Array:
    if (const auto *a = as<ArrayVal>(d)) {
      out.text(formatArray(*a));
      return true;
    }
    return false;
  case PgRenderRule::Bits:
    if (auto *b = std::get_if<BitString>(&d.v)) {
      out.text(std::move(b->bits));
      return true;
    }
    return false;
  case PgRenderRule::Range:
    if (const auto *r = as<RangeVal>(d)) {
      out.text(formatRange(*r));
      return true;
    }
    if (as<MultiRangeVal>(d) != nullptr) {
      out.text(ownText(d));
      return true;
    }
    return false;
  case PgRenderRule::Geometry:
    if (const auto *g = as<Geometry>(d)) {
      out.text(geometryText(*g));
      return true;
    }
    return false;
  case PgRenderRule::Timestamp:
  case PgRenderRule::Timestamptz:
    if (const auto *i = as<Instant>(d)) {
      return built(
          [&](std::string &o) { appendTimestampText(o, *i, rule == PgRenderRule::Timestamptz); });
    }
    if (const auto *inf = as<Infinity>(d)) {
      out.text(infinityText(*inf));
      return true;
    }
    return false;
  case PgRenderRule::Date:
    if (const auto *day = as<CivilDay>(d)) {
      return built([&](std::string &o) { appendDay(o, day->days); });
    }
    if (const auto *inf = as<Infinity>(d)) {
      out.text(infinityText(*inf));
      return true;
    }
    return false;
  case PgRenderRule::Time:
    if (const auto *t = as<TimeOfDay>(d)) {
      return built([&](std::string &o) { appendTimeOfDayText(o, *t); });
    }
    return false;
  case PgRenderRule::Other:
    if (auto *b = std::get_if<Bytes>(&d.v)) {
      placeBytes(*b, out);
    } else if (const auto *i = as<std::int64_t>(d)) {
      out.integer(*i);
    } else if (const auto *f8 = as<double>(d)) {
      out.float64(*f8);
    } else if (const auto *f4 = as<float>(d)) {
      out.float32(*f4);
    } else if (const auto *b1 = as<bool>(d)) {
      out.boolean(*b1);
    } else {
      return false;
    }
    return true;
  case PgRenderRule::Hstore:
  case PgRenderRule::Bpchar:
  case PgRenderRule::Tsvector:
  case PgRenderRule::Datetime:
    return false;
  }
  return false;
}

// The text uuid_out writes: lower-case digits in groups of 8, 4, 4, 4 and 12.
bool isCanonicalUuid(std::string_view s) {
  if (s.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Hex digits into out, in place; false for an odd count or a non-digit.
bool hexInto(std::string_view hex, Bytes &out) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  out.resize(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The whole text as a number, as from_chars reads it.
template <class T> bool readWhole(std::string_view s, T &v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size();
}

// A scratch text grown past this by one huge cell is given back after it.
constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;

// One delivered cell of a column, through its reader and its rule. Returns
// as soon as out holds the cell: the delivered text may live in the cell
// being replaced. Fails only for a JSON text that does not decode.
template <class Out>
Status renderCell(std::string_view text, const PgColumnType &col, const PgTypeCache &types,
                  PgRenderScratch &scratch, RowMemory *memory, Out &out) {
  // Numbers and booleans read here as decodeAs reads them; only the default
  // rule places them as such, every other rule keeps their text.
  const bool byDefault = col.rule == PgRenderRule::Other;
  switch (col.decoder) {
  case PgDecoder::Int:
    if (std::int64_t v = 0; byDefault && readWhole(text, v)) {
      out.integer(v);
    } else {
      out.keep();
    }
    return OkStatus();
  case PgDecoder::Float8:
    if (double v = 0; byDefault && readWhole(text, v)) {
      out.float64(v);
    } else {
      out.keep();
    }
    return OkStatus();
  case PgDecoder::Float4:
    if (float v = 0; byDefault && readWhole(text, v)) {
      out.float32(v);
    } else {
      out.keep();
    }
    return OkStatus();
  case PgDecoder::Bool:
    if (byDefault && (text == "t" || text == "true")) {
      out.boolean(true);
    } else if (byDefault && (text == "f" || text == "false")) {
      out.boolean(false);
    } else {
      out.keep();
    }
    return OkStatus();
  case PgDecoder::Text:
  case PgDecoder::Numeric:
  case PgDecoder::Bits:
    // A numeric or bit string that reads comes back from its rule as the
    // same text, and one that does not stays as delivered.
    out.keep();
    return OkStatus();
  case PgDecoder::Uuid:
    // The rule would write the same canonical text back.
    if (col.rule == PgRenderRule::Uuid && isCanonicalUuid(text)) {
      out.keep();
      return OkStatus();
    }
    break;
  case PgDecoder::Bytea:
    // The hex format, read into the scratch bytes; only the default rule
    // turns bytes into anything else than the delivered text.
    if (text.starts_with("\\x")) {
      if (col.rule != PgRenderRule::Other || !hexInto(text.substr(2), scratch.bytes)) {
        out.keep();
      } else {
        placeBytes(scratch.bytes, out);
      }
      return OkStatus();
    }
    break;
  case PgDecoder::Array: {
    // Only the array rule turns an array into anything else than the
    // delivered text.
    if (col.rule != PgRenderRule::Array) {
      out.keep();
      return OkStatus();
    }
    scratch.text.clear();
    const ArrayTextOutcome done = writeArrayText(Resolved{col.decoder, col.elemOid, col.delimiter},
                                                 text, types, scratch.text, memory);
    if (done == ArrayTextOutcome::Written) {
      out.text(std::move(scratch.text));
    } else if (done == ArrayTextOutcome::Unread) {
      out.keep();
    }
    if (scratch.text.capacity() > kKeptScratchBytes) {
      scratch.text = std::string();
    }
    if (done == ArrayTextOutcome::TooLarge) {
      return memory->failure();
    }
    return OkStatus();
  }
  case PgDecoder::Json: {
    Result<PgJson> j = unmarshalJSONExact(text);
    if (!j.ok()) {
      return Error::Wrap("failed to decode " + col.typeName + " value: ", j.error());
    }
    floatsWhereExact(*j);
    Decoded d{std::move(j).value()};
    if (!applyRule(col.rule, d, out, scratch.text)) {
      out.keep();
    }
    return OkStatus();
  }
  default:
    break;
  }
  std::optional<Decoded> d =
      decodeAs(Resolved{col.decoder, col.elemOid, col.delimiter}, text, types, 0);
  if (!d || !applyRule(col.rule, *d, out, scratch.text)) {
    out.keep();
  }
  return OkStatus();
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
                                  const PgTypeCache &types, RowMemory *memory) {
  PgRenderScratch scratch;
  std::size_t n = std::min(row.size(), columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    Value &cell = row[i];
    const PgColumnType &col = columns[i];
    // Every rule keeps a text the client would have delivered as text.
    if (cell.kind() != Value::Kind::Text || col.decoder == PgDecoder::Text) {
      continue;
    }
    ValueOut out{cell};
    if (Status st = renderCell(cell.asText(), col, types, scratch, memory, out); !st.ok()) {
      return st;
    }
  }
  return OkStatus();
}

Status writePostgresCell(EncodedRows &rows, std::string_view text, const PgColumnType &column,
                         const PgTypeCache &types, PgRenderScratch &scratch, RowMemory *memory) {
  EncodedOut out{rows, text, memory};
  if (Status st = renderCell(text, column, types, scratch, memory, out); !st.ok()) {
    return st;
  }
  if (memory != nullptr && memory->failed()) {
    return memory->failure();
  }
  return OkStatus();
}

} // namespace vex
