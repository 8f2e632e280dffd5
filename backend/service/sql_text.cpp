#include "backend/service/sql_text.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>

namespace vex {
namespace {

// Every scanner below moves strictly forward and never rescans what it passed:
// these functions run on every request, over statements that may be large.

constexpr std::size_t npos = std::string_view::npos;

// White space as a byte: the Latin-1 white-space characters. 0x85 and 0xA0
// are single bytes here, not the UTF-8 characters U+0085 and U+00A0.
bool isSpaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 ||
         c == 0xA0;
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isTagByte(unsigned char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

unsigned char at(std::string_view s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

bool startsLineComment(std::string_view s, std::size_t i) {
  return at(s, i) == '-' && at(s, i + 1) == '-';
}

bool startsBlockComment(std::string_view s, std::size_t i) {
  return at(s, i) == '/' && at(s, i + 1) == '*';
}

// A line comment ends before its line feed, which is white space of its own.
std::size_t skipLineComment(std::string_view s, std::size_t i) {
  std::size_t p = s.find('\n', i + 2);
  return p == npos ? s.size() : p;
}

// Block comments do not nest: the first "*/" closes.
std::size_t skipBlockComment(std::string_view s, std::size_t i) { return SkipPast(s, i + 2, "*/"); }

std::size_t skipWSAndComments(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (isSpaceByte(at(s, i))) {
      ++i;
    } else if (startsLineComment(s, i)) {
      i = skipLineComment(s, i);
    } else if (startsBlockComment(s, i)) {
      i = skipBlockComment(s, i);
    } else {
      break;
    }
  }
  return i;
}

// "$tag$ ... $tag$" with a tag of letters, digits and "_" (possibly empty).
// Gives the position after the closing delimiter (the end of the text when it
// never comes), or nothing when the "$" at i opens no delimiter.
std::optional<std::size_t> trySkipDollarQuoted(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && isTagByte(at(s, j))) {
    ++j;
  }
  if (at(s, j) != '$') {
    return std::nullopt;
  }
  return SkipPast(s, j + 1, s.substr(i, j + 1 - i));
}

// Everything from a "(" at i through its matching ")"; unbalanced, the end.
std::size_t skipParenGroup(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    unsigned char c = at(s, i);
    if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      ++i;
      if (--depth == 0) {
        return i;
      }
    } else if (c == '\'' || c == '"') {
      i = SkipQuoted(s, i);
    } else if (c == '$') {
      auto e = trySkipDollarQuoted(s, i);
      i = e ? *e : i + 1;
    } else if (startsLineComment(s, i)) {
      i = skipLineComment(s, i);
    } else if (startsBlockComment(s, i)) {
      i = skipBlockComment(s, i);
    } else {
      ++i;
    }
  }
  return s.size();
}

std::size_t letterRunEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && isLetter(at(s, i))) {
    ++i;
  }
  return i;
}

struct Keyword {
  std::string_view word; // empty when no letter follows the white space
  std::size_t end;
};

Keyword readKeyword(std::string_view s, std::size_t i) {
  i = skipWSAndComments(s, i);
  std::size_t e = letterRunEnd(s, i);
  return {s.substr(i, e - i), e};
}

// word holds letters only; upper is an upper-case literal.
bool keywordIs(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) {
    return false;
  }
  for (std::size_t k = 0; k < word.size(); ++k) {
    if ((word[k] & ~0x20) != upper[k]) {
      return false;
    }
  }
  return true;
}

bool keywordIn(std::string_view word, std::initializer_list<std::string_view> upper) {
  for (std::string_view u : upper) {
    if (keywordIs(word, u)) {
      return true;
    }
  }
  return false;
}

bool hasNextKeyword(std::string_view s, std::size_t i, std::string_view upper) {
  return keywordIs(readKeyword(s, i).word, upper);
}

