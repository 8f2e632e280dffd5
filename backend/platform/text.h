#pragma once

#include <string>
#include <string_view>

namespace vex {

// The value of one hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// The text with A-Z turned to a-z and every other byte left as it is, so
// UTF-8 passes through untouched.
std::string AsciiLower(std::string_view s);

} // namespace vex
