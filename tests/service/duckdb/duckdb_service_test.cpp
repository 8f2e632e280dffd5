// DuckDB-backed sources through the registry: the type words reach their
// engines, AddFile reaches the manager, and the twin is the read-only guard.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/service/database_service.h"
#include "support/test_env.h"

namespace vex {
namespace {

// Each test gets a fresh temporary directory that doubles as HOME, so anything read or written
// under HOME stays inside it. The test files are a.csv, with a header and two rows (ids 1 and 2,
// names x and y), and b.csv, with header n and a single row.
class DuckDBServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("vex-duckdb-svc-");
    if (const char *home = std::getenv("HOME")) {
      oldHome_ = home;
    }
    // The third argument 1 overwrites any HOME already set; TearDown puts the saved value back, or
    // unsets HOME if there was none.
    setenv("HOME", dir_.c_str(), 1);
    Write("a.csv", "id,name\n1,x\n2,y\n");
    Write("b.csv", "n\n7\n");
  }
  void TearDown() override {
    // The service is dropped first, so whatever it still holds is released before HOME is restored
    // and the directory is deleted.
    svc_.reset();
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  // Describes a FILE source that reads a.csv under the name people, with dbPath views.duckdb in
  // the temp directory. Both the base source and its twin connect with these same parameters.
  ConnectParams FileSource() {
    ConnectParams p;
    p.type = "FILE";
    p.path = dir_ + "/a.csv";
    p.dbPath = dir_ + "/views.duckdb";
    p.tableName = "people";
    return p;
  }

  std::string dir_;
  std::optional<std::string> oldHome_;
  std::shared_ptr<DatabaseService> svc_ = std::make_shared<DatabaseService>();
};

TEST_F(DuckDBServiceTest, FileSourceAddFileAndTwin) {
  auto c = svc_->Connect("f", FileSource());
  ASSERT_TRUE(c.ok) << c.message;
  ASSERT_TRUE(c.result);
  EXPECT_NE(c.result->version.find("DuckDB"), std::string::npos);

  // With a page of one row and offset 0, only id 1 (name x) comes back. hasNext must be set and
  // true because id 2 is still left.
  DBResult rows = svc_->ExecuteWithPagination("f", "SELECT name FROM people ORDER BY id", "r1",
                                              1, 0, "");
  ASSERT_EQ(rows.resultCode, kRCOk) << rows.message;
  EXPECT_EQ(rows.results, (std::vector<Row>{{Value("x")}}));
  ASSERT_TRUE(rows.stats && rows.stats->hasNext);
  EXPECT_TRUE(*rows.stats->hasNext);

  // b.csv is added to the open source as extra. Its one data row under header n gives a count of
  // 1.
  ASSERT_TRUE(svc_->AddFile("f", dir_ + "/b.csv", "extra", "").ok());
  auto count = svc_->GetQueryCount("f", "SELECT * FROM extra", "r2");
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 1);

  // The twin shares the base's database and admits only plain queries.
  auto t = svc_->Connect("f-ro", FileSource());
  ASSERT_TRUE(t.ok) << t.message;
  DBResult read = svc_->ExecuteWithPagination("f-ro", "SELECT count(*) FROM people", "r3", 0, 0,
                                              "");
  ASSERT_EQ(read.resultCode, kRCOk) << read.message;
  // Dropping the view, reading a file with read_csv, and AddFile are each refused through the
  // twin, even though all three go through the database the twin shares.
  DBResult write = svc_->ExecuteWithPagination("f-ro", "DROP VIEW people", "r4", 0, 0, "");
  EXPECT_EQ(write.resultCode, kRCError);
  DBResult file = svc_->ExecuteWithPagination(
      "f-ro", "SELECT * FROM read_csv('" + dir_ + "/b.csv')", "r5", 0, 0, "");
  EXPECT_EQ(file.resultCode, kRCError);
  EXPECT_FALSE(svc_->AddFile("f-ro", dir_ + "/b.csv", "more", "").ok());

  // Closing the base source also disconnects its twin, so f-ro no longer reports as connected.
  EXPECT_TRUE(svc_->Close("f"));
  EXPECT_FALSE(svc_->IsConnected("f-ro"));
}

// Two sources opened on the same .duckdb path see each other's writes: a table created and filled
// through one is read back through the other. Updates report kRCOkExecution, not kRCOk.
TEST_F(DuckDBServiceTest, DuckDBFileSharedByTwoSources) {
  ConnectParams p;
  p.type = "duckdb";
  p.path = dir_ + "/shared.duckdb";
  ASSERT_TRUE(svc_->Connect("one", ConnectParams(p)).ok);
  ASSERT_TRUE(svc_->Connect("two", ConnectParams(p)).ok);
  ASSERT_EQ(svc_->ExecuteUpdates("one", {"CREATE TABLE t (i INTEGER)", "INSERT INTO t VALUES (1)"},
                                 "u1")
                .resultCode,
            kRCOkExecution);
  DBResult seen = svc_->ExecuteWithPagination("two", "SELECT i FROM t", "q1", 0, 0, "");
  ASSERT_EQ(seen.resultCode, kRCOk) << seen.message;
  EXPECT_EQ(seen.results, (std::vector<Row>{{Value(1)}}));
}

// DuckDB runs every statement of a text; a paged or counted text that holds
// a second one behind forms its lexer knows (dollar quotes, E'' escapes,
// nested comments) must be refused before it is wrapped.
TEST_F(DuckDBServiceTest, PagedAndCountedTextsHideNoSecondStatement) {
  ConnectParams p;
  p.type = "duckdb";
  p.path = dir_ + "/several.duckdb";
  ASSERT_TRUE(svc_->Connect("d", std::move(p)).ok);
  // The table t gets a single row here. The final count of 1 shows that no DELETE hidden in the
  // texts below ever ran.
  ASSERT_NE(svc_->ExecuteWithPagination("d", "CREATE TABLE t AS SELECT 1 AS a", "c", 0, 0, "")
                .resultCode,
            kRCError);
  // Each text closes a wrapping parenthesis, runs a DELETE, and opens a new parenthesis. A scanner
  // that misread the dollar quote, the E'' escape or the nested comment would take those
  // semicolons to be inside a string or a comment.
  const char *texts[] = {
      "SELECT $$'$$ AS a) AS q; DELETE FROM t; SELECT * FROM (SELECT 1",
      "SELECT E'\\'' AS a) AS q; DELETE FROM t; SELECT * FROM (SELECT ''",
      "SELECT 1 /* /* */ ' */ AS a) AS q; DELETE FROM t; SELECT * FROM (SELECT 1 AS b --'",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    // Counting must fail with this exact message rather than running the text. Paging the same
    // text must fail as well.
    auto count = svc_->GetQueryCount("d", text, "n");
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message(), "A paged or counted query must be a single statement. "
                                       "Remove the other statements and run it again.");
    DBResult page = svc_->ExecuteWithPagination("d", text, "p", 10, 0, "");
    EXPECT_EQ(page.resultCode, kRCError);
  }
  DBResult rows = svc_->ExecuteWithPagination("d", "SELECT count(*) FROM t", "r", 0, 0, "");
  ASSERT_EQ(rows.resultCode, kRCOk) << rows.message;
  EXPECT_EQ(rows.results[0][0], Value(1));
}

} // namespace
} // namespace vex
