// The engine's poll, stop, cache, rows and log-group listing over an
// in-memory stand-in for the service, with a clock and a wait of the test's
// own so that the back-off is checked without sleeping. The wire is tested
// against the loopback fake.

#include "backend/service/cloudwatch/cloudwatch_manager.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "backend/platform/result_memory.h"
#include "backend/service/query_log.h"
#include "tests/support/file_testing.h"
#include "tests/support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds one name/value field of a result row, so that the rows below read as lists of pairs.
cwlField F(const char *name, const char *value) { return {std::string(name), std::string(value)}; }

// Answers the manager's four cwlAPI calls from the fields below and records every call it gets.
// Each method takes mu before touching them, and the tests read the records after the manager has
// returned.
class FakeLogs final : public cwlAPI {
public:
  std::mutex mu;
  // The status of each poll of a query in turn; the last repeats.
  std::vector<std::string> statuses = {"Running", "Complete"};
  std::vector<cwlResultRow> rows;
  // With the five rows of SetUp and 2 here, a finished query answers rows 0..2 with token "2",
  // then 2..4 with token "4", then row 4 with no token.
  std::size_t rowsPerAnswer = 1000;
  int failPoll = -1;     // that poll of a query (0-based) fails
  bool failPage = false; // the second page of results fails
  int groups = 0;
  // Counts the untokened polls of the current query. StartQuery resets it to 0, so each query
  // walks statuses from the top.
  int polls = 0;
  std::vector<CwlQuery> started;
  std::vector<std::string> stopped;
  std::vector<std::optional<std::string>> listTokens;

  // The token is the decimal index of the next group, and the page size is whatever the caller
  // asks for. Names are numbered from groups down to 1, so they arrive in reverse order and only a
  // sort by the manager puts them in order. With 120 groups and a limit of 50, the pages are
  // 0..50, 50..100 and 100..120, asked for with no token, "50" and "100".
  Result<cwlLogGroupPage> DescribeLogGroups(const ContextPtr &, int limit,
                                            const std::optional<std::string> &token) override {
    std::lock_guard lock(mu);
    listTokens.push_back(token);
    const int from = token ? std::stoi(*token) : 0;
    const int to = std::min(groups, from + limit);
    cwlLogGroupPage page;
    for (int i = from; i < to; ++i) {
      page.names.push_back("/g/" + std::to_string(groups - i));
    }
    // A next token is set only while groups remain, and its absence ends the listing.
    if (to < groups) {
      page.nextToken = std::to_string(to);
    }
    return page;
  }

  // Ids are "q-" plus the count of queries started so far, so the latest id is always "q-" +
  // Starts().
  Result<std::string> StartQuery(const ContextPtr &, const CwlQuery &q) override {
    std::lock_guard lock(mu);
    started.push_back(q);
    polls = 0;
    return "q-" + std::to_string(started.size());
  }

  Result<cwlQueryAnswer> GetQueryResults(const ContextPtr &, const std::string &,
                                         const std::optional<std::string> &token) override {
    std::lock_guard lock(mu);
    // Only untokened calls are polls. failPoll is compared with the count before the increment, so
    // a failPoll of 1 fails the second poll.
    if (!token && polls++ == failPoll) {
      return Error("operation error CloudWatch Logs: GetQueryResults, connection reset");
    }
    cwlQueryAnswer a;
    // After the increment the first poll has polls == 1 and reads statuses[0]. The index is
    // clamped to the last entry, so the last status repeats for as long as polling goes on.
    a.status = statuses[std::min<std::size_t>(polls - 1, statuses.size() - 1)];
    // Tokened calls fetch later pages of a finished query. They always report Complete and are the
    // only calls failPage makes fail.
    if (token) {
      a.status = "Complete";
      if (failPage) {
        return Error("operation error CloudWatch Logs: GetQueryResults, connection reset");
      }
    }
    if (a.status == "Complete") {
      const std::size_t from = token ? std::stoul(*token) : 0;
      const std::size_t to = std::min(rows.size(), from + rowsPerAnswer);
      a.rows.assign(rows.begin() + from, rows.begin() + to);
      if (to < rows.size()) {
        a.nextToken = std::to_string(to);
      }
    }
    return a;
  }

