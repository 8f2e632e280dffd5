#pragma once

// Classifiers over SQL text, decided from the text alone before any engine sees
// it. They are deliberately shallow: a forward byte scan that knows white
// space, comments, quoted strings, dollar quotes and keywords, and looks at the
// leading keyword plus, for a few statements, one or two keywords after it.
// They never fail; malformed text (unterminated quotes or comments, unbalanced
// parentheses) still gets a definite answer.
//
// A keyword is a run of ASCII letters: digits, "_" and every other byte end it,
// so the identifier update_time holds the keyword UPDATE. Keywords compare
// without regard to ASCII case.

#include <cstddef>
#include <string>
#include <string_view>

namespace vex {

// The statement returns rows and is to be run as a query (also true for an
// empty text and for anything the classifier does not know).
bool IsQuery(std::string_view sql);

// The statement only reads. The gate of read-only connections and of guarded
// transactions; false for an empty text.
bool IsReadOnly(std::string_view sql);

// DROP, ALTER, CREATE, COMMENT or TRUNCATE.
bool IsDDL(std::string_view sql);

// BEGIN, COMMIT, SAVEPOINT, START TRANSACTION, RELEASE SAVEPOINT, and ROLLBACK
// except a ROLLBACK TO that names no SAVEPOINT.
bool IsTransactionStatement(std::string_view sql);

// The statement cannot run inside a transaction block (VACUUM, CREATE INDEX
// CONCURRENTLY, DROP DATABASE and the like).
bool DisallowsTransaction(std::string_view sql);

// A second statement follows a semicolon. Semicolons, white space and comments
// after the last statement do not count; dollar quotes are not recognised.
bool hasSeveralStatements(std::string_view sql);

// The statement without its trailing semicolons, comments and white space, so
// that it can be wrapped as a subquery or extended with LIMIT: a trailing
// "-- note" would otherwise swallow what is appended. Quoted strings,
// identifiers (double quotes and backquotes) and dollar quotes are kept whole;
// an unterminated block comment at the end is dropped.
std::string StripTrailingTerminators(std::string_view sql);

// The text without leading and trailing Unicode white space (ASCII white
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000). Bytes that are not valid UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view text);

// Scanning steps shared by the SQL rewriters; both give a position in s.
// Just after the next occurrence of token at or after i, or the end of s.
std::size_t SkipPast(std::string_view s, std::size_t i, std::string_view token);
// Through the closing quote of the string or identifier opened by the quote at
// i, a doubled quote standing for one inside; unterminated, the end of s.
std::size_t SkipQuoted(std::string_view s, std::size_t i);

} // namespace vex
