#pragma once

#include <string>
#include <string_view>

namespace vex {

// The value of one hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// The text with A-Z turned to a-z and every other byte left as it is, so
// UTF-8 passes through untouched.
std::string AsciiLower(std::string_view s);

// The text between double quotes the way error messages quote a user's input:
// a backslash before '"' and '\\', control and other invisible characters as
// escapes (\n, \t, \x7f, \u00a0, ...), bytes that are not UTF-8 as \xNN;
// visible characters of any script stay as they are.
std::string QuotedText(std::string_view s);

} // namespace vex
