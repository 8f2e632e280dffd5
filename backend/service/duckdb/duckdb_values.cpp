#include "backend/service/duckdb/duckdb_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/civil_date.h"
#include "backend/platform/json.h"
#include "backend/platform/number_text.h"
#include "backend/platform/result_memory.h"
#include "backend/service/duckdb/duckdb_handles.h"
#include "backend/service/duckdb/duckdb_values_detail.h"
#include "backend/service/kv_records.h"
#include "backend/service/uuid_text.h"
// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_values_detail {

DuckDBInstant instantOf(std::int64_t value, std::int64_t perSecond) {
  // Quotient and remainder apart: the product of the floored quotient and
  // perSecond may not fit near the ends of the range.
  std::int64_t seconds = value / perSecond;
  std::int64_t rem = value % perSecond;
  if (rem < 0) {
    --seconds;
    rem += perSecond;
  }
  DuckDBInstant t;
  t.seconds = seconds;
  t.nanos = static_cast<std::int32_t>(rem * (1000000000 / perSecond));
  return t;
}

// DuckDB's infinite DATE and TIMESTAMP values, as instants.
const DuckDBInstant kDateInfinity{static_cast<std::int64_t>(kInfinite32) * kDay, 0, 0};
const DuckDBInstant kDateMinusInfinity{-static_cast<std::int64_t>(kInfinite32) * kDay, 0, 0};
const DuckDBInstant kTimestampInfinity = instantOf(kInfinite64, 1000000);
const DuckDBInstant kTimestampMinusInfinity = instantOf(-kInfinite64, 1000000);

bool sameInstant(const DuckDBInstant &a, const DuckDBInstant &b) {
  return a.seconds == b.seconds && a.nanos == b.nanos;
}

void appendDigits(std::string &out, u128 v) {
  if (v <= std::numeric_limits<std::uint64_t>::max()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<std::uint64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  char buf[40];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

void appendInt128(std::string &out, i128 v) {
  if (v < 0) {
    out.push_back('-');
    appendDigits(out, static_cast<u128>(0) - static_cast<u128>(v));
  } else {
    appendDigits(out, static_cast<u128>(v));
  }
}

template <class T> void appendInteger(std::string &out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

BigInt bigIntOf(bool negative, u128 magnitude) {
  BigInt b;
  b.negative = negative && magnitude != 0;
  bool started = false;
  for (int shift = 120; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(magnitude >> shift);
    if (byte != 0 || started) {
      b.magnitude.push_back(byte);
      started = true;
    }
  }
  return b;
}

BigInt bigIntOf(i128 v) {
  return v < 0 ? bigIntOf(true, static_cast<u128>(0) - static_cast<u128>(v))
               : bigIntOf(false, static_cast<u128>(v));
}

// The decimal digits of a big-endian magnitude.
void appendMagnitude(std::string &out, const Bytes &magnitude) {
  // Base 10^9 limbs, least significant first.
  std::vector<std::uint32_t> limbs;
  for (std::uint8_t byte : magnitude) {
    std::uint64_t carry = byte;
    for (auto &limb : limbs) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * 256 + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000);
      carry = v / 1000000000;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000));
      carry /= 1000000000;
    }
  }
  if (limbs.empty()) {
    out.push_back('0');
    return;
  }
  appendInteger(out, limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    out += fmt::format("{:09d}", limbs[i]);
  }
}

void appendBigInt(std::string &out, const BigInt &b) {
  if (b.negative) {
    out.push_back('-');
  }
  appendMagnitude(out, b.magnitude);
}

// A JSON number, exact for integers of any size.
Value jsonNumber(const std::string &text) {
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t i = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      return Value(static_cast<long long>(i));
    }
    std::uint64_t u = 0;
    r = std::from_chars(text.data(), text.data() + text.size(), u);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      return Value(static_cast<unsigned long long>(u));
    }
    BigInt b;
    std::size_t start = 0;
    if (!text.empty() && text[0] == '-') {
      b.negative = true;
      start = 1;
    }
    for (std::size_t k = start; k < text.size(); ++k) {
      unsigned carry = static_cast<unsigned>(text[k] - '0');
      for (std::size_t j = b.magnitude.size(); j-- > 0;) {
        const unsigned v = b.magnitude[j] * 10u + carry;
        b.magnitude[j] = static_cast<std::uint8_t>(v & 0xFF);
        carry = v >> 8;
      }
      while (carry != 0) {
        b.magnitude.insert(b.magnitude.begin(), static_cast<std::uint8_t>(carry & 0xFF));
        carry >>= 8;
      }
    }
    return Value(std::move(b));
  }
  return Value(std::strtod(text.c_str(), nullptr));
}