// Statements told apart by their first two keywords: whether the keyword
// after k, the first, is the one paired with it; none when k opens no pair.
struct KeywordPair {
  std::string_view first;
  std::string_view next;
};
std::optional<bool> byNextKeyword(std::string_view s, const Keyword &k,
                                  std::initializer_list<KeywordPair> pairs) {
  for (const KeywordPair &p : pairs) {
    if (keywordIs(k.word, p.first)) {
      return hasNextKeyword(s, k.end, p.next);
    }
  }
  return std::nullopt;
}

// Whether any keyword from i satisfies match, up to the end of the text or,
// with toSemicolon, the next ";". Comments, single quoted and dollar-quoted
// strings are skipped; double-quoted identifiers are not, so a column named
// "returning_id" counts.
template <class Match>
bool anyKeywordUntil(std::string_view s, std::size_t i, bool toSemicolon, Match match) {
  while (true) {
    i = skipWSAndComments(s, i);
    if (i >= s.size() || (toSemicolon && s[i] == ';')) {
      return false;
    }
    unsigned char c = at(s, i);
    if (c == '\'') {
      i = SkipQuoted(s, i);
    } else if (c == '$') {
      auto e = trySkipDollarQuoted(s, i);
      i = e ? *e : i + 1;
    } else if (isLetter(c)) {
      std::size_t e = letterRunEnd(s, i);
      if (match(s.substr(i, e - i))) {
        return true;
      }
      i = e;
    } else {
      ++i;
    }
  }
}

bool hasReturning(std::string_view s, std::size_t i) {
  return anyKeywordUntil(s, i, false, [](std::string_view w) { return keywordIs(w, "RETURNING"); });
}

bool containsKeyword(std::string_view s, std::size_t i,
                     std::initializer_list<std::string_view> upper) {
  return anyKeywordUntil(s, i, false, [upper](std::string_view w) { return keywordIn(w, upper); });
}

// Whether the keyword occurs before the next ";".
bool hasKeywordAfter(std::string_view s, std::size_t i, std::string_view upper) {
  return anyKeywordUntil(s, i, true, [upper](std::string_view w) { return keywordIs(w, upper); });
}

// From i up to the body "(" of the current common table expression: past its
// name, its column list and "AS", then past NOT and MATERIALIZED. The end of
// the text when no AS comes.
std::size_t skipToCTEBody(std::string_view s, std::size_t i) {
  while (true) {
    i = skipWSAndComments(s, i);
    if (i >= s.size()) {
      return s.size();
    }
    unsigned char c = at(s, i);
    if (c == '\'' || c == '"') {
      i = SkipQuoted(s, i);
    } else if (c == '$') {
      auto e = trySkipDollarQuoted(s, i);
      i = e ? *e : i + 1;
    } else if (c == '(') {
      i = skipParenGroup(s, i);
    } else if (isLetter(c)) {
      std::size_t e = letterRunEnd(s, i);
      if (keywordIs(s.substr(i, e - i), "AS")) {
        std::size_t p = e;
        while (true) {
          Keyword k = readKeyword(s, p);
          if (!keywordIn(k.word, {"NOT", "MATERIALIZED"})) {
            break;
          }
          p = k.end;
        }
        return skipWSAndComments(s, p);
      }
      i = e;
    } else {
      ++i;
    }
  }
}

// From just after WITH to the start of the main statement; the end of the text
// when the main statement is missing or the list cannot be followed.
std::size_t skipCTEList(std::string_view s, std::size_t i) {
  Keyword k = readKeyword(s, i);
  if (keywordIs(k.word, "RECURSIVE")) {
    i = k.end;
  }
  while (true) {
    std::size_t body = skipToCTEBody(s, i);
    if (body >= s.size() || s[body] != '(') {
      return s.size();
    }
    std::size_t j = skipWSAndComments(s, skipParenGroup(s, body));
    if (j >= s.size()) {
      return s.size();
    }
    if (s[j] != ',') {
      return j;
    }
    i = j + 1;
  }
}

