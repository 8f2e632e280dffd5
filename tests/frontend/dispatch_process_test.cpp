// The actions through the real binary, as the host drives them, over a
// SQLite file: the main road of a query, cancellation, answers out of order,
// the read-only twin, guarded transactions and the rollback at "Quit".

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/host_session.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;

// Guards against a hung child only; nothing here measures speed.
constexpr std::chrono::seconds kTimeout(20);

// Counts without end: the statement runs until it is interrupted.
constexpr char kEndless[] =
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";

// Opens the SQLite file directly and runs the SQL through sqlite3_exec, which accepts several
// statements in one string. The unique_ptr closes the handle on every path. An ASSERT here stops
// only this helper, not the calling test.
void Exec(const std::string &path, const std::string &sql) {
  sqlite3 *raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  char *err = nullptr;
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
}

// Reads the whole file into a string. A file that cannot be opened yields an empty string, which
// makes a later find fail visibly.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh temporary directory and a database file with 51 rows. It also gets a
// started and handshaken child, its log folder set to dir/logs, and "ds" connected to the file.
// SetWorkingDirectory runs before Connect, and later tests read the source's log at
// dir/logs/ds/dblog.log.
class SqliteProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = testing::MakeTempDir("vex-dispatch-");
    db = dir + "/t.db";
    // 51 rows: one more than a page of 50.
    Exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 51) "
             "INSERT INTO t SELECT i, 'v' || i FROM n;");
    auto c = HostClient::Start(VEX_SIDECAR_BIN);
    ASSERT_TRUE(c.ok()) << c.error().message();
    host = std::make_unique<testing::HostSession>(std::move(c).value(), kTimeout);
    ASSERT_TRUE(host->client().Handshake().ok()) << host->client().StderrText();
    // SetWorkingDirectory is sent with an empty uuid, and .back() takes its last answer line.
    json wd = Call("SetWorkingDirectory", "", "wd", {{"logFolderPath", dir + "/logs"}}).back();
    ASSERT_EQ(wd["success"], true) << wd.dump();
    json connect = Call("Connect", "ds", "c1", {{"type", "sqlite"}, {"path", db}}).back();
    ASSERT_EQ(connect["success"], true) << connect.dump();
  }
  void TearDown() override {
    // The session is destroyed first, so the child is gone before its directory and files are
    // removed.
    host.reset();
    std::filesystem::remove_all(dir);
  }

  void Send(const std::string &action, const std::string &uuid, const std::string &id,
            const json &data = nullptr) {
    host->Send(action, uuid, id, data);
  }
  json Next(const std::string &id) { return host->Next(id); }
  std::vector<json> Answer(const std::string &id) { return host->Rest(Next(id), id); }
  std::vector<json> Call(const std::string &action, const std::string &uuid, const std::string &id,
                         const json &data = nullptr) {
    return host->Call(action, uuid, id, data);
  }
  static json Rows(const std::vector<json> &chunks) { return testing::Rows(chunks); }

  // Each count gets a fresh request id from serial, so repeated counts never share an id. The
  // count is -1 when the answer has no "data" field.
  std::int64_t RowCountOfT() {
    auto a =
        Call("QueryCount", "ds", "count-" + std::to_string(++serial), {{"sql", "SELECT * FROM t"}});
    EXPECT_EQ(a[0]["success"], true) << a[0].dump();
    return a[0].value("data", -1);
  }

  std::string dir;
  std::string db;
  std::unique_ptr<testing::HostSession> host;
  int serial = 0;
};

