/*
 * Table-driven tests pin down the SQL text classifiers of sql_text.h as pure functions of a
 * string, with no database behind them. Each test lists texts with the answer one function must
 * give and checks every row under a SCOPED_TRACE naming the case, so a failing row is reported by
 * name while the remaining rows still run. The cases cover leading trivia (blanks, comments,
 * Unicode white space), quoting of strings, identifiers and dollar quotes, common table
 * expressions, and texts whose openers never close.
 */
#include "backend/service/sql_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vex {
namespace {

// One text feeds four classifiers at once, so each row records how they differ: "delete from t
// returning *" returns rows and so is a query, yet it is not read-only, while "EXPLAIN ANALYZE
// DELETE FROM t" counts as read-only.
TEST(SqlText, Classifiers) {
  struct Case {
    const char *name;
    std::string sql;
    bool query;
    bool readOnly;
    bool ddl;
    bool noTx; // DisallowsTransaction
  };
  // The expectations show the edges of the leading-keyword rule: "(SELECT 1)" and "SELECTED 1" are
  // queries but not read-only, because no known keyword is found; the empty text is a query that
  // is not read-only; and a WITH clause with no main statement, or with an unbalanced body, still
  // counts as read-only.
  const Case cases[] = {
      // Leading trivia and the empty text.
      {"empty text", "", true, false, false, false},
      {"blanks and a line comment", "  \t-- hello\n  select 1", true, true, false, false},
      {"block comment glued to keyword", "/**/SELECT 1", true, true, false, false},
      {"block comment opening with a slash", "/*/ DELETE */ SELECT 1", true, true, false, false},
      {"comments of both kinds", "/* a */ -- b\n SELECT 1", true, true, false, false},
      {"vertical tab and form feed", "\v\fSELECT 1", true, true, false, false},
      {"mixed case", "SeLeCt 1", true, true, false, false},
      {"longer word is another keyword", "SELECTED 1", true, false, false, false},
      {"parenthesised query", "(SELECT 1)", true, false, false, false},
      {"show", "SHOW TABLES", true, true, false, false},
      {"describe", "DESC t", true, true, false, false},
      {"summarize", "SUMMARIZE t", true, true, false, false},
      {"values", "VALUES (1)", true, true, false, false},
      {"table", "TABLE t", true, true, false, false},
      {"explain of a write counts as read-only", "EXPLAIN ANALYZE DELETE FROM t", true, true, false,
       false},

      // Unicode trim against the byte white-space set.
      {"ideographic spaces around", "\u3000SELECT 1\u3000", true, true, false, false},
      {"no-break space before a write", "\u00A0DELETE FROM t", false, false, false, false},
      {"lone 0xA0 byte is white space", "\xA0SELECT 1", true, true, false, false},
      {"lone 0x85 byte is white space",
       "\x85"
       "DELETE FROM t",
       false, false, false, false},

      // Writes and RETURNING.
      {"delete", "DELETE FROM t", false, false, false, false},
      {"delete returning", "delete from t returning *", true, false, false, false},
      {"returning inside a string", "INSERT INTO t VALUES ('returning')", false, false, false,
       false},
      {"returning inside a dollar quote", "INSERT INTO t VALUES ($$returning$$)", false, false,
       false, false},
      {"returning inside a tagged dollar quote", "INSERT INTO t VALUES ($q$ returning $q$)", false,
       false, false, false},
      {"returning inside comments", "UPDATE t SET a = 1 -- returning\n/* returning */", false,
       false, false, false},
      {"letters of an identifier", "INSERT INTO t (returning_id) VALUES (1)", true, false, false,
       false},
      {"double-quoted identifier is scanned", "UPDATE t SET \"returning\" = 1", true, false, false,
       false},
      {"semicolon does not stop the search", "DELETE FROM t; SELECT returning FROM u", true, false,
       false, false},
      {"set", "SET search_path = x", false, false, false, false},
      {"copy", "COPY t FROM stdin", false, false, false, false},
      {"do block", "DO $$ BEGIN NULL; END $$", false, false, false, false},
      {"analyze", "ANALYZE t", false, false, false, false},

      // Common table expressions.
      {"cte update returning", "WITH x AS (SELECT 1) UPDATE t SET a = 1 RETURNING a", true, false,
       false, false},
      {"cte materialized delete",
       "WITH a AS MATERIALIZED (SELECT 1), b AS NOT MATERIALIZED (SELECT 2) DELETE FROM t", false,
       false, false, false},
      {"recursive cte select",
       "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT * "
       "FROM r",
       true, true, false, false},
      {"cte column holding UPDATE", "WITH x AS (SELECT update_time FROM t) SELECT * FROM x", true,
       false, false, false},
      {"cte column list then insert", "WITH x(a) AS (SELECT 1) INSERT INTO t SELECT * FROM x",
       false, false, false, false},
      {"paren inside a string in the body", "WITH x AS (SELECT ')' AS p) DELETE FROM t", false,
       false, false, false},
      {"paren inside a comment in the body", "WITH x AS (SELECT 1 /* ) */) DELETE FROM t", false,
       false, false, false},
      {"quoted cte name holding as", "WITH \"as\" AS (SELECT 1) DELETE FROM t", false, false, false,
       false},
      {"two ctes then select", "WITH x AS (SELECT 1), y AS (SELECT 2) SELECT 1", true, true, false,
       false},
      {"cte without main statement", "WITH x AS (SELECT 1)", true, true, false, false},
      {"unbalanced cte body", "WITH x AS (SELECT 1", true, true, false, false},
      {"write keyword in a string after with", "WITH x AS (SELECT 'delete') SELECT * FROM x", true,
       true, false, false},
      {"merge after with", "WITH x AS (SELECT 1) MERGE INTO t USING x ON true", true, false, false,
       false},

      // Ambiguous leading comments.
      {"executable comment", "/*! DELETE FROM t; */ SELECT 1", true, false, false, false},
      {"mariadb executable comment", "/*M! x */ SELECT 1", true, false, false, false},
      {"nested block comment", "/* a /* b */ SELECT 1", true, false, false, false},
      {"bare carriage return in a line comment", "-- x\rDELETE FROM t\nSELECT 1", true, false,
       false, false},
      {"carriage return before another", "-- a\r\r\nSELECT 1", true, false, false, false},
      {"crlf ends a line comment", "-- x\r\nSELECT 1", true, true, false, false},
      {"comment after the first token is not leading", "SELECT 1 /* a /* b */", true, true, false,
       false},

      // DDL and statements that cannot run in a transaction block.
      {"create table", "CREATE TABLE t (a int)", false, false, true, false},
      {"comment on", "comment on table t is 'x'", true, false, true, false},
      {"truncate", "TRUNCATE t", false, false, true, false},
      {"create index concurrently", "CREATE INDEX CONCURRENTLY i ON t (x)", false, false, true,
       true},
      {"create unique index concurrently", "create unique index concurrently i on t (x)", false,
       false, true, true},
      {"concurrently after the semicolon", "CREATE INDEX i ON t (x); SELECT 1 AS concurrently",
       false, false, true, false},
      {"concurrently inside a string", "CREATE INDEX i ON t (x) WHERE note = 'concurrently'", false,
       false, true, false},
      {"drop database across a comment", "DROP /* c */ DATABASE x", false, false, true, true},
      {"drop table named like database", "DROP TABLE database_x", false, false, true, false},
      {"alter system", "ALTER SYSTEM SET work_mem = '1MB'", false, false, true, true},
      {"create database", "CREATE DATABASE d", false, false, true, true},
      {"vacuum", "vacuum analyze t", false, false, false, true},
      {"cluster", "CLUSTER t", true, false, false, true},
      {"checkpoint", "CHECKPOINT", true, false, false, true},
      {"discard all", "DISCARD ALL", true, false, false, true},
      {"discard plans", "DISCARD PLANS", true, false, false, false},
      {"refresh concurrently", "REFRESH MATERIALIZED VIEW CONCURRENTLY mv", true, false, false,
       true},
      {"refresh", "REFRESH MATERIALIZED VIEW mv", true, false, false, false},
      {"reindex concurrently", "REINDEX TABLE CONCURRENTLY t", true, false, false, true},
      {"reindex", "REINDEX TABLE t", true, false, false, false},
      {"main statement after with decides", "WITH x AS (SELECT 1) CREATE INDEX CONCURRENTLY i",
       true, true, false, true},
  };
  // EXPECT rather than ASSERT, so a wrong answer from one classifier does not hide the answers of
  // the other three for the same case.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsQuery(c.sql), c.query);
    EXPECT_EQ(IsReadOnly(c.sql), c.readOnly);
    EXPECT_EQ(IsDDL(c.sql), c.ddl);
    EXPECT_EQ(DisallowsTransaction(c.sql), c.noTx);
  }
}

