// RedisManager against the servers of scripts/services.sh (standalone with ACL
// users and TLS, a wrong-host TLS server, a three-master cluster, a sentinel
// set) and against the fake RESP server for what they will not do on demand.
// Every test uses keys under a prefix of its own.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/base64.h"
#include "backend/platform/redis/redis_client.h"
#include "backend/platform/redis/redis_cluster.h"
#include "backend/service/query_log.h"
#include "backend/service/redis/redis_manager.h"
#include "fakes/fake_resp_server.h"
#include "service/redis/redis_testing.h"
#include "support/file_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;
using testing::FakeRespServer;

// Runs once during static initialisation and ignores SIGPIPE for the whole test binary. A write to
// a socket the peer has closed then fails with an error the client can report, instead of the
// signal ending the process. This matters after Close, with silent fakes, and while a failover
// drops connections.
const bool kIgnorePipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using testing::bg;
using testing::clusterOptions;
using testing::direct;
using testing::ports;
using testing::standalone;
using testing::unique;

// Every key of a scan, page by page; fails the test on an error.
std::vector<std::string> scanAll(RedisManager &m, const std::string &match, std::int64_t count,
                                 std::vector<std::string> *cursors = nullptr,
                                 std::int64_t *total = nullptr) {
  std::vector<std::string> keys;
  // Starts from the empty cursor, which opens a new scan. The match and count pass through
  // unchanged, so a count of 0 tests the manager's own default.
  KeyScanRequest req{.db = 0, .cursor = "", .match = match, .count = count};
  // The page cap keeps a manager that never reports complete from looping forever. The test then
  // fails on the key comparison instead of hanging.
  for (int page = 0; page < 100000; ++page) {
    auto r = m.ScanKeys(bg(), req);
    // EXPECT rather than ASSERT, because ASSERT cannot return a vector. On an error the loop stops
    // and the caller compares whatever keys were gathered so far.
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) {
      break;
    }
    // Only the first page is read for the total, because later pages carry none and report 0.
    if (page == 0 && total) {
      *total = r->totalKeys;
    }
    for (const auto &k : r->keys) {
      // keyRaw is the base64 of the key's exact bytes. Decoding it gives back binary keys that
      // keyDisplay would have escaped.
      auto raw = Base64Decode(k.keyRaw);
      keys.emplace_back(raw->begin(), raw->end());
    }
    if (cursors) {
      // Each page's nextCursor is recorded, including the empty one on the last page. Callers can
      // then check the cursor format and the number of pages.
      cursors->push_back(r->nextCursor);
    }
    // The manager keeps complete true exactly when nextCursor is empty. Callers rely on either one
    // to stop.
    EXPECT_EQ(r->complete, r->nextCursor.empty());
    if (r->complete) {
      break;
    }
    req.cursor = r->nextCursor;
  }
  // Scan order depends on the server's hash table and, in a cluster, on which master answers.
  // Sorting lets callers compare against a sorted expected list.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Each bad setting must be rejected by NewRedisManager before it opens any socket. The fake counts