// The decoded document; an object's repeated key keeps its last value.
Value jsonValue(const JsonNode &n) {
  switch (n.kind) {
  case JsonNode::Kind::Null:
    return Value();
  case JsonNode::Kind::Bool:
    return Value(n.boolean);
  case JsonNode::Kind::Number:
    return jsonNumber(n.text);
  case JsonNode::Kind::String:
    return Value(n.text);
  case JsonNode::Kind::Array: {
    Value::List list;
    list.reserve(n.items.size());
    for (const auto &item : n.items) {
      list.push_back(jsonValue(item));
    }
    return Value(std::move(list));
  }
  case JsonNode::Kind::Object: {
    Value::Map map;
    map.reserve(n.members.size());
    // Where each key went in map, so that a document of many keys is read in
    // linear time; the views point into n, which outlives the index.
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(n.members.size());
    for (const auto &[key, member] : n.members) {
      auto [it, fresh] = at.try_emplace(key, map.size());
      if (fresh) {
        map.emplace_back(key, jsonValue(member));
      } else {
        map[it->second].second = jsonValue(member);
      }
    }
    return Value(std::move(map));
  }
  }
  return Value();
}

Value jsonCell(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc.ok()) {
    return Value(std::string(text));
  }
  return jsonValue(*doc);
}

void appendQuotedKey(std::string &out, std::string_view key) {
  out.push_back('\'');
  for (char c : key) {
    if (c == '\'') {
      out.push_back('\'');
    }
    out.push_back(c);
  }
  out += "': ";
}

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

// ---------------------------------------------------------------- the column tree

using TypePtr = duckdb_detail::LogicalTypePtr;
using CharPtr = duckdb_detail::DuckString;

Result<Node> buildNode(duckdb_logical_type t) {
  Node n;
  n.id = duckdb_get_type_id(t);
  switch (n.id) {
  case DUCKDB_TYPE_VARCHAR: {
    CharPtr alias(duckdb_logical_type_get_alias(t));
    n.json = alias && std::strcmp(alias.get(), "JSON") == 0;
    break;
  }
  case DUCKDB_TYPE_DECIMAL:
    n.scale = duckdb_decimal_scale(t);
    n.internal = duckdb_decimal_internal_type(t);
    break;
  case DUCKDB_TYPE_ENUM: {
    n.internal = duckdb_enum_internal_type(t);
    const uint32_t size = duckdb_enum_dictionary_size(t);
    n.names.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
      CharPtr v(duckdb_enum_dictionary_value(t, i));
      n.names.emplace_back(v ? v.get() : "");
    }
    break;
  }
  case DUCKDB_TYPE_LIST:
  case DUCKDB_TYPE_ARRAY: {
    const bool list = n.id == DUCKDB_TYPE_LIST;
    TypePtr child(list ? duckdb_list_type_child_type(t) : duckdb_array_type_child_type(t));
    auto c = buildNode(child.get());
    if (!c.ok()) {
      return c.error();
    }
    n.children.push_back(std::move(*c));
    if (!list) {
      n.arraySize = duckdb_array_type_array_size(t);
    }
    break;
  }
  case DUCKDB_TYPE_MAP: {
    TypePtr key(duckdb_map_type_key_type(t));
    TypePtr value(duckdb_map_type_value_type(t));
    auto k = buildNode(key.get());
    if (!k.ok()) {
      return k.error();
    }
    auto v = buildNode(value.get());
    if (!v.ok()) {
      return v.error();
    }
    n.children.push_back(std::move(*k));
    n.children.push_back(std::move(*v));
    break;
  }
  case DUCKDB_TYPE_STRUCT:
  case DUCKDB_TYPE_UNION: {
    const bool isUnion = n.id == DUCKDB_TYPE_UNION;
    const idx_t count =
        isUnion ? duckdb_union_type_member_count(t) : duckdb_struct_type_child_count(t);
    for (idx_t i = 0; i < count; ++i) {
      CharPtr name(isUnion ? duckdb_union_type_member_name(t, i)
                           : duckdb_struct_type_child_name(t, i));
      TypePtr child(isUnion ? duckdb_union_type_member_type(t, i)
                            : duckdb_struct_type_child_type(t, i));
      auto c = buildNode(child.get());
      if (!c.ok()) {
        return c.error();
      }
      n.names.emplace_back(name ? name.get() : "");
      n.children.push_back(std::move(*c));
    }
    break;
  }
  default:
    break;
  }
  return n;
}

