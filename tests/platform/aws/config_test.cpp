// Configuration loading through an injected environment: temporary home
// folders, fixed variables, and the loopback fake for SSO and STS.

#include "backend/platform/aws/config.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "backend/platform/base64.h"
#include "tests/fakes/aws_fake.h"
#include "tests/support/aws_testing.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace vex::aws {
namespace {

using vex::testing::AwsFake;
using vex::testing::FakeReply;

using FakeEnv = vex::testing::FakeAwsEnv;

// Copies the secret key bytes out of their holder so they can be compared as a string.
std::string Secret(const Credentials &c) { return std::string(c.secretAccessKey.view()); }

// Two spaces in "[profile  dev]" still give the section "profile dev", the trailing space after
// the region is dropped, '#' and ';' lines are skipped, and the indented line under "dynamodb ="
// becomes a nested key.
TEST(AwsIni, SectionsNestedKeysAndComments) {
  const auto ini = ParseIni("# top\n[default]\nregion = eu-west-1 \n[profile  dev]\n"
                            "services = local\n; note\n[services local]\ndynamodb =\n"
                            "  endpoint_url = https://127.0.0.1:9\n");
  EXPECT_EQ(ini.at("default").Get("region"), "eu-west-1");
  EXPECT_EQ(ini.at("profile dev").Get("services"), "local");
  EXPECT_EQ(ini.at("services local").nested.at("dynamodb").at("endpoint_url"),
            "https://127.0.0.1:9");
}

TEST(AwsConfig, RegionOrderAndStaticProfiles) {
  auto env = std::make_shared<FakeEnv>();
  env->Write(".aws/config",
             "[profile dev]\nregion = eu-central-1\n[default]\nregion = us-west-2\n");
  env->Write(".aws/credentials",
             "[dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = devsecret\n"
             "aws_session_token = tok\n");
  auto ctx = Context::Background();
  // optRegion goes in as the option, envRegion as AWS_REGION and envDefault as AWS_DEFAULT_REGION;
  // an empty string means unset.
  struct Case {
    const char *name;
    std::string optRegion, envRegion, envDefault;
    const char *want;
  };
  // Precedence is option, then AWS_REGION, then AWS_DEFAULT_REGION, then the named profile's
  // region; the [default] region us-west-2 never wins because profile dev is named.
  const Case cases[] = {{"option wins", "ap-south-1", "us-east-2", "", "ap-south-1"},
                        {"AWS_REGION next", "", "us-east-2", "sa-east-1", "us-east-2"},
                        {"AWS_DEFAULT_REGION next", "", "", "sa-east-1", "sa-east-1"},
                        {"the profile's last", "", "", "", "eu-central-1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Variables are reset each case so one case's region cannot leak into the next.
    env->vars.clear();
    if (!c.envRegion.empty()) {
      env->vars["AWS_REGION"] = c.envRegion;
    }
    if (!c.envDefault.empty()) {
      env->vars["AWS_DEFAULT_REGION"] = c.envDefault;
    }
    // The options are region, profile name, fixed access key id and fixed secret, in that order.
    auto cfg = LoadConfig(ctx, env, {c.optRegion, "dev", "", {}});
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->region, c.want);
    // The credentials come from the [dev] section of the credentials file, which has no "profile"
    // prefix, whatever source the region came from.
    auto creds = cfg->credentials->Get(ctx);
    ASSERT_TRUE(creds.ok());
    EXPECT_EQ(creds->accessKeyId, "AKIDDEV");
    EXPECT_EQ(Secret(*creds), "devsecret");
    EXPECT_EQ(std::string(creds->sessionToken.view()), "tok");
  }
  // A value that is not a region name makes loading fail.
  env->vars = {{"AWS_REGION", "not a region!"}};
  EXPECT_FALSE(LoadConfig(ctx, env, {"", "dev", "", {}}).ok());
  env->vars.clear();
  auto missing = LoadConfig(ctx, env, {"", "nope", "", {}});
  ASSERT_FALSE(missing.ok());
  // An unknown profile fails with this exact message.
  EXPECT_EQ(missing.error().message(), "failed to get shared config profile, nope");
  // Fixed keys ignore the files.
  auto fixed =
      LoadConfig(ctx, env, {"eu-west-1", "", "AKIDFIX", SecretBytes(std::string_view("s"))});
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->credentials->Get(ctx)->accessKeyId, "AKIDFIX");
}

