/*
 * Hex writes each byte as two lower-case digits, high nibble first, so byte 0xA5 gives "a5".
 */
#include "support/cbor_testing.h"

namespace vex::testing {

std::string Hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

} // namespace vex::testing
