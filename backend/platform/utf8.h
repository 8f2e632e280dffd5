#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vex {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD, for the few
// places where a text string must be well-formed whatever arrived.
std::string ToValidUTF8(std::string_view bytes);

// Decodes one UTF-8 sequence at bytes[i]: its code point in cp and its
// length, or 0 when the bytes there are not well-formed (as IsValidUTF8).
std::size_t DecodeUTF8(std::string_view bytes, std::size_t i, char32_t &cp);

// Appends the UTF-8 encoding of a valid code point.
void AppendUTF8(std::string &out, char32_t cp);

} // namespace vex
