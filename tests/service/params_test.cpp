/*
 * Tests RewriteParams, which turns named references in a SQL text (:a, @a, ${a}, #{a}, %(a)s, $n
 * and bare ?) into placeholders of a chosen style. It returns the rewritten text with its bound
 * values in placeholder order. A table of cases covers notations, numbering, lists, nulls, unknown
 * keys, and quoted regions and comments that are left alone. Further tests cover no parameters,
 * values carrying SQL, and many unclosed openers.
 */
#include "backend/service/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vex {
namespace {

// The Question and CQL styles emit ?, while Dollar emits $1, $2 and so on, numbered by emission.
// CQL also treats // as a line comment.
constexpr auto kQuestion = ParamPlaceholderStyle::PlaceholderQuestion;
constexpr auto kDollar = ParamPlaceholderStyle::PlaceholderDollar;
constexpr auto kCQL = ParamPlaceholderStyle::PlaceholderCQL;

// The fields are key, value, then the null and list flags. Null's value is ignored because the
// null flag wins, and List's value is a comma-separated string.
ParamValue P(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
ParamValue Null(std::string key) { return {std::move(key), "ignored", true, false}; }
ParamValue List(std::string key, std::string value) {
  return {std::move(key), std::move(value), false, true};
}

// Arguments as readable text: 'text' or null.
std::vector<std::string> Show(const std::vector<Value> &args) {
  std::vector<std::string> out;
  for (const Value &v : args) {
    out.push_back(v.isNull() ? "null" : "'" + v.asText() + "'");
  }
  return out;
}

TEST(Params, Rewrite) {
  // want is the expected text, and args holds the expected arguments as Show renders them.
  struct Case {
    const char *name;
    std::string sql;
    std::vector<ParamValue> params;
    ParamPlaceholderStyle style;
    std::string want;
    std::vector<std::string> args;
  };
  // Bare marks are keyed ?1, ?2 by position and numbered by emission: binding only ?2 in "a = ?
  // AND b = ?" leaves the first mark alone and turns the second into $1. A list such as "1, 2,,3 "
  // is split on commas, trimmed, and its empty items dropped, giving three placeholders. A list
  // with no items becomes NULL with no argument.
  const Case cases[] = {
      // Notations and numbering.
      {"four notations",
       "SELECT * FROM t WHERE a = :a AND b = ${b} AND c = #{ c } AND d = %(d)s",
       {P("a", "1"), P("b", "2"), P("c", "3"), P("d", "4")},
       kDollar,
       "SELECT * FROM t WHERE a = $1 AND b = $2 AND c = $3 AND d = $4",
       {"'1'", "'2'", "'3'", "'4'"}},
      {"at sign", "WHERE a = @a", {P("a", "x")}, kQuestion, "WHERE a = ?", {"'x'"}},
      {"numbered by emission, not by key",
       "WHERE x = $2 AND y = $1",
       {P("$1", "a"), P("$2", "b")},
       kDollar,
       "WHERE x = $1 AND y = $2",
       {"'b'", "'a'"}},
      {"dollar key in question style",
       "WHERE x = $1",
       {P("$1", "v")},
       kQuestion,
       "WHERE x = ?",
       {"'v'"}},
      {"dollar key in dollar style",
       "WHERE x = $1",
       {P("$1", "v")},
       kDollar,
       "WHERE x = $1",
       {"'v'"}},
      {"key used twice binds twice",
       "WHERE a = :a OR b = :a",
       {P("a", "v")},
       kDollar,
       "WHERE a = $1 OR b = $2",
       {"'v'", "'v'"}},
      {"later record wins",
       "WHERE a = :a",
       {P("a", "1"), P("a", "2")},
       kQuestion,
       "WHERE a = ?",
       {"'2'"}},
      {"cql style",
       "SELECT * FROM t WHERE k = :k",
       {P("k", "1")},
       kCQL,
       "SELECT * FROM t WHERE k = ?",
       {"'1'"}},
      {"key trimmed inside braces",
       "#{  a  } ${\ta\n}",
       {P("a", "v")},
       kQuestion,
       "? ?",
       {"'v'", "'v'"}},

      // Bare question marks.
      {"bare question marks",
       "WHERE a = ? AND b = ?",
       {P("?1", "x"), P("?2", "y")},
       kDollar,
       "WHERE a = $1 AND b = $2",
       {"'x'", "'y'"}},
      {"only the second bare mark bound",
       "WHERE a = ? AND b = ?",
       {P("?2", "y")},
       kDollar,
       "WHERE a = ? AND b = $1",
       {"'y'"}},
      {"operators are not bare marks",
       "SELECT d ?| array['a'], d ?? 'b', d ?& x, d ? 'k'",
       {P("?1", "v")},
       kDollar,
       "SELECT d ?| array['a'], d ?? 'b', d ?& x, d $1 'k'",
       {"'v'"}},

      // Lists and nulls.
      {"list",
       "WHERE id IN (:ids)",
       {List("ids", "1, 2,,3 ")},
       kQuestion,
       "WHERE id IN (?, ?, ?)",
       {"'1'", "'2'", "'3'"}},
      {"empty list",
       "WHERE id IN (:ids)",
       {List("ids", " , ")},
       kQuestion,
       "WHERE id IN (NULL)",
       {}},
      {"list then a scalar keep counting",
       "WHERE id IN (:ids) AND x = :x",
       {List("ids", "a,b"), P("x", "c")},
       kDollar,
       "WHERE id IN ($1, $2) AND x = $3",
       {"'a'", "'b'", "'c'"}},
      {"null wins over list",
       "WHERE a = :a",
       {{"a", "1,2", true, true}},
       kQuestion,
       "WHERE a = ?",
       {"null"}},
      {"null",
       "WHERE a = :a AND b = :b",
       {Null("a"), P("b", "")},
       kDollar,
       "WHERE a = $1 AND b = $2",
       {"null", "''"}},

      // Unknown keys and what is not a reference.
      {"unknown key stays",
       "WHERE a = :zzz AND b = :b",
       {P("b", "1")},
       kQuestion,
       "WHERE a = :zzz AND b = ?",
       {"'1'"}},
      {"casts",
       "SELECT x::int, :a::text",
       {P("a", "1"), P("int", "2"), P("text", "3")},
       kQuestion,
       "SELECT x::int, ?::text",
       {"'1'"}},
      {"system variables",
       "SELECT @@version, @a",
       {P("version", "1"), P("a", "2")},
       kQuestion,
       "SELECT @@version, ?",
       {"'2'"}},
      {"no identifier after the sign",
       "SELECT :1, @ x, : x",
       {P("1", "a"), P("x", "b")},
       kQuestion,
       "SELECT :1, @ x, : x",
       {}},
      {"malformed enclosed references",
       "#{ } #{b} %(x) %(a)s ${} #{c",
       {P("b", "1"), P("x", "2"), P("a", "3"), P("c", "4")},
       kQuestion,
       "#{ } ? %(x) ? ${} #{c",
       {"'1'", "'3'"}},
      {"digits followed by a dollar", "SELECT $1$", {P("$1", "v")}, kQuestion, "SELECT $1$", {}},

      // Quoted regions and comments.
      {"every quoted region and comment",
       "SELECT ':a', \":a\", `:a`, $$ :a $$, $q$ :a $q$, -- :a\n /* :a */ :a",
       {P("a", "v")},
       kQuestion,
       "SELECT ':a', \":a\", `:a`, $$ :a $$, $q$ :a $q$, -- :a\n /* :a */ ?",
       {"'v'"}},
      {"doubled quotes stay inside",
       "SELECT 'it''s :a', \"x\"\":a\", :a",
       {P("a", "v")},
       kQuestion,
       "SELECT 'it''s :a', \"x\"\":a\", ?",
       {"'v'"}},
      {"other tag inside a dollar quote",
       "$a$ $b$ :x $a$ :x",
       {P("x", "v")},
       kQuestion,
       "$a$ $b$ :x $a$ ?",
       {"'v'"}},
      {"closing delimiter overlapping the opener",
       "$a$a$ :x $a$ :x",
       {P("x", "v")},
       kQuestion,
       "$a$a$ :x $a$ ?",
       {"'v'"}},
      {"overlapping delimiter after an unclosed one",
       "$z$ :x $a$a$ :x $a$ :x",
       {P("x", "v")},
       kQuestion,
       "$z$ ? $a$a$ :x $a$ ?",
       {"'v'", "'v'"}},
      {"unclosed dollar tag is plain text",
       "SELECT $t$ :a",
       {P("a", "v")},
       kQuestion,
       "SELECT $t$ ?",
       {"'v'"}},
      {"unterminated string", "SELECT ':a", {P("a", "v")}, kQuestion, "SELECT ':a", {}},
      {"unterminated block comment",
       "SELECT 1 /* :a",
       {P("a", "v")},
       kQuestion,
       "SELECT 1 /* :a",
       {}},
      {"double slash is a comment in cql",
       "SELECT 1 // :a\n, :a",
       {P("a", "v")},
       kCQL,
       "SELECT 1 // :a\n, ?",
       {"'v'"}},
      {"double slash is no comment elsewhere",
       "SELECT 1 // :a\n, :a",
       {P("a", "v")},
       kQuestion,
       "SELECT 1 // ?\n, ?",
       {"'v'", "'v'"}},
      {"multibyte text passes through",
       "SELECT 'é', :a -- ü",
       {P("a", "v")},
       kQuestion,
       "SELECT 'é', ? -- ü",
       {"'v'"}},
  };
  // Each case is named in the trace, so a failure points to its row.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RewrittenParams r = RewriteParams(c.sql, c.params, c.style);
    EXPECT_EQ(r.sql, c.want);
    EXPECT_EQ(Show(r.args), c.args);
  }
}

// With no parameter records the text comes back unchanged, even where references and bare marks
// appear, and no arguments are produced.
TEST(Params, NoRecordsLeavesTextUnscanned) {
  RewrittenParams r = RewriteParams("SELECT :a, $1, ? -- x", {}, kDollar);
  EXPECT_EQ(r.sql, "SELECT :a, $1, ? -- x");
  EXPECT_TRUE(r.args.empty());
}

// A value never reaches the text, whatever it holds.
TEST(Params, ValuesStayOutOfTheText) {
  // The value, quote and comment included, goes only into args, and the text gets a placeholder.
  RewrittenParams r = RewriteParams("WHERE a = :a", {P("a", "x'; DROP TABLE t; --")}, kQuestion);
  EXPECT_EQ(r.sql, "WHERE a = ?");
  EXPECT_EQ(Show(r.args), (std::vector<std::string>{"'x'; DROP TABLE t; --'"}));
}

// Openers without closers, in numbers: each must be passed over once, and
// the references between them still bind.
TEST(Params, ManyUnclosedOpeners) {
  std::string sql;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    // Each repetition uses a new tag, so no later $tN$ closes an earlier one. Every dollar opener
    // therefore stays plain text, and the :a after it still binds.
    std::string tag = "t" + std::to_string(i);
    sql += "$" + tag + "$ #{ %( :a ";
    want += "$" + tag + "$ #{ %( ? ";
  }
  // One record binds all 2000 references, one argument each.
  RewrittenParams r = RewriteParams(sql, {P("a", "v")}, kQuestion);
  EXPECT_EQ(r.sql, want);
  EXPECT_EQ(r.args.size(), 2000u);
}

} // namespace
} // namespace vex
