/*
 * Checks the pure pieces of Redis key scanning: the text cursors handed to clients, the clamp on a
 * scan's count, the cluster scan sessions held in an expiring store, and the parsing of address
 * lists. Cursors carry a topology prefix and decode only under that topology, so the cluster
 * decoder refuses a standalone cursor and the reverse. The session store reads time only through
 * the clock it is given, so the test steps time by hand to reach the expiry and eviction edges
 * exactly.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/service/redis/redis_manager.h"
#include "backend/service/redis/redis_scan.h"

namespace vex {
namespace {

TEST(RedisCursors, DecodeStrictlyAndKeepToTheirTopology) {
  // Each case names the decoder to use and either the number it must yield or that it must fail;
  // an empty text decodes to 0 under both topologies.
  struct Case {
    const char *text;
    bool standalone; // decoded as "s:" (else "c:")
    bool ok;
    std::uint64_t want;
  };
  // Only plain digits after the prefix are accepted: a sign, a blank on either side, an empty
  // number, a value past 18446744073709551615 and the other topology's prefix are all refused.
  const std::vector<Case> cases = {
      {"", true, true, 0},
      {"s:0", true, true, 0},
      {"s:17", true, true, 17},
      {"s:18446744073709551615", true, true, UINT64_MAX},
      {"s:18446744073709551616", true, false, 0}, // past 64 bits
      {"s:", true, false, 0},
      {"s:x", true, false, 0},
      {"s:+1", true, false, 0},
      {"s:-1", true, false, 0},
      {"s: 1", true, false, 0},
      {"s:1 ", true, false, 0},
      {"c:3", true, false, 0},
      {"", false, true, 0},
      {"c:3", false, true, 3},
      {"s:3", false, false, 0},
      {"c:", false, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.standalone ? " standalone" : " cluster"));
    auto r = c.standalone ? decodeStandaloneCursor(c.text) : decodeClusterCursor(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      // Every failure carries the same message, whatever made the text invalid.
      EXPECT_EQ(r.error().message(), kErrScanCursorInvalid);
    }
  }
  EXPECT_EQ(encodeStandaloneCursor(17), "s:17");
  EXPECT_EQ(encodeClusterCursor(1), "c:1");
}

// Counts of zero or below become 500 and counts above 10000 become 10000, while 1 and 10000 pass
// unchanged; the int64 extremes land on the same two ends.
TEST(RedisCursors, CountIsClamped) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {-5, 500},        {0, 500},          {1, 1}, {10000, 10000}, {10001, 10000},
      {INT64_MIN, 500}, {INT64_MAX, 10000}};
  for (auto [in, want] : cases) {
    EXPECT_EQ(clampCount(in), want) << in;
  }
}

// Builds a session over the given number of masters named m0, m1 and so on, with one cursor of 0
// and one not-complete flag per master, so the three vectors have the same length.
clusterScanSession session(std::size_t masters) {
  clusterScanSession s;
  for (std::size_t i = 0; i < masters; ++i) {
    s.masters.push_back("m" + std::to_string(i));
  }
  s.nodeCursors.assign(masters, 0);
  s.nodeComplete.assign(masters, false);
  s.pattern = "*";
  return s;
}

TEST(RedisScanSessions, ExpireAfterTheirLifetimeAndEvictTheLeastRecentlyUsed) {
  // The store reads time only through this lambda, so adding to now moves the store's clock.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  clusterScanSessions store([&] { return now; });
  // put hands out ids counting up from 1.
  EXPECT_EQ(store.put(0, session(1)), 1u);
  EXPECT_EQ(store.put(0, session(1)), 2u);
  clusterScanSession got;
  now += std::chrono::seconds(300);
  EXPECT_TRUE(store.get(1, got)); // exactly 300 s is not yet more than 300 s
  // Now 301 s past the fetch of id 1 and 601 s past both puts, so both have expired whether or not
  // a fetch renews the lifetime.
  now += std::chrono::seconds(301);
  EXPECT_FALSE(store.get(1, got));
  EXPECT_FALSE(store.get(2, got));

  // 128 sessions, each a second younger than the one before; id 3 is the
  // oldest until it is fetched, which makes id 4 the one to go.
  for (int i = 0; i < 128; ++i) {
    now += std::chrono::seconds(1);
    store.put(0, session(1));
  }
  // Ids 3 to 130 are held; the two expired sessions no longer count.
  EXPECT_EQ(store.size(), 128u);
  now += std::chrono::seconds(1);
  // Fetching id 3 makes it the most recently used, leaving id 4 the least recently used.
  EXPECT_TRUE(store.get(3, got));
  auto id = store.put(0, session(1));
  // The next put takes id 131 and evicts one session to stay at 128.
  EXPECT_EQ(id, 131u);
  EXPECT_EQ(store.size(), 128u);
  EXPECT_TRUE(store.get(3, got));
  EXPECT_FALSE(store.get(4, got));
  // drop is given a live id and ids never handed out, 0 and 999; only id 3 is checked to be gone
  // afterwards.
  store.drop(3);
  store.drop(0);
  store.drop(999);
  EXPECT_FALSE(store.get(3, got));
}

// nextUnfinishedNode searches from nextNode, wraps round and returns -1 once every master is
// complete; advanceAfter(i) points nextNode at the master after i.
TEST(RedisScanSessions, WalkTheMastersRoundAndSkipFinishedOnes) {
  auto s = session(3);
  EXPECT_EQ(s.nextUnfinishedNode(), 0);
  s.advanceAfter(0);
  EXPECT_EQ(s.nextUnfinishedNode(), 1);
  s.nodeComplete[1] = true;
  EXPECT_EQ(s.nextUnfinishedNode(), 2);
  s.advanceAfter(2);
  // With three masters, the one after 2 wraps back to 0.
  EXPECT_EQ(s.nextNode, 0u);
  s.nodeComplete[0] = true;
  s.nodeComplete[2] = true;
  EXPECT_EQ(s.nextUnfinishedNode(), -1);
  EXPECT_TRUE(s.complete());
}

// An entry splits at commas, spaces and newlines; a part without a port gets the default one, and
// empty parts are dropped.
TEST(RedisAddrs, SplitAtCommasBlanksAndNewlinesOnly) {
  EXPECT_EQ(parseAddrs({"nodeA, nodeB:7001\nnodeC"}, 6379),
            (std::vector<std::string>{"nodeA:6379", "nodeB:7001", "nodeC:6379"}));
  EXPECT_EQ(parseAddrs({"sentA sentB:5000"}, 26379),
            (std::vector<std::string>{"sentA:26379", "sentB:5000"}));
  // A tab is no separator and stays inside the address.
  EXPECT_EQ(parseAddrs({"a\tb"}, 1), (std::vector<std::string>{"a\tb:1"}));
  EXPECT_EQ(parseAddrs({"a\r"}, 1), (std::vector<std::string>{"a:1"})); // trimmed, not split
  EXPECT_TRUE(parseAddrs({""}, 6379).empty());
  EXPECT_TRUE(parseAddrs({" ,\n, "}, 6379).empty());
}

} // namespace
} // namespace vex