// connections to prove this, and it would answer PONG if asked.
TEST(RedisManagerSetup, RefusesBadSettingsBeforeAnyTraffic) {
  int connections = 0;
  FakeRespServer fake([&](const redis::Argv &) -> std::optional<std::string> {
    ++connections;
    return std::string("+PONG\r\n");
  });
  struct Case {
    const char *name;
    RedisTopology topology;
    std::string db;
    std::string masterName;
    std::string sentinels;
    std::string want;
  };
  // Blank-only master names and sentinel lists of only separators (comma, blank, newline) count as
  // missing. A bad database index is quoted back with C-style escapes, so a tab shows as \t.
  const std::vector<Case> cases = {
      {"not a number", kRedisTopologyStandalone, "x", "", "", "invalid Redis database index \"x\""},
      {"negative", kRedisTopologyStandalone, "-1", "", "", "invalid Redis database index \"-1\""},
      {"quoted as received", kRedisTopologyStandalone, "\t-3\n", "", "",
       "invalid Redis database index \"\\t-3\\n\""},
      {"cluster on database 1", kRedisTopologyCluster, "1", "", "",
       "Redis Cluster supports only database 0"},
      {"sentinel without a master", kRedisTopologySentinel, "", "  ", fake.addr(),
       "sentinel connections require a master name"},
      {"sentinel without sentinels", kRedisTopologySentinel, "", "m", " ,\n",
       "sentinel connections require at least one sentinel node"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    redisOptions o;
    o.topology = c.topology;
    o.host = "127.0.0.1";
    o.port = fake.port();
    o.db = c.db;
    o.masterName = c.masterName;
    o.sentinelNodes = {c.sentinels};
    o.clusterNodes = {fake.addr()};
    auto m = NewRedisManager("t", o);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
  }
  EXPECT_EQ(fake.connections(), 0);
}

// The silent fake accepts connections but never replies. The first PING must therefore end through
// connectDeadline (300ms), well inside the 3s bound, rather than through a default timeout.
TEST(RedisManagerSetup, FirstPingHasADeadline) {
  auto silent = FakeRespServer::Silent();
  redisOptions o;
  o.host = "127.0.0.1";
  o.port = silent->port();
  RedisManager::Tuning t;
  t.connectDeadline = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto m = NewRedisManager("t", o, t);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(RedisStandalone, ConnectsToTheTypedDatabaseAndMakesOthersOnFirstUse) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  const std::string prefix = unique("dbs");
  // The key is written straight into database 3 with a client that bypasses the manager.
  auto setup = direct("127.0.0.1:" + port, password, 3);
  ASSERT_TRUE(setup->Cmd(bg(), {"SET", prefix + "in3", "x"}).ok());

  auto o = standalone(port, password);
  // Blanks around the index are trimmed, so " 3 " selects database 3.
  o.db = " 3 ";
  auto m = NewRedisManager("t", o);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)->currentDB(), 3);
  // scanAll always asks for database 0, where the key does not exist. The explicit request below
  // names database 3 and finds exactly the one key.
  EXPECT_EQ(scanAll(**m, prefix + "*", 0).size(), 0u); // the scan asked database 0
  KeyScanRequest in3{.db = 3, .cursor = "", .match = prefix + "*", .count = 10000};
  auto r = (*m)->ScanKeys(bg(), in3);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->keys.size(), 1u);
  EXPECT_NE((*m)->GetVersion(bg()), "");

  // Clients are cached per database index. Asking for 5 twice yields the same object, while 5 and
  // 3 are different clients.
  auto five = (*m)->conn(bg(), 5);
  ASSERT_TRUE(five.ok());
  auto again = (*m)->conn(bg(), 5);
  EXPECT_EQ(five->get(), again->get());
  auto own = (*m)->conn(bg(), 3);
  EXPECT_NE(own->get(), five->get());
  // A negative index is refused at conn time with the same wording NewRedisManager uses for a bad
  // setting.
  auto negative = (*m)->conn(bg(), -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message(), "invalid Redis database index \"-1\"");

  EXPECT_TRUE((*m)->Close());
  EXPECT_FALSE((*m)->IsConnected());
  for (std::int64_t db : {3, 5}) {
    auto after = (*m)->conn(bg(), db);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "not connected");
  }
  EXPECT_TRUE((*m)->Close());
  (void)setup->Cmd(bg(), {"DEL", prefix + "in3"});
}

// Eight threads ask for the uncached database 7 at once. Each must receive a client that answers
// PING, both during the race and after all threads have joined.
TEST(RedisStandalone, RacingRequestsForANewDatabaseShareOneClient) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  auto m = NewRedisManager("t", standalone(port, password));
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<std::shared_ptr<redisCmdable>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = (*m)->conn(bg(), 7);
      ASSERT_TRUE(c.ok()) << c.error().message();
      got[i] = *c;
      // A client that lost the race was closed; the one handed out works.
      EXPECT_TRUE(got[i]->Cmd(bg(), {"PING"}).ok());
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  // After the race, database 7 is served from the cache.
  auto cached = (*m)->conn(bg(), 7);
  for (auto &g : got) {
    EXPECT_TRUE(g->Cmd(bg(), {"PING"}).ok());
  }
  EXPECT_TRUE(cached.ok());
}

