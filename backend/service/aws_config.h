#pragma once

// The AWS options of a data source and the messages of AWS failures, shared
// by the DynamoDB and CloudWatch Logs engines. Nothing is kept between calls:
// every connect, test and table listing loads its configuration afresh.

#include <memory>
#include <string>

#include "backend/platform/aws/config.h"
#include "backend/platform/aws/environment.h"
#include "backend/platform/aws/json_client.h"
#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/records.h"

namespace vex {

struct AwsOptions {
  std::string profile;
  std::string region;
  std::string accessKeyId;
  SecretBytes secret;
};

Result<AwsOptions> awsOptionsFromParams(const ConnectParams &params);

// The configuration the service clients are built from; its region is the
// effective one. env defaults to the process's own environment.
Result<aws::Config> awsLoadConfig(const ContextPtr &ctx, const AwsOptions &opts,
                                  const std::shared_ptr<aws::Environment> &env = nullptr);

// A JSON-protocol service as its clients name it.
struct AwsJsonService {
  std::string serviceName;  // "DynamoDB": names the service in error texts
  std::string signingName;  // "dynamodb"
  std::string targetPrefix; // "DynamoDB_20120810"
  std::string jsonVersion;  // "1.0"
  std::string envId;        // "DYNAMODB", as in AWS_ENDPOINT_URL_DYNAMODB
  std::string configKey;    // "dynamodb", the key of a profile's services section
  std::string hostPrefix;   // "dynamodb", the first label of its default host
};

// The options of a data source's client of that service: the request's AWS
// options, the configuration loaded for them, and the endpoint set for the
// service or else its default in the effective region (options.region).
Result<aws::JsonServiceOptions> awsJsonServiceOptions(const ContextPtr &ctx,
                                                      const ConnectParams &params,
                                                      const AwsJsonService &service);

// The user-facing text of an AWS failure.
std::string awsErrorText(const Error &err);
// "Code: message" of a service error, else the error's full text.
std::string awsShortError(const Error &err);

// The environment the engines load through; tests of the whole service swap it.
std::shared_ptr<aws::Environment> awsEnvironment();
void setAwsEnvironmentForTesting(std::shared_ptr<aws::Environment> env);

} // namespace vex
