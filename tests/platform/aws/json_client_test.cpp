// The JSON protocol client through the real libcurl transport against the
// loopback fake over TLS.

#include "backend/platform/aws/json_client.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/platform/aws/config.h"
#include "tests/fakes/aws_fake.h"
#include "tests/support/aws_testing.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace vex::aws {
namespace {

using vex::testing::AwsFake;
using vex::testing::FakeReply;

// Builds clients that talk to one loopback fake over TLS. The fake checks signatures with the
// access key and secret it was constructed with. Client copies the fixture's current secret into
// the credentials it signs with, so changing secret before calling Client makes every request
// carry a signature the fake rejects.
struct ClientFixture {
  // Declared before fake because members initialize in declaration order, and fake's constructor
  // reads the server certificate and key from pki.
  const vex::testing::TestCertFiles &pki = vex::testing::AwsTestCerts();
  AwsFake fake{pki.serverCert, pki.serverKey, "AKIDTEST", "secret/key"};
  std::string secret = "secret/key";

  // An empty ca selects the fixture CA that signed the fake's certificate. attempts becomes
  // maxAttempts, so the default of 3 bounds how many requests one Call may send.
  JsonServiceClient Client(std::string ca = "", int attempts = 3) {
    JsonServiceOptions o;
    o.serviceName = "DynamoDB";
    o.signingName = "dynamodb";
    o.targetPrefix = "DynamoDB_20120810";
    o.jsonVersion = "1.0";
    o.endpoint = fake.Url();
    o.region = "eu-west-1";
    Credentials c;
    c.accessKeyId = "AKIDTEST";
    c.secretAccessKey = SecretBytes(std::string_view(secret));
    c.sessionToken = SecretBytes(std::string_view("session-token"));
    o.credentials = StaticProvider(std::move(c));
    // The curl transport trusts only the CA file given here, which is how a foreign CA makes the
    // TLS handshake fail.
    o.transport = NewCurlTransport({ca.empty() ? pki.caCert : ca});
    o.maxAttempts = attempts;
    // A 1 ms backoff base keeps the retry cases from sleeping noticeably between tries.
    o.backoffBase = std::chrono::milliseconds(1);
    return JsonServiceClient(std::move(o));
  }
};

// A handler that answers only once release is set.
AwsFake::Handler Blocking(std::atomic<bool> &release) {
  // The handler polls release every 5 ms and holds it by reference, so the atomic must exist for
  // as long as the fake's thread can be inside this loop.
  return [&release](const vex::testing::FakeRequest &) {
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FakeReply{};
  };
}

TEST(AwsJsonClient, SignedCallReachesTheRouteAndParses) {
  ClientFixture f;
  // The route is keyed by targetPrefix and the operation joined by a dot, so the call reaches this
  // handler only if the client builds its target that way.
  f.fake.On("DynamoDB_20120810.ListTables", [](const auto &) {
    return FakeReply{200, R"({"TableNames":["a","b"]})"};
  });
  auto c = f.Client();
  auto doc = c.Call(Context::Background(), "ListTables", "{}");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->find("TableNames")->items.size(), 2u);
  const auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The content type follows jsonVersion "1.0" from the fixture options.
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/x-amz-json-1.0");
  EXPECT_EQ(reqs[0].headers.at("x-amz-security-token"), "session-token");
  // Finding the token header's name inside authorization shows the token is among the signed
  // headers, not only sent.
  EXPECT_NE(reqs[0].headers.at("authorization").find("x-amz-security-token"), std::string::npos);
}

TEST(AwsJsonClient, WrongSecretIsRefusedByTheFake) {
  ClientFixture f;
  f.secret = "another";
  auto doc = f.Client().Call(Context::Background(), "ListTables", "{}");
  ASSERT_FALSE(doc.ok());
  // Pulls the service's error code out of the returned error; the fake answers a bad signature
  // with this code.
  auto fault = FindServiceError(doc.error());
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->code, "InvalidSignatureException");
  EXPECT_EQ(f.fake.Count("DynamoDB_20120810.ListTables"), 1u); // a 4xx is not retried
}