// Leading comments whose extent differs between engines, or that an engine
// executes, so that what this scan skips as comment may be a statement to the
// server: a line comment holding a carriage return that no line feed follows
// (an engine that ends the comment there runs the rest of the line), MySQL's
// executable comments "/*!" and "/*M!", and a block comment holding "/*"
// (nested on PostgreSQL, not elsewhere).
bool hasAmbiguousLeadingComment(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (isSpaceByte(at(s, i))) {
      ++i;
    } else if (startsLineComment(s, i)) {
      std::size_t e = skipLineComment(s, i);
      // Only the comment's own bytes are searched: a search running on past
      // it would rescan the text once per leading comment.
      std::string_view body = s.substr(i + 2, e - (i + 2));
      for (std::size_t k = body.find('\r'); k != npos; k = body.find('\r', k + 1)) {
        if (at(s, i + 2 + k + 1) != '\n') {
          return true;
        }
      }
      i = e;
    } else if (startsBlockComment(s, i)) {
      if (at(s, i + 2) == '!' || (at(s, i + 2) == 'M' && at(s, i + 3) == '!')) {
        return true;
      }
      std::size_t e = skipBlockComment(s, i);
      if (s.substr(i + 2, e - (i + 2)).find("/*") != npos) {
        return true;
      }
      i = e;
    } else {
      return false;
    }
  }
  return false;
}

// The length of the Unicode white-space character that starts at i (0 when
// none starts there).
std::size_t spaceAt(std::string_view s, std::size_t i) {
  unsigned char c = at(s, i);
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') {
    return 1;
  }
  unsigned char c1 = at(s, i + 1);
  unsigned char c2 = at(s, i + 2);
  if (c == 0xC2) {
    return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  }
  bool three = (c == 0xE1 && c1 == 0x9A && c2 == 0x80) ||                 // U+1680
               (c == 0xE2 && c1 == 0x80 && c2 >= 0x80 && c2 <= 0x8A) ||   // U+2000..U+200A
               (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) || // U+2028, U+2029
               (c == 0xE2 && c1 == 0x80 && c2 == 0xAF) ||                 // U+202F
               (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) ||                 // U+205F
               (c == 0xE3 && c1 == 0x80 && c2 == 0x80);                   // U+3000
  return three ? 3 : 0;
}

// The length of the Unicode white-space character that ends just before end.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  if (end >= 1 && spaceAt(s, end - 1) == 1) {
    return 1;
  }
  if (end >= 2 && spaceAt(s, end - 2) == 2) {
    return 2;
  }
  if (end >= 3 && spaceAt(s, end - 3) == 3) {
    return 3;
  }
  return 0;
}

} // namespace

std::size_t SkipPast(std::string_view s, std::size_t i, std::string_view token) {
  std::size_t p = s.find(token, i);
  return p == npos ? s.size() : p + token.size();
}

std::optional<std::size_t> ClosingQuote(std::string_view s, std::size_t i, bool backslashEscapes) {
  const char q = s[i];
  // Without escapes only the quote stops the scan, which a find passes over
  // fastest.
  auto nextStop = [&](std::size_t j) {
    if (!backslashEscapes) {
      return s.find(q, j);
    }
    for (; j < s.size(); ++j) {
      if (s[j] == q || s[j] == '\\') {
        return j;
      }
    }
    return npos;
  };
  std::size_t j = i + 1;
  while (true) {
    const std::size_t p = nextStop(j);
    if (p == npos) {
      return std::nullopt;
    }
    if (backslashEscapes && s[p] == '\\') {
      j = p + 2;
    } else if (at(s, p + 1) != static_cast<unsigned char>(q)) {
      return p;
    } else {
      j = p + 2;
    }
  }
}

std::size_t SkipQuoted(std::string_view s, std::size_t i, bool backslashEscapes) {
  const auto close = ClosingQuote(s, i, backslashEscapes);
  return close ? *close + 1 : s.size();
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t b = 0;
  while (std::size_t n = spaceAt(text, b)) {
    b += n;
  }
  std::size_t e = text.size();
  while (e > b) {
    std::size_t n = spaceBefore(text, e);
    if (n == 0 || e - n < b) {
      break;
    }
    e -= n;
  }
  return text.substr(b, e - b);
}

