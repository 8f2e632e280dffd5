// A "redis" data source through the real binary, as the host drives it, for
// each deployment of scripts/services.sh: connect, test, scan page by page
// with the cursors handed back, then disconnect. Keys are set up with our own
// client under a prefix of this test.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/platform/redis/redis_client.h"
#include "backend/platform/redis/redis_cluster.h"
#include "frontend/host_session.h"
#include "support/file_testing.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;
using testing::HostSession;

// Only guards against a hung child or server.
constexpr std::chrono::seconds kTimeout(30);

// Set once during static initialisation, before any test runs. Writing to a closed pipe or socket
// then returns an error instead of killing the test process.
const bool kIgnorePipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The name chooses the setup in `makeTarget`. With spaces replaced, it also names each test
// instance.
struct Deployment {
  const char *name;
};

// Lets gtest print the deployment name in failure messages instead of raw bytes.
void PrintTo(const Deployment &d, std::ostream *os) { *os << d.name; }

// Returns the text before the first comma, or the whole string if there is no comma. For example,
// "7000,7001" gives "7000".
std::string firstPort(const std::string &list) { return list.substr(0, list.find(',')); }

// The Connect payload of a deployment and a client that writes its keys.
struct Target {
  json params;
  std::shared_ptr<redis::Cmdable> writer;
};

// Returns false if any environment variable the deployment needs is missing. `params` holds what
// the host sends in Connect or TestConnection, with passwords base64-encoded. `writer` talks to
// the servers directly to create and remove keys. Any name other than the standalone and cluster
// ones is treated as sentinel.
bool makeTarget(const std::string &name, Target &t) {
  auto env = [](const char *n) { return testing::ServerEnv(n); };
  if (name == "standalone" || name == "standalone over TLS") {
    auto port = env(name == "standalone" ? "VEX_REDIS_PORT" : "VEX_REDIS_TLS_PORT");
    auto password = env("VEX_REDIS_PASSWORD");
    auto ca = env("VEX_TLS_CA");
    // The TLS variant also needs the plain port, because the writer always connects without TLS.
    auto plain = env("VEX_REDIS_PORT");
    if (!port || !password || !ca || !plain) {
      return false;
    }
    t.params = {{"type", "redis"},
                {"host", "127.0.0.1"},
                {"port", std::stoll(*port)},
                {"pass", Base64Encode(*password)},
                {"db", "0"}};
    // Only the TLS variant adds the ssl block, which makes the sidecar verify the server against
    // the given CA file.
    if (name != "standalone") {
      t.params["ssl"] = {{"mode", "verify-full"}, {"rootCertPath", *ca}};
    }
    redis::ClientOptions o;
    o.addr = "127.0.0.1:" + *plain;
    o.conn.pass = SecretBytes(std::string_view(*password));
    t.writer = std::make_shared<redis::Client>(std::move(o));
    return true;
  }
  if (name == "cluster") {
    auto ports = env("VEX_REDIS_CLUSTER_PORTS");
    auto password = env("VEX_REDIS_CLUSTER_PASSWORD");
    if (!ports || !password) {
      return false;
    }
    // The padded, capitalised mode text is sent as it stands, and the test expects Connect to
    // succeed with it.
    t.params = {{"type", "redis"},
                {"redisMode", " Cluster "},
                {"redisClusterNodes", "127.0.0.1:" + firstPort(*ports)},
                {"pass", Base64Encode(*password)}};
    redis::ClusterOptions o;
    o.seeds = {"127.0.0.1:" + firstPort(*ports)};
    o.conn.pass = SecretBytes(std::string_view(*password));
    t.writer = std::make_shared<redis::ClusterClient>(std::move(o));
    return true;
  }
  auto sentinels = env("VEX_REDIS_SENTINEL_PORTS");
  auto master = env("VEX_REDIS_SENTINEL_MASTER");
  auto sentinelPassword = env("VEX_REDIS_SENTINEL_PASSWORD");
  auto password = env("VEX_REDIS_SENTINEL_DATA_PASSWORD");
  if (!sentinels || !master || !sentinelPassword || !password) {
    return false;
  }
  std::string nodes;
  for (char c : *sentinels) {
    nodes += c == ',' ? std::string(", 127.0.0.1:") : std::string(1, c);
  }
  t.params = {{"type", "redis"},
              {"redisMode", "sentinel"},
              {"redisMasterName", *master},
              {"redisSentinelNodes", "127.0.0.1:" + nodes},
              {"redisSentinelPassword", Base64Encode(*sentinelPassword)},
              {"pass", Base64Encode(*password)}};
  redis::ClientOptions o;
  o.masterName = *master;
  // The writer needs only one sentinel to find the master, so it takes the first.
  o.sentinelAddrs = {"127.0.0.1:" + firstPort(*sentinels)};
  o.sentinelPass = SecretBytes(std::string_view(*sentinelPassword));
  o.conn.pass = SecretBytes(std::string_view(*password));
  t.writer = std::make_shared<redis::Client>(std::move(o));
  return true;
}

