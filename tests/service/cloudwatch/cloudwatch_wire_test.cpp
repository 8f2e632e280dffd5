// The CloudWatch Logs engine through the real AWS layer and libcurl against
// the loopback TLS fake, pointed at it with AWS_ENDPOINT_URL as a user points
// an SDK at a local emulator.

#include <thread>

#include <gtest/gtest.h>

#include "backend/platform/json.h"
#include "backend/service/aws_config.h"
#include "backend/service/cloudwatch/cloudwatch_manager.h"
#include "tests/fakes/aws_fake.h"
#include "tests/fakes/cwl_fake_logs.h"
#include "tests/support/aws_testing.h"

namespace vex {
namespace {

using testing::AwsFake;
using testing::FakeRequest;

// Route names as AwsFake records them, one per API operation.
constexpr char kStart[] = "Logs_20140328.StartQuery";
constexpr char kStop[] = "Logs_20140328.StopQuery";
constexpr char kList[] = "Logs_20140328.DescribeLogGroups";

// Points the AWS layer at the loopback server by the process environment: the test CA, so TLS
// checks pass, and the server's URL as the endpoint. The destructor removes the override so later
// tests see the real environment again.
struct Wire {
  AwsFake fake{testing::AwsTestCerts().serverCert, testing::AwsTestCerts().serverKey, "AKIDLOGS",
               "logs-secret"};
  std::shared_ptr<testing::FakeAwsEnv> env = std::make_shared<testing::FakeAwsEnv>();

  // By default each query polls Running once, then Complete.
  explicit Wire(testing::CwlFakeLogsOptions opts = {.statuses = {"Running", "Complete"}}) {
    env->vars["AWS_CA_BUNDLE"] = testing::AwsTestCerts().caCert;
    env->vars["AWS_ENDPOINT_URL"] = fake.Url();
    setAwsEnvironmentForTesting(env);
    testing::ServeCwlFakeLogs(fake, opts);
  }
  ~Wire() { setAwsEnvironmentForTesting(nullptr); }

  // Builds connect params with the key the server accepts. Passing another secret makes the
  // signature fail.
  ConnectParams Keys(const char *secret = "logs-secret") {
    ConnectParams p;
    p.type = "cloudwatch";
    p.cloud = CloudConnection{};
    p.cloud->accessKeyId = "AKIDLOGS";
    p.cloud->region = "eu-west-1";
    p.cloudSecret = SecretBytes(std::string_view(secret));
    return p;
  }
  // Returns the body of the last request on the route, or an empty node if there was none.
  JsonNode LastBody(const std::string &route) {
    JsonNode last;
    for (const auto &r : fake.Requests()) {
      if (r.route == route) {
        last = *ParseJson(r.body);
      }
    }
    return last;
  }
};

TEST(CwlWire, ConnectQueryAndList) {
  Wire w;
  auto m = NewCloudWatchLogsManager("wire", w.Keys());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->GetVersion(Context::Background()), "CloudWatch Logs eu-west-1");
  // Connecting makes one DescribeLogGroups call asking for a single group, and it is signed for
  // the region and the logs service.
  const auto probe = w.fake.Requests().back();
  EXPECT_EQ(probe.route, kList);
  EXPECT_EQ(probe.body, R"({"limit":1})");
  EXPECT_EQ(probe.headers.at("content-type"), "application/x-amz-json-1.1");
  EXPECT_NE(probe.headers.at("authorization").find("/eu-west-1/logs/aws4_request"),
            std::string::npos);

  auto ctx = Context::Background();
  const DBResult r = (*m)->ExecutePage(ctx,
                                       "# logGroups: /aws/lambda/fn-001, /aws/lambda/fn-002\n"
                                       "# time: 2026-01-31T08:00:00.900Z .. 2026-01-31T09:00:00Z\n"
                                       "# limit: 10\n"
                                       "fields @timestamp, @message, total, note;",
                                       2, 0, {});
  ASSERT_EQ(r.resultCode, "OK") << r.message;
  const JsonNode start = w.LastBody(kStart);
  // Times are sent in whole seconds. The end minus the start is 3600, the hour of the range, so
  // the start's .900 fraction was dropped.
  EXPECT_EQ(start.find("startTime")->text, "1769846400");
  EXPECT_EQ(start.find("endTime")->text, "1769850000");
  // The trailing semicolon is removed before sending.
  EXPECT_EQ(start.find("queryString")->text, "fields @timestamp, @message, total, note");
  EXPECT_EQ(start.find("queryLanguage")->text, "CWLI");
  EXPECT_EQ(start.find("limit")->text, "10");
  ASSERT_EQ(start.find("logGroupIdentifiers")->items.size(), 2u);

