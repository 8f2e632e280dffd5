// The console of RedisManager against the servers of scripts/services.sh.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/base64.h"
#include "backend/service/query_log.h"
#include "backend/service/redis/redis_manager.h"
#include "service/redis/redis_testing.h"
#include "support/file_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;
using testing::bg;
using testing::clusterOptions;
using testing::ports;
using testing::standalone;
using testing::unique;

std::string bulkText(const CommandResult &r) {
  return r.bulk ? std::string(r.bulk->data.begin(), r.bulk->data.end()) : std::string("<none>");
}

// Holds one manager with a fresh log folder. The uuid carries the process id, and the manager's
// log is read from <logDir>/<uuid>/dblog.log.
struct Console {
  std::shared_ptr<RedisManager> m;
  std::string uuid, logDir;

  Console(const std::string &name, const redisOptions &o)
      : uuid("redis-console-" + name + "-" + std::to_string(::getpid())),
        logDir(testing::MakeTempDir("vex-redis-console")) {
    // The log folder is process wide. It is set before the manager is made, and the destructor
    // clears it again with an empty path.
    SetLogFolder(logDir);
    auto made = NewRedisManager(uuid, o);
    // A failed construction is recorded and leaves m null; each test then stops at
    // ASSERT_TRUE(c.m).
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (made.ok()) {
      m = *made;
    }
  }
  ~Console() { SetLogFolder(""); }
  // Runs a line that must reach the server. A call failure becomes a test failure plus a
  // CommandResult whose kind starts with 'failed: ', so later kind checks show the reason. Server
  // errors such as WRONGTYPE are not failures here: they come back ok with kind 'error'.
  CommandResult run(const std::vector<std::string> &argv, std::int64_t db = 0) {
    auto r = m->RunCommand(bg(), db, argv);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : CommandResult{.kind = "failed: " + r.error().message()};
  }
  std::string log() const { return testing::ReadFile(logDir + "/" + uuid + "/dblog.log"); }
};

// Refusals are errors of RunCommand itself, not replies. An empty argv gives 'empty command', and
// a blocked name is echoed in upper case, so Memory becomes MEMORY and an empty word leaves two
// spaces.
TEST(RedisConsole, RefusesBlockedLinesAndSendsTheRestAsTyped) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  Console c("classes", standalone(port, password));
  ASSERT_TRUE(c.m);
  struct Refused {
    std::vector<std::string> argv;
    const char *want;
  };
  for (const Refused &r : std::vector<Refused>{
           {{}, "empty command"},
           {{"config"}, "command CONFIG is not permitted from the console"},
           {{"Memory", "purge"}, "command MEMORY is not permitted from the console"},
           {{"subscribe", "ch"}, "command SUBSCRIBE is not permitted from the console"},
           {{"CLIENT", "KILL", "1"}, "command CLIENT is not permitted from the console"},
           {{""}, "command  is not permitted from the console"}}) {
    auto got = c.m->RunCommand(bg(), 0, r.argv);
    ASSERT_FALSE(got.ok()) << r.want;
    EXPECT_EQ(got.error().message(), r.want);
  }
  // Refused lines never reach the log, so the refused MEMORY purge must not appear in it.
  EXPECT_EQ(c.log().find("MEMORY"), std::string::npos) << "refused lines are not logged";

  const std::string k = unique("console") + "k";
  // Classified as GET, but sent as typed: the server knows no " get ".
  auto spaced = c.run({" get ", k});
  EXPECT_EQ(spaced.kind, "error");
  EXPECT_NE(spaced.status.find("unknown command"), std::string::npos) << spaced.status;
  // MEMORY USAGE is allowed as a read, and on a key that does not exist it answers nil.
  EXPECT_EQ(c.run({"memory", "usage", k}).kind, "nil");
  EXPECT_EQ(c.run({"CONFIG", "GET", "maxmemory"}).kind, "array");
}

