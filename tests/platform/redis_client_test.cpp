/*
 * Tests the Redis stack from the wire up. RespReader parses RESP2 and RESP3 replies fed in any
 * split, and EncodeCommand frames commands. Cluster slot and key-position routing are checked
 * next, then Client and ClusterClient against FakeRespServer handlers that script each reply, and
 * finally ExecReplies reading a MULTI/EXEC exchange. Client tests use the short timeouts from
 * fastOptions and time bounds to show which mechanism ended a wait. A process-wide SIGPIPE ignore
 * turns writes to dropped fake connections into errors.
 */
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/redis/redis_client.h"
#include "backend/platform/redis/redis_cluster.h"
#include "backend/platform/redis/resp.h"
#include "fakes/fake_resp_server.h"
#include "support/test_env.h"

namespace vex::redis {
namespace {

using namespace std::chrono_literals;
using testing::FakeRespServer;
using testing::RespArray;
using testing::RespBulk;

// Runs once at static initialization, before any test, so that writing to a socket the fake server
// closed returns an error instead of ending the process.
const bool kIgnorePipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Feeds the bytes one at a time: every reply must survive being cut anywhere.
Result<Reply> readBytewise(const std::string &wire) {
  RespReader r;
  // Next yields an error, an empty result while more bytes are needed, or a finished reply. A
  // reply that completes before the last byte means the reader split the input in the wrong place.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    r.Feed(&wire[i], 1);
    auto n = r.Next();
    if (!n.ok()) {
      return n.error();
    }
    if (n->has_value()) {
      EXPECT_EQ(i + 1, wire.size()) << "reply ended early";
      return std::move(**n);
    }
  }
  // Input that runs out before a full reply reports incomplete.
  return Error("incomplete");
}

TEST(RespReader, ReadsEveryTypeOfBothVersions) {
  struct Case {
    const char *name;
    std::string wire;
    ReplyType type;
    std::string str;
    std::int64_t integer;
    std::size_t elements;
  };
  // Maps count keys and values as flat elements, so two pairs give 4, and verbatim strings drop
  // their txt: prefix. A blob error reads as an ordinary error. An attribute is consumed and the
  // value after it is returned, also inside an array.
  const std::vector<Case> cases = {
      {"status", "+OK\r\n", ReplyType::kStatus, "OK", 0, 0},
      {"error", "-ERR no\r\n", ReplyType::kError, "ERR no", 0, 0},
      {"integer", ":-42\r\n", ReplyType::kInteger, "", -42, 0},
      {"bulk with CRLF inside", "$4\r\na\r\nb\r\n", ReplyType::kBulk, "a\r\nb", 0, 0},
      {"empty bulk", "$0\r\n\r\n", ReplyType::kBulk, "", 0, 0},
      {"nil bulk", "$-1\r\n", ReplyType::kNil, "", 0, 0},
      {"nil array", "*-1\r\n", ReplyType::kNil, "", 0, 0},
      {"RESP3 null", "_\r\n", ReplyType::kNil, "", 0, 0},
      {"empty array", "*0\r\n", ReplyType::kArray, "", 0, 0},
      {"array", "*2\r\n:1\r\n$1\r\nx\r\n", ReplyType::kArray, "", 0, 2},
      {"map of two pairs", "%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n", ReplyType::kMap, "", 0, 4},
      {"set", "~1\r\n+a\r\n", ReplyType::kSet, "", 0, 1},
      {"push", ">2\r\n+message\r\n+x\r\n", ReplyType::kPush, "", 0, 2},
      {"blob error", "!5\r\nERR x\r\n", ReplyType::kError, "ERR x", 0, 0},
      {"verbatim", "=8\r\ntxt:abcd\r\n", ReplyType::kVerbatim, "abcd", 0, 0},
      {"big number", "(123456789012345678901\r\n", ReplyType::kBigNumber, "123456789012345678901",
       0, 0},
      {"attribute dropped", "|1\r\n+ttl\r\n:3\r\n:7\r\n", ReplyType::kInteger, "", 7, 0},
      {"attribute inside an array", "*2\r\n|1\r\n+a\r\n*1\r\n:1\r\n:5\r\n:6\r\n", ReplyType::kArray,
       "", 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readBytewise(c.wire);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->str, c.str);
    EXPECT_EQ(r->integer, c.integer);
    EXPECT_EQ(r->elements.size(), c.elements);
  }
  // Doubles and booleans land in their own members, dbl and boolean.
  auto d = readBytewise(",-inf\r\n");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->type, ReplyType::kDouble);
  EXPECT_TRUE(std::isinf(d->dbl) && d->dbl < 0);
  auto b = readBytewise("#t\r\n");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->boolean);
}