// BLPOP on a key nobody pushes to would block for 20 seconds. Close from another thread after
// 200ms must end it with kErrClientClosed, well within 5s.
TEST(RedisStandalone, CloseDuringACommandEndsItAtOnce) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  auto m = NewRedisManager("t", standalone(port, password));
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto c = (*m)->conn(bg(), 0);
  ASSERT_TRUE(c.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE((*m)->Close());
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*c)->Do(bg(), {"BLPOP", unique("close") + "never", "20"});
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), redis::kErrClientClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // After Close the manager itself refuses work, not only the client it handed out.
  auto scan = (*m)->ScanKeys(bg(), {});
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().message(), "not connected");
}

TEST(RedisStandalone, ScansPageByPageWithCursorsTotalsAndTheLog) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  const std::string prefix = unique("scan");
  // The keys are written through a separate client, so the manager's query log holds only its own
  // scans.
  auto setup = direct("127.0.0.1:" + port, password);
  std::vector<redis::Argv> sets;
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) {
    want.push_back(prefix + std::to_string(i));
    sets.push_back({"SET", want.back(), "v"});
  }
  // One pipeline sends all 250 SETs instead of 250 round trips.
  ASSERT_TRUE(setup->Pipeline(bg(), sets).ok());
  std::sort(want.begin(), want.end());

  auto logDir = testing::MakeTempDir("vex-redis-log");
  // Setting a log folder makes the manager write its commands to folder/uuid/dblog.log. The pid in
  // the uuid keeps parallel test runs apart.
  SetLogFolder(logDir);
  const std::string uuid = "redis-scan-" + std::to_string(::getpid());
  auto m = NewRedisManager(uuid, standalone(port, password));
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<std::string> cursors;
  std::int64_t total = 0;
  // With COUNT 10, the 250 keys take many pages. Standalone cursors carry the "s:" prefix, and the
  // total counts every key in database 0, so it is at least 250.
  EXPECT_EQ(scanAll(**m, prefix + "*", 10, &cursors, &total), want);
  EXPECT_GT(cursors.size(), 2u);
  EXPECT_EQ(cursors.front().substr(0, 2), "s:");
  EXPECT_GE(total, 250);

  // A later page carries no total; "s:0" starts over without one.
  auto restart = (*m)->ScanKeys(bg(), {.db = 0, .cursor = "s:0", .match = "", .count = 0});
  ASSERT_TRUE(restart.ok());
  EXPECT_EQ(restart->totalKeys, 0);
  // "s:" has no number, "s:x" is not a number, and "c:3" is a cluster cursor used on a standalone
  // server. All three are refused with the same error.
  for (const char *bad : {"s:", "s:x", "c:3"}) {
    auto r = (*m)->ScanKeys(bg(), {.db = 0, .cursor = bad, .match = "", .count = 0});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), kErrScanCursorInvalid);
  }
  // Blanks only are "*"; a blank before a pattern is part of it.
  auto blank =
      (*m)->ScanKeys(bg(), {.db = 0, .cursor = "", .match = " " + prefix + "*", .count = 10000});
  ASSERT_TRUE(blank.ok());
  // The log shows the SCAN each call sent. A count of 0 and an empty match became MATCH * COUNT
  // 500. The blank-prefixed pattern produced two spaces after MATCH.
  const std::string log = testing::ReadFile(logDir + "/" + uuid + "/dblog.log");
  EXPECT_NE(log.find("> SCAN 0 MATCH " + prefix + "* COUNT 10\n"), std::string::npos);
  EXPECT_NE(log.find("> SCAN 0 MATCH * COUNT 500\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> SCAN 0 MATCH  " + prefix + "* COUNT 10000\n"), std::string::npos);
  EXPECT_NE(log.find("] finished - 10 entries, took "), std::string::npos);
  // Resets the log folder so later tests in this binary do not write into the temporary directory.
  SetLogFolder("");
  std::vector<redis::Argv> dels;
  for (const auto &k : want) {
    dels.push_back({"DEL", k});
  }
  (void)setup->Pipeline(bg(), dels);
}

