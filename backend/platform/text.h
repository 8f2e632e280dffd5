#pragma once

#include <string>
#include <string_view>

namespace vex {

// The value of one hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// The text with A-Z turned to a-z and every other byte left as it is, so
// UTF-8 passes through untouched.
std::string AsciiLower(std::string_view s);

// The text in double quotes as a %q verb writes it: a backslash before each
// double quote and backslash, \a \b \f \n \r \t \v for those controls, \xhh
// for other ASCII controls, DEL and bytes that are not valid UTF-8, \uhhhh or
// \Uhhhhhhhh for code points that do not print (other controls, format
// characters, separators other than the space, private use,
// noncharacters); everything else as it is.
std::string QuotedText(std::string_view s);

} // namespace vex
