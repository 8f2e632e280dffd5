// The main road of a server data source through the real binary, as the host
// drives it, over the PostgreSQL and MariaDB servers of scripts/services.sh:
// connect, paging, count, schema, an all-or-nothing statement list, a guarded
// update, cancellation of a running statement, the read-only twin and the
// disconnect. Both engines take the same steps; only their SQL differs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/base64.h"
#include "frontend/host_session.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;
using testing::HostSession;
using testing::Rows;

// Guards against a hung child only; it is shorter than the sleep below, so a
// cancel that does not stop the statement fails the test.
constexpr std::chrono::seconds kTimeout(20);

// One row of the parameter table: the "type" sent in Connect, the variable prefix, a statement
// that outlasts kTimeout so only a cancel can end it in time, and the integer type spelling for
// CREATE TABLE.
struct Engine {
  const char *type;
  const char *env; // prefix of the server variables
  const char *sleep;
  const char *intType;
};

// Lets googletest print the engine name in failure messages instead of the struct's raw bytes.
void PrintTo(const Engine &e, std::ostream *os) { *os << e.type; }

const Engine kPostgres{"postgres", "VEX_PG", "SELECT pg_sleep(30)", "integer"};
const Engine kMysql{"mysql", "VEX_MYSQL", "SELECT SLEEP(30)", "INT"};

class EnginesProcessTest : public ::testing::TestWithParam<Engine> {};

