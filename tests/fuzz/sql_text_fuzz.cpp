// SQL text analysis and quoting: the classifiers answer every text, the
// tail stripper only ever cuts a tail, the trimmer settles after one pass,
// and a quoted name or literal stays one token that can never end a
// statement.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/service/quote.h"
#include "backend/service/sql_text.h"
#include "fuzz/fuzz_check.h"

namespace {

using vex::fuzz::Fail;

std::string Undoubled(std::string_view quoted, char q) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    if (quoted[i] == q)
      ++i;
  }
  return out;
}

void CheckQuoted(std::string_view s, const vex::Result<std::string> &quoted, char q,
                 std::string_view stmtBefore) {
  if (s.find('\0') != std::string_view::npos) {
    if (quoted.ok())
      Fail("quoting accepted a NUL byte", s);
    return;
  }
  if (!quoted.ok())
    Fail("quoting refused a text without NUL", s);
  const std::string &t = *quoted;
  if (t.size() < 2 || t.front() != q || t.back() != q)
    Fail("quoted text is not enclosed in its quotes", s);
  if (vex::SkipQuoted(t, 0) != t.size())
    Fail("quoted text ends before its last quote", s);
  if (Undoubled(t, q) != s)
    Fail("quoted text does not give back the original", s);
  // Inside a statement it is one token: nothing after it, no second
  // statement, and the tail stripper keeps it whole. The texts we quote go
  // to DuckDB, where a backslash is a plain byte; MySQL's reading, which the
  // checks also take, makes it an escape, so texts with one are left out.
  if (s.find('\\') != std::string_view::npos)
    return;
  const std::string stmt = std::string(stmtBefore) + t;
  if (vex::hasSeveralStatements(stmt))
    Fail("a quoted text made a second statement", s);
  if (vex::StripTrailingTerminators(stmt) != stmt)
    Fail("a quoted text lost its tail", s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char *>(data), size);
  (void)vex::IsQuery(s);
  (void)vex::IsReadOnly(s);
  (void)vex::IsDDL(s);
  (void)vex::IsTransactionStatement(s);
  (void)vex::DisallowsTransaction(s);
  (void)vex::hasSeveralStatements(s);

  const std::string stripped = vex::StripTrailingTerminators(s);
  if (s.substr(0, stripped.size()) != stripped)
    Fail("StripTrailingTerminators changed more than the tail", s);
  // No idempotence: the cut keeps what any engine reads as code, and a cut
  // text may end in what one engine then reads as a comment ("--" at the end).

  const std::string_view trimmed = vex::TrimSpace(s);
  if (trimmed.data() < s.data() || trimmed.data() + trimmed.size() > s.data() + s.size())
    Fail("TrimSpace left the text", s);
  if (vex::TrimSpace(trimmed) != trimmed)
    Fail("TrimSpace trims again on a second pass", s);

  for (std::size_t i = 0; i < s.size() && i < 64; ++i) {
    if (vex::SkipPast(s, i, ";") > s.size())
      Fail("SkipPast beyond the end", s);
    if ((s[i] == '\'' || s[i] == '"') && vex::SkipQuoted(s, i) > s.size())
      Fail("SkipQuoted beyond the end", s);
  }

  CheckQuoted(s, vex::QuoteIdent(s), '"', "SELECT * FROM ");
  CheckQuoted(s, vex::QuoteLiteral(s), '\'', "SELECT ");
  (void)vex::ValidatePath(s);
  return 0;
}
