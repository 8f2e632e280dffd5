/*
 * Builds the key-value records. MakeBlob tags raw bytes as UTF-8 or binary, KeyDisplay escapes a
 * key into readable text, and MakeKeyRef pairs the base64 of a key with that display.
 */
#include "backend/service/kv_records.h"

#include <cstdio>
#include <utility>

#include "backend/platform/base64.h"

namespace vex {


Blob MakeBlob(Bytes data) {
  std::string_view view(reinterpret_cast<const char *>(data.data()), data.size());
  Blob b;
  b.encoding = IsValidUTF8(view) ? kBlobEncodingUTF8 : kBlobEncodingBinary;
  b.data = std::move(data);
  return b;
}

Blob MakeBlob(std::string_view data) { return MakeBlob(Bytes(data.begin(), data.end())); }

std::string KeyDisplay(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  if (IsValidUTF8(key)) {
    for (char c : key) {
      if (c == '\\')
        out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7E) {
      // Four characters of "\xNN" plus the terminator, so byte 0x07 becomes \x07 and nothing is
      // truncated.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

KeyRef MakeKeyRef(std::string_view key) { return {Base64Encode(key), KeyDisplay(key)}; }

} // namespace vex
