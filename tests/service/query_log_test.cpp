/*
 * Checks the per-data-source query log, which writes dblog.log under a folder named by the data
 * source id, inside the folder given to SetLogFolder. Entries come from the SQL start and result,
 * connection, Redis and transaction calls, each with a local time stamp. The fixture gives every
 * test a fresh temporary folder, hands out ids named after the test, and deletes their logs in
 * TearDown. WithoutTimes replaces the stamps so whole files can be compared exactly. Other cases
 * cover wording, twin "-ro" ids, secret masking, rotation, refused ids, folder changes and
 * concurrent writers.
 */
#include "backend/service/query_log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "backend/service/secret_mask.h"
#include "support/file_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using testing::ReadFile;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Entries with their time stamps replaced by "T".
std::string WithoutTimes(const std::string &text) {
  std::string out = text;
  // (?m) makes ^ match at each line start. Only a full stamp with Z or a ±HH:MM offset, followed
  // by "] ", is replaced. Continuation lines of a multi-line statement have no stamp and are kept
  // as they are.
  RE2::GlobalReplace(&out, R"((?m)^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)\] )",
                     "[T] ");
  return out;
}

// Sets TZ for one scope; the zone strings are POSIX rules, so no zone
// database is needed.
class ScopedTz {
public:
  explicit ScopedTz(const char *tz) {
    // getenv's pointer may be overwritten by the following setenv, so the old zone is copied
    // before TZ changes.
    if (const char *old = std::getenv("TZ"))
      old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  std::optional<std::string> old_;
};

class QueryLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fresh folder for each test keeps one test's log files out of another's checks.
    root_ = testing::MakeTempDir("query_log_");
    SetLogFolder(root_);
  }
  void TearDown() override {
    // Logs are deleted while the folder is still set, which also drops each id's writer. Errors
    // are ignored, since some tests refuse or never create their ids.
    for (const auto &id : used_)
      (void)DeleteLogFiles(id);
    SetLogFolder("");
    fs::remove_all(root_);
  }

  // A data source id of this test; its writer is dropped in TearDown.
  std::string Uuid(const std::string &name) {
    // The test's name is prefixed so ids do not collide across tests. Every id is recorded so that
    // TearDown can delete its logs.
    std::string id =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
    used_.push_back(id);
    return id;
  }
  // One log file per id, placed directly under the id's folder.
  std::string LogOf(const std::string &uuid) const { return root_ + "/" + uuid + "/dblog.log"; }

  std::string root_;
  std::vector<std::string> used_;
};

// The message already starts with "ERROR", so result entries write it without adding a prefix.
const Error kNoRelation("ERROR: relation \"t\" does not exist (SQLSTATE 42P01)");

