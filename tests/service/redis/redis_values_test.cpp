// The pure pieces of value reads and console answers.

#include "backend/service/redis/redis_values.h"

#include <limits>

#include <gtest/gtest.h>

#include "backend/service/redis/redis_commands.h"

namespace vex {
namespace {

using redis::Reply;
using redis::ReplyType;

// Builds a reply of the given type carrying s as its string.
Reply text(ReplyType t, std::string s) {
  Reply r(t);
  r.str = std::move(s);
  return r;
}
// Builds an integer reply holding n.
Reply integer(std::int64_t n) {
  Reply r(ReplyType::kInteger);
  r.integer = n;
  return r;
}

TEST(RedisValueText, LimitsTtlsAndSummaries) {
  // clampLimit maps zero or below to 200 and caps at 2000.
  for (auto [in, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 200}, {-5, 200}, {1, 1}, {2000, 2000}, {5000, 2000}}) {
    EXPECT_EQ(clampLimit(in), want) << in;
  }
  // ttlSeconds passes -1, -2 and non-negative numbers through and turns any other negative number
  // into -1.
  for (auto [in, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-1, -1}, {-2, -2}, {-7, -1}, {0, 0}, {90, 90}}) {
    EXPECT_EQ(ttlSeconds(integer(in)), want) << in;
  }
  // An error reply, here a permission refusal, reads as -2.
  EXPECT_EQ(ttlSeconds(Error("NOPERM")), -2);

  struct Case {
    const char *type;
    std::int64_t page, length;
    const char *want;
  };
  // A list whose page is shorter than its length reads "page of length"; other collections show
  // one count, the length when the page is 0 and the page otherwise, with "entry" for a count of
  // 1. Strings count bytes as "page of length", and an unknown type reads just "read".
  for (const Case &c : std::vector<Case>{{"list", 2, 5, "2 of 5 entries"},
                                         {"list", 1, 1, "1 entry"},
                                         {"hash", 3, 3, "3 entries"},
                                         {"set", 0, 0, "0 entries"},
                                         {"zset", 4, 2, "4 entries"},
                                         {"stream", 0, 1, "1 entry"},
                                         {"stream", 0, 201, "201 entries"},
                                         {"string", 204800, 300000, "204800 bytes of 300000 bytes"},
                                         {"string", 1, 1, "1 byte of 1 byte"},
                                         {"ReJSON-RL", 0, 0, "read"}}) {
    EXPECT_EQ(valueSummary(c.type, c.page, c.length), c.want) << c.type;
  }
  // Each known type maps to the command that reads it whole; an unknown type falls back to GET.
  EXPECT_EQ(readCommandFor("hash", "k"), "HGETALL k");
  EXPECT_EQ(readCommandFor("zset", "k"), "ZRANGE k 0 -1 WITHSCORES");
  EXPECT_EQ(readCommandFor("list", "k"), "LRANGE k 0 -1");
  EXPECT_EQ(readCommandFor("stream", "k"), "XRANGE k - +");
  EXPECT_EQ(readCommandFor("set", "k"), "SMEMBERS k");
  EXPECT_EQ(readCommandFor("MBbloom--", "k"), "GET k");
}

