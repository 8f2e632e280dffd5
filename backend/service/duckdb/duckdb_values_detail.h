#pragma once

// What the readers of DuckDB result cells share inside the duckdb folder: the
// column tree a decoder binds to each chunk, and the helpers of the VARIANT
// reader (duckdb_variant.cpp) that the other readers use too.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <duckdb.h>

#include "backend/platform/value.h"
#include "backend/service/duckdb/duckdb_values.h"

namespace vex::duckdb_values_detail {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr std::int64_t kDay = 86400;
// 0001-01-01T00:00:00Z, the day DuckDB's times of day are set on.
constexpr std::int64_t kYearOne = -62135596800;
constexpr std::int64_t kInfinite64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kInfinite32 = std::numeric_limits<std::int32_t>::max();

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

  // VARIANT: per row, lists of object keys, of children (key and value
  // indexes) and of values (type and offset into the row's data).
  struct Variant {
    const duckdb_list_entry *keys = nullptr;
    const duckdb_string_t *keyText = nullptr;
    const duckdb_list_entry *children = nullptr;
    const std::uint32_t *childKey = nullptr;
    const std::uint64_t *childKeyValidity = nullptr;
    const std::uint32_t *childValue = nullptr;
    const duckdb_list_entry *values = nullptr;
    const std::uint8_t *typeId = nullptr;
    const std::uint32_t *byteOffset = nullptr;
    const duckdb_string_t *blob = nullptr;
  } variant;

  bool valid(idx_t i) const {
    return validity == nullptr || duckdb_validity_row_is_valid(validity, i);
  }
  template <class T> T at(idx_t i) const { return static_cast<const T *>(data)[i]; }
  std::string_view str(idx_t i) const {
    auto *s = const_cast<duckdb_string_t *>(static_cast<const duckdb_string_t *>(data) + i);
    return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
  }
};

DuckDBInstant instantOf(std::int64_t value, std::int64_t perSecond);
BigInt bigIntOf(bool negative, u128 magnitude);
BigInt bigIntOf(i128 v);
std::string timeText(const Node &n, idx_t i);
BigInt bignumOf(const Node &n, idx_t i);
std::string bitText(const Node &n, idx_t i);
std::string uuidText(const Node &n, idx_t i);

// The cell of a VARIANT column's row.
Value variantValue(const Node &n, idx_t i);

} // namespace vex::duckdb_values_detail
