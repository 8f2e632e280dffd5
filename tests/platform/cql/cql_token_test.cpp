// Murmur3 tokens and the token ring. The expected tokens were computed by an
// independent implementation of the partitioner's hash (Debian's Python
// driver), so a fault shared by our hash and our tests cannot hide.

#include "backend/platform/cql/cql_token.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

namespace vex::cql {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CqlToken, Murmur3MatchesAnIndependentImplementation) {
  struct Case {
    std::string_view key;
    std::int64_t token;
  };
  // Lengths around the 8- and 16-byte blocks, and tail bytes of 0x80 and
  // above, which the partitioner widens with their sign.
  const Case cases[] = {
      {"\x61", -8839064797231613815LL},
      {"\x6b\x65\x79\x31", 1573573083296714675LL},
      {"\x80", -5284281814142962636LL},
      {"\xff\xfe\xfd", 4778542740094909933LL},
      {"\x80\x81\x82\x83\x84\x85\x86", 690902581674979450LL},
      {"\x31\x32\x33\x34\x35\x36\x37\x38", 4272337174398058908LL},
      {"\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8", -6602143071428848777LL},
      {"fifteen bytes!!", -33477660344337173LL},
      {"sixteen bytes!!!", -891184339038489624LL},
      {"seventeen bytes!!", 5274357827061510582LL},
      {"\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95"
       "\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e",
       -9222542793393665168LL},
      {std::string_view("\x00\x00\x00\x2a", 4), -7160136740246525330LL},
      {"\xff\xff\xff\xff\xff\xff\xff\xff", 7071048584287372947LL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.key)));
    EXPECT_EQ(Murmur3Token(bytesOf(c.key)), c.token);
  }
  // The partitioner's token of an empty key is the lowest one.
  EXPECT_EQ(Murmur3Token(Bytes{}), std::numeric_limits<std::int64_t>::min());
}

TEST(CqlToken, CompositeKeysFrameEachComponent) {
  // ('a', 7 as int): each component as a 16-bit length, its bytes and a zero.
  const Bytes key = RoutingKeyOf({bytesOf("a"), Bytes{0, 0, 0, 7}});
  EXPECT_EQ(key, (Bytes{0, 1, 'a', 0, 0, 4, 0, 0, 0, 7, 0}));
  EXPECT_EQ(Murmur3Token(key), -2133588921541103912LL);
  EXPECT_EQ(RoutingKeyOf({bytesOf("key1")}), bytesOf("key1"));
}

TEST(CqlToken, TheOwnerIsTheFirstTokenAtOrAfterTheKeysAndTheRingWraps) {
  TokenRing ring;
  EXPECT_TRUE(ring.Empty());
  EXPECT_TRUE(ring.ReplicasOf(0).empty());
  ring.Add("a", {"-100", "500"});
  ring.Add("b", {"0", "not a token", ""});
  ring.Add("c", {"100"});
  ASSERT_FALSE(ring.Empty());
  using L = std::vector<std::string>;
  struct Case {
    std::int64_t token;
    L replicas;
  };
  const Case cases[] = {
      {-100, {"a", "b", "c"}}, // a token is owned by the node that holds it
      {-99, {"b", "c", "a"}},
      {0, {"b", "c", "a"}},
      {1, {"c", "a", "b"}},
      {101, {"a", "b", "c"}},
      {500, {"a", "b", "c"}},
      {501, {"a", "b", "c"}}, // wraps
      {std::numeric_limits<std::int64_t>::min(), {"a", "b", "c"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ring.ReplicasOf(c.token), c.replicas);
  }
}

} // namespace
} // namespace vex::cql
