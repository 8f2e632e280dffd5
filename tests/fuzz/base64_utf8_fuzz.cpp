// Base64, hex and UTF-8: round trips, and the fast UTF-8 check against a
// plain reading of the code-point rules.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/platform/base64.h"
#include "backend/platform/utf8.h"
#include "fuzz/fuzz_check.h"

namespace {

using vex::fuzz::Fail;

// Well-formed UTF-8 by the definition: decode each sequence by its lead
// byte's length, then refuse overlong forms, surrogates and anything above
// U+10FFFF.
bool ReferenceValid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n)
      return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

void CheckUTF8(std::string_view s) {
  const bool valid = vex::IsValidUTF8(s);
  if (valid != ReferenceValid(s))
    Fail("IsValidUTF8 disagrees with the code-point rules");
  const std::string fixed = vex::ToValidUTF8(s);
  if (!vex::IsValidUTF8(fixed))
    Fail("ToValidUTF8 left an ill-formed sequence");
  if (valid && fixed != s)
    Fail("ToValidUTF8 changed well-formed text");

  // Decoding sequence by sequence and encoding again gives the same bytes
  // wherever DecodeUTF8 accepts, and it accepts exactly where the text is
  // well-formed.
  std::string again;
  bool decodedAll = true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = vex::DecodeUTF8(s, i, cp);
    if (n == 0) {
      decodedAll = false;
      ++i;
      continue;
    }
    const std::size_t before = again.size();
    vex::AppendUTF8(again, cp);
    if (again.compare(before, std::string::npos, s.substr(i, n)) != 0)
      Fail("AppendUTF8 does not give back the decoded sequence");
    i += n;
  }
  if (decodedAll != valid)
    Fail("DecodeUTF8 disagrees with IsValidUTF8");
}

void CheckBase64(std::string_view s) {
  const std::string enc = vex::Base64Encode(s);
  auto dec = vex::Base64Decode(enc);
  if (!dec.ok() || std::string_view(reinterpret_cast<const char *>(dec->data()), dec->size()) != s)
    Fail("Base64Decode does not undo Base64Encode");
  if (enc.size() != (s.size() + 2) / 3 * 4)
    Fail("Base64Encode length is not padded to four");

  // Arbitrary text: whatever decodes encodes to text that decodes to the
  // same bytes, and the secret decoder agrees with the plain one.
  auto any = vex::Base64Decode(s);
  auto secret = vex::Base64DecodeSecret(s);
  if (any.ok() != secret.ok())
    Fail("Base64DecodeSecret and Base64Decode disagree");
  if (any.ok()) {
    auto again = vex::Base64Decode(vex::Base64Encode(*any));
    if (!again.ok() || *again != *any)
      Fail("decoded bytes do not survive a second round");
    if (secret->view() !=
        std::string_view(reinterpret_cast<const char *>(any->data()), any->size()))
      Fail("Base64DecodeSecret decodes other bytes");
  } else if (any.error().message().rfind("illegal base64 data at input byte ", 0) != 0) {
    Fail("base64 error text");
  }

  const std::string hex = vex::HexEncode(s);
  auto unhex = vex::HexDecode(hex);
  if (!unhex.ok() ||
      std::string_view(reinterpret_cast<const char *>(unhex->data()), unhex->size()) != s)
    Fail("HexDecode does not undo HexEncode");
  (void)vex::HexDecode(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char *>(data), size);
  CheckUTF8(s);
  CheckBase64(s);
  return 0;
}
