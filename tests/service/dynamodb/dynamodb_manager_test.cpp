// The manager's paging, cursor cache and statement lists over an in-memory
// stand-in for the service; the wire is tested against the loopback fake.

#include "backend/service/dynamodb/dynamodb_manager.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

namespace vex {
namespace {

// A table of items 0..size-1 ("pk" = decimal index). Each request evaluates
// up to Limit items from the token's position (a filter keeps every
// keepEvery-th one) and answers a next token while items remain, or always
// when tokenAtEnd is set and the answer was full.
class FakeDdb final : public ddbAPI {
public:
  // Item count. The pk of each item is its decimal index.
  std::int64_t size = 0;
  // An item is kept when its index is divisible by this, so 100 keeps 0, 100, 200 and so on.
  std::int64_t keepEvery = 1;
  // Items evaluated when a request carries no Limit.
  std::int64_t defaultLimit = 1000;
  std::int64_t maxPerAnswer = 1 << 30; // items evaluated per answer at most, as the 1 MB cap
  // Compared with the 0-based index of the call in limits. The failing call is still recorded in
  // statements and limits, but not in starts.
  int failOnCall = -1;                 // fails that ExecuteStatement call (0-based)
  // Guards every recorded vector.
  std::mutex mu;
  std::vector<std::int64_t> limits; // of every ExecuteStatement, -1 for none
  std::vector<std::int64_t> starts; // the position each read started at
  std::vector<std::vector<std::string>> transactions;
  std::vector<std::string> statements;

  // One string hash key pk, which the page test expects as a non-nullable first column.
  Result<JsonNode> DescribeTable(const ContextPtr &, const std::string &) override {
    return *ParseJson(R"({"AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],
      "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]})");
  }

  // The token is the decimal position to resume at. With size 200, limit 20 and token "20": pos
  // starts at 20, end is min(200, 40) = 40, items 20 to 39 are kept, and the next token is "40".
  // Once pos reaches size, no token is returned.
  Result<ddbStatementPage> ExecuteStatement(const ContextPtr &, const std::string &statement,
                                            const std::vector<JsonNode> &,
                                            std::optional<std::int64_t> limit,
                                            const std::optional<std::string> &token) override {
    std::lock_guard lock(mu);
    statements.push_back(statement);
    limits.push_back(limit.value_or(-1));
    if (static_cast<int>(limits.size()) - 1 == failOnCall) {
      return Error("operation error DynamoDB: ExecuteStatement, connection reset");
    }
    std::int64_t pos = token ? std::stoll(*token) : 0;
    starts.push_back(pos);
    const std::int64_t end =
        std::min(size, pos + std::min(limit.value_or(defaultLimit), maxPerAnswer));
    ddbStatementPage page;
    for (; pos < end; ++pos) {
      if (pos % keepEvery == 0) {
        JsonNode item;
        item.kind = JsonNode::Kind::Object;
        // Each item is {"pk":{"S":"<index>"}}.
        JsonNode attr = *ParseJson("{\"S\":\"" + std::to_string(pos) + "\"}");
        item.members.emplace_back("pk", attr);
        page.items.push_back(std::move(item));
      }
    }
    if (pos < size) {
      page.nextToken = std::to_string(pos);
    }
    return page;
  }

  // Only records the statement list; it never fails.
  Status ExecuteTransaction(const ContextPtr &, const std::vector<std::string> &s) override {
    std::lock_guard lock(mu);
    transactions.push_back(s);
    return OkStatus();
  }

  Result<std::pair<std::vector<std::string>, std::optional<std::string>>>
  ListTables(const ContextPtr &, const std::optional<std::string> &) override {
    return std::make_pair(std::vector<std::string>{}, std::optional<std::string>{});
  }
};

// The table option is padded with spaces. The version string "DynamoDB Music in eu-west-1" shows
// that it is used trimmed.
struct Fixture {
  std::shared_ptr<FakeDdb> fake = std::make_shared<FakeDdb>();
  std::shared_ptr<DynamoDBManager> m;
  ContextPtr ctx = Context::Background();

