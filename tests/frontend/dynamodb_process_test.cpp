// The main road of a DynamoDB data source through the real binary, pointed
// at the loopback TLS fake with AWS_ENDPOINT_URL and AWS_CA_BUNDLE as a user
// points an SDK at a local emulator: the table listing, connect, pages,
// parameters, a statement list, the schema, the read-only twin, the count
// refusal and the disconnect.

#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/platform/base64.h"
#include "frontend/host_session.h"
#include "support/test_env.h"
#include "tests/fakes/aws_fake.h"
#include "tests/fakes/ddb_fake_table.h"
#include "tests/support/aws_testing.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;
using testing::HostSession;
using testing::Rows;

// Builds the connect parameters the fakes expect: key id AKIDPROC with the secret base64-encoded
// in cloudSecret, which the fake signs against, and table Music, the only table the read-only twin
// may read.
json ddbParams() {
  return {{"type", "dynamodb"},
          {"cloud", {{"provider", "aws"}, {"accessKeyId", "AKIDPROC"}, {"region", "eu-west-1"}}},
          {"cloudSecret", Base64Encode(std::string("proc-secret"))},
          {"driverOptions", {{"table", "Music"}}}};
}

TEST(DynamoDBProcess, MainRoad) {
  const auto &certs = testing::AwsTestCerts();
  testing::AwsFake fake(certs.serverCert, certs.serverKey, "AKIDPROC", "proc-secret");
  // The fake table holds 45 items and answers in pages of 20, so an offset of 25 with page size 20
  // reaches exactly the end.
  testing::ServeDdbFakeTable(fake, {.items = 45, .pageSize = 20});
  // Runs before the session starts so the spawned binary starts already pointed at the fake.
  testing::PointChildrenAtFake(fake.Url());

  HostSession h = testing::StartHostSession(VEX_SIDECAR_BIN, std::chrono::seconds(30));
  const json params = ddbParams();

  // Table listing takes an empty connection id, so it works before any Connect.
  const json tables = h.Call("ListDynamoDBTables", "", "l1", params)[0];
  ASSERT_EQ(tables["success"], true) << tables.dump();
  EXPECT_EQ(tables["data"], json::parse(R"(["Albums","Music"])"));

  const json connect = h.Call("Connect", "ddb", "c1", params)[0];
  ASSERT_EQ(connect["success"], true) << connect.dump() << h.client().StderrText();

  {
    SCOPED_TRACE("page at offset 25");
    // Offset 25 with page size 20 covers items 25 to 44; rows[0][1] is "25", so the DECIMAL sk
    // column still arrives as text.
    const auto page = h.Call(
        "Query", "ddb", "q1",
        {{"sql", "SELECT * FROM \"Music\""}, {"virtualPageSize", 20}, {"virtualOffset", 25}});
    const json &meta = page[0]["data"];
    ASSERT_EQ(meta["resultCode"], "OK") << page[0].dump();
    EXPECT_EQ(meta["stats"]["rowCount"], 20);
    EXPECT_EQ(meta["stats"]["hasNext"], false); // 45 items: 25..44 is the last page
    EXPECT_EQ(meta["columns"][0]["name"], "pk");
    EXPECT_EQ(meta["columns"][1]["name"], "sk");
    EXPECT_EQ(meta["columns"][1]["columnType"], "DECIMAL");
    const json rows = Rows(page);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0][1], "25");
  }
  {
    SCOPED_TRACE("parameters");
    // The value " 7 " has spaces around it, yet the request must carry a bare N "7", so the
    // parameter is trimmed and sent as a number.
    const auto page = h.Call("Query", "ddb", "q2",
                             {{"sql", "SELECT * FROM \"Music\" WHERE pk = ?"},
                              {"params", {{{"key", "?1"}, {"value", " 7 "}}}},
                              {"virtualPageSize", 5}});
    EXPECT_EQ(page[0]["data"]["resultCode"], "OK") << page[0].dump();
    bool sent = false;
    // Scans every request the fake has recorded in this test, not only the last one.
    for (const auto &r : fake.Requests()) {
      sent |= r.body.find(R"("Parameters":[{"N":"7"}])") != std::string::npos;
    }
    EXPECT_TRUE(sent);
  }
  {
    SCOPED_TRACE("statement list as one transaction");
    // Taking the count first isolates this call's transaction from any earlier ones.
    const auto before = fake.Count("DynamoDB_20120810.ExecuteTransaction");
    const json list = h.Call("Query", "ddb", "s1",
                             {{"statements",
                               {"INSERT INTO \"Music\" VALUE {'pk':'a','sk':1}",
                                "DELETE FROM \"Music\" WHERE pk='b' AND sk=2"}}})[0];
    EXPECT_EQ(list["success"], true) << list.dump();
    EXPECT_EQ(fake.Count("DynamoDB_20120810.ExecuteTransaction"), before + 1);
    // A list containing a SELECT is refused, and the message names the first statement that is not
    // a write.
    const json refused = h.Call("Query", "ddb", "s2",
                                {{"statements", {"SELECT * FROM \"Music\"", "DELETE FROM x"}}})[0];
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["message"],
              "Statement: SELECT * FROM \"Music\" is not an INSERT, UPDATE or DELETE");
  }
  {
    SCOPED_TRACE("schema and count");
    const json schema = h.Call("GetSchema", "ddb", "g1")[0];
    ASSERT_EQ(schema["success"], true) << schema.dump();
    // The schema level is named after the region from the connect parameters.
    EXPECT_EQ(schema["data"]["schemas"][0]["name"], "eu-west-1");
    // The third column after pk and sk is title.
    EXPECT_EQ(schema["data"]["schemas"][0]["tables"][0]["columns"][2]["name"], "title");
    const json count = h.Call("QueryCount", "ddb", "n1", {{"sql", "SELECT * FROM \"Music\""}})[0];
    EXPECT_EQ(count["success"], false);
    EXPECT_EQ(count["message"], "A count is not available here, as it would scan the whole "
                                "table. The total appears on the last page.");
  }
  {
    SCOPED_TRACE("read-only twin");
    // A second connection id reuses the same parameters; the -ro suffix makes it read-only.
    const json twin = h.Call("Connect", "ddb-ro", "t1", params)[0];
    ASSERT_EQ(twin["success"], true) << twin.dump();
    const auto read = h.Call("Query", "ddb-ro", "t2",
                             {{"sql", "SELECT * FROM \"Music\""}, {"virtualPageSize", 3}});
    EXPECT_EQ(Rows(read).size(), 3u);
    const json write = h.Call("Query", "ddb-ro", "t3",
                              {{"sql", "DELETE FROM \"Music\" WHERE pk='a' AND sk=1"}})[0];
    EXPECT_EQ(write["success"], false);
    // Writes on the twin fail with a fixed error code rather than reaching the service.
    EXPECT_EQ(write["errorCode"], "ERROR_NOT_READ_ONLY") << write.dump();
    // Other tables, however the statement spells them, are never asked for.
    for (const char *sql :
         {"SELECT * FROM \"Music.backup\"", "SELECT \"from Music\", pk FROM \"Albums\"",
          "SELECT * FROM\"Albums\" WHERE \"from Music\" IS MISSING"}) {
      SCOPED_TRACE(sql);
      const auto asked = fake.Count("DynamoDB_20120810.ExecuteStatement");
      // Each statement is tried both unpaged and paged, so both query paths apply the table check.
      for (const json &q : {json{{"sql", sql}}, json{{"sql", sql}, {"virtualPageSize", 3}}}) {
        const json a = h.Call("Query", "ddb-ro", "t4", q)[0];
        EXPECT_EQ(a["success"], false) << a.dump();
        EXPECT_EQ(a["message"], "This AI connection can only read the table Music of its data "
                                "source.");
      }
      // An unchanged ExecuteStatement count proves the refusal happens before anything is sent to
      // the fake.
      EXPECT_EQ(fake.Count("DynamoDB_20120810.ExecuteStatement"), asked);
    }
    const auto own =
        h.Call("Query", "ddb-ro", "t5", {{"sql", "SELECT * FROM\"Music\"WHERE pk = 'x'"}});
    EXPECT_EQ(own[0]["success"], true) << own[0].dump();
  }
  // The wrong secret makes the fake reject the request signature; this cloud block also has no
  // provider entry.
  const json bad = h.Call("Connect", "ddb2", "c2",
                          {{"type", "dynamodb"},
                           {"cloud", {{"accessKeyId", "AKIDPROC"}, {"region", "eu-west-1"}}},
                           {"cloudSecret", Base64Encode(std::string("wrong"))},
                           {"driverOptions", {{"table", "Music"}}}})[0];
  EXPECT_EQ(bad["success"], false);
  // rfind at position 0 returning 0 is a prefix check: the service's error type leads the message.
  EXPECT_EQ(bad["message"].get<std::string>().rfind("InvalidSignatureException: ", 0), 0u)
      << bad.dump();
  // The secret must never reach the child's stderr, even after a failed connect.
  EXPECT_EQ(h.client().StderrText().find("proc-secret"), std::string::npos);

  const json closed = h.Call("Disconnect", "ddb", "d1")[0];
  EXPECT_EQ(closed["success"], true) << closed.dump();
  // After Disconnect the id ddb no longer answers queries.
  const json after = h.Call("Query", "ddb", "q9", {{"sql", "SELECT * FROM \"Music\""}})[0];
  EXPECT_EQ(after["success"], false);
}

