#pragma once

// A PostgreSQL value read from its text, as a typed driver would hand it
// over: the render rules start from it.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "backend/platform/value.h"
#include "backend/service/postgres/pg_json.h"
#include "backend/service/postgres/pg_type_oids.h"

namespace vex::pg {

struct Decoded;

// Microseconds since 2000-01-01 00:00 UTC (PostgreSQL's own epoch, which keeps
// its whole timestamp range inside 64 bits). Timestamps are UTC instants;
// timestamptz instants are shown in the local zone.
struct Instant {
  std::int64_t micros = 0;
  bool local = false;
};
// A date, as days since 2000-01-01. Dates reach far past the last timestamp
// (year 5874897 against 294276), so they are never held as microseconds.
struct CivilDay {
  std::int64_t days = 0;
};
struct Infinity {
  bool negative = false;
};
struct Interval {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t micros = 0;
};
struct TimeOfDay {
  std::int64_t micros = 0;
};
struct NetPrefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};
  int bits = 0;
};
struct HwAddr {
  std::vector<std::uint8_t> bytes;
};
struct BitString {
  std::string bits;
};
struct Numeric {
  std::string text;
};
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
};
struct CharCode {
  std::uint8_t code = 0;
};
struct Text {
  std::string text;
};
struct Geometry {
  PgDecoder kind = PgDecoder::Point;
  std::vector<double> v; // coordinates in order, or a, b, c of a line
  bool closed = false;
};
struct ArrayVal {
  std::vector<Decoded> items; // elements, or the sub-arrays of a dimension
};
enum class BoundKind { Unbounded, Inclusive, Exclusive };
struct RangeVal {
  bool empty = false;
  BoundKind lowerKind = BoundKind::Unbounded;
  BoundKind upperKind = BoundKind::Unbounded;
  std::vector<Decoded> bounds; // lower, upper (unbounded ones hold null)
};
struct MultiRangeVal {
  std::vector<RangeVal> ranges;
};
struct Null {};

struct Decoded {
  std::variant<Null, bool, std::int64_t, float, double, Text, Bytes, Numeric, Uuid, CharCode,
               Instant, CivilDay, Infinity, Interval, TimeOfDay, NetPrefix, HwAddr, BitString,
               Geometry, PgJson, ArrayVal, RangeVal, MultiRangeVal>
      v;
};

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;
constexpr std::int64_t kUnixDaysAt2000 = 10957;

} // namespace vex::pg