// With 51 rows and a page of 50, the first page holds rows 1 to 50 with hasNext true. Every chunk
// must state totalChunks equal to the number of answer lines. The call at offset 50 then returns
// only [[51]] with hasNext false.
TEST_F(SqliteProcessTest, PagedQueryCountAndSchema) {
  const auto page = Call("Query", "ds", "q1",
                         {{"sql", "SELECT id, v FROM t ORDER BY id"}, {"virtualPageSize", 50}});
  ASSERT_GE(page.size(), 2u) << page[0].dump();
  const json &meta = page[0]["data"];
  EXPECT_EQ(meta["resultCode"], "OK");
  EXPECT_EQ(meta["stats"]["rowCount"], 50);
  EXPECT_EQ(meta["stats"]["hasNext"], true);
  ASSERT_EQ(meta["columns"].size(), 2u);
  EXPECT_EQ(meta["columns"][0]["name"], "id");
  const json rows = Rows(page);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0], json::parse(R"([1,"v1"])"));
  EXPECT_EQ(rows[49], json::parse(R"([50,"v50"])"));
  for (const auto &chunk : page) {
    EXPECT_EQ(chunk["totalChunks"], page.size());
  }

  const auto last = Call(
      "Query", "ds", "q2",
      {{"sql", "SELECT id FROM t ORDER BY id"}, {"virtualPageSize", 50}, {"virtualOffset", 50}});
  EXPECT_EQ(last[0]["data"]["stats"]["hasNext"], false);
  EXPECT_EQ(Rows(last), json::parse("[[51]]"));

  EXPECT_EQ(RowCountOfT(), 51);

  const json schema = Call("GetSchema", "ds", "s1")[0];
  ASSERT_EQ(schema["success"], true) << schema.dump();
  EXPECT_EQ(schema["data"]["nodeType"], "database");
  EXPECT_NE(schema["data"].dump().find("\"t\""), std::string::npos) << schema.dump();

  // A second Connect on "ds" with another path answers only "Already connected", without data, and
  // leaves the existing connection as it was.
  EXPECT_EQ(Call("Connect", "ds", "c2", {{"type", "sqlite"}, {"path", "/elsewhere.db"}})[0],
            json({{"requestId", "c2"}, {"success", true}, {"message", "Already connected"}}));
}

TEST_F(SqliteProcessTest, CancelAndAnswersOutOfOrder) {
  // Clearing the arrival record makes front() the first request id answered after this point.
  host->arrival().clear();
  // kEndless never finishes on its own, so its answer can come only after a cancel.
  Send("Query", "ds", "slow", {{"sql", kEndless}});
  // The fast query's answer overtakes the endless one.
  const auto fast = Call("Query", "ds", "fast", {{"sql", "SELECT 7"}});
  EXPECT_EQ(Rows(fast), json::parse("[[7]]"));
  EXPECT_EQ(host->arrival().front(), "fast");

  // The call registers as it starts, so a cancel sent too early finds
  // nothing and the host sends it again. The cancel's answer and the
  // query's own failure share the requestId and may come in either order.
  bool canceled = false;
  json failure;
  Send("CancelQuery", "ds", "slow");
  // The loop retries up to 200 times, 25 ms apart, and only a "not found" answer counts as a
  // retry. A null answer ends the wait. Any other answer is the query's own failure, kept for the
  // checks below.
  for (int attempt = 0; attempt < 200 && !canceled;) {
    const json a = Next("slow");
    if (a.is_null()) {
      break;
    }
    const std::string message = a.value("message", "");
    if (message == "Query canceled") {
      EXPECT_EQ(a["success"], true);
      canceled = true;
    } else if (message == "Query not found or already finished") {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      Send("CancelQuery", "ds", "slow");
      ++attempt;
    } else {
      failure = a;
    }
  }
  ASSERT_TRUE(canceled);
  // When the cancel's acknowledgement came first, the query's own failure is still to be read.
  if (failure.is_null()) {
    failure = Next("slow");
  }
  EXPECT_EQ(failure["success"], false) << failure.dump();
  // The failed query must carry no "chunk" field, so no partial rows were sent before the failure.
  EXPECT_FALSE(failure.contains("chunk"));
  EXPECT_NE(failure.value("message", ""), "") << failure.dump();

  EXPECT_EQ(Rows(Call("Query", "ds", "after", {{"sql", "SELECT 1"}})), json::parse("[[1]]"));
  // Once a call has finished, its request id is no longer registered, so cancelling it finds
  // nothing.
  EXPECT_EQ(Call("CancelQuery", "ds", "after")[0]["message"],
            "Query not found or already finished");
}

