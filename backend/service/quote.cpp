#include "backend/service/quote.h"

namespace vex {
namespace {

// A NUL would end the text early for a C API, leaving the closing quote behind,
// so it is refused rather than quoted.
Result<std::string> quoteWith(std::string_view text, char quote, const char *nulError) {
  if (text.find('\0') != std::string_view::npos) {
    return Error(nulError);
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) {
      out.push_back(quote);
    }
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

} // namespace

Result<std::string> QuoteIdent(std::string_view text) {
  return quoteWith(text, '"', "identifier contains NUL byte");
}

Result<std::string> QuoteLiteral(std::string_view text) {
  return quoteWith(text, '\'', "literal contains NUL byte");
}

Status ValidatePath(std::string_view path) {
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Error("path contains invalid characters");
  }
  return OkStatus();
}

} // namespace vex
