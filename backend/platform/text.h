#pragma once

#include <string>
#include <string_view>

namespace vex {

// The value of one hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// The text with A-Z turned to a-z (AsciiUpper: a-z to A-Z) and every other
// byte left as it is, so UTF-8 passes through untouched and the locale never
// matters: keywords, type names and header names are ASCII.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Equal, or s starts with prefix, with A-Z and a-z taken as the same.
bool AsciiEqualFold(std::string_view a, std::string_view b);
bool AsciiHasPrefixFold(std::string_view s, std::string_view prefix);

// The text between double quotes the way error messages quote a user's input:
// a backslash before '"' and '\\', control and other invisible characters as
// escapes (\n, \t, \x7f, \u00a0, ...), bytes that are not UTF-8 as \xNN;
// visible characters of any script stay as they are.
std::string QuotedText(std::string_view s);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimAsciiSpace(std::string_view s);

// The text without the characters at either end for which trimmed holds, for
// the texts whose blanks are a set of their own.
template <class Pred> std::string_view TrimWhere(std::string_view s, Pred trimmed) {
  while (!s.empty() && trimmed(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && trimmed(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

} // namespace vex
