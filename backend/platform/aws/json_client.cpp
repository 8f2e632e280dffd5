/*
 * Sends JSON-protocol operations to an AWS service and turns each answer into parsed JSON or an
 * error. Call runs a retry loop in which every attempt goes through SendOnce, which fetches
 * credentials, signs a POST naming the operation in X-Amz-Target and hands it to the transport. A
 * 2xx answer is parsed and returned. Any other answer is reduced by ParseServiceFault to a code
 * and message and wrapped by ServiceError, whose engine code FindServiceError can later find
 * again. Failed connects, 5xx, 429 and throttling codes are retried after a jittered pause until
 * maxAttempts is used up or the context ends.
 */
#include "backend/platform/aws/json_client.h"

#include <random>

namespace vex::aws {
namespace {

// Keeps what follows the last '#', then cuts at the first ':' after it, so
// "a.b#ValidationException:x" becomes "ValidationException". A code containing neither character
// comes back unchanged.
std::string AfterHash(std::string code) {
  if (const auto hash = code.rfind('#'); hash != std::string::npos) {
    code.erase(0, hash + 1);
  }
  if (const auto colon = code.find(':'); colon != std::string::npos) {
    code.resize(colon);
  }
  return code;
}

// Full jitter: a uniform pick from 0 to min(base·2^attempt, cap), with a ceiling of at least 1.
// With base 50 and cap 2000, attempt 0 picks from 0–50 ms and attempt 2 from 0–200 ms. At attempt
// 6 the ceiling would be 3200, so the cap of 2000 applies. The shift stops at 16, so large attempt
// numbers cannot overflow it, and each thread has its own generator.
std::chrono::milliseconds Backoff(int attempt, std::chrono::milliseconds base,
                                  std::chrono::milliseconds cap) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto ceiling = base.count() << std::min(attempt, 16);
  ceiling = std::min<long long>(ceiling, cap.count());
  std::uniform_int_distribution<long long> pick(0, std::max<long long>(ceiling, 1));
  return std::chrono::milliseconds(pick(rng));
}

} // namespace

// The fault's code becomes the inner error's engine code, which is what FindServiceError matches
// on. The prefix reads like "operation error DynamoDB: PutItem, StatusCode: 400,
// ValidationException: ".
Error ServiceError(std::string_view operationText, const ServiceFault &fault) {
  std::string prefix(operationText);
  prefix += ", StatusCode: " + std::to_string(fault.status) + ", " + fault.code + ": ";
  return Error::Wrap(prefix, Error(ErrorKind::kEngine, fault.message, fault.code));
}

// Walks e and its causes in order and returns the first engine error with a non-empty engine code.
// The status is not carried in the chain, so the returned fault's status is 0.
std::optional<ServiceFault> FindServiceError(const Error &e) {
  for (const Error *p = &e; p != nullptr; p = p->cause()) {
    if (p->kind() == ErrorKind::kEngine && !p->engineCode().empty()) {
      return ServiceFault{p->engineCode(), p->message(), 0};
    }
  }
  return std::nullopt;
}

// Exact, case-sensitive match. Call retries an answer carrying any of these codes whatever its
// HTTP status.
bool IsThrottlingCode(std::string_view code) {
  return code == "ThrottlingException" || code == "Throttling" ||
         code == "ProvisionedThroughputExceededException" || code == "RequestLimitExceeded" ||
         code == "TooManyRequestsException" || code == "ThrottledException" ||
         code == "RequestThrottled" || code == "RequestThrottledException" || code == "SlowDown";
}

// A plain text search rather than an XML parse: only a tag without attributes matches, entities
// stay escaped, and start skips '<', the name and '>' (6 characters for "Code").
std::string XmlElementText(const std::string &xml, const std::string &name) {
  const auto open = xml.find("<" + name + ">");
  if (open == std::string::npos) {
    return {};
  }
  const auto start = open + name.size() + 2;
  const auto close = xml.find("</" + name + ">", start);
  return close == std::string::npos ? std::string() : xml.substr(start, close - start);
}

// The XML <Error> search runs only when the body is not a JSON object. Within a JSON body, the
// first listed key holding a string wins. A non-empty x-amzn-errortype header then overrides any
// code taken from the body.
ServiceFault ParseServiceFault(const HttpResponse &resp) {
  ServiceFault f;
  f.status = resp.status;
  if (auto doc = ParseJson(resp.body); doc.ok() && doc->kind == JsonNode::Kind::Object) {
    for (const char *key : {"__type", "code", "Code"}) {
      if (const JsonNode *n = doc->find(key); n && n->kind == JsonNode::Kind::String) {
        f.code = AfterHash(n->text);
        break;
      }
    }
    for (const char *key : {"message", "Message", "errorMessage"}) {
      if (const JsonNode *n = doc->find(key); n && n->kind == JsonNode::Kind::String) {
        f.message = n->text;
        break;
      }
    }
  } else if (resp.body.find("<Error>") != std::string::npos) {
    f.code = XmlElementText(resp.body, "Code");
    f.message = XmlElementText(resp.body, "Message");
  }
  if (const std::string t = resp.Header("x-amzn-errortype"); !t.empty()) {
    f.code = AfterHash(t);
  }
  if (f.code.empty()) {
    // With no code at all, a 503 becomes "HTTP503".
    f.code = resp.status == 429 ? "TooManyRequestsException" : "HTTP" + std::to_string(resp.status);
  }
  return f;
}

