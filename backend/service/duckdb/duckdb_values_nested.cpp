// The texts of composite cells (LIST, ARRAY, MAP, STRUCT) and of the values nested in them.

#include "backend/service/duckdb/duckdb_values_detail.h"

#include <string>
#include <string_view>

// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_values_detail {

void appendQuotedKey(std::string &out, std::string_view key) {
  // Keys are single-quoted with inner quotes doubled, so the key it's is written as 'it''s': .
  out.push_back('\'');
  for (char c : key) {
    if (c == '\'') {
      out.push_back('\'');
    }
    out.push_back(c);
  }
  out += "': ";
}

// Bytes are written as a bracketed list of their values, so {1, 255} becomes "[1, 255]".
void appendByteList(std::string &out, const std::uint8_t *p, std::size_t n) {
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      out += ", ";
    }
    appendInteger(out, static_cast<unsigned>(p[i]));
  }
  out.push_back(']');
}

// The nested text of a value already in portable form (a decoded JSON
// document, say).
void appendValueText(std::string &out, const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    out += "NULL";
    return;
  case Value::Kind::Bool:
    out += v.asBool() ? "true" : "false";
    return;
  case Value::Kind::Int:
    appendInteger(out, v.asInt());
    return;
  case Value::Kind::Uint:
    appendInteger(out, v.asUint());
    return;
  case Value::Kind::Float32:
    out += duckDBFloatText(v.asFloat32());
    return;
  case Value::Kind::Float64:
    out += duckDBFloatText(v.asFloat64());
    return;
  case Value::Kind::Text:
    // Text is appended unquoted, as in DuckDB's own nested text.
    out += v.asText();
    return;
  case Value::Kind::NumberText:
    out += v.asNumberText().text;
    return;
  case Value::Kind::Bytes:
    appendByteList(out, v.asBytes().data(), v.asBytes().size());
    return;
  case Value::Kind::BigInt:
    appendBigInt(out, v.asBigInt());
    return;
  case Value::Kind::Time:
    // Only whole seconds are written here: the nanoseconds and offset are zero, so the text ends
    // in "Z".
    out += duckDBTimeText({v.asTime().unixSeconds, 0, 0});
    return;
  case Value::Kind::List: {
    out.push_back('[');
    bool first = true;
    for (const auto &e : v.asList()) {
      if (!first) {
        out += ", ";
      }
      first = false;
      appendValueText(out, e);
    }
    out.push_back(']');
    return;
  }
  case Value::Kind::Map: {
    out.push_back('{');
    bool first = true;
    // Map keys are quoted in the same way as STRUCT fields.
    for (const auto &[key, e] : v.asMap()) {
      if (!first) {
        out += ", ";
      }
      first = false;
      appendQuotedKey(out, key);
      appendValueText(out, e);
    }
    out.push_back('}');
    return;
  }
  }
}

// "[" elements "]", texts unquoted.
void formatDuckDBArrayValue(NestedText &t, const Node &n, idx_t i) {
  std::string &out = t.out();
  idx_t from = 0;
  idx_t count = 0;
  // A LIST row takes its elements from its entry's offset and length. An ARRAY row of fixed size
  // takes them from i * arraySize; with arraySize 3, row 2 covers child rows 6 to 8.
  if (n.id == DUCKDB_TYPE_LIST) {
    const auto e = n.at<duckdb_list_entry>(i);
    from = e.offset;
    count = e.length;
  } else {
    from = i * n.arraySize;
    count = n.arraySize;
  }
  out.push_back('[');
  // grew() is checked before each element, so a failed claim stops the loop. The partial text is
  // then discarded by take().
  for (idx_t k = 0; k < count && t.grew(); ++k) {
    if (k > 0) {
      out += ", ";
    }
    formatStructFieldValue(t, n.children[0], from + k);
  }
  // The bracket is closed even after a stop, so the text is always well formed while it is built.
  out.push_back(']');
}

// "{" key "=" value, ... "}" in the MAP's own order.
void formatOrderedMap(NestedText &t, const Node &n, idx_t i) {
  std::string &out = t.out();
  // Keys and values are two child vectors indexed by the same entry offsets.
  const auto e = n.at<duckdb_list_entry>(i);
  out.push_back('{');
  for (idx_t k = 0; k < e.length && t.grew(); ++k) {
    if (k > 0) {
      out += ", ";
    }
    // Each pair is written as key=value; for example, a key 1 and value 2 give "1=2".
    formatStructFieldValue(t, n.children[0], e.offset + k);
    out.push_back('=');
    formatStructFieldValue(t, n.children[1], e.offset + k);
  }
  out.push_back('}');
}

