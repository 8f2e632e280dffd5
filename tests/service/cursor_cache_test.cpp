// The cache of read positions the paging engines share: which statement
// goes first, which positions a page may start from, and what a failed read
// leaves. The engines' own tests cover it over their keys and cursors.

#include "backend/service/cursor_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace vex {
namespace {

using Cache = CursorCache<std::string, std::string>;

TEST(CursorCache, AStatementReadRecentlyOutlivesNewerOnes) {
  Cache c;
  for (std::size_t i = 0; i < kCursorStatements; ++i) {
    c.remember("q" + std::to_string(i), 10, "at 10");
  }
  // Reading q0 and adding to q1 make them the most recent: the two after
  // them go when two new statements come.
  EXPECT_EQ(c.nearest("q0", 10).first, 10);
  c.remember("q1", 20, "at 20");
  c.remember("new1", 10, "n");
  c.remember("new2", 10, "n");
  EXPECT_EQ(c.size(), kCursorStatements);
  struct Case {
    const char *key;
    std::size_t kept;
  };
  const Case cases[] = {{"q0", 1}, {"q1", 2}, {"q2", 0}, {"q3", 0}, {"q4", 1}, {"new2", 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(c.cursorsOf(k.key), k.kept);
  }
}

TEST(CursorCache, NearestIsTheLargestPositionAfterTheStartUpToTheOffset) {
  Cache c;
  c.remember("q", 0, "start");
  c.remember("q", 40, "at 40");
  c.remember("q", 20, "at 20");
  struct Case {
    std::int64_t offset;
    std::int64_t at;
    std::string cursor;
  };
  const Case cases[] = {{0, 0, ""},        {19, 0, ""},       {20, 20, "at 20"},
                        {39, 20, "at 20"}, {40, 40, "at 40"}, {1000, 40, "at 40"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.offset);
    const auto [at, cursor] = c.nearest("q", k.offset);
    EXPECT_EQ(at, k.at);
    EXPECT_EQ(cursor, k.cursor);
  }
  EXPECT_EQ(c.nearest("other", 40).first, 0);

  // A failed read drops the statement's positions and nothing else's.
  c.remember("other", 5, "at 5");
  c.forget("q");
  c.forget("never seen");
  EXPECT_EQ(c.nearest("q", 40).first, 0);
  EXPECT_EQ(c.nearest("other", 40).first, 5);
  EXPECT_EQ(c.size(), 1u);
}

} // namespace
} // namespace vex