TEST(AwsConfig, EndpointsFromEnvironmentAndServicesSection) {
  auto env = std::make_shared<FakeEnv>();
  env->Write("cfg", "[profile dev]\nregion = eu-west-1\naws_access_key_id = A\n"
                    "aws_secret_access_key = B\nendpoint_url = https://global.test\n"
                    "services = s\n[services s]\ndynamodb =\n  endpoint_url = https://ddb.test\n");
  // AWS_CONFIG_FILE replaces the default config path; here the profile also carries its keys
  // inline.
  env->vars["AWS_CONFIG_FILE"] = env->home + "/cfg";
  auto ctx = Context::Background();
  auto cfg = LoadConfig(ctx, env, {"", "dev", "", {}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The profile's services section wins for the service it names, and a service with no entry
  // falls back to the profile's endpoint_url.
  EXPECT_EQ(cfg->EndpointFor("DYNAMODB", "dynamodb"), "https://ddb.test");
  EXPECT_EQ(cfg->EndpointFor("CLOUDWATCH_LOGS", "cloudwatch_logs"), "https://global.test");
  // These variables are set after loading and still take effect, so EndpointFor reads the
  // environment on each call; the service-specific variable beats the general one.
  env->vars["AWS_ENDPOINT_URL"] = "https://env.test";
  EXPECT_EQ(cfg->EndpointFor("DYNAMODB", "dynamodb"), "https://env.test");
  env->vars["AWS_ENDPOINT_URL_DYNAMODB"] = "https://env-ddb.test";
  EXPECT_EQ(cfg->EndpointFor("DYNAMODB", "dynamodb"), "https://env-ddb.test");
}

TEST(AwsConfig, CredentialProcess) {
  auto env = std::make_shared<FakeEnv>();
  env->Write(".aws/config",
             "[profile p]\nregion = eu-west-1\ncredential_process = get-creds --x\n");
  env->processOutput = R"({"Version":1,"AccessKeyId":"AKIDP","SecretAccessKey":"ps",
    "SessionToken":"pt","Expiration":"2999-01-01T00:00:00Z"})";
  auto ctx = Context::Background();
  auto cfg = LoadConfig(ctx, env, {"", "p", "", {}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->credentials->Get(ctx)->accessKeyId, "AKIDP");
  EXPECT_EQ(cfg->credentials->Get(ctx)->accessKeyId, "AKIDP");
  // Two Gets ran the command once, because the far-future Expiration keeps the cached keys valid.
  EXPECT_EQ(env->commands.size(), 1u); // cached until it nears its expiry
  env->processOutput = R"({"Version":2})";
  // LoadConfig itself fails on an unsupported Version, so the process output is checked while
  // loading.
  EXPECT_FALSE(LoadConfig(ctx, env, {"", "p", "", {}}).ok());
}

// Hex SHA-1 of a string; the SSO token cache file is named after the hex SHA-1 of the session
// name.
std::string Sha1(const std::string &s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(s.data()), s.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<const char *>(md), sizeof md));
}

struct SsoFixture {
  // pki is declared before fake, and members are built in declaration order, so the fake server
  // gets the generated certificate and key.
  vex::testing::TestCertFiles pki =
      vex::testing::TestPKI::Generate().WriteFiles(vex::testing::MakeTempDir("vex-aws-sso-certs-"));
  AwsFake fake{pki.serverCert, pki.serverKey, "AKIDSSO", "ssosecret"};
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>();
  SsoFixture() {
    // The CA bundle lets the client trust the fake's certificate, and both SSO and STS calls go to
    // the fake.
    env->vars["AWS_CA_BUNDLE"] = pki.caCert;
    env->vars["AWS_ENDPOINT_URL_SSO"] = fake.Url();
    env->vars["AWS_ENDPOINT_URL_STS"] = fake.Url();
    // Profile sso reaches its account and role through session corp; profile role assumes a role
    // with sso as its source profile.
    env->Write(".aws/config",
               "[profile sso]\nsso_session = corp\nsso_account_id = 111\nsso_role_name = Reader\n"
               "region = eu-west-1\n[sso-session corp]\nsso_start_url = https://corp.test/start\n"
               "sso_region = eu-west-1\n[profile role]\nrole_arn = arn:aws:iam::1:role/R\n"
               "source_profile = sso\nregion = eu-west-1\n");
    fake.On("GET /federation/credentials", [](const vex::testing::FakeRequest &r) {
      // The portal refuses any request whose bearer header is missing or not "good-token".
      if (r.headers.count("x-amz-sso_bearer_token") == 0 ||
          r.headers.at("x-amz-sso_bearer_token") != "good-token") {
        return FakeReply{401, R"({"message":"Session token not found or invalid"})",
                         "application/json"};
      }
      return FakeReply{
          200,
          R"({"roleCredentials":{"accessKeyId":"AKIDSSO","secretAccessKey":"ssosecret",)"
          R"("sessionToken":"st","expiration":32503680000000}})",
          "application/json"};
    });
  }
  void Token(const std::string &token, const std::string &expiresAt) {
    // Writes the cached token where the loader looks for session corp.
    env->Write(".aws/sso/cache/" + Sha1("corp") + ".json",
               R"({"accessToken":")" + token + R"(","expiresAt":")" + expiresAt + R"("})");
  }
};

