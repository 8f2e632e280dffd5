#pragma once

// Byte fixtures of CQL wire values.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "backend/platform/value.h"

namespace vex::cqltest {

inline Bytes be(std::uint64_t v, int n) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = n - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

inline Bytes i8(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 1); }
inline Bytes i16(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 2); }
inline Bytes i32(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 4); }
inline Bytes i64(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 8); }

inline Bytes f32(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return be(u, 4);
}

inline Bytes f64(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return be(u, 8);
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A length-prefixed element of a collection, UDT or tuple.
inline Bytes elem(const Bytes &b) { return cat({i32(static_cast<std::int64_t>(b.size())), b}); }
inline Bytes nullElem() { return i32(-1); }

// Unsigned variable-length integer: as many leading 1 bits in the first byte
// as bytes follow it.
inline Bytes uvint(std::uint64_t v) {
  // k bytes after the first carry 7 + 7k value bits; eight carry all 64.
  int extra = 0;
  while (extra < 8 && (v >> (7 + 7 * extra)) != 0) {
    ++extra;
  }
  if (extra == 8) {
    return cat({Bytes{0xFF}, be(v, 8)});
  }
  Bytes all = be(v, extra + 1);
  all[0] = static_cast<std::uint8_t>(all[0] | ((0xFF00 >> extra) & 0xFF));
  return all;
}

inline Bytes vint(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  return uvint((u << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

} // namespace vex::cqltest
