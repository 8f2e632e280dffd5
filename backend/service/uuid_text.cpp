/*
 * Renders 16 raw UUID bytes as 36 characters of lower-case hex with four dashes.
 */
#include "backend/service/uuid_text.h"

namespace vex {

std::string uuidToString(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    // High nibble first, so byte 0xa5 becomes "a5".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

} // namespace vex
