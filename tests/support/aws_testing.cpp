#include "tests/support/aws_testing.h"

#include <filesystem>

#include "tests/support/test_env.h"

namespace vex::testing {

FakeAwsEnv::FakeAwsEnv() : home(MakeTempDir("vex-aws-home-")) {}

std::optional<std::string> FakeAwsEnv::Get(std::string_view name) {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::shared_ptr<aws::HttpTransport> FakeAwsEnv::Transport(const std::string &caBundle) {
  return aws::NewCurlTransport({caBundle});
}

Result<std::string> FakeAwsEnv::RunProcess(const ContextPtr &, const std::string &command) {
  commands.push_back(command);
  return processOutput;
}

void FakeAwsEnv::Write(const std::string &relativePath, const std::string &text) {
  const std::string path = home + "/" + relativePath;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteTextFile(path, text);
}

const TestCertFiles &AwsTestCerts() {
  static const TestCertFiles files = TestPKI::Generate().WriteFiles(MakeTempDir("vex-aws-certs-"));
  return files;
}

} // namespace vex::testing
