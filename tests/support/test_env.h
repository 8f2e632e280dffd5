#pragma once

#include <optional>
#include <string>

namespace vex::testing {

// Reads a server setting exported by scripts/services.sh. When the variable is
// missing the test is skipped on a developer machine, but fails under CI=true:
// a server test must never pass silently because its server did not start.
std::optional<std::string> ServerEnv(const char *name);

// A fresh temporary folder, removed by the caller (or left for inspection).
std::string MakeTempDir(const std::string &prefix);

} // namespace vex::testing

// Use at the top of a test body: VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
#define VEX_REQUIRE_ENV(var, name)                                                                 \
  std::string var;                                                                                 \
  do {                                                                                             \
    auto v_ = ::vex::testing::ServerEnv(name);                                                     \
    if (!v_) {                                                                                     \
      if (::vex::testing::InCI()) {                                                                \
        FAIL() << name << " is not set: the server this test needs did not start";                 \
      }                                                                                            \
      GTEST_SKIP() << name << " is not set";                                                       \
    }                                                                                              \
    var = *v_;                                                                                     \
  } while (0)

namespace vex::testing {
bool InCI();
}
