// The CBOR writer: any Value it is given comes out as well-formed CBOR under
// the response rules, and reads back as the same value.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/platform/cbor.h"
#include "backend/platform/utf8.h"
#include "fuzz/fuzz_check.h"
#include "support/cbor_reader.h"

namespace vex {
namespace {

// Reads one value's kind from the fuzz bytes; past depth 6 the range stops at 10, so no further
// lists or maps are built and recursion stays bounded. Kind 12 falls to default and builds a map.
Value MakeValue(FuzzedDataProvider &in, int depth) {
  const int kind = in.ConsumeIntegralInRange<int>(0, depth > 6 ? 10 : 12);
  switch (kind) {
  case 0:
    return Value();
  case 1:
    return Value(in.ConsumeBool());
  case 2:
    return Value(static_cast<long long>(in.ConsumeIntegral<std::int64_t>()));
  case 3:
    return Value(static_cast<unsigned long long>(in.ConsumeIntegral<std::uint64_t>()));
  case 4: {
    // Raw bits become the float, so NaN payloads, infinities and subnormals all occur.
    const auto bits = in.ConsumeIntegral<std::uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return Value(f);
  }
  case 5: {
    const auto bits = in.ConsumeIntegral<std::uint64_t>();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return Value(d);
  }
  case 6:
    return Value(in.ConsumeRandomLengthString(64));
  case 7: {
    const std::string b = in.ConsumeRandomLengthString(64);
    return Value(Bytes(b.begin(), b.end()));
  }
  case 8:
    return Value(NumberText{in.ConsumeRandomLengthString(24)});
  case 9: {
    const std::string m = in.ConsumeRandomLengthString(20);
    return Value(BigInt{in.ConsumeBool(), Bytes(m.begin(), m.end())});
  }
  case 10:
    return Value(TimePoint{in.ConsumeIntegral<std::int64_t>(), in.ConsumeBool()});
  case 11: {
    Value::List list;
    const int n = in.ConsumeIntegralInRange<int>(0, 30);
    // The loop also stops when the bytes run out, so n is only an upper bound on the length.
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i)
      list.push_back(MakeValue(in, depth + 1));
    return Value(std::move(list));
  }
  default: {
    Value::Map map;
    const int n = in.ConsumeIntegralInRange<int>(0, 30);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
      // Keys may repeat and stay in order, since the map is a list of pairs.
      std::string key = in.ConsumeRandomLengthString(16);
      map.emplace_back(std::move(key), MakeValue(in, depth + 1));
    }
    return Value(std::move(map));
  }
  }
}

// The magnitude without its leading zero bytes.
Bytes Trim(const Bytes &m) {
  // For example {0,0,5} becomes {5}; an all-zero magnitude becomes empty.
  std::size_t i = 0;
  while (i < m.size() && m[i] == 0)
    ++i;
  return Bytes(m.begin() + static_cast<std::ptrdiff_t>(i), m.end());
}

// What the reader gives back for v: the forms the writer folds together
// (signed and unsigned integers, number texts, times, small bignums, the
// widths of non-finite floats) in the reader's form, and ill-formed text
// replaced as the writer replaces it.
Value Expected(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Int:
    // A non-negative Int reads back as unsigned: Int 5 becomes unsigned 5, while -5 stays Int.
    if (v.asInt() >= 0)
      return Value(static_cast<unsigned long long>(v.asInt()));
    return v;
  case Value::Kind::Float32:
    // A non-finite Float32 is expected back as a double.
    if (!std::isfinite(v.asFloat32()))
      return Value(static_cast<double>(v.asFloat32()));
    return v;
  case Value::Kind::Text:
    return Value(ToValidUTF8(v.asText()));
  case Value::Kind::NumberText:
    return Value(ToValidUTF8(v.asNumberText().text));
  case Value::Kind::Time:
    // A zero time reads back as null; any other time reads back as its seconds, folded by the Int
    // rule.
    if (v.asTime().isZero)
      return Value();
    return Expected(Value(static_cast<long long>(v.asTime().unixSeconds)));
  case Value::Kind::BigInt: {
    const Bytes m = Trim(v.asBigInt().magnitude);
    // More than 8 significant bytes cannot fit 64 bits, so the value stays a bignum.
    if (m.size() > 8)
      return Value(BigInt{v.asBigInt().negative, m});
    std::uint64_t u = 0;
    for (auto b : m)
      u = (u << 8) | b;
    // Zero magnitude gives 0 whatever the sign.
    if (!v.asBigInt().negative || u == 0)
      return Value(static_cast<unsigned long long>(u));
    // A negative fits int64 while u ≤ 2^63; -(u-1)-1 avoids overflow, so u = 2^63 gives INT64_MIN
    // and u = 1 gives -1.
    if (u <= (std::uint64_t{1} << 63))
      return Value(static_cast<long long>(-static_cast<std::int64_t>(u - 1) - 1));
    return Value(BigInt{true, m});
  }
  case Value::Kind::List: {
    Value::List out;
    for (const auto &e : v.asList())
      out.push_back(Expected(e));
    return Value(std::move(out));
  }
  case Value::Kind::Map: {
    Value::Map out;
    for (const auto &[k, e] : v.asMap())
      out.emplace_back(ToValidUTF8(k), Expected(e));
    return Value(std::move(out));
  }
  default:
    return v;
  }
}

// Value equality where a NaN equals a NaN of the same width.
bool Same(const Value &a, const Value &b) {
  // A kind mismatch is never equal, so a Float32 NaN does not match a Float64 NaN.
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
  case Value::Kind::Float32:
    return (std::isnan(a.asFloat32()) && std::isnan(b.asFloat32())) || a == b;
  case Value::Kind::Float64:
    return (std::isnan(a.asFloat64()) && std::isnan(b.asFloat64())) || a == b;
  case Value::Kind::List: {
    const auto &x = a.asList();
    const auto &y = b.asList();
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!Same(x[i], y[i]))
        return false;
    return true;
  }
  case Value::Kind::Map: {
    const auto &x = a.asMap();
    const auto &y = b.asMap();
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !Same(x[i].second, y[i].second))
        return false;
    return true;
  }
  default:
    return a == b;
  }
}

} // namespace
} // namespace vex

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const vex::Value v = vex::MakeValue(in, 0);
  vex::CborWriter w;
  w.Write(v);
  // ReadCbor fails on ill-formed output; a successful read is then compared with Expected(v)
  // rather than v, because the writer folds some forms.
  auto back = vex::testing::ReadCbor(w.bytes());
  if (!back.ok())
    vex::fuzz::Fail("writer output is not well-formed", back.error().message());
  if (!vex::Same(*back, vex::Expected(v)))
    vex::fuzz::Fail("writer output reads back as another value");
  return 0;
}