TEST_F(QueryLogTest, EntryShapes) {
  struct Case {
    const char *name;
    std::function<void(const std::string &)> log;
    const char *want;
  };
  const Error syntax("syntax error at or near \"SELEC\"");
  const Error refused("dial tcp 127.0.0.1:5432: connect: connection refused");
  const Error wrongtype("WRONGTYPE Operation against a key holding the wrong kind of value");
  const Error boom("conn closed");
  // Row counts use "row" for one and "rows" otherwise. Reads report "returned" and writes report
  // "affected". DDL, or a count of -1, gives "success, took N ms". Errors not already starting
  // with ERROR get "Error: ", but connection failures get "Error " with no colon. The connection
  // type name is lower-cased.
  const Case cases[] = {
      {"start", [](auto &u) { LogSQLStart(u, "SELECT 1"); }, "[T] \n> SELECT 1\n"},
      {"start keeps line breaks", [](auto &u) { LogSQLStart(u, "SELECT 1\nFROM t;\n"); },
       "[T] \n> SELECT 1\nFROM t;\n\n"},
      {"one row", [](auto &u) { LogSQLResult(u, "SELECT 1", 0, 1, milliseconds(5), nullptr); },
       "[T] finished - returned 1 row\n"},
      {"no rows",
       [](auto &u) { LogSQLResult(u, "select * from t", 0, 0, milliseconds(5), nullptr); },
       "[T] finished - returned 0 rows\n"},
      {"update of none",
       [](auto &u) { LogSQLResult(u, "UPDATE t SET a = 1", 0, 0, milliseconds(5), nullptr); },
       "[T] finished - affected 0 rows\n"},
      {"update of one",
       [](auto &u) { LogSQLResult(u, "UPDATE t SET a = 1", 1, 0, milliseconds(5), nullptr); },
       "[T] finished - affected 1 row\n"},
      {"ddl",
       [](auto &u) {
         // 12999999 ns is just under 13 ms, and the entry reads 12 ms, so durations are truncated,
         // not rounded.
         LogSQLResult(u, "CREATE TABLE t (a int)", 0, 0, nanoseconds(12'999'999), nullptr);
       },
       "[T] success, took 12 ms\n"},
      {"unknown count",
       [](auto &u) {
         LogSQLResult(u, "INSERT INTO t VALUES (1)", -1, 0, milliseconds(3), nullptr);
       },
       "[T] success, took 3 ms\n"},
      {"error that says so",
       [](auto &u) { LogSQLResult(u, "SELECT * FROM t", 0, 0, milliseconds(1), &kNoRelation); },
       "[T] ERROR: relation \"t\" does not exist (SQLSTATE 42P01)\n"},
      {"error that does not",
       [&](auto &u) { LogSQLResult(u, "SELEC 1", 0, 0, milliseconds(1), &syntax); },
       "[T] Error: syntax error at or near \"SELEC\"\n"},
      {"connect", [](auto &u) { LogConnectionStart(u, "Postgres"); },
       "[T] Connecting to postgres\n"},
      {"connected", [](auto &u) { LogConnectionResult(u, nullptr); }, "[T] Success\n"},
      {"connect failed", [&](auto &u) { LogConnectionResult(u, &refused); },
       "[T] Error dial tcp 127.0.0.1:5432: connect: connection refused\n"},
      {"redis",
       [](auto &u) {
         LogRedisResult(u, "SCAN 0 MATCH * COUNT 100", "3 entries", milliseconds(2), nullptr);
       },
       "[T] finished - 3 entries, took 2 ms\n"},
      {"redis error",
       [&](auto &u) { LogRedisResult(u, "LPUSH k v", "", milliseconds(2), &wrongtype); },
       "[T] Error: WRONGTYPE Operation against a key holding the wrong kind of value\n"},
      {"commit", [](auto &u) { LogTransactionEvent(u, "commit", nullptr); },
       "[T] transaction commit\n"},
      {"rollback failed", [&](auto &u) { LogTransactionEvent(u, "rollback (close)", &boom); },
       "[T] transaction rollback (close) failed: conn closed\n"},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, so each log holds exactly that case's entry.
    std::string u = Uuid(std::to_string(i++));
    c.log(u);
    EXPECT_EQ(WithoutTimes(ReadFile(LogOf(u))), c.want);
  }
}

TEST_F(QueryLogTest, TwinWritesIntoItsBaseLogMarkedInStartEntriesOnly) {
  std::string u = Uuid("base");
  // The "-ro" twin writes into the base id's log. Its connection and SQL start entries carry [AI],
  // but its result entry does not, and no folder is made for the twin.
  LogConnectionStart(u + "-ro", "mysql");
  LogSQLStart(u + "-ro", "SELECT 1");
  LogSQLResult(u + "-ro", "SELECT 1", 0, 1, milliseconds(1), nullptr);
  LogSQLStart(u, "SELECT 2");
  EXPECT_EQ(WithoutTimes(ReadFile(LogOf(u))), "[T] [AI] Connecting to mysql\n"
                                              "[T] [AI] \n> SELECT 1\n"
                                              "[T] finished - returned 1 row\n"
                                              "[T] \n> SELECT 2\n");
  EXPECT_FALSE(fs::exists(root_ + "/" + u + "-ro"));
}

