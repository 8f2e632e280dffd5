#pragma once

// A loopback stand-in for AWS JSON services (DynamoDB), the SSO portal and
// STS, served over TLS with a test CA on 127.0.0.1 and an ephemeral port.
// Every signed request is verified again from what arrived on the wire; a
// signature that does not match is answered 403 as AWS does. Requests are
// recorded; answers can be scripted per route and failures injected.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vex::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string route;                          // X-Amz-Target, "STS.<Action>", or "<METHOD> <path>"
  std::map<std::string, std::string> headers; // lower-cased names
  std::map<std::string, std::string> query;
  std::string body;
  bool signed_ = false;
};

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/x-amz-json-1.0";
  bool drop = false; // close the connection after the status line
};

class AwsFake {
public:
  using Handler = std::function<FakeReply(const FakeRequest &)>;

  // certFile and keyFile: the server's PEM files. Requests must be signed
  // with accessKeyId and secret (unsigned ones pass for the SSO portal and
  // web-identity STS calls, which carry no signature).
  AwsFake(const std::string &certFile, const std::string &keyFile, std::string accessKeyId,
          std::string secret);
  ~AwsFake();
  AwsFake(const AwsFake &) = delete;
  AwsFake &operator=(const AwsFake &) = delete;

  std::string Url() const; // "https://127.0.0.1:<port>"
  int Port() const { return port_; }

  void On(const std::string &route, Handler h);
  // The next requests (any route) get these replies in turn before routing.
  void Inject(FakeReply reply);
  void AddKey(std::string accessKeyId, std::string secret);
  std::vector<FakeRequest> Requests();
  std::size_t Count(const std::string &route);

  // Helpers for DynamoDB-shaped errors.
  static FakeReply Error(int status, const std::string &code, const std::string &message);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

} // namespace vex::testing
