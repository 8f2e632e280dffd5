/*
 * Turns the cells of DuckDB result chunks into portable Values, or writes them straight into an
 * encoded answer. newDuckDBRowDecoder builds one Node tree per column from its logical type,
 * rejects unsupported types, and hands the trees to RowDecoder. Begin binds every tree to the
 * chunk's vectors, and then Read or Encode is called once per row index. cellValue picks the
 * rendering by type id and leaves numbers, times, JSON, composite texts and VARIANT to the helpers
 * in the detail header. Both paths share one RowMemory that is reset at each row; a cell of 64 KiB
 * or more claims its bytes, and a failed claim ends the row with that failure.
 */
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

// BIT: the first byte counts the padding bits at the front of the second.
std::string bitText(const Node &n, idx_t i) {
  const std::string_view raw = n.str(i);
  std::string out;
  // An empty value has no padding byte, so it yields an empty string.
  if (raw.empty()) {
    return out;
  }
  // The padding count applies only to the first data byte. For example, bytes 0x03 0x1F give the
  // bits 00011111, the first three are skipped, and the result is "11111".
  const unsigned padding = static_cast<std::uint8_t>(raw[0]);
  // This is an upper bound: eight characters per data byte, before padding is removed.
  out.reserve((raw.size() - 1) * 8);
  for (std::size_t k = 1; k < raw.size(); ++k) {
    const auto byte = static_cast<std::uint8_t>(raw[k]);
    for (int bit = 7; bit >= 0; --bit) {
      // 7 - bit is the bit's position counted from the most significant end, so positions 0 to
      // padding-1 of the first byte are dropped.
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
  // Flipping the top bit back restores the stored UUID's first byte. For example, an upper half of
  // 0x80… becomes 0x00….
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  std::array<std::uint8_t, 16> bytes{};
  for (int k = 0; k < 8; ++k) {
    // Both halves are laid out big-endian: the upper half fills bytes 0 to 7 and the lower half
    // fills bytes 8 to 15, most significant byte first.
    bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(upper >> (56 - 8 * k));
    bytes[static_cast<std::size_t>(8 + k)] = static_cast<std::uint8_t>(h.lower >> (56 - 8 * k));
  }
  return uuidToString(std::span<const std::uint8_t, 16>(bytes));
}

std::uint32_t enumIndex(const Node &n, idx_t i) {
  // The index storage width comes from the node's internal type. Any internal type other than the
  // two small ones is read as 32 bits.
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
  // An index past the member names yields an empty view instead of reading outside names.
  return k < n.names.size() ? std::string_view(n.names[k]) : std::string_view();
}

Value cellValue(const Node &n, idx_t i, RowMemory &memory);

// A UNION member keeps its time value as a point in time; everything else is
// rendered as a cell of the member's type would be.
Value unionMember(const Node &n, idx_t i, RowMemory &memory) {
  if (!n.valid(i)) {
    return Value();
  }
  // A time member becomes a TimePoint here, whereas cellValue would render it as text.
  if (isTimeType(n.id)) {
    return Value(timePointOf(n, i));
  }
  return cellValue(n, i, memory);
}

Value bytesCell(std::string_view raw) {
  // Valid UTF-8 is returned as text. Any other bytes are copied into a Bytes value unchanged.
  if (IsValidUTF8(raw)) {
    return Value(std::string(raw));
  }
  const auto *p = reinterpret_cast<const std::uint8_t *>(raw.data());
  return Value(Bytes(p, p + raw.size()));
}

// One cell of a result column (normalizeDuckDBRowValues); a composite one
// past what memory lets the row claim is null, memory then failed.
Value cellValue(const Node &n, idx_t i, RowMemory &memory) {
  // The validity mask is checked before any data is read, so a null cell never touches the data
  // pointer.
  if (!n.valid(i)) {
    return Value();
  }
  switch (n.id) {
  case DUCKDB_TYPE_BOOLEAN:
    return Value(n.at<bool>(i));
  case DUCKDB_TYPE_TINYINT:
    // The narrow types are widened to int; UINTEGER goes to long long and UBIGINT to unsigned long
    // long, so that no value overflows its target.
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
    // 128-bit values go through BigInt, because they can exceed every built-in Value integer.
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
    // DECIMAL becomes text at the column's scale, so no precision is lost to floating point.
    return Value(duckDBDecimalText(decimalOf(n, i), n.scale));
  case DUCKDB_TYPE_VARCHAR:
    // A JSON-flagged VARCHAR is parsed into its document, and jsonCell falls back to the raw text
    // if parsing fails.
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
    // The composite text claims its growth from the row's memory as it is built. If a claim fails,
    // take() returns nothing, the cell becomes null, and memory_ reports the failure that Read and
    // Encode check.
    NestedText text(memory);
    formatStructFieldValue(text, n, i);
    std::optional<std::string> done = text.take();
    return done ? Value(std::move(*done)) : Value();
  }
  case DUCKDB_TYPE_UNION: {
    const std::uint8_t tag = n.tags[i];
    // A tag with no matching member yields a null cell rather than indexing past children.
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
  // Time types are handled after the switch because isTimeType covers several type ids.
  if (isTimeType(n.id)) {
    return Value(timeText(n, i));
  }
  if (n.id == kDuckDBTypeGeometry) {
    return bytesCell(n.str(i));
  }
  if (n.id == kDuckDBTypeVariant) {
    // The document it holds, as a JSON cell would be.
    Value v = variantValue(n, i);
    // VARIANT bytes are passed through bytesCell again, so that valid UTF-8 comes out as text, as
    // it does for BLOB.
    if (v.kind() == Value::Kind::Bytes) {
      const auto &b = v.asBytes();
      return bytesCell(std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
    }
    return v;
  }
  // Any type not matched above yields null.
  return Value();
}

// 64 << 10 is 65536 bytes; only cells at least this large claim memory on their own.
constexpr std::uint64_t kClaimedCellBytes = std::uint64_t{64} << 10;

class RowDecoder final : public DuckDBRowDecoder {
public:
  explicit RowDecoder(std::vector<Node> columns) : columns_(std::move(columns)) {}

  // This binds each column tree's data and validity pointers to the chunk. It must run before Read
  // or Encode is called with that chunk's row indexes.
  void Begin(duckdb_data_chunk chunk) override {
    for (idx_t c = 0; c < columns_.size(); ++c) {
      bind(columns_[c], duckdb_data_chunk_get_vector(chunk, c));
    }
  }

  // The row's large cells claim their bytes as they are made (small ones are
  // counted with their row); the claim is given back at the next row, by
  // when the caller has counted this one.
  Status Read(idx_t index, Row &row) override {
    // Reset gives back the previous row's claims at the start of each row.
    memory_.Reset();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // row is indexed by column, so it must already hold one slot per column.
      row[c] = cellValue(columns_[c], index, memory_);
      claimLarge(HeldBytes(row[c]));
      // The row stops at the first failed claim, and that claim's failure is returned.
      if (memory_.failed()) {
        return memory_.failure();
      }
    }
    return OkStatus();
  }

  // Returning true lets the driver use Encode instead of building a Value for every cell.
  bool CanEncode() const override { return true; }

  // The plain types go from the vectors straight into the answer's
  // encoding, texts without a copy; the rest through their Value. Large
  // cells claim their bytes as Read's do.
  Status Encode(idx_t index, EncodedRows &out) override {
    memory_.Reset();
    // The row is opened with its column count before any cell is written.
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
    // Once a claim has failed, no further claims are made, so the first failure is the one
    // reported. Claim's status is ignored here; callers test memory_.failed() after each cell.
    if (bytes >= kClaimedCellBytes && !memory_.failed()) {
      (void)memory_.Claim(bytes);
    }
  }

  void encodeCell(const Node &n, idx_t i, EncodedRows &out) {
    // Null cells are written as nulls without reading their data.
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
      // UBIGINT goes to Uint, since values above the int64 range would not fit Int.
      out.Uint(n.at<std::uint64_t>(i));
      return;
    case DUCKDB_TYPE_FLOAT:
      out.Float32(n.at<float>(i));
      return;
    case DUCKDB_TYPE_DOUBLE:
      out.Float64(n.at<double>(i));
      return;
    case DUCKDB_TYPE_DECIMAL: {
      DecimalTextBuffer buf;
      // The decimal text is built in a stack buffer and written as plain text, with no heap
      // string.
      out.PlainText(writeDecimalText(decimalOf(n, i), n.scale, buf));
      return;
    }
    case DUCKDB_TYPE_VARCHAR:
      if (!n.json) {
        const auto text = n.str(i);
        // The text is claimed on its length before it is written, and it is written only if the
        // claim held; the view is passed on without a copy.
        claimLarge(text.size());
        if (!memory_.failed()) {
          out.Text(text);
        }
        return;
      }
      // JSON text leaves the switch to be decoded through cellValue.
      break;
    default:
      if (isTimeType(n.id)) {
        TimeTextBuffer buf;
        // Time texts are also built in a stack buffer.
        out.PlainText(timeText(n, i, buf));
        return;
      }
      break;
    }
    // Every other type takes the Value path, and the finished cell is claimed on the bytes it
    // holds before it is written.
    Value cell = cellValue(n, i, memory_);
    claimLarge(HeldBytes(cell));
    if (!memory_.failed()) {
      out.Cell(cell);
    }
  }

  // One Node tree per result column, kept in column order.
  std::vector<Node> columns_;
  // The memory shared by all cells of the current row, reset at the start of Read and Encode.
  RowMemory memory_;
};

} // namespace duckdb_values_detail

using namespace duckdb_values_detail;

std::string duckDBFloatText(double v) { return FloatText(v); }
std::string duckDBFloatText(float v) { return FloatText(v); }

Result<std::unique_ptr<DuckDBRowDecoder>>
newDuckDBRowDecoder(const std::vector<duckdb_logical_type> &types) {
  std::vector<Node> columns;
  columns.reserve(types.size());
  for (duckdb_logical_type t : types) {
    // A type that cannot be turned into a Node returns that error, and no decoder is made.
    auto n = buildNode(t);
    if (!n.ok()) {
      return n.error();
    }
    // The error names the unsupported DuckDB type.
    if (!supported(*n)) {
      return Error(fmt::format("unsupported DuckDB column type {}", DuckDBTypeName(t)));
    }
    columns.push_back(std::move(*n));
  }
  // The column trees are moved into the decoder in the same order as types.
  return std::unique_ptr<DuckDBRowDecoder>(std::make_unique<RowDecoder>(std::move(columns)));
}

} // namespace vex