// decodeKey reads base64: empty text and text with a blank fail with different messages, and valid
// text may decode to any bytes, NUL and 0xff included.
TEST(RedisValueText, StreamKeysMustBeBase64OfSomeBytes) {
  EXPECT_EQ(decodeKey("").error().message(), "key must not be empty");
  auto bad = decodeKey("a b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().substr(0, 22), "invalid key encoding: ");
  EXPECT_EQ(*decodeKey("AP8="), std::string("\0\xff", 2));
}

TEST(RedisReplies, EveryKindBecomesItsAnswerAndSummary) {
  Reply dbl(ReplyType::kDouble);
  // The expected summary prints 1e21 in exponent form.
  dbl.dbl = 1e21;
  Reply yes(ReplyType::kBoolean);
  yes.boolean = true;
  // A map reply flattens to an array of alternating keys and values: "a", 1, "b", 2 gives four
  // elements and a summary of two entries.
  Reply map(ReplyType::kMap);
  map.elements = {text(ReplyType::kBulk, "a"), integer(1), text(ReplyType::kBulk, "b"),
                  integer(2)};
  Reply one(ReplyType::kArray);
  one.elements = {text(ReplyType::kStatus, "OK")};
  Reply empty(ReplyType::kArray);
  Reply big = text(ReplyType::kBigNumber, "123456789012345678901234567890");

  struct Case {
    const Reply *reply;
    const char *kind;
    const char *summary;
  };
  Reply nil;
  Reply status = text(ReplyType::kStatus, "OK");
  Reply binary = text(ReplyType::kBulk, std::string("\xff\x00", 2));
  Reply n = integer(-4);
  // A status reply becomes a bulk answer summarised by its byte count, and a big number also
  // becomes bulk.
  for (const Case &c : std::vector<Case>{{&nil, "nil", "(nil)"},
                                         {&dbl, "double", "double 1e+21"},
                                         {&status, "bulk", "2 bytes"},
                                         {&binary, "bulk", "2 bytes"},
                                         {&n, "integer", "integer -4"},
                                         {&yes, "boolean", "boolean true"},
                                         {&map, "array", "2 entries"},
                                         {&one, "array", "1 entry"},
                                         {&empty, "array", "0 entries"},
                                         {&big, "bulk", "OK"}}) {
    EXPECT_EQ(replyToResult(*c.reply).kind, c.kind) << c.summary;
    EXPECT_EQ(replySummary(*c.reply), c.summary);
  }
  auto m = replyToResult(map);
  ASSERT_EQ(m.elements.size(), 4u);
  EXPECT_EQ(m.elements[2].bulk->data, Bytes({'b'}));
  EXPECT_EQ(m.elements[3].integer, 2);
  EXPECT_TRUE(replyToResult(empty).elements.empty());
  auto b = replyToResult(binary);
  // Bytes that are not text mark the bulk as binary and are kept as they were.
  EXPECT_EQ(b.bulk->encoding, kBlobEncodingBinary);
  EXPECT_EQ(b.bulk->data, Bytes({0xff, 0x00}));
  // The big number's 30 digits are kept whole as text rather than parsed.
  EXPECT_EQ(replyToResult(big).bulk->data.size(), 30u);
  // Display strings: nil is empty, an integer is plain, an array is bracketed.
  EXPECT_EQ(toDisplayString(nil), "");
  EXPECT_EQ(toDisplayString(n), "-4");
  EXPECT_EQ(toDisplayString(one), "[OK]");
}

// The argument after requirepass is a credential: its quoted echo is replaced in place, and every
// other occurrence in the error text, whole or cut short, must be gone as well.
TEST(RedisConsoleSecrets, ErrorTextsLoseEveryCredentialTheLineCarries) {
  const std::vector<std::string> argv = {"CONFIG", "SET", "requirepass", "hunter2-secret",
                                         "maxmemory", "lots"};
  const std::string echoed =
      "ERR unknown command 'CONFIG', with args beginning with: 'SET' 'requirepass' 'hunter2-se' "
      "and hunter2-secret";
  const std::string masked = maskConsoleSecrets(echoed, argv);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_NE(masked.find("'requirepass' '***REDACTED***'"), std::string::npos) << masked;
  // An ACL rule keeps its sign in the log; the secret after it is masked
  // wherever the server echoes it.
  EXPECT_EQ(maskConsoleSecrets("no '>pw-77' here pw-77", {"ACL", "SETUSER", "u", ">pw-77"})
                .find("pw-77"),
            std::string::npos);
  // An argument of a command with no credential stays in the text even where the server echoes it.
  EXPECT_EQ(maskConsoleSecrets("ERR 'x' pw", {"GET", "pw"}), "ERR 'x' pw");
}

} // namespace
} // namespace vex
