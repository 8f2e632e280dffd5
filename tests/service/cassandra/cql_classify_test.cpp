/*
 * Tests the CQL text scanner and classifier. classifyCQL picks a statement kind from the first
 * statement's leading keywords, and IsCQLReadOnly is checked on the same inputs.
 * cqlIsSingleStatement judges what follows the first semicolon, and cqlSelectLimit locates a
 * SELECT's LIMIT value. The low-level helpers cqlSkipTrivia, cqlCommentEnd, cqlDollarEnd and
 * cqlOpaqueEnd return the offset one past a comment or quoted region, or -1 when it never closes;
 * they are checked on one shared string.
 */
#include "backend/service/cassandra/cql_classify.h"

#include <gtest/gtest.h>

#include <string>

namespace vex {
namespace {

using K = CQLStatementKind;
using F = CQLLimitForm;

// One input with its expected kind and read-only answer; name labels the case in failure traces.
struct TextCase {
  const char *name;
  std::string text;
  K kind;
  bool readOnly;
};

TEST(CQLClassify, KindAndReadOnly) {
  const TextCase cases[] = {
      {"comment then lower-case select", "-- list them\nselect * from ks.t", K::Query, true},
      {"comment ended by a lone CR", "-- list them\rselect * from ks.t", K::Other, false},
      {"comment whose last byte is CR", "select 1 --x\r", K::Query, false},
      {"CRLF ends a comment", "// c\r\nSELECT 1", K::Query, true},
      {"block comment holding an opener", "/* a /* b */ SELECT 1", K::Other, false},
      {"block comment never closed", "/* SELECT 1", K::Other, false},
      {"four-byte block comment", "/**/SELECT 1", K::Query, true},
      {"slash star slash is open", "/*/ SELECT 1", K::Other, false},
      {"trailing semicolons and a comment", "SELECT 1; ;  -- done", K::Query, true},
      {"two statements", "SELECT 1; SELECT 2", K::Query, false},
      {"semicolon in a string", "SELECT 'a;b' FROM t", K::Query, true},
      {"doubled quote keeps the string open", "SELECT 'it''s; x' FROM t", K::Query, true},
      {"semicolon in a quoted identifier", "SELECT \"a;\"\"b\" FROM t", K::Query, true},
      {"semicolon in a dollar block", "SELECT $$ ; $$ FROM t", K::Query, true},
      {"semicolon in a comment", "SELECT 1 /* ; */ FROM t", K::Query, true},
      {"unclosed string", "SELECT 'abc", K::Query, false},
      {"unclosed dollar block", "SELECT $$ abc", K::Query, false},
      {"mixed case", "SeLeCt * FROM t", K::Query, true},
      {"keyword prefix only", "SELECTx FROM t", K::Other, false},
      {"select star", "SELECT* FROM t", K::Query, true},
      {"describe", "DESCRIBE KEYSPACES", K::Query, true},
      {"desc", "desc tables", K::Query, true},
      {"list is a query but not read-only", "LIST ROLES", K::Query, false},
      {"use", "USE ks", K::UseKeyspace, false},
      {"insert", "INSERT INTO t (a) VALUES (1)", K::DataChange, false},
      {"update", "update t set a = 1", K::DataChange, false},
      {"delete", "DELETE FROM t WHERE a = 1", K::DataChange, false},
      {"begin batch", "BEGIN BATCH INSERT INTO t (a) VALUES (1); APPLY BATCH", K::DataChange,
       false},
      {"begin unlogged batch", "begin /* x */ unlogged\n\tbatch", K::DataChange, false},
      {"begin counter batch", "BEGIN COUNTER -- c\nBATCH", K::DataChange, false},
      {"begin alone", "BEGIN", K::Other, false},
      {"begin unlogged alone", "BEGIN UNLOGGED", K::Other, false},
      {"begin with another word", "BEGIN TRANSACTION", K::Other, false},
      {"begin with an unreadable comment", "BEGIN /* BATCH", K::Other, false},
      {"create", "CREATE TABLE t (a int PRIMARY KEY)", K::SchemaChange, false},
      {"alter", "ALTER TABLE t ADD b int", K::SchemaChange, false},
      {"drop", "DROP TABLE t", K::SchemaChange, false},
      {"truncate", "TRUNCATE t", K::SchemaChange, false},
      {"grant", "GRANT SELECT ON ks.t TO r", K::SchemaChange, false},
      {"revoke", "REVOKE SELECT ON ks.t FROM r", K::SchemaChange, false},
      {"only the first statement counts", "INSERT INTO t (a) VALUES (1); SELECT 1", K::DataChange,
       false},
      {"empty text", "", K::Other, false},
      {"only trivia", "  -- nothing\n", K::Other, false},
      {"form feed is not white space", "\fSELECT 1", K::Other, false},
  };
  // BEGIN counts as a data change only when BATCH follows, optionally after UNLOGGED or COUNTER,
  // with trivia allowed between. Read-only is false for a second statement, an unclosed string or
  // dollar block, a trailing comment whose last byte is CR, LIST, and every non-query kind.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyCQL(c.text), c.kind);
    EXPECT_EQ(IsCQLReadOnly(c.text), c.readOnly);
  }
}

// Trailing semicolons, white space and closed comments after the first statement still count as
// one statement, as does empty text. Any other text, or an unclosed comment or quoted identifier,
// does not.
TEST(CQLClassify, SingleStatement) {
  const struct {
    const char *text;
    bool want;
  } cases[] = {
      {"SELECT 1", true},
      {"SELECT 1;", true},
      {"SELECT 1;;\n; /* end */", true},
      {"SELECT 1; x", false},
      {"SELECT 1; /* open", false},
      {"SELECT ';' ; ", true},
      {"SELECT \"unclosed", false},
      {"", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cqlIsSingleStatement(c.text), c.want);
  }
}

TEST(CQLClassify, ScannerPositions) {
  // cqlSkipTrivia, cqlCommentEnd, cqlDollarEnd and cqlOpaqueEnd on one text.
  const std::string s = "  -- a\n/* b */x 'q''r' $$ $ $$ \"i\" $$$";
  // Skips the spaces, the line comment that ends after its newline at 7, and the block comment
  // that ends at 14, stopping at x.
  EXPECT_EQ(cqlSkipTrivia(s, 0), 14);
  EXPECT_EQ(cqlCommentEnd(s, 2), 7);
  EXPECT_EQ(cqlCommentEnd(s, 7), 14);
  EXPECT_EQ(cqlOpaqueEnd(s, 14), 14); // no region at "x"
  EXPECT_EQ(cqlOpaqueEnd(s, 16), 22); // 'q''r'
  EXPECT_EQ(cqlOpaqueEnd(s, 23), 30); // $$ $ $$
  EXPECT_EQ(cqlOpaqueEnd(s, 31), 34); // "i"
  // "$$$" at the end: the closing "$$" must start two bytes after the opener.
  EXPECT_EQ(cqlDollarEnd(s, 35), -1);
  // In $$$$ the closer starts at offset 2, two bytes after the opener, so the end is 4; a lone $
  // opens no region, so the start comes back unchanged.
  EXPECT_EQ(cqlDollarEnd("$$$$", 0), 4);
  EXPECT_EQ(cqlOpaqueEnd("$", 0), 0);
  // A line comment with no newline runs to the end of the text, while a nested block comment left
  // open makes the whole skip fail with -1.
  EXPECT_EQ(cqlSkipTrivia("-- only", 0), 7);
  EXPECT_EQ(cqlSkipTrivia("/* a /* */", 0), -1);
}

// For a BindMarker limit, value is the zero-based position of the LIMIT marker among all ? and
// named markers, skipping those in strings. found stays true once a leading SELECT reaches LIMIT
// or an unreadable region, even when the form is Undetermined.
TEST(CQLClassify, SelectLimit) {
  const struct {
    const char *name;
    std::string text;
    F form;
    std::int64_t value;
    bool found;
  } cases[] = {
      {"literal", "SELECT * FROM t LIMIT 10", F::Number, 10, true},
      {"per-partition limit is skipped", "SELECT * FROM t PER PARTITION LIMIT 2 LIMIT 10",
       F::Number, 10, true},
      {"lower case", "select * from t partition limit 2 limit 7", F::Number, 7, true},
      {"marker after a ? and a named marker", "SELECT * FROM t WHERE a = ? AND b = :bee LIMIT ?",
       F::BindMarker, 2, true},
      {"named marker as the limit", "SELECT * FROM t WHERE a = ? LIMIT :n", F::BindMarker, 1, true},
      {"marker inside a string does not count", "SELECT * FROM t WHERE a = '?' LIMIT ?",
       F::BindMarker, 0, true},
      {"LIMIT at the end", "SELECT * FROM t LIMIT", F::Undetermined, 0, true},
      {"LIMIT then a minus sign", "SELECT * FROM t LIMIT -1", F::Undetermined, 0, true},
      {"digits followed by letters", "SELECT * FROM t LIMIT 10x", F::Undetermined, 0, true},
      {"out of range", "SELECT * FROM t LIMIT 99999999999999999999", F::Undetermined, 0, true},
      {"comment between", "SELECT * FROM t LIMIT /* n */ 5", F::Number, 5, true},
      {"unreadable comment after LIMIT", "SELECT * FROM t LIMIT /* 5", F::Undetermined, 0, true},
      {"LIMIT inside a string", "SELECT * FROM t WHERE a = 'LIMIT 5'", F::Undetermined, 0, false},
      {"unclosed string before any LIMIT", "SELECT * FROM t WHERE a = 'x LIMIT 5", F::Undetermined,
       0, true},
      {"no LIMIT", "SELECT * FROM t", F::Undetermined, 0, false},
      {"first statement not a SELECT", "UPDATE t SET a = 1; SELECT * FROM t LIMIT 3",
       F::Undetermined, 0, false},
      {"unreadable leading comment", "/* SELECT * FROM t LIMIT 3", F::Undetermined, 0, false},
      {"word ending in LIMIT", "SELECT nolimit FROM t LIMIT 4", F::Number, 4, true},
  };
  // PARTITION LIMIT, with or without PER, is passed over. A minus sign, letters after the digits,
  // a value past int64, or an open comment after LIMIT leave the form Undetermined. LIMIT as part
  // of a longer word or inside a string is not matched.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const CQLSelectLimitResult r = cqlSelectLimit(c.text);
    EXPECT_EQ(r.form, c.form);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.found, c.found);
  }
}

// cqlLimitAfter reads from the given offset and, on finding a marker, reports the caller's marker
// count as the value rather than counting markers itself. Blank text or a parenthesized value is
// Undetermined.
TEST(CQLClassify, LimitAfterTakesTheCallersMarkerCount) {
  const CQLLimitValue v = cqlLimitAfter(" ? ", 0, 5);
  EXPECT_EQ(v.form, F::BindMarker);
  EXPECT_EQ(v.value, 5);
  EXPECT_EQ(cqlLimitAfter("  ", 0, 5).form, F::Undetermined);
  EXPECT_EQ(cqlLimitAfter(" (1)", 0, 0).form, F::Undetermined);
}

} // namespace
} // namespace vex
