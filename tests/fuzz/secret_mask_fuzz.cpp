// Secret masking: any text is masked without a fault, a text changes only
// when a secret was masked, and a secret planted after a password keyword in
// code never survives, whatever literals, names and comments stand before it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/service/secret_mask.h"
#include "fuzz/fuzz_check.h"

namespace {

using vex::fuzz::Fail;

// Copies s with every byte that appears in banned dropped, so a token body can never hold the
// characters that would close, escape or open something inside its token.
std::string Without(std::string s, std::string_view banned) {
  std::string out;
  for (char c : s)
    if (banned.find(c) == std::string_view::npos)
      out.push_back(c);
  return out;
}

// Writes each q twice, so inside a q-quoted token it reads as a literal quote and not as the end:
// "a'b" with q '\'' becomes "a''b".
std::string Doubled(std::string_view s, char q) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == q)
      out.push_back(q);
  }
  return out;
}

// One complete token: whatever it holds, the scanner is back in code after
// it. Backslashes stay out of quoted tokens, which MySQL reads as escapes and
// PostgreSQL does not.
std::string Token(FuzzedDataProvider &in) {
  // Picks one of eleven token shapes; 10 falls to the default case, a single punctuation byte.
  const int kind = in.ConsumeIntegralInRange<int>(0, 10);
  std::string body = in.ConsumeRandomLengthString(24);
  switch (kind) {
  case 0:
    // A bare word padded with spaces, with every quote, comment opener, dollar, separator and
    // backslash removed so it can only ever read as a name or keyword.
    return " " + Without(body, " \t\r\n'\"`$-/;(),=\\*") + " ";
  case 1:
    return "'" + Doubled(Without(body, "\\"), '\'') + "'";
  case 2:
    return "\"" + Doubled(Without(body, "\\"), '"') + "\"";
  case 3:
    // Newlines are dropped from the body so the line comment ends exactly at the appended "\n".
    return "-- " + Without(body, "\r\n") + "\n";
  case 4: {
    std::string b = Without(body, "*/");
    return "/* " + b + " */";
  }
  case 5:
    // With no '$' left in the body, the closing "$$" is the first one after the opener.
    return "$$" + Without(body, "$") + "$$";
  case 6:
    return "`" + Without(body, "`") + "`";
  case 7:
    return "E'" + Doubled(Without(body, "\\"), '\'') + "'";
  case 8:
    return "U&'" + Doubled(Without(body, "\\"), '\'') + "'";
  case 9:
    // Strings joined across a line break, as PostgreSQL reads them.
    return "'" + Doubled(Without(body, "\\"), '\'') + "'\n'x'";
  default:
    // The nine-byte list is indexed by body length modulo 9, so any length picks a valid byte.
    return std::string(1, ",;()=+. \n"[body.size() % 9]);
  }
}

void CheckPlanted(FuzzedDataProvider &in) {
  std::string prefix;
  const int n = in.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < n; ++i)
    prefix += Token(in);
  const std::string secret =
      "hunter" + Without(in.ConsumeRandomLengthString(12), "'\"\\$\r\n\t\v\f @/*") + "Q9x";
  // A prefix that already holds "hunter" could hold a copy of the secret the masker has no reason
  // to touch, so such inputs are skipped.
  if (prefix.find("hunter") != std::string::npos)
    return;
  // Each row is the text before and after the secret: password and IDENTIFIED forms, dollar
  // quotes, joined and escaped literals, MySQL executable comments and connection strings.
  static constexpr std::string_view kForms[][2] = {
      {" ALTER USER bob PASSWORD '", "'"},
      {" CREATE USER bob IDENTIFIED BY '", "'"},
      {" ALTER ROLE bob WITH PASSWORD $$", "$$"},
      {" CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET '", "')"},
      {" SET PASSWORD = '", "'"},
      {" ALTER ROLE bob PASSWORD 'head'\n'", "'"},
      {" ALTER ROLE bob PASSWORD 'head' -- c\n  '", "'"},
      {" ALTER ROLE bob PASSWORD U&'", "'"},
      {" ALTER ROLE bob PASSWORD E'", "'"},
      {" ALTER ROLE bob PASSWORD\f$t$", "$t$"},
      {" CREATE USER bob IDENTIFIED BY\v'", "'"},
      {" CREATE USER bob IDENTIFIED BY /*!'", "'*/"},
      {" CREATE USER bob IDENTIFIED BY /*M!100000 '", "' */"},
      {" CREATE USER bob IDENTIFIED VIA ed25519 USING '", "'"},
      {" CREATE USER bob IDENTIFIED VIA a USING 'h' OR mysql_native_password USING '", "'"},
      {" CREATE USER bob IDENTIFIED WITH mysql_native_password AS '", "'"},
      {" CREATE USER bob IDENTIFIED BY PASSWORD '", "'"},
      {" CREATE SUBSCRIPTION s CONNECTION 'host=h password=", " dbname=d' PUBLICATION p"},
      {" SELECT dblink_connect('c', 'dbname=d password=", "')"},
      {" SELECT dblink_connect('postgresql://u:", "@h/d')"},
      {" CREATE USER MAPPING FOR r SERVER s OPTIONS (user 'u', password '", "')"},
  };
  const auto &form = kForms[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kForms) - 1)];
  // The ";" ends whatever statement the prefix built, so the form starts a fresh statement.
  const std::string text = prefix + ";" + std::string(form[0]) + secret + std::string(form[1]);
  const auto masked = vex::redactSecrets(text);
  if (masked.text.find(secret) != std::string::npos)
    Fail("planted secret survived masking", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char *>(data), size);
  const auto once = vex::redactSecrets(raw);
  // Unmasked text must come back byte for byte.
  if (!once.redacted && once.text != raw)
    Fail("text changed although nothing was masked", raw);
  if (once.redacted && once.text.find("'***REDACTED***'") == std::string::npos)
    Fail("masked without the redaction mark", raw);

  // A second provider reads the same bytes from the start, so the planted check draws its choices
  // from the whole input as well.
  FuzzedDataProvider in(data, size);
  CheckPlanted(in);
  return 0;
}