// kGate cases must carry the dispatch's exact refusal text and code. kRefused cases only need
// success false. After every case the row count must still be 51, which shows nothing was written
// or dropped.
TEST_F(SqliteProcessTest, TwinRefusesWrites) {
  const json twin = Call("Connect", "ds-ro", "c-ro", {{"type", "sqlite"}, {"path", db}})[0];
  ASSERT_EQ(twin["success"], true) << twin.dump();

  enum Outcome {
    kGate,    // the dispatch's own refusal, before any engine
    kRefused, // refused further down
  };
  struct Case {
    const char *name;
    json data;
    Outcome want;
  };
  const Case cases[] = {
      {"delete", {{"sql", "DELETE FROM t"}}, kGate},
      {"guarded update", {{"sql", "UPDATE t SET v = 'x'"}, {"transactionMode", "guard"}}, kGate},
      {"statement list", {{"statements", {"SELECT 1"}}}, kGate},
      {"read-only flag cleared by the host", {{"sql", "DROP TABLE t"}, {"readOnly", false}}, kGate},
      {"two statements", {{"sql", "SELECT 1; DROP TABLE t"}}, kRefused},
      {"two statements, paged",
       {{"sql", "SELECT 1; DROP TABLE t"}, {"virtualPageSize", 50}},
       kRefused},
      {"wrapped-paging injection",
       {{"sql", "SELECT 1) x; DROP TABLE t; --"}, {"virtualPageSize", 50}},
       kRefused},
      {"wrapped-paging injection, native mode",
       {{"sql", "SELECT 1) x; DROP TABLE t; --"},
        {"virtualPageSize", 50},
        {"paginationMode", "native"}},
       kRefused},
      // The twin's authorizer judges a statement as it compiles, which an
      // EXPLAIN of it does too: a write is refused even when only described.
      {"explain of a write", {{"sql", "EXPLAIN DELETE FROM t"}}, kRefused},
      {"explain query plan of a write", {{"sql", "EXPLAIN QUERY PLAN DROP TABLE t"}}, kRefused},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Call("Query", "ds-ro", std::string("ro-") + c.name, c.data);
    switch (c.want) {
    case kGate:
      EXPECT_EQ(a[0]["message"], "Only read-only SELECT-type queries are allowed here.");
      EXPECT_EQ(a[0]["errorCode"], "ERROR_NOT_READ_ONLY");
      break;
    case kRefused:
      EXPECT_EQ(a[0]["success"], false) << a[0].dump();
      break;
    }
    EXPECT_EQ(RowCountOfT(), 51);
  }
  // QueryCount on the twin, given SQL shaped to break out of a wrapping query, must fail and leave
  // the table whole.
  const json count =
      Call("QueryCount", "ds-ro", "ro-count", {{"sql", "SELECT 1) x; DROP TABLE t; --"}})[0];
  EXPECT_EQ(count["success"], false) << count.dump();
  EXPECT_EQ(RowCountOfT(), 51);
  // Anything beyond the twin's actions is refused outright.
  EXPECT_EQ(Call("DeleteDataSource", "ds-ro", "del-ro")[0]["errorCode"], "ERROR_NOT_READ_ONLY");
  EXPECT_EQ(Rows(Call("Query", "ds-ro", "ro-ok", {{"sql", "SELECT count(*) FROM t"}})),
            json::parse("[[51]]"));
}

