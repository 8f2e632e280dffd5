/*
 * Tests the DynamoDB value helpers: pulling the statement, its kind and its table out of PartiQL
 * text, building a column list from a table description, turning attribute values into cells,
 * typing columns across items, and encoding query arguments as attribute values. Each test is
 * table-driven, with SCOPED_TRACE naming the failing input.
 */
#include "backend/service/dynamodb/dynamodb_values.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

// Parses a JSON fixture; a parse failure is recorded as a test failure and an empty node is
// returned, so the test goes on instead of dereferencing a failed result.
JsonNode J(std::string_view text) {
  auto r = ParseJson(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : JsonNode{};
}

TEST(DdbText, StatementKindAndTable) {
  struct Case {
    const char *text;
    const char *statement;
    PartiQLStatementKind kind;
    const char *table;
  };
  // Leading comments, whitespace and trailing semicolons are dropped, but text after a semicolon
  // is kept, as the UPDATE case shows. An unclosed block comment or a line comment with no line
  // end leaves an empty statement of kind Other. A quoted name with a doubled quote gives Mu"sic.
  // Wrapping in parentheses or EXISTS makes the kind Other, though EXISTS still yields table t.
  // Unquoted t.idx stays whole, while quoted "t"."idx" yields only t. INSERT and UPDATE give no
  // table here; DELETE gives t.
  const Case cases[] = {
      {"-- note\n  SELECT * FROM t;", "SELECT * FROM t", PartiQLStatementKind::Read, "t"},
      {"/* never closed SELECT 1", "", PartiQLStatementKind::Other, ""},
      {"-- no line end", "", PartiQLStatementKind::Other, ""},
      {"/* a */ /* b */\tselect x from \"Mu\"\"sic\" ;; ", "select x from \"Mu\"\"sic\"",
       PartiQLStatementKind::Read, "Mu\"sic"},
      {"(SELECT 1)", "(SELECT 1)", PartiQLStatementKind::Other, ""},
      {"EXISTS(SELECT * FROM t)", "EXISTS(SELECT * FROM t)", PartiQLStatementKind::Other, "t"},
      {"SELECT * FROM t.idx", "SELECT * FROM t.idx", PartiQLStatementKind::Read, "t.idx"},
      {"SELECT * FROM \"t\".\"idx\"", "SELECT * FROM \"t\".\"idx\"", PartiQLStatementKind::Read,
       "t"},
      {"insert into t value {'a':1}", "insert into t value {'a':1}", PartiQLStatementKind::Write,
       ""},
      {"UPDATE t SET a=1; -- later", "UPDATE t SET a=1; -- later", PartiQLStatementKind::Write, ""},
      {"DELETE FROM t WHERE pk='x'", "DELETE FROM t WHERE pk='x'", PartiQLStatementKind::Write,
       "t"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ddbStatement(c.text), c.statement);
    EXPECT_EQ(classifyPartiQL(c.text), c.kind);
    EXPECT_EQ(ddbTableOf(c.text), c.table);
  }
}

TEST(DdbColumns, KeysThenAttributesThenIndexes) {
  // KeySchema lists sk before pk, and lk is defined before gpk, so the expected order below shows
  // the sorting.
  const JsonNode table = J(R"({
    "AttributeDefinitions":[{"AttributeName":"sk","AttributeType":"N"},
      {"AttributeName":"lk","AttributeType":"S"},{"AttributeName":"pk","AttributeType":"S"},
      {"AttributeName":"gpk","AttributeType":"B"}],
    "KeySchema":[{"AttributeName":"sk","KeyType":"RANGE"},{"AttributeName":"pk","KeyType":"HASH"}],
    "GlobalSecondaryIndexes":[{"IndexName":"gsi1","KeySchema":[{"AttributeName":"gpk","KeyType":"HASH"}]}],
    "LocalSecondaryIndexes":[{"IndexName":"lsi1","KeySchema":[{"AttributeName":"sk","KeyType":"HASH"},{"AttributeName":"lk","KeyType":"RANGE"}]}]})");
  const auto cols = ddbTableColumns(table);
  // Asserted rather than expected, because the loop below indexes want by the position in cols.
  ASSERT_EQ(cols.size(), 6u);
  struct Want {
    const char *name, *type, *role, *keyKind;
    bool nullable;
  };
  // Key attributes come first, partition before sort, then the other attributes by name, then
  // global and then local indexes. Only keys are non-nullable.
  const Want want[] = {{"pk", "S", "PRIMARY_KEY", "partition", false},
                       {"sk", "N", "PRIMARY_KEY", "sort", false},
                       {"gpk", "B", "COLUMN", "", true},
                       {"lk", "S", "COLUMN", "", true},
                       {"gsi1", "INDEX", "INDEX", "", false},
                       {"lsi1", "INDEX", "INDEX", "", false}};
  for (std::size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(cols[i].name, want[i].name);
    EXPECT_EQ(cols[i].type, want[i].type);
    EXPECT_EQ(cols[i].columnType, want[i].role);
    EXPECT_EQ(cols[i].keyKind.value_or(""), want[i].keyKind);
    EXPECT_EQ(cols[i].nullable, want[i].nullable);
    EXPECT_EQ(cols[i].isPrimary.has_value(), std::string(want[i].role) == "PRIMARY_KEY");
  }
  EXPECT_EQ(cols[4].columns, std::vector<std::string>{"gpk"});
  // Index entries list their key attributes in KeySchema order, not by name.
  EXPECT_EQ(cols[5].columns, (std::vector<std::string>{"sk", "lk"}));
}

