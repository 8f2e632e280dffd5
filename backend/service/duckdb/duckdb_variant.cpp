// DuckDB's VARIANT cells: a self-describing value per row (scalars, objects
// and arrays, nested), read from the column's lists and its row blob.

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "backend/service/duckdb/duckdb_values_detail.h"

namespace vex::duckdb_values_detail {
namespace {

// ---------------------------------------------------------------- VARIANT

// The type ids of the values inside a VARIANT.
enum VariantType : std::uint8_t {
  // The one-byte ids found in typeId; any other id makes Read return null.
  kVarNull = 0,
  kVarTrue = 1,
  kVarFalse = 2,
  kVarInt8 = 3,
  kVarInt16 = 4,
  kVarInt32 = 5,
  kVarInt64 = 6,
  kVarInt128 = 7,
  kVarUint8 = 8,
  kVarUint16 = 9,
  kVarUint32 = 10,
  kVarUint64 = 11,
  kVarUint128 = 12,
  kVarFloat = 13,
  kVarDouble = 14,
  kVarDecimal = 15,
  kVarVarchar = 16,
  kVarBlob = 17,
  kVarUuid = 18,
  kVarDate = 19,
  kVarTimeMicros = 20,
  kVarTimeNanos = 21,
  kVarTimestampSec = 22,
  kVarTimestampMillis = 23,
  kVarTimestampMicros = 24,
  kVarTimestampNanos = 25,
  kVarTimeMicrosTz = 26,
  kVarTimestampMicrosTz = 27,
  kVarInterval = 28,
  kVarObject = 29,
  kVarArray = 30,
  kVarBignum = 31,
  kVarBitstring = 32,
  kVarGeometry = 33,
  kVarTimestampNanosTz = 34,
};

// Documents nested deeper than this are cut off (as null) rather than
// walked on the stack.
constexpr int kVariantMaxDepth = 512;

// Reads one VARIANT row. Every offset and count comes from DuckDB, but each is
// checked against its list before it is followed, so a value this reader does
// not understand turns into null, never into a read out of bounds.
class VariantReader {
public:
  // Takes this row's list entries and blob once; indices inside a row are relative to these
  // entries' offsets in the column-wide lists. The const_cast is there because the C accessor
  // takes a non-const pointer.
  VariantReader(const Node::Variant &b, idx_t row)
      : b_(b), keys_(b.keys[row]), children_(b.children[row]), values_(b.values[row]) {
    auto *blob = const_cast<duckdb_string_t *>(b.blob + row);
    data_ = reinterpret_cast<const std::uint8_t *>(duckdb_string_t_data(blob));
    size_ = duckdb_string_t_length(*blob);
  }

  // A row with no values is null; otherwise value 0 is the root and every other value is reached
  // through it.
  Value Root() { return values_.length == 0 ? Value() : Read(0, 0); }

private:
  // Reads an unsigned number stored 7 bits per byte, low bits first, with the high bit set on
  // every byte but the last: bytes 0x96 0x01 give 0x16 + (1 << 7) = 150. At most five bytes are
  // read, a result above 32 bits fails, and at is advanced past the bytes read.
  bool Varint(std::size_t &at, std::uint32_t &out) const {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (at >= size_) {
        return false;
      }
      const std::uint8_t byte = data_[at++];
      v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        if (v > std::numeric_limits<std::uint32_t>::max()) {
          return false;
        }
        out = static_cast<std::uint32_t>(v);
        return true;
      }
    }
    return false;
  }

  template <class T> bool Load(std::size_t at, T &out) const {
    // The check is written as size_ - at so that it cannot overflow for a large at; memcpy also
    // allows unaligned data.
    if (at > size_ || size_ - at < sizeof(T)) {
      return false;
    }
    std::memcpy(&out, data_ + at, sizeof(T));
    return true;
  }

  // A length-prefixed payload (VARCHAR, BLOB, BIT, BIGNUM).
  bool Bytes(std::size_t at, std::string_view &out) const {
    // at is a copy, so the caller's position is unchanged; the length must fit in what is left of
    // the blob.
    std::uint32_t len = 0;
    if (!Varint(at, len) || at > size_ || size_ - at < len) {
      return false;
    }
    out = std::string_view(reinterpret_cast<const char *>(data_ + at), len);
    return true;
  }

