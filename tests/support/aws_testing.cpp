/*
 * Backs the fake AWS environment with simple in-memory state. Lookups read the vars map, a process
 * run is recorded and answered with the scripted output, and files are written under a temporary
 * home. PointChildrenAtFake changes the environment of the whole test process. AwsTestCerts builds
 * its certificates once per process.
 */
#include "tests/support/aws_testing.h"

#include <cstdlib>
#include <filesystem>

#include "tests/support/test_env.h"

namespace vex::testing {

// Each instance gets its own fresh temporary home folder.
FakeAwsEnv::FakeAwsEnv() : home(MakeTempDir("vex-aws-home-")) {}

std::optional<std::string> FakeAwsEnv::Get(std::string_view name) {
  auto it = vars.find(std::string(name));
  // A missing name gives nullopt; a name mapped to an empty string still gives a value.
  return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::shared_ptr<aws::HttpTransport> FakeAwsEnv::Transport(const std::string &caBundle) {
  return aws::NewCurlTransport({caBundle});
}

// The context is ignored; every call is appended to commands in order and answered with the same
// processOutput.
Result<std::string> FakeAwsEnv::RunProcess(const ContextPtr &, const std::string &command) {
  commands.push_back(command);
  return processOutput;
}

void FakeAwsEnv::Write(const std::string &relativePath, const std::string &text) {
  const std::string path = home + "/" + relativePath;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteTextFile(path, text);
}

// setenv with overwrite 1 replaces existing values, and each call makes a new empty home folder.
void PointChildrenAtFake(const std::string &endpointUrl) {
  ::setenv("AWS_ENDPOINT_URL", endpointUrl.c_str(), 1);
  ::setenv("AWS_CA_BUNDLE", AwsTestCerts().caCert.c_str(), 1);
  ::setenv("HOME", MakeTempDir("vex-aws-home-").c_str(), 1);
  for (const char *v : {"AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE",
                        "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL_DYNAMODB",
                        "AWS_ENDPOINT_URL_CLOUDWATCH_LOGS"}) {
    ::unsetenv(v);
  }
}

// The function-local static is built on first use only, so every caller shares the same files.
const TestCertFiles &AwsTestCerts() {
  static const TestCertFiles files = TestPKI::Generate().WriteFiles(MakeTempDir("vex-aws-certs-"));
  return files;
}

} // namespace vex::testing