void bindVariant(Node &n, duckdb_vector v) {
  // Physically STRUCT(keys VARCHAR[], children STRUCT(keys_index UINTEGER,
  // values_index UINTEGER)[], values STRUCT(type_id UTINYINT, byte_offset
  // UINTEGER)[], data BLOB).
  auto &b = n.variant;
  duckdb_vector keys = duckdb_struct_vector_get_child(v, 0);
  duckdb_vector children = duckdb_struct_vector_get_child(v, 1);
  duckdb_vector values = duckdb_struct_vector_get_child(v, 2);
  duckdb_vector childEntries = duckdb_list_vector_get_child(children);
  duckdb_vector valueEntries = duckdb_list_vector_get_child(values);
  b.keys = static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(keys));
  b.keyText = static_cast<const duckdb_string_t *>(
      duckdb_vector_get_data(duckdb_list_vector_get_child(keys)));
  b.children = static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(children));
  duckdb_vector childKey = duckdb_struct_vector_get_child(childEntries, 0);
  b.childKey = static_cast<const std::uint32_t *>(duckdb_vector_get_data(childKey));
  b.childKeyValidity = duckdb_vector_get_validity(childKey);
  b.childValue = static_cast<const std::uint32_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(childEntries, 1)));
  b.values = static_cast<const duckdb_list_entry *>(duckdb_vector_get_data(values));
  b.typeId = static_cast<const std::uint8_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(valueEntries, 0)));
  b.byteOffset = static_cast<const std::uint32_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(valueEntries, 1)));
  b.blob = static_cast<const duckdb_string_t *>(
      duckdb_vector_get_data(duckdb_struct_vector_get_child(v, 3)));
}

void bind(Node &n, duckdb_vector v) {
  n.data = duckdb_vector_get_data(v);
  n.validity = duckdb_vector_get_validity(v);
  if (n.id == kDuckDBTypeVariant) {
    bindVariant(n, v);
    return;
  }
  switch (n.id) {
  case DUCKDB_TYPE_LIST:
    bind(n.children[0], duckdb_list_vector_get_child(v));
    break;
  case DUCKDB_TYPE_ARRAY:
    bind(n.children[0], duckdb_array_vector_get_child(v));
    break;
  case DUCKDB_TYPE_MAP: {
    duckdb_vector entries = duckdb_list_vector_get_child(v);
    bind(n.children[0], duckdb_struct_vector_get_child(entries, 0));
    bind(n.children[1], duckdb_struct_vector_get_child(entries, 1));
    break;
  }
  case DUCKDB_TYPE_STRUCT:
    for (idx_t i = 0; i < n.children.size(); ++i) {
      bind(n.children[i], duckdb_struct_vector_get_child(v, i));
    }
    break;
  case DUCKDB_TYPE_UNION:
    // Physically a struct: the member's tag, then one vector per member.
    n.tags = static_cast<const std::uint8_t *>(
        duckdb_vector_get_data(duckdb_struct_vector_get_child(v, 0)));
    for (idx_t i = 0; i < n.children.size(); ++i) {
      bind(n.children[i], duckdb_struct_vector_get_child(v, i + 1));
    }
    break;
  default:
    break;
  }
}

bool isTimeType(duckdb_type id) {
  switch (id) {
  case DUCKDB_TYPE_DATE:
  case DUCKDB_TYPE_TIME:
  case DUCKDB_TYPE_TIME_NS:
  case DUCKDB_TYPE_TIME_TZ:
  case DUCKDB_TYPE_TIMESTAMP:
  case DUCKDB_TYPE_TIMESTAMP_S:
  case DUCKDB_TYPE_TIMESTAMP_MS:
  case DUCKDB_TYPE_TIMESTAMP_NS:
  case DUCKDB_TYPE_TIMESTAMP_TZ:
    return true;
  default:
    return false;
  }
}

