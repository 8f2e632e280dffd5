#pragma once

// Masking of secrets in statement and error texts before they reach the
// query log.
//
// A secret is the quoted value after a keyword that introduces one: PASSWORD,
// IDENTIFIED BY, SECRET, KEY_ID, TOKEN and the other DuckDB secret keys,
// MySQL's current-password REPLACE clause, and the authentication string
// after USING or AS once IDENTIFIED has been written. The whole value is
// replaced by '***REDACTED***' and the keyword is written in upper case, so
// «password 'x'» becomes «PASSWORD '***REDACTED***'». Values are recognised in
// every quoting the engines accept (single and double quotes with doubled or
// backslash-escaped quotes inside, PostgreSQL's E'...', U&'...' and dollar
// quotes, MySQL's introducers), with the strings joined to them across white
// space or comments; a quote that never closes masks to the end of the text.
// An unquoted value is left as it is: it is a name, a parameter or a
// function, not a literal. A string that holds a connection string with a
// password (password=, pwd=) or a URL with one is masked whole, wherever it
// stands.
//
// Keywords count only in code, as each engine's lexer reads the text, so a
// keyword and a quote inside an earlier string, name or comment cannot shift
// what is masked; a secret that any engine's reading finds is masked.
// Comments (MySQL runs some) and dollar-quoted bodies (DO blocks, functions)
// are searched too, each on its own, and MySQL's executable comments are
// also read as code with the text around them.

#include <string>
#include <string_view>

namespace vex {

struct RedactedText {
  std::string text;
  bool redacted = false; // a secret was found and masked
};

RedactedText redactSecrets(std::string_view text);

} // namespace vex
