/*
 * Tests how AWS connection options are derived from connect parameters, and how AWS errors are
 * turned into text. A helper builds ConnectParams with a cloud connection, a secret and parsed
 * driver options. A table then checks which region wins and which messages reject malformed input.
 * A second test checks the short and user-facing error texts, including the special text for an
 * SSO session.
 */
#include "backend/service/aws_config.h"

#include <gtest/gtest.h>

#include "backend/platform/aws/json_client.h"

namespace vex {
namespace {

// Always sets a cloud connection, so an empty string stands for a field left blank. The driver
// options text is parsed as JSON and dereferenced without a check, so each caller passes valid
// JSON.
ConnectParams Params(const char *profile, const char *region, const char *key, const char *secret,
                     const char *driverOptions = "{}") {
  ConnectParams p;
  p.cloud = CloudConnection{};
  p.cloud->profileName = profile;
  p.cloud->region = region;
  p.cloud->accessKeyId = key;
  p.cloudSecret = SecretBytes(std::string_view(secret));
  p.driverOptions = *ParseJson(driverOptions);
  return p;
}

TEST(AwsOptions, ValidationAndPrecedence) {
  struct Case {
    const char *name;
    ConnectParams params;
    const char *error; // empty: accepted
    const char *region;
  };
  // The cases show the rules. A region in the driver options overrides the cloud region only when
  // it is non-blank text. A region must be lower case and contain digits, and the message shows
  // the rejected name quoted and escaped. A profile alone is accepted with no region, but keys
  // with neither profile nor region are not. A key without a secret, or a secret with a blank key,
  // is refused.
  const Case cases[] = {
      {"driver region wins", Params("dev", "us-east-1", "", "", R"({"region":"eu-west-1"})"), "",
       "eu-west-1"},
      {"blank driver region", Params("dev", "us-east-1", "", "", R"({"region":"  "})"), "",
       "us-east-1"},
      {"non-text driver region", Params("dev", "us-east-1", "", "", R"({"region":5})"), "",
       "us-east-1"},
      {"gov region", Params("dev", "us-gov-west-1", "", ""), "", "us-gov-west-1"},
      {"upper case", Params("dev", "US-EAST-1", "", ""),
       "\"US-EAST-1\" is not an AWS region. Use a name such as eu-west-1", ""},
      {"no digits", Params("dev", "eu-west", "", ""),
       "\"eu-west\" is not an AWS region. Use a name such as eu-west-1", ""},
      {"quote escaped", Params("", "eu\"1", "k", "s"),
       "\"eu\\\"1\" is not an AWS region. Use a name such as eu-west-1", ""},
      {"profile without region", Params(" dev ", "", "", ""), "", ""},
      {"keys without region", Params("", "", "AKID", "s"),
       "no region is set. Enter one, or set it on the AWS profile", ""},
      {"key without secret", Params("", "eu-west-1", "AKID", ""),
       "the AWS profile has no access key. Edit it in Settings, or choose another profile", ""},
      {"secret without key", Params("", "eu-west-1", " ", "s"),
       "the AWS profile has no access key. Edit it in Settings, or choose another profile", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto o = awsOptionsFromParams(c.params);
    if (*c.error != '\0') {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message(), c.error);
    } else {
      ASSERT_TRUE(o.ok()) << o.error().message();
      EXPECT_EQ(o->region, c.region);
    }
  }
  // Default parameters carry no cloud connection at all, which gets its own message.
  EXPECT_EQ(awsOptionsFromParams(ConnectParams{}).error().message(),
            "choose an AWS profile for this data source");
  // The profile name comes back trimmed of surrounding spaces.
  EXPECT_EQ(awsOptionsFromParams(Params(" dev ", "", "AKID", "s"))->profile, "dev");
}

// awsShortError and awsErrorText give the service's code and message joined by a colon. For an SSO
// authorisation failure the longer text adds login advice and keeps the short form in parentheses.
TEST(AwsErrors, ShortAndSsoTexts) {
  const Error service =
      aws::ServiceError("operation error DynamoDB: DescribeTable",
                        {"ResourceNotFoundException", "Requested resource not found", 400});
  EXPECT_EQ(awsShortError(service), "ResourceNotFoundException: Requested resource not found");
  EXPECT_EQ(awsErrorText(service), "ResourceNotFoundException: Requested resource not found");
  const Error sso =
      aws::ServiceError("operation error SSO: GetRoleCredentials",
                        {"UnauthorizedException", "Session token not found or invalid", 401});
  EXPECT_EQ(awsErrorText(sso),
            "The AWS SSO session is missing or expired. Run `aws sso login` for this profile and "
            "connect again. (UnauthorizedException: Session token not found or invalid)");
  // With an empty service message the short form falls back to the whole error message.
  const Error empty = aws::ServiceError("operation error DynamoDB: ListTables", {"Oops", "", 500});
  EXPECT_EQ(awsShortError(empty), empty.message());
  // A plain error that is not from a service passes through unchanged.
  EXPECT_EQ(awsErrorText(Error("dial tcp: refused")), "dial tcp: refused");
}

} // namespace
} // namespace vex
