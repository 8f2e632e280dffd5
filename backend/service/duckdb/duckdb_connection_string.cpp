// The connection string of a DuckDB pool: the database file, then settings.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/text.h"
#include "backend/service/duckdb/duckdb_driver.h"

namespace vex {
namespace {

// Query-string decoding: "+" is a blank and %XX a byte.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // "i + 2 < s.size()" requires both hex digits to be present. A trailing "%4" therefore gives
      // -1 and an error, while "%41" gives hi 4 and lo 1.
      const int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error(fmt::format("invalid escape in DuckDB connection string: {}", s));
      }
      // For example, 4 * 16 + 1 = 65, which is 'A'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits just consumed; the loop's ++i then moves past the second one.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace

Result<DuckDBOptions> ParseDuckDBConnectionString(std::string_view text) {
  DuckDBOptions opts;
  // Only the first '?' splits the text. For example, "a.db?threads=4&x" gives the path "a.db" and
  // the settings (threads, 4) and (x, "").
  const auto q = text.find('?');
  opts.path = std::string(text.substr(0, q));
  if (q == std::string_view::npos) {
    return opts;
  }
  std::string_view rest = text.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pieces, which come from "&&" or a trailing "&", are skipped.
    if (piece.empty()) {
      continue;
    }
    const auto eq = piece.find('=');
    auto key = Unescape(piece.substr(0, eq));
    if (!key.ok()) {
      return key.error();
    }
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value.ok()) {
      return value.error();
    }
    // The key is checked after decoding, so "=4" is rejected.
    if (key->empty()) {
      return Error(fmt::format("invalid setting in DuckDB connection string: {}", piece));
    }
    // Settings keep their order, and a repeated key is kept as another entry.
    opts.settings.emplace_back(std::move(*key), std::move(*value));
  }
  return opts;
}

} // namespace vex
