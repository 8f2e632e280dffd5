#include "backend/service/duckdb/duckdb_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/json.h"
#include "backend/service/kv_records.h"
#include "backend/service/uuid_text.h"

namespace vex {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr std::int64_t kDay = 86400;
// 0001-01-01T00:00:00Z, the day DuckDB's times of day are set on.
constexpr std::int64_t kYearOne = -62135596800;
constexpr std::int64_t kInfinite64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kInfinite32 = std::numeric_limits<std::int32_t>::max();

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

DuckDBInstant instantOf(std::int64_t value, std::int64_t perSecond) {
  DuckDBInstant t;
  t.seconds = floorDiv(value, perSecond);
  t.nanos = static_cast<std::int32_t>((value - t.seconds * perSecond) * (1000000000 / perSecond));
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

// Howard Hinnant's days-to-civil conversion (proleptic Gregorian calendar).
void civilFromDays(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) {
    ++y;
  }
}

void appendDigits(std::string &out, u128 v) {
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
    for (const auto &[key, member] : n.members) {
      bool replaced = false;
      for (auto &entry : map) {
        if (entry.first == key) {
          entry.second = jsonValue(member);
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        map.emplace_back(key, jsonValue(member));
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

// One node per type in a column's type tree. The type's facts are read once
// when the decoder is made; the data pointers are bound again for every chunk.
struct Node {
  duckdb_type id = DUCKDB_TYPE_INVALID;
  bool json = false;
  std::uint8_t scale = 0;
  duckdb_type internal = DUCKDB_TYPE_INVALID; // DECIMAL storage, ENUM index width
  idx_t arraySize = 0;
  std::vector<std::string> names; // STRUCT fields, UNION members, ENUM members
  std::vector<Node> children;     // LIST, ARRAY: element; MAP: key, value; STRUCT, UNION

  const void *data = nullptr;
  std::uint64_t *validity = nullptr;
  const std::uint8_t *tags = nullptr; // UNION

  bool valid(idx_t i) const {
    return validity == nullptr || duckdb_validity_row_is_valid(validity, i);
  }
  template <class T> T at(idx_t i) const { return static_cast<const T *>(data)[i]; }
  std::string_view str(idx_t i) const {
    auto *s = const_cast<duckdb_string_t *>(static_cast<const duckdb_string_t *>(data) + i);
    return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
  }
};

struct TypeFree {
  void operator()(_duckdb_logical_type *p) const { duckdb_destroy_logical_type(&p); }
};
using TypePtr = std::unique_ptr<_duckdb_logical_type, TypeFree>;
struct CharFree {
  void operator()(char *p) const { duckdb_free(p); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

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

void bind(Node &n, duckdb_vector v) {
  n.data = duckdb_vector_get_data(v);
  n.validity = duckdb_vector_get_validity(v);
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

void formatStructFieldValue(std::string &out, const Node &n, idx_t i);

// "[" elements "]", texts unquoted.
void formatDuckDBArrayValue(std::string &out, const Node &n, idx_t i) {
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
  for (idx_t k = 0; k < count; ++k) {
    if (k > 0) {
      out += ", ";
    }
    formatStructFieldValue(out, n.children[0], from + k);
  }
  out.push_back(']');
}

// "{" key "=" value, ... "}" in the MAP's own order.
void formatOrderedMap(std::string &out, const Node &n, idx_t i) {
  const auto e = n.at<duckdb_list_entry>(i);
  out.push_back('{');
  for (idx_t k = 0; k < e.length; ++k) {
    if (k > 0) {
      out += ", ";
    }
    formatStructFieldValue(out, n.children[0], e.offset + k);
    out.push_back('=');
    formatStructFieldValue(out, n.children[1], e.offset + k);
  }
  out.push_back('}');
}

// "{'field': value, ...}" in the type's field order.
void formatDuckDBStructValue(std::string &out, const Node &n, idx_t i) {
  out.push_back('{');
  for (std::size_t k = 0; k < n.children.size(); ++k) {
    if (k > 0) {
      out += ", ";
    }
    appendQuotedKey(out, n.names[k]);
    formatStructFieldValue(out, n.children[k], i);
  }
  out.push_back('}');
}

// The text of a value inside a composite one.
void formatStructFieldValue(std::string &out, const Node &n, idx_t i) {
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
    formatDuckDBArrayValue(out, n, i);
    return;
  case DUCKDB_TYPE_MAP:
    formatOrderedMap(out, n, i);
    return;
  case DUCKDB_TYPE_STRUCT:
    formatDuckDBStructValue(out, n, i);
    return;
  case DUCKDB_TYPE_UNION: {
    const std::uint8_t tag = n.tags[i];
    if (tag >= n.children.size()) {
      out += "NULL";
      return;
    }
    formatStructFieldValue(out, n.children[tag], i);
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
  // BLOB, GEOMETRY: bytes are written as the list of their values.
  const std::string_view raw = n.str(i);
  appendByteList(out, reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size());
}

Value cellValue(const Node &n, idx_t i);

// A UNION member keeps its time value as a point in time; everything else is
// rendered as a cell of the member's type would be.
Value unionMember(const Node &n, idx_t i) {
  if (!n.valid(i)) {
    return Value();
  }
  if (isTimeType(n.id)) {
    return Value(timePointOf(n, i));
  }
  return cellValue(n, i);
}

Value bytesCell(std::string_view raw) {
  if (IsValidUTF8(raw)) {
    return Value(std::string(raw));
  }
  const auto *p = reinterpret_cast<const std::uint8_t *>(raw.data());
  return Value(Bytes(p, p + raw.size()));
}

// One cell of a result column (normalizeDuckDBRowValues).
Value cellValue(const Node &n, idx_t i) {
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
    std::string text;
    formatStructFieldValue(text, n, i);
    return Value(std::move(text));
  }
  case DUCKDB_TYPE_UNION: {
    const std::uint8_t tag = n.tags[i];
    if (tag >= n.children.size()) {
      return Value();
    }
    return Value::Union(n.names[tag], unionMember(n.children[tag], i));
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
  if (n.id == kDuckDBTypeVariant || (n.id > kDuckDBTypeVariant)) {
    return false;
  }
  for (const auto &c : n.children) {
    if (!supported(c)) {
      return false;
    }
  }
  return true;
}

class RowDecoder final : public DuckDBRowDecoder {
public:
  explicit RowDecoder(std::vector<Node> columns) : columns_(std::move(columns)) {}

  void Begin(duckdb_data_chunk chunk) override {
    for (idx_t c = 0; c < columns_.size(); ++c) {
      bind(columns_[c], duckdb_data_chunk_get_vector(chunk, c));
    }
  }

  void Read(idx_t index, Row &row) override {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      row[c] = cellValue(columns_[c], index);
    }
  }

private:
  std::vector<Node> columns_;
};

} // namespace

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
  const std::int64_t days = floorDiv(local, kDay);
  const std::int64_t sod = local - days * kDay;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  std::string out;
  out.reserve(36);
  if (y < 0) {
    out.push_back('-');
    out += fmt::format("{:04d}", -y);
  } else {
    out += fmt::format("{:04d}", y);
  }
  out +=
      fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (t.nanos != 0) {
    std::string f = fmt::format("{:09d}", t.nanos);
    while (f.back() == '0') {
      f.pop_back();
    }
    out.push_back('.');
    out += f;
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    const std::int32_t a = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02d}:{:02d}", t.offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

namespace {

// Shortest digits from to_chars' scientific form, laid out as Go's %v does.
std::string floatText(const char *buf, const char *end) {
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) {
      out.push_back('0');
    }
    appendInteger(out, a);
    return out;
  }
  const int dp = exp + 1; // digits before the decimal point
  const auto nd = static_cast<int>(digits.size());
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

template <class F> std::string floatTextOf(F v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return floatText(buf, r.ptr);
}

} // namespace

std::string duckDBFloatText(double v) { return floatTextOf(v); }
std::string duckDBFloatText(float v) { return floatTextOf(v); }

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
