// The schema tree of a cluster as the fake's system_schema tables describe
// it: hidden keyspaces, CDC logs, index entries and the views behind them,
// column order with edit keys, functions, aggregates and user types, and
// tables that some clusters lack.

#include "backend/service/cassandra/cql_introspection.h"

#include <gtest/gtest.h>

#include "backend/service/cassandra/cassandra_manager.h"
#include "fakes/cql_fake_server.h"

namespace vex {
namespace {

using fakes::CellInt;
using fakes::CellList;
using fakes::CellMap;
using fakes::CellText;
using fakes::CqlCell;
using fakes::CqlFakeServer;
using fakes::CqlFakeTable;
using fakes::CqlInt;
using fakes::CqlList;
using fakes::CqlMap;
using fakes::CqlText;

// Builds a system_schema table whose columns are all text, in the order of names; the rows are
// used as given, so each row should hold one cell per name.
CqlFakeTable texts(const std::vector<std::string> &names,
                   const std::vector<std::vector<CqlCell>> &rows) {
  CqlFakeTable t;
  t.keyspace = "system_schema";
  for (const auto &n : names) {
    t.columns.push_back({n, CqlText()});
  }
  t.rows = rows;
  return t;
}

// Registers canned answers for the system_schema reads the introspection makes. The data is chosen
// so that each rule the test checks has a case: hidden keyspaces, duplicates, CDC logs with and
// without a base table, unsorted columns, index targets in three spellings, and a type whose field
// lists differ in length.
void serveSchema(CqlFakeServer &f) {
  // Lower-case "system" and "system_schema" are dropped as hidden, and "System" stays because the
  // match is case-sensitive. The second "shop" does not add a schema, so the tree ends with
  // exactly two.
  f.OnRows("SELECT keyspace_name FROM system_schema.keyspaces",
           texts({"keyspace_name"}, {{CellText("system")},
                                     {CellText("System")},
                                     {CellText("shop")},
                                     {CellText("system_schema")},
                                     {CellText("shop")}}));
  // orders_scylla_cdc_log has its base table orders and is expected as CDC_LOG, while
  // lonely_scylla_cdc_log has no base and stays a plain TABLE. system.local sits in a hidden
  // keyspace.
  f.OnRows(
      "SELECT keyspace_name, table_name FROM system_schema.tables",
      texts({"keyspace_name", "table_name"}, {{CellText("shop"), CellText("orders")},
                                              {CellText("shop"), CellText("orders_scylla_cdc_log")},
                                              {CellText("shop"), CellText("lonely_scylla_cdc_log")},
                                              {CellText("system"), CellText("local")}}));
  CqlFakeTable cols;
  cols.columns = {{"keyspace_name", CqlText()}, {"table_name", CqlText()},
                  {"column_name", CqlText()},   {"kind", CqlText()},
                  {"position", CqlInt()},       {"clustering_order", CqlText()},
                  {"type", CqlText()}};
  auto col = [](const char *t, const char *n, const char *kind, int pos, const char *order,
                const char *type) {
    return std::vector<CqlCell>{CellText("shop"), CellText(t),     CellText(n),   CellText(kind),
                                CellInt(pos),     CellText(order), CellText(type)};
  };
  // Rows are out of order. The expected result puts partition keys by position (k1 at 0, then k2
  // at 1), then the clustering column, then regular columns by name (alpha before zeta). attnum
  // counts from 1 in that order. The by_day row belongs to the view.
  cols.rows = {col("orders", "zeta", "regular", -1, "none", "text"),
               col("orders", "k2", "partition_key", 1, "none", "int"),
               col("orders", "at", "clustering", 0, "DESC", "timestamp"),
               col("orders", "alpha", "regular", -1, "none", "int"),
               col("orders", "k1", "partition_key", 0, "none", "uuid"),
               col("by_day", "day", "partition_key", 0, "none", "date")};
  f.OnRows("SELECT keyspace_name, table_name, column_name, kind, position, clustering_order, type "
           "FROM system_schema.columns",
           cols);
  // by_zeta_index is missing from the expected table list, so it is dropped as the view behind
  // index by_zeta. by_day stays as a MATERIALIZED_VIEW.
  f.OnRows("SELECT keyspace_name, view_name FROM system_schema.views",
           texts({"keyspace_name", "view_name"}, {{CellText("shop"), CellText("by_day")},
                                                  {CellText("shop"), CellText("by_zeta_index")}}));
  CqlFakeTable idx;
  idx.columns = {{"keyspace_name", CqlText()},
                 {"table_name", CqlText()},
                 {"index_name", CqlText()},
                 {"options", CqlMap(CqlText(), CqlText())}};
  auto index = [](const char *name, const char *target) {
    return std::vector<CqlCell>{
        CellText("shop"), CellText("orders"), CellText(name),
        CellMap({{CellText("class_name"), CellText("x")}, {CellText("target"), CellText(target)}})};
  };
  // The targets check unwrapping: "values(zeta)" gives zeta, the quoted form collapses its doubled
  // quote to Al"pha, and the padded " keys( alpha ) " trims to alpha.
  idx.rows = {index("by_zeta", "values(zeta)"), index("by_quoted", "\"Al\"\"pha\""),
              index("by_keys", " keys( alpha ) ")};
  f.OnRows("SELECT keyspace_name, table_name, index_name, options FROM system_schema.indexes", idx);
  CqlFakeTable fn;
  fn.columns = {{"keyspace_name", CqlText()},
                {"function_name", CqlText()},
                {"argument_types", CqlList(CqlText())},
                {"return_type", CqlText()}};
  fn.rows = {{CellText("shop"), CellText("total"), CellList({CellText("int")}), CellText("int")}};
  f.OnRows("SELECT keyspace_name, function_name, argument_types, return_type FROM "
           "system_schema.functions",
           fn);
  // The aggregate table copies the function's row under aggregate_name. Both land in
  // shop.functions, which therefore holds two entries with argument types {"int"}.
  CqlFakeTable ag = fn;
  ag.columns[1].name = "aggregate_name";
  f.OnRows("SELECT keyspace_name, aggregate_name, argument_types, return_type FROM "
           "system_schema.aggregates",
           ag);
  CqlFakeTable ty;
  ty.columns = {{"keyspace_name", CqlText()},
                {"type_name", CqlText()},
                {"field_names", CqlList(CqlText())},
                {"field_types", CqlList(CqlText())}};
  // Two field names but only one field type. The expected fieldList has one entry, so names and
  // types pair only up to the shorter list.
  ty.rows = {{CellText("shop"), CellText("address"),
              CellList({CellText("street"), CellText("zip")}), CellList({CellText("text")})}};
  f.OnRows("SELECT keyspace_name, type_name, field_names, field_types FROM system_schema.types",
           ty);
}

// serveSchema registers no system.local query, so "Fake Cluster" comes from the fake's own answer
// for the cluster name.
TEST(CqlSchema, TheTreeOfTheFakeCluster) {
  CqlFakeServer f;
  serveSchema(f);
  ConnectParams p;
  p.type = "scylladb";
  p.host = f.options().address;
  p.port = f.port();
  auto m = NewCassandraManager("schema", p);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto info = (*m)->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->name, "Fake Cluster");
  ASSERT_EQ(info->schemas.size(), 2u);
  EXPECT_EQ(info->schemas[0].name, "System"); // hidden names match case-sensitively
  const SchemaInfo &shop = info->schemas[1];
  ASSERT_EQ(shop.name, "shop");
  std::vector<std::string> tables;
  for (const auto &t : shop.tables) {
    tables.push_back(t.name + ":" + t.type.value_or(""));
  }
  // Tables are sorted by name whatever their kind, and the type suffix shows how each was
  // classified.
  EXPECT_EQ(tables,
            (std::vector<std::string>{"by_day:MATERIALIZED_VIEW", "lonely_scylla_cdc_log:TABLE",
                                      "orders:TABLE", "orders_scylla_cdc_log:CDC_LOG"}));
  // Index 2 is orders because of that sort. Its tableOid is "keyspace.table".
  const TableInfo &orders = shop.tables[2];
  EXPECT_EQ(orders.tableOid, "shop.orders");
  std::vector<std::string> cols;
  for (const auto &c : orders.columns) {
    cols.push_back(c.name + ":" + c.keyKind.value_or("-") + ":" +
                   std::to_string(c.attnum.value_or(0)));
  }
  // keyKind is "partition", or "clustering_desc" for a DESC clustering column. The index entries
  // come after the real columns, sorted by name, with no position (printed as 0).
  EXPECT_EQ(cols, (std::vector<std::string>{"k1:partition:1", "k2:partition:2",
                                            "at:clustering_desc:3", "alpha:-:4", "zeta:-:5",
                                            "by_keys:-:0", "by_quoted:-:0", "by_zeta:-:0"}));
  EXPECT_EQ(orders.columns[5].columnType, "INDEX");
  EXPECT_EQ(orders.columns[5].columns, std::vector<std::string>{"alpha"});
  EXPECT_EQ(orders.columns[6].columns, std::vector<std::string>{"Al\"pha"});
  EXPECT_EQ(orders.columns[7].columns, std::vector<std::string>{"zeta"});
  // shop.tables[0] is the view by_day, which carries no tableOid.
  EXPECT_FALSE(shop.tables[0].tableOid.has_value());
  ASSERT_EQ(shop.functions.size(), 2u);
  EXPECT_EQ(shop.functions[0].argTypes, std::vector<std::string>{"int"});
  ASSERT_EQ(shop.compositeTypes.size(), 1u);
  ASSERT_EQ(shop.compositeTypes[0].fieldList.size(), 1u);
  EXPECT_EQ(shop.compositeTypes[0].fieldList[0].name, "street");
}

// The views read and the cluster-name read are optional. When they fail, the name falls back to
// "cluster", and shop keeps only the three rows of system_schema.tables, since neither view is
// known any more.
TEST(CqlSchema, MissingOptionalTablesStillGiveATree) {
  CqlFakeServer f;
  serveSchema(f);
  // No views, no cluster name: those reads fail and are ignored.
  f.On("SELECT keyspace_name, view_name FROM system_schema.views", [](const auto &) {
    return fakes::CqlFakeResponse::Fail(fakes::CqlFakeError::Invalid("unconfigured table views"));
  });
  f.On("SELECT cluster_name FROM system.local WHERE key = 'local'", [](const auto &) {
    return fakes::CqlFakeResponse::Fail(fakes::CqlFakeError::Invalid("no"));
  });
  ConnectParams p;
  p.type = "cassandra";
  p.host = f.options().address;
  p.port = f.port();
  auto m = NewCassandraManager("schema", p);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto info = (*m)->GetDatabaseInfo(Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->name, "cluster");
  EXPECT_EQ(info->schemas[1].tables.size(), 3u);
  // A required read that fails ends the call.
  f.On("SELECT keyspace_name FROM system_schema.keyspaces", [](const auto &) {
    return fakes::CqlFakeResponse::Fail(fakes::CqlFakeError::Unauthorized("no access"));
  });
  auto denied = (*m)->GetDatabaseInfo(Context::Background());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "no access");
  (*m)->Close();
  EXPECT_EQ((*m)->GetDatabaseInfo(Context::Background()).error().message(), "not connected");
}

} // namespace
} // namespace vex