bool IsQuery(std::string_view sql) {
  std::string_view s = TrimSpace(sql);
  Keyword k = readKeyword(s, 0);
  if (keywordIn(k.word, {"DO", "SET", "COPY", "DROP", "ALTER", "GRANT", "CREATE", "REVOKE",
                         "VACUUM", "ANALYZE", "TRUNCATE"})) {
    return false;
  }
  if (keywordIn(k.word, {"INSERT", "UPDATE", "DELETE"})) {
    return hasReturning(s, k.end);
  }
  if (keywordIs(k.word, "WITH")) {
    std::size_t main = skipCTEList(s, k.end);
    if (keywordIn(readKeyword(s, main).word, {"INSERT", "UPDATE", "DELETE"})) {
      return hasReturning(s, main);
    }
  }
  return true;
}

bool IsReadOnly(std::string_view sql) {
  std::string_view s = TrimSpace(sql);
  if (hasAmbiguousLeadingComment(s)) {
    return false;
  }
  Keyword k = readKeyword(s, 0);
  if (keywordIn(k.word, {"DESC", "DESCRIBE", "SHOW", "TABLE", "SELECT", "VALUES", "EXPLAIN",
                         "SUMMARIZE"})) {
    return true;
  }
  if (keywordIs(k.word, "WITH")) {
    return !containsKeyword(s, k.end, {"INSERT", "UPDATE", "DELETE", "MERGE"});
  }
  return false;
}

bool IsDDL(std::string_view sql) {
  return keywordIn(readKeyword(TrimSpace(sql), 0).word,
                   {"DROP", "ALTER", "CREATE", "COMMENT", "TRUNCATE"});
}

bool IsTransactionStatement(std::string_view sql) {
  std::string_view s = TrimSpace(sql);
  Keyword k = readKeyword(s, 0);
  if (keywordIn(k.word, {"BEGIN", "COMMIT", "SAVEPOINT"})) {
    return true;
  }
  if (auto decided = byNextKeyword(s, k, {{"START", "TRANSACTION"}, {"RELEASE", "SAVEPOINT"}})) {
    return *decided;
  }
  if (keywordIs(k.word, "ROLLBACK")) {
    Keyword next = readKeyword(s, k.end);
    return !keywordIs(next.word, "TO") || hasNextKeyword(s, next.end, "SAVEPOINT");
  }
  return false;
}

bool DisallowsTransaction(std::string_view sql) {
  std::string_view s = TrimSpace(sql);
  std::size_t start = 0;
  while (true) {
    Keyword k = readKeyword(s, start);
    if (keywordIn(k.word, {"VACUUM", "CLUSTER", "CHECKPOINT"})) {
      return true;
    }
    if (auto decided =
            byNextKeyword(s, k, {{"DROP", "DATABASE"}, {"ALTER", "SYSTEM"}, {"DISCARD", "ALL"}})) {
      return *decided;
    }
    if (keywordIs(k.word, "CREATE")) {
      Keyword next = readKeyword(s, k.end);
      if (keywordIs(next.word, "DATABASE")) {
        return true;
      }
      if (keywordIs(next.word, "UNIQUE")) {
        next = readKeyword(s, next.end);
      }
      return keywordIs(next.word, "INDEX") && hasKeywordAfter(s, next.end, "CONCURRENTLY");
    }
    if (keywordIs(k.word, "REFRESH")) {
      Keyword m = readKeyword(s, k.end);
      if (!keywordIs(m.word, "MATERIALIZED")) {
        return false;
      }
      Keyword v = readKeyword(s, m.end);
      return keywordIs(v.word, "VIEW") && hasKeywordAfter(s, v.end, "CONCURRENTLY");
    }
    if (keywordIs(k.word, "REINDEX")) {
      return hasKeywordAfter(s, k.end, "CONCURRENTLY");
    }
    if (keywordIs(k.word, "WITH")) {
      // The main statement after the list decides; skipCTEList always moves
      // forward, so a chain of WITH clauses ends.
      start = skipCTEList(s, k.end);
      continue;
    }
    return false;
  }
}