  Status StopQuery(const ContextPtr &, const std::string &id) override {
    std::lock_guard lock(mu);
    stopped.push_back(id);
    return OkStatus();
  }

  int Starts() {
    std::lock_guard lock(mu);
    return static_cast<int>(started.size());
  }
};

const CwlInstant kNow = CwlInstant(std::chrono::sys_days(std::chrono::year{2026} / 2 / 1) + 12h);

// Each test gets its own log folder and its own manager over a fresh FakeLogs.
class CwlManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("cwl_manager_");
    SetLogFolder(dir_);
    // The test's name makes the query log's file name, so each test reads only its own entries.
    uuid_ = std::string("cwl-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Five rows m0..m4 with n = 0..4. The @ptr field is one that cwlRows leaves out of the
    // columns, as CwlRows shows.
    for (int i = 0; i < 5; ++i) {
      fake_->rows.push_back({F("@message", ("m" + std::to_string(i)).c_str()), F("@ptr", "p"),
                             F("n", std::to_string(i).c_str())});
    }
    // The clock is fixed at kNow. The wait sleeps not at all: it records the delay and cancels the
    // context on the cancelAtWait_-th wait, counted from 1 because the size is read after the
    // push. It returns ctx->Done(), so the manager sees that cancellation at once.
    cwlTiming timing{.now = [] { return kNow; },
                     .wait =
                         [this](const ContextPtr &ctx, std::chrono::milliseconds d) {
                           waits_.push_back(d);
                           if (static_cast<int>(waits_.size()) == cancelAtWait_) {
                             ctx->Cancel();
                           }
                           return ctx->Done();
                         }};
    // The region given here comes back in GetVersion and as the schema name of GetDatabaseInfo.
    m_ = std::make_shared<CloudWatchLogsManager>(uuid_, "eu-west-1", fake_, timing);
  }
  void TearDown() override {
    (void)DeleteLogFiles(uuid_);
    SetLogFolder("");
    fs::remove_all(dir_);
  }
  std::string Log() { return testing::ReadFile(dir_ + "/" + uuid_ + "/dblog.log"); }
  // The start entries of the query log.
  int LoggedStarts() {
    const std::string log = Log();
    int n = 0;
    // Each start entry opens a line with "> ", so counting "\n> " counts runs and refusals that
    // were logged.
    for (std::size_t at = log.find("\n> "); at != std::string::npos;
         at = log.find("\n> ", at + 1)) {
      ++n;
    }
    return n;
  }
  DBResult Page(const std::string &text, std::int64_t size, std::int64_t offset) {
    return m_->ExecutePage(ctx_, text, size, offset, {});
  }

  std::string dir_;
  std::string uuid_;
  // Shared, so the test keeps a handle to FakeLogs while the manager holds its own.
  std::shared_ptr<FakeLogs> fake_ = std::make_shared<FakeLogs>();
  std::shared_ptr<CloudWatchLogsManager> m_;
  std::vector<std::chrono::milliseconds> waits_;
  // -1 never equals a wait count, so by default nothing is cancelled.
  int cancelAtWait_ = -1;
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
};

// A header directive names the log group, and the query follows. No time directive is given, so
// the window is the manager's default hour before kNow.
constexpr char kText[] = "# logGroups: /a\nfields @message, n";