// Maps server replies to kinds: status for SET's OK, bulk for TYPE and ECHO, nil for a missing
// value, integer for INCR, error for WRONGTYPE and array for MGET.
TEST(RedisConsole, ReplyKindsAndTheirLogLines) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  Console c("kinds", standalone(port, password));
  ASSERT_TRUE(c.m);
  const std::string k = unique("kinds");
  auto set = c.run({"SET", k + "s", "v"});
  EXPECT_EQ(set.kind, "status");
  EXPECT_EQ(set.status, "OK");
  EXPECT_FALSE(set.bulk);
  // SET is a status-reply command, so even the old value 'v' returned by its GET option is read
  // from status.
  EXPECT_EQ(c.run({"set", k + "s", "w", "GET"}).status, "v");
  EXPECT_EQ(c.run({"SET", k + "new", "w", "GET"}).kind, "nil");
  auto type = c.run({"TYPE", k + "s"});
  EXPECT_EQ(type.kind, "bulk");
  EXPECT_EQ(bulkText(type), "string");
  auto echo = c.run({"ECHO", "hi"});
  EXPECT_EQ(echo.kind, "bulk");
  // Bulk payloads carry an encoding tag: 'utf8' for text, and 'binary' for bytes such as 0x00 0xff
  // 0xfe further down.
  EXPECT_EQ(echo.bulk->encoding, "utf8");
  EXPECT_EQ(c.run({"INCR", k + "n"}).integer, 1);
  EXPECT_EQ(c.run({"GET", k + "missing"}).kind, "nil");
  auto wrong = c.run({"LPUSH", k + "s", "x"});
  EXPECT_EQ(wrong.kind, "error");
  EXPECT_EQ(wrong.status.substr(0, 9), "WRONGTYPE");
  // Values that are not text come back byte for byte.
  const std::string binary("\x00\xff\xfe", 3);
  c.run({"SET", k + "b", binary});
  auto got = c.run({"GET", k + "b"});
  EXPECT_EQ(bulkText(got), binary);
  EXPECT_EQ(got.bulk->encoding, "binary");
  auto arr = c.run({"MGET", k + "b", k + "missing"});
  // MGET yields one element per key in request order, with nil for the missing key.
  ASSERT_EQ(arr.elements.size(), 2u);
  EXPECT_EQ(arr.elements[1].kind, "nil");

  const std::string log = c.log();
  // Each logged line starts with '> ' followed by the argv joined by spaces. Replies are
  // summarised, so the two-byte answer of ECHO hi appears as '2 bytes'.
  EXPECT_NE(log.find("> SET " + k + "s v\n"), std::string::npos) << log;
  EXPECT_NE(log.find("2 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("(nil)"), std::string::npos);
  EXPECT_NE(log.find("integer 1"), std::string::npos);
  EXPECT_NE(log.find("WRONGTYPE"), std::string::npos);
  c.run({"DEL", k + "s", k + "new", k + "n", k + "b"});
}

// The console answers SELECT itself instead of forwarding it. It checks the index and reports
// selectedDb, while the manager's current database stays 0. Callers pass the chosen database on
// each RunCommand.
TEST(RedisConsole, SelectIsAnsweredHereAndLeavesTheManagersDatabase) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  Console c("select", standalone(port, password));
  ASSERT_TRUE(c.m);
  const std::string k = unique("select") + "k";
  // The second argument of run picks the database, so this write goes to db 2 with no SELECT.
  c.run({"SET", k, "db2"}, 2);
  auto sel = c.run({"select", "2"});
  EXPECT_EQ(sel.kind, "status");
  EXPECT_EQ(sel.status, "OK");
  EXPECT_EQ(sel.selectedDb, 2);
  EXPECT_EQ(c.m->currentDB(), 0);
  EXPECT_EQ(c.run({"GET", k}).kind, "nil") << "database 0 is still read";
  EXPECT_EQ(bulkText(c.run({"GET", k}, 2)), "db2");
  // '+0' is accepted as index 0.
  EXPECT_EQ(c.run({"SELECT", "+0"}).selectedDb, 0);
  // Each malformed form gets server-style error text and no selectedDb: the wrong number of
  // arguments, a non-number, a negative number, or a value beyond the integer range.
  for (auto [argv, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"SELECT"}, "ERR wrong number of arguments for 'select' command"},
           {{"SELECT", "1", "2"}, "ERR wrong number of arguments for 'select' command"},
           {{"SELECT", "x"}, "ERR invalid DB index"},
           {{"SELECT", "-1"}, "ERR invalid DB index"},
           {{"SELECT", "99999999999999999999"}, "ERR invalid DB index"}}) {
    auto r = c.run(argv);
    EXPECT_EQ(r.kind, "error");
    EXPECT_EQ(r.status, want);
    EXPECT_FALSE(r.selectedDb);
  }
  // A well-formed index that the server lacks is refused with an 'out of range' message.
  auto refused = c.run({"SELECT", "5000"});
  EXPECT_EQ(refused.kind, "error");
  EXPECT_NE(refused.status.find("out of range"), std::string::npos) << refused.status;
  // Although it is answered locally, the select line is still logged as typed.
  EXPECT_NE(c.log().find("> select 2\n"), std::string::npos) << c.log();
  c.run({"DEL", k}, 2);
}

// BLPOP with timeout 0 would wait forever. Cancelling the context after 300ms ends it, and
// RunCommand still returns ok, carrying an error reply.
TEST(RedisConsole, CancelledBlockingCommandAnswersAnErrorAndThePoolLivesOn) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  Console c("cancel", standalone(port, password));
  ASSERT_TRUE(c.m);
  auto ctx = Context::WithCancel(bg());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx->Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = c.m->RunCommand(ctx, 0, {"BLPOP", unique("block") + "k", "0"});
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->kind, "error");
  EXPECT_FALSE(r->status.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // durationMs covers the blocked wait, so it is at least 250 of the 300ms that pass before the
  // cancel.
  EXPECT_GE(r->durationMs, 250);
  // Twenty PINGs afterwards show that the connection held by the cancelled BLPOP did not leave the
  // pool unusable.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(c.run({"PING"}).status, "PONG");
  }
}

