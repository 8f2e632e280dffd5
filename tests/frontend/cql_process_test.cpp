// The main road of a "cassandra" and a "scylladb" source through the real
// binary, over the fake CQL server with a password and TLS: connect, version,
// paged query, a statement list sent as one batch, the read-only twin
// refusing a write, the schema, and the disconnect.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "fakes/cql_fake_server.h"
#include "frontend/host_session.h"
#include "support/test_certs.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;
using testing::HostSession;
using testing::Rows;
namespace f = fakes;

// Each instance runs the same test once for one source type string, "cassandra" or "scylladb", as
// set by INSTANTIATE_TEST_SUITE_P below.
class CqlProcessTest : public ::testing::TestWithParam<const char *> {};

TEST_P(CqlProcessTest, MainRoad) {
  const std::string type = GetParam();
  // A throwaway CA issues the server's leaf certificate. Only the CA's PEM is written to disk, as
  // ca.pem, and the binary is pointed at it through caCertPath to verify the fake's certificate.
  auto ca = testing::TestCert::SelfSigned(testing::CAProfile("CQL CA"));
  auto leaf = ca.Issue(testing::ServerProfile("node"));
  const std::string dir = testing::MakeTempDir("vex-cql-e2e-");
  testing::WriteTextFile(dir + "/ca.pem", ca.CertPEM());
  // The shared_ptr's deleter is SSL_CTX_free, and the fake options hold a copy of it, so the
  // context lives as long as the fake server does.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), leaf.cert());
  SSL_CTX_use_PrivateKey(ctx.get(), leaf.key());

  f::CqlFakeOptions o;
  o.user = "app";
  o.password = "pa55";
  o.tls = ctx;
  // The version check after Connect expects this value as "ScyllaDB 2025.1.2" for the scylladb
  // type, and "Cassandra 4.1.5" for the cassandra type.
  o.scyllaVersion = "2025.1.2";
  f::CqlFakeServer fake(o);
  f::CqlFakeTable t;
  t.keyspace = "shop";
  t.name = "items";
  t.columns = {{"id", f::CqlInt()}, {"name", f::CqlText()}};
  // Three rows are queried with a page size of two. The first page holds rows 1 and 2 with hasNext
  // true, and the second page, at offset 2, holds only row 3.
  t.rows = {{f::CellInt(1), f::CellText("a")},
            {f::CellInt(2), f::CellText("b")},
            {f::CellInt(3), f::CellText("c")}};
  fake.OnRows("SELECT id, name FROM shop.items", t);
  // The three system_schema tables feed the GetSchema call further down. The keyspaces list also
  // holds "system", and the schema check expects that keyspace to be absent from the answer.
  fake.OnRows("SELECT keyspace_name FROM system_schema.keyspaces",
              {"system_schema",
               "keyspaces",
               {{"keyspace_name", f::CqlText()}},
               {{f::CellText("shop")}, {f::CellText("system")}}});
  fake.OnRows("SELECT keyspace_name, table_name FROM system_schema.tables",
              {"system_schema",
               "tables",
               {{"keyspace_name", f::CqlText()}, {"table_name", f::CqlText()}},
               {{f::CellText("shop"), f::CellText("items")}}});
  // Only the partition key column "id" is described, at position 0 with no clustering order.
  fake.OnRows(
      "SELECT keyspace_name, table_name, column_name, kind, position, clustering_order, "
      "type FROM system_schema.columns",
      {"system_schema",
       "columns",
       {{"keyspace_name", f::CqlText()},
        {"table_name", f::CqlText()},
        {"column_name", f::CqlText()},
        {"kind", f::CqlText()},
        {"position", f::CqlInt()},
        {"clustering_order", f::CqlText()},
        {"type", f::CqlText()}},
       {{f::CellText("shop"), f::CellText("items"), f::CellText("id"), f::CellText("partition_key"),
         f::CellInt(0), f::CellText("none"), f::CellText("int")}}});

  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The session wraps the started client with a 20-second bound. The handshake must succeed before
  // any action is sent, and its stderr is shown if it fails.
  HostSession h(std::move(started).value(), std::chrono::seconds(20));
  ASSERT_TRUE(h.client().Handshake().ok()) << h.client().StderrText();

  // The password travels Base64-encoded in "pass". The driverOptions turn TLS on and name the CA
  // file written above.
  const json params = {{"type", type},
                       {"host", "127.0.0.1"},
                       {"port", fake.port()},
                       {"user", "app"},
                       {"pass", Base64Encode(std::string("pa55"))},
                       {"driverOptions", {{"tls", true}, {"caCertPath", dir + "/ca.pem"}}}};
  // Call answers every line for the request id "c1" on uuid "ds", and [0] is the first of them.
  const json connect = h.Call("Connect", "ds", "c1", params)[0];
  ASSERT_EQ(connect["success"], true) << connect.dump();
  EXPECT_EQ(connect["data"]["version"],
            type == "scylladb" ? "ScyllaDB 2025.1.2" : "Cassandra 4.1.5")
      << connect.dump();

  const auto page = h.Call("Query", "ds", "q1",
                           {{"sql", "SELECT id, name FROM shop.items"}, {"virtualPageSize", 2}});
  EXPECT_EQ(page[0]["data"]["stats"]["hasNext"], true) << page[0].dump();
  EXPECT_EQ(Rows(page), json::parse(R"([[1,"a"],[2,"b"]])"));
  const auto last = h.Call(
      "Query", "ds", "q2",
      {{"sql", "SELECT id, name FROM shop.items"}, {"virtualPageSize", 2}, {"virtualOffset", 2}});
  EXPECT_EQ(last[0]["data"]["stats"]["hasNext"], false) << last[0].dump();
  EXPECT_EQ(Rows(last), json::parse(R"([[3,"c"]])"));

  // Two INSERTs sent as a "statements" list must reach the fake as exactly one batch, which
  // Batches() counts.
  const json list = h.Call("Query", "ds", "l1",
                           {{"statements",
                             {"INSERT INTO shop.items (id, name) VALUES (4, 'd')",
                              "INSERT INTO shop.items (id, name) VALUES (5, 'e')"}}})[0];
  EXPECT_EQ(list["success"], true) << list.dump();
  ASSERT_EQ(fake.Batches().size(), 1u);

  // "ds-ro" is the read-only twin of "ds" and connects with the same params. A write through it
  // must be refused with ERROR_NOT_READ_ONLY, while a SELECT still returns the table's three rows.
  const json twin = h.Call("Connect", "ds-ro", "c-ro", params)[0];
  ASSERT_EQ(twin["success"], true) << twin.dump();
  const json write = h.Call("Query", "ds-ro", "ro1",
                            {{"sql", "INSERT INTO shop.items (id, name) VALUES (9, 'x')"}})[0];
  EXPECT_EQ(write["success"], false) << write.dump();
  EXPECT_EQ(write["errorCode"], "ERROR_NOT_READ_ONLY") << write.dump();
  EXPECT_EQ(
      Rows(h.Call("Query", "ds-ro", "ro2", {{"sql", "SELECT id, name FROM shop.items"}})).size(),
      3u);

  const json schema = h.Call("GetSchema", "ds", "s1")[0];
  ASSERT_EQ(schema["success"], true) << schema.dump();
  // The schema is checked as dumped text. The table name must appear both alone and qualified as
  // "shop.items", and the "system" keyspace must not appear.
  const std::string text = schema["data"].dump();
  EXPECT_NE(text.find("\"items\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"shop.items\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"system\""), std::string::npos) << text;

  EXPECT_EQ(h.Call("Disconnect", "ds", "d1")[0]["success"], true);
  EXPECT_EQ(h.Call("IsConnected", "ds", "i1")[0]["data"], false);
  // After the whole run, the password's clear text must appear nowhere in the child's stderr.
  EXPECT_EQ(h.client().StderrText().find("pa55"), std::string::npos);
}