// Fails in CI, and skips elsewhere, when the deployment's servers are absent.
#define VEX_REQUIRE_TARGET(t)                                                                      \
  if (!makeTarget(GetParam().name, t)) {                                                           \
    if (testing::InCI()) {                                                                         \
      FAIL() << "the Redis servers of scripts/services.sh are not running";                        \
    }                                                                                              \
    GTEST_SKIP() << "the Redis servers of scripts/services.sh are not running";                    \
  }

class RedisProcessTest : public ::testing::TestWithParam<Deployment> {};

TEST_P(RedisProcessTest, ConnectScanDisconnect) {
  Target t;
  VEX_REQUIRE_TARGET(t);
  // The process id plus a microsecond clock reading makes the prefix unique per run. `match
  // prefix*` then finds only the keys created here.
  const std::string prefix = "vex:e2e:" + std::to_string(::getpid()) + ":" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch() /
                                            std::chrono::microseconds(1)) +
                             ":";
  std::vector<redis::Argv> sets;
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    want.push_back(prefix + std::to_string(i));
    sets.push_back({"SET", want.back(), "v"});
  }
  // A key containing a NUL byte and 0xff needs the explicit length of 2; otherwise the string
  // would stop at the NUL.
  want.push_back(prefix + std::string("\x00\xff", 2));
  sets.push_back({"SET", want.back(), "binary"});
  auto ctx = Context::Background();
  auto put = t.writer->Pipeline(ctx, sets);
  ASSERT_TRUE(put.ok()) << put.error().message();
  // Scan order is not fixed, so both lists are sorted before they are compared.
  std::sort(want.begin(), want.end());

  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostSession h(std::move(started).value(), kTimeout);
  ASSERT_TRUE(h.client().Handshake().ok()) << h.client().StderrText();

  // TestConnection runs without a data source id. Connect then registers the connection under
  // "ds", which every later call names.
  const json tested = h.Call("TestConnection", "", "t1", t.params)[0];
  ASSERT_EQ(tested["success"], true) << tested.dump();
  const json connect = h.Call("Connect", "ds", "c1", t.params)[0];
  ASSERT_EQ(connect["success"], true) << connect.dump();
  EXPECT_EQ(h.Call("IsConnected", "ds", "i0")[0]["data"], true);
  // A second Connect of the same parameters under "ds-ro" must be refused with exactly this
  // message.
  const json twin = h.Call("Connect", "ds-ro", "c2", t.params)[0];
  EXPECT_EQ(twin.value("message", ""),
            "read-only AI connections are not supported for this data source type");

  std::vector<std::string> got;
  std::string cursor;
  int pages = 0;
  // The cap of 1000 pages stops the loop if a cursor never reports completion. "count" of 5 asks
  // for small pages, so that several cursor round trips happen.
  for (; pages < 1000; ++pages) {
    const json page =
        h.Call("RedisScanKeys", "ds", "s" + std::to_string(pages),
               {{"db", 0}, {"cursor", cursor}, {"match", prefix + "*"}, {"count", 5}})[0];
    ASSERT_EQ(page["success"], true) << page.dump();
    const json &d = page["data"];
    ASSERT_TRUE(d["keys"].is_array()) << page.dump();
    if (pages == 0) {
      // The total key count comes only on the first page. It is at least the 31 keys created here.
      EXPECT_GE(d.value("totalKeys", 0), 31) << page.dump();
    } else {
      EXPECT_FALSE(d.contains("totalKeys")) << page.dump();
    }
    for (const auto &k : d["keys"]) {
      // Keys travel as base64 of their raw bytes. keyDisplay escapes bytes as \xNN, so the binary
      // key shows as "\x00\xff".
      auto raw = Base64Decode(k["keyRaw"].get<std::string>());
      ASSERT_TRUE(raw.ok());
      got.emplace_back(raw->begin(), raw->end());
      if (got.back() == prefix + std::string("\x00\xff", 2)) {
        EXPECT_EQ(k["keyDisplay"], prefix + "\\x00\\xff");
      }
    }
    // The last page has complete set and an empty nextCursor. Every other page hands back a
    // cursor, which is sent unchanged on the next call.
    if (d["complete"] == true) {
      EXPECT_EQ(d["nextCursor"], "");
      break;
    }
    cursor = d["nextCursor"];
    // Cursors are tagged by deployment: "c:" for cluster, "s:" for all others.
    EXPECT_EQ(cursor.substr(0, 2), GetParam().name == std::string("cluster") ? "c:" : "s:");
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // At least two pages proves that a returned cursor was actually sent back and accepted.
  EXPECT_GE(pages, 2);

  // A cursor of the other deployment's kind is refused with the restart message. A data payload
  // that is a plain string is refused as well.
  const json wrongKind =
      h.Call("RedisScanKeys", "ds", "w1",
             {{"cursor", GetParam().name == std::string("cluster") ? "s:1" : "c:1"}})[0];
  EXPECT_EQ(wrongKind.value("message", ""), "scan cursor is invalid or expired; restart the scan");
  const json bad = h.Call("RedisScanKeys", "ds", "w2", "not json")[0];
  EXPECT_EQ(bad["success"], false);

  EXPECT_EQ(h.Call("Disconnect", "ds", "d1")[0]["success"], true);
  // After Disconnect, the id "ds" no longer has a connection. Cleanup ignores the DEL results.
  const json after = h.Call("RedisScanKeys", "ds", "s-after", {{"db", 0}})[0];
  EXPECT_EQ(after.value("message", ""), "not connected") << after.dump();
  for (const auto &k : want) {
    (void)t.writer->Do(ctx, {"DEL", k});
  }
}