// The instant of a time cell; +1 or -1 for DuckDB's infinities, which the
// second-, millisecond- and nanosecond-based timestamps also know but cannot
// be converted to an instant without overflowing.
int timeOf(const Node &n, idx_t i, DuckDBInstant &out) {
  switch (n.id) {
  case DUCKDB_TYPE_DATE: {
    const auto d = n.at<std::int32_t>(i);
    if (d == kInfinite32 || d == -kInfinite32) {
      return d > 0 ? 1 : -1;
    }
    out = {static_cast<std::int64_t>(d) * kDay, 0, 0};
    return 0;
  }
  case DUCKDB_TYPE_TIME:
    out = instantOf(n.at<std::int64_t>(i), 1000000);
    out.seconds += kYearOne;
    return 0;
  case DUCKDB_TYPE_TIME_NS:
    out = instantOf(n.at<std::int64_t>(i), 1000000000);
    out.seconds += kYearOne;
    return 0;
  case DUCKDB_TYPE_TIME_TZ: {
    const duckdb_time_tz_struct tz = duckdb_from_time_tz(n.at<duckdb_time_tz>(i));
    const std::int64_t micros =
        ((static_cast<std::int64_t>(tz.time.hour) * 60 + tz.time.min) * 60 + tz.time.sec) *
            1000000 +
        tz.time.micros;
    out = instantOf(micros, 1000000);
    // The time of day is local to the value's offset.
    out.seconds += kYearOne - tz.offset;
    out.offset = tz.offset;
    return 0;
  }
  default:
    break;
  }
  std::int64_t perSecond = 1000000;
  switch (n.id) {
  case DUCKDB_TYPE_TIMESTAMP_S:
    perSecond = 1;
    break;
  case DUCKDB_TYPE_TIMESTAMP_MS:
    perSecond = 1000;
    break;
  case DUCKDB_TYPE_TIMESTAMP_NS:
    perSecond = 1000000000;
    break;
  default:
    break;
  }
  const auto v = n.at<std::int64_t>(i);
  if (v == kInfinite64 || v == -kInfinite64) {
    return v > 0 ? 1 : -1;
  }
  out = instantOf(v, perSecond);
  return 0;
}

std::string timeText(const Node &n, idx_t i) {
  DuckDBInstant t;
  const int inf = timeOf(n, i, t);
  if (inf != 0) {
    return inf > 0 ? "infinity" : "-infinity";
  }
  return duckDBTimeText(t);
}

// A point in time of whole seconds, for the member of a UNION.
TimePoint timePointOf(const Node &n, idx_t i) {
  DuckDBInstant t;
  const int inf = timeOf(n, i, t);
  if (inf != 0) {
    const std::int64_t raw = n.id == DUCKDB_TYPE_DATE ? kInfinite32 * kDay : kInfinite64;
    std::int64_t perSecond = 1;
    if (n.id == DUCKDB_TYPE_TIMESTAMP || n.id == DUCKDB_TYPE_TIMESTAMP_TZ) {
      perSecond = 1000000;
    } else if (n.id == DUCKDB_TYPE_TIMESTAMP_MS) {
      perSecond = 1000;
    } else if (n.id == DUCKDB_TYPE_TIMESTAMP_NS) {
      perSecond = 1000000000;
    }
    return TimePoint{inf * (raw / perSecond), false};
  }
  return TimePoint{t.seconds, false};
}

i128 decimalOf(const Node &n, idx_t i) {
  switch (n.internal) {
  case DUCKDB_TYPE_SMALLINT:
    return n.at<std::int16_t>(i);
  case DUCKDB_TYPE_INTEGER:
    return n.at<std::int32_t>(i);
  case DUCKDB_TYPE_BIGINT:
    return n.at<std::int64_t>(i);
  default: {
    const auto h = n.at<duckdb_hugeint>(i);
    return (static_cast<i128>(h.upper) << 64) | static_cast<i128>(h.lower);
  }
  }
}

i128 hugeOf(const Node &n, idx_t i) {
  const auto h = n.at<duckdb_hugeint>(i);
  return static_cast<i128>((static_cast<u128>(static_cast<std::uint64_t>(h.upper)) << 64) |
                           h.lower);
}

u128 uhugeOf(const Node &n, idx_t i) {
  const auto h = n.at<duckdb_uhugeint>(i);
  return (static_cast<u128>(h.upper) << 64) | h.lower;
}

// BIGNUM: a three-byte header whose top bit is set for a non-negative
// value, then the magnitude big-endian; a negative value has every byte,
// header included, inverted.
BigInt bignumOf(const Node &n, idx_t i) {
  const std::string_view raw = n.str(i);
  BigInt b;
  if (raw.size() < 3) {
    return b;
  }
  const bool negative = (static_cast<std::uint8_t>(raw[0]) & 0x80) == 0;
  b.negative = negative;
  for (std::size_t k = 3; k < raw.size(); ++k) {
    auto byte = static_cast<std::uint8_t>(raw[k]);
    if (negative) {
      byte = static_cast<std::uint8_t>(~byte);
    }
    if (byte != 0 || !b.magnitude.empty()) {
      b.magnitude.push_back(byte);
    }
  }
  if (b.magnitude.empty()) {
    b.negative = false;
  }
  return b;
}