  explicit Fixture(std::int64_t size, bool readonly = false) {
    fake->size = size;
    ConnectParams p;
    p.readonly = readonly;
    p.driverOptions = *ParseJson(R"({"table":" Music "})");
    auto r = ddbConnectWithClient(ctx, "u1", p, fake, "eu-west-1");
    EXPECT_TRUE(r.ok());
    m = *r;
  }
  // First column of each row as text, which is pk for the fake.
  std::vector<std::string> Keys(const DBResult &r) {
    std::vector<std::string> out;
    for (const auto &row : r.results) {
      out.push_back(row[0].asText());
    }
    return out;
  }
};

constexpr char kSelect[] = "SELECT * FROM \"Music\"";

// p0 reads items 0 to 19 and stores a cursor at 20. For offset 100050 the nearest cursor is 20, so
// 100030 items would be discarded, over the 100000 limit. The offset-25 page resumes at 20 and
// drops 5, returning 25 to 44.
TEST(DdbManager, PagesReuseCursorsAndDiscardTheGap) {
  Fixture f(200);
  f.fake->defaultLimit = 20;
  auto p0 = f.m->ExecutePage(f.ctx, kSelect, 20, 0, {});
  ASSERT_EQ(p0.resultCode, "OK") << p0.message;
  EXPECT_EQ(p0.results.size(), 20u);
  EXPECT_TRUE(p0.stats->hasNext.value());
  EXPECT_EQ(p0.columns[0].name, "pk");
  EXPECT_FALSE(p0.columns[0].nullable); // the table's key

  // With only the cursor at 20 stored, offset 100,050 is refused.
  auto far = f.m->ExecutePage(f.ctx, kSelect, 20, 100050, {});
  EXPECT_EQ(far.resultCode, "ERROR");
  EXPECT_EQ(far.message, "Offset 100050 is too far ahead: reaching it would read and discard "
                         "100030 items, and the limit is 100000. Run the statement again to "
                         "start at the first item, or narrow it.");

  // A refused gap forgets nothing: the cursor at 20 serves the next page.
  auto p20 = f.m->ExecutePage(f.ctx, kSelect, 20, 20, {});
  EXPECT_EQ(f.Keys(p20).front(), "20");
  EXPECT_EQ(f.fake->starts.back(), 20);

  const auto callsBefore = f.fake->starts.size();
  auto p25 = f.m->ExecutePage(f.ctx, kSelect, 20, 25, {});
  EXPECT_EQ(f.Keys(p25).front(), "25");
  EXPECT_EQ(f.Keys(p25).back(), "44");
  EXPECT_EQ(f.fake->starts[callsBefore], 20); // from the cursor at 20, discarding 5
}

// Only every 100th item passes, so one 20-row page needs many requests. The hints quadruple each
// time, 20, 80, 320 and 1280, then 5120 is held at 5000. Every later request stays at or under
// 5000.
TEST(DdbManager, ThinFilterGrowsTheLimitHintUpToItsCap) {
  Fixture f(100000);
  f.fake->keepEvery = 100;
  auto r = f.m->ExecutePage(f.ctx, kSelect, 20, 0, {});
  ASSERT_EQ(r.resultCode, "OK") << r.message;
  EXPECT_EQ(r.results.size(), 20u);
  ASSERT_GE(f.fake->limits.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(f.fake->limits.begin(), f.fake->limits.begin() + 5),
            (std::vector<std::int64_t>{20, 80, 320, 1280, 5000}));
  for (auto l : f.fake->limits) {
    EXPECT_LE(l, 5000);
  }
}

// f only supplies a context. The first answer has 20 items and a token, and a request with a token
// answers nothing. The first page therefore claims another page, and the second comes back empty
// with hasNext false.
TEST(DdbManager, PageEndingExactlyAtTheEndWithATokenHasNextThenEmpty) {
  Fixture f(0);
  // Answers of 10 with a token each time, the last one too.
  class TokenAtEnd final : public ddbAPI {
  public:
    int calls = 0;
    Result<JsonNode> DescribeTable(const ContextPtr &, const std::string &) override {
      return *ParseJson("{}");
    }
    Result<ddbStatementPage> ExecuteStatement(const ContextPtr &, const std::string &,
                                              const std::vector<JsonNode> &,
                                              std::optional<std::int64_t>,
                                              const std::optional<std::string> &token) override {
      ++calls;
      ddbStatementPage p;
      if (!token) {
        for (int i = 0; i < 20; ++i) {
          p.items.push_back(*ParseJson("{\"pk\":{\"S\":\"" + std::to_string(i) + "\"}}"));
        }
        p.nextToken = "end";
      }
      return p;
    }
    Status ExecuteTransaction(const ContextPtr &, const std::vector<std::string> &) override {
      return OkStatus();
    }
    Result<std::pair<std::vector<std::string>, std::optional<std::string>>>
    ListTables(const ContextPtr &, const std::optional<std::string> &) override {
      return Error("unused");
    }
  };
  auto api = std::make_shared<TokenAtEnd>();
  ConnectParams p;
  p.driverOptions = *ParseJson(R"({"table":"t"})");
  auto m = *ddbConnectWithClient(f.ctx, "u2", p, api, "eu-west-1");
  auto first = m->ExecutePage(f.ctx, "SELECT * FROM t", 20, 0, {});
  EXPECT_EQ(first.results.size(), 20u);
  EXPECT_TRUE(first.stats->hasNext.value());
  auto second = m->ExecutePage(f.ctx, "SELECT * FROM t", 20, 20, {});
  ASSERT_EQ(second.resultCode, "OK");
  EXPECT_TRUE(second.results.empty());
  EXPECT_FALSE(second.stats->hasNext.value());
}

TEST(DdbManager, MidPageFailureForgetsTheCursors) {
  Fixture f(200);
  // Answers of at most 10 make each 20-row page take two requests.
  f.fake->maxPerAnswer = 10;
  ASSERT_EQ(f.m->ExecutePage(f.ctx, kSelect, 20, 0, {}).resultCode, "OK");
  // limits.size() is the index of the next call, so +1 fails the request after it, mid-page.
  f.fake->failOnCall = static_cast<int>(f.fake->limits.size()) + 1; // second request of the page
  auto failed = f.m->ExecutePage(f.ctx, kSelect, 20, 20, {});
  EXPECT_EQ(failed.resultCode, "ERROR");
  EXPECT_EQ(failed.message, "operation error DynamoDB: ExecuteStatement, connection reset");
  EXPECT_EQ(f.m->cursorsForTesting().size(), 0u);
  f.fake->failOnCall = -1;
  const auto n = f.fake->starts.size();
  auto again = f.m->ExecutePage(f.ctx, kSelect, 20, 20, {});
  // With the cursors forgotten, the retry starts at position 0 and discards 20 to reach the page.
  EXPECT_EQ(f.fake->starts[n], 0); // from the front again
  EXPECT_EQ(f.Keys(again).front(), "20");
}

TEST(DdbManager, UnpagedReadLimit) {
  {
    // Exactly 100000 items are still returned, with no hasNext. A default of 5000 per request
    // keeps this to 20 calls.
    Fixture f(100000);
    f.fake->defaultLimit = 5000;
    auto r = f.m->Execute(f.ctx, kSelect, {});
    ASSERT_EQ(r.resultCode, "OK") << r.message;
    EXPECT_EQ(r.results.size(), 100000u);
    EXPECT_FALSE(r.stats->hasNext.has_value());
  }
  // One item over the limit, and nothing is returned.
  Fixture f(100001);
  auto r = f.m->Execute(f.ctx, kSelect, {});
  EXPECT_EQ(r.message, "The result has more than 100000 items, so none were returned. Narrow "
                       "the statement and run it again.");
}

TEST(DdbManager, StatementLists) {
  Fixture f(0);
  // 101 statements, one past the 100 that a transaction takes.
  std::vector<std::string> many(101, "DELETE FROM t WHERE pk='a'");
  EXPECT_EQ(f.m->ExecuteUpdates(f.ctx, many).message,
            "DynamoDB applies at most 100 statements together, and this is 101. Nothing was "
            "applied.");
  EXPECT_EQ(
      f.m->ExecuteUpdates(f.ctx, {"INSERT INTO t VALUE {'pk':'a'}", " SELECT * FROM t"}).message,
      "Statement:  SELECT * FROM t is not an INSERT, UPDATE or DELETE");
  EXPECT_EQ(f.m->ExecuteUpdates(f.ctx, {"UPDATE t SET a=1", "-- only a comment\n"}).message,
            "Empty statement");
  // White space is PartiQL's: an ideographic space is a statement, and no write.
  EXPECT_EQ(f.m->ExecuteUpdates(f.ctx, {"\u3000"}).message,
            "Statement: \u3000 is not an INSERT, UPDATE or DELETE");
  // Every refusal above comes before the service is called.
  EXPECT_TRUE(f.fake->statements.empty());
  EXPECT_TRUE(f.fake->transactions.empty());

  // The trailing semicolon is stripped before the statements go to the transaction, as the
  // recorded list shows.
  auto two =
      f.m->ExecuteUpdates(f.ctx, {"INSERT INTO t VALUE {'pk':'a'};", "DELETE FROM t WHERE pk='b'"});
  ASSERT_EQ(two.resultCode, "OK_EXECUTION") << two.message;
  EXPECT_EQ(two.stats->rowCount, 2);
  ASSERT_EQ(f.fake->transactions.size(), 1u);
  EXPECT_EQ(f.fake->transactions[0], (std::vector<std::string>{"INSERT INTO t VALUE {'pk':'a'}",
                                                               "DELETE FROM t WHERE pk='b'"}));

  // A single statement goes through ExecuteStatement rather than a transaction.
  auto one = f.m->ExecuteUpdates(f.ctx, {"DELETE FROM t WHERE pk='c'"});
  EXPECT_EQ(one.resultCode, "OK_EXECUTION");
  EXPECT_EQ(f.fake->statements.back(), "DELETE FROM t WHERE pk='c'");
  EXPECT_EQ(f.m->ExecuteUpdates(f.ctx, {}).message, "Nothing to run");
}

TEST(DdbManager, ReadOnlyCloseVersionAndTransactions) {
  // EXISTS(...) is refused as a write alongside INSERT. After Close, queries answer "not
  // connected", while the version and the database info (region as schema, table as its table)
  // still come back.
  Fixture f(3, /*readonly=*/true);
  EXPECT_EQ(f.m->Execute(f.ctx, "SELECT * FROM t", {}).resultCode, "OK");
  for (const char *sql : {"INSERT INTO t VALUE {'pk':'a'}", "EXISTS(SELECT * FROM t)"}) {
    EXPECT_EQ(f.m->Execute(f.ctx, sql, {}).message,
              "read-only mode: write operations are not allowed");
  }
  EXPECT_EQ(f.m->ExecuteUpdates(f.ctx, {"DELETE FROM t WHERE pk='a'"}).message,
            "read-only mode: write operations are not allowed");
  EXPECT_EQ(f.m->GetVersion(f.ctx), "DynamoDB Music in eu-west-1");
  EXPECT_FALSE(f.m->BeginManagedTx(f.ctx).ok());
  EXPECT_TRUE(f.m->Close());
  EXPECT_EQ(f.m->Execute(f.ctx, "SELECT * FROM t", {}).message, "not connected");
  EXPECT_EQ(f.m->GetVersion(f.ctx), "DynamoDB Music in eu-west-1");
  auto info = f.m->GetDatabaseInfo(f.ctx);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->schemas[0].name, "eu-west-1");
  EXPECT_EQ(info->schemas[0].tables[0].name, "Music");
}

