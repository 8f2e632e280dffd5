#pragma once

#include <string>
#include <string_view>

namespace vex {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD, for the few
// places where a text string must be well-formed whatever arrived.
std::string ToValidUTF8(std::string_view bytes);

} // namespace vex