// BIT: the first byte counts the padding bits at the front of the second.
std::string bitText(const Node &n, idx_t i) {
  const std::string_view raw = n.str(i);
  std::string out;
  if (raw.empty()) {
    return out;
  }
  const unsigned padding = static_cast<std::uint8_t>(raw[0]);
  out.reserve((raw.size() - 1) * 8);
  for (std::size_t k = 1; k < raw.size(); ++k) {
    const auto byte = static_cast<std::uint8_t>(raw[k]);
    for (int bit = 7; bit >= 0; --bit) {
      if (k == 1 && static_cast<unsigned>(7 - bit) < padding) {
        continue;
      }
      out.push_back((byte >> bit) & 1 ? '1' : '0');
    }
  }
  return out;
}

// UUIDs are stored as a 128-bit integer with the top bit flipped, so that
// they sort as their text does.
std::string uuidText(const Node &n, idx_t i) {
  const auto h = n.at<duckdb_hugeint>(i);
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  std::array<std::uint8_t, 16> bytes{};
  for (int k = 0; k < 8; ++k) {
    bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(upper >> (56 - 8 * k));
    bytes[static_cast<std::size_t>(8 + k)] = static_cast<std::uint8_t>(h.lower >> (56 - 8 * k));
  }
  return uuidToString(std::span<const std::uint8_t, 16>(bytes));
}

std::uint32_t enumIndex(const Node &n, idx_t i) {
  switch (n.internal) {
  case DUCKDB_TYPE_UTINYINT:
    return n.at<std::uint8_t>(i);
  case DUCKDB_TYPE_USMALLINT:
    return n.at<std::uint16_t>(i);
  default:
    return n.at<std::uint32_t>(i);
  }
}

std::string_view enumText(const Node &n, idx_t i) {
  const std::uint32_t k = enumIndex(n, i);
  return k < n.names.size() ? std::string_view(n.names[k]) : std::string_view();
}

std::string intervalText(const Node &n, idx_t i) {
  const auto v = n.at<duckdb_interval>(i);
  return duckDBIntervalText(v.months, v.days, v.micros);
}

// The text of one composite cell while it is built. Its growth is claimed
// from the row's memory after each element, so a huge list stops at the
// bound instead of being built whole first.
class NestedText {
public:
  explicit NestedText(RowMemory &memory) : memory_(memory) {}
  NestedText(const NestedText &) = delete;
  NestedText &operator=(const NestedText &) = delete;

  std::string &out() { return out_; }
  // False once the text could not claim its growth; the elements then stop.
  bool grew() {
    if (stopped_) {
      return false;
    }
    if (out_.size() - claimed_ < kClaimStep) {
      return true;
    }
    return claim();
  }
  // The finished text; nothing when a claim failed. What the text claimed
  // goes back: the cell it becomes is claimed as every cell is.
  std::optional<std::string> take() {
    const bool ok = !stopped_ && claim();
    memory_.Release(claimed_);
    claimed_ = 0;
    if (!ok) {
      return std::nullopt;
    }
    return std::move(out_);
  }

private:
  static constexpr std::size_t kClaimStep = std::size_t{64} << 10;

  bool claim() {
    if (!memory_.Claim(out_.size() - claimed_).ok()) {
      stopped_ = true;
      return false;
    }
    claimed_ = out_.size();
    return true;
  }

  RowMemory &memory_;
  std::string out_;
  std::size_t claimed_ = 0;
  bool stopped_ = false;
};

void formatStructFieldValue(NestedText &t, const Node &n, idx_t i);

// "[" elements "]", texts unquoted.
void formatDuckDBArrayValue(NestedText &t, const Node &n, idx_t i) {
  std::string &out = t.out();
  idx_t from = 0;
  idx_t count = 0;
  if (n.id == DUCKDB_TYPE_LIST) {
    const auto e = n.at<duckdb_list_entry>(i);
    from = e.offset;
    count = e.length;
  } else {
    from = i * n.arraySize;
    count = n.arraySize;
  }
  out.push_back('[');
  for (idx_t k = 0; k < count && t.grew(); ++k) {
    if (k > 0) {
      out += ", ";
    }
    formatStructFieldValue(t, n.children[0], from + k);
  }
  out.push_back(']');
}