// IsTransactionStatement needs the keyword in its complete form: "START", "RELEASE a" and
// "ROLLBACK TO a" are false, but adding TRANSACTION or SAVEPOINT makes them true. Comments between
// the words are skipped, and "END" is not accepted.
TEST(SqlText, TransactionStatements) {
  struct Case {
    const char *sql;
    bool want;
  };
  const Case cases[] = {
      {"BEGIN", true},
      {"begin transaction", true},
      {"COMMIT", true},
      {"SAVEPOINT a", true},
      {"START TRANSACTION", true},
      {"START", false},
      {"RELEASE SAVEPOINT a", true},
      {"RELEASE a", false},
      {"ROLLBACK", true},
      {"rollback work", true},
      {"ROLLBACK TO SAVEPOINT a", true},
      {"ROLLBACK /* x */ TO -- y\n SAVEPOINT a", true},
      {"ROLLBACK TO a", false},
      {"END", false},
      {"SELECT 1", false},
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(IsTransactionStatement(c.sql), c.want);
  }
}

TEST(SqlText, SeveralStatements) {
  struct Case {
    const char *sql;
    bool want;
  };
  // Where lexers disagree, the answer is true if any reading finds a second statement. For
  // example, in "SELECT 'a\\'; DELETE FROM t; SELECT '" a backslash-escaping reader sees a single
  // string running to the last quote, but a standard reader ends the string after the backslash
  // and so exposes the DELETE. "SELECT 'a\\' AS b" stays false because neither reading finds a
  // second statement.
  const Case cases[] = {
      {"SELECT 1;", false},
      {"SELECT 1; -- done", false},
      {"SELECT 1; /* done */ ;  \n", false},
      {";;;", false},
      {"", false},
      {"SELECT ';'", false},
      {"SELECT 'it''s;'", false},
      {"SELECT \";\"", false},
      {"SELECT [a;b]", false},
      {"SELECT `a;b`", false},
      {"SELECT 1 -- ; x\n", false},
      {"SELECT 1 /* ; x */", false},
      {"SELECT 1; SELECT 2", true},
      {"SELECT 1;x", true},
      {"SELECT $$;x$$", true},
      {"; SELECT 1", true},
      // Read as each engine's lexer reads it; several for any of them.
      {"SELECT $$'$$ AS a) AS q; DELETE FROM t; SELECT * FROM (SELECT 1", true},
      {"SELECT $q$;$q$", true}, // one statement where dollar quotes exist, two elsewhere
      {"SELECT E'\\'' AS a; DELETE FROM t; SELECT ''", true},
      {"SELECT 1 -- x\r; DELETE FROM t", true},
      {"SELECT 1 /* a /* b */ ; DELETE FROM t; */", true},
      {"SELECT 'a\\'; DELETE FROM t; SELECT '", true},
      {"SELECT 1 # x\n; DELETE FROM t", true},
      {"SELECT [1, ']'] AS a) AS q; DELETE FROM t; SELECT * FROM (SELECT ''", true},
      {"SELECT x$$ AS a; DELETE FROM t; SELECT $$", true},
      {"SELECT 'a\\' AS b", false},
      {"SELECT E'\\'' AS a", false},
      {"SELECT 1 -- x\r\n", false},
      {"SELECT [1, ';'] AS a", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(hasSeveralStatements(c.sql), c.want);
  }
}

// StripTrailingTerminators removes trailing semicolons, comments and white space, including U+00A0
// after the last semicolon. It keeps leading blanks and inner semicolons. The rows also show where
// the tail stays untouched: an E-string holding an escaped quote, a line comment ended by a bare
// carriage return, a hash comment, and a nested block comment all come back unchanged.
TEST(SqlText, StripTrailingTerminators) {
  struct Case {
    const char *name;
    std::string sql;
    std::string want;
  };
  // In "character ending in 0xA0 kept", the byte 0xA0 is the second byte of the two-byte character
  // C3 A0, not a no-break space, so nothing is stripped. An unterminated string likewise stays
  // whole, while an unterminated block comment is cut away.
  const Case cases[] = {
      {"trailing line comment", "SELECT * FROM t -- note", "SELECT * FROM t"},
      {"trailing semicolon", "select * from t;", "select * from t"},
      {"semicolons, comments and blanks", "SELECT 1 ;; \n -- a\n /* b */ ;", "SELECT 1"},
      {"semicolon inside a string", "SELECT ';' AS a;", "SELECT ';' AS a"},
      {"dashes inside a string", "SELECT '-- not a comment'", "SELECT '-- not a comment'"},
      {"dashes inside an identifier", "SELECT 1 AS \"x -- y\"", "SELECT 1 AS \"x -- y\""},
      {"dashes inside backquotes", "SELECT 1 AS `x -- y`", "SELECT 1 AS `x -- y`"},
      {"dashes inside a dollar quote", "SELECT $$ -- $$ AS a; -- c", "SELECT $$ -- $$ AS a"},
      {"unterminated block comment", "SELECT 1 /* unterminated", "SELECT 1"},
      {"unterminated string kept whole", "SELECT 'open -- x", "SELECT 'open -- x"},
      {"character ending in 0xA0 kept", "SELECT 'x' AS \xC3\xA0", "SELECT 'x' AS \xC3\xA0"},
      {"no-break space after semicolon", "SELECT 1;\u00A0", "SELECT 1"},
      {"inner semicolons kept", "SELECT 1; SELECT 2;", "SELECT 1; SELECT 2"},
      {"leading blanks kept", "\n  SELECT 1 \n", "\n  SELECT 1"},
      {"only a comment", "-- only\n", ""},
      {"empty", "", ""},
      {"escape string holding a quote", "SELECT E'\\'' -- c", "SELECT E'\\'' -- c"},
      {"comment ended by a carriage return", "SELECT 1 -- c\rFROM t", "SELECT 1 -- c\rFROM t"},
      {"hash comment", "SELECT 1 # c", "SELECT 1 # c"},
      // Only PostgreSQL nests comments: elsewhere "c */" is code.
      {"nested block comment", "SELECT 1 /* a /* b */ c */ ;", "SELECT 1 /* a /* b */ c */"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripTrailingTerminators(c.sql), c.want);
  }
}

// TrimSpace trims Unicode white space at both ends, reading whole UTF-8 characters. Bytes that do
// not form a valid character are left in place, such as a lone 0xA0 or the truncated sequence E2
// 80. U+200B, the zero width space, is not treated as white space, and blanks between other
// characters always stay.
TEST(SqlText, TrimSpace) {
  struct Case {
    const char *name;
    std::string text;
    std::string want;
  };
  // The expected result "a" in the "latin-1 characters" row shows that U+00A0 and U+0085 count as
  // white space when they are encoded properly. The same values written as lone bytes in the "lone
  // 0xA0 byte" row are left untouched.
  const Case cases[] = {
      {"ascii", " \t\n\v\f\ra\r\n ", "a"},
      {"ideographic and line separator", "\u3000 a \u2028", "a"},
      {"latin-1 characters", "\u00A0a\u0085", "a"},
      {"en quad to hair space", "\u2000\u200Aa\u202F\u205F\u1680\u2029", "a"},
      {"zero width space is no white space", "\u200Ba", "\u200Ba"},
      {"lone 0xA0 byte is not a character",
       "\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0"},
      {"truncated sequence", "a\xE2\x80", "a\xE2\x80"},
      {"all blanks", " \u3000 ", ""},
      {"inner blanks stay", " a \u3000 b ", "a \u3000 b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

// Openers that never close must still give answers (and the scan ends at the
// end of the text rather than looping).
TEST(SqlText, UnterminatedConstructs) {
  // The unclosed string swallows "returning", so no RETURNING keyword is found and the insert is
  // not a query.
  EXPECT_FALSE(IsQuery("INSERT INTO t VALUES ('returning"));
  EXPECT_FALSE(IsQuery("INSERT INTO t VALUES ('x' /* returning"));
  // "$a$" opens a tagged dollar quote that never closes, which hides the rest of the text.
  EXPECT_FALSE(IsQuery("INSERT INTO t VALUES ($a$ returning"));
  // "$a" has no closing dollar sign, so it is not a quote opener and "returning" is read as a
  // keyword.
  EXPECT_TRUE(IsQuery("INSERT INTO t VALUES ($a returning"));
  // The ')' sits inside a string that never closes, so the CTE body never ends. The text is still
  // read-only, matching the "unbalanced cte body" row.
  EXPECT_TRUE(IsReadOnly("WITH x AS (SELECT ')"));
  // An unclosed leading comment leaves no first keyword, so the text is not read-only.
  EXPECT_FALSE(IsReadOnly("/* never closed SELECT 1"));
  // The unclosed string hides the word "concurrently", so the statement may still run inside a
  // transaction.
  EXPECT_FALSE(DisallowsTransaction("CREATE INDEX i ON t (x) WHERE a = 'concurrently"));
  // An unclosed bracket, like the unclosed backquote on the next line, hides the semicolon, so
  // only one statement is seen.
  EXPECT_FALSE(hasSeveralStatements("SELECT [a; SELECT 2"));
  EXPECT_FALSE(hasSeveralStatements("SELECT `a; SELECT 2"));
}

} // namespace
} // namespace vex