TEST(AwsJsonClient, ErrorsRetriesAndInvalidAnswers) {
  struct Case {
    const char *name;
    std::vector<FakeReply> injected;
    bool ok;
    std::size_t requests;
    const char *text; // substring of the failure
  };
  // Injected replies answer the next requests in order before the route's handler does, and
  // requests counts every request the fake saw, retries included. In the first case two throttling
  // 400s are retried and the third request reaches the handler, giving 3. In the second case the
  // three attempts use up all three 5xx answers, so the last message, c, is reported.
  const Case cases[] = {
      {"throttled twice then served",
       {AwsFake::Error(400, "ThrottlingException", "slow down"),
        AwsFake::Error(400, "ProvisionedThroughputExceededException", "busy")},
       true,
       3,
       ""},
      {"three 5xx answers exhaust the tries",
       {AwsFake::Error(500, "InternalServerError", "a"),
        AwsFake::Error(503, "ServiceUnavailable", "b"),
        AwsFake::Error(500, "InternalServerError", "c")},
       false,
       3,
       "InternalServerError: c"},
      {"a validation error is final",
       {AwsFake::Error(400, "ValidationException", "bad statement")},
       false,
       1,
       "operation error DynamoDB: ListTables, StatusCode: 400, ValidationException: bad statement"},
      {"invalid JSON in a 200 answer",
       {FakeReply{200, "{not json"}},
       false,
       1,
       "deserialization failed"},
      {"a dropped connection is not retried",
       {FakeReply{200, "", "application/x-amz-json-1.0", true}},
       false,
       1,
       "send request failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps injected replies and the request log from leaking into the
    // next case.
    ClientFixture f;
    f.fake.On("DynamoDB_20120810.ListTables", [](const auto &) { return FakeReply{}; });
    for (const auto &r : c.injected) {
      f.fake.Inject(r);
    }
    auto doc = f.Client().Call(Context::Background(), "ListTables", "{}");
    EXPECT_EQ(doc.ok(), c.ok);
    if (!doc.ok()) {
      EXPECT_NE(doc.error().message().find(c.text), std::string::npos) << doc.error().message();
    }
    EXPECT_EQ(f.fake.Requests().size(), c.requests);
  }
}

TEST(AwsJsonClient, UntrustedServerIsRefused) {
  ClientFixture f;
  // otherCaCert did not sign the fake's certificate, so the handshake fails before any HTTP
  // request and the fake records none.
  auto doc = f.Client(f.pki.otherCaCert).Call(Context::Background(), "ListTables", "{}");
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(f.fake.Requests().empty());
}

TEST(AwsJsonClient, CancelWakesABlockedCallAtOnce) {
  ClientFixture f;
  std::atomic<bool> release{false};
  f.fake.On("DynamoDB_20120810.ListTables", Blocking(release));
  auto ctx = Context::WithCancel(Context::Background());
  auto c = f.Client();
  // The canceller fires after 200 ms while the handler is still blocked. A result under 900 ms
  // shows that Cancel interrupts the transfer instead of waiting for an answer that never comes.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  const auto start = Clock::now();
  auto doc = c.Call(ctx, "ListTables", "{}");
  const auto took = Clock::now() - start;
  canceller.join();
  // Lets the handler still spinning in the fake return, once the canceller has joined.
  release = true;
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "context canceled");
  EXPECT_LT(took, std::chrono::milliseconds(900));
}

TEST(AwsJsonClient, DeadlineBecomesTheTimeout) {
  ClientFixture f;
  std::atomic<bool> release{false};
  f.fake.On("DynamoDB_20120810.ListTables", Blocking(release));
  // With a one-second deadline and a handler that never answers, only the deadline can end the
  // transfer. The 3-second bound shows the wait is cut at the deadline.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  const auto start = Clock::now();
  auto doc = f.Client().Call(ctx, "ListTables", "{}");
  release = true;
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_LE(f.fake.Requests().size(), 1u); // a passed deadline is never retried
}

TEST(AwsJsonClient, CancelDuringAThrottledRetryEndsAtOnce) {
  ClientFixture f;
  // Copies the fixture's options, so only the backoff and attempt settings differ.
  JsonServiceOptions o = f.Client().options();
  // A 5 s backoff with a 5 s cap and 50 attempts makes each throttled retry sleep for seconds.
  // Finishing under 1 s can therefore only come from the cancel cutting that sleep short.
  o.backoffBase = std::chrono::seconds(5);
  o.backoffCap = std::chrono::seconds(5);
  o.maxAttempts = 50;
  JsonServiceClient c(o);
  f.fake.On("DynamoDB_20120810.ListTables",
            [](const auto &) { return AwsFake::Error(400, "ThrottlingException", "slow down"); });
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Waiting for the first recorded request and then 50 ms more lands the cancel while the client
    // sleeps before its next try.
    while (f.fake.Requests().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  const auto start = Clock::now();
  auto doc = c.Call(ctx, "ListTables", "{}");
  canceller.join();
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

} // namespace
} // namespace vex::aws