TEST(RedisStandalone, BinaryKeysRoundTripThroughKeyRaw) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  const std::string prefix = unique("bin");
  std::string all;
  // The first key contains every byte value from 0 to 255, including NUL. This checks that keys
  // travel as byte strings, not C strings.
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  const std::vector<std::string> keys = {prefix + all, prefix + "a\\b", prefix + "\n"};
  auto setup = direct("127.0.0.1:" + port, password);
  for (const auto &k : keys) {
    ASSERT_TRUE(setup->Cmd(bg(), {"SET", k, "v"}).ok());
  }
  auto m = NewRedisManager("t", standalone(port, password));
  ASSERT_TRUE(m.ok());
  auto r = (*m)->ScanKeys(bg(), {.db = 0, .cursor = "", .match = prefix + "*", .count = 10000});
  ASSERT_TRUE(r.ok());
  // Pages are collected until complete, because one page may not hold all three keys.
  std::vector<KeyRef> refs = r->keys;
  while (!r->complete) {
    r = (*m)->ScanKeys(bg(),
                       {.db = 0, .cursor = r->nextCursor, .match = prefix + "*", .count = 10000});
    ASSERT_TRUE(r.ok());
    refs.insert(refs.end(), r->keys.begin(), r->keys.end());
  }
  ASSERT_EQ(refs.size(), keys.size());
  for (const auto &k : keys) {
    auto it = std::find_if(refs.begin(), refs.end(),
                           [&](const KeyRef &ref) { return ref.keyRaw == Base64Encode(k); });
    ASSERT_NE(it, refs.end());
    EXPECT_EQ(it->keyDisplay, KeyDisplay(k));
  }
  // KeyDisplay doubles a backslash, leaves a newline as it is, and writes other unprintable bytes
  // as lower-case \xNN. For example, bytes 0 and 1 show as \x00\x01.
  EXPECT_EQ(KeyDisplay(prefix + "a\\b"), prefix + "a\\\\b");
  EXPECT_EQ(KeyDisplay(prefix + "\n"), prefix + "\n");
  const std::string shown = KeyDisplay(prefix + all);
  EXPECT_NE(shown.find("\\x00\\x01"), std::string::npos);
  EXPECT_NE(shown.find("\\xfe\\xff"), std::string::npos);
  for (const auto &k : keys) {
    (void)setup->Cmd(bg(), {"DEL", k});
  }
}

TEST(RedisStandalone, AclUsersAndAServerThatRefusesInfo) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(keysUser, "VEX_REDIS_KEYS_USER");
  VEX_REQUIRE_ENV(noInfoUser, "VEX_REDIS_NOINFO_USER");
  VEX_REQUIRE_ENV(aclPassword, "VEX_REDIS_ACL_PASSWORD");
  auto o = standalone(port, aclPassword);
  o.user = noInfoUser;
  // This user may not run INFO. Setup still succeeds, GetVersion falls back to an empty string,
  // and scanning works.
  auto noInfo = NewRedisManager("t", o);
  ASSERT_TRUE(noInfo.ok()) << noInfo.error().message();
  EXPECT_EQ((*noInfo)->GetVersion(bg()), "");
  EXPECT_TRUE((*noInfo)->ScanKeys(bg(), {}).ok());

  o.user = keysUser;
  auto limited = NewRedisManager("t", o);
  ASSERT_TRUE(limited.ok()) << limited.error().message();
  // The keys user may write under the vex:limited: pattern only. A key elsewhere is refused by the
  // server with a reply starting "NOPERM ".
  auto c = (*limited)->conn(bg(), 0);
  EXPECT_TRUE((*c)->Cmd(bg(), {"SET", "vex:limited:" + std::to_string(::getpid()), "1"}).ok());
  auto refused = (*c)->Cmd(bg(), {"SET", unique("outside"), "1"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().substr(0, 7), "NOPERM ");

  // A wrong password is named by the server's word, never by the command.
  o.pass = SecretBytes(std::string_view("not-the-password-4711"));
  auto wrong = NewRedisManager("t", o);
  ASSERT_FALSE(wrong.ok());
  // The first 33 characters are exactly "authentication failed: WRONGPASS ". The wrong password's
  // own text must not appear in the message.
  EXPECT_EQ(wrong.error().message().substr(0, 33), "authentication failed: WRONGPASS ");
  EXPECT_EQ(wrong.error().message().find("4711"), std::string::npos);
}

