#pragma once

// Value: every datum that leaves the process, from a result cell to a record
// field, goes through this one type and the CBOR encoder (cbor.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vex {

using Bytes = std::vector<std::uint8_t>;

// A number that travels as its decimal text (a CBOR text string) but counts as
// a bare JSON number when a row is measured for chunking.
struct NumberText {
  std::string text;
  bool operator==(const NumberText &) const = default;
};

// Arbitrary-precision integer: sign and big-endian magnitude without leading
// zero bytes. Encoded as a plain integer when it fits the 64-bit head, else as
// a CBOR bignum (tag 2 or 3).
struct BigInt {
  bool negative = false;
  Bytes magnitude;
  bool operator==(const BigInt &) const = default;
};

// A point in time encoded as whole seconds since the epoch; the zero time
// (isZero) is encoded as null.
struct TimePoint {
  std::int64_t unixSeconds = 0;
  bool isZero = false;
  bool operator==(const TimePoint &) const = default;
};

class Value {
public:
  using List = std::vector<Value>;
  // A map keeps the order in which its entries were added.
  using Map = std::vector<std::pair<std::string, Value>>;

  enum class Kind {
    Null,
    Bool,
    Int,
    Uint,
    Float32,
    Float64,
    Text,
    Bytes,
    NumberText,
    List,
    Map,
    BigInt,
    Time
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(float f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char *s) : v_(std::string(s)) {}
  Value(vex::Bytes b) : v_(std::move(b)) {}
  Value(NumberText n) : v_(std::move(n)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(BigInt b) : v_(std::move(b)) {}
  Value(TimePoint t) : v_(t) {}

  // A DuckDB UNION member: a map with "value" then "tag".
  static Value Union(std::string tag, Value value) {
    Map m;
    m.emplace_back("value", std::move(value));
    m.emplace_back("tag", Value(std::move(tag)));
    return Value(std::move(m));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  std::uint64_t asUint() const { return std::get<std::uint64_t>(v_); }
  float asFloat32() const { return std::get<float>(v_); }
  double asFloat64() const { return std::get<double>(v_); }
  const std::string &asText() const { return std::get<std::string>(v_); }
  const vex::Bytes &asBytes() const { return std::get<vex::Bytes>(v_); }
  const NumberText &asNumberText() const { return std::get<NumberText>(v_); }
  const List &asList() const { return std::get<List>(v_); }
  List &asList() { return std::get<List>(v_); }
  const Map &asMap() const { return std::get<Map>(v_); }
  Map &asMap() { return std::get<Map>(v_); }
  const BigInt &asBigInt() const { return std::get<BigInt>(v_); }
  const TimePoint &asTime() const { return std::get<TimePoint>(v_); }

  bool operator==(const Value &o) const { return v_ == o.v_; }

private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string,
               vex::Bytes, NumberText, List, Map, BigInt, TimePoint>
      v_;
};

using Row = std::vector<Value>;

// The text of a Text or Bytes value, the bytes taken as they are; absent for
// NULL and every other kind.
inline std::optional<std::string> TextOrBytes(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Text:
    return v.asText();
  case Value::Kind::Bytes:
    return std::string(v.asBytes().begin(), v.asBytes().end());
  default:
    return std::nullopt;
  }
}

} // namespace vex