// "{'field': value, ...}" in the type's field order.
void formatDuckDBStructValue(NestedText &t, const Node &n, idx_t i) {
  std::string &out = t.out();
  out.push_back('{');
  // Every field reads row i of its own child vector, in the type's field order.
  for (std::size_t k = 0; k < n.children.size() && t.grew(); ++k) {
    if (k > 0) {
      out += ", ";
    }
    appendQuotedKey(out, n.names[k]);
    formatStructFieldValue(t, n.children[k], i);
  }
  out.push_back('}');
}

// The text of a value inside a composite one.
void formatStructFieldValue(NestedText &t, const Node &n, idx_t i) {
  std::string &out = t.out();
  // Nested nulls are written as NULL, never as an empty text.
  if (!n.valid(i)) {
    out += "NULL";
    return;
  }
  switch (n.id) {
  case DUCKDB_TYPE_BOOLEAN:
    out += n.at<bool>(i) ? "true" : "false";
    return;
  case DUCKDB_TYPE_TINYINT:
    appendInteger(out, static_cast<int>(n.at<std::int8_t>(i)));
    return;
  case DUCKDB_TYPE_SMALLINT:
    appendInteger(out, n.at<std::int16_t>(i));
    return;
  case DUCKDB_TYPE_INTEGER:
    appendInteger(out, n.at<std::int32_t>(i));
    return;
  case DUCKDB_TYPE_BIGINT:
    appendInteger(out, n.at<std::int64_t>(i));
    return;
  case DUCKDB_TYPE_UTINYINT:
    appendInteger(out, static_cast<unsigned>(n.at<std::uint8_t>(i)));
    return;
  case DUCKDB_TYPE_USMALLINT:
    appendInteger(out, n.at<std::uint16_t>(i));
    return;
  case DUCKDB_TYPE_UINTEGER:
    appendInteger(out, n.at<std::uint32_t>(i));
    return;
  case DUCKDB_TYPE_UBIGINT:
    appendInteger(out, n.at<std::uint64_t>(i));
    return;
  case DUCKDB_TYPE_HUGEINT:
    // 128-bit values are written as their exact decimal digits.
    appendInt128(out, hugeOf(n, i));
    return;
  case DUCKDB_TYPE_UHUGEINT:
    appendDigits(out, uhugeOf(n, i));
    return;
  case DUCKDB_TYPE_BIGNUM:
    appendBigInt(out, bignumOf(n, i));
    return;
  case DUCKDB_TYPE_FLOAT:
    out += duckDBFloatText(n.at<float>(i));
    return;
  case DUCKDB_TYPE_DOUBLE:
    out += duckDBFloatText(n.at<double>(i));
    return;
  case DUCKDB_TYPE_DECIMAL:
    out += duckDBDecimalText(decimalOf(n, i), n.scale);
    return;
  case DUCKDB_TYPE_VARCHAR:
    // Nested JSON is decoded and then re-rendered, so its maps use quoted keys like STRUCT fields.
    if (n.json) {
      appendValueText(out, jsonCell(n.str(i)));
    } else {
      out += n.str(i);
    }
    return;
  case DUCKDB_TYPE_ENUM:
    out += enumText(n, i);
    return;
  case DUCKDB_TYPE_BIT:
    out += bitText(n, i);
    return;
  case DUCKDB_TYPE_UUID:
    out += uuidText(n, i);
    return;
  case DUCKDB_TYPE_INTERVAL:
    out += intervalText(n, i);
    return;
  case DUCKDB_TYPE_LIST:
  case DUCKDB_TYPE_ARRAY:
    formatDuckDBArrayValue(t, n, i);
    return;
  case DUCKDB_TYPE_MAP:
    formatOrderedMap(t, n, i);
    return;
  case DUCKDB_TYPE_STRUCT:
    formatDuckDBStructValue(t, n, i);
    return;
  case DUCKDB_TYPE_UNION: {
    // Only the member's value is written here, without its tag, whereas cellValue keeps the member
    // name.
    const std::uint8_t tag = n.tags[i];
    if (tag >= n.children.size()) {
      out += "NULL";
      return;
    }
    // The member's child vector is read at the same row index as the union.
    formatStructFieldValue(t, n.children[tag], i);
    return;
  }
  case DUCKDB_TYPE_SQLNULL:
    out += "NULL";
    return;
  default:
    break;
  }
  if (isTimeType(n.id)) {
    out += timeText(n, i);
    return;
  }
  // A VARIANT is rendered through its portable Value.
  if (n.id == kDuckDBTypeVariant) {
    appendValueText(out, variantValue(n, i));
    return;
  }
  // BLOB, GEOMETRY: bytes are written as the list of their values.
  const std::string_view raw = n.str(i);
  // Unlike cellValue, raw bytes inside a composite cell are never written as text, even when they
  // are valid UTF-8.
  appendByteList(out, reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size());
}

} // namespace duckdb_values_detail

} // namespace vex