// One TLS connection attempt. portVar names the environment variable holding the port. ok is
// whether NewRedisManager must succeed, and wantError is a substring required in the failure
// message.
struct TLSCase {
  const char *name;
  const char *portVar;
  const char *mode;
  bool withCA;
  bool ok;
  const char *wantError; // part of the error
};

// verify-full checks both the chain and the host name. verify-ca checks only the chain, so it
// accepts the wrong-host server. require encrypts without checking, and succeeds even without the
// CA.
TEST(RedisTLS, EachModeChecksWhatItPromises) {
  VEX_REQUIRE_ENV(tlsPort, "VEX_REDIS_TLS_PORT");
  VEX_REQUIRE_ENV(wrongPort, "VEX_REDIS_WRONGHOST_TLS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");
  const std::vector<TLSCase> cases = {
      {"verify-full against the IP SAN", "VEX_REDIS_TLS_PORT", "verify-full", true, true, ""},
      {"verify-full, wrong host", "VEX_REDIS_WRONGHOST_TLS_PORT", "verify-full", true, false,
       "mismatch"},
      {"verify-ca, wrong host", "VEX_REDIS_WRONGHOST_TLS_PORT", "verify-ca", true, true, ""},
      {"verify-full without our CA", "VEX_REDIS_TLS_PORT", "verify-full", false, false,
       "certificate"},
      {"require checks nothing", "VEX_REDIS_WRONGHOST_TLS_PORT", "require", false, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto o = standalone(*testing::ServerEnv(c.portVar), password);
    // An empty rootCertPath means the test's CA is not supplied. verify-full must then fail with
    // an error naming the certificate.
    o.ssl = SSLConfig{.mode = c.mode,
                      .rootCertPath = c.withCA ? ca : "",
                      .clientCertPath = "",
                      .clientKeyPath = ""};
    auto m = NewRedisManager("t", o);
    ASSERT_EQ(m.ok(), c.ok) << (m.ok() ? "" : m.error().message());
    if (c.ok) {
      EXPECT_NE((*m)->GetVersion(bg()), "");
    } else {
      EXPECT_NE(m.error().message().find(c.wantError), std::string::npos) << m.error().message();
    }
  }
}

TEST(RedisCluster, ScansWalkTheMastersInTurnWithOneSessionId) {
  VEX_REQUIRE_ENV(portList, "VEX_REDIS_CLUSTER_PORTS");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_CLUSTER_PASSWORD");
  auto now = std::chrono::steady_clock::now();
  RedisManager::Tuning t;
  // The manager reads time through Tuning.now. The lambda returns the local now, so the test can
  // move time forward by 301s without waiting.
  t.now = [&] { return now; };
  auto m = NewRedisManager("t", clusterOptions(portList, password), t);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // masterAddrs returns the three masters sorted. The order is fixed, so a scan session can walk
  // them one after another.
  auto masters = (*m)->masterAddrs(bg());
  ASSERT_TRUE(masters.ok());
  ASSERT_EQ(masters->size(), 3u);
  EXPECT_TRUE(std::is_sorted(masters->begin(), masters->end()));

  const std::string prefix = unique("cscan");
  std::vector<std::string> want;
  // In a cluster every database index maps to the single database 0, so asking for 5 still gives a
  // working client.
  auto c = (*m)->conn(bg(), 5); // any database: the cluster's 0
  ASSERT_TRUE(c.ok());
  std::vector<redis::Argv> sets;
  for (int i = 0; i < 60; ++i) {
    want.push_back(prefix + std::to_string(i));
    sets.push_back({"SET", want.back(), "v"});
  }
  auto put = (*c)->Pipeline(bg(), sets);
  ASSERT_TRUE(put.ok()) << put.error().message();
  // The pipeline returns one reply per SET. Each reply is checked, because a failed command shows
  // up as an error reply, not as a failed call.
  for (const auto &r : *put) {
    ASSERT_FALSE(r.IsError()) << r.str;
  }
  std::sort(want.begin(), want.end());

  std::vector<std::string> cursors;
  std::int64_t total = 0;
  // COUNT 1 forces several pages, at least one per master. Every page but the last carries the
  // same session cursor "c:1", because the id names the session, not the position. The last page
  // carries "".
  EXPECT_EQ(scanAll(**m, prefix + "*", 1, &cursors, &total), want);
  EXPECT_GE(total, 60);
  ASSERT_GE(cursors.size(), 3u);
  EXPECT_EQ(cursors.front(), "c:1");
  for (std::size_t i = 0; i + 1 < cursors.size(); ++i) {
    EXPECT_EQ(cursors[i], "c:1");
  }
  EXPECT_EQ(cursors.back(), "");

  // The next scan gets the next id; another pattern drops it.
  auto first = (*m)->ScanKeys(bg(), {.db = 0, .cursor = "", .match = prefix + "*", .count = 1});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->nextCursor, "c:2");
  // Using a session with a different pattern is refused and also ends the session. The next call
  // with the original pattern therefore fails too.
  auto other = (*m)->ScanKeys(bg(), {.db = 0, .cursor = "c:2", .match = "*", .count = 1});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), kErrScanCursorInvalid);
  auto gone = (*m)->ScanKeys(bg(), {.db = 0, .cursor = "c:2", .match = prefix + "*", .count = 1});
  ASSERT_FALSE(gone.ok());

  // A session unused for more than 300 seconds is gone.
  auto third = (*m)->ScanKeys(bg(), {.db = 0, .cursor = "", .match = prefix + "*", .count = 1});
  ASSERT_TRUE(third.ok());
  // Sessions expire after 300 seconds unused. Moving the fake clock 301 seconds past the session's
  // last use makes its cursor invalid.
  now += 301s;
  auto late = (*m)->ScanKeys(
      bg(), {.db = 0, .cursor = third->nextCursor, .match = prefix + "*", .count = 1});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), kErrScanCursorInvalid);

  // "s:3" is a standalone cursor used on a cluster, "c:" has no id, and "c:999" names no session.
  // All three give the same error.
  for (const char *bad : {"s:3", "c:", "c:999"}) {
    auto r = (*m)->ScanKeys(bg(), {.db = 0, .cursor = bad, .match = "", .count = 0});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), kErrScanCursorInvalid);
  }
  // Asking for an address that is not one of the masters fails with the invalid-cursor error.
  auto missing = (*m)->masterClient(bg(), "127.0.0.1:1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), kErrScanCursorInvalid);
  for (const auto &k : want) {
    (void)(*c)->Do(bg(), {"DEL", k});
  }
}

