/*
 * Runs an httplib TLS server on a loopback ephemeral port and sends every GET and POST to
 * Impl::Serve, which runs on the server's thread. Serve records each request and names its route
 * from X-Amz-Target, from a form Action, or from the method and path. When an Authorization header
 * is present, Verify rebuilds the canonical request from what arrived and recomputes the SigV4
 * signature with the secret of the named key. A failed check is answered with a 403 first;
 * otherwise the oldest injected reply is used, then the route's handler, else a 400. Routes,
 * injected replies, the log and the keys share one mutex, which both the server thread and the
 * test's own calls take.
 */
#include "tests/fakes/aws_fake.h"

#include <httplib.h>

#include <sstream>

#include "backend/platform/aws/sigv4.h"
#include "backend/platform/text.h"

namespace vex::testing {
namespace {

// Returns the text after "name=" up to the next comma or space, or empty when the field is absent;
// for "Credential=K/d/r/s/x, Signature=ab" and name "Signature" it gives "ab".
std::string Field(const std::string &auth, const std::string &name) {
  const auto at = auth.find(name + "=");
  if (at == std::string::npos) {
    return {};
  }
  const auto start = at + name.size() + 1;
  const auto end = auth.find_first_of(", ", start);
  return auth.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// getline drops a trailing empty field: "a&b&" gives {"a","b"}, "a&&b" gives {"a","","b"}, and an
// empty string gives no fields.
std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) {
    out.push_back(cur);
  }
  return out;
}

// The first pair whose key matches exactly wins, and its value is URL-decoded with '+' read as a
// space; an absent key and an empty value both give "".
std::string FormValue(const std::string &body, const std::string &key) {
  for (const auto &pair : Split(body, '&')) {
    const auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) {
      return httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
  }
  return {};
}

} // namespace

struct AwsFake::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::mutex mu; // guards everything below
  std::map<std::string, Handler> routes;
  std::deque<FakeReply> injected;
  std::vector<FakeRequest> log;
  std::map<std::string, std::string> keys;

  // Empty when the signature holds, else the reason.
  std::string Verify(const httplib::Request &req, const FakeRequest &fr) {
    // The credential must split into exactly five parts: parts[0] selects the secret, parts[1]
    // must equal the day of X-Amz-Date, and parts[2] and parts[3] give the region and service of
    // the scope.
    const std::string auth = req.get_header_value("Authorization");
    std::string credential = Field(auth, "Credential");
    const std::string signedHeaders = Field(auth, "SignedHeaders");
    const std::string signature = Field(auth, "Signature");
    const auto parts = Split(credential, '/');
    if (parts.size() != 5 || signedHeaders.empty() || signature.empty()) {
      return "malformed Authorization header";
    }
    std::string secret;
    {
      // Serve calls Verify before it takes mu itself, so this does not lock twice; the secret is
      // copied out so that hashing runs unlocked.
      std::lock_guard lock(mu);
      auto it = keys.find(parts[0]);
      if (it == keys.end()) {
        return "unknown access key";
      }
      secret = it->second;
    }
    aws::SignableRequest s;
    s.method = req.method;
    s.path = req.path;
    // Only the URL's own query is signed; httplib also parses form bodies
    // into params.
    if (const auto q = req.target.find('?'); q != std::string::npos) {
      // Each pair is URL-decoded with '+' as a space, and a pair without '=' is signed with an
      // empty value; pairs are kept in the order they arrived.
      for (const auto &pair : Split(req.target.substr(q + 1), '&')) {
        const auto eq = pair.find('=');
        s.query.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                             eq == std::string::npos
                                 ? std::string()
                                 : httplib::detail::decode_url(pair.substr(eq + 1), true));
      }
    }
    // Only the headers listed in SignedHeaders go into the canonical request, under the names as
    // listed; a listed header that did not arrive fails before any hashing.
    for (const auto &name : Split(signedHeaders, ';')) {
      if (!req.has_header(name.c_str())) {
        return "signed header " + name + " is missing";
      }
      s.headers.emplace_back(name, req.get_header_value(name.c_str()));
    }
    s.body = fr.body;
    const std::string date = req.get_header_value("X-Amz-Date");
    // The date is parsed as UTC through timegm, and one that fails to parse or falls on another
    // day than parts[1] is refused before the signature is computed.
    std::tm tm{};
    if (strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr ||
        aws::AmzDay(std::chrono::system_clock::from_time_t(timegm(&tm))) != parts[1]) {
      return "X-Amz-Date does not match the credential scope";
    }
    aws::SigningScope scope{parts[2], parts[3],
                            std::chrono::system_clock::from_time_t(timegm(&tm))};
    const std::string sts = aws::StringToSign(aws::CanonicalRequest(s), scope);
    // Compared as plain strings with the Signature field, so any difference in method, path,
    // query, signed headers, body or scope gives a mismatch.
    if (aws::Signature(SecretBytes(std::string_view(secret)), scope, sts) != signature) {
      return "signature mismatch";
    }
    return {};
  }

  // Header names are lower-cased so tests can look them up in one case; req.params holds the URL
  // query and, for form bodies, the form fields as well, so fr.query may hold both.
  void Serve(const httplib::Request &req, httplib::Response &res) {
    FakeRequest fr;
    fr.method = req.method;
    fr.path = req.path;
    fr.body = req.body;
    for (const auto &[k, v] : req.headers) {
      fr.headers[AsciiLower(k)] = v;
    }
    for (const auto &[k, v] : req.params) {
      fr.query[k] = v;
    }
    // X-Amz-Target wins; else a form body gives "STS." plus its Action, e.g. "STS.AssumeRole";
    // else the route is the method and path, e.g. "GET /portal".
    if (req.has_header("X-Amz-Target")) {
      fr.route = req.get_header_value("X-Amz-Target");
    } else if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) ==
               0) {
      fr.route = "STS." + FormValue(req.body, "Action");
    } else {
      fr.route = req.method + " " + req.path;
    }
    // Requests without Authorization skip Verify and are routed as usual.
    fr.signed_ = req.has_header("Authorization");
    FakeReply reply;
    bool routed = false;
    const std::string bad = fr.signed_ ? Verify(req, fr) : std::string();
    Handler h;
    {
      // Every request is logged, refused ones included, and the injected reply is taken under the
      // same lock, so two concurrent requests never take the same injected reply.
      std::lock_guard lock(mu);
      log.push_back(fr);
      if (!bad.empty()) {
        reply = AwsFake::Error(403, "InvalidSignatureException",
                               "The request signature we calculated does not match the "
                               "signature you provided (" +
                                   bad + ")");
        routed = true;
      } else if (!injected.empty()) {
        reply = injected.front();
        injected.pop_front();
        routed = true;
      } else if (auto it = routes.find(fr.route); it != routes.end()) {
        // The handler is copied out and called after the lock is released, so a handler may call
        // On, Inject, Requests or Count without deadlocking.
        h = it->second;
      }
    }
    if (!routed) {
      reply =
          h ? h(fr) : AwsFake::Error(400, "UnknownOperationException", "no route for " + fr.route);
    }
    res.status = reply.status;
    // Announces a body of 1 << 20 = 1,048,576 bytes whose provider returns false at once, so
    // httplib abandons the response: the client sees the status and then a connection cut short.
    if (reply.drop) {
      res.set_content_provider(1 << 20, reply.contentType,
                               [](size_t, size_t, httplib::DataSink &) { return false; });
      return;
    }
    res.set_header("x-amzn-RequestId", "fake-request");
    res.set_content(reply.body, reply.contentType.c_str());
  }
};

