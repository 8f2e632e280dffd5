#pragma once

// Numbers to and from text by the rules the host's other tools follow:
// shortest floating-point text laid out in the %g style (1e+06, 0.0001,
// 1.5e-05), and integer and floating-point parsing that takes a leading "+",
// hexadecimal floats and inf/nan words, refuses overflow and lets underflow
// round to zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vex {

// The fewest digits that read back to the same value at the argument's own
// precision; plain notation when the decimal exponent lies from -4 to 5,
// otherwise one digit, the others after a point, "e", a sign and at least two
// exponent digits. Non-finite values are "NaN", "+Inf" and "-Inf".
std::string FloatText(double v);
std::string FloatText(float v);

enum class NumberParseError { None, Syntax, Range };

struct ParsedFloat {
  double value = 0;
  NumberParseError error = NumberParseError::None;
};

// The whole text as a floating-point number of 32 or 64 bits (a 32-bit result
// is returned widened): an optional sign; decimal digits with an optional
// point and "e" exponent, or "0x" hexadecimal digits with an optional point
// and a mandatory "p" binary exponent; or "NaN", and "Inf" or "Infinity" with
// an optional sign, in any case. Rounds to nearest; a value beyond the range
// is a Range error, one too small for the type becomes zero. No blanks and no
// digit separators.
ParsedFloat ParseFloatText(std::string_view s, int bits);

// The whole text as a base-10 signed integer of the given width (8 to 64): an
// optional "+" or "-", then at least one digit; nothing else.
std::optional<std::int64_t> ParseIntText(std::string_view s, int bits);

} // namespace vex
