#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
#include "backend/platform/value.h"

namespace vex {

// Standard alphabet, padded, no line breaks.
std::string Base64Encode(std::string_view data);
std::string Base64Encode(const Bytes &data);
// Appends the encoding of data to out.
void AppendBase64(std::string &out, std::string_view data);
// Strict: padding required, no white space; the error names the bad byte:
// "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);
// The same, decoding straight into wiped memory so no copy of a password is
// left behind.
Result<SecretBytes> Base64DecodeSecret(std::string_view text);

std::string HexEncode(std::string_view data); // lower case
std::string HexEncode(const Bytes &data);
// Either case; fails on an odd length or a non-hex digit.
Result<Bytes> HexDecode(std::string_view text);

} // namespace vex
