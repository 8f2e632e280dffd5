/*
 * Scans raw CQL text byte by byte and steps over opaque regions (quoted strings and identifiers,
 * $$ blocks, comments), so that semicolons, keywords and bind markers inside them are never seen.
 * cqlOpaqueEnd hands each region to its own end finder, and cqlSkipTrivia skips white space and
 * comments; both return -1 on an unclosed or unreadable region, and every caller turns that into
 * its cautious answer. classifyCQL and IsCQLReadOnly read only the leading words, and
 * cqlSelectLimit counts bind markers on its way to LIMIT so that cqlLimitAfter can give the
 * argument index.
 */
#include "backend/service/cassandra/cql_classify.h"

#include <charconv>

namespace vex {

namespace {

// False for any position outside the text, so callers can probe p + 1 without checking the length
// first.
bool at(std::string_view s, CQLPos p, char c) {
  return p >= 0 && static_cast<std::size_t>(p) < s.size() && s[p] == c;
}

// Empty when no word character is at p, and the keyword tests then reject it.
std::string_view wordAt(std::string_view s, CQLPos p) {
  return s.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(cqlWordAt(s, p) - p));
}

} // namespace

// Precondition: s[p] is the opening quote, and the same character closes it. Trace for 'it''s':
// the quote at 3 is doubled, so the search resumes at 5, finds the close at 6 and returns 7.
CQLPos cqlQuotedEnd(std::string_view s, CQLPos p) {
  const char q = s[p];
  std::size_t i = static_cast<std::size_t>(p) + 1;
  for (;;) {
    const std::size_t j = s.find(q, i);
    if (j == std::string_view::npos) {
      return -1;
    }
    if (j + 1 < s.size() && s[j + 1] == q) {
      i = j + 2;
      continue;
    }
    return static_cast<CQLPos>(j + 1);
  }
}

// Assumes p starts a comment; anything that is not a line comment is treated as a block comment.
CQLPos cqlCommentEnd(std::string_view s, CQLPos p) {
  if (cqlStartsLineComment(s, p)) {
    const std::size_t lf = s.find('\n', static_cast<std::size_t>(p));
    const std::size_t end = lf == std::string_view::npos ? s.size() : lf + 1;
    // The LF belongs to the comment, so a CR right before it is not lone.
    if (cqlHasLoneCR(s.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)))) {
      return -1;
    }
    return static_cast<CQLPos>(end);
  }
  const std::size_t close = s.find("*/", static_cast<std::size_t>(p) + 2);
  if (close == std::string_view::npos) {
    return -1;
  }
  const std::size_t bodyStart = static_cast<std::size_t>(p) + 2;
  // A nested opening makes the comment unreadable; it is not matched.
  if (s.substr(bodyStart, close - bodyStart).find("/*") != std::string_view::npos) {
    return -1;
  }
  return static_cast<CQLPos>(close + 2);
}

CQLPos cqlDollarEnd(std::string_view s, CQLPos p) {
  // Starting at p + 2 makes "$$$$" an empty block ending at p + 4.
  const std::size_t close = s.find("$$", static_cast<std::size_t>(p) + 2);
  return close == std::string_view::npos ? -1 : static_cast<CQLPos>(close + 2);
}

CQLPos cqlOpaqueEnd(std::string_view s, CQLPos p) {
  // Positions outside the text, including its end, count as no region.
  if (p < 0 || static_cast<std::size_t>(p) >= s.size()) {
    return p;
  }
  const char c = s[p];
  if (c == '\'' || c == '"') {
    return cqlQuotedEnd(s, p);
  }
  if (c == '$' && at(s, p + 1, '$')) {
    return cqlDollarEnd(s, p);
  }
  if (cqlStartsComment(s, p)) {
    return cqlCommentEnd(s, p);
  }
  return p;
}

CQLPos cqlSkipTrivia(std::string_view s, CQLPos start) {
  CQLPos p = start;
  for (;;) {
    if (p >= 0 && static_cast<std::size_t>(p) < s.size() && cqlIsSpace(s[p])) {
      ++p;
    } else if (cqlStartsComment(s, p)) {
      p = cqlCommentEnd(s, p);
      if (p < 0) {
        return -1;
      }
    } else {
      return p;
    }
  }
}

bool cqlIsSingleStatement(std::string_view s) {
  const auto n = static_cast<CQLPos>(s.size());
  CQLPos p = 0;
  // Walks to the first ";" outside any opaque region; when no region starts, the p + 1 step keeps
  // the loop moving.
  while (p < n) {
    if (s[p] == ';') {
      break;
    }
    const CQLPos end = cqlOpaqueEnd(s, p);
    if (end < 0) {
      return false;
    }
    p = end > p ? end : p + 1;
  }
  // Only semicolons and trivia may follow: "SELECT 1; -- c\n;" passes, "SELECT 1; SELECT 2" does
  // not. Empty text passes.
  while (p < n) {
    // p holds a ";" outside opaque regions.
    p = cqlSkipTrivia(s, p + 1);
    if (p < 0) {
      return false;
    }
    if (p < n && s[p] != ';') {
      return false;
    }
  }
  return true;
}