// "{" key "=" value, ... "}" in the MAP's own order.
void formatOrderedMap(NestedText &t, const Node &n, idx_t i) {
  std::string &out = t.out();
  const auto e = n.at<duckdb_list_entry>(i);
  out.push_back('{');
  for (idx_t k = 0; k < e.length && t.grew(); ++k) {
    if (k > 0) {
      out += ", ";
    }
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
    const std::uint8_t tag = n.tags[i];
    if (tag >= n.children.size()) {
      out += "NULL";
      return;
    }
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
  if (n.id == kDuckDBTypeVariant) {
    appendValueText(out, variantValue(n, i));
    return;
  }
  // BLOB, GEOMETRY: bytes are written as the list of their values.
  const std::string_view raw = n.str(i);
  appendByteList(out, reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size());
}

Value cellValue(const Node &n, idx_t i, RowMemory &memory);

// A UNION member keeps its time value as a point in time; everything else is
// rendered as a cell of the member's type would be.
Value unionMember(const Node &n, idx_t i, RowMemory &memory) {
  if (!n.valid(i)) {
    return Value();
  }
  if (isTimeType(n.id)) {
    return Value(timePointOf(n, i));
  }
  return cellValue(n, i, memory);
}

Value bytesCell(std::string_view raw) {
  if (IsValidUTF8(raw)) {
    return Value(std::string(raw));
  }
  const auto *p = reinterpret_cast<const std::uint8_t *>(raw.data());
  return Value(Bytes(p, p + raw.size()));
}

// One cell of a result column (normalizeDuckDBRowValues); a composite one
// past what memory lets the row claim is null, memory then failed.
Value cellValue(const Node &n, idx_t i, RowMemory &memory) {
  if (!n.valid(i)) {
    return Value();
  }
  switch (n.id) {
  case DUCKDB_TYPE_BOOLEAN:
    return Value(n.at<bool>(i));
  case DUCKDB_TYPE_TINYINT:
    return Value(static_cast<int>(n.at<std::int8_t>(i)));
  case DUCKDB_TYPE_SMALLINT:
    return Value(static_cast<int>(n.at<std::int16_t>(i)));
  case DUCKDB_TYPE_INTEGER:
    return Value(static_cast<int>(n.at<std::int32_t>(i)));
  case DUCKDB_TYPE_BIGINT:
    return Value(static_cast<long long>(n.at<std::int64_t>(i)));
  case DUCKDB_TYPE_UTINYINT:
    return Value(static_cast<int>(n.at<std::uint8_t>(i)));
  case DUCKDB_TYPE_USMALLINT:
    return Value(static_cast<int>(n.at<std::uint16_t>(i)));
  case DUCKDB_TYPE_UINTEGER:
    return Value(static_cast<long long>(n.at<std::uint32_t>(i)));
  case DUCKDB_TYPE_UBIGINT:
    return Value(static_cast<unsigned long long>(n.at<std::uint64_t>(i)));
  case DUCKDB_TYPE_HUGEINT:
    return Value(bigIntOf(hugeOf(n, i)));
  case DUCKDB_TYPE_UHUGEINT:
    return Value(bigIntOf(false, uhugeOf(n, i)));
  case DUCKDB_TYPE_BIGNUM:
    return Value(bignumOf(n, i));
  case DUCKDB_TYPE_FLOAT:
    return Value(n.at<float>(i));
  case DUCKDB_TYPE_DOUBLE:
    return Value(n.at<double>(i));
  case DUCKDB_TYPE_DECIMAL:
    return Value(duckDBDecimalText(decimalOf(n, i), n.scale));
  case DUCKDB_TYPE_VARCHAR:
    return n.json ? jsonCell(n.str(i)) : Value(n.str(i));
  case DUCKDB_TYPE_ENUM:
    return Value(enumText(n, i));
  case DUCKDB_TYPE_BIT:
    return Value(bitText(n, i));
  case DUCKDB_TYPE_UUID:
    return Value(uuidText(n, i));
  case DUCKDB_TYPE_INTERVAL:
    return Value(intervalText(n, i));
  case DUCKDB_TYPE_LIST:
  case DUCKDB_TYPE_ARRAY:
  case DUCKDB_TYPE_MAP:
  case DUCKDB_TYPE_STRUCT: {
    NestedText text(memory);
    formatStructFieldValue(text, n, i);
    std::optional<std::string> done = text.take();
    return done ? Value(std::move(*done)) : Value();
  }
  case DUCKDB_TYPE_UNION: {
    const std::uint8_t tag = n.tags[i];
    if (tag >= n.children.size()) {
      return Value();
    }
    return Value::Union(n.names[tag], unionMember(n.children[tag], i, memory));
  }
  case DUCKDB_TYPE_SQLNULL:
    return Value();
  case DUCKDB_TYPE_BLOB:
    return bytesCell(n.str(i));
  default:
    break;
  }
  if (isTimeType(n.id)) {
    return Value(timeText(n, i));
  }
  if (n.id == kDuckDBTypeGeometry) {
    return bytesCell(n.str(i));
  }
  if (n.id == kDuckDBTypeVariant) {
    // The document it holds, as a JSON cell would be.
    Value v = variantValue(n, i);
    if (v.kind() == Value::Kind::Bytes) {
      const auto &b = v.asBytes();
      return bytesCell(std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
    }
    return v;
  }
  return Value();
}

bool supported(const Node &n) {
  switch (n.id) {
  case DUCKDB_TYPE_INVALID:
  case DUCKDB_TYPE_ANY:
  case DUCKDB_TYPE_STRING_LITERAL:
  case DUCKDB_TYPE_INTEGER_LITERAL:
    return false;
  default:
    break;
  }
  if (n.id > kDuckDBTypeVariant) {
    return false;
  }
  for (const auto &c : n.children) {
    if (!supported(c)) {
      return false;
    }
  }
  return true;
}

constexpr std::uint64_t kClaimedCellBytes = std::uint64_t{64} << 10;

class RowDecoder final : public DuckDBRowDecoder {
public:
  explicit RowDecoder(std::vector<Node> columns) : columns_(std::move(columns)) {}

  void Begin(duckdb_data_chunk chunk) override {
    for (idx_t c = 0; c < columns_.size(); ++c) {
      bind(columns_[c], duckdb_data_chunk_get_vector(chunk, c));
    }
  }

  // The row's large cells claim their bytes as they are made (small ones are
  // counted with their row); the claim is given back at the next row, by
  // when the caller has counted this one.
  Status Read(idx_t index, Row &row) override {
    memory_.Reset();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      row[c] = cellValue(columns_[c], index, memory_);
      claimLarge(HeldBytes(row[c]));
      if (memory_.failed()) {
        return memory_.failure();
      }
    }
    return OkStatus();
  }

  bool CanEncode() const override { return true; }

  // The plain types go from the vectors straight into the answer's
  // encoding, texts without a copy; the rest through their Value. Large
  // cells claim their bytes as Read's do.
  Status Encode(idx_t index, EncodedRows &out) override {
    memory_.Reset();
    out.BeginRow(columns_.size());
    for (const Node &n : columns_) {
      encodeCell(n, index, out);
      if (memory_.failed()) {
        return memory_.failure();
      }
    }
    return OkStatus();
  }

private:
  void claimLarge(std::uint64_t bytes) {
    if (bytes >= kClaimedCellBytes && !memory_.failed()) {
      (void)memory_.Claim(bytes);
    }
  }

  void encodeCell(const Node &n, idx_t i, EncodedRows &out) {
    if (!n.valid(i)) {
      out.Null();
      return;
    }
    switch (n.id) {
    case DUCKDB_TYPE_BOOLEAN:
      out.Bool(n.at<bool>(i));
      return;
    case DUCKDB_TYPE_TINYINT:
      out.Int(n.at<std::int8_t>(i));
      return;
    case DUCKDB_TYPE_SMALLINT:
      out.Int(n.at<std::int16_t>(i));
      return;
    case DUCKDB_TYPE_INTEGER:
      out.Int(n.at<std::int32_t>(i));
      return;
    case DUCKDB_TYPE_BIGINT:
      out.Int(n.at<std::int64_t>(i));
      return;
    case DUCKDB_TYPE_UTINYINT:
      out.Int(n.at<std::uint8_t>(i));
      return;
    case DUCKDB_TYPE_USMALLINT:
      out.Int(n.at<std::uint16_t>(i));
      return;
    case DUCKDB_TYPE_UINTEGER:
      out.Int(n.at<std::uint32_t>(i));
      return;
    case DUCKDB_TYPE_UBIGINT:
      out.Uint(n.at<std::uint64_t>(i));
      return;
    case DUCKDB_TYPE_FLOAT:
      out.Float32(n.at<float>(i));
      return;
    case DUCKDB_TYPE_DOUBLE:
      out.Float64(n.at<double>(i));
      return;
    case DUCKDB_TYPE_DECIMAL:
      out.Text(duckDBDecimalText(decimalOf(n, i), n.scale));
      return;
    case DUCKDB_TYPE_VARCHAR:
      if (!n.json) {
        const auto text = n.str(i);
        claimLarge(text.size());
        if (!memory_.failed()) {
          out.Text(text);
        }
        return;
      }
      break;
    default:
      if (isTimeType(n.id)) {
        out.Text(timeText(n, i));
        return;
      }
      break;
    }
    Value cell = cellValue(n, i, memory_);
    claimLarge(HeldBytes(cell));
    if (!memory_.failed()) {
      out.Cell(cell);
    }
  }

  std::vector<Node> columns_;
  RowMemory memory_;
};

} // namespace duckdb_values_detail

