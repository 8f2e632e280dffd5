#pragma once

// Everything the AWS layer reads from the machine goes through Environment:
// variables, the home folder, the clock, the HTTP transport and the runner
// of credential processes. Tests hand in their own so that the loading
// reaches loopback fakes and temporary files only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/aws/http.h"
#include "backend/platform/context.h"
#include "backend/platform/result.h"

namespace vex::aws {

class Environment {
public:
  virtual ~Environment() = default;
  // The variable's value; absent when unset.
  virtual std::optional<std::string> Get(std::string_view name) = 0;
  // The user's home folder; empty when unknown.
  virtual std::string Home() = 0;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // A transport that trusts caBundle (a PEM file) when it is not empty.
  virtual std::shared_ptr<HttpTransport> Transport(const std::string &caBundle) = 0;
  // Runs command through the shell and answers its standard output; fails
  // when it cannot start or ends with a status other than 0.
  virtual Result<std::string> RunProcess(const ContextPtr &ctx, const std::string &command) = 0;
};

// The process's own environment.
std::shared_ptr<Environment> SystemEnvironment();

} // namespace vex::aws
