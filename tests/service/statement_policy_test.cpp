/*
 * Tests StatementPolicy through two engines: one whose statement run, list refusal, list outcome
 * and error text each case sets, and one that keeps the policy's defaults. Each test points the
 * log folder at a fresh temporary directory and calls Execute, ExecuteUpdates or BeginManagedTx.
 * It then compares the DBResult with the engine's dblog.log, read with time stamps and durations
 * masked. The cases show how a run's Start, Finished and OmitOutcome calls, and the outcome or
 * error it returns, become log entries and a result code. They also show that list checks and the
 * read-only refusal come before anything is logged or run.
 */
#include "backend/service/statement_policy.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "backend/service/query_log.h"
#include "support/file_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

namespace fs = std::filesystem;

// An engine that does what its test scripts: runStatement runs `statement`,
// a list is recorded and answered with `listOutcome`.
class scriptedEngine final : public StatementPolicy {
public:
  // The uuid also names the log folder that Log reads, as dir_/logs/<uuid>/dblog.log.
  scriptedEngine(std::string uuid, bool readonly) : StatementPolicy(std::move(uuid), readonly) {}

  // Called by every runStatement, so it must be set before Execute; an empty std::function throws
  // std::bad_function_call.
  std::function<Result<StatementOutcome>(StatementRun &)> statement;
  // An Error here refuses the whole list before any per-statement check: a list that starts with a
  // blank still gets this refusal's message.
  std::optional<Error> listRefusal;
  // Returned by each list run; tests that read a count or note set their own.
  Result<ListOutcome> listOutcome = ListOutcome{.rowCount = 3};
  // Holds the texts as each list reached the engine, so it shows the trimming and stays empty when
  // a check stops the list first.
  std::vector<std::vector<std::string>> listsRun;
  // Prepended to every error message, so "engine: boom" marks text that came through errorText and
  // a bare "boom" marks the raw message.
  std::string textPrefix;
  // When true, the log's Error line carries errorText's prefixed text instead of the bare message.
  bool logText = false;

  bool Close() override { return true; }
  std::string GetVersion(const ContextPtr &) override { return {}; }
  bool IsConnected() override { return true; }
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &) override { return DatabaseInfo{}; }

protected:
  Result<StatementOutcome> runStatement(StatementRun &run) override { return statement(run); }
  std::optional<Error> refuseList(const std::vector<std::string> &) override { return listRefusal; }
  Result<ListOutcome> runStatementList(const ContextPtr &, const StatementList &list) override {
    listsRun.push_back(list.texts);
    return listOutcome;
  }
  std::string errorText(const ContextPtr &, const Error &err) override {
    return textPrefix + err.message();
  }
  bool logsErrorText() const override { return logText; }
};

// The policy's own defaults, for what an engine does not override.
class bareEngine final : public StatementPolicy {
public:
  // Always writable, so any refusal it gets comes from the policy's defaults and not from
  // read-only mode.
  explicit bareEngine(std::string uuid) : StatementPolicy(std::move(uuid), false) {}
  bool Close() override { return true; }
  std::string GetVersion(const ContextPtr &) override { return {}; }
  bool IsConnected() override { return true; }
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &) override { return DatabaseInfo{}; }

protected:
  // Calling Start makes this a statement that ran, which the last test expects to answer
  // "Execution succeeded.".
  Result<StatementOutcome> runStatement(StatementRun &run) override {
    run.Start();
    return StatementOutcome{};
  }
};

class StatementPolicyTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("statement_policy_");
    SetLogFolder(dir_ + "/logs");
    // The name of the running test makes each test's logs land in folders of their own.
    uuid_ = std::string("sp-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    (void)DeleteLogFiles(uuid_);
    (void)DeleteLogFiles(uuid_ + "-ro");
    // Cleared before the directory that holds it is removed.
    SetLogFolder("");
    fs::remove_all(dir_);
  }

  // The log of uuid with its time stamps and durations masked.
  std::string Log(const std::string &uuid) const {
    std::string text = testing::ReadFile(dir_ + "/logs/" + uuid + "/dblog.log");
    // Strips the bracketed prefix at the start of each line and an optional "[AI] " tag after it,
    // so "[...] > SELECT n FROM t" compares as "> SELECT n FROM t".
    RE2::GlobalReplace(&text, R"((?m)^\[[^\]]+\] (\[AI\] )?)", "");
    // Durations vary from run to run: "took 12 ms" becomes "took N ms".
    RE2::GlobalReplace(&text, R"(took \d+ ms)", "took N ms");
    return text;
  }

  std::string dir_;
  std::string uuid_;
  const ContextPtr bg_ = Context::Background();
};

// Two rows of one column into the run's sink.
Result<StatementOutcome> twoRows(StatementRun &run) {
  run.Start();
  for (int i = 1; i <= 2; ++i) {
    Row row{Value(std::int64_t{i})};
    // A failed Add ends the statement with the sink's error.
    if (Status st = run.rows().Add(row); !st.ok()) {
      return st.error();
    }
  }
  // The answer's row count comes from the two rows added, not from this outcome; the message is
  // passed through as given.
  return StatementOutcome{
      .returnedRows = true, .columns = {ColumnMetadata{.name = "n"}}, .message = "a note"};
}