using namespace duckdb_values_detail;

std::string duckDBDecimalText(__int128 unscaled, int scale) {
  const bool negative = unscaled < 0;
  const u128 magnitude =
      negative ? static_cast<u128>(0) - static_cast<u128>(unscaled) : static_cast<u128>(unscaled);
  std::string digits;
  appendDigits(digits, magnitude);
  std::string out;
  if (negative) {
    out.push_back('-');
  }
  if (scale <= 0) {
    out += digits;
    return out;
  }
  const auto s = static_cast<std::size_t>(scale);
  if (digits.size() <= s) {
    digits.insert(0, s + 1 - digits.size(), '0');
  }
  out.append(digits, 0, digits.size() - s);
  out.push_back('.');
  out.append(digits, digits.size() - s, s);
  return out;
}

std::string duckDBIntervalText(std::int32_t months, std::int32_t days, std::int64_t micros) {
  std::string out;
  auto part = [&out](std::int64_t n, const char *unit) {
    if (n == 0) {
      return;
    }
    if (!out.empty()) {
      out.push_back(' ');
    }
    appendInteger(out, n);
    out.push_back(' ');
    out += unit;
    if (n != 1 && n != -1) {
      out.push_back('s');
    }
  };
  part(months / 12, "year");
  part(months % 12, "month");
  part(days, "day");
  if (micros != 0 || out.empty()) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    std::uint64_t a = static_cast<std::uint64_t>(micros);
    if (micros < 0) {
      out.push_back('-');
      a = static_cast<std::uint64_t>(0) - a;
    }
    out +=
        fmt::format("{:02d}:{:02d}:{:02d}", a / 3600000000u, a / 60000000u % 60, a / 1000000u % 60);
    if (const std::uint64_t frac = a % 1000000u; frac != 0) {
      std::string f = fmt::format("{:06d}", frac);
      while (f.back() == '0') {
        f.pop_back();
      }
      out.push_back('.');
      out += f;
    }
  }
  return out;
}