TEST(DdbCells, PlainFormsAndScalars) {
  struct Case {
    const char *attr;
    Value want;
  };
  // Map keys come out sorted (a before b). Base64 binary "Af8=" becomes 0x-prefixed hex 0x01ff. N
  // keeps its exact text, so "1.50" keeps its trailing zero. Sets and lists become JSON text, with
  // "<a>" and "&" unescaped.
  const Case cases[] = {
      {R"({"M":{"b":{"N":"1"},"a":{"S":"x"}}})", Value(R"({"a":"x","b":1})")},
      {R"({"B":"Af8="})", Value("0x01ff")},
      {R"({"N":"1.50"})", Value(NumberText{"1.50"})},
      {R"({"NULL":true})", Value()},
      {R"({"BOOL":false})", Value(false)},
      {R"({"SS":["<a>","&"]})", Value(R"(["<a>","&"])")},
      {R"({"NS":["1","2.5e3"]})", Value("[1,2.5e3]")},
      {R"({"BS":["AQ=="]})", Value(R"(["0x01"])")},
      {R"({"L":[{"N":"1"},{"NULL":true},{"BOOL":true},{"L":[]}]})", Value("[1,null,true,[]]")},
      // Numbers JSON cannot carry bare travel as strings, never as a null cell.
      {R"({"NS":["+1",".5","1."]})", Value(R"(["+1",".5","1."])")},
      {R"({"M":{"n":{"N":"Infinity"}}})", Value(R"({"n":"Infinity"})")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.attr);
    EXPECT_EQ(ddbCell(J(c.attr)), c.want);
  }
}

TEST(DdbRows, ColumnTypesAndOrder) {
  const std::vector<JsonNode> items = {
      J(R"({"z":{"S":"x"},"a":{"S":"x"},"n":{"NULL":true},"sk":{"N":"1"},"pk":{"S":"p"}})"),
      J(R"({"a":{"N":"1"},"b":{"NULL":true},"pk":{"S":"q"}})"),
      J(R"({"b":{"S":"y"},"n":{"NULL":true}})")};
  std::vector<ColumnMetadata> cols;
  DBResult r;
  // collected writes the rows into r, so the rows are read back from r.results.
  ResultRows collected(Context::Background(), r);
  ASSERT_TRUE(ddbRows(items, {"pk", "sk"}, cols, collected).ok());
  const std::vector<Row> &rows = r.results;
  ASSERT_EQ(cols.size(), 6u);
  const char *names[] = {"pk", "sk", "a", "b", "n", "z"};
  // a is S in one item and N in another, giving "mixed". n is only ever NULL, giving "NULL". b is
  // NULL and then S, giving S, so NULL does not decide a type.
  const char *types[] = {"S", "N", "mixed", "S", "NULL", "S"};
  const char *kinds[] = {"TEXT", "DECIMAL", "OTHER", "TEXT", "OTHER", "TEXT"};
  for (std::size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(cols[i].name, names[i]);
    EXPECT_EQ(cols[i].sqlTypeName, types[i]);
    EXPECT_EQ(cols[i].columnType, kinds[i]);
    EXPECT_EQ(cols[i].nullable, i >= 2);
  }
  ASSERT_EQ(rows.size(), 3u);
  // Attributes missing from an item fill with null. The second item has no sk, n or z, and the
  // third has no pk either.
  EXPECT_EQ(rows[1], (Row{Value("q"), Value(), Value(NumberText{"1"}), Value(), Value(), Value()}));
  EXPECT_EQ(rows[2][0], Value());
}

TEST(DdbParameters, Forms) {
  struct Case {
    Value arg;
    const char *want;
  };
  // A string that reads as a decimal number becomes N after trimming, accepting a sign, a bare
  // leading or trailing dot, and an exponent; "1e" and hex stay S. Only the exact text "true"
  // becomes BOOL, untrimmed. A null becomes NULL, and a non-string Value(12) is sent as S "12".
  const Case cases[] = {
      {Value("42"), R"({"N":"42"})"},      {Value("-1.5e3"), R"({"N":"-1.5e3"})"},
      {Value(".5"), R"({"N":".5"})"},      {Value("5."), R"({"N":"5."})"},
      {Value("1e"), R"({"S":"1e"})"},      {Value("0x10"), R"({"S":"0x10"})"},
      {Value("true"), R"({"BOOL":true})"}, {Value("True"), R"({"S":"True"})"},
      {Value(" 7 "), R"({"N":"7"})"},      {Value(" true"), R"({"S":" true"})"},
      {Value(), R"({"NULL":true})"},       {Value(12), R"({"S":"12"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    const auto p = ddbParameters({c.arg});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ToJsonText(p[0]), c.want);
  }
  EXPECT_TRUE(ddbParameters({}).empty());
}

} // namespace
} // namespace vex