namespace {

bool isNameByte(unsigned char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}

bool isDollarTagStart(unsigned char c) { return isLetter(c) || c == '_' || c >= 0x80; }

// The string or name opened by the quote at open, through its closing quote;
// a doubled quote stands for one, and with escapes a backslash keeps the next
// byte inside. Unterminated, it runs to the end of s.
SqlToken quotedToken(std::string_view s, std::size_t start, std::size_t open, bool escapes,
                     SqlToken::Kind kind) {
  if (const auto close = ClosingQuote(s, open, escapes)) {
    return {kind, start, *close + 1, open + 1, *close};
  }
  return {kind, start, s.size(), open + 1, s.size()};
}

} // namespace

std::optional<SqlToken> sqlTokenAt(std::string_view s, std::size_t i, const SqlLexis &lx,
                                   bool afterToken) {
  using K = SqlToken::Kind;
  const unsigned char c = at(s, i);
  const bool afterName = !afterToken && i > 0 && isNameByte(static_cast<unsigned char>(s[i - 1]));
  switch (c) {
  case '\'':
    return quotedToken(s, i, i, lx.backslashEscapes, K::kString);
  case '"':
    return quotedToken(s, i, i, lx.backslashEscapes,
                       lx.backslashEscapes ? K::kString : K::kIdentifier);
  case '`':
    return quotedToken(s, i, i, false, K::kIdentifier);
  case 'E':
  case 'e':
    if (lx.escapeStrings && !afterName && at(s, i + 1) == '\'') {
      return quotedToken(s, i, i + 1, true, K::kString);
    }
    return std::nullopt;
  case '$': {
    if (!lx.dollarQuotes || afterName) {
      return std::nullopt;
    }
    std::size_t j = i + 1;
    if (j < s.size() && isDollarTagStart(at(s, j))) {
      while (j < s.size() && isNameByte(at(s, j)) && s[j] != '$') {
        ++j;
      }
    }
    if (at(s, j) != '$') {
      return std::nullopt;
    }
    const std::string_view tag = s.substr(i, j + 1 - i);
    const std::size_t close = s.find(tag, j + 1);
    if (close == npos) {
      return SqlToken{K::kDollar, i, s.size(), j + 1, s.size()};
    }
    return SqlToken{K::kDollar, i, close + tag.size(), j + 1, close};
  }
  case '[': {
    if (lx.brackets == SqlLexis::Brackets::kIdentifier) {
      const std::size_t close = s.find(']', i + 1);
      return close == npos ? SqlToken{K::kIdentifier, i, s.size(), i + 1, s.size()}
                           : SqlToken{K::kIdentifier, i, close + 1, i + 1, close};
    }
    if (lx.brackets != SqlLexis::Brackets::kGroup) {
      return std::nullopt;
    }
    int depth = 0;
    std::size_t j = i;
    std::size_t tokenEnd = npos;
    while (j < s.size()) {
      if (s[j] == '[') {
        ++depth;
        ++j;
      } else if (s[j] == ']') {
        ++j;
        if (--depth == 0) {
          return SqlToken{K::kBrackets, i, j, i + 1, j - 1};
        }
      } else if (auto t = sqlTokenAt(s, j, lx, j == tokenEnd); t && t->kind != K::kBrackets) {
        j = tokenEnd = t->end;
      } else {
        ++j;
      }
    }
    return SqlToken{K::kBrackets, i, s.size(), i + 1, s.size()};
  }
  case '-': {
    if (at(s, i + 1) != '-') {
      return std::nullopt;
    }
    if (lx.dashCommentNeedsSpace && i + 2 < s.size() && at(s, i + 2) > ' ') {
      return std::nullopt;
    }
    const std::size_t end = s.find_first_of(lx.lineCommentEndsAtCR ? "\n\r" : "\n", i + 2);
    const std::size_t e = end == npos ? s.size() : end;
    return SqlToken{K::kLineComment, i, e, i + 2, e};
  }
  case '#': {
    if (!lx.hashComments) {
      return std::nullopt;
    }
    const std::size_t end = s.find('\n', i + 1);
    const std::size_t e = end == npos ? s.size() : end;
    return SqlToken{K::kLineComment, i, e, i + 1, e};
  }
  case '/': {
    if (at(s, i + 1) != '*') {
      return std::nullopt;
    }
    if (!lx.nestedBlockComments) {
      const std::size_t close = s.find("*/", i + 2);
      return close == npos ? SqlToken{K::kBlockComment, i, s.size(), i + 2, s.size()}
                           : SqlToken{K::kBlockComment, i, close + 2, i + 2, close};
    }
    int depth = 1;
    std::size_t j = i + 2;
    while (j + 1 < s.size()) {
      if (s[j] == '/' && s[j + 1] == '*') {
        ++depth;
        j += 2;
      } else if (s[j] == '*' && s[j + 1] == '/') {
        j += 2;
        if (--depth == 0) {
          return SqlToken{K::kBlockComment, i, j, i + 2, j - 2};
        }
      } else {
        ++j;
      }
    }
    return SqlToken{K::kBlockComment, i, s.size(), i + 2, s.size()};
  }
  default:
    return std::nullopt;
  }
}