TEST(RespReader, KeepsRepliesApartInOneBuffer) {
  RespReader r;
  std::string wire = "+A\r\n:2\r\n$1\r\nc\r\n";
  r.Feed(wire.data(), wire.size());
  std::vector<std::string> got;
  // Next hands back one reply per call from the shared buffer, then an empty result once the
  // buffer is used up.
  while (true) {
    auto n = r.Next();
    ASSERT_TRUE(n.ok());
    if (!n->has_value()) {
      break;
    }
    got.push_back((*n)->type == ReplyType::kInteger ? std::to_string((*n)->integer) : (*n)->str);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A", "2", "c"}));
}

TEST(RespReader, RefusesMalformedAndOversizedInput) {
  struct Case {
    const char *name;
    std::string wire;
    std::string want;
  };
  // Each expected text is a fragment searched for in the message. The 536870912-byte cap is judged
  // from the length header alone, so a 2^62 length fails with no body sent, and one byte over the
  // cap is enough.
  const std::vector<Case> cases = {
      {"unknown type byte", "?x\r\n", "unexpected byte 0x3f"},
      {"integer with blank", ": 1\r\n", "bad integer"},
      {"negative bulk length", "$-2\r\n", "bad bulk length"},
      {"bulk without CRLF", "$1\r\nab\r\n", "bulk not terminated"},
      {"bulk of 2^62 bytes", "$4611686018427387904\r\n",
       "bulk reply of 4611686018427387904 bytes exceeds the limit of 536870912 bytes"},
      {"bulk one past the cap", "$536870913\r\n", "exceeds the limit"},
      {"bad boolean", "#x\r\n", "bad boolean"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RespReader r;
    r.Feed(c.wire.data(), c.wire.size());
    auto n = r.Next();
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().message().find(c.want), std::string::npos) << n.error().message();
  }
}

TEST(RespReader, NestsWithoutDepthLimit) {
  // 100000 nested one-element arrays must parse, and the walk below counts every level back to the
  // innermost integer.
  constexpr int kDepth = 100000;
  std::string wire;
  for (int i = 0; i < kDepth; ++i) {
    wire += "*1\r\n";
  }
  wire += ":1\r\n";
  RespReader r;
  r.Feed(wire.data(), wire.size());
  auto n = r.Next();
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(n->has_value());
  int depth = 0;
  const Reply *cur = &**n;
  while (cur->type == ReplyType::kArray) {
    ++depth;
    cur = &cur->elements[0];
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(cur->integer, 1);
  // Moving over and destroying the tree must not recurse either.
  Reply other = std::move(**n);
  other = Reply(ReplyType::kStatus);
}

TEST(RespWriter, EncodesBinaryArguments) {
  // Arguments are length-prefixed bulk strings, so NUL and CRLF inside a key pass unchanged and an
  // empty argument becomes $0. Both strings need explicit lengths because of the NUL.
  EXPECT_EQ(EncodeCommand({"SET", std::string("k\0\r\n", 4), ""}),
            std::string("*3\r\n$3\r\nSET\r\n$4\r\nk\0\r\n\r\n$0\r\n\r\n", 29));
}

TEST(ClusterRouting, SlotsFollowHashTags) {
  struct Case {
    std::string key;
    std::uint16_t slot;
  };
  // An empty tag or an unclosed brace hashes the whole key. Those rows compare KeySlot with
  // itself, so the EXPECT_NE checks below are what show they differ from hashing foo.
  const std::vector<Case> cases = {
      {"123456789", 0x31C3}, // the CRC16/XMODEM check value
      {"foo", 12182},
      {"{foo}.bar", 12182},                     // the tag alone is hashed
      {"x{foo}{bar}", 12182},                   // the first tag counts
      {"{}foo", KeySlot(std::string("{}foo"))}, // an empty tag hashes the whole key
      {"{foo", KeySlot(std::string("{foo"))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeySlot(c.key), c.slot);
  }
  EXPECT_NE(KeySlot("{}foo"), KeySlot("foo"));
  EXPECT_NE(KeySlot("{foo"), KeySlot("foo"));
}

TEST(ClusterRouting, KeyPositions) {
  struct Case {
    Argv argv;
    int want;
  };
  // CommandKeyIndex returns the argv index of the first key, or -1 when there is none. Command
  // names match in any case, EVAL's key follows its numkeys count (0 means no key), and XREAD's
  // key follows STREAMS.
  const std::vector<Case> cases = {
      {{"GET", "k"}, 1},
      {{"ping"}, -1},
      {{"SCAN", "0"}, -1},
      {{"MEMORY", "USAGE", "k"}, 2},
      {{"EVAL", "s", "1", "k"}, 3},
      {{"EVAL", "s", "0"}, -1},
      {{"xread", "COUNT", "1", "streams", "s", "0"}, 4},
      {{"INFO", "server"}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv[0]);
    EXPECT_EQ(CommandKeyIndex(c.argv), c.want);
  }
}

// Two-second dial, read and write timeouts bound every wait, so a test that finishes well under
// that shows its own deadline or cancel ended the call.
ClientOptions fastOptions(const std::string &addr) {
  ClientOptions o;
  o.addr = addr;
  o.conn.dialTimeout = 2s;
  o.conn.readTimeout = 2s;
  o.conn.writeTimeout = 2s;
  return o;
}

TEST(RedisClient, DeadlineEndsAWaitOnASilentServer) {
  // The silent server accepts connections but never replies.
  auto silent = FakeRespServer::Silent();
  Client c(fastOptions(silent->addr()));
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Do(Context::WithTimeout(Context::Background(), 200ms), {"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kDeadlineExceeded);
  // Finishing under 1900 ms shows that the 200 ms context deadline, not the 2 s read timeout,
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST(RedisClient, ReadTimeOutAndCancellationWakeABlockedRead) {
  auto silent = FakeRespServer::Silent();
  auto o = fastOptions(silent->addr());
  // With no context deadline, the shorter read timeout alone ends the wait and reports an i/o
  // timeout.
  o.conn.readTimeout = 300ms;
  Client c(o);
  auto r = c.Do(Context::Background(), {"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();

  Client c2(fastOptions(silent->addr()));
  auto ctx = Context::WithCancel(Context::Background());
  // Cancels from another thread 150 ms in, while Do is blocked reading.
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx->Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r2 = c2.Do(ctx, {"GET", "k"});
  canceller.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), kContextCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST(RedisClient, CloseFailsWhatIsInFlight) {
  auto silent = FakeRespServer::Silent();
  Client c(fastOptions(silent->addr()));
  // Close runs on another thread while Do waits; the waiting call and every later call fail with
  // kErrClientClosed.
  std::thread closer([&] {
    std::this_thread::sleep_for(150ms);
    (void)c.Close();
  });
  auto r = c.Do(Context::Background(), {"GET", "k"});
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kErrClientClosed);
  auto again = c.Do(Context::Background(), {"PING"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kErrClientClosed);
}

TEST(RedisClient, ConnectionDroppedMidPipelineIsNotPooled) {
  int served = 0;
  // DROP gets no reply from the handler, which breaks the pipeline in the middle; served counts
  // only answered commands.
  FakeRespServer fake([&](const Argv &argv) -> std::optional<std::string> {
    if (argv[0] == "DROP") {
      return std::nullopt;
    }
    ++served;
    return std::string(":") + std::to_string(served) + "\r\n";
  });
  Client c(fastOptions(fake.addr()));
  auto p = c.Pipeline(Context::Background(), {{"INCR", "a"}, {"DROP"}, {"INCR", "a"}});
  ASSERT_FALSE(p.ok());
  // The failure is reported as a read error naming the server address.
  EXPECT_NE(p.error().message().find("redis: read 127.0.0.1:"), std::string::npos)
      << p.error().message();
  auto r = c.Cmd(Context::Background(), {"INCR", "a"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A second connection was opened, so the one that failed was not handed out again.
  EXPECT_EQ(fake.connections(), 2);
  // A healthy connection is reused.
  ASSERT_TRUE(c.Cmd(Context::Background(), {"INCR", "a"}).ok());
  EXPECT_EQ(fake.connections(), 2);
}

TEST(RedisClient, HostileRepliesFailCleanly) {
  FakeRespServer fake([](const Argv &argv) -> std::optional<std::string> {
    // DEEP answers with 100000 nested arrays, which the client accepts; every other command gets a
    // bulk header claiming 2^62 bytes, which the reader's cap refuses.
    if (argv[0] == "DEEP") {
      std::string s;
      for (int i = 0; i < 100000; ++i) {
        s += "*1\r\n";
      }
      return s + "+ok\r\n";
    }
    return std::string("$4611686018427387904\r\n");
  });
  Client c(fastOptions(fake.addr()));
  auto deep = c.Do(Context::Background(), {"DEEP"});
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_EQ(deep->type, ReplyType::kArray);
  auto huge = c.Do(Context::Background(), {"GET", "k"});
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("exceeds the limit"), std::string::npos);
}

TEST(RedisClient, AuthFailureNamesTheServerWordOnly) {
  FakeRespServer fake([](const Argv &argv) -> std::optional<std::string> {
    if (argv[0] == "AUTH") {
      return std::string("-WRONGPASS invalid username-password pair\r\n");
    }
    return std::string("+PONG\r\n");
  });
  auto o = fastOptions(fake.addr());
  o.conn.user = "u";
  o.conn.pass = SecretBytes(std::string_view("hunter2-secret"));
  Client c(o);
  auto r = c.Do(Context::Background(), {"PING"});
  ASSERT_FALSE(r.ok());
  // The error carries the server's reply text and nothing of the password, while the first
  // recorded command shows the password was sent.
  EXPECT_EQ(r.error().message(), "authentication failed: WRONGPASS invalid username-password pair");
  EXPECT_EQ(fake.commands().front(), "AUTH u hunter2-secret");
}

TEST(ClusterClient, EmptyHostMeansTheSeedsHost) {
  int port = 0;
  std::unique_ptr<FakeRespServer> fake;
  // The slot map covers 0 to 16383 with a single node whose host is an empty string. port is
  // captured by reference and set right after the server starts, before any request.
  fake = std::make_unique<FakeRespServer>([&](const Argv &argv) -> std::optional<std::string> {
    if (argv[0] == "CLUSTER") {
      return RespArray({RespArray(
          {":0\r\n", ":16383\r\n",
           RespArray({RespBulk(""), ":" + std::to_string(port) + "\r\n", RespBulk("id1")})})});
    }
    if (argv[0] == "GET") {
      return RespBulk("v");
    }
    return std::string("+PONG\r\n");
  });
  port = fake->port();
  ClusterOptions o;
  o.seeds = {"localhost:" + std::to_string(port)};
  o.conn.dialTimeout = 2s;
  ClusterClient c(o);
  auto r = c.Cmd(Context::Background(), {"GET", "k"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->str, "v");
  std::vector<std::string> masters;
  ASSERT_TRUE(c.ForEachMaster(Context::Background(), [&](const std::shared_ptr<Client> &n) {
                 masters.push_back(n->Addr());
                 return OkStatus();
               }).ok());
  // The node is known by the seed's host, localhost, joined to the port from the map.
  EXPECT_EQ(masters, std::vector<std::string>{"localhost:" + std::to_string(port)});
}

TEST(ClusterClient, FollowsAtMostThreeRedirects) {
  // Every node sends every command on to itself: the client gives up after
  // the third redirect and hands back the redirect.
  int port = 0;
  std::unique_ptr<FakeRespServer> fake;
  fake = std::make_unique<FakeRespServer>([&](const Argv &argv) -> std::optional<std::string> {
    if (argv[0] == "CLUSTER") {
      return RespArray(
          {RespArray({":0\r\n", ":16383\r\n",
                      RespArray({RespBulk("127.0.0.1"), ":" + std::to_string(port) + "\r\n"})})});
    }
    if (argv[0] == "ASKING") {
      return std::string("+OK\r\n");
    }
    // Every other command gets an ASK redirect back to this same node.
    return "-ASK 866 127.0.0.1:" + std::to_string(port) + "\r\n";
  });
  port = fake->port();
  ClusterOptions o;
  o.seeds = {fake->addr()};
  ClusterClient c(o);
  auto r = c.Do(Context::Background(), {"GET", "k"});
  // After the last allowed redirect the call succeeds, and its reply is the redirect error.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsError());
  int gets = 0, asking = 0;
  for (const auto &cmd : fake->commands()) {
    gets += cmd == "GET k";
    asking += cmd == "ASKING";
  }
  // One first try plus three redirected retries makes four GETs, and each retry is preceded by
  // ASKING.
  EXPECT_EQ(gets, 4);
  EXPECT_EQ(asking, 3);
}

TEST(RedisTransaction, ExecRepliesTellWhatRan) {
  auto status = [](const char *t) {
    Reply r(ReplyType::kStatus);
    r.str = t;
    return r;
  };
  auto error = [](const char *t) {
    Reply r(ReplyType::kError);
    r.str = t;
    return r;
  };
  auto integer = [](std::int64_t n) {
    Reply r(ReplyType::kInteger);
    r.integer = n;
    return r;
  };
  auto array = [](std::vector<Reply> els) {
    Reply r(ReplyType::kArray);
    r.elements = std::move(els);
    return r;
  };
  // Replies arrive in order for MULTI, each queued command, then EXEC; on success the result is
  // the elements of EXEC's array, here two.
  auto ran = ExecReplies(
      {status("OK"), status("QUEUED"), status("QUEUED"), array({status("OK"), integer(1)})});
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(ran->size(), 2u);
  EXPECT_EQ((*ran)[1].integer, 1);
  // A command refused at queue time aborts all; its own error is the one told.
  auto aborted = ExecReplies({status("OK"), error("ERR unknown command 'X'"), status("QUEUED"),
                              error("EXECABORT Transaction discarded")});
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().message(), "ERR unknown command 'X'");
  // Without MULTI the commands ran alone: their replies are the outcome.
  auto alone = ExecReplies(
      {error("NOPERM multi"), integer(1), integer(0), error("ERR EXEC without MULTI")});
  // The first and last replies, from MULTI and EXEC, are dropped, leaving the two command results
  // in order.
  ASSERT_TRUE(alone.ok());
  ASSERT_EQ(alone->size(), 2u);
  EXPECT_EQ((*alone)[0].integer, 1);
  // A lone MULTI reply with no EXEC is not a complete exchange, so it fails.
  EXPECT_FALSE(ExecReplies({status("OK")}).ok());
}

} // namespace
} // namespace vex::redis
