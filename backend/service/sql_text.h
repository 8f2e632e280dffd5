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
#include <optional>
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

// A second statement follows a semicolon, as any of the engines' lexers reads
// the text (see SqlLexis). Semicolons, white space and comments after the last
// statement do not count.
bool hasSeveralStatements(std::string_view sql);

// The statement without its trailing semicolons, comments and white space, so
// that it can be wrapped as a subquery or extended with LIMIT: a trailing
// "-- note" would otherwise swallow what is appended. Only what every engine's
// lexer reads as a terminator, a comment or white space goes: quoted strings,
// identifiers and dollar quotes are kept whole; an unterminated block comment
// at the end is dropped.
std::string StripTrailingTerminators(std::string_view sql);

// How one family of engines reads what is not code: strings, quoted names and
// comments. The service does not know which engine a text is meant for when it
// guards or masks it, so it reads it every way in kSqlLexes and takes the
// cautious answer. A form an engine refuses as a syntax error may be read any
// way for that engine; the choices for brackets and backquotes rest on that.
struct SqlLexis {
  bool backslashEscapes = false; // '...' and "..." take backslash escapes; "..." is a string
  bool escapeStrings = false;    // E'...' takes backslash escapes
  bool dollarQuotes = false;     // $tag$...$tag$
  bool lineCommentEndsAtCR = false;
  bool dashCommentNeedsSpace = false; // "--" opens a comment only before white space
  bool hashComments = false;          // "#" to the end of the line
  bool nestedBlockComments = false;
  enum class Brackets {
    kCode,       // "[" is an ordinary byte
    kIdentifier, // "[" to the next "]" is a name
    kGroup,      // "[" to its matching "]", strings and comments inside kept whole
  };
  Brackets brackets = Brackets::kCode;
};

// PostgreSQL and DuckDB, whose lexer DuckDB inherited. A ";" inside brackets
// is a syntax error there, and a backquote outside strings as good as one.
inline constexpr SqlLexis kPostgresLexis{.escapeStrings = true,
                                         .dollarQuotes = true,
                                         .lineCommentEndsAtCR = true,
                                         .nestedBlockComments = true,
                                         .brackets = SqlLexis::Brackets::kGroup};
inline constexpr SqlLexis kSQLiteLexis{.brackets = SqlLexis::Brackets::kIdentifier};
// MySQL in its default mode; a "[" outside strings is a syntax error there.
inline constexpr SqlLexis kMySQLLexis{.backslashEscapes = true,
                                      .dashCommentNeedsSpace = true,
                                      .hashComments = true,
                                      .brackets = SqlLexis::Brackets::kIdentifier};
inline constexpr SqlLexis kSqlLexes[] = {kPostgresLexis, kSQLiteLexis, kMySQLLexis};

// A part of the text that is not code.
struct SqlToken {
  enum class Kind { kString, kIdentifier, kDollar, kBrackets, kLineComment, kBlockComment };
  Kind kind;
  std::size_t start; // the opening delimiter (the E of E'...')
  std::size_t end;   // just after the closing delimiter; the end of the text when unterminated
  std::size_t bodyStart, bodyEnd; // between the delimiters
};

// The token that starts at i and is not code, as lexis reads it; nothing when
// the byte at i is code. A byte just before i that continues a name keeps
// E'...' and dollar quotes from starting there, unless afterToken says that i
// is where the previous token ended: the "$" that closes a dollar quote ends
// no name, and a second dollar quote may open right after it.
std::optional<SqlToken> sqlTokenAt(std::string_view s, std::size_t i, const SqlLexis &lexis,
                                   bool afterToken = false);

// The text without leading and trailing Unicode white space (ASCII white
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000). Bytes that are not valid UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view text);

// Scanning steps shared by the SQL rewriters; both give a position in s.
// Just after the next occurrence of token at or after i, or the end of s.
std::size_t SkipPast(std::string_view s, std::size_t i, std::string_view token);
// The closing quote of the string or identifier opened by the quote at i, a
// doubled quote standing for one inside, and with backslashEscapes a
// backslash keeping the next byte inside; none when it is unterminated.
std::optional<std::size_t> ClosingQuote(std::string_view s, std::size_t i, bool backslashEscapes);
// Through that closing quote; unterminated, the end of s.
std::size_t SkipQuoted(std::string_view s, std::size_t i, bool backslashEscapes = false);

} // namespace vex
