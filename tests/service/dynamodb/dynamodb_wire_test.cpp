// The DynamoDB engine through the real AWS layer and libcurl against the
// loopback TLS fake, pointed at it with AWS_ENDPOINT_URL as a user points an
// SDK at a local emulator.

#include <gtest/gtest.h>

#include "backend/platform/json.h"
#include "backend/service/aws_config.h"
#include "backend/service/dynamodb/dynamodb_manager.h"
#include "tests/fakes/aws_fake.h"
#include "tests/support/aws_testing.h"

namespace vex {
namespace {

using testing::AwsFake;
using testing::FakeReply;
using testing::FakeRequest;

// DescribeTable reply for Music with the single hash key pk.
constexpr char kTable[] = R"({"Table":{"TableName":"Music",
  "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],
  "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]}})";

// Starts the TLS fake with the test certificate and one access key and secret, and points the AWS
// environment at it through the CA bundle and endpoint variables. The destructor removes the
// override, so each test builds its own Wire. items is how many rows the ExecuteStatement handler
// serves.
struct Wire {
  AwsFake fake{testing::AwsTestCerts().serverCert, testing::AwsTestCerts().serverKey, "AKIDWIRE",
               "wire-secret"};
  std::shared_ptr<testing::FakeAwsEnv> env = std::make_shared<testing::FakeAwsEnv>();
  int items = 45;

  Wire() {
    env->vars["AWS_CA_BUNDLE"] = testing::AwsTestCerts().caCert;
    env->vars["AWS_ENDPOINT_URL"] = fake.Url();
    setAwsEnvironmentForTesting(env);
    fake.On("DynamoDB_20120810.DescribeTable", [](const FakeRequest &r) {
      // Any table other than Music gets ResourceNotFoundException, which the connect failure test
      // relies on.
      if (r.body.find("\"Music\"") == std::string::npos) {
        return AwsFake::Error(400, "ResourceNotFoundException", "Requested resource not found");
      }
      return FakeReply{200, kTable};
    });
    // Pages of at most 20 items, as a size cap would cut them.
    fake.On("DynamoDB_20120810.ExecuteStatement", [this](const FakeRequest &r) {
      auto req = *ParseJson(r.body);
      int pos = 0;
      if (const JsonNode *t = req.find("NextToken")) {
        // NextToken carries the decimal position of the next item.
        pos = std::stoi(t->text);
      }
      int limit = 20;
      if (const JsonNode *l = req.find("Limit")) {
        // Pages are capped at 20, so the manager has to follow NextToken to fill larger pages.
        limit = std::min(20, std::stoi(l->text));
      }
      std::string body = "{\"Items\":[";
      // With 45 items the pages end at 20, 40 and 45, and only the last has no NextToken.
      const int end = std::min(items, pos + limit);
      for (int i = pos; i < end; ++i) {
        body += (i > pos ? "," : "") + std::string("{\"pk\":{\"S\":\"k") + std::to_string(i) +
                "\"},\"n\":{\"N\":\"" + std::to_string(i) + ".50\"}}";
      }
      body += "]";
      if (end < items) {
        body += ",\"NextToken\":\"" + std::to_string(end) + "\"";
      }
      return FakeReply{200, body + "}"};
    });
    fake.On("DynamoDB_20120810.ExecuteTransaction",
            [](const FakeRequest &) { return FakeReply{}; });
    fake.On("DynamoDB_20120810.ListTables", [](const FakeRequest &r) {
      auto req = *ParseJson(r.body);
      int start = 0;
      if (const JsonNode *s = req.find("ExclusiveStartTableName")) {
        // The token is "t" followed by the position of the last name served, not that name; the
        // handler drops the t and resumes one past it.
        start = std::stoi(s->text.substr(1)) + 1;
      }
      std::string body = "{\"TableNames\":[";
      // 100 names per call over 250 positions gives the pages 0–99, 100–199 and 200–249, so three
      // calls.
      const int end = std::min(250, start + 100);
      for (int i = start; i < end; ++i) {
        // Names out of byte order, so the listing's sort shows.
        body += (i > start ? "," : "") + std::string("\"t") + std::to_string(249 - i) + "\"";
      }
      body += "]";
      if (end < 250) {
        body += ",\"LastEvaluatedTableName\":\"t" + std::to_string(end - 1) + "\"";
      }
      return FakeReply{200, body + "}"};
    });
  }
  ~Wire() { setAwsEnvironmentForTesting(nullptr); }