// Secrets must show up neither in the log nor in error replies, even when the server echoes its
// arguments back.
TEST(RedisConsole, CredentialsStayOutOfTheLogAndTheAnswers) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  Console c("secrets", standalone(port, password));
  ASSERT_TRUE(c.m);
  // The server's own password, set again: the call changes nothing. CONFIG
  // is no status-reply command, so its OK stays a bulk answer.
  auto same = c.run({"config", "set", "REQUIREPASS", password});
  EXPECT_EQ(same.kind, "bulk") << same.status;
  EXPECT_EQ(bulkText(same), "OK");
  // Refused by the server with the arguments echoed in the error.
  const std::string secret = "sentinel-secret-4711";
  auto echoed = c.run({"SENTINEL", "SET", "m", "auth-pass", secret});
  EXPECT_EQ(echoed.kind, "error");
  // Reply text is masked as well, so the secret's digits must not survive in the error status.
  EXPECT_EQ(echoed.status.find("4711"), std::string::npos) << echoed.status;
  auto bad = c.run({"CONFIG", "SET", "masterauth", "x-4711-y", "maxmemory", "lots-4711"});
  EXPECT_EQ(bad.kind, "error");
  EXPECT_EQ(bad.status.find("x-4711-y"), std::string::npos) << bad.status;
  const std::string log = c.log();
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find("x-4711-y"), std::string::npos);
  // A line with masked words is tagged '[CREDENTIAL-BEARING] ', and the option name keeps its
  // typed case, REQUIREPASS.
  EXPECT_NE(log.find("[CREDENTIAL-BEARING] "), std::string::npos) << log;
  EXPECT_NE(log.find("REQUIREPASS ***REDACTED***"), std::string::npos) << log;
}

// In cluster mode each key goes to the node of its slot, shown by SET, GET and DEL on five keys.
// SELECT is refused with a fixed error, since a cluster has only database 0.
TEST(RedisConsole, ClusterRoutesByKeyAndRefusesSelect) {
  VEX_REQUIRE_ENV(portList, "VEX_REDIS_CLUSTER_PORTS");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_CLUSTER_PASSWORD");
  Console c("cluster", clusterOptions(portList, password));
  ASSERT_TRUE(c.m);
  const std::string p = unique("ccons");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.run({"SET", p + std::to_string(i), "v"}).status, "OK");
    EXPECT_EQ(bulkText(c.run({"GET", p + std::to_string(i)})), "v");
    c.run({"DEL", p + std::to_string(i)});
  }
  auto sel = c.run({"SELECT", "0"});
  EXPECT_EQ(sel.kind, "error");
  EXPECT_EQ(sel.status, "ERR SELECT is not allowed in cluster mode");
}

// A manager found through sentinel serves both the console and key edits. SELECT 3 answers
// selectedDb 3, yet the edit that follows at db 0 still finds the list.
TEST(RedisConsole, SentinelMasterServesTheConsole) {
  VEX_REQUIRE_ENV(sentinelPorts, "VEX_REDIS_SENTINEL_PORTS");
  VEX_REQUIRE_ENV(masterName, "VEX_REDIS_SENTINEL_MASTER");
  VEX_REQUIRE_ENV(sentinelPassword, "VEX_REDIS_SENTINEL_PASSWORD");
  VEX_REQUIRE_ENV(dataPassword, "VEX_REDIS_SENTINEL_DATA_PASSWORD");
  Console c("sentinel",
            testing::sentinelOptions(masterName, {"127.0.0.1:" + ports(sentinelPorts)[0]},
                                     sentinelPassword, dataPassword));
  ASSERT_TRUE(c.m);
  const std::string k = unique("scons") + "k";
  EXPECT_EQ(c.run({"RPUSH", k, "x", "y", "y", "z"}).integer, 4);
  EXPECT_EQ(c.run({"SELECT", "3"}).selectedDb, 3);
  // Removing index 2 of x,y,y,z drops one of the two y's, which leaves x,y,z, so element 2 is then
  // z.
  KeyWriteRequest rm{.db = 0, .keyRaw = Base64Encode(k), .type = "list", .index = 2};
  EXPECT_EQ(c.m->RemoveValue(bg(), rm)->affected, 1);
  auto v = c.m->GetValue(bg(), {.db = 0, .keyRaw = Base64Encode(k)});
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->list.size(), 3u);
  EXPECT_EQ(std::string(v->list[2].data.begin(), v->list[2].data.end()), "z");
  // KeyMeta takes raw key bytes, while the other requests take base64 keyRaw.
  auto meta = c.m->KeyMeta(bg(), 0, {Bytes(k.begin(), k.end())});
  EXPECT_EQ(meta->at(0).type, "list");
  c.run({"DEL", k});
}

} // namespace
} // namespace vex