namespace {

bool isComment(const SqlToken &t) {
  return t.kind == SqlToken::Kind::kLineComment || t.kind == SqlToken::Kind::kBlockComment;
}

// The end of a run of name bytes that holds no token opener and no start of
// a multi-byte white-space character.
std::size_t nameRunEnd(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const unsigned char c = at(s, i);
    if (!isNameByte(c) || c == '$' || (c >= 0xC2 && c <= 0xE3)) {
      break;
    }
    ++i;
  }
  return i;
}

bool severalStatements(std::string_view s, const SqlLexis &lx) {
  bool sawSemicolon = false;
  std::size_t i = 0;
  std::size_t tokenEnd = npos;
  while (i < s.size()) {
    const unsigned char c = at(s, i);
    if (auto t = sqlTokenAt(s, i, lx, i == tokenEnd)) {
      if (!isComment(*t) && sawSemicolon) {
        return true;
      }
      i = tokenEnd = t->end;
    } else if (c == ';') {
      sawSemicolon = true;
      ++i;
    } else if (isSpaceByte(c)) {
      ++i;
    } else if (sawSemicolon) {
      return true;
    } else {
      const std::size_t e = nameRunEnd(s, i);
      i = e > i ? e : i + 1;
    }
  }
  return false;
}

// The end of the last part of the statement that is no terminator, comment or
// white space. White space here means whole UTF-8 white-space characters, not
// the Latin-1 bytes of the classifiers: the last byte of "à" (0xC3 0xA0) must
// not be taken for a blank and cut off.
std::size_t statementEnd(std::string_view s, const SqlLexis &lx) {
  std::size_t keep = 0;
  std::size_t i = 0;
  std::size_t tokenEnd = npos;
  while (i < s.size()) {
    if (std::size_t n = spaceAt(s, i)) {
      i += n;
    } else if (auto t = sqlTokenAt(s, i, lx, i == tokenEnd)) {
      i = tokenEnd = t->end;
      if (!isComment(*t)) {
        keep = i;
      }
    } else if (s[i] == ';') {
      ++i;
    } else {
      const std::size_t e = nameRunEnd(s, i);
      i = e > i ? e : i + 1;
      keep = i;
    }
  }
  return keep;
}

} // namespace

bool hasSeveralStatements(std::string_view sql) {
  for (const SqlLexis &lx : kSqlLexes) {
    if (severalStatements(sql, lx)) {
      return true;
    }
  }
  return false;
}

std::string StripTrailingTerminators(std::string_view sql) {
  // What any engine reads as part of the statement stays.
  std::size_t keep = 0;
  for (const SqlLexis &lx : kSqlLexes) {
    keep = std::max(keep, statementEnd(sql, lx));
  }
  return std::string(sql.substr(0, keep));
}

} // namespace vex