TEST_F(CwlManagerTest, LaterPagesComeFromTheCacheWithoutALogEntry) {
  const DBResult first = Page(kText, 2, 0);
  ASSERT_EQ(first.resultCode, "OK") << first.message;
  ASSERT_EQ(first.results.size(), 2u);
  // The first page holds two rows, but all five were fetched and counted.
  EXPECT_EQ(first.stats->totalCount, 5);
  EXPECT_EQ(first.stats->hasNext, true);
  ASSERT_EQ(fake_->started.size(), 1u);
  EXPECT_EQ(fake_->started[0].logGroups, std::vector<std::string>{"/a"});
  EXPECT_EQ(fake_->started[0].start, kNow - 1h);
  EXPECT_EQ(LoggedStarts(), 1);
  // The entry counts what the query returned, not the page.
  EXPECT_NE(Log().find("finished - returned 5 rows"), std::string::npos) << Log();

  // Offset 2 is served from the rows cached by the first run, with no new start and no new log
  // entry.
  const DBResult second = Page(kText, 2, 2);
  EXPECT_EQ(fake_->Starts(), 1);
  EXPECT_EQ(LoggedStarts(), 1);
  ASSERT_EQ(second.results.size(), 2u);
  EXPECT_EQ(second.results[0][0], Value("m2"));
  EXPECT_EQ(second.stats->totalCount, 5);
  EXPECT_EQ(second.stats->hasNext, true);

  // Offset 4 with size 2 leaves only row 4, so the page has one row and no next.
  const DBResult last = Page(kText, 2, 4);
  EXPECT_EQ(last.stats->rowCount, 1);
  EXPECT_EQ(last.stats->hasNext, false);
  // An offset past the end still answers OK, with no rows and the same total.
  const DBResult beyond = Page(kText, 2, 40);
  EXPECT_EQ(beyond.resultCode, "OK");
  EXPECT_TRUE(beyond.results.empty());
  EXPECT_EQ(beyond.stats->rowCount, 0);
  EXPECT_EQ(beyond.stats->hasNext, false);
  EXPECT_EQ(beyond.stats->totalCount, 5);
  EXPECT_EQ(fake_->Starts(), 1);

  // Page 1 always runs again, with the clock's new time.
  Page(kText, 2, 0);
  EXPECT_EQ(fake_->Starts(), 2);
  EXPECT_EQ(LoggedStarts(), 2);
}

// Appending " | limit n" makes five distinct texts. FakeLogs ignores the limit, so each still
// returns all five rows.
TEST_F(CwlManagerTest, FiveTextsEvictTheFirstAndUnpagedRunsLeaveTheCache) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) {
    texts.push_back(std::string(kText) + " | limit " + std::to_string(i + 1));
    ASSERT_EQ(Page(texts.back(), 2, 0).resultCode, "OK");
  }
  // The cache holds four texts, oldest first. The fifth run pushed out texts[0].
  EXPECT_EQ(m_->cachedKeysForTesting(),
            (std::vector<std::string>{texts[1], texts[2], texts[3], texts[4]}));
  // A later page of the evicted text misses, runs again as the sixth start, and its text becomes
  // the newest key.
  Page(texts[0], 2, 2);
  EXPECT_EQ(fake_->Starts(), 6); // the evicted text ran again
  EXPECT_EQ(m_->cachedKeysForTesting().back(), texts[0]);

  const auto before = m_->cachedKeysForTesting();
  // texts[3] is cached, yet the unpaged run starts a seventh query, returns every row without
  // paging stats, and leaves the key order untouched.
  const DBResult all = m_->Execute(ctx_, texts[3], {});
  ASSERT_EQ(all.results.size(), 5u);
  EXPECT_EQ(all.stats->rowCount, 5);
  EXPECT_FALSE(all.stats->hasNext.has_value());
  EXPECT_FALSE(all.stats->totalCount.has_value());
  EXPECT_EQ(fake_->Starts(), 7); // unpaged runs never read the cache
  EXPECT_EQ(m_->cachedKeysForTesting(), before);

  // A text never seen before is run unpaged (start 8), then asked for page 2 (start 9).
  const std::string fresh = std::string(kText) + " | sort n";
  m_->Execute(ctx_, fresh, {});
  Page(fresh, 2, 2);
  EXPECT_EQ(fake_->Starts(), 9); // the unpaged run stored nothing for page 2
}

