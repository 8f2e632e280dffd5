// Masking reads the text as the engines' lexers do: what stands inside an
// earlier string, name or comment cannot move what is masked. The forms of
// the secrets themselves are covered with the query log's entries.

#include "backend/service/secret_mask.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vex {
namespace {

TEST(SecretMask, KeywordsCountOnlyInCode) {
  // A case passes when the returned text matches and the redacted flag is set exactly when the
  // text was meant to change.
  struct Case {
    const char *name;
    std::string in;
    std::string want; // empty: unchanged and not marked
  };
  // The cases fall into three groups: code before the secret whose strings, quoted names, comments
  // or dollar quotes hold keywords or stray quotes, which must not shift what gets masked; secrets
  // in places a lexer still reads, such as comments, executable comments and DO bodies, which are
  // masked there too; and look-alikes such as USING, AS or a connection string with no password,
  // which leave the text alone. Any masked value comes back as a single-quoted '***REDACTED***', a
  // dollar-quoted one included.
  const Case cases[] = {
      {"keyword and quote inside an earlier string",
       "SELECT 'Enter your password ' AS prompt; ALTER USER bob PASSWORD 'hunter2'",
       "SELECT 'Enter your password ' AS prompt; ALTER USER bob PASSWORD '***REDACTED***'"},
      {"quote inside an earlier line comment",
       "-- reset bob's password 'temp\nALTER USER bob PASSWORD 'hunter2'",
       "-- reset bob's password 'temp\nALTER USER bob PASSWORD '***REDACTED***'"},
      {"secret key word inside an earlier string",
       "SELECT 'token ' || x; CREATE SECRET (TYPE s3, KEY_ID 'AKIA', SECRET 'sk')",
       "SELECT 'token ' || x; CREATE SECRET (TYPE s3, KEY_ID '***REDACTED***', SECRET "
       "'***REDACTED***')"},
      {"inside an earlier quoted name",
       "SELECT 1 AS \"password '\"; ALTER USER bob PASSWORD 'hunter2'",
       "SELECT 1 AS \"password '\"; ALTER USER bob PASSWORD '***REDACTED***'"},
      {"inside earlier backquotes",
       "SELECT `secret '` FROM t; ALTER USER b IDENTIFIED BY 'hunter2'",
       "SELECT `secret '` FROM t; ALTER USER b IDENTIFIED BY '***REDACTED***'"},
      {"inside an earlier block comment",
       "/* it's the password ' */ ALTER USER bob PASSWORD 'hunter2'",
       "/* it's the password ' */ ALTER USER bob PASSWORD '***REDACTED***'"},
      {"inside an earlier dollar quote", "SELECT $$pass '$$; ALTER ROLE r PASSWORD 'hunter2'",
       "SELECT $$pass '$$; ALTER ROLE r PASSWORD '***REDACTED***'"},
      // Where dollar quotes do not exist, a password keyword stands before a
      // quote in code: what follows is masked too.
      {"a keyword inside a dollar quote", "SELECT $$password '$$; ALTER ROLE r PASSWORD 'hunter2'",
       "SELECT $$PASSWORD '***REDACTED***'"},
      {"after an escape string", "SELECT E'password \\'' AS a; ALTER ROLE r PASSWORD 'hunter2'",
       "SELECT E'password \\'' AS a; ALTER ROLE r PASSWORD '***REDACTED***'"},
      {"after a line comment ended by a carriage return",
       "SELECT 1 -- it's\rALTER USER bob PASSWORD 'hunter2'",
       "SELECT 1 -- it's\rALTER USER bob PASSWORD '***REDACTED***'"},
      {"a comment between keyword and value", "ALTER USER bob PASSWORD /* new */ 'hunter2'",
       "ALTER USER bob PASSWORD '***REDACTED***'"},
      {"a secret inside a comment", "-- ALTER USER bob PASSWORD 'hunter2'\nSELECT 1",
       "-- ALTER USER bob PASSWORD '***REDACTED***'\nSELECT 1"},
      {"inside an executable comment", "/*!80000 ALTER USER u IDENTIFIED BY 'hunter2' */",
       "/*!80000 ALTER USER u IDENTIFIED BY '***REDACTED***' */"},
      {"after a dollar quote that closes right before another opens",
       "SELECT $$a$$$$b$$; ALTER ROLE r PASSWORD $$hunter2$$",
       "SELECT $$a$$$$b$$; ALTER ROLE r PASSWORD '***REDACTED***'"},
      {"inside a DO block", "DO $$ BEGIN CREATE ROLE r PASSWORD 'hunter2'; END $$",
       "DO $$ BEGIN CREATE ROLE r PASSWORD '***REDACTED***'; END $$"},
      {"a keyword inside a string is text", "SELECT 'password ''x'''", ""},
      {"strings joined across a line break are one value",
       "ALTER ROLE r PASSWORD 'head'\n'tail' VALID UNTIL 'infinity'",
       "ALTER ROLE r PASSWORD '***REDACTED***' VALID UNTIL 'infinity'"},
      {"a keyword outside an executable comment, its value inside",
       "ALTER USER u IDENTIFIED BY /*!'hunter2'*/ ACCOUNT LOCK",
       "ALTER USER u IDENTIFIED BY '***REDACTED***'*/ ACCOUNT LOCK"},
      {"an authentication string after USING, in each alternative",
       "CREATE USER u IDENTIFIED VIA ed25519 USING 'h1' OR unix_socket OR x USING 'h2'",
       "CREATE USER u IDENTIFIED VIA ed25519 USING '***REDACTED***' OR unix_socket OR x USING "
       "'***REDACTED***'"},
      {"a password hash after AS", "CREATE USER u IDENTIFIED WITH mysql_native_password AS '*AB12'",
       "CREATE USER u IDENTIFIED WITH mysql_native_password AS '***REDACTED***'"},
      {"USING and AS elsewhere are no credentials",
       "SELECT a OR b AS 'c' FROM t JOIN s USING (id); ALTER TABLE t ALTER c TYPE int USING '1'",
       ""},
      {"a connection string goes whole",
       "CREATE SUBSCRIPTION s CONNECTION 'host=h password=p dbname=d' PUBLICATION pub",
       "CREATE SUBSCRIPTION s CONNECTION '***REDACTED***' PUBLICATION pub"},
      {"a URL whose password holds bytes that are not UTF-8",
       "SELECT dblink_connect('postgresql://u:p\x82w@h/d')",
       "SELECT dblink_connect('***REDACTED***')"},
      {"an executable comment after dollar quotes that meet",
       "SELECT $$a$$$$ /*! $$; CREATE USER u IDENTIFIED BY /*!'hunter2'*/",
       "SELECT $$a$$$$ /*! $$; CREATE USER u IDENTIFIED BY '***REDACTED***'*/"},
      {"a connection string without a password stays",
       "SELECT dblink_connect('c', 'host=h dbname=d')", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RedactedText r = redactSecrets(c.in);
    // An empty want means the text must come back exactly as given.
    EXPECT_EQ(r.text, c.want.empty() ? c.in : c.want);
    EXPECT_EQ(r.redacted, !c.want.empty());
  }
}

// A secret planted after a password keyword in code survives in no context:
// for each engine, texts before it that hold keywords and quotes in every
// quoting that engine knows, complete as its lexer reads them, one to three
// of them in a row.
TEST(SecretMask, APlantedSecretNeverSurvives) {
  // Contexts every engine shares: strings and quoted names holding a credential keyword or a lone
  // quote, doubled quotes, and a line comment holding an apostrophe.
  const std::vector<std::string> common = {
      "SELECT 'Enter your password ' AS p; ",
      "-- bob's password 'x\n",
      "/* it's */ ",
      "SELECT \"password '\" FROM t; ",
      "SELECT 'token ' || x; ",
      "SELECT 'IDENTIFIED BY ' || y; ",
      "SELECT 1 AS \"\"\"password '\"; ",
      "SELECT 'it''s' AS z; ",
  };
  // Each engine adds the quoting only it knows and the credential statements its syntax allows.
  struct Engine {
    const char *name;
    std::vector<std::string> contexts;   // besides the common ones
    std::vector<std::string> statements; // "~" stands for the secret
  };
  // postgres and duckdb add tagged and untagged dollar quotes, escape strings, nested block
  // comments and a line comment ended by a carriage return; sqlite adds bracketed and backquoted
  // names; mysql adds backslash escapes in both quote kinds, # comments and executable comments.
  const Engine engines[] = {
      {"postgres and duckdb",
       {"SELECT $$password '$$; ", "SELECT $a$ ' $$ $a$; ", "SELECT E'\\'' AS a; ",
        "SELECT e'password \\' ' AS a; ", "-- it's\r", "--it's\n", "/* /* it's */ password ' */ ",
        "SELECT x$$ AS d, 'q' AS e; ", "SELECT ARRAY[1, ']'] AS f; ",
        "DO $$ BEGIN RAISE NOTICE 'it''s'; END $$; "},
       {"ALTER USER bob PASSWORD '~'", "ALTER ROLE r WITH PASSWORD $$~$$",
        "ALTER ROLE r PASSWORD $t$~$t$", "ALTER ROLE r PASSWORD E'~'",
        "DO $$ BEGIN CREATE ROLE r PASSWORD '~'; END $$",
        "CREATE SECRET (TYPE s3, KEY_ID '~', SECRET '~', SESSION_TOKEN '~')",
        "CREATE SECRET (TYPE http, EXTRA_HTTP_HEADERS MAP {'Authorization': '~'})",
        // Strings joined across a line break (and a comment) are one value.
        "ALTER ROLE r PASSWORD '~'\n'~'", "ALTER ROLE r PASSWORD E'~' -- note\n  '~'",
        "ALTER ROLE r PASSWORD U&'~'", "ALTER ROLE r PASSWORD\f'~'", "ALTER ROLE r PASSWORD'~'",
        "ALTER SERVER s OPTIONS (ADD password '~')",
        "CREATE USER MAPPING FOR r SERVER s OPTIONS (user 'u', password $$~$$)",
        "CREATE SUBSCRIPTION s CONNECTION 'host=h password=~ dbname=d' PUBLICATION p",
        "SELECT dblink_connect('c', 'dbname=d password = ''~''')",
        "SELECT dblink_connect('postgresql://u:~@h/d')"}},
      {"sqlite",
       {"SELECT [it's] FROM t; ", "SELECT `secret '` FROM t; ", "--it's\n"},
       {"ALTER USER bob PASSWORD '~'"}},
      {"mysql",
       {"SELECT 'a\\' AS b' AS c; ", "SELECT \"a\\\" AS c\" AS d; ", "# it's\n",
        "SELECT `secret '` FROM t; ", "/*!80000 SELECT 'password ' */ "},
       {"CREATE USER bob IDENTIFIED BY '~'", "CREATE USER bob IDENTIFIED BY \"~\"",
        "SET PASSWORD FOR 'bob'@'%' = '~'", "SET PASSWORD = PASSWORD('~')",
        "ALTER USER u IDENTIFIED WITH 'plugin' BY '~'",
        "ALTER USER u IDENTIFIED BY 'x' REPLACE '~'", "ALTER USER bob PASSWORD '~'",
        "CREATE USER u IDENTIFIED BY\v'~'", "CREATE USER u IDENTIFIED BY /*!'~'*/",
        "CREATE USER u IDENTIFIED BY /*M!100000 '~' */",
        "CREATE USER u IDENTIFIED VIA mysql_native_password USING '~'",
        "CREATE USER u IDENTIFIED VIA ed25519 USING '~' OR mysql_native_password USING '~'",
        "CREATE USER u IDENTIFIED WITH mysql_native_password AS '~'",
        "CREATE USER u IDENTIFIED BY PASSWORD '~'", "CREATE USER u IDENTIFIED BY 'a' '~'",
        "CREATE USER u IDENTIFIED BY _utf8mb4'~'"}},
  };
  // None of the contexts or statements contain this marker, so finding it in the output means the
  // secret survived.
  const std::string secret = "Zq7hunter2";
  // Builds the prefix followed by the statement with each "~" replaced by the secret; only the
  // secret's absence is checked, not the exact masked text.
  auto check = [&](const std::string &prefix, const std::string &statement) {
    std::string text = prefix;
    for (char c : statement) {
      if (c == '~') {
        text += secret;
      } else {
        text += c;
      }
    }
    RedactedText r = redactSecrets(text);
    EXPECT_EQ(r.text.find(secret), std::string::npos) << text << "\n=> " << r.text;
  };
  // A fixed seed gives the same random prefixes on every run.
  std::mt19937 rng(13);
  for (const Engine &e : engines) {
    SCOPED_TRACE(e.name);
    std::vector<std::string> contexts = common;
    contexts.insert(contexts.end(), e.contexts.begin(), e.contexts.end());
    // Each statement follows every single context, every ordered pair and then 300 random triples;
    // sqlite's 8 common and 3 own contexts give 11 singles and 121 pairs per statement.
    for (const std::string &statement : e.statements) {
      for (const std::string &a : contexts) {
        check(a, statement);
        for (const std::string &b : contexts) {
          check(a + b, statement);
        }
      }
      for (int n = 0; n < 300; ++n) {
        std::string prefix;
        for (int k = 0; k < 3; ++k) {
          // Each pick is independent, so a triple may repeat a context.
          prefix += contexts[rng() % contexts.size()];
        }
        check(prefix, statement);
      }
    }
  }
}

} // namespace
} // namespace vex
