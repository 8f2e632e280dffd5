/*
 * UTF-8 validation, repair, decoding and encoding, all judged by one strict rule. SequenceLength
 * is that rule, and IsValidUTF8, ToValidUTF8 and DecodeUTF8 each call it, so they agree byte for
 * byte on what is well-formed. IsValidUTF8 adds a fast path over ASCII, ToValidUTF8 replaces each
 * bad byte and DecodeUTF8 returns one code point. AppendUTF8 goes the other way and checks
 * nothing.
 */
#include "backend/platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vex {

namespace {

// Length of the well-formed sequence at p, or 0. The bounds of the second
// byte rule out overlong forms, surrogates and code points above U+10FFFF in
// one place.
std::size_t SequenceLength(const unsigned char *p, const unsigned char *end) {
  const unsigned char c = *p;
  if (c < 0x80)
    return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall to the reject branch; n
  // counts continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate (U+D800..U+DFFF).
    if (c == 0xE0)
      lo = 0xA0;
    if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    // 0xF0 needs at least 0x90 to avoid overlong forms; 0xF4 is capped at 0x8F so nothing passes
    // U+10FFFF.
    if (c == 0xF0)
      lo = 0x90;
    if (c == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  // The sequence needs n+1 bytes; fewer left means it is cut off at the end.
  if (static_cast<std::size_t>(end - p) <= n)
    return 0;
  if (p[1] < lo || p[1] > hi)
    return 0;
  for (std::size_t i = 2; i <= n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF)
      return 0;
  }
  return n + 1;
}

} // namespace

bool IsValidUTF8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    if (end - p >= 8) {
      std::uint64_t w;
      // memcpy avoids an unaligned load; when any high bit is set the loop falls back to one byte
      // at a time.
      std::memcpy(&w, p, sizeof w);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = SequenceLength(p, end);
    if (n == 0)
      return false;
    p += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    const std::size_t n = SequenceLength(p, end);
    if (n == 0) {
      // One U+FFFD per rejected byte: a truncated "E2 82" yields two, since 0x82 cannot start a
      // sequence either.
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char *>(p), n);
    p += n;
  }
  return out;
}

std::size_t DecodeUTF8(std::string_view bytes, std::size_t i, char32_t &cp) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data()) + i;
  // i must be below bytes.size(): SequenceLength reads the first byte before any bound check.
  const std::size_t n = SequenceLength(p, p + (bytes.size() - i));
  if (n == 0)
    return 0;
  static constexpr unsigned char kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
  // For "C3 A9", n=2: 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  cp = p[0] & kLeadMask[n - 1];
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (p[k] & 0x3F);
  return n;
}

// Surrogates or values above 0x10FFFF are not rejected, so their output is ill-formed; e.g. 0xE9
// appends C3 A9.
void AppendUTF8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

} // namespace vex
