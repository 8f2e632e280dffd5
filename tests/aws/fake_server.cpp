// vex-aws-fake: the loopback DynamoDB and CloudWatch Logs fakes as a process
// of their own, for the cross-checks with the AWS SDK for JavaScript and for
// the benchmark.
//
//   vex-aws-fake serve [items] [pageSize]
//       Serves the "Music" table and the log groups and queries of
//       CloudWatch Logs over TLS with a fresh test CA and prints one
//       JSON line: {"url","ca","accessKeyId","secret"}; stops when standard
//       input closes.
//   vex-aws-fake sign
//       Prints, one JSON line each, requests signed by our SigV4 signer, so
//       that an independent signer can sign the same and compare.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/platform/aws/sigv4.h"
#include "tests/fakes/aws_fake.h"
#include "tests/fakes/cwl_fake_logs.h"
#include "tests/fakes/ddb_fake_table.h"
#include "tests/support/aws_testing.h"

namespace {

constexpr char kKeyId[] = "AKIDFAKE";
constexpr char kSecret[] = "fake/secret+key";

int Serve(int argc, char **argv) {
  vex::testing::DdbFakeTableOptions opts;
  if (argc > 2) {
    opts.items = std::stoll(argv[2]);
  }
  if (argc > 3) {
    opts.pageSize = std::stoll(argv[3]);
  }
  const auto &certs = vex::testing::AwsTestCerts();
  vex::testing::AwsFake fake(certs.serverCert, certs.serverKey, kKeyId, kSecret);
  vex::testing::ServeDdbFakeTable(fake, opts);
  vex::testing::ServeCwlFakeLogs(fake, {});
  nlohmann::json line = {
      {"url", fake.Url()}, {"ca", certs.caCert}, {"accessKeyId", kKeyId}, {"secret", kSecret}};
  std::cout << line.dump() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int Sign() {
  using vex::aws::SignableRequest;
  struct Case {
    const char *name;
    SignableRequest req;
    const char *region, *service, *token;
  };
  const Case cases[] = {
      {"dynamodb-execute-statement",
       {"POST",
        "/",
        {},
        {{"Host", "dynamodb.eu-west-1.amazonaws.com"},
         {"Content-Type", "application/x-amz-json-1.0"},
         {"X-Amz-Target", "DynamoDB_20120810.ExecuteStatement"}},
        R"({"Statement":"SELECT * FROM \"Music\" WHERE pk = ?","Parameters":[{"S":"é"}],"Limit":20})"},
       "eu-west-1",
       "dynamodb",
       ""},
      {"dynamodb-with-session-token",
       {"POST",
        "/",
        {},
        {{"Host", "127.0.0.1:8443"},
         {"Content-Type", "application/x-amz-json-1.0"},
         {"X-Amz-Target", "DynamoDB_20120810.ListTables"}},
        "{}"},
       "us-gov-west-1",
       "dynamodb",
       "FwoGZXIvYXdzEBY+/token=="},
      {"logs-json-1.1",
       {"POST",
        "/",
        {},
        {{"Host", "logs.eu-central-1.amazonaws.com"},
         {"Content-Type", "application/x-amz-json-1.1"},
         {"X-Amz-Target", "Logs_20140328.StartQuery"}},
        R"({"logGroupNames":["/aws/lambda/x"],"queryString":"fields @message | limit 5"})"},
       "eu-central-1",
       "logs",
       ""},
      {"sts-form-with-query",
       {"POST",
        "/",
        {{"b", "two words"}, {"A", "x/y"}},
        {{"Host", "sts.amazonaws.com"},
         {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        "Action=AssumeRole&Version=2011-06-15"},
       "us-east-1",
       "sts",
       ""},
  };
  const auto when = std::chrono::system_clock::from_time_t(1765843200); // 2025-12-16
  for (const auto &c : cases) {
    vex::aws::Credentials creds;
    creds.accessKeyId = kKeyId;
    creds.secretAccessKey = vex::SecretBytes(std::string_view(kSecret));
    creds.sessionToken = vex::SecretBytes(std::string_view(c.token));
    SignableRequest signedReq = c.req;
    vex::aws::SignRequest(signedReq, creds, {c.region, c.service, when});
    nlohmann::json headers = nlohmann::json::object();
    std::string authorization;
    for (const auto &[k, v] : signedReq.headers) {
      if (k == "Authorization") {
        authorization = v;
      } else {
        headers[k] = v;
      }
    }
    nlohmann::json query = nlohmann::json::object();
    for (const auto &[k, v] : c.req.query) {
      query[k] = v;
    }
    nlohmann::json line = {{"name", c.name},
                           {"method", c.req.method},
                           {"path", c.req.path},
                           {"query", query},
                           {"headers", headers},
                           {"body", c.req.body},
                           {"region", c.region},
                           {"service", c.service},
                           {"time", vex::aws::AmzDate(when)},
                           {"accessKeyId", kKeyId},
                           {"secret", kSecret},
                           {"sessionToken", c.token},
                           {"authorization", authorization}};
    std::cout << line.dump() << "\n";
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    return Serve(argc, argv);
  }
  if (mode == "sign") {
    return Sign();
  }
  std::fprintf(stderr, "usage: vex-aws-fake serve [items] [pageSize] | sign\n");
  return 2;
}