TEST_F(QueryLogTest, TransactionControlIsNotLogged) {
  std::string u = Uuid("tx");
  // None of these statements leaves a start or a result entry, so the id's folder is never
  // created.
  for (const char *sql :
       {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT a", "ROLLBACK TO SAVEPOINT a"}) {
    LogSQLStart(u, sql);
    LogSQLResult(u, sql, 0, 0, milliseconds(1), nullptr);
  }
  EXPECT_FALSE(fs::exists(root_ + "/" + u));
}

TEST_F(QueryLogTest, NothingIsWrittenBeforeAFolderIsSet) {
  // An empty folder turns logging off: the calls write nothing anywhere, and GetLogFolder reports
  // the empty string.
  SetLogFolder("");
  std::string u = Uuid("off");
  LogConnectionStart(u, "sqlite");
  LogSQLStart(u, "SELECT 1");
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_EQ(GetLogFolder(), "");
}

TEST_F(QueryLogTest, MasksSecretsInEveryCommonForm) {
  struct Case {
    const char *name;
    std::string in;
    std::string want; // empty: unchanged and not marked
  };
  // Quoted values after PASSWORD, IDENTIFIED BY, REPLACE, PASSWORD( ) and the DuckDB secret keys
  // become '***REDACTED***'. Keyword spacing and case are normalized around them. An unterminated
  // quote is masked to the end of the text. Unquoted values, parameters, column names and secret
  // names stay unchanged and unmarked.
  const Case cases[] = {
      {"password keyword", "ALTER USER u PASSWORD 'x'", "ALTER USER u PASSWORD '***REDACTED***'"},
      {"lower case, doubled quote", "alter role r with   password 'a''b' valid until 'x'",
       "alter role r WITH PASSWORD '***REDACTED***' valid until 'x'"},
      {"identified by with doubled quote", "CREATE USER 'bob'@'%' IDENTIFIED BY 'p''w'",
       "CREATE USER 'bob'@'%' IDENTIFIED BY '***REDACTED***'"},
      {"password equals", "SET PASSWORD = 'x'", "SET PASSWORD='***REDACTED***'"},
      {"identified with plugin",
       "CREATE USER u IDENTIFIED WITH caching_sha2_password BY 'pw' PASSWORD EXPIRE",
       "CREATE USER u IDENTIFIED WITH caching_sha2_password BY '***REDACTED***' PASSWORD EXPIRE"},
      {"identified with quoted plugin",
       "ALTER USER u IDENTIFIED WITH 'mysql_native_password' BY 'pw'",
       "ALTER USER u IDENTIFIED WITH 'mysql_native_password' BY '***REDACTED***'"},
      {"double quotes", "CREATE USER u IDENTIFIED BY \"p\"\"w\\\"x\"",
       "CREATE USER u IDENTIFIED BY '***REDACTED***'"},
      {"backslash-escaped quote", "ALTER USER u IDENTIFIED BY 'a\\'b' ACCOUNT LOCK",
       "ALTER USER u IDENTIFIED BY '***REDACTED***' ACCOUNT LOCK"},
      {"password function", "SET PASSWORD FOR u = PASSWORD( 'pw' )",
       "SET PASSWORD FOR u = PASSWORD('***REDACTED***')"},
      {"set password for", "SET PASSWORD FOR 'bob'@'localhost' = 'pw'",
       "SET PASSWORD FOR 'bob'@'localhost' = '***REDACTED***'"},
      {"current password", "ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'",
       "ALTER USER u IDENTIFIED BY '***REDACTED***' REPLACE '***REDACTED***'"},
      {"escape string", "ALTER ROLE r PASSWORD E'a\\'b'", "ALTER ROLE r PASSWORD '***REDACTED***'"},
      {"dollar quotes", "ALTER ROLE r PASSWORD $$p'w$$ VALID UNTIL 'infinity'",
       "ALTER ROLE r PASSWORD '***REDACTED***' VALID UNTIL 'infinity'"},
      {"tagged dollar quotes", "CREATE ROLE r LOGIN PASSWORD $q$a$$b$q$;",
       "CREATE ROLE r LOGIN PASSWORD '***REDACTED***';"},
      {"duckdb s3 secret",
       "CREATE SECRET s (TYPE s3, KEY_ID 'AKIA', SECRET 'sk', SESSION_TOKEN 'st', REGION 'eu')",
       "CREATE SECRET s (TYPE s3, KEY_ID '***REDACTED***', SECRET '***REDACTED***', "
       "SESSION_TOKEN '***REDACTED***', REGION 'eu')"},
      {"duckdb azure secrets",
       "CREATE SECRET (TYPE azure, CONNECTION_STRING 'AccountName=a;AccountKey=k'); "
       "CREATE SECRET (TYPE azure, CLIENT_SECRET 'cs', ACCOUNT_NAME 'acct')",
       "CREATE SECRET (TYPE azure, CONNECTION_STRING '***REDACTED***'); "
       "CREATE SECRET (TYPE azure, CLIENT_SECRET '***REDACTED***', ACCOUNT_NAME 'acct')"},
      {"duckdb tokens",
       "CREATE SECRET (TYPE http, BEARER_TOKEN 'bt'), (TYPE huggingface, TOKEN 'hf')",
       "CREATE SECRET (TYPE http, BEARER_TOKEN '***REDACTED***'), "
       "(TYPE huggingface, TOKEN '***REDACTED***')"},
      {"duckdb headers",
       "CREATE SECRET (TYPE http, EXTRA_HTTP_HEADERS MAP {'Authorization': 'Bearer }x'})",
       "CREATE SECRET (TYPE http, EXTRA_HTTP_HEADERS '***REDACTED***')"},
      {"unterminated quote", "ALTER USER u PASSWORD 'abc; SELECT 1",
       "ALTER USER u PASSWORD '***REDACTED***'"},
      {"unterminated dollar quote", "ALTER ROLE r PASSWORD $$abc",
       "ALTER ROLE r PASSWORD '***REDACTED***'"},
      {"unquoted password", "ALTER USER u PASSWORD abc", ""},
      {"password column", "SELECT password FROM users WHERE password = ?", ""},
      {"parameter", "ALTER ROLE r PASSWORD $1", ""},
      {"secret names are identifiers", "CREATE SECRET secret (TYPE s3); DROP SECRET \"my secret\"",
       ""},
      {"no keyword", "SELECT 'PASSWORD' || x FROM t", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RedactedText r = redactSecrets(c.in);
    // An empty want stands for the input itself, and it also means the result must not be marked
    // as redacted.
    EXPECT_EQ(r.text, c.want.empty() ? c.in : c.want);
    EXPECT_EQ(r.redacted, !c.want.empty());
  }
}

TEST_F(QueryLogTest, MarksCredentialBearingEntriesAndMasksErrors) {
  std::string u = Uuid("cred");
  // Redacted statements, and those passed with credential_bearing set, get [CREDENTIAL-BEARING].
  // An unquoted password is neither masked nor marked. Every error message, whichever call logs
  // it, has the password in its echoed SQL masked.
  LogSQLStart(u, "ALTER USER bob IDENTIFIED BY 'it''s'");
  LogSQLStart(u + "-ro", "select 1 where password 'x'");
  LogSQLStart(u, "CONFIG SET requirepass ***REDACTED***", /*credential_bearing=*/true);
  LogSQLStart(u, "ALTER USER bob PASSWORD abc");
  const Error echo("ERROR: role \"bob\" does not exist: ALTER ROLE bob PASSWORD 'hunter2'");
  LogSQLResult(u, "ALTER ROLE bob PASSWORD 'hunter2'", 0, 0, milliseconds(1), &echo);
  LogConnectionResult(u, &echo);
  LogTransactionEvent(u, "commit", &echo);
  LogRedisResult(u, "AUTH x", "", milliseconds(1), &echo);

  const std::string masked =
      "role \"bob\" does not exist: ALTER ROLE bob PASSWORD '***REDACTED***'";
  EXPECT_EQ(WithoutTimes(ReadFile(LogOf(u))),
            "[T] [CREDENTIAL-BEARING] \n> ALTER USER bob IDENTIFIED BY '***REDACTED***'\n"
            "[T] [AI] [CREDENTIAL-BEARING] \n> select 1 where PASSWORD '***REDACTED***'\n"
            "[T] [CREDENTIAL-BEARING] \n> CONFIG SET requirepass ***REDACTED***\n"
            "[T] \n> ALTER USER bob PASSWORD abc\n"
            "[T] ERROR: " +
                masked +
                "\n"
                "[T] Error ERROR: " +
                masked +
                "\n"
                "[T] transaction commit failed: ERROR: " +
                masked +
                "\n"
                "[T] ERROR: " +
                masked + "\n");
}

TEST_F(QueryLogTest, TimeIsLocalWithItsOffset) {
  struct Case {
    const char *tz;
    const char *suffix;
  };
  // POSIX zone rules invert the sign, so IST-5:30 is ahead of UTC and prints +05:30. Zones at
  // offset zero print Z rather than +00:00.
  const Case cases[] = {{"UTC0", "Z"}, {"IST-5:30", "+05:30"}, {"EST5", "-05:00"}, {"GMT0", "Z"}};
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    std::string u = Uuid(std::to_string(i++));
    // The writer's clock: time() reads a coarser clock that can still show
    // the previous second just after the writer's has turned.
    auto stamp = [] {
      std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      return std::string(buf);
    };
    // Stamps taken just before and just after the write bracket the entry's second, so the logged
    // time must equal one of them.
    std::string before = stamp();
    LogConnectionResult(u, nullptr);
    std::string after = stamp();
    std::string text = ReadFile(LogOf(u));
    std::string got;
    ASSERT_TRUE(RE2::FullMatch(text,
                               R"(\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(Z|[+-]\d\d:\d\d)\] Success\n)",
                               &got, static_cast<std::string *>(nullptr)))
        << text;
    EXPECT_TRUE(got == before || got == after) << got;
    EXPECT_TRUE(text.find(std::string(c.suffix) + "] ") != std::string::npos) << text;
  }
}

TEST_F(QueryLogTest, RotatesAtOneHundredMebibytes) {
  // With a Z suffix an entry is 31 bytes: 20 for the date and time, 1 for Z, then "] ", "Success"
  // and the newline, plus the opening bracket.
  ScopedTz tz("UTC0"); // fixes the length of an entry
  std::string u = Uuid("big");
  const std::size_t entry = std::string("[2024-01-02T03:04:05Z] Success\n").size();
  // 100 MiB is 104857600 bytes. The file is set to that minus 31, so the first entry lands exactly
  // on the limit.
  constexpr off_t kLimit = 100 * 1024 * 1024;
  fs::create_directories(root_ + "/" + u);
  {
    int fd = ::open(LogOf(u).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate grows the file without writing its contents, so the test needs no 100 MiB of data.
    ASSERT_EQ(::ftruncate(fd, kLimit - static_cast<off_t>(entry)), 0); // sparse
    ::close(fd);
  }
  LogConnectionResult(u, nullptr); // exactly at the limit: stays
  EXPECT_EQ(fs::file_size(LogOf(u)), static_cast<std::uintmax_t>(kLimit));
  // 104857600 + 31 would pass the limit, so the old file is moved aside and the new one holds just
  // this 31-byte entry.
  LogConnectionResult(u, nullptr); // one entry past it: rotates
  EXPECT_EQ(fs::file_size(LogOf(u)), entry);
  std::vector<std::string> backups;
  for (const auto &e : fs::directory_iterator(root_ + "/" + u)) {
    std::string name = e.path().filename().string();
    // A rotated file is named after its time of rotation, to the millisecond, and may be
    // compressed with a .gz suffix.
    if (RE2::FullMatch(name, R"(dblog-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?)")) {
      backups.push_back(name);
    }
  }
  EXPECT_FALSE(backups.empty());
}

TEST_F(QueryLogTest, RefusesIdsThatAreNotPlainFolderNames) {
  // The NUL case is built with an explicit length, because a string literal would end at the NUL.
  // Each logging call is expected to write nothing, and the final emptiness check confirms this
  // for the whole list.
  const std::string refused_everywhere[] = {"",     ".",    "..",   "a/b",
                                            "a\\b", "../x", "x..y", std::string("a\0b", 3)};
  for (const std::string &id : refused_everywhere) {
    SCOPED_TRACE(id);
    LogConnectionStart(id, "sqlite");
    LogSQLStart(id, "SELECT 1");
    LogSQLResult(id, "SELECT 1", 0, 1, milliseconds(1), nullptr);
    LogRedisResult(id, "PING", "4 bytes", milliseconds(1), nullptr);
    LogTransactionEvent(id, "commit", nullptr);
    LogConnectionResult(id, nullptr);
    Status s = DeleteLogFiles(id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Invalid data source id");
  }
  // A twin of such an id is refused for logging too.
  for (const char *id : {"-ro", "..-ro", "a/b-ro"}) {
    SCOPED_TRACE(id);
    LogSQLStart(id, "SELECT 1");
  }
  EXPECT_TRUE(fs::is_empty(root_));
  // A valid id that never logged anything still deletes without error.
  EXPECT_TRUE(DeleteLogFiles(Uuid("never-logged")).ok());
}

TEST_F(QueryLogTest, DeleteFollowsTheWriterAfterAFolderChange) {
  const std::string u = Uuid("moved");
  const std::string second = testing::MakeTempDir("query_log_second_");
  LogSQLStart(u, "SELECT 1");
  // A writer keeps the folder it was made in, so "SELECT 2" still goes to the first folder.
  SetLogFolder(second);
  LogSQLStart(u, "SELECT 2"); // still where its writer was made
  fs::create_directories(second + "/" + u);
  std::ofstream(second + "/" + u + "/dblog.log") << "older run\n";

  // The delete removes both the writer's folder and the id's folder under the current setting,
  // including the stale file written by hand.
  ASSERT_TRUE(DeleteLogFiles(u).ok());
  EXPECT_FALSE(fs::exists(root_ + "/" + u));
  EXPECT_FALSE(fs::exists(second + "/" + u));

  // A later entry starts a new log under the current folder.
  LogSQLStart(u, "SELECT 3");
  EXPECT_EQ(WithoutTimes(ReadFile(second + "/" + u + "/dblog.log")), "[T] \n> SELECT 3\n");
  ASSERT_TRUE(DeleteLogFiles(u).ok());
  fs::remove_all(second);
}

TEST_F(QueryLogTest, AFolderThatCannotBeMadeIsRetriedOnTheNextEntry) {
  const std::string u = Uuid("retry");
  const std::string blocked = root_ + "/blocked";
  // A plain file at the folder's path makes creating the id's folder fail, so the first entry is
  // dropped.
  std::ofstream(blocked) << "a file, not a folder";
  SetLogFolder(blocked);
  LogSQLStart(u, "SELECT 1"); // swallowed
  fs::remove(blocked);
  fs::create_directory(blocked);
  // The failure is not remembered: once the path is a real folder, the next entry creates the log.
  LogSQLStart(u, "SELECT 2");
  EXPECT_EQ(WithoutTimes(ReadFile(blocked + "/" + u + "/dblog.log")), "[T] \n> SELECT 2\n");
}

TEST_F(QueryLogTest, ConcurrentFirstEntriesShareOneFile) {
  const std::string u = Uuid("race");
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Odd threads start their statements through the twin id, and every thread logs results under
    // the base id. All of it races into the first creation of one writer.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string sql = "SELECT " + std::to_string(t * 1000 + i);
        LogSQLStart(t % 2 ? u + "-ro" : u, sql);
        LogSQLResult(u, sql, 0, 1, milliseconds(1), nullptr);
      }
    });
  }
  for (auto &th : threads)
    th.join();
  std::string text = WithoutTimes(ReadFile(LogOf(u)));
  std::size_t starts = 0, results = 0;
  // Each start entry holds exactly one "\n> SELECT ", so the count is the number of start entries
  // that reached the file.
  for (std::size_t p = 0; (p = text.find("\n> SELECT ", p)) != std::string::npos; ++p)
    ++starts;
  for (std::size_t p = 0;
       (p = text.find("[T] finished - returned 1 row\n", p)) != std::string::npos; ++p) {
    ++results;
  }
  // All 8 * 50 = 400 starts and 400 results must appear, so racing first entries lose nothing and
  // share the one file.
  EXPECT_EQ(starts, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(results, static_cast<std::size_t>(kThreads * kEach));
}

} // namespace
} // namespace vex
