// DuckDB and libpq are mapped when the first source of their kind connects,
// not at start: a sidecar that serves other engines never pays for them.
// (libpq's own connect is covered by every PostgreSQL process test.)

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;

bool Maps(pid_t pid, const std::string &library) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(library) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(LazyLibraryTest, ClientLibrariesAreMappedOnTheirFirstConnect) {
  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostClient &h = **started;
  ASSERT_TRUE(h.Handshake().ok()) << h.StderrText();
  EXPECT_FALSE(Maps(h.pid(), "libduckdb"));
  EXPECT_FALSE(Maps(h.pid(), "libpq.so"));

  auto call = [&](const std::string &uuid, const nlohmann::json &data) {
    EXPECT_TRUE(
        h.Send({{"action", "Connect"}, {"uuid", uuid}, {"requestId", uuid}, {"data", data}}).ok());
    auto a = h.ReadAnswer(std::chrono::seconds(30));
    EXPECT_TRUE(a.ok()) << h.StderrText();
    return a.ok() ? *a : nlohmann::json();
  };
  EXPECT_EQ(call("sq", {{"type", "sqlite"}, {"path", ":memory:"}})["success"], true);
  EXPECT_FALSE(Maps(h.pid(), "libduckdb"));
  const auto duck = call("dk", {{"type", "duckdb"}, {"path", ":memory:"}});
  EXPECT_EQ(duck["success"], true) << duck.dump();
  EXPECT_TRUE(Maps(h.pid(), "libduckdb"));
  EXPECT_FALSE(Maps(h.pid(), "libpq.so"));
}

} // namespace
} // namespace vex