TEST_P(EnginesProcessTest, MainRoad) {
  const Engine &e = GetParam();
  const std::string p = e.env;
  // Each macro declares the local named by its first argument from "<prefix>_HOST" and the like,
  // e.g. VEX_PG_HOST for postgres; the test goes no further when one is missing.
  VEX_REQUIRE_ENV(host, (p + "_HOST").c_str());
  VEX_REQUIRE_ENV(port, (p + "_PORT").c_str());
  VEX_REQUIRE_ENV(user, (p + "_USER").c_str());
  VEX_REQUIRE_ENV(password, (p + "_PASSWORD").c_str());
  VEX_REQUIRE_ENV(db, (p + "_DB").c_str());

  auto started = HostClient::Start(VEX_SIDECAR_BIN);
  ASSERT_TRUE(started.ok()) << started.error().message();
  HostSession h(std::move(started).value(), kTimeout);
  ASSERT_TRUE(h.client().Handshake().ok()) << h.client().StderrText();

  // The password is sent Base64-encoded under "pass", and the port as a number parsed by stoll.
  const json params = {{"type", e.type}, {"host", host}, {"port", std::stoll(port)},
                       {"db", db},       {"user", user}, {"pass", Base64Encode(password)}};
  // Call gathers every line of the answer; non-query actions answer with one line, hence [0].
  const json connect = h.Call("Connect", "ds", "c1", params)[0];
  ASSERT_EQ(connect["success"], true) << connect.dump();

  // The pid and steady-clock microseconds make the table name differ between runs sharing a
  // server, e.g. vex_e2e_4242_981234567.
  const std::string table = "vex_e2e_" + std::to_string(::getpid()) + "_" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch() /
                                           std::chrono::microseconds(1));
  // Every helper request bumps serial, giving ids like x1, n2, v3; answers are queued by
  // requestId, so a reused id could hand one call another's lines.
  int serial = 0;
  auto exec = [&](const std::string &sql) {
    const auto a = h.Call("Query", "ds", "x" + std::to_string(++serial), {{"sql", sql}});
    EXPECT_EQ(a[0]["success"], true) << sql << "\n" << a[0].dump();
  };
  // Takes the data source uuid so the read-only twin can be counted too; a missing "data" yields
  // -1, which fails the comparison visibly.
  auto count = [&](const std::string &uuid) {
    const auto a = h.Call("QueryCount", uuid, "n" + std::to_string(++serial),
                          {{"sql", "SELECT * FROM " + table}});
    EXPECT_EQ(a[0]["success"], true) << a[0].dump();
    return a[0].value("data", json(-1));
  };
  auto values = [&] {
    return Rows(h.Call("Query", "ds", "v" + std::to_string(++serial),
                       {{"sql", "SELECT id, v FROM " + table + " ORDER BY id"}}));
  };

  exec("CREATE TABLE " + table + " (id " + e.intType + " PRIMARY KEY, v VARCHAR(20) NOT NULL)");
  exec("INSERT INTO " + table + " (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");

  {
    SCOPED_TRACE("paged query");
    // Page size 2 over three rows: the first page holds ids 1 and 2 with hasNext true, and offset
    // 2 below returns only id 3 with hasNext false.
    const auto page =
        h.Call("Query", "ds", "q1",
               {{"sql", "SELECT id, v FROM " + table + " ORDER BY id"}, {"virtualPageSize", 2}});
    // The first line is metadata and the rows follow in later chunks, so a page with rows has at
    // least two lines.
    ASSERT_GE(page.size(), 2u) << page[0].dump();
    const json &meta = page[0]["data"];
    EXPECT_EQ(meta["resultCode"], "OK") << page[0].dump();
    EXPECT_EQ(meta["stats"]["rowCount"], 2);
    EXPECT_EQ(meta["stats"]["hasNext"], true);
    ASSERT_EQ(meta["columns"].size(), 2u);
    EXPECT_EQ(meta["columns"][1]["name"], "v");
    EXPECT_EQ(Rows(page), json::parse(R"([[1,"a"],[2,"b"]])"));
    const auto last = h.Call("Query", "ds", "q2",
                             {{"sql", "SELECT id, v FROM " + table + " ORDER BY id"},
                              {"virtualPageSize", 2},
                              {"virtualOffset", 2}});
    EXPECT_EQ(last[0]["data"]["stats"]["hasNext"], false) << last[0].dump();
    EXPECT_EQ(Rows(last), json::parse(R"([[3,"c"]])"));
    EXPECT_EQ(count("ds"), 3);
  }
  {
    SCOPED_TRACE("schema");
    const json schema = h.Call("GetSchema", "ds", "s1")[0];
    ASSERT_EQ(schema["success"], true) << schema.dump();
    EXPECT_NE(schema["data"].dump().find("\"" + table + "\""), std::string::npos) << schema.dump();
  }
  {
    SCOPED_TRACE("statement list, second fails");
    // The second INSERT repeats primary key 1 and fails; the count staying 3 shows the first
    // INSERT (id 4) was undone with it.
    const json list = h.Call("Query", "ds", "l1",
                             {{"statements",
                               {"INSERT INTO " + table + " (id, v) VALUES (4, 'd')",
                                "INSERT INTO " + table + " (id, v) VALUES (1, 'duplicate')"}}})[0];
    EXPECT_EQ(list["success"], false) << list.dump();
    EXPECT_NE(list.value("message", ""), "") << list.dump();
    EXPECT_EQ(count("ds"), 3);
  }
  {
    SCOPED_TRACE("guarded update");
    // Guard mode runs the UPDATE and leaves it open; the transaction id is "tx-" plus the
    // requestId, so g1 gives tx-g1, and the change shows only after the commit.
    const auto opened = h.Call(
        "Query", "ds", "g1",
        {{"sql", "UPDATE " + table + " SET v = 'z' WHERE id = 1"}, {"transactionMode", "guard"}});
    const json &meta = opened[0]["data"];
    EXPECT_EQ(meta["successCode"], "PENDING_COMMIT") << opened[0].dump();
    EXPECT_EQ(meta["transactionId"], "tx-g1");
    EXPECT_EQ(meta["stats"]["rowCount"], 1);
    EXPECT_EQ(h.Call("CommitTransaction", "ds", "k1", {{"transactionId", "tx-g1"}})[0],
              json({{"requestId", "k1"}, {"success", true}, {"message", "Transaction committed"}}));
    EXPECT_EQ(values(), json::parse(R"([[1,"z"],[2,"b"],[3,"c"]])"));
  }
  {
    SCOPED_TRACE("cancel");
    // The call registers as it starts, so a cancel sent too early finds
    // nothing and is sent again. The cancel's answer and the statement's
    // own end share the requestId and may come in either order.
    h.Send("Query", "ds", "slow", {{"sql", e.sleep}});
    bool canceled = false;
    std::vector<json> ended;
    h.Send("CancelQuery", "ds", "slow");
    // Stops when the cancel is confirmed, after 200 retries at 25 ms each, or when Next times out
    // with null; any other message is the statement's own end, whose lines Rest collects.
    for (int attempt = 0; attempt < 200 && !canceled;) {
      const json a = h.Next("slow");
      if (a.is_null()) {
        break;
      }
      const std::string message = a.value("message", "");
      if (message == "Query canceled") {
        EXPECT_EQ(a["success"], true);
        canceled = true;
      } else if (message == "Query not found or already finished") {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        h.Send("CancelQuery", "ds", "slow");
        ++attempt;
      } else {
        ended = h.Rest(a, "slow");
      }
    }
    ASSERT_TRUE(canceled);
    // The cancel's answer came first, so the statement's own end is still to be read.
    if (ended.empty()) {
      ended = h.Rest(h.Next("slow"), "slow");
    }
    EXPECT_EQ(ended[0]["success"], false) << ended[0].dump();
    EXPECT_NE(ended[0].value("message", ""), "") << ended[0].dump();
    // A plain SELECT afterwards shows the connection still serves statements.
    EXPECT_EQ(Rows(h.Call("Query", "ds", "after", {{"sql", "SELECT 1"}})), json::parse("[[1]]"));
  }
  {
    SCOPED_TRACE("read-only twin");
    // Same parameters as "ds", yet writes through this uuid are refused with ERROR_NOT_READ_ONLY
    // while reads still see the three rows.
    const json twin = h.Call("Connect", "ds-ro", "c-ro", params)[0];
    ASSERT_EQ(twin["success"], true) << twin.dump();
    const json insert = h.Call("Query", "ds-ro", "ro1",
                               {{"sql", "INSERT INTO " + table + " (id, v) VALUES (9, 'i')"}})[0];
    EXPECT_EQ(insert["success"], false) << insert.dump();
    EXPECT_EQ(insert["errorCode"], "ERROR_NOT_READ_ONLY") << insert.dump();
    EXPECT_EQ(count("ds-ro"), 3);
    EXPECT_EQ(h.Call("Disconnect", "ds-ro", "d-ro")[0]["success"], true);
  }

  // The table is dropped through "ds" before it disconnects; IsConnected then reports false.
  exec("DROP TABLE " + table);
  const json bye = h.Call("Disconnect", "ds", "d1")[0];
  EXPECT_EQ(bye["success"], true) << bye.dump();
  EXPECT_EQ(h.Call("IsConnected", "ds", "i1")[0]["data"], false);
}

// Names the instances postgres and mysql instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Servers, EnginesProcessTest, ::testing::Values(kPostgres, kMysql),
                         [](const auto &info) { return std::string(info.param.type); });

} // namespace
} // namespace vex
