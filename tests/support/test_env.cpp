/*
 * Reads the environment for test setup: whether CI is on, a server setting that counts as missing
 * when empty, and a fresh uniquely named temporary folder.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

namespace vex::testing {

bool InCI() {
  const char *ci = std::getenv("CI");
  // Only the exact text "true" counts; "1" or "TRUE" do not.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> ServerEnv(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::string(v);
}

std::string MakeTempDir(const std::string &prefix) {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + tmpl);
  }
  return tmpl;
}

} // namespace vex::testing
