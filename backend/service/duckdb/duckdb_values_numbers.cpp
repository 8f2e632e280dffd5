// Integers past 64 bits, BIGNUM, DECIMAL: their digits and their portable form.

#include "backend/service/duckdb/duckdb_values_detail.h"

#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_values_detail {

void appendDigits(std::string &out, u128 v) {
  // Values that fit in 64 bits use to_chars. Larger values are divided by 10 one digit at a time;
  // 2^128 - 1 has 39 digits, so buf has room.
  if (v <= std::numeric_limits<std::uint64_t>::max()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<std::uint64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  char buf[40];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    // The digits were produced least significant first, so they are written back in reverse.
    out.push_back(buf[--n]);
  }
}

void appendInt128(std::string &out, i128 v) {
  if (v < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic also covers the most negative value, giving 2^127.
    appendDigits(out, static_cast<u128>(0) - static_cast<u128>(v));
  } else {
    appendDigits(out, static_cast<u128>(v));
  }
}

BigInt bigIntOf(bool negative, u128 magnitude) {
  BigInt b;
  // A zero magnitude is never negative.
  b.negative = negative && magnitude != 0;
  bool started = false;
  for (int shift = 120; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(magnitude >> shift);
    // Leading zero bytes are dropped, so 0x0102 gives {1, 2} and zero gives an empty magnitude.
    if (byte != 0 || started) {
      b.magnitude.push_back(byte);
      started = true;
    }
  }
  return b;
}

BigInt bigIntOf(i128 v) {
  // The magnitude is negated in unsigned arithmetic, so the most negative i128 gives 2^127.
  return v < 0 ? bigIntOf(true, static_cast<u128>(0) - static_cast<u128>(v))
               : bigIntOf(false, static_cast<u128>(v));
}

// The decimal digits of a big-endian magnitude.
void appendMagnitude(std::string &out, const Bytes &magnitude) {
  // Base 10^9 limbs, least significant first.
  std::vector<std::uint32_t> limbs;
  for (std::uint8_t byte : magnitude) {
    // Each byte multiplies the number by 256 and adds itself. For example, bytes {1, 0} give limbs
    // [1] and then [256].
    std::uint64_t carry = byte;
    for (auto &limb : limbs) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * 256 + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000);
      carry = v / 1000000000;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000));
      carry /= 1000000000;
    }
  }
  // An empty magnitude is zero.
  if (limbs.empty()) {
    out.push_back('0');
    return;
  }
  // The top limb is written unpadded and every lower limb as nine digits, so limbs [5, 1] give
  // "1000000005".
  appendInteger(out, limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    out += fmt::format("{:09d}", limbs[i]);
  }
}

void appendBigInt(std::string &out, const BigInt &b) {
  if (b.negative) {
    out.push_back('-');
  }
  appendMagnitude(out, b.magnitude);
}

i128 decimalOf(const Node &n, idx_t i) {
  // The storage width follows the DECIMAL's internal type; any width not matched is read as a
  // 128-bit hugeint.
  switch (n.internal) {
  case DUCKDB_TYPE_SMALLINT:
    return n.at<std::int16_t>(i);
  case DUCKDB_TYPE_INTEGER:
    return n.at<std::int32_t>(i);
  case DUCKDB_TYPE_BIGINT:
    return n.at<std::int64_t>(i);
  default: {
    const auto h = n.at<duckdb_hugeint>(i);
    return (static_cast<i128>(h.upper) << 64) | static_cast<i128>(h.lower);
  }
  }
}

i128 hugeOf(const Node &n, idx_t i) {
  const auto h = n.at<duckdb_hugeint>(i);
  // The upper half is shifted as an unsigned value, so no negative number is shifted.
  return static_cast<i128>((static_cast<u128>(static_cast<std::uint64_t>(h.upper)) << 64) |
                           h.lower);
}

u128 uhugeOf(const Node &n, idx_t i) {
  const auto h = n.at<duckdb_uhugeint>(i);
  return (static_cast<u128>(h.upper) << 64) | h.lower;
}

// BIGNUM: a three-byte header whose top bit is set for a non-negative
// value, then the magnitude big-endian; a negative value has every byte,
// header included, inverted.
BigInt bignumOf(const Node &n, idx_t i) {
  const std::string_view raw = n.str(i);
  BigInt b;
  // A value shorter than its three-byte header is read as zero.
  if (raw.size() < 3) {
    return b;
  }
  // A clear top bit in the header marks a negative value, whose bytes are then inverted back.
  const bool negative = (static_cast<std::uint8_t>(raw[0]) & 0x80) == 0;
  b.negative = negative;
  for (std::size_t k = 3; k < raw.size(); ++k) {
    auto byte = static_cast<std::uint8_t>(raw[k]);
    if (negative) {
      byte = static_cast<std::uint8_t>(~byte);
    }
    // Leading zero bytes are dropped from the magnitude.
    if (byte != 0 || !b.magnitude.empty()) {
      b.magnitude.push_back(byte);
    }
  }
  // A zero magnitude is never negative.
  if (b.magnitude.empty()) {
    b.negative = false;
  }
  return b;
}

} // namespace duckdb_values_detail

using namespace duckdb_values_detail;

namespace duckdb_values_detail {

std::string_view writeDecimalText(i128 unscaled, int scale, DecimalTextBuffer &out) {
  const bool negative = unscaled < 0;
  u128 magnitude =
      negative ? static_cast<u128>(0) - static_cast<u128>(unscaled) : static_cast<u128>(unscaled);
  // The digits backwards, least significant first.
  char digits[40];
  std::size_t nd = 0;
  // The 128-bit division runs only until the value fits 64 bits; the cheaper 64-bit loop then
  // takes the rest.
  while (magnitude > std::numeric_limits<std::uint64_t>::max()) {
    digits[nd++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  auto small = static_cast<std::uint64_t>(magnitude);
  do {
    digits[nd++] = static_cast<char>('0' + static_cast<int>(small % 10));
    small /= 10;
  } while (small != 0);
  char *o = out.data();
  if (negative) {
    *o++ = '-';
  }
  // A negative scale is treated as zero.
  const std::size_t s = scale <= 0 ? 0 : static_cast<std::size_t>(scale);
  // At least one digit before the point.
  while (s > 0 && nd <= s) {
    digits[nd++] = '0';
  }
  // The integer digits are the stored digits above index s, written most significant first.
  for (std::size_t k = nd; k-- > s;) {
    *o++ = digits[k];
  }
  if (s > 0) {
    *o++ = '.';
    for (std::size_t k = s; k-- > 0;) {
      *o++ = digits[k];
    }
  }
  // The view points into the caller's buffer and is valid only while that buffer lives.
  return std::string_view(out.data(), static_cast<std::size_t>(o - out.data()));
}

} // namespace duckdb_values_detail

std::string duckDBDecimalText(__int128 unscaled, int scale) {
  DecimalTextBuffer buf;
  // The text is copied out of the stack buffer before the buffer goes away.
  return std::string(writeDecimalText(unscaled, scale, buf));
}

} // namespace vex