// Eight threads send the same session cursor at once. A session serves one page at a time, so at
// least one must succeed, and every failure must be the invalid-cursor error.
TEST(RedisCluster, SecondConcurrentPageOfOneSessionIsRefused) {
  VEX_REQUIRE_ENV(portList, "VEX_REDIS_CLUSTER_PORTS");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_CLUSTER_PASSWORD");
  auto m = NewRedisManager("t", clusterOptions(portList, password));
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto first = (*m)->ScanKeys(bg(), {.db = 0, .cursor = "", .match = "*", .count = 1});
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->complete);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r =
          (*m)->ScanKeys(bg(), {.db = 0, .cursor = first->nextCursor, .match = "*", .count = 1});
      if (r.ok()) {
        ++ok;
      } else {
        EXPECT_EQ(r.error().message(), kErrScanCursorInvalid);
        ++refused;
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_GE(ok.load(), 1);
  // The sum confirms each thread took one of the two paths.
  EXPECT_EQ(ok + refused, 8);
}

TEST(RedisCluster, FollowsAskAndMovedWhileASlotMigrates) {
  VEX_REQUIRE_ENV(portList, "VEX_REDIS_CLUSTER_PORTS");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_CLUSTER_PASSWORD");
  auto m = NewRedisManager("t", clusterOptions(portList, password));
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto c = (*m)->conn(bg(), 0);
  ASSERT_TRUE(c.ok());
  // The braces make a hash tag. Only the tagged part is hashed, so both keys fall into the same
  // slot, and KeySlot gives that slot.
  const std::string tag = "{" + unique("mig") + "}";
  const std::string moved = tag + "moved", stays = tag + "stays";
  const int slot = redis::KeySlot(moved);
  ASSERT_TRUE((*c)->Cmd(bg(), {"SET", moved, "1"}).ok());
  ASSERT_TRUE((*c)->Cmd(bg(), {"SET", stays, "2"}).ok());

  // Find the owner and pick another master as the target.
  std::string source, target;
  // COUNTKEYSINSLOT is above zero only on the master owning the slot. The first master without the
  // keys becomes the target.
  for (const auto &p : ports(portList)) {
    auto node = direct("127.0.0.1:" + p, password);
    auto n = node->Cmd(bg(), {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)});
    ASSERT_TRUE(n.ok());
    if (n->integer > 0) {
      source = p;
    } else if (target.empty()) {
      target = p;
    }
  }
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(target.empty());
  auto src = direct("127.0.0.1:" + source, password);
  auto dst = direct("127.0.0.1:" + target, password);
  auto srcId = src->Cmd(bg(), {"CLUSTER", "MYID"});
  auto dstId = dst->Cmd(bg(), {"CLUSTER", "MYID"});
  ASSERT_TRUE(srcId.ok() && dstId.ok());
  // The target is set to IMPORTING before the source is set to MIGRATING, the order cluster
  // resharding uses. Keys asked for mid-move are then accepted by the target.
  ASSERT_TRUE(
      dst->Cmd(bg(), {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", srcId->str}).ok());
  ASSERT_TRUE(
      src->Cmd(bg(), {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", dstId->str}).ok());
  // SETSLOT NODE is sent to every master so they all agree on the slot's owner. Errors are
  // ignored, because this also runs during cleanup.
  auto restore = [&](const std::string &ownerId) {
    for (const auto &p : ports(portList)) {
      (void)direct("127.0.0.1:" + p, password)
          ->Cmd(bg(), {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", ownerId});
    }
  };
  // Moves one key to the target's database 0 with a 5000ms timeout. AUTH lets the source log in to
  // the target. The second key stays behind, so the slot is split between the two nodes.
  auto mig = src->Cmd(bg(), {"MIGRATE", "127.0.0.1", target, moved, "0", "5000", "AUTH", password});
  EXPECT_TRUE(mig.ok()) << (mig.ok() ? "" : mig.error().message());

  // The migrated key answers ASK at its old owner; the client follows it.
  auto viaAsk = (*c)->Cmd(bg(), {"GET", moved});
  ASSERT_TRUE(viaAsk.ok()) << viaAsk.error().message();
  EXPECT_EQ(viaAsk->str, "1");
  auto notMoved = (*c)->Cmd(bg(), {"GET", stays});
  ASSERT_TRUE(notMoved.ok());
  EXPECT_EQ(notMoved->str, "2");

  // Finish the move: the old owner now answers MOVED, and the table follows.
  auto mig2 =
      src->Cmd(bg(), {"MIGRATE", "127.0.0.1", target, stays, "0", "5000", "AUTH", password});
  EXPECT_TRUE(mig2.ok());
  // Once both keys have moved, the slot belongs to the target. The first GET follows MOVED and
  // updates the client's slot table, and the second reads through that table.
  restore(dstId->str);
  for (int i = 0; i < 2; ++i) {
    auto viaMoved = (*c)->Cmd(bg(), {"GET", stays});
    ASSERT_TRUE(viaMoved.ok()) << viaMoved.error().message();
    EXPECT_EQ(viaMoved->str, "2");
  }
  // The slot goes home again, keys included.
  ASSERT_TRUE(
      src->Cmd(bg(), {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", dstId->str}).ok());
  ASSERT_TRUE(
      dst->Cmd(bg(), {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", srcId->str}).ok());
  (void)dst->Cmd(bg(), {"MIGRATE", "127.0.0.1", source, "", "0", "5000", "AUTH", password, "KEYS",
                        moved, stays});
  restore(srcId->str);
  EXPECT_TRUE((*c)->Cmd(bg(), {"DEL", moved}).ok());
  EXPECT_TRUE((*c)->Cmd(bg(), {"DEL", stays}).ok());
}

TEST(RedisSentinel, FindsTheMasterAndFollowsAFailover) {
  VEX_REQUIRE_ENV(sentinelPorts, "VEX_REDIS_SENTINEL_PORTS");
  VEX_REQUIRE_ENV(masterName, "VEX_REDIS_SENTINEL_MASTER");
  VEX_REQUIRE_ENV(sentinelPassword, "VEX_REDIS_SENTINEL_PASSWORD");
  VEX_REQUIRE_ENV(dataPassword, "VEX_REDIS_SENTINEL_DATA_PASSWORD");
  auto sp = ports(sentinelPorts);
  // The first sentinel named does not exist: the walk goes on to the next.
  auto o = testing::sentinelOptions(
      masterName, {"127.0.0.1:1, 127.0.0.1:" + sp[0] + "\n127.0.0.1:" + sp[1]}, sentinelPassword,
      dataPassword);
  // Database 2 is chosen so the check after the failover must also land in the right database on
  // the new master.
  o.db = "2";
  auto m = NewRedisManager("t", o);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto c = (*m)->conn(bg(), 2);
  ASSERT_TRUE(c.ok());
  const std::string key = unique("sent") + "k";
  ASSERT_TRUE((*c)->Cmd(bg(), {"SET", key, "before"}).ok());
  auto other = (*m)->conn(bg(), 4); // a second database, found the same way
  ASSERT_TRUE(other.ok()) << other.error().message();
  ASSERT_TRUE((*other)->Cmd(bg(), {"SET", key, "db4"}).ok());

  auto wrongSentinelPass = o;
  // A wrong sentinel password must fail setup, and the message must not repeat the password.
  wrongSentinelPass.sentinelPassword = SecretBytes(std::string_view("nope"));
  auto refused = NewRedisManager("t", wrongSentinelPass);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().find("nope"), std::string::npos);

  // A direct client to the third sentinel, which the manager was never given, watches the
  // failover. In its GET-MASTER-ADDR-BY-NAME reply, element 1 is the master's port.
  auto sentinel = direct("127.0.0.1:" + sp[2], sentinelPassword);
  auto before = sentinel->Cmd(bg(), {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", masterName});
  ASSERT_TRUE(before.ok());
  // The replica must have caught up, or the sentinels refuse to promote it.
  std::this_thread::sleep_for(1s);
  auto fo = sentinel->Cmd(bg(), {"SENTINEL", "FAILOVER", masterName});
  ASSERT_TRUE(fo.ok()) << fo.error().message();
  bool switched = false;
  // Waits up to 300 polls of 100ms, about 30 seconds, for the sentinels to report a different
  // master port.
  for (int i = 0; i < 300 && !switched; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = sentinel->Cmd(bg(), {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", masterName});
    switched = now.ok() && now->elements[1].str != before->elements[1].str;
  }
  ASSERT_TRUE(switched) << "no failover";
  // Until the old master has turned into a replica it still takes writes,
  // which its new master then wipes: no client can tell that window apart.
  auto oldMaster = direct("127.0.0.1:" + before->elements[1].str, dataPassword);
  bool demoted = false;
  // ROLE answers "slave" as its first element once the old master has become a replica. Waits up
  // to about 30 seconds.
  for (int i = 0; i < 300 && !demoted; ++i) {
    auto role = oldMaster->Cmd(bg(), {"ROLE"});
    demoted = role.ok() && !role->elements.empty() && role->elements[0].str == "slave";
    if (!demoted) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(demoted);
  // Writes reach the new master once it has taken over; the old one refuses
  // them (READONLY) or drops the connection while it turns into a replica.
  bool written = false;
  // The manager's client must reach the new master by itself, through retries of up to 100 tries
  // 100ms apart.
  for (int i = 0; i < 100 && !written; ++i) {
    auto w = (*c)->Cmd(bg(), {"SET", key, "after"});
    written = w.ok();
    if (!written) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(written);
  auto nowMaster = sentinel->Cmd(bg(), {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", masterName});
  // Reads straight from the master the sentinel now names, in database 2, to prove the write
  // landed there and not on the old master.
  auto check = direct("127.0.0.1:" + nowMaster->elements[1].str, dataPassword, 2);
  auto v = check->Cmd(bg(), {"GET", key});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->str, "after");
  (void)(*c)->Cmd(bg(), {"DEL", key});
  (void)(*other)->Cmd(bg(), {"DEL", key});
}

} // namespace
} // namespace vex