std::string duckDBTimeText(const DuckDBInstant &t) {
  if (sameInstant(t, kDateInfinity) || sameInstant(t, kTimestampInfinity)) {
    return "infinity";
  }
  if (sameInstant(t, kDateMinusInfinity) || sameInstant(t, kTimestampMinusInfinity)) {
    return "-infinity";
  }
  const std::int64_t local = t.seconds + t.offset;
  const std::int64_t days = FloorDiv(local, kDay);
  const auto sod = static_cast<int>(local - days * kDay);
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  // Written by hand: this runs for every time cell of a result.
  char buf[64];
  char *p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (y < 0) {
    *p++ = '-';
  }
  const std::uint64_t year = y < 0 ? static_cast<std::uint64_t>(-y) : static_cast<std::uint64_t>(y);
  if (year < 10000) {
    two(static_cast<unsigned>(year / 100));
    two(static_cast<unsigned>(year % 100));
  } else {
    p = std::to_chars(p, buf + sizeof(buf), year).ptr;
  }
  *p++ = '-';
  two(m);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(static_cast<unsigned>(sod / 3600));
  *p++ = ':';
  two(static_cast<unsigned>(sod / 60 % 60));
  *p++ = ':';
  two(static_cast<unsigned>(sod % 60));
  if (t.nanos != 0) {
    *p++ = '.';
    std::uint32_t frac = static_cast<std::uint32_t>(t.nanos);
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    for (int k = digits - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += digits;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    const std::int32_t a = t.offset < 0 ? -t.offset : t.offset;
    *p++ = t.offset < 0 ? '-' : '+';
    two(static_cast<unsigned>(a / 3600));
    *p++ = ':';
    two(static_cast<unsigned>(a / 60 % 60));
  }
  return std::string(buf, p);
}

std::string duckDBFloatText(double v) { return FloatText(v); }
std::string duckDBFloatText(float v) { return FloatText(v); }

Result<std::unique_ptr<DuckDBRowDecoder>>
newDuckDBRowDecoder(const std::vector<duckdb_logical_type> &types) {
  std::vector<Node> columns;
  columns.reserve(types.size());
  for (duckdb_logical_type t : types) {
    auto n = buildNode(t);
    if (!n.ok()) {
      return n.error();
    }
    if (!supported(*n)) {
      return Error(fmt::format("unsupported DuckDB column type {}", DuckDBTypeName(t)));
    }
    columns.push_back(std::move(*n));
  }
  return std::unique_ptr<DuckDBRowDecoder>(std::make_unique<RowDecoder>(std::move(columns)));
}

} // namespace vex
