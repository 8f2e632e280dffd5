#pragma once

// Calls of AWS services that speak the JSON protocols (1.0 for DynamoDB, 1.1
// for CloudWatch Logs): one signed POST per operation, X-Amz-Target naming
// it, retries with jittered back-off for throttling, 5xx answers and failed
// connects, and service errors parsed into code and message.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/aws/http.h"
#include "backend/platform/aws/sigv4.h"
#include "backend/platform/context.h"
#include "backend/platform/json.h"
#include "backend/platform/result.h"

namespace vex::aws {

// Supplies signing credentials; safe for concurrent use.
class CredentialsProvider {
public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Get(const ContextPtr &ctx) = 0;
};

// A service error: the code (the part of "__type" after '#') and message the
// service answered with. Made by ServiceError, found again by
// FindServiceError anywhere in a wrapped chain.
struct ServiceFault {
  std::string code;
  std::string message;
  long status = 0;
};
Error ServiceError(std::string_view operationText, const ServiceFault &fault);
std::optional<ServiceFault> FindServiceError(const Error &e);

// The code of a service error, and whether an answer with it is retried.
bool IsThrottlingCode(std::string_view code);

struct JsonServiceOptions {
  std::string serviceName;  // "DynamoDB": names the service in error texts
  std::string signingName;  // "dynamodb"
  std::string targetPrefix; // "DynamoDB_20120810"
  std::string jsonVersion;  // "1.0" or "1.1"
  std::string endpoint;     // "https://dynamodb.eu-west-1.amazonaws.com"
  std::string region;
  std::shared_ptr<CredentialsProvider> credentials;
  std::shared_ptr<HttpTransport> transport;
  std::function<std::chrono::system_clock::time_point()> clock; // empty: the system clock
  int maxAttempts = 3;
  std::chrono::milliseconds backoffBase{50};
  std::chrono::milliseconds backoffCap{2000};
};

struct CallOptions {
  // A timed-out call may have been applied, so only an operation whose
  // repetition is harmless is tried again after a time-out.
  bool retryAfterTimeout = true;
};

class JsonServiceClient {
public:
  explicit JsonServiceClient(JsonServiceOptions opts);
  // The parsed answer of operation with the JSON body.
  Result<JsonNode> Call(const ContextPtr &ctx, std::string_view operation, const std::string &body,
                        CallOptions callOpts = {});
  const JsonServiceOptions &options() const { return opts_; }

private:
  Result<HttpResponse> SendOnce(const ContextPtr &ctx, std::string_view operation,
                                const std::string &body);
  JsonServiceOptions opts_;
  UrlParts url_;
  Status urlStatus_;
};

// The error of a failed answer of any AWS JSON or query service: code and
// message from the JSON body or the X-Amzn-ErrorType header, or from an XML
// <Error> body; the status line's text when neither says more.
ServiceFault ParseServiceFault(const HttpResponse &resp);

// The text inside the first <name>...</name> of an AWS query-protocol XML
// answer, or empty.
std::string XmlElementText(const std::string &xml, const std::string &name);

} // namespace vex::aws