TEST_F(StatementPolicyTest, OneStatementGetsItsEntriesAndItsAnswer) {
  struct Case {
    const char *name;
    const char *sql;
    std::function<Result<StatementOutcome>(StatementRun &)> run;
    RC code;
    std::string message;
    std::int64_t rowCount;
    std::string log;
  };
  const Case cases[] = {
      {"rows", "SELECT n FROM t", twoRows, kRCOk, "a note", 2,
       "\n> SELECT n FROM t\nfinished - returned 2 rows\n"},
      {"execution", "UPDATE t SET n = 1",
       [](StatementRun &run) -> Result<StatementOutcome> {
         run.Start();
         return StatementOutcome{.rowsAffected = 3};
       },
       kRCOkExecution, "Execution succeeded.", 3,
       "\n> UPDATE t SET n = 1\nfinished - affected 3 rows\n"},
      {"execution without a count", "UPDATE t SET n = 1",
       [](StatementRun &run) -> Result<StatementOutcome> {
         run.Start();
         return StatementOutcome{.message = "Done."};
       },
       kRCOkExecution, "Done.", 0, "\n> UPDATE t SET n = 1\nsuccess, took N ms\n"},
      {"failure", "DELETE FROM nope",
       [](StatementRun &run) -> Result<StatementOutcome> {
         run.Start();
         // The code "1" does not reach the result: errorCode stays empty.
         return Error(ErrorKind::kEngine, "no such table: nope", "1");
       },
       kRCError, "engine: no such table: nope", 0,
       "\n> DELETE FROM nope\nError: no such table: nope\n"},
      {"refused before it starts", "DELETE FROM t",
       [](StatementRun &) -> Result<StatementOutcome> { return Error("refused"); }, kRCError,
       "engine: refused", 0, ""},
      {"rows dropped with a failure after them", "SELECT n FROM t",
       [](StatementRun &run) -> Result<StatementOutcome> {
         (void)twoRows(run);
         // twoRows already added two rows; the error drops them, so the result has no rows and the
         // log has no "returned" line.
         return Error("cut short");
       },
       kRCError, "engine: cut short", 0, "\n> SELECT n FROM t\nError: cut short\n"},
      {"settled by the engine before its own failure", "UPDATE t SET n = 1",
       [](StatementRun &run) -> Result<StatementOutcome> {
         run.Start();
         // Settling the outcome here keeps the "affected 4 rows" entry in the log even though the
         // statement then fails; the result is still an error.
         run.Finished(4, 0);
         return Error("commit failed");
       },
       kRCError, "engine: commit failed", 0,
       "\n> UPDATE t SET n = 1\nfinished - affected 4 rows\n"},
      {"left without an outcome entry", "SELECT n FROM t",
       [](StatementRun &run) -> Result<StatementOutcome> {
         run.Start();
         // The log then holds only the statement line, with neither a finished nor an Error entry.
         run.OmitOutcome();
         return Error("commit failed");
       },
       kRCError, "engine: commit failed", 0, "\n> SELECT n FROM t\n"},
      {"logged as the engine ran it", "explain  SELECT 1",
       [](StatementRun &run) -> Result<StatementOutcome> {
         // The log shows the text passed to Start, not the caller's "explain  SELECT 1" with its
         // double space.
         run.Start("EXPLAIN SELECT 1");
         return StatementOutcome{.returnedRows = true};
       },
       kRCOk, "", 0, "\n> EXPLAIN SELECT 1\nfinished - returned 0 rows\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index (0, 1, 2, ...), so each case reads a log of its own.
    const std::string uuid = uuid_ + "-" + std::to_string(&c - cases);
    scriptedEngine engine(uuid, false);
    engine.statement = c.run;
    engine.textPrefix = "engine: ";
    DBResult r = engine.Execute(bg_, c.sql, {});
    EXPECT_EQ(r.resultCode, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.errorCode.empty());
    // An error carries no stats, rows or columns.
    if (c.code == kRCError) {
      EXPECT_FALSE(r.stats);
      EXPECT_TRUE(r.results.empty());
      EXPECT_TRUE(r.columns.empty());
    } else {
      ASSERT_TRUE(r.stats);
      EXPECT_EQ(r.stats->rowCount, c.rowCount);
      // Rows come back only with kRCOk; an execution reports its count in stats alone, e.g. three
      // affected rows give rowCount 3 and no results.
      EXPECT_EQ(r.results.size(), c.code == kRCOk ? static_cast<std::size_t>(c.rowCount) : 0u);
    }
    EXPECT_EQ(Log(uuid), c.log);
    (void)DeleteLogFiles(uuid);
  }
}

TEST_F(StatementPolicyTest, AFailureIsLoggedWithTheHostsTextWhenTheEngineSaysSo) {
  scriptedEngine engine(uuid_, false);
  engine.statement = [](StatementRun &run) -> Result<StatementOutcome> {
    run.Start();
    return Error("boom");
  };
  engine.textPrefix = "engine: ";
  // With this set, the log line becomes "Error: engine: boom" instead of "Error: boom".
  engine.logText = true;
  EXPECT_EQ(engine.Execute(bg_, "DELETE FROM t", {}).message, "engine: boom");
  EXPECT_EQ(Log(uuid_), "\n> DELETE FROM t\nError: engine: boom\n");
}

TEST_F(StatementPolicyTest, ListChecksRunInOrderBeforeAnythingIsLoggedOrRun) {
  struct Case {
    const char *name;
    std::vector<std::string> statements;
    std::optional<Error> listRefusal;
    RC code;
    std::string message;
  };
  // The order shows in the cases: the refusal beats a blank statement, an empty list succeeds with
  // "Nothing to run", and a query earlier in the list is reported before a later blank, trimmed in
  // the message.
  const Case cases[] = {
      {"refused as a whole first",
       {" ", "SELECT 1"},
       Error("no lists here"),
       kRCError,
       "engine: no lists here"},
      {"nothing to run", {}, std::nullopt, kRCOkExecution, "Nothing to run"},
      {"the first failing statement: a blank",
       {"INSERT INTO t VALUES (1)", " \n\t", "SELECT 1"},
       std::nullopt,
       kRCError,
       "Empty sql statement"},
      {"the first failing statement: a query",
       {"INSERT INTO t VALUES (1)", "  SELECT 1 \n", " "},
       std::nullopt,
       kRCError,
       "Statement: SELECT 1 is a query; only DML/DDL executions allowed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scriptedEngine engine(uuid_, false);
    engine.listRefusal = c.listRefusal;
    engine.textPrefix = "engine: ";
    DBResult r = engine.ExecuteUpdates(bg_, c.statements);
    EXPECT_EQ(r.resultCode, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.stats);
    EXPECT_TRUE(engine.listsRun.empty());
  }
  // All four cases share uuid_, so an empty log shows that no case wrote an entry.
  EXPECT_EQ(Log(uuid_), "");
}

TEST_F(StatementPolicyTest, AListRunsTrimmedAndAnswersItsCountAndNote) {
  scriptedEngine engine(uuid_, false);
  engine.listOutcome = ListOutcome{.rowCount = 5, .note = "(2 statements)"};
  // Each statement is trimmed before it reaches the engine, and the list's note is appended after
  // "Execution succeeded." with one space.
  DBResult ok = engine.ExecuteUpdates(bg_, {"  INSERT INTO t VALUES (1)\n", "DELETE FROM t"});
  EXPECT_EQ(ok.resultCode, kRCOkExecution);
  EXPECT_EQ(ok.message, "Execution succeeded. (2 statements)");
  ASSERT_TRUE(ok.stats);
  EXPECT_EQ(ok.stats->rowCount, 5);
  EXPECT_EQ(engine.listsRun,
            (std::vector<std::vector<std::string>>{{"INSERT INTO t VALUES (1)", "DELETE FROM t"}}));

  // A failing list answers through errorText, like a single statement does.
  engine.listOutcome = Error("deadlock");
  engine.textPrefix = "engine: ";
  DBResult failed = engine.ExecuteUpdates(bg_, {"DELETE FROM t"});
  EXPECT_EQ(failed.resultCode, kRCError);
  EXPECT_EQ(failed.message, "engine: deadlock");
}

TEST_F(StatementPolicyTest, ATwinIsRefusedListsAndTransactionsWhateverItsEngine) {
  scriptedEngine twin(uuid_ + "-ro", true);
  EXPECT_TRUE(twin.twin());
  for (const auto &statements :
       {std::vector<std::string>{}, std::vector<std::string>{"INSERT INTO t VALUES (1)"}}) {
    DBResult r = twin.ExecuteUpdates(bg_, statements);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, "read-only mode: write operations are not allowed");
  }
  EXPECT_TRUE(twin.listsRun.empty());
  auto tx = twin.BeginManagedTx(bg_);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), "read-only mode: write operations are not allowed");
  EXPECT_EQ(Log(uuid_ + "-ro"), "");

  // What an engine leaves to the policy: no lists, no transactions.
  bareEngine plain(uuid_);
  EXPECT_FALSE(plain.twin());
  // The policy's default for lists gives the read-only refusal even to this writable engine, while
  // a single statement still runs.
  EXPECT_EQ(plain.ExecuteUpdates(bg_, {"INSERT INTO t VALUES (1)"}).message,
            "read-only mode: write operations are not allowed");
  auto none = plain.BeginManagedTx(bg_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "managed transactions are not supported for this data source type");
  EXPECT_EQ(plain.Execute(bg_, "INSERT INTO t VALUES (1)", {}).message, "Execution succeeded.");
}

} // namespace
} // namespace vex
