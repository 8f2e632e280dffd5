#pragma once

// What a read-only AI twin of a MySQL or MariaDB source lets through. The
// agent's text is read with the server's own lexical rules, under the SQL
// mode of the very session that will run it, and admitted only when every
// name it reaches is the twin's own database (or an allowed view of
// information_schema), every function it calls computes on its arguments or
// is a stored function of that database, and the statement is a plain read.
// A list of names known to be dangerous stays behind that as a second line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vex {

inline constexpr char kTwinRefuses[] = "read-only AI connection refuses ";

// How the session reads quotes and backslashes (its sql_mode).
struct MySQLReading {
  bool ansiQuotes = false;         // ANSI_QUOTES: "x" is a name
  bool noBackslashEscapes = false; // NO_BACKSLASH_ESCAPES: \ is an ordinary byte
};

// One token of a statement as the server's lexer sees it; white space and
// comments are gone.
struct MySQLToken {
  enum class Kind {
    kName,       // a bare word that is no number
    kQuotedName, // `x`, or "x" under ANSI_QUOTES
    kNumber,
    kString,
    kVariable, // the name right after @ or @@
    kPunct,    // one byte of anything else
  };
  Kind kind;
  std::string text; // names and strings without their quotes
};

struct MySQLLexed {
  std::vector<MySQLToken> tokens;
  // Set when the text holds what the twin never passes on: a versioned
  // comment, an optimizer hint, a NUL byte, an unterminated comment or
  // quote. The server either runs such text by rules of its own version or
  // refuses it.
  std::optional<std::string> refusal;
};

MySQLLexed mysqlLex(std::string_view sql, MySQLReading reading);

// After "--" the server takes any control character for the blank that opens
// a comment (my_isspace or my_iscntrl), the end of the text included.
bool mysqlOpensDashComment(unsigned char c);
// A byte of an unquoted name or number.
bool mysqlIsWordByte(unsigned char c);

// What the twin's session resolves, read from the server right before the
// statement on the connection that runs it.
struct MySQLTwinScope {
  std::string database;               // the twin's own database; empty: none
  MySQLReading reading;               // of the session's sql_mode
  std::vector<std::string> databases; // every database the login can see
  std::vector<std::string> functions; // stored functions of `database` that modify no SQL data
};

// The reading of an sql_mode value ("ANSI_QUOTES,NO_BACKSLASH_ESCAPES,...").
MySQLReading mysqlReadingOf(std::string_view sqlMode);

// Why a twin refuses sql, none when it passes. Every answer starts with
// kTwinRefuses and names what was refused.
std::optional<std::string> mysqlTwinRefusal(std::string_view sql, const MySQLTwinScope &scope);

} // namespace vex
