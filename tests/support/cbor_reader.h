#pragma once

// A strict reader of the CBOR our writer produces, for checking encodings by
// their meaning rather than their bytes: definite lengths only, shortest
// heads, text keys, valid UTF-8 text, bignums only where the 64-bit head
// cannot hold the number, and half floats only for NaN and the infinities.
// Anything else is an error naming the offset, so a reader that accepts a
// line proves the line well-formed under the rules the host relies on.

#include <string_view>

#include "backend/platform/result.h"
#include "backend/platform/value.h"

namespace vex::testing {

// Unsigned integers read as Uint, negative ones as Int (or a negative BigInt
// below the int64 range), half floats as Float64, bignums as BigInt.
Result<Value> ReadCbor(std::string_view bytes);

} // namespace vex::testing