AwsFake::AwsFake(const std::string &certFile, const std::string &keyFile, std::string accessKeyId,
                 std::string secret)
    : impl_(std::make_unique<Impl>()) {
  impl_->keys[std::move(accessKeyId)] = std::move(secret);
  impl_->server = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  auto *impl = impl_.get();
  // The lambda holds the raw Impl pointer; the destructor stops and joins the server thread before
  // impl_ is destroyed.
  auto serve = [impl](const httplib::Request &req, httplib::Response &res) {
    impl->Serve(req, res);
  };
  impl_->server->Post(".*", serve);
  impl_->server->Get(".*", serve);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() does nothing before the loop runs, so a fake destroyed at once
  // would leave its thread listening forever.
  while (!impl_->server->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// stop makes listen_after_bind return, so the join below finishes.
AwsFake::~AwsFake() {
  impl_->server->stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::string AwsFake::Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void AwsFake::On(const std::string &route, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[route] = std::move(h);
}

void AwsFake::Inject(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->injected.push_back(std::move(reply));
}

void AwsFake::AddKey(std::string accessKeyId, std::string secret) {
  std::lock_guard lock(impl_->mu);
  impl_->keys[std::move(accessKeyId)] = std::move(secret);
}

std::vector<FakeRequest> AwsFake::Requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Counts logged requests whose route matches exactly, including those refused for a bad signature.
std::size_t AwsFake::Count(const std::string &route) {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto &r : impl_->log) {
    n += r.route == route ? 1 : 0;
  }
  return n;
}

// Error(400, "ValidationException", "x") gives
// {"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","message":"x"} with status 400
// and the default content type.
FakeReply AwsFake::Error(int status, const std::string &code, const std::string &message) {
  FakeReply r;
  r.status = status;
  r.body = "{\"__type\":\"com.amazonaws.dynamodb.v20120810#" + code + "\",\"message\":\"" +
           message + "\"}";
  return r;
}

} // namespace vex::testing