TEST(DdbManager, TwinReadsOnlyItsOwnTable) {
  auto fake = std::make_shared<FakeDdb>();
  fake->size = 3;
  ConnectParams p;
  p.readonly = true;
  p.driverOptions = *ParseJson(R"({"table":"Music"})");
  auto ctx = Context::Background();
  // The connection made under id u1-ro is limited to its table. The one made below under u1 with
  // the same parameters is not. Refused statements leave the fake's statement count unchanged.
  auto twin = *ddbConnectWithClient(ctx, "u1-ro", p, fake, "eu-west-1");
  struct Case {
    const char *sql;
    bool allowed;
  };
  const Case cases[] = {
      {"SELECT * FROM Music", true},
      {"SELECT * FROM \"Music\".\"byTitle\"", true},
      {"SELECT * FROM Music.byTitle", true},
      {"select pk FROM\"Music\"WHERE pk = 'x'", true},
      {"SELECT \"from Other\" FROM Music -- FROM Other", true},
      {"SELECT * FROM Secrets", false},
      {"SELECT * FROM MusicArchive", false},
      {"SELECT 1", false},
      // another table whose name begins with the twin's own
      {"SELECT * FROM \"Music.backup\"", false},
      {"SELECT * FROM \"Music\"\"x\"", false},
      // FROM inside a quoted name, a string or an Ion literal is no keyword
      {"SELECT \"from Music\", pk FROM \"Other\"", false},
      {"SELECT * FROM\"Other\" WHERE \"from Music\" IS MISSING", false},
      {"SELECT * FROM Other WHERE a = 'FROM Music'", false},
      {"SELECT * FROM Other WHERE a = `{x: \"FROM Music\"}`", false},
      {"SELECT * FROM /* FROM Music */ Other", false},
      // anything but one plain name after the one FROM
      {"SELECT * FROM Music, Other", false},
      {"SELECT * FROM Music FROM Other", false},
      {"SELECT * FROM Music WHERE pk IN (SELECT pk FROM Other)", false},
      {"SELECT * FROM \"Music", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    const std::size_t asked = fake->statements.size();
    const auto r = twin->Execute(ctx, c.sql, {});
    if (c.allowed) {
      EXPECT_EQ(r.resultCode, "OK") << r.message;
      EXPECT_GT(fake->statements.size(), asked);
    } else {
      EXPECT_EQ(r.message, "This AI connection can only read the table Music of its data source.");
      // The service was never asked.
      EXPECT_EQ(fake->statements.size(), asked);
    }
  }
  // The base of the twin reads any table of the account, as its user may.
  auto base = *ddbConnectWithClient(ctx, "u1", p, fake, "eu-west-1");
  EXPECT_EQ(base->Execute(ctx, "SELECT * FROM Secrets", {}).resultCode, "OK");
}

TEST(DdbManager, WritesRunOnceAndEmptyStatementsAreRefused) {
  Fixture f(0);
  // Parameters are passed through, the write is sent with no Limit (-1 in limits), and it is
  // reported as dml.
  auto w = f.m->Execute(f.ctx, "UPDATE t SET a = ? WHERE pk = ?", {Value("1"), Value("x")});
  EXPECT_EQ(w.resultCode, "OK_EXECUTION");
  EXPECT_EQ(w.statementType, "dml");
  EXPECT_EQ(f.fake->limits.back(), -1);
  // Whitespace and bare semicolons leave no statement.
  EXPECT_EQ(f.m->Execute(f.ctx, "  ;; ", {}).message, "Empty statement");
}

// nearest returns the highest stored position not above the asked one, or 0. After nine statements
// the oldest, k0, is gone. For k9, 200 cursors sit at 100 through 20000, and nearest(150) gives
// 100. The 201st, at 50000, evicts 100, so nearest(150) falls back to 0.
TEST(DdbCursorCache, KeepsEightStatementsAndTwoHundredCursors) {
  ddbCursors c;
  for (int i = 0; i < 9; ++i) {
    c.remember("k" + std::to_string(i), 10, ddbCursor{});
  }
  EXPECT_EQ(c.size(), 8u);
  EXPECT_EQ(c.nearest("k0", 10).first, 0); // dropped
  EXPECT_EQ(c.nearest("k1", 10).first, 10);
  for (int i = 1; i <= 200; ++i) {
    c.remember("k9", i * 100, ddbCursor{});
  }
  EXPECT_EQ(c.nearest("k9", 150).first, 100);
  c.remember("k9", 50000, ddbCursor{}); // the 201st: the lowest position goes
  EXPECT_EQ(c.nearest("k9", 150).first, 0);
  EXPECT_EQ(c.nearest("k9", 60000).first, 50000);
}

} // namespace
} // namespace vex
