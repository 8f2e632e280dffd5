#pragma once

// CBOR (RFC 8949) encoder with the rules of the response lines: definite
// lengths only, shortest integer heads, floats keep their width (FA/FB) except
// NaN and the infinities, which take the half-width forms, untagged byte
// strings, bignums with tags 2 and 3.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/value.h"

namespace vex {

class CborWriter {
public:
  void Null() { out_.push_back(static_cast<char>(0xF6)); }
  void Bool(bool b) { out_.push_back(static_cast<char>(b ? 0xF5 : 0xF4)); }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v) { Head(0, v); }
  void Float32(float f);
  void Float64(double d);
  void Text(std::string_view s);
  // A text known to be ASCII, a record's field name say: written unchecked.
  void AsciiText(std::string_view s) {
    Head(3, s.size());
    out_.append(s.data(), s.size());
  }
  void ByteString(const std::uint8_t *p, std::size_t n);
  void ByteString(const Bytes &b) { ByteString(b.data(), b.size()); }
  void ArrayHeader(std::size_t n) { Head(4, n); }
  void MapHeader(std::size_t n) { Head(5, n); }
  void BigInteger(const BigInt &b);
  void Time(const TimePoint &t);
  void Write(const Value &v);

  // Appends bytes that already are one or more encoded items.
  void Raw(std::string_view encoded) { out_.append(encoded.data(), encoded.size()); }
  // Cuts the output back to its first n bytes.
  void Truncate(std::size_t n) { out_.resize(n); }
  std::size_t size() const { return out_.size(); }
  void Reserve(std::size_t n) { out_.reserve(n); }

  const std::string &bytes() const { return out_; }
  std::string take() { return std::move(out_); }
  void clear() { out_.clear(); }

private:
  // Most heads are one byte: that case stays inline.
  void Head(int major, std::uint64_t arg) {
    if (arg < 24) {
      out_.push_back(static_cast<char>((major << 5) | static_cast<int>(arg)));
    } else {
      LongHead(major, arg);
    }
  }
  void LongHead(int major, std::uint64_t arg);
  std::string out_;
};

} // namespace vex
