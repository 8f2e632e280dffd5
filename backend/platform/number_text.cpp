/*
 * Turns floating-point values into short text and parses numeric text back. For a finite value,
 * FloatText takes the shortest scientific text from std::to_chars, and layOut rewrites its digits
 * and exponent in the %g layout. ParseFloatText removes the sign and handles the inf and nan words
 * itself. It then checks the rest with wellFormed, which also estimates the value's size. That
 * estimate tells whether an out_of_range result from from_chars is an overflow (a Range error) or
 * an underflow (zero). ParseIntText builds an unsigned magnitude and checks it against the limit
 * for the requested width.
 */
#include "backend/platform/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "backend/platform/text.h"

namespace vex {

namespace {

// Lays out to_chars' shortest scientific text ("d.ddde+XX") in the %g style.
std::string layOut(const char *begin, const char *end) {
  std::string_view s(begin, static_cast<std::size_t>(end - begin));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  // The mantissa digits with the point removed; a shortest double has at most 17 of them, so 32 is
  // more than enough.
  char digits[32];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.' && nd < sizeof digits) {
      digits[nd++] = c;
    }
  }
  std::string_view ex = s.substr(e + 1);
  const bool negExp = ex.front() == '-';
  int exp = 0;
  // to_chars always writes a sign before the exponent digits, so parsing starts one character past
  // it.
  std::from_chars(ex.data() + 1, ex.data() + ex.size(), exp);
  if (negExp) {
    exp = -exp;
  }
  // For example, "1e+06" has exp 6 and stays scientific as "1e+06", and "1.5e-05" stays "1.5e-05";
  // exponents from -4 to 5 go below.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) {
      out.push_back('0');
    }
    out += std::to_string(a);
    return out;
  }
  // Worked cases: "1e-04" gives dp -3 and "0.0001"; "1.5e+03" gives dp 4, which is at least n 2,
  // so "1500"; "1.2345e+02" gives dp 3 and "123.45".
  const int dp = exp + 1; // digits before the point
  const auto n = static_cast<int>(nd);
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits, nd);
  } else if (dp >= n) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(dp - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, static_cast<std::size_t>(n - dp));
  }
  return out;
}

template <class F> std::string floatText(F v) {
  // Non-finite values return early because layOut needs digits and an 'e' to work on.
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layOut(buf, r.ptr);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Checks the body of a number after its sign and, for hexadecimal, after the
// "0x". For decimal text it also reports whether the value is at least one
// (so that an out-of-range result is an overflow rather than an underflow).
bool wellFormed(std::string_view s, bool hex, bool &large) {
  std::size_t i = 0;
  bool digits = false;
  bool dot = false;
  long long intDigits = 0;    // significant digits before the point
  long long leadingZeros = 0; // zeros after the point before the first other digit
  bool nonZero = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (dot) {
        break;
      }
      dot = true;
      continue;
    }
    if (!(hex ? isHexDigit(c) : isDigit(c))) {
      break;
    }
    digits = true;
    if (c != '0') {
      nonZero = true;
    }
    // Counting starts at the first non-zero digit, so leading zeros as in "007" add no places.
    if (!dot && nonZero) {
      ++intDigits;
    } else if (dot && !nonZero) {
      ++leadingZeros;
    }
  }
  if (!digits) {
    return false;
  }
  const char expChar = hex ? 'p' : 'e';
  long long exp = 0;
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      neg = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || !isDigit(s[i])) {
      return false;
    }
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // The cap keeps exp from overflowing while the remaining digits are still consumed; a capped
      // exponent is already beyond every float range.
      if (exp < 100000000) {
        exp = exp * 10 + (s[i] - '0');
      }
    }
    if (neg) {
      exp = -exp;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) {
    return false;
  }
  // The exponent of the leading digit's place, plus one (in bits for hex).
  const long long unit = hex ? 4 : 1;
  // "1e400" gives 1+400 = 401, so it is large and a Range error; "0.001e-400" gives -400-2 = -402,
  // so it underflows; "0.5" gives 0 and is not large.
  const long long magnitude = intDigits > 0 ? intDigits * unit + exp : exp - leadingZeros * unit;
  large = magnitude > 0;
  return true;
}

template <class F> ParsedFloat parseAs(std::string_view s) {
  ParsedFloat out;
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (AsciiEqualFold(body, "inf") || AsciiEqualFold(body, "infinity")) {
    out.value =
        neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return out;
  }
  // The size check makes a signed "-nan" or "+nan" a Syntax error.
  if (body.size() == s.size() && AsciiEqualFold(body, "nan")) {
    out.value = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  // "0x" opens a hexadecimal number only when something follows it.
  const bool hex = body.size() > 2 && body[0] == '0' && lower(body[1]) == 'x';
  if (hex) {
    body.remove_prefix(2);
  }
  bool large = false;
  if (!wellFormed(body, hex, large)) {
    out.error = NumberParseError::Syntax;
    return out;
  }
  F v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                                 hex ? std::chars_format::hex : std::chars_format::general);
  // from_chars reports out_of_range both for values too large and for values too small, so large
  // decides between the two.
  if (r.ec == std::errc::result_out_of_range) {
    if (large) {
      out.error = NumberParseError::Range;
      return out;
    }
    // An underflow becomes zero; with a '-' sign the result is -0.0.
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    out.error = NumberParseError::Syntax;
    return out;
  }
  out.value = neg ? -static_cast<double>(v) : static_cast<double>(v);
  return out;
}

} // namespace

std::string FloatText(double v) { return floatText(v); }
std::string FloatText(float v) { return floatText(v); }

ParsedFloat ParseFloatText(std::string_view s, int bits) {
  // A 32-bit parse rounds at float precision before the value is widened.
  return bits == 32 ? parseAs<float>(s) : parseAs<double>(s);
}

std::optional<std::int64_t> ParseIntText(std::string_view s, int bits) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  // The magnitude may reach 2^63 for the most negative value.
  std::uint64_t mag = 0;
  for (char c : s) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses any digit that would push mag past the uint64 maximum, before the multiply can wrap.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::nullopt;
    }
    mag = mag * 10 + d;
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  // With bits 8 the limit is 128: "-128" passes, while "128" and "-129" are refused.
  if (neg ? mag > limit : mag >= limit) {
    return std::nullopt;
  }
  // The unsigned 0 - mag wraps around; for mag 2^63 the cast gives the most negative int64.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

} // namespace vex