// The name generator uses the type string itself, so the two runs are named after "cassandra" and
// "scylladb".
INSTANTIATE_TEST_SUITE_P(Types, CqlProcessTest, ::testing::Values("cassandra", "scylladb"),
                         [](const auto &info) { return std::string(info.param); });

// Builds Connect params for a fake without credentials or TLS, always with type "cassandra". The
// driverOptions default to an empty JSON object.
json plainParams(const f::CqlFakeServer &fake, json driverOptions = json::object()) {
  return {{"type", "cassandra"},
          {"host", fake.options().address},
          {"port", fake.port()},
          {"driverOptions", std::move(driverOptions)}};
}

// Each node lists the other as its peer. The refusal must name both
// datacenters, which only the system.local and system.peers of one node
// give together.
TEST(CqlProcess, DatacenterRefusalListsTheWholeCluster) {
  f::CqlFakeOptions o1;
  o1.datacenter = "dc1";
  f::CqlFakeServer n1(o1);
  f::CqlFakeOptions o2 = o1;
  o2.address = "127.0.0.2";
  o2.port = n1.port();
  o2.datacenter = "dc2";
  f::CqlFakeServer n2(o2);
  // Each node names the other as its peer with that peer's datacenter. This lets the refusal list
  // dc1 and dc2 after contacting only n1.
  n1.AddPeer("127.0.0.2", "dc2");
  n2.AddPeer("127.0.0.1", "dc1");

  HostSession h = testing::StartHostSession(VEX_SIDECAR_BIN, std::chrono::seconds(20));
  // "DC1" differs from "dc1" only in case, yet it is refused, so the datacenter match is case
  // sensitive. The second Connect asks for "dc2" while contacting n1 in dc1, and it succeeds
  // because dc2 belongs to the cluster.
  const json refused =
      h.Call("Connect", "ds", "c1", plainParams(n1, {{"localDatacenter", "DC1"}}))[0];
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["message"],
            "local datacenter \"DC1\" is not in this cluster; its datacenters are: dc1, dc2")
      << refused.dump();
  EXPECT_EQ(
      h.Call("Connect", "ds", "c2", plainParams(n1, {{"localDatacenter", "dc2"}}))[0]["success"],
      true);
}