TEST_F(CwlManagerTest, PollBacksOffAndGathersEveryPage) {
  // Seven polls, each preceded by a wait. The delay doubles from 300ms (300, 600, 1200) and is
  // held at 2000ms once doubling would pass it (2400). The two tokened page fetches that follow
  // add no wait.
  fake_->statuses = {"Scheduled", "Running", "Running", "Running",
                     "Running",   "Running", "Complete"};
  fake_->rowsPerAnswer = 2;
  const DBResult r = m_->Execute(ctx_, kText, {});
  ASSERT_EQ(r.resultCode, "OK") << r.message;
  EXPECT_EQ(r.results.size(), 5u); // three answers of at most two rows
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{300ms, 600ms, 1200ms, 2000ms, 2000ms,
                                                            2000ms, 2000ms}));
  // A query that completed is not stopped.
  EXPECT_TRUE(fake_->stopped.empty());
}

TEST_F(CwlManagerTest, HowAQueryEndsBadly) {
  struct Case {
    const char *name;
    std::vector<std::string> statuses;
    int failPoll;
    bool failPage;
    int cancelAtWait;
    std::string message;
    bool stopped;
  };
  // A still-running query that the client abandons, by cancelling or by a failed poll, is stopped.
  // A query the service ended with Failed, Timeout, Unknown or Cancelled is not, and its status is
  // given in lower case. A failing later page is not stopped either, since the query is already
  // complete. rowsPerAnswer of 2 makes the "a later page fails" case issue a token.
  const Case cases[] = {
      {"cancelled while waiting", {"Running"}, -1, false, 2, "query canceled", true},
      {"poll fails",
       {"Running"},
       1,
       false,
       -1,
       "operation error CloudWatch Logs: GetQueryResults, connection reset",
       true},
      {"status Failed",
       {"Running", "Failed"},
       -1,
       false,
       -1,
       "the query ended with status failed",
       false},
      {"status Timeout", {"Timeout"}, -1, false, -1, "the query ended with status timeout", false},
      {"status Unknown", {"Unknown"}, -1, false, -1, "the query ended with status unknown", false},
      {"status Cancelled",
       {"Cancelled"},
       -1,
       false,
       -1,
       "the query ended with status cancelled",
       false},
      {"a later page fails",
       {"Complete"},
       -1,
       true,
       -1,
       "operation error CloudWatch Logs: GetQueryResults, connection reset",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_->statuses = c.statuses;
    fake_->failPoll = c.failPoll;
    fake_->failPage = c.failPage;
    fake_->rowsPerAnswer = 2;
    fake_->stopped.clear();
    waits_.clear();
    cancelAtWait_ = c.cancelAtWait;
    // A cancelled context stays cancelled, so each case needs a new one.
    ctx_ = Context::WithCancel(Context::Background());
    const DBResult r = Page(kText, 10, 0);
    EXPECT_EQ(r.resultCode, "ERROR");
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.stats.has_value());
    // The stop, when expected, names the id of the query this case started.
    EXPECT_EQ(fake_->stopped, c.stopped
                                  ? std::vector<std::string>{"q-" + std::to_string(fake_->Starts())}
                                  : std::vector<std::string>{});
  }
  // No failed run leaves anything in the cache.
  EXPECT_TRUE(m_->cachedKeysForTesting().empty());
  const std::string log = Log();
  // Errors are written to the query log as well as returned.
  EXPECT_NE(log.find("] Error: query canceled\n"), std::string::npos) << log;
}

