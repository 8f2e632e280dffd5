#pragma once

#include <string>
#include <string_view>

namespace vex {

// The value of one hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// The text with A-Z turned to a-z and every other byte left as it is, so
// UTF-8 passes through untouched.
std::string AsciiLower(std::string_view s);

// A text between double quotes for a message, with the quote, the backslash
// and unprintable characters escaped (bytes that are not UTF-8 as \xNN), so
// that a text holding a NUL or a line break still reads as one line.
std::string QuoteForMessage(std::string_view s);

} // namespace vex