// A password goes out in clear only where the "ssl" settings allow a plain
// connection.
TEST(CqlProcess, OnlySslModesThatDemandTlsRefuseAPlainConnect) {
  f::CqlFakeOptions o;
  o.user = "app";
  o.password = "pa55";
  f::CqlFakeServer fake(o);
  HostSession h = testing::StartHostSession(VEX_SIDECAR_BIN, std::chrono::seconds(20));
  struct Case {
    const char *mode;
    bool connects;
  };
  // Only "disable", "allow" and "prefer" let the password go out over a plain connection. The
  // other three modes demand TLS, which this fake does not offer.
  const Case cases[] = {{"disable", true},  {"allow", true},      {"prefer", true},
                        {"require", false}, {"verify-ca", false}, {"verify-full", false}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // Each mode gets a fresh uuid, ds1 to ds6, so an earlier success cannot answer "Already
    // connected" for a later case.
    const std::string uuid = "ds" + std::to_string(++n);
    json params = plainParams(fake);
    params["user"] = "app";
    params["pass"] = Base64Encode(std::string("pa55"));
    params["ssl"] = {{"mode", c.mode}};
    const json r = h.Call("Connect", uuid, "c" + uuid, params)[0];
    EXPECT_EQ(r["success"], c.connects) << r.dump();
    // A refused mode must point the user at the "tls" driver option in its message.
    if (!c.connects) {
      EXPECT_NE(r["message"].get<std::string>().find("\"tls\" driver option"), std::string::npos)
          << r.dump();
    }
  }
  // The fake counts three startups, one for each mode that connects, so the three refused modes
  // never got as far as a startup.
  EXPECT_EQ(fake.Startups(), 3);
}

// A condition that was not met is the server's answer: a single statement
// answers its [applied] row with a note, a list and a batch succeed with
// the note after "Execution succeeded.".
TEST(CqlProcess, ConditionsNotMetAnswerAsExecuted) {
  f::CqlFakeServer fake;
  const std::string update = "UPDATE ks.t SET a = 2 WHERE k = 1 IF a = 1";
  f::CqlFakeTable notApplied;
  // The not-applied answer is an "[applied]" column set to false, plus the current value of "a",
  // here 5.
  notApplied.columns = {{"[applied]", f::CqlBoolean()}, {"a", f::CqlInt()}};
  notApplied.rows = {{f::CellBoolean(false), f::CellInt(5)}};
  fake.OnRows(update, notApplied);
  // Every batch, whatever its request, is answered with a single not-applied row.
  fake.OnBatch([](const f::CqlFakeRequest &) {
    f::CqlFakeTable t;
    t.columns = {{"[applied]", f::CqlBoolean()}};
    t.rows = {{f::CellBoolean(false)}};
    return f::CqlFakeResponse::Rows(t);
  });
  HostSession h = testing::StartHostSession(VEX_SIDECAR_BIN, std::chrono::seconds(20));
  ASSERT_EQ(h.Call("Connect", "ds", "c1", plainParams(fake))[0]["success"], true);

  // A single conditional statement still answers resultCode "OK". Its note explains that nothing
  // changed, and it returns the server's row [[false,5]].
  const auto single = h.Call("Query", "ds", "q1", {{"sql", update}});
  EXPECT_EQ(single[0]["data"]["resultCode"], "OK") << single[0].dump();
  EXPECT_EQ(single[0]["data"]["message"],
            "Not applied: the statement's condition was not met, so nothing changed.");
  EXPECT_EQ(Rows(single), json::parse("[[false,5]]"));

  struct Case {
    const char *name;
    std::vector<std::string> statements;
    std::string message;
    int rowCount;
  };
  // A list of one statement and a two-statement batch both succeed as OK_EXECUTION. Each carries
  // its own note, and rowCount equals the number of statements, 1 and 2.
  const Case cases[] = {
      {"list of one",
       {update},
       "Execution succeeded. Statement 1 was not applied: its condition was not met.",
       1},
      {"batch",
       {update, "INSERT INTO ks.t (k, a) VALUES (2, 1)"},
       "Execution succeeded. The batch was not applied: its condition was not met, so none of "
       "its statements changed anything.",
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The request id is built from the case name, so each list has its own id.
    const auto list =
        h.Call("Query", "ds", std::string("l-") + c.name, {{"statements", c.statements}});
    ASSERT_EQ(list[0]["success"], true) << list[0].dump();
    const json &meta = list[0]["data"];
    EXPECT_EQ(meta["resultCode"], "OK_EXECUTION") << meta.dump();
    EXPECT_EQ(meta["message"], c.message);
    EXPECT_EQ(meta["stats"]["rowCount"], c.rowCount);
  }
}

} // namespace
} // namespace vex