TEST(AwsConfig, SsoSessionThroughThePortal) {
  SsoFixture f;
  f.Token("good-token", "2999-01-01T00:00:00Z");
  auto ctx = Context::Background();
  auto cfg = LoadConfig(ctx, f.env, {"", "sso", "", {}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto creds = cfg->credentials->Get(ctx);
  EXPECT_EQ(creds->accessKeyId, "AKIDSSO");
  const auto reqs = f.fake.Requests();
  // Exactly one portal call, carrying the profile's account and role as query parameters.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query.at("account_id"), "111");
  EXPECT_EQ(reqs[0].query.at("role_name"), "Reader");
}

TEST(AwsConfig, SsoFailuresNameTheSsoToken) {
  struct Case {
    const char *name;
    const char *token, *expiresAt;
    bool portalAsked;
  };
  // An expired cached token fails before any portal call; a token the portal refuses fails after
  // one.
  const Case cases[] = {{"expired cached token", "good-token", "2000-01-01T00:00:00Z", false},
                        {"token the portal refuses", "stale", "2999-01-01T00:00:00Z", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SsoFixture f;
    f.Token(c.token, c.expiresAt);
    auto cfg = LoadConfig(Context::Background(), f.env, {"", "sso", "", {}});
    ASSERT_FALSE(cfg.ok());
    // Lowercased so the checks match "SSO", "Token" or "Expired" in any case.
    std::string lower = cfg.error().message();
    for (auto &ch : lower) {
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_NE(lower.find("sso"), std::string::npos) << lower;
    EXPECT_TRUE(lower.find("expired") != std::string::npos ||
                lower.find("token") != std::string::npos)
        << lower;
    EXPECT_EQ(!f.fake.Requests().empty(), c.portalAsked);
    // The token value itself never appears in the error.
    EXPECT_EQ(lower.find("good-token"), std::string::npos);
  }
}

TEST(AwsConfig, RoleThroughStsSignedWithTheSourceProfile) {
  SsoFixture f;
  f.Token("good-token", "2999-01-01T00:00:00Z");
  f.fake.On("STS.AssumeRole", [](const vex::testing::FakeRequest &r) {
    // The AssumeRole request must be signed, with the keys from the SSO source profile, and carry
    // the role ARN form-encoded.
    EXPECT_TRUE(r.signed_);
    EXPECT_NE(r.body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2FR"), std::string::npos);
    return FakeReply{200,
                     "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>AKIDROLE"
                     "</AccessKeyId><SecretAccessKey>rs</SecretAccessKey><SessionToken>rt"
                     "</SessionToken><Expiration>2999-01-01T00:00:00Z</Expiration></Credentials>"
                     "</AssumeRoleResult></AssumeRoleResponse>",
                     "text/xml"};
  });
  auto cfg = LoadConfig(Context::Background(), f.env, {"", "role", "", {}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->credentials->Get(Context::Background())->accessKeyId, "AKIDROLE");
  // One AssumeRole call served the load and the Get.
  EXPECT_EQ(f.fake.Count("STS.AssumeRole"), 1u);
}

TEST(AwsConfig, WebIdentityFromTheEnvironment) {
  SsoFixture f;
  f.env->Write("token", "jwt-token\n");
  f.env->Write(".aws/config", "[profile w]\nregion = eu-west-1\n");
  // The token file and role come only from the environment; profile w names neither.
  f.env->vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = f.env->home + "/token";
  f.env->vars["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/W";
  f.fake.On("STS.AssumeRoleWithWebIdentity", [](const vex::testing::FakeRequest &r) {
    // The web identity exchange is sent unsigned, with the token in the body.
    EXPECT_FALSE(r.signed_);
    EXPECT_NE(r.body.find("WebIdentityToken=jwt-token"), std::string::npos) << r.body;
    // The reply has no Expiration and a different outer element, and is still accepted.
    return FakeReply{200,
                     "<R><Credentials><AccessKeyId>AKIDWEB</AccessKeyId><SecretAccessKey>ws"
                     "</SecretAccessKey><SessionToken>wt</SessionToken></Credentials></R>",
                     "text/xml"};
  });
  auto cfg = LoadConfig(Context::Background(), f.env, {"", "w", "", {}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->credentials->Get(Context::Background())->accessKeyId, "AKIDWEB");
}

} // namespace
} // namespace vex::aws