  std::vector<std::string> names;
  for (const auto &c : r.columns) {
    names.push_back(c.name + ":" + c.columnType);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"@timestamp:TEXT", "@message:TEXT", "total:DECIMAL",
                                             "note:TEXT"}));
  EXPECT_EQ(r.stats->totalCount, 3); // over two answers of the fake
  EXPECT_EQ(r.results[0][3], Value());
  EXPECT_EQ(r.results[1][3], Value("slow"));
  EXPECT_EQ(r.results[1][2], Value(NumberText{"7.5"}));

  // SQL names its tables itself and takes no limit of ours.
  const DBResult sql = (*m)->Execute(
      ctx, "-- logGroups: /aws/lambda/fn-001\n-- limit: 5\nSELECT * FROM `/aws/lambda/fn-001`", {});
  ASSERT_EQ(sql.resultCode, "OK") << sql.message;
  const JsonNode sqlStart = w.LastBody(kStart);
  EXPECT_EQ(sqlStart.find("queryLanguage")->text, "SQL");
  EXPECT_EQ(sqlStart.find("logGroupIdentifiers"), nullptr);
  EXPECT_EQ(sqlStart.find("limit"), nullptr);

  const DBResult bad = (*m)->Execute(ctx, "# logGroups: /a\nfields no_such_field(x)", {});
  // The service's error is cut down to its code and message.
  EXPECT_EQ(bad.message, "MalformedQueryException: unexpected symbol found no_such_field");

  auto info = (*m)->GetDatabaseInfo(ctx);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(w.fake.Count(kList), 4u); // the connect's probe and three pages of 50
  const auto &tables = info->schemas[0].tables;
  ASSERT_EQ(tables.size(), 120u);
  // Names come back sorted, from the first group to the last.
  EXPECT_EQ(tables.front().name, "/aws/lambda/fn-000");
  EXPECT_EQ(tables.back().name, "/aws/lambda/fn-119");
  EXPECT_EQ(w.fake.Count(kStop), 0u);
}

TEST(CwlWire, CancelMidPollStopsTheQuery) {
  Wire w({.statuses = {"Running"}});
  auto m = NewCloudWatchLogsManager("wire", w.Keys());
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto ctx = Context::WithCancel(Context::Background());
  // Waits until two polls have reached the server, so the cancel falls while the query is still
  // running.
  std::thread canceller([&] {
    while (w.fake.Count("Logs_20140328.GetQueryResults") < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx->Cancel();
  });
  const DBResult r = (*m)->ExecutePage(ctx, "# logGroups: /a\nfields @message", 10, 0, {});
  // Joining first makes sure the cancel has happened before anything is checked.
  canceller.join();
  EXPECT_EQ(r.message, "query canceled");
  // The abandoned query is stopped exactly once, by the id the server gave it.
  ASSERT_EQ(w.fake.Count(kStop), 1u);
  EXPECT_EQ(w.LastBody(kStop).find("queryId")->text, "q-1");
}

TEST(CwlWire, FailedStatusAndBadKeys) {
  Wire w({.statuses = {"Running", "Failed"}});
  auto m = NewCloudWatchLogsManager("wire", w.Keys());
  ASSERT_TRUE(m.ok()) << m.error().message();
  const DBResult r = (*m)->Execute(Context::Background(), "# logGroups: /a\nfields @message", {});
  EXPECT_EQ(r.message, "the query ended with status failed");

  // A wrong secret fails at the connect's probe, and the message neither starts without the
  // service's code nor carries the secret.
  auto badKey = NewCloudWatchLogsManager("wire", w.Keys("not-the-secret"));
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().message().rfind("InvalidSignatureException: ", 0), 0u)
      << badKey.error().message();
  EXPECT_EQ(badKey.error().message().find("not-the-secret"), std::string::npos);
  // Params without a cloud section are refused before any request.
  ConnectParams noCloud;
  noCloud.type = "cloudwatch";
  EXPECT_EQ(NewCloudWatchLogsManager("wire", noCloud).error().message(),
            "choose an AWS profile for this data source");
}

} // namespace
} // namespace vex