TEST_F(CwlManagerTest, RefusalsComeBeforeParsingOrLogging) {
  // Parameters are refused before the text is looked at. Even an empty text gets this message
  // rather than "Empty query", and nothing is logged or started.
  const DBResult withArg = m_->ExecutePage(ctx_, "", 10, 0, {Value("x")});
  EXPECT_EQ(withArg.message,
            "CloudWatch Logs queries take no bound parameters. Write the value in the query.");
  // A null value still counts as a parameter.
  EXPECT_EQ(m_->Execute(ctx_, kText, {Value()}).message, withArg.message);
  EXPECT_EQ(LoggedStarts(), 0);
  EXPECT_EQ(fake_->Starts(), 0);

  // A text that fails to parse is logged with its error but never sent.
  const DBResult bad = Page("# time: yesterday\nfields x", 10, 0);
  EXPECT_EQ(bad.message.rfind("cannot read the time \"yesterday\"", 0), 0u) << bad.message;
  EXPECT_EQ(LoggedStarts(), 1); // a refused text is logged with its error
  EXPECT_EQ(fake_->Starts(), 0);

  EXPECT_EQ(m_->ExecuteUpdates(ctx_, {"x"}).message, "CloudWatch Logs can only be queried here.");
  EXPECT_EQ(m_->BeginManagedTx(ctx_).error().message(),
            "CloudWatch Logs can only be queried here.");
  // Every text counts as read-only, whatever it says.
  EXPECT_TRUE(m_->IsReadOnly("anything at all"));
  EXPECT_EQ(m_->GetVersion(ctx_), "CloudWatch Logs eu-west-1");

  // Close empties the cache, so a later page reports "not connected" instead of answering from
  // rows cached before the close.
  Page(kText, 2, 0);
  EXPECT_TRUE(m_->Close());
  EXPECT_FALSE(m_->IsConnected());
  EXPECT_TRUE(m_->cachedKeysForTesting().empty());
  EXPECT_EQ(Page(kText, 2, 2).message, "not connected");
}

TEST_F(CwlManagerTest, AResultPastTheMemoryBoundFails) {
  // Five small rows pass 512 here. The limit is set back to 0 right after the call, before any
  // check can stop the test.
  SetResultMemoryLimit(512);
  const DBResult r = Page(kText, 2, 0);
  SetResultMemoryLimit(0);
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.message.rfind("result too large", 0), 0u) << r.message;
  // A result over the bound is not cached.
  EXPECT_TRUE(m_->cachedKeysForTesting().empty());
}

// With 120 groups, FakeLogs serves three pages in reverse order. The manager must sort them and
// give every group the same five columns.
TEST_F(CwlManagerTest, LogGroupsAreListedSortedWithTheFixedColumns) {
  fake_->groups = 120;
  auto info = m_->GetDatabaseInfo(ctx_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(fake_->listTokens.size(), 3u);
  EXPECT_EQ(info->name, "CloudWatch Logs");
  EXPECT_TRUE(info->tables.empty());
  ASSERT_EQ(info->schemas.size(), 1u);
  const SchemaInfo &s = info->schemas[0];
  EXPECT_EQ(s.name, "eu-west-1");
  ASSERT_EQ(s.tables.size(), 120u);
  EXPECT_EQ(s.tables[0].name, "/g/1");
  // "/g/10" follows "/g/1" because names are compared byte by byte, not as numbers.
  EXPECT_EQ(s.tables[1].name, "/g/10"); // byte order
  EXPECT_EQ(s.tables[0].type, "LOG_GROUP");
  std::vector<std::pair<std::string, std::string>> cols;
  for (const auto &c : s.tables[0].columns) {
    EXPECT_TRUE(c.nullable);
    EXPECT_EQ(c.columnType, "COLUMN");
    cols.emplace_back(c.name, c.type);
  }
  EXPECT_EQ(cols,
            (std::vector<std::pair<std::string, std::string>>{{"@timestamp", "timestamp"},
                                                              {"@message", "string"},
                                                              {"@logStream", "string"},
                                                              {"@log", "string"},
                                                              {"@ingestionTime", "timestamp"}}));

  // No further call once 10,000 names are in.
  fake_->groups = 10120;
  fake_->listTokens.clear();
  info = m_->GetDatabaseInfo(ctx_);
  ASSERT_TRUE(info.ok());
  // 200 calls at 50 names each reach the cap of 10,000, and the last 120 groups are never asked
  // for.
  EXPECT_EQ(fake_->listTokens.size(), 200u);
  EXPECT_EQ(info->schemas[0].tables.size(), 10000u);
}

// Columns appear in the order their names are first met across all rows. @ptr gets no column, and
// a field without a name gets the column "". A null value gives a null cell. When a row repeats a
// name, the last value wins, so row 2's "a" is "later".
TEST(CwlRows, ColumnsCellsAndNumbers) {
  std::vector<cwlResultRow> rows = {
      {F("@ptr", "p"), F("total", "12"), F("a", "x")},
      {F("total", "7.5"), F("b", "only here"), {std::nullopt, std::string("no name")}},
      {F("total", "-3e2"), {std::string("a"), std::nullopt}, F("a", "first"), F("a", "later")},
  };
  std::vector<ColumnMetadata> cols;
  std::vector<Row> out;
  cwlRows(rows, cols, out);
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].name, "total");
  // total is DECIMAL because every one of its values reads as a number. Its cells then hold
  // NumberText, not strings.
  EXPECT_EQ(cols[0].columnType, "DECIMAL");
  EXPECT_EQ(cols[0].sqlTypeName, "number");
  EXPECT_EQ(cols[1].name, "a");
  EXPECT_EQ(cols[2].name, "b");
  EXPECT_EQ(cols[3].name, "");
  EXPECT_EQ(cols[3].columnType, "TEXT");
  EXPECT_EQ(cols[3].sqlTypeName, "string");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (Row{Value(NumberText{"12"}), Value("x"), Value(), Value()}));
  EXPECT_EQ(out[1], (Row{Value(NumberText{"7.5"}), Value(), Value("only here"), Value("no name")}));
  EXPECT_EQ(out[2], (Row{Value(NumberText{"-3e2"}), Value("later"), Value(), Value()}));

  // One value that is not a number turns the whole column to TEXT. Rerunning over all rows changes
  // even the earlier cells back to plain strings.
  rows.push_back({F("total", "n/a")});
  cwlRows(rows, cols, out);
  EXPECT_EQ(cols[0].columnType, "TEXT");
  EXPECT_EQ(cols[0].sqlTypeName, "string");
  EXPECT_EQ(out[0][0], Value("12"));
}

