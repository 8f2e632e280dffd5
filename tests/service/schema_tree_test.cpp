/*
 * Pins the serialised form of the schema tree, checked as raw CBOR bytes and as JSON rendered from
 * that CBOR. Some lists are always written, even empty (a database's schemas and tables, a
 * schema's tables, a table's columns, a trigger's events); others, such as functions and
 * builtinFunctions, appear only when filled. Optional facts are left out when unset and written
 * once set, even to zero, false, an empty text or an empty list. SmallTree holds one instance of
 * each case for a golden comparison.
 */
#include "backend/service/schema_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cbor_testing.h"

namespace vex {
namespace {

using testing::Cbor;
using testing::CborAsJson;
using testing::Hex;

// A small tree with every kind of presence: lists always written (empty root
// "tables", empty trigger "events"), optional parts left out (index
// "columns" on plain columns, no functions), and facts written even when zero
// (attnum 0, isPrimary false, an empty foreignKeys list).
DatabaseInfo SmallTree() {
  // The empty last action is left out of the column's foreign key in the JSON, while deleteAction
  // is written.
  ColumnFKInfo fk{"fk_owner", "main", "users", {"id"}, "CASCADE", ""};

  ColumnInfo id;
  id.name = "id";
  id.type = "INTEGER";
  id.columnType = kColumnRolePrimaryKey;
  // attnum is set to 0 and so is written; the index column below leaves it unset and shows none.
  id.attnum = 0;
  id.isPrimary = true;
  id.isForeign = true;
  id.foreignKeys = std::vector<ColumnFKInfo>{fk};

  ColumnInfo note;
  note.name = "note";
  note.type = "TEXT";
  note.nullable = true;
  note.attnum = 1;
  // hasDefault and isPrimary set to false are written as false; on id, hasDefault stays unset and
  // is absent.
  note.hasDefault = false;
  note.isPrimary = false;
  note.foreignKeys = std::vector<ColumnFKInfo>{};

  ColumnInfo index;
  index.name = "idx_note";
  index.type = "btree";
  index.columnType = kColumnRoleIndex;
  // Only the index lists columns; on plain columns the key is absent.
  index.columns = {"note"};
  index.isUnique = false;

  // events is never set, yet it is written as an empty list, and isEnabled appears as true without
  // being set.
  TriggerInfo trg;
  trg.name = "t";
  trg.timing = "AFTER";
  trg.orientation = "ROW";

  TableInfo table;
  table.name = "items";
  table.columns = {id, note, index};
  table.type = "r";
  // tableOid set to an empty text is still written; left unset, as in the logs table below, it is
  // absent.
  table.tableOid = "";
  table.triggers = {trg};

  SchemaInfo schema;
  schema.name = "main";
  schema.tables = {table};

  DatabaseInfo db;
  db.name = "sqlite";
  // The database's own tables list stays empty and is written as such.
  db.schemas = {schema};
  return db;
}

TEST(SchemaTree, GoldenJsonOfEveryPresenceKind) {
  // Compared as one string, so key order is pinned as well as content.
  EXPECT_EQ(
      CborAsJson(SmallTree()),
      R"({"name":"sqlite","schemas":[{"name":"main","tables":[{"name":"items","columns":[)"
      R"({"name":"id","type":"INTEGER","columnType":"PRIMARY_KEY","nullable":false,)"
      R"("nodeType":"column","attnum":0,"isPrimary":true,"isForeign":true,)"
      R"("foreignKeys":[{"name":"fk_owner","schema":"main","table":"users","columns":["id"],)"
      R"("deleteAction":"CASCADE"}]},)"
      R"({"name":"note","type":"TEXT","columnType":"COLUMN","nullable":true,)"
      R"("nodeType":"column","attnum":1,"hasDefault":false,"isPrimary":false,"foreignKeys":[]},)"
      R"({"name":"idx_note","type":"btree","columnType":"INDEX","nullable":false,)"
      R"("columns":["note"],"nodeType":"column","isUnique":false}],)"
      R"("nodeType":"table","tableOid":"","type":"r",)"
      R"("triggers":[{"name":"t","events":[],"timing":"AFTER","orientation":"ROW",)"
      R"("isEnabled":true,"nodeType":"trigger"}]}],"nodeType":"schema"}],)"
      R"("tables":[],"nodeType":"database"})");
}

// A schema given only a name still writes its empty tables list, as does the database.
TEST(SchemaTree, EmptyDatabaseKeepsItsLists) {
  DatabaseInfo db;
  db.name = "sqlite";
  db.schemas.push_back(SchemaInfo{.name = "main"});
  // a4 name "sqlite" schemas [ {a3 name "main" tables [] nodeType "schema"} ]
  //    tables [] nodeType "database"
  EXPECT_EQ(Hex(Cbor(db)), "a4"
                           "646e616d656673716c697465"
                           "67736368656d617381"
                           "a3646e616d65646d61696e"
                           "667461626c657380"
                           "686e6f64655479706566736368656d61"
                           "667461626c657380"
                           "686e6f646554797065686461746162617365");
}

// Unset, attnum is absent and only the leading byte differs from head; set, to 0 or to a negative
// number, its key and value follow head.
TEST(SchemaTree, AttnumZeroWrittenAbsentLeftOut) {
  ColumnInfo c;
  c.name = "a";
  c.type = "INT";
  const std::string head = "a6"
                           "646e616d656161"
                           "647479706563494e54"
                           "6a636f6c756d6e5479706566434f4c554d4e"
                           "686e756c6c61626c65f4"
                           "686e6f64655479706566636f6c756d6e";
  EXPECT_EQ(Hex(Cbor(c)), "a5" + head.substr(2));
  c.attnum = 0;
  EXPECT_EQ(Hex(Cbor(c)), head + "66617474"
                                 "6e756d00");
  c.attnum = -2; // a system column's position keeps its sign
  EXPECT_EQ(Hex(Cbor(c)), head + "66617474"
                                 "6e756d21");
}

// Empty texts and lists of a function are left out, while a composite type always writes its
// fields list.
TEST(SchemaTree, OptionalListsAndTexts) {
  SchemaInfo s{.name = "public"};
  s.functions.push_back({"f", "", {}, "", kNodeFunction});
  s.compositeTypes.push_back({"pt", "public", {}, kNodeCompositeType});
  s.compositeTypes[0].fieldList.push_back({"x", "int4"});
  EXPECT_EQ(CborAsJson(s), R"({"name":"public","tables":[],"nodeType":"schema",)"
                           R"("functions":[{"name":"f","nodeType":"function"}],)"
                           R"("compositeTypes":[{"name":"pt","schema":"public",)"
                           R"("fields":[{"name":"x","type":"int4","nodeType":"field"}],)"
                           R"("nodeType":"compositeType"}]})");
  FunctionInfo f{"g", "public", {"integer", "text"}, "void"};
  EXPECT_EQ(CborAsJson(f), R"({"name":"g","schema":"public","argTypes":["integer","text"],)"
                           R"("returnType":"void","nodeType":"function"})");
  CompositeTypeInfo empty{.name = "e", .schema = "s"};
  EXPECT_EQ(CborAsJson(empty),
            R"({"name":"e","schema":"s","fields":[],"nodeType":"compositeType"})");
  // builtinFunctions appears only once filled, after the nodeType tag.
  DatabaseInfo db{.name = "duckdb"};
  db.builtinFunctions = {"abs"};
  EXPECT_EQ(
      CborAsJson(db),
      R"({"name":"duckdb","schemas":[],"tables":[],"nodeType":"database","builtinFunctions":["abs"]})");
  TableInfo t{.name = "logs"};
  // schemaOid appears only when set.
  t.schemaOid = "2200";
  EXPECT_EQ(CborAsJson(t), R"({"name":"logs","columns":[],"nodeType":"table","schemaOid":"2200"})");
}

TEST(SchemaTree, ForeignKeyFromCatalogueJson) {
  // The catalogue hands over foreign keys as JSON with the actions always set.
  ForeignKey fk;
  // Decoding the catalogue's JSON and serialising the result must give back the same keys in the
  // same order, empty action included.
  Status st = DecodeJson(R"({"name":"fk","schema":"public","table":"t","columns":["a","b"],)"
                         R"("deleteAction":"","updateAction":"SET NULL"})",
                         fk);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(CborAsJson(fk), R"({"name":"fk","schema":"public","table":"t","columns":["a","b"],)"
                            R"("deleteAction":"","updateAction":"SET NULL"})");
  // As seen from the column, an empty action is left out.
  EXPECT_EQ(CborAsJson(ToColumnFKInfo(fk)),
            R"({"name":"fk","schema":"public","table":"t","columns":["a","b"],)"
            R"("updateAction":"SET NULL"})");
  // A ColumnFKInfo without columns still writes an empty columns list, and its unset actions are
  // absent.
  ColumnFKInfo none{.name = "fk2", .schema = "s", .table = "t"};
  EXPECT_EQ(CborAsJson(none), R"({"name":"fk2","schema":"s","table":"t","columns":[]})");
}

} // namespace
} // namespace vex