// Values, an edit and the console through the binary; the credentials the
// console sends reach neither the log file, nor an answer, nor stderr.
TEST_P(RedisProcessTest, ValuesEditsAndConsole) {
  Target t;
  VEX_REQUIRE_TARGET(t);
  const std::string p = "vex:e2ev:" + std::to_string(::getpid()) + ":" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch() /
                                       std::chrono::microseconds(1)) +
                        ":";
  // The value holds 0xff, NUL and 'z'; the explicit length keeps the NUL.
  const std::string binary("\xff\x00z", 3);
  auto ctx = Context::Background();
  ASSERT_TRUE(t.writer->Cmd(ctx, {"SET", p + "bin", binary}).ok());
  ASSERT_TRUE(t.writer->Cmd(ctx, {"RPUSH", p + "l", "x", "y", "y", "z"}).ok());

  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostSession h(std::move(started).value(), kTimeout);
  ASSERT_TRUE(h.client().Handshake().ok()) << h.client().StderrText();
  // The log folder is set before Connect. The per-connection log is read later from
  // "<folder>/ds/dblog.log".
  const std::string logs = testing::MakeTempDir("vex-redis-e2e-log");
  ASSERT_EQ(h.Call("SetWorkingDirectory", "", "wd", {{"logFolderPath", logs}})[0]["success"], true);
  ASSERT_EQ(h.Call("Connect", "ds", "c1", t.params)[0]["success"], true);

  const json meta = h.Call("RedisKeyMeta", "ds", "m1",
                           {{"db", 0},
                            {"keys", {Base64Encode(p + "bin"), Base64Encode(p + "none")}}})[0];
  ASSERT_EQ(meta["success"], true) << meta.dump();
  // A missing key reports type "none" and TTL -2, matching what Redis returns for a key that does
  // not exist.
  EXPECT_EQ(meta["data"][0]["type"], "string");
  EXPECT_EQ(meta["data"][1]["type"], "none");
  EXPECT_EQ(meta["data"][1]["ttl"], -2);

  const json value =
      h.Call("RedisGetValue", "ds", "v1", {{"db", 0}, {"keyRaw", Base64Encode(p + "bin")}})[0];
  ASSERT_EQ(value["success"], true) << value.dump();
  // Binary values come back as a JSON binary item, tagged with encoding "binary", so the bytes
  // compare exactly.
  const auto &bytes = value["data"]["string"]["data"].get_binary();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), binary);
  EXPECT_EQ(value["data"]["string"]["encoding"], "binary");

  // The list is x, y, y, z. Removing index 2 leaves x, y, z, which is why one element is affected
  // and elements 1 and 2 read "yz".
  const json removed = h.Call("RedisRemoveValue", "ds", "r1",
                              {{"db", 0}, {"keyRaw", Base64Encode(p + "l")}, {"type", "list"},
                               {"index", 2}})[0];
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["data"]["affected"], 1);
  auto list = t.writer->Cmd(ctx, {"LRANGE", p + "l", "0", "-1"});
  ASSERT_EQ(list->elements.size(), 3u);
  EXPECT_EQ(list->elements[1].str + list->elements[2].str, "yz");

  auto run = [&](const std::string &id, const std::vector<std::string> &argv) {
    return h.Call("RedisRunCommand", "ds", id, {{"db", 0}, {"argv", argv}})[0];
  };
  const json set = run("k1", {"SET", p + "s", "v"});
  EXPECT_EQ(set["data"]["kind"], "status") << set.dump();
  // Console replies are classified by kind, and the test checks the kind reported for SET and for
  // TYPE.
  EXPECT_EQ(run("k2", {"TYPE", p + "s"})["data"]["kind"], "bulk");
  // A lowercase "config" with no arguments is refused before it is sent, and the message names the
  // command as it was typed.
  EXPECT_EQ(run("k3", {"config"}).value("message", ""),
            "Command config is not permitted from the console");
  const std::string secret = "console-secret-0815";
  // Both commands carry the secret, and the servers reject both. The request itself still
  // succeeds, and the server error comes back as a reply of kind "error".
  std::vector<json> answers = {run("k4", {"SENTINEL", "SET", "m", "auth-pass", secret}),
                               run("k5", {"CONFIG", "SET", "masterauth", secret, "maxmemory",
                                          "not-a-size"})};
  for (const auto &a : answers) {
    EXPECT_EQ(a["success"], true) << a.dump();
    EXPECT_EQ(a["data"]["kind"], "error") << a.dump();
    // The test searches for the secret's tail "0815" rather than the whole secret, so a partial
    // leak is caught too.
    EXPECT_EQ(a.dump().find("0815"), std::string::npos) << a.dump();
  }
  EXPECT_EQ(h.Call("Disconnect", "ds", "d1")[0]["success"], true);
  const std::string log = testing::ReadFile(logs + "/ds/dblog.log");
  // The log must carry the credential marker and the "2 bytes" text, but not the secret. Stderr
  // must not contain it either.
  EXPECT_NE(log.find("[CREDENTIAL-BEARING] "), std::string::npos) << log;
  EXPECT_NE(log.find("2 bytes"), std::string::npos) << log;
  EXPECT_EQ(log.find("0815"), std::string::npos) << log;
  EXPECT_EQ(h.client().StderrText().find("0815"), std::string::npos);
  (void)t.writer->Do(ctx, {"DEL", p + "bin"});
  (void)t.writer->Do(ctx, {"DEL", p + "l"});
  (void)t.writer->Do(ctx, {"DEL", p + "s"});
}