  // Builds the connect parameters with the fixture's key and region. The table goes into
  // driverOptions, and the table and secret can be changed to provoke failures.
  ConnectParams Keys(const char *table = "Music", const char *secret = "wire-secret") {
    ConnectParams p;
    p.type = "dynamodb";
    p.cloud = CloudConnection{};
    p.cloud->accessKeyId = "AKIDWIRE";
    p.cloud->region = "eu-west-1";
    p.cloudSecret = SecretBytes(std::string_view(secret));
    p.driverOptions = *ParseJson(std::string("{\"table\":\"") + table + "\"}");
    return p;
  }
};

TEST(DdbWire, ConnectPageAndTransact) {
  Wire w;
  auto m = NewDynamoDBManager("wire", w.Keys());
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto ctx = Context::Background();
  // Page size 30 at offset 10 needs items 10–39 across the fake's 20-item pages, and 39 < 44
  // leaves hasNext true. The argument "x" must travel as an S parameter.
  auto page = (*m)->ExecutePage(ctx, "SELECT * FROM Music", 30, 10, {Value("x")});
  ASSERT_EQ(page.resultCode, "OK") << page.message;
  ASSERT_EQ(page.results.size(), 30u);
  EXPECT_EQ(page.results[0][0], Value("k10"));
  EXPECT_EQ(page.results[0][1], Value(NumberText{"10.50"}));
  EXPECT_TRUE(page.stats->hasNext.value());
  // Offset 40 leaves only items 40–44, and no NextToken follows them.
  auto last = (*m)->ExecutePage(ctx, "SELECT * FROM Music", 30, 40, {Value("x")});
  EXPECT_EQ(last.results.size(), 5u);
  EXPECT_FALSE(last.stats->hasNext.value());
  const auto reqs = w.fake.Requests();
  bool sawParams = false;
  for (const auto &r : reqs) {
    sawParams |= r.body.find(R"("Parameters":[{"S":"x"}])") != std::string::npos;
  }
  EXPECT_TRUE(sawParams);

  // Both statements must go in one ExecuteTransaction call. The handler's default reply stands for
  // success.
  auto tx = (*m)->ExecuteUpdates(
      ctx, {"INSERT INTO Music VALUE {'pk':'a'}", "DELETE FROM Music WHERE pk='b'"});
  ASSERT_EQ(tx.resultCode, "OK_EXECUTION") << tx.message;
  const auto all = w.fake.Requests();
  // The transaction is the last request, so it is read from the end of the log.
  const auto &txReq = all.back();
  EXPECT_EQ(txReq.route, "DynamoDB_20120810.ExecuteTransaction");
  auto body = *ParseJson(txReq.body);
  EXPECT_EQ(body.find("TransactStatements")->items.size(), 2u);
  // 36 characters, the length of a hyphenated UUID string.
  EXPECT_EQ(body.find("ClientRequestToken")->text.size(), 36u);
}

TEST(DdbWire, FailuresOfConnectAndListing) {
  Wire w;
  // Connecting describes the table, and the service error surfaces as "Code: message".
  auto missing = NewDynamoDBManager("wire", w.Keys("Nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "ResourceNotFoundException: Requested resource not found");
  // The fake checks signatures against its own secret. rfind(..., 0) == 0 tests for a prefix, and
  // the secret must not appear in the message.
  auto badKey = NewDynamoDBManager("wire", w.Keys("Music", "not-the-secret"));
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().message().rfind("InvalidSignatureException: ", 0), 0u)
      << badKey.error().message();
  EXPECT_EQ(badKey.error().message().find("not-the-secret"), std::string::npos);
  // A table name of only spaces is refused with a prompt to choose a table.
  auto noTable = NewDynamoDBManager("wire", w.Keys("  "));
  EXPECT_EQ(noTable.error().message(), "choose the DynamoDB table for this data source");
}

TEST(DdbWire, ListingGathersEveryPageSorted) {
  Wire w;
  // The fake serves t249 first, so t0 at the front and the sorted order come from the listing
  // itself. Three calls show that every page was followed.
  auto names = ListDynamoDBTables(w.Keys());
  ASSERT_TRUE(names.ok()) << names.error().message();
  ASSERT_EQ(names->size(), 250u);
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  EXPECT_EQ(names->front(), "t0");
  EXPECT_EQ(w.fake.Count("DynamoDB_20120810.ListTables"), 3u);
}

TEST(DdbWire, ExpiredSsoSessionGivesTheSsoMessage) {
  Wire w;
  // A profile that takes its credentials from an SSO session.
  w.env->Write(".aws/config", "[profile corp]\nsso_session = s\nsso_account_id = 1\n"
                              "sso_role_name = R\nregion = eu-west-1\n[sso-session s]\n"
                              "sso_start_url = https://s.test/start\nsso_region = eu-west-1\n");
  // Should a credentials request reach the fake, it is refused with 401.
  w.fake.On("GET /federation/credentials", [](const FakeRequest &) {
    return FakeReply{401, R"({"message":"Session token not found or invalid"})",
                     "application/json"};
  });
  auto p = w.Keys();
  p.cloud->profileName = "corp";
  // No cached token: the user never signed in, or the cache was cleared.
  auto none = NewDynamoDBManager("wire", p);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("The AWS SSO session is missing or expired. Run `aws "
                                         "sso login` for this profile and connect again. (",
                                         0),
            0u)
      << none.error().message();
}

} // namespace
} // namespace vex