TEST(CwlRows, WhatCountsAsANumber) {
  struct Case {
    const char *value;
    bool numeric;
  };
  // A number is an optional sign, digits with an optional point (at least one digit on some side
  // of it), and an optional exponent with at least one digit. Spaces, hex, commas and NaN are
  // refused.
  const Case cases[] = {{"0", true},      {"+1", true},      {"1.", true},  {".5", true},
                        {"1.5E-3", true}, {"-0.0e+7", true}, {"", false},   {" 1", false},
                        {"1 ", false},    {"1e", false},     {".", false},  {"0x1f", false},
                        {"1,5", false},   {"NaN", false},    {"--1", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<ColumnMetadata> cols;
    std::vector<Row> out;
    cwlRows({{F("v", c.value)}}, cols, out);
    EXPECT_EQ(cols[0].columnType, c.numeric ? "DECIMAL" : "TEXT");
  }
  // A column without any value is no number.
  std::vector<ColumnMetadata> cols;
  std::vector<Row> out;
  cwlRows({{{std::string("v"), std::nullopt}}}, cols, out);
  EXPECT_EQ(cols[0].columnType, "TEXT");
  EXPECT_TRUE(out[0][0].isNull());
}

TEST(CwlErrorText, CancellationAndServiceErrors) {
  auto live = Context::Background();
  auto done = Context::WithCancel(live);
  done->Cancel();
  const Error service =
      Error::Wrap("operation error CloudWatch Logs: StartQuery, StatusCode: 400, "
                  "MalformedQueryException: ",
                  Error(ErrorKind::kEngine, "unexpected symbol", "MalformedQueryException"));
  // A cancelled context wins over any error it is given.
  EXPECT_EQ(cwlErrorText(done, service), "query canceled");
  // An error of kind kCancelled reads the same, even on a live context.
  EXPECT_EQ(cwlErrorText(live, Error(ErrorKind::kCancelled, "context canceled")), "query canceled");
  // Otherwise the SDK's operation wrapping is dropped, leaving the service's code and message.
  EXPECT_EQ(cwlErrorText(live, service), "MalformedQueryException: unexpected symbol");
}

} // namespace
} // namespace vex