// Instance names cannot contain spaces, so they are replaced with underscores, as in
// "standalone_over_TLS".
INSTANTIATE_TEST_SUITE_P(Deployments, RedisProcessTest,
                         ::testing::Values(Deployment{"standalone"},
                                           Deployment{"standalone over TLS"}, Deployment{"cluster"},
                                           Deployment{"sentinel"}),
                         [](const ::testing::TestParamInfo<Deployment> &i) {
                           std::string n = i.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(RedisProcess, ClusterOnAnotherDatabaseIsRefusedBeforeAnyTraffic) {
  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostSession h(std::move(started).value(), kTimeout);
  ASSERT_TRUE(h.client().Handshake().ok());
  // Port 1 of the loopback: nothing listens, so any traffic would fail
  // differently.
  const json a = h.Call("Connect", "ds", "c1",
                        {{"type", "redis"},
                         {"redisMode", "cluster"},
                         {"host", "127.0.0.1"},
                         {"port", 1},
                         {"db", "1"}})[0];
  EXPECT_EQ(a["success"], false);
  EXPECT_EQ(a.value("message", ""), "Redis Cluster supports only database 0") << a.dump();
  // Without a mode, a negative database index is refused with the index quoted in the message.
  const json b = h.Call("Connect", "ds", "c2",
                        {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", 1}, {"db", "-1"}})[0];
  EXPECT_EQ(b.value("message", ""), "invalid Redis database index \"-1\"") << b.dump();
}

} // namespace
} // namespace vex