// Number cells travel as the service's text but count bare in the chunk
// batches: 256 rows of one 14-digit number take [ + 14 + ] = 16 bytes each,
// 4,096 in all, one batch; measured as quoted strings they would split.
TEST(DynamoDBProcess, NumberCellsAreMeasuredBareInTheChunkBatches) {
  const auto &certs = testing::AwsTestCerts();
  testing::AwsFake fake(certs.serverCert, certs.serverKey, "AKIDPROC", "proc-secret");
  // Uses default table options; the ExecuteStatement handler below replaces its statement replies.
  testing::ServeDdbFakeTable(fake, {});
  fake.On("DynamoDB_20120810.ExecuteStatement", [](const testing::FakeRequest &) {
    // Each item is {"n":{"N":"1000000000000i"}} with i from 0 to 255, giving 14-digit numbers
    // 10000000000000 to 10000000000255.
    std::string body = "{\"Items\":[";
    for (int i = 0; i < 256; ++i) {
      body += (i > 0 ? "," : "") + std::string(R"({"n":{"N":")") +
              std::to_string(10000000000000LL + i) + "\"}}";
    }
    return testing::FakeReply{200, body + "]}"};
  });
  testing::PointChildrenAtFake(fake.Url());

  HostSession h = testing::StartHostSession(VEX_SIDECAR_BIN, std::chrono::seconds(30));
  const json params = ddbParams();
  ASSERT_EQ(h.Call("Connect", "ddb", "c1", params)[0]["success"], true) << h.client().StderrText();

  const auto chunks = h.Call("Query", "ddb", "q1", {{"sql", "SELECT n FROM \"Music\""}});
  // Exactly two messages come back, and totalChunks in the first reports the same two.
  ASSERT_EQ(chunks.size(), 2u) << chunks[0].dump();
  EXPECT_EQ(chunks[0]["totalChunks"], 2);
  const json rows = Rows(chunks);
  ASSERT_EQ(rows.size(), 256u);
  // The last row carries 10000000000000 + 255.
  EXPECT_EQ(rows[255][0], "10000000000255"); // still a text on the wire
}

} // namespace
} // namespace vex
