// One huge cell per engine through the binary, under an answer bound of
// 32 MiB: the answer is "result too large", the process serves the next
// query, and its peak resident memory, read from /proc while it runs, rises
// by no more than the engine's own making of the value (measured by a query
// that makes it but answers small), the bound and a margin.
// Built whole before it was counted, each of these cells took the process to
// several times its size.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "backend/platform/base64.h"
#include "frontend/host_session.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;
using testing::HostSession;

constexpr std::chrono::seconds kTimeout(120);
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kBound = 32 * kMiB;
// Allocator slack, the answer's other buffers, the engine's working memory.
constexpr std::uint64_t kMargin = 64 * kMiB;

// ThreadSanitizer's shadow memory is resident too, several times the
// memory it watches: there the peak says nothing about the bound.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPeakIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kPeakIsMeaningful = false;
#else
constexpr bool kPeakIsMeaningful = true;
#endif
#else
constexpr bool kPeakIsMeaningful = true;
#endif

struct Case {
  const char *name;
  const char *env; // prefix of the server variables; nullptr for file engines
  const char *type;
  // The same value made by the engine but answered small: its peak is the
  // engine's own memory, which no bound of ours reaches. A page is read
  // through a subquery, out of which SQLite copies the cell once more; its
  // controls read the value through one too, so that copy is the engine's.
  const char *control;
  const char *huge;
  // What the engine's client library holds of the delivered value besides
  // (libpq: its read buffer and the row's result).
  std::uint64_t clientBytes;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"duckdb_list", nullptr, "duckdb", "SELECT len(range(10000000))", "SELECT range(10000000)", 0},
    {"duckdb_struct", nullptr, "duckdb", "SELECT len(({'a': 1, 'b': range(10000000)}).b)",
     "SELECT {'a': 1, 'b': range(10000000)}", 0},
    {"sqlite_blob", nullptr, "sqlite", "SELECT length(b) FROM (SELECT randomblob(100000000) AS b)",
     "SELECT randomblob(100000000)", 0},
    {"sqlite_text", nullptr, "sqlite", "SELECT length(b) FROM (SELECT printf('%.*c', 100000000, 'x') AS b)",
     "SELECT printf('%.*c', 100000000, 'x')", 0},
    {"postgres_array", "VEX_PG", "postgres",
     "SELECT cardinality(array_agg(g)) FROM generate_series(1, 4000000) g",
     "SELECT array_agg(g) FROM generate_series(1, 4000000) g", 64 * kMiB},
};

// A line of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
std::uint64_t StatusBytes(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Starts the peak anew at the current resident size.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class MemoryProcessTest : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryProcessTest, HugeCellFailsWithinTheBound) {
  const Case &c = GetParam();
  const std::string dir = testing::MakeTempDir("vex-memory");
  json params = {{"type", c.type},
                 {"path", c.env == nullptr && std::string(c.type) == "sqlite"
                              ? dir + "/huge.db"
                              : std::string(":memory:")}};
  if (c.env != nullptr) {
    VEX_REQUIRE_SERVER_PARAMS(server, c.type, c.env);
    params = std::move(server);
  }
  // Under AddressSanitizer freed blocks wait in quarantine, resident; the
  // sidecar here keeps none, so what is freed can be used again.
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  auto started = HostClient::Start(VEX_BOUNDED_SIDECAR_BIN, {std::to_string(kBound)});
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostSession h(std::move(started).value(), kTimeout);
  ASSERT_TRUE(h.client().Handshake().ok()) << h.client().StderrText();
  const json connected = h.Call("Connect", "m", "c", params)[0];
  ASSERT_EQ(connected["success"], true) << connected.dump();
  const pid_t pid = h.client().pid();
  auto query = [&](const std::string &id, const std::string &sql) {
    return h.Call("Query", "m", id, {{"sql", sql}, {"virtualPageSize", 1000}})[0];
  };
  // The engine's code and caches are resident before the peak is taken.
  json warm = query("w", "SELECT 1");
  ASSERT_EQ(warm["success"], true) << warm.dump();

  // The rise of the peak over the resident size while sql runs.
  auto rise = [&](const std::string &id, const std::string &sql, json &answer) {
    EXPECT_TRUE(ResetPeak(pid));
    const std::uint64_t before = StatusBytes(pid, "VmRSS");
    answer = query(id, sql);
    const std::uint64_t peak = StatusBytes(pid, "VmHWM");
    return peak > before ? peak - before : 0;
  };
  json control;
  const std::uint64_t engine = rise("e", c.control, control);
  ASSERT_EQ(control["success"], true) << control.dump();
  json huge;
  const std::uint64_t peak = rise("h", c.huge, huge);
  EXPECT_EQ(huge["success"], false) << huge.dump().substr(0, 300);
  EXPECT_EQ(huge.value("message", "").rfind("result too large", 0), 0u)
      << huge.dump().substr(0, 300);
  if (kPeakIsMeaningful) {
    EXPECT_LT(peak, engine + c.clientBytes + kBound + kMargin)
        << "the peak rose by " << peak / kMiB << " MiB, by " << engine / kMiB
        << " MiB for the engine's own value";
  }
  json next = query("n", "SELECT 2");
  EXPECT_EQ(next["success"], true) << next.dump();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Engines, MemoryProcessTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vex