// A bad endpoint does not fail construction. Its error is kept in urlStatus_ and returned by every
// Call.
JsonServiceClient::JsonServiceClient(JsonServiceOptions opts) : opts_(std::move(opts)) {
  auto parts = ParseEndpointUrl(opts_.endpoint);
  if (parts.ok()) {
    url_ = std::move(parts).value();
  } else {
    urlStatus_ = parts.error();
  }
  if (!opts_.clock) {
    opts_.clock = [] { return std::chrono::system_clock::now(); };
  }
}

Result<HttpResponse> JsonServiceClient::SendOnce(const ContextPtr &ctx, std::string_view operation,
                                                 const std::string &body) {
  // Credentials are fetched on every attempt, so each retry asks the provider again.
  auto creds = opts_.credentials->Get(ctx);
  if (!creds.ok()) {
    return creds.error();
  }
  SignableRequest sreq;
  sreq.method = "POST";
  sreq.path = url_.path;
  sreq.headers = {{"Host", url_.hostPort},
                  {"Content-Type", "application/x-amz-json-" + opts_.jsonVersion},
                  {"X-Amz-Target", opts_.targetPrefix + "." + std::string(operation)}};
  sreq.body = body;
  // The signature covers Host, Content-Type, X-Amz-Target and the body, timed by the configured
  // clock.
  SignRequest(sreq, *creds, {opts_.region, opts_.signingName, opts_.clock()});
  HttpRequest req;
  req.method = "POST";
  // Built from the parsed parts, so the path sent is the path that was signed.
  req.url = url_.scheme + "://" + url_.hostPort + url_.path;
  // curl writes Host itself from the URL, with the same text.
  for (auto &h : sreq.headers) {
    if (h.first != "Host") {
      req.headers.push_back(std::move(h));
    }
  }
  req.body = std::move(sreq.body);
  return opts_.transport->Send(ctx, req);
}

Result<JsonNode> JsonServiceClient::Call(const ContextPtr &ctx, std::string_view operation,
                                         const std::string &body, CallOptions callOpts) {
  if (!urlStatus_.ok()) {
    return urlStatus_.error();
  }
  const std::string opText = "operation error " + opts_.serviceName + ": " + std::string(operation);
  for (int attempt = 0;; ++attempt) {
    auto resp = SendOnce(ctx, operation, body);
    bool retry = false;
    std::optional<Error> failure;
    if (!resp.ok()) {
      const Error &err = resp.error();
      // Once the context has ended, its error is reported in place of the transport's.
      if (ctx->Done()) {
        return *ctx->Err();
      }
      // A failed connect sent nothing and is always retried. A time-out is retried only when the
      // caller allows it; any other transport failure is not retried.
      retry = err.engineCode() == kTransportConnectFailed ||
              (callOpts.retryAfterTimeout && err.engineCode() == kTransportTimedOut);
      failure = Error::Wrap(opText + ", ", Error(err.message()));
    } else if (resp->status >= 200 && resp->status < 300) {
      // An empty 2xx body reads as an empty object.
      auto doc = ParseJson(resp->body.empty() ? std::string_view("{}") : resp->body);
      if (!doc.ok()) {
        // A 2xx body that fails to parse is not retried.
        return Error(opText + ", deserialization failed: " + doc.error().message());
      }
      return std::move(doc).value();
    } else {
      const ServiceFault fault = ParseServiceFault(*resp);
      retry = resp->status >= 500 || resp->status == 429 || IsThrottlingCode(fault.code);
      failure = ServiceError(opText, fault);
    }
    // attempt counts from 0, so maxAttempts 3 allows attempts 0, 1 and 2 and returns the third
    // failure. A value of 0 or 1 still makes one attempt.
    if (!retry || attempt + 1 >= opts_.maxAttempts) {
      return *failure;
    }
    // A cancel during the pause ends the call at once.
    if (ctx->WaitFor(Backoff(attempt, opts_.backoffBase, opts_.backoffCap))) {
      return *ctx->Err();
    }
  }
}

} // namespace vex::aws
