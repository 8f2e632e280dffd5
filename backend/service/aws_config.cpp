/*
 * Turns a data source's connect parameters into AWS options, loads an AWS configuration for them
 * and builds the options of a JSON-protocol service client. awsJsonServiceOptions runs
 * awsOptionsFromParams, then awsLoadConfig, then picks the endpoint. Loading goes through one
 * process-wide environment that tests may swap under a mutex. It also shapes AWS failures into
 * user-facing text.
 */
#include "backend/service/aws_config.h"

#include <mutex>

#include <re2/re2.h>

#include "backend/platform/aws/json_client.h"
#include "backend/platform/text.h"

namespace vex {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimAsciiSpace(s)); }

const RE2 &RegionPattern() {
  // Example: "eu-west-1" and "us-gov-west-1" match; "eu-west" fails for lack of the trailing
  // number.
  static const RE2 re(R"(^[a-z]{2}(-[a-z]+)+-\d+$)");
  return re;
}

constexpr char kNoRegion[] = "no region is set. Enter one, or set it on the AWS profile";

std::mutex envMu; // guards testEnv
// Null unless a test has set one; awsEnvironment then falls back to the system environment.
std::shared_ptr<aws::Environment> testEnv;

} // namespace

std::shared_ptr<aws::Environment> awsEnvironment() {
  std::lock_guard lock(envMu);
  return testEnv ? testEnv : aws::SystemEnvironment();
}

void setAwsEnvironmentForTesting(std::shared_ptr<aws::Environment> env) {
  std::lock_guard lock(envMu);
  testEnv = std::move(env);
}

Result<AwsOptions> awsOptionsFromParams(const ConnectParams &params) {
  if (!params.cloud) {
    return Error("choose an AWS profile for this data source");
  }
  AwsOptions o;
  o.profile = Trim(params.cloud->profileName);
  // A non-blank "region" driver option wins over the profile's region.
  if (auto r = DriverOptionText(params, "region"); r && !Trim(*r).empty()) {
    o.region = Trim(*r);
  } else {
    o.region = Trim(params.cloud->region);
  }
  o.accessKeyId = Trim(params.cloud->accessKeyId);
  o.secret = params.cloudSecret;
  // An empty region passes this check; it is refused later, once it is known that nothing else can
  // supply one.
  if (!o.region.empty() && !RE2::FullMatch(o.region, RegionPattern())) {
    return Error(QuotedText(o.region) + " is not an AWS region. Use a name such as eu-west-1");
  }
  // With a profile, keys and region may be blank; awsLoadConfig rejects the result only if no
  // region comes out of loading.
  if (!o.profile.empty()) {
    return o;
  }
  if (o.accessKeyId.empty() || o.secret.empty()) {
    return Error("the AWS profile has no access key. Edit it in Settings, or choose another "
                 "profile");
  }
  // Static keys have no profile that could supply a region, so one is required here.
  if (o.region.empty()) {
    return Error(kNoRegion);
  }
  return o;
}

Result<aws::Config> awsLoadConfig(const ContextPtr &ctx, const AwsOptions &opts,
                                  const std::shared_ptr<aws::Environment> &env) {
  aws::LoadOptions lo;
  lo.region = opts.region;
  lo.profile = opts.profile;
  // Keys are passed only without a profile, so a named profile always loads its own credentials.
  if (opts.profile.empty()) {
    lo.accessKeyId = opts.accessKeyId;
    lo.secretAccessKey = opts.secret;
  }
  auto cfg = aws::LoadConfig(ctx, env ? env : awsEnvironment(), lo);
  if (!cfg.ok()) {
    return Error(awsErrorText(cfg.error()));
  }
  if (cfg->region.empty()) {
    return Error(kNoRegion);
  }
  return cfg;
}

std::string awsShortError(const Error &err) {
  if (auto f = aws::FindServiceError(err); f && !f->message.empty()) {
    return f->code + ": " + f->message;
  }
  return err.message();
}

Result<aws::JsonServiceOptions> awsJsonServiceOptions(const ContextPtr &ctx,
                                                      const ConnectParams &params,
                                                      const AwsJsonService &service) {
  auto opts = awsOptionsFromParams(params);
  if (!opts.ok()) {
    return opts.error();
  }
  auto cfg = awsLoadConfig(ctx, *opts);
  if (!cfg.ok()) {
    return cfg.error();
  }
  aws::JsonServiceOptions o;
  o.serviceName = service.serviceName;
  o.signingName = service.signingName;
  o.targetPrefix = service.targetPrefix;
  o.jsonVersion = service.jsonVersion;
  // An endpoint set for the service in the environment or the profile wins; otherwise the default
  // host is built from hostPrefix and the effective region.
  o.endpoint = cfg->EndpointFor(service.envId, service.configKey);
  if (o.endpoint.empty()) {
    o.endpoint = aws::DefaultEndpoint(service.hostPrefix, cfg->region);
  }
  o.region = cfg->region;
  o.credentials = cfg->credentials;
  o.transport = cfg->transport;
  // The lambda holds its own reference to the environment, so the clock stays usable after cfg is
  // gone.
  o.clock = [env = cfg->env] { return env->Now(); };
  return o;
}

std::string awsErrorText(const Error &err) {
  const std::string lower = AsciiLower(err.message());
  // Case-insensitive; for example "SSO token has expired" gets the login hint, while "token
  // expired" alone does not.
  if (lower.find("sso") != std::string::npos &&
      (lower.find("expired") != std::string::npos || lower.find("token") != std::string::npos ||
       lower.find("refresh") != std::string::npos)) {
    return "The AWS SSO session is missing or expired. Run `aws sso login` for this profile and "
           "connect again. (" +
           awsShortError(err) + ")";
  }
  return awsShortError(err);
}

} // namespace vex
