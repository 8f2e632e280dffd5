#pragma once

// What the readers of DuckDB result cells share inside the duckdb folder: the
// column tree a decoder binds to each chunk (duckdb_values_tree.cpp), the
// numbers (duckdb_values_numbers.cpp), times (duckdb_values_time.cpp), JSON
// documents (duckdb_values_json.cpp) and composite texts
// (duckdb_values_nested.cpp) the cells are rendered with, and the helpers of
// the VARIANT reader (duckdb_variant.cpp) that the other readers use too.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's own headers call the C API through the loaded library too.
#include "backend/service/duckdb/duckdb_api.h"

#include "backend/platform/result.h"
#include "backend/platform/result_memory.h"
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

// The column tree.
Result<Node> buildNode(duckdb_logical_type t);
void bind(Node &n, duckdb_vector v);
bool supported(const Node &n);

// Numbers.
template <class T> void appendInteger(std::string &out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}
void appendDigits(std::string &out, u128 v);
void appendInt128(std::string &out, i128 v);
BigInt bigIntOf(bool negative, u128 magnitude);
BigInt bigIntOf(i128 v);
void appendBigInt(std::string &out, const BigInt &b);
i128 decimalOf(const Node &n, idx_t i);
// DECIMAL's text as duckDBDecimalText writes it, into a buffer of the caller
// (a sign, 39 digits, the point and the zeros a scale of up to 38 adds).
using DecimalTextBuffer = std::array<char, 48>;
std::string_view writeDecimalText(i128 unscaled, int scale, DecimalTextBuffer &out);
i128 hugeOf(const Node &n, idx_t i);
u128 uhugeOf(const Node &n, idx_t i);
BigInt bignumOf(const Node &n, idx_t i);

// Times and intervals.
DuckDBInstant instantOf(std::int64_t value, std::int64_t perSecond);
bool isTimeType(duckdb_type id);
std::string timeText(const Node &n, idx_t i);
// The same texts into a buffer of the caller, for the cells encoded from the
// vectors.
using TimeTextBuffer = std::array<char, 64>;
std::string_view writeTimeText(const DuckDBInstant &t, TimeTextBuffer &out);
std::string_view timeText(const Node &n, idx_t i, TimeTextBuffer &out);
TimePoint timePointOf(const Node &n, idx_t i);
std::string intervalText(const Node &n, idx_t i);

// JSON documents.
Value jsonCell(std::string_view text);

// Scalar texts of the cell readers (duckdb_values.cpp).
std::string bitText(const Node &n, idx_t i);
std::string uuidText(const Node &n, idx_t i);
std::string_view enumText(const Node &n, idx_t i);

// Composite texts.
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
void appendQuotedKey(std::string &out, std::string_view key);
void appendByteList(std::string &out, const std::uint8_t *p, std::size_t n);
void appendValueText(std::string &out, const Value &v);
void formatStructFieldValue(NestedText &t, const Node &n, idx_t i);

// The cell of a VARIANT column's row.
Value variantValue(const Node &n, idx_t i);

} // namespace vex::duckdb_values_detail
