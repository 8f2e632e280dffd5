#pragma once

// HTTPS for the AWS layer, over libcurl. Peer and host-name verification are
// always on; a cancelled context wakes a call at once, and a deadline of the
// context becomes the transfer's time-out.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"

namespace vex::aws {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers; // names lower-cased
  std::string body;
  // The value of a header (lower-case name), or empty.
  std::string Header(std::string_view lowerName) const;
};

// Transport failures are kBrokenConnection errors whose engine code tells
// them apart; the texts are curl's.
inline constexpr char kTransportConnectFailed[] = "connect"; // nothing was sent
inline constexpr char kTransportTimedOut[] = "timeout";
inline constexpr char kTransportFailed[] = "transfer";

class HttpTransport {
public:
  virtual ~HttpTransport() = default;
  // Fails with the context's error once it has ended, with engine code
  // kTransportConnectFailed when nothing was sent (the call is safe to
  // retry), kTransportTimedOut when curl's own time-out ended it, and
  // kTransportFailed for any other failure.
  virtual Result<HttpResponse> Send(const ContextPtr &ctx, const HttpRequest &req) = 0;
};

struct CurlTransportOptions {
  // PEM file of the trusted roots in place of the system's; empty: the system's.
  std::string caBundle;
};

std::shared_ptr<HttpTransport> NewCurlTransport(CurlTransportOptions opts);

// Percent-decoded parts of a URL, enough for endpoints: scheme, host (with
// port when given) and path.
struct UrlParts {
  std::string scheme;
  std::string hostPort;
  std::string path; // "/" when absent
};
Result<UrlParts> ParseEndpointUrl(std::string_view url);

} // namespace vex::aws
