/*
 * Packs the sixteen bytes into eight big-endian groups, finds the longest run of zero groups, and
 * writes each group in lower-case hex, writing that run as "::".
 */
#include "backend/platform/inet_text.h"

namespace vex {

std::string IPv6Text(std::span<const std::uint8_t, 16> addr) {
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) {
    groups[g] = static_cast<unsigned>(addr[2 * g]) << 8 | addr[2 * g + 1];
  }
  // Only a strictly longer run replaces the best one, so the first of equal runs wins: for
  // 0:0:1:0:0:0:1:1 the run at group 3 wins.
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    const int start = g;
    while (g < 8 && groups[g] == 0) {
      ++g;
    }
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  // A single zero group is still written as 0.
  if (bestLen < 2) {
    bestStart = -1;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out.push_back(':');
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (groups[g] >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

} // namespace vex
