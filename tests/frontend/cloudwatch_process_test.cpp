// The main road of a CloudWatch Logs data source through the real binary,
// pointed at the loopback TLS fake with AWS_ENDPOINT_URL and AWS_CA_BUNDLE:
// the connection test, connect, a query paged from its cached result, the
// log groups as the schema, the read-only twin, the refusals of counts and
// statement lists, and the disconnect.

#include <gtest/gtest.h>

#include "backend/platform/base64.h"
#include "frontend/host_session.h"
#include "tests/fakes/aws_fake.h"
#include "tests/fakes/cwl_fake_logs.h"
#include "tests/support/aws_testing.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;
using testing::HostSession;
using testing::Rows;

// One session runs throughout, so each block relies on the connection and cached query left by the
// blocks before it.
TEST(CloudWatchProcess, MainRoad) {
  const auto &certs = testing::AwsTestCerts();
  // The fake checks requests against these credentials, which the params send; the connection with
  // the secret "wrong" later fails on them.
  testing::AwsFake fake(certs.serverCert, certs.serverKey, "AKIDCWL", "cwl-secret");
  // The first poll answers Running, so the engine has to poll again before any rows arrive.
  testing::ServeCwlFakeLogs(fake, {.statuses = {"Running", "Complete"}});
  testing::PointChildrenAtFake(fake.Url());

  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostSession h(std::move(started).value(), std::chrono::seconds(30));
  ASSERT_TRUE(h.client().Handshake().ok()) << h.client().StderrText();

  // The secret travels base64-encoded, apart from the key id.
  const json params = {
      {"type", "cloudwatch"},
      {"cloud", {{"provider", "aws"}, {"accessKeyId", "AKIDCWL"}, {"region", "eu-west-1"}}},
      {"cloudSecret", Base64Encode(std::string("cwl-secret"))}};

  const json tested = h.Call("TestConnection", "", "t0", params)[0];
  EXPECT_EQ(tested["success"], true) << tested.dump();
  const json connect = h.Call("Connect", "cwl", "c1", params)[0];
  ASSERT_EQ(connect["success"], true) << connect.dump() << h.client().StderrText();
  EXPECT_EQ(connect["data"]["version"], "CloudWatch Logs eu-west-1");

  // The first line names the log group to search; the rest is the Logs Insights query.
  const std::string query =
      "# logGroups: /aws/lambda/fn-007\nfields @timestamp, @message, total, note";
  {
    SCOPED_TRACE("page 1 runs the query");
    const auto page = h.Call("Query", "cwl", "q1", {{"sql", query}, {"virtualPageSize", 2}});
    const json &meta = page[0]["data"];
    ASSERT_EQ(meta["resultCode"], "OK") << page[0].dump();
    EXPECT_EQ(meta["stats"]["hasNext"], true);
    // The fake returns three rows, and a page size of 2 leaves one, hence hasNext.
    EXPECT_EQ(meta["stats"]["totalCount"], 3);
    // The fake answers every query with the same fields.
    EXPECT_EQ(meta["columns"][2]["name"], "total");
    // Every value of total ("12", "7.5", "-3e2") is numeric.
    EXPECT_EQ(meta["columns"][2]["columnType"], "DECIMAL");
    const json rows = Rows(page);
    ASSERT_EQ(rows.size(), 2u);
    // Row 1 is the only fake row with "note"; rows without the field give null.
    EXPECT_EQ(rows[1][2], "7.5");
    EXPECT_EQ(rows[1][3], "slow");
    // Row 0 is the "start" row, which has no "note" field.
    EXPECT_TRUE(rows[0][3].is_null());
  }
  {
    SCOPED_TRACE("page 2 from the cache");
    const auto page = h.Call("Query", "cwl", "q2",
                             {{"sql", query}, {"virtualPageSize", 2}, {"virtualOffset", 2}});
    EXPECT_EQ(page[0]["data"]["stats"]["hasNext"], false) << page[0].dump();
    EXPECT_EQ(Rows(page).size(), 1u);
    // Still one StartQuery after the second page, so that page came from the cached result.
    EXPECT_EQ(fake.Count("Logs_20140328.StartQuery"), 1u);
  }
  {
    SCOPED_TRACE("schema, count and statement list");
    const json schema = h.Call("GetSchema", "cwl", "g1")[0];
    ASSERT_EQ(schema["success"], true) << schema.dump();
    EXPECT_EQ(schema["data"]["name"], "CloudWatch Logs");
    EXPECT_EQ(schema["data"]["schemas"][0]["name"], "eu-west-1");
    // 120 is the default logGroups, listed by the fake over three DescribeLogGroups pages of at
    // most 50.
    EXPECT_EQ(schema["data"]["schemas"][0]["tables"].size(), 120u);
    // The fake lists fn-119 first, so fn-000 at the head shows the engine's sort by name.
    EXPECT_EQ(schema["data"]["schemas"][0]["tables"][0]["name"], "/aws/lambda/fn-000");
    EXPECT_EQ(schema["data"]["schemas"][0]["tables"][0]["type"], "LOG_GROUP");
    const json count = h.Call("QueryCount", "cwl", "n1", {{"sql", query}})[0];
    EXPECT_EQ(count["success"], false);
    const json list = h.Call("Query", "cwl", "s1", {{"statements", {query, query}}})[0];
    EXPECT_EQ(list["success"], false);
    EXPECT_EQ(list["message"], "CloudWatch Logs can only be queried here.");
  }
  {
    SCOPED_TRACE("read-only twin");
    const json twin = h.Call("Connect", "cwl-ro", "r1", params)[0];
    ASSERT_EQ(twin["success"], true) << twin.dump();
    const auto read = h.Call("Query", "cwl-ro", "r2", {{"sql", query}, {"virtualPageSize", 5}});
    // A page size of 5 holds all three rows in one answer.
    EXPECT_EQ(Rows(read).size(), 3u) << read[0].dump();
  }
  const json bad = h.Call("Connect", "cwl2", "c2",
                          {{"type", "cloudwatch"},
                           {"cloud", {{"accessKeyId", "AKIDCWL"}, {"region", "eu-west-1"}}},
                           {"cloudSecret", Base64Encode(std::string("wrong"))}})[0];
  EXPECT_EQ(bad["success"], false);
  // The error reported for the wrong secret starts with the code the fake sent.
  EXPECT_EQ(bad["message"].get<std::string>().rfind("InvalidSignatureException: ", 0), 0u)
      << bad.dump();
  // The secret must never reach the child's stderr.
  EXPECT_EQ(h.client().StderrText().find("cwl-secret"), std::string::npos);

  const json closed = h.Call("Disconnect", "cwl", "d1")[0];
  EXPECT_EQ(closed["success"], true) << closed.dump();
  const json after = h.Call("Query", "cwl", "q9", {{"sql", query}})[0];
  EXPECT_EQ(after["success"], false);
  // After Disconnect the same id is refused as not connected.
  EXPECT_EQ(after["message"], "not connected");
}

} // namespace
} // namespace vex