  // A short read gives null. Signed integers widen to long long, unsigned ones to unsigned long
  // long, and floats stay as they are.
  template <class T> Value Number(std::size_t at) const {
    T v{};
    if (!Load(at, v)) {
      return Value();
    }
    if constexpr (std::is_floating_point_v<T>) {
      return Value(v);
    } else if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<long long>(v));
    } else {
      return Value(static_cast<unsigned long long>(v));
    }
  }

  // epoch moves times of day onto kYearOne, as timeOf does for TIME. infinities is set only for
  // timestamps, whose extreme values print as words.
  Value Time(std::size_t at, std::int64_t perSecond, std::int64_t epoch, bool infinities) const {
    std::int64_t v = 0;
    if (!Load(at, v)) {
      return Value();
    }
    if (infinities && (v == kInfinite64 || v == -kInfinite64)) {
      return Value(v > 0 ? "infinity" : "-infinity");
    }
    DuckDBInstant t = instantOf(v, perSecond);
    t.seconds += epoch;
    return Value(duckDBTimeText(t));
  }

  // The children of an OBJECT or ARRAY: their count and the index of the
  // first in the row's list of children.
  bool Nested(std::size_t at, std::uint32_t &count, std::uint32_t &first) const {
    // The count comes first, and first is present only when the count is nonzero. The sum is done
    // in 64 bits so that a huge first cannot wrap past the check that the children lie within this
    // row's list.
    if (!Varint(at, count)) {
      return false;
    }
    first = 0;
    if (count > 0 && !Varint(at, first)) {
      return false;
    }
    return static_cast<std::uint64_t>(first) + count <= children_.length;
  }

  Value Read(std::uint32_t index, int depth) const {
    // Out-of-range indices and nesting deeper than kVariantMaxDepth both give null, which also
    // bounds the recursion.
    if (index >= values_.length || depth > kVariantMaxDepth) {
      return Value();
    }
    // values_.offset turns the row-relative index into a column-wide slot of typeId and
    // byteOffset.
    const idx_t slot = values_.offset + index;
    const std::uint8_t type = b_.typeId[slot];
    const std::size_t at = b_.byteOffset[slot];
    switch (type) {
    case kVarNull:
      return Value();
    case kVarTrue:
      return Value(true);
    case kVarFalse:
      return Value(false);
    case kVarInt8:
      return Number<std::int8_t>(at);
    case kVarInt16:
      return Number<std::int16_t>(at);
    case kVarInt32:
      return Number<std::int32_t>(at);
    case kVarInt64:
      return Number<std::int64_t>(at);
    case kVarUint8:
      return Number<std::uint8_t>(at);
    case kVarUint16:
      return Number<std::uint16_t>(at);
    case kVarUint32:
      return Number<std::uint32_t>(at);
    case kVarUint64:
      return Number<std::uint64_t>(at);
    case kVarFloat:
      return Number<float>(at);
    case kVarDouble:
      return Number<double>(at);
    case kVarInt128:
    case kVarUint128: {
      duckdb_hugeint h{};
      if (!Load(at, h)) {
        return Value();
      }
      // Both 128-bit kinds load the same two halves, with upper cast through uint64 so that the
      // shift keeps its bits; only the signed or unsigned reading differs.
      const u128 bits = (static_cast<u128>(static_cast<std::uint64_t>(h.upper)) << 64) | h.lower;
      return type == kVarInt128 ? Value(bigIntOf(static_cast<i128>(bits)))
                                : Value(bigIntOf(false, bits));
    }
    case kVarDecimal: {
      // A DECIMAL payload is its width and scale as varints, followed by the unscaled value in the
      // smallest integer for width digits: up to 4 in 16 bits, 9 in 32, 18 in 64 and more in 128.
      // For example, width 10 reads an int64.
      std::size_t p = at;
      std::uint32_t width = 0;
      std::uint32_t scale = 0;
      if (!Varint(p, width) || !Varint(p, scale)) {
        return Value();
      }
      i128 v = 0;
      bool ok = false;
      if (width <= 4) {
        std::int16_t x = 0;
        ok = Load(p, x);
        v = x;
      } else if (width <= 9) {
        std::int32_t x = 0;
        ok = Load(p, x);
        v = x;
      } else if (width <= 18) {
        std::int64_t x = 0;
        ok = Load(p, x);
        v = x;
      } else {
        duckdb_hugeint h{};
        ok = Load(p, h);
        v = static_cast<i128>((static_cast<u128>(static_cast<std::uint64_t>(h.upper)) << 64) |
                              h.lower);
      }
      return ok ? Value(duckDBDecimalText(v, static_cast<int>(scale))) : Value();
    }
    case kVarVarchar: {
      std::string_view text;
      return Bytes(at, text) ? Value(text) : Value();
    }
    case kVarBlob:
    // GEOMETRY is returned as raw bytes, the same as BLOB.
    case kVarGeometry: {
      std::string_view raw;
      if (!Bytes(at, raw)) {
        return Value();
      }
      const auto *p = reinterpret_cast<const std::uint8_t *>(raw.data());
      return Value(vex::Bytes(p, p + raw.size()));
    }
    case kVarUuid: {
      duckdb_hugeint h{};
      if (!Load(at, h)) {
        return Value();
      }
      // A Node with only data set lets uuidText read the loaded 16 bytes as row 0; it points at
      // the local h, so it is used only inside this case.
      Node fake;
      fake.data = &h;
      return Value(uuidText(fake, 0));
    }
    case kVarDate: {
      std::int32_t d = 0;
      if (!Load(at, d)) {
        return Value();
      }
      if (d == kInfinite32 || d == -kInfinite32) {
        return Value(d > 0 ? "infinity" : "-infinity");
      }
      // Dates count days, and their infinities are checked first.
      return Value(duckDBTimeText({static_cast<std::int64_t>(d) * kDay, 0, 0}));
    }
    case kVarTimeMicros:
      return Time(at, 1000000, kYearOne, false);
    case kVarTimeNanos:
      return Time(at, 1000000000, kYearOne, false);
    case kVarTimestampSec:
      return Time(at, 1, 0, true);
    case kVarTimestampMillis:
      return Time(at, 1000, 0, true);
    case kVarTimestampMicros:
    // The TZ kinds are read like the plain ones; their instant has offset zero, so they print with
    // a Z suffix.
    case kVarTimestampMicrosTz:
      return Time(at, 1000000, 0, true);
    case kVarTimestampNanos:
    case kVarTimestampNanosTz:
      return Time(at, 1000000000, 0, true);
    case kVarTimeMicrosTz: {
      duckdb_time_tz tz{};
      if (!Load(at, tz)) {
        return Value();
      }
      Node fake;
      // The id sends timeText through timeOf's TIME_TZ branch, which reads the packed value at row
      // 0.
      fake.id = DUCKDB_TYPE_TIME_TZ;
      fake.data = &tz;
      return Value(timeText(fake, 0));
    }
    case kVarInterval: {
      duckdb_interval iv{};
      if (!Load(at, iv)) {
        return Value();
      }
      return Value(duckDBIntervalText(iv.months, iv.days, iv.micros));
    }
    case kVarBignum:
    case kVarBitstring: {
      std::string_view raw;
      if (!Bytes(at, raw)) {
        return Value();
      }
      // A long payload is wrapped by pointer rather than copied, so s and fake are valid only
      // during this call, while the blob is.
      duckdb_string_t s{};
      s.value.pointer.length = static_cast<std::uint32_t>(raw.size());
      // Short payloads are read inline by duckdb_string_t_data; longer ones
      // through the pointer.
      if (raw.size() <= sizeof(s.value.inlined.inlined)) {
        std::memcpy(s.value.inlined.inlined, raw.data(), raw.size());
      } else {
        std::memcpy(s.value.pointer.prefix, raw.data(), sizeof(s.value.pointer.prefix));
        s.value.pointer.ptr = const_cast<char *>(raw.data());
      }
      Node fake;
      fake.data = &s;
      return type == kVarBignum ? Value(bignumOf(fake, 0)) : Value(bitText(fake, 0));
    }
    case kVarObject: {
      std::uint32_t count = 0;
      std::uint32_t first = 0;
      if (!Nested(at, count, first)) {
        return Value();
      }
      Value::Map map;
      map.reserve(count);
      for (std::uint32_t k = 0; k < count; ++k) {
        const idx_t child = children_.offset + first + k;
        // Children whose key is null, or whose key index lies outside this row's keys, are
        // skipped, so the map can hold fewer than count entries.
        if (b_.childKeyValidity != nullptr &&
            !duckdb_validity_row_is_valid(const_cast<std::uint64_t *>(b_.childKeyValidity),
                                          child)) {
          continue;
        }
        const std::uint32_t key = b_.childKey[child];
        if (key >= keys_.length) {
          continue;
        }
        // The key index is row-relative, and keys_.offset makes it an index into the column-wide
        // key strings.
        auto *text = const_cast<duckdb_string_t *>(b_.keyText + keys_.offset + key);
        map.emplace_back(std::string(duckdb_string_t_data(text), duckdb_string_t_length(*text)),
                         Read(b_.childValue[child], depth + 1));
      }
      return Value(std::move(map));
    }
    case kVarArray: {
      std::uint32_t count = 0;
      std::uint32_t first = 0;
      if (!Nested(at, count, first)) {
        return Value();
      }
      Value::List list;
      list.reserve(count);
      for (std::uint32_t k = 0; k < count; ++k) {
        // childValue entries are not checked here; Read bounds each one against values_.
        list.push_back(Read(b_.childValue[children_.offset + first + k], depth + 1));
      }
      return Value(std::move(list));
    }
    default:
      return Value();
    }
  }

  const Node::Variant &b_;
  const duckdb_list_entry keys_;
  const duckdb_list_entry children_;
  const duckdb_list_entry values_;
  const std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace

// Builds a fresh reader for each call; n must be bound to the chunk that holds row i.
Value variantValue(const Node &n, idx_t i) { return VariantReader(n.variant, i).Root(); }

} // namespace vex::duckdb_values_detail
