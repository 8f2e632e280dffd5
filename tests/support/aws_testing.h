#pragma once

// An AWS environment for tests: fixed variables, a temporary home folder, a
// settable clock, the real libcurl transport, and a scripted credential
// process. Plus one test PKI per process for the TLS fakes.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "backend/platform/aws/environment.h"
#include "tests/support/test_certs.h"

namespace vex::testing {

class FakeAwsEnv final : public aws::Environment {
public:
  std::map<std::string, std::string> vars;
  std::string home;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::string processOutput;
  std::vector<std::string> commands;

  FakeAwsEnv();
  std::optional<std::string> Get(std::string_view name) override;
  std::string Home() override { return home; }
  std::chrono::system_clock::time_point Now() override { return now; }
  std::shared_ptr<aws::HttpTransport> Transport(const std::string &caBundle) override;
  Result<std::string> RunProcess(const ContextPtr &ctx, const std::string &command) override;
  // Writes a file below the home folder, making its folders.
  void Write(const std::string &relativePath, const std::string &text);
};

// Points the AWS loading of the child processes started from now on at a
// loopback fake: its endpoint and CA, an empty home folder, and none of the
// developer's own AWS settings.
void PointChildrenAtFake(const std::string &endpointUrl);

// Certificates shared by every fake of this test process.
const TestCertFiles &AwsTestCerts();

} // namespace vex::testing
