#include "backend/service/kv_records.h"

#include <cstdio>
#include <utility>

#include "backend/platform/base64.h"

namespace vex {

bool IsValidUTF8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = 0;
    // The bounds of the second byte rule out overlong forms, surrogates and
    // code points above U+10FFFF in one place.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0)
        lo = 0xA0;
      if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0)
        lo = 0x90;
      if (c == 0xF4)
        hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n)
      return false;
    if (p[1] < lo || p[1] > hi)
      return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF)
        return false;
    }
    p += n + 1;
  }
  return true;
}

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
