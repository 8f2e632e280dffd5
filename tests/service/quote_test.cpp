/*
 * Checks the SQL quoting helpers and the path check. QuoteIdent wraps text in double quotes and
 * QuoteLiteral in single quotes; each doubles only its own quote character and refuses a NUL byte.
 * ValidatePath rejects CR, LF and NUL but accepts spaces, quotes and an empty path.
 */
#include "backend/service/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vex {
namespace {

using namespace std::string_literals;

TEST(Quote, DoublesItsQuote) {
  struct Case {
    std::string text;
    std::string ident;
    std::string literal;
  };
  // Other characters pass through unchanged, including the opposite quote, non-ASCII letters and
  // statement or comment separators; an empty input yields just the two quotes.
  const Case cases[] = {
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"", "\"\"", "''"},
      {"\"\"", "\"\"\"\"\"\"", "'\"\"'"},
      {"''", "\"''\"", "''''''"},
      {"naïve ; -- x", "\"naïve ; -- x\"", "'naïve ; -- x'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto ident = QuoteIdent(c.text);
    ASSERT_TRUE(ident.ok());
    EXPECT_EQ(*ident, c.ident);
    auto literal = QuoteLiteral(c.text);
    ASSERT_TRUE(literal.ok());
    EXPECT_EQ(*literal, c.literal);
  }
}

TEST(Quote, RefusesNul) {
  // The s suffix keeps the NUL inside the std::string, where a plain char literal would end at it.
  auto ident = QuoteIdent("a\0b"s);
  ASSERT_FALSE(ident.ok());
  EXPECT_EQ(ident.error().message(), "identifier contains NUL byte");
  auto literal = QuoteLiteral("\0"s);
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.error().message(), "literal contains NUL byte");
}

TEST(Quote, ValidatePath) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"/tmp/my data/file 1.csv", true},  {"", true},
      {"s3://bucket/it's.parquet", true}, {"/tmp/a\nb.csv", false},
      {"/tmp/a\rb.csv", false},           {"/tmp/a\0b.csv"s, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Status st = ValidatePath(c.path);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "path contains invalid characters");
    }
  }
}

} // namespace
} // namespace vex