CQLStatementKind classifyCQL(std::string_view s) {
  const CQLPos p = cqlSkipTrivia(s, 0);
  if (p < 0) {
    return CQLStatementKind::Other;
  }
  const std::string_view first = wordAt(s, p);
  if (cqlWordIn(first, {"SELECT", "DESCRIBE", "DESC", "LIST"})) {
    return CQLStatementKind::Query;
  }
  if (cqlWordIn(first, {"INSERT", "UPDATE", "DELETE"})) {
    return CQLStatementKind::DataChange;
  }
  if (cqlWordIn(first, {"CREATE", "ALTER", "DROP", "TRUNCATE", "GRANT", "REVOKE"})) {
    return CQLStatementKind::SchemaChange;
  }
  if (cqlIsWord(first, "USE")) {
    return CQLStatementKind::UseKeyspace;
  }
  if (!cqlIsWord(first, "BEGIN")) {
    return CQLStatementKind::Other;
  }
  // For BEGIN the next one or two words decide, so "BEGIN UNLOGGED BATCH" is a data change and a
  // bare "BEGIN" is Other.
  const CQLPos p2 = cqlSkipTrivia(s, p + static_cast<CQLPos>(first.size()));
  if (p2 < 0) {
    return CQLStatementKind::Other;
  }
  const std::string_view second = wordAt(s, p2);
  if (cqlIsWord(second, "BATCH")) {
    return CQLStatementKind::DataChange;
  }
  // Computed before the second word is tested, so an unreadable comment after any second word
  // gives Other.
  const CQLPos p3 = cqlSkipTrivia(s, p2 + static_cast<CQLPos>(second.size()));
  if (p3 < 0) {
    return CQLStatementKind::Other;
  }
  if (cqlWordIn(second, {"UNLOGGED", "COUNTER"}) && cqlIsWord(wordAt(s, p3), "BATCH")) {
    return CQLStatementKind::DataChange;
  }
  return CQLStatementKind::Other;
}

bool IsCQLReadOnly(std::string_view s) {
  const CQLPos p = cqlSkipTrivia(s, 0);
  if (p < 0) {
    return false;
  }
  // LIST is a query for classifyCQL but is not read-only here; the leading trivia has already been
  // checked, so the text is cut at the first word.
  if (!cqlWordIn(wordAt(s, p), {"SELECT", "DESCRIBE", "DESC"})) {
    return false;
  }
  return cqlIsSingleStatement(s.substr(static_cast<std::size_t>(p)));
}

CQLSelectLimitResult cqlSelectLimit(std::string_view s) {
  const CQLPos start = cqlSkipTrivia(s, 0);
  if (start < 0 || !cqlIsWord(wordAt(s, start), "SELECT")) {
    return {};
  }
  const auto n = static_cast<CQLPos>(s.size());
  std::int64_t markers = 0;
  std::string_view previous;
  CQLPos p = start;
  while (p < n) {
    const CQLPos end = cqlOpaqueEnd(s, p);
    if (end < 0) {
      // An unclosed region still reports found, with form Undetermined.
      return {CQLLimitForm::Undetermined, 0, true};
    }
    if (end > p) {
      p = end;
      continue;
    }
    const char c = s[p];
    // "?" counts as a marker, and so does ":" when a letter or underscore follows; a ":" before
    // anything else does not count.
    if (c == '?') {
      ++markers;
      ++p;
    } else if (c == ':' && p + 1 < n &&
               (s[p + 1] == '_' || (s[p + 1] >= 'a' && s[p + 1] <= 'z') ||
                (s[p + 1] >= 'A' && s[p + 1] <= 'Z'))) {
      ++markers;
      p = cqlWordAt(s, p + 1);
    } else if (cqlIsWordChar(c)) {
      // Digits are word characters, so numbers are skipped whole.
      const std::string_view word = wordAt(s, p);
      p += static_cast<CQLPos>(word.size());
      if (cqlIsWord(word, "LIMIT") && !cqlIsWord(previous, "PARTITION")) {
        const CQLLimitValue v = cqlLimitAfter(s, p, markers);
        return {v.form, v.value, true};
      }
      previous = word;
    } else {
      ++p;
    }
  }
  return {};
}

// For "WHERE a = ? AND b = :x LIMIT ?", markersBefore is 2, so the LIMIT is argument index 2,
// counting from 0.
CQLLimitValue cqlLimitAfter(std::string_view s, CQLPos p, std::int64_t markersBefore) {
  const CQLPos q = cqlSkipTrivia(s, p);
  if (q < 0 || static_cast<std::size_t>(q) >= s.size()) {
    return {};
  }
  const char c = s[q];
  if (c >= '0' && c <= '9') {
    const std::string_view word = wordAt(s, q);
    std::int64_t v = 0;
    // The whole word must parse: "10abc" and values beyond int64 give Undetermined.
    const auto r = std::from_chars(word.data(), word.data() + word.size(), v);
    if (r.ec != std::errc() || r.ptr != word.data() + word.size()) {
      return {};
    }
    return {CQLLimitForm::Number, v};
  }
  // A ":" is accepted here without checking that a name follows.
  if (c == '?' || c == ':') {
    return {CQLLimitForm::BindMarker, markersBefore};
  }
  return {};
}

} // namespace vex