// A guarded update stays open as PENDING_COMMIT under the id "tx-" plus its request id, here
// "tx-g1". The first commit succeeds. The second finds no transaction and answers
// ERROR_TX_NOT_FOUND, and the committed value is then visible.
TEST_F(SqliteProcessTest, GuardedUpdateCommitsOnce) {
  const auto opened =
      Call("Query", "ds", "g1",
           {{"sql", "UPDATE t SET v = 'changed' WHERE id = 1"}, {"transactionMode", "guard"}});
  const json &meta = opened[0]["data"];
  EXPECT_EQ(meta["resultCode"], "OK_EXECUTION") << opened[0].dump();
  EXPECT_EQ(meta["successCode"], "PENDING_COMMIT");
  EXPECT_EQ(meta["transactionId"], "tx-g1");
  EXPECT_EQ(meta["statementType"], "dml");

  EXPECT_EQ(Call("CommitTransaction", "ds", "k1", {{"transactionId", "tx-g1"}})[0],
            json({{"requestId", "k1"}, {"success", true}, {"message", "Transaction committed"}}));
  EXPECT_EQ(Call("CommitTransaction", "ds", "k2", {{"transactionId", "tx-g1"}})[0],
            json({{"requestId", "k2"},
                  {"success", false},
                  {"message", "transaction not found: tx-g1"},
                  {"errorCode", "ERROR_TX_NOT_FOUND"}}));
  EXPECT_EQ(Rows(Call("Query", "ds", "v1", {{"sql", "SELECT v FROM t WHERE id = 1"}})),
            json::parse(R"([["changed"]])"));
}

// Quit must answer, exit with status 0, log the shutdown rollback, and leave row 2 with the value
// "v2" that SetUp gave it, not "pending".
TEST_F(SqliteProcessTest, QuitRollsBackOpenTransactions) {
  const auto opened =
      Call("Query", "ds", "g2",
           {{"sql", "UPDATE t SET v = 'pending' WHERE id = 2"}, {"transactionMode", "guard"}});
  ASSERT_EQ(opened[0]["data"]["transactionId"], "tx-g2") << opened[0].dump();

  EXPECT_EQ(Call("Quit", "ds", "bye")[0],
            json({{"requestId", "bye"}, {"success", true}, {"message", "Shutting down"}}));
  auto status = host->client().Wait(kTimeout);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);

  const std::string log = ReadFile(dir + "/logs/ds/dblog.log");
  EXPECT_NE(log.find("transaction rollback (shutdown)"), std::string::npos) << log;
  sqlite3 *raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, sqlite3_close);
  sqlite3_stmt *stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT v FROM t WHERE id = 2", -1, &stmt, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(stmt, sqlite3_finalize);
  ASSERT_EQ(sqlite3_step(st.get()), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 0)), "v2");
}

TEST_F(SqliteProcessTest, KeyValueActionsNeedAKeyValueSource) {
  struct Case {
    const char *action;
    std::string uuid;
    json data;
    std::string want;
  };
  // An unknown uuid answers "not connected". The connected SQLite uuid answers that it is not a
  // key/value store.
  const Case cases[] = {
      {"RedisScanKeys", "nobody", {{"db", 0}}, "not connected"},
      {"RedisScanKeys", "ds", {{"db", 0}}, "this data source is not a key/value store"},
      {"RedisKeyMeta", "ds", {{"keys", {"aw=="}}}, "this data source is not a key/value store"},
      {"RedisRunCommand",
       "ds",
       {{"argv", {"GET", "k"}}},
       "this data source is not a key/value store"},
      {"RedisStreamEntries", "nobody", {{"keyRaw", "aw=="}}, "not connected"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.action + (" on " + c.uuid));
    EXPECT_EQ(Call(c.action, c.uuid, "kv", c.data)[0],
              json({{"requestId", "kv"}, {"success", false}, {"message", c.want}}));
  }
}

TEST_F(SqliteProcessTest, DeleteDataSourceRemovesItsLog) {
  // A query runs first, so the source's log file exists before the delete. After the delete, the
  // whole dir/logs/ds folder must be gone and the source disconnected.
  ASSERT_EQ(RowCountOfT(), 51);
  ASSERT_TRUE(std::filesystem::exists(dir + "/logs/ds/dblog.log"));
  EXPECT_EQ(Call("DeleteDataSource", "ds", "d1")[0],
            json({{"requestId", "d1"}, {"success", true}, {"message", "Data source deleted"}}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/logs/ds"));
  EXPECT_EQ(Call("IsConnected", "ds", "i1")[0]["data"], false);
}

} // namespace
} // namespace vex
