#pragma once

// A value typed for a bind marker, ready for the client to encode by the
// native protocol for the marker's type.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "backend/platform/value.h"

namespace vex::cql {

// An arbitrary-precision integer in the protocol's form: big-endian two's
// complement in the fewest bytes (at least one).
struct Varint {
  Bytes twos{};
  bool operator==(const Varint &) const = default;
};

// unscaled x 10^-scale.
struct Decimal {
  std::int32_t scale = 0;
  Varint unscaled{};
  bool operator==(const Decimal &) const = default;
};

struct Blob {
  Bytes bytes{};
  bool operator==(const Blob &) const = default;
};

// Milliseconds since 1970-01-01T00:00:00Z.
struct Timestamp {
  std::int64_t millis = 0;
  bool operator==(const Timestamp &) const = default;
};

// Days since 1970-01-01; the protocol's day number is this plus 2^31.
struct Date {
  std::int64_t days = 0;
  bool operator==(const Date &) const = default;
};

// Nanoseconds since midnight.
struct Time {
  std::int64_t nanos = 0;
  bool operator==(const Time &) const = default;
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid &) const = default;
};

// 4 bytes for IPv4, 16 for IPv6.
struct Inet {
  Bytes address{};
  bool operator==(const Inet &) const = default;
};

// monostate is null. The integers carry their marker's width: int64 for
// bigint and counter, int32 for int, int16 for smallint, int8 for tinyint.
using BoundValue =
    std::variant<std::monostate, std::string, std::int64_t, std::int32_t, std::int16_t, std::int8_t,
                 bool, double, float, Varint, Decimal, Blob, Timestamp, Date, Time, Uuid, Inet>;

} // namespace vex::cql
