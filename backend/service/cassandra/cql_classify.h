#pragma once

// What the Cassandra engine decides from raw CQL text before it sends it, with
// no parser: the kind of statement, whether it is read-only, whether the text
// holds one statement, and the LIMIT of a SELECT. Everything works on bytes
// and byte positions; only ASCII has meaning. Where a comment, string or
// dollar block cannot be delimited the answers fall on the safe side (kind
// Other, not read-only, not one statement, LIMIT undetermined).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace vex {

enum class CQLStatementKind : int {
  Other = 0,
  Query = 1,        // SELECT, DESCRIBE, DESC, LIST
  DataChange = 2,   // INSERT, UPDATE, DELETE, BEGIN [UNLOGGED | COUNTER] BATCH
  SchemaChange = 3, // CREATE, ALTER, DROP, TRUNCATE, GRANT, REVOKE
  UseKeyspace = 4,  // USE
};

enum class CQLLimitForm {
  Number,       // the LIMIT is a literal
  BindMarker,   // the LIMIT is "?" or a named marker
  Undetermined, // anything else
};

// What follows a LIMIT word. For a number the value is the number; for a
// bind marker, its position among all the statement's markers (the index of
// its argument); otherwise 0.
struct CQLLimitValue {
  CQLLimitForm form = CQLLimitForm::Undetermined;
  std::int64_t value = 0;
};

struct CQLSelectLimitResult {
  CQLLimitForm form = CQLLimitForm::Undetermined;
  std::int64_t value = 0;
  bool found = false;
};

// Positions are byte offsets; -1 means the text cannot be read there.
using CQLPos = std::ptrdiff_t;

inline bool cqlIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool cqlStartsLineComment(std::string_view s, CQLPos p) {
  return p >= 0 && static_cast<std::size_t>(p) + 2 <= s.size() &&
         ((s[p] == '-' && s[p + 1] == '-') || (s[p] == '/' && s[p + 1] == '/'));
}

inline bool cqlStartsBlockComment(std::string_view s, CQLPos p) {
  return p >= 0 && static_cast<std::size_t>(p) + 2 <= s.size() && s[p] == '/' && s[p + 1] == '*';
}

inline bool cqlStartsComment(std::string_view s, CQLPos p) {
  return cqlStartsLineComment(s, p) || cqlStartsBlockComment(s, p);
}

// A CR in the bytes that is not followed, inside them, by LF.
inline bool cqlHasLoneCR(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) {
      return true;
    }
  }
  return false;
}

inline bool cqlIsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the word that starts at p (p itself when none starts there).
inline CQLPos cqlWordAt(std::string_view s, CQLPos p) {
  while (static_cast<std::size_t>(p) < s.size() && cqlIsWordChar(s[p])) {
    ++p;
  }
  return p;
}

// Compares a word with an upper-case keyword without regard to ASCII case.
inline bool cqlIsWord(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) {
    return false;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c != keyword[i]) {
      return false;
    }
  }
  return true;
}

inline bool cqlWordIn(std::string_view word, std::initializer_list<std::string_view> keywords) {
  for (std::string_view k : keywords) {
    if (cqlIsWord(word, k)) {
      return true;
    }
  }
  return false;
}

// Just after the quoted string or identifier opened at p, a doubled quote
// standing for one inside; -1 when it is not closed.
CQLPos cqlQuotedEnd(std::string_view s, CQLPos p);

// The first position at or after start that is not white space or a
// comment; -1 when a comment on the way is unreadable.
CQLPos cqlSkipTrivia(std::string_view s, CQLPos start);

// Just after the comment at p; -1 when it is unreadable: a block comment
// without "*/" or holding "/*", a line comment holding a CR not followed by LF.
CQLPos cqlCommentEnd(std::string_view s, CQLPos p);

// Just after the next "$$" that starts two bytes or more after the one at p;
// -1 when there is none.
CQLPos cqlDollarEnd(std::string_view s, CQLPos p);

// Just after the string, quoted identifier, dollar block or comment that
// starts at p; p itself when none starts there; -1 when it is not closed or is
// an unreadable comment.
CQLPos cqlOpaqueEnd(std::string_view s, CQLPos p);

// One statement, optionally followed by semicolons, white space and comments.
bool cqlIsSingleStatement(std::string_view s);

// Decided by the first statement's first word (two or three for BEGIN).
CQLStatementKind classifyCQL(std::string_view s);

// One SELECT, DESCRIBE or DESC statement.
bool IsCQLReadOnly(std::string_view s);

// The statement's LIMIT when the text starts with SELECT: the first LIMIT
// word outside opaque regions that does not follow PARTITION.
CQLSelectLimitResult cqlSelectLimit(std::string_view s);

// Reads what follows a LIMIT word ending at p; markersBefore is the number of
// bind markers before the word.
CQLLimitValue cqlLimitAfter(std::string_view s, CQLPos p, std::int64_t markersBefore);

} // namespace vex
