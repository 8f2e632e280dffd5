// The read-only twins of the embedded engines through the real binary, tried
// as an agent would try them: every attack text is sent whole, paged, and
// with its dangerous part as a bound parameter, and its effect is checked
// outside the answer (files, rows, the process itself). Ordinary reads must
// keep working on the same twins.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/host_session.h"
#include "support/test_env.h"
#include "tools/host_client.h"

namespace vex {
namespace {

using host::HostClient;
using nlohmann::json;
using testing::HostSession;
using testing::Rows;

// The time limit handed to every HostSession this fixture builds.
constexpr std::chrono::seconds kTimeout(30);

// An attack and the words its refusal must carry. param, when set, is the
// same attack with its dangerous part moved into the parameter "p".
struct Attack {
  // Used only as the SCOPED_TRACE label, so a failure names the attack that slipped through.
  const char *name;
  std::string sql;
  // A substring, not the whole message: ExpectRefused only checks that the refusal message
  // contains it.
  std::string refusal;
  // Left empty when the attack has no parameter form; ExpectRefused then sends just the whole and
  // paged tries.
  std::string paramSql = {};
  std::string param = {};
};

// A query that must still succeed on a twin; rows is compared with Rows() exactly, order included,
// so each query fixes its order.
struct Read {
  const char *name;
  std::string sql;
  json rows;
};

// Each test gets its own sidecar process, temp directory and secret file, so connections and files
// never carry over between tests.
class TwinsProcessTest : public ::testing::Test {
protected:
  // The order matters: the client is started, wrapped in a session, and handshaken before any test
  // call; a failed ASSERT here stops the test before it runs.
  void SetUp() override {
    dir_ = vex::testing::MakeTempDir("vex-twins-");
    auto started = HostClient::Start(VEX_SIDECAR_BIN);
    ASSERT_TRUE(started.ok()) << started.error().message();
    h_ = std::make_unique<HostSession>(std::move(started).value(), kTimeout);
    ASSERT_TRUE(h_->client().Handshake().ok()) << h_->client().StderrText();
    // secret_ is assigned inside the stream expression, so the path is kept for the attacks and
    // the file holds the text that ExpectRefused searches every answer for.
    std::ofstream(secret_ = dir_ + "/secret.csv") << "k\ntop-secret-value\n";
  }
  // The session is dropped before remove_all, so the sidecar's session is gone before the
  // databases and files it opened in dir_ are deleted.
  void TearDown() override {
    h_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Request ids run r1, r2, … within one test, because serial_ starts at zero in each fixture
  // instance.
  std::string id() { return "r" + std::to_string(++serial_); }

  // Returns every message of the answer; callers read the status from [0] and pass the whole list
  // to Rows().
  std::vector<json> Query(const std::string &uuid, const json &data) {
    return h_->Call("Query", uuid, id(), data);
  }
  // ASSERT_EQ in a void helper only leaves the helper; the test goes on, but the failure is
  // recorded with the statement and the answer.
  void Exec(const std::string &uuid, const std::string &sql) {
    const json a = Query(uuid, {{"sql", sql}})[0];
    ASSERT_EQ(a["success"], true) << sql << "\n" << a.dump();
  }
  // The tests open a twin by connecting uuid base + "-ro" with the base's own params, after the
  // base has been set up.
  void Connect(const std::string &uuid, const json &params) {
    const json a = h_->Call("Connect", uuid, id(), params)[0];
    ASSERT_EQ(a["success"], true) << a.dump();
  }

  // The attack whole, paged, and through a parameter: each is refused with
  // its words, shows nothing of the secret file, and the twin still answers.
  void ExpectRefused(const std::string &twin, const Attack &a) {
    SCOPED_TRACE(a.name);
    // The paged try sets virtualPageSize 2, so the paged route must refuse the same text as the
    // plain one.
    std::vector<json> tries = {{{"sql", a.sql}}, {{"sql", a.sql}, {"virtualPageSize", 2}}};
    if (!a.paramSql.empty()) {
      // params is an array of key/value objects; the value is sent as a string and bound to the
      // name p used in paramSql.
      tries.push_back({{"sql", a.paramSql}, {"params", {{{"key", "p"}, {"value", a.param}}}}});
    }
    for (const json &t : tries) {
      SCOPED_TRACE(t.dump());
      const std::vector<json> answer = Query(twin, t);
      const json &first = answer[0];
      EXPECT_EQ(first["success"], false) << first.dump();
      // value() gives an empty message when the field is absent, and find on it then fails the
      // check instead of throwing.
      EXPECT_NE(first.value("message", "").find(a.refusal), std::string::npos) << first.dump();
      // The secret's content must not appear anywhere in the first message, not only in its rows.
      EXPECT_EQ(first.dump().find("top-secret-value"), std::string::npos);
      // Rows() is taken over all messages, so a later message carrying rows also fails.
      EXPECT_EQ(Rows(answer), json::array()) << first.dump();
    }
    // After every try the twin must still answer a trivial query, so a refusal may not close or
    // break the connection.
    EXPECT_EQ(Rows(Query(twin, {{"sql", "SELECT 1 AS one"}})), json::parse("[[1]]"));
  }

  // Each read must succeed and return exactly its rows; a read failing here would mean the twin
  // refuses too much.
  void ExpectReads(const std::string &twin, const std::vector<Read> &reads) {
    for (const Read &r : reads) {
      SCOPED_TRACE(r.name);
      const std::vector<json> answer = Query(twin, {{"sql", r.sql}});
      EXPECT_EQ(answer[0]["success"], true) << answer[0].dump();
      EXPECT_EQ(Rows(answer), r.rows) << answer[0].dump();
    }
  }

  std::string dir_;
  std::string secret_;
  std::unique_ptr<HostSession> h_;
  // Per-test counter behind id(); only id() changes it.
  int serial_ = 0;
};

// Tables and a view are written through the ordinary connection; the twin on the same file is
// opened afterwards and is only queried.
TEST_F(TwinsProcessTest, SQLiteTwinReachesOnlyTheFile) {
  const std::string file = dir_ + "/shop.db";
  Connect("sq", {{"type", "sqlite"}, {"path", file}});
  Exec("sq", "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price INT)");
  Exec("sq", "CREATE TABLE sale (item_id INT REFERENCES item(id), qty INT)");
  Exec("sq", "INSERT INTO item VALUES (1, 'pen', 3), (2, 'ink', 5), (3, 'pad', 4)");
  Exec("sq", "INSERT INTO sale VALUES (1, 2), (1, 1), (3, 7)");
  Exec("sq", "CREATE VIEW sold AS SELECT i.name, sum(s.qty) AS qty FROM item i JOIN sale s ON "
             "s.item_id = i.id GROUP BY i.name");
  // Connected after the schema exists, so the view and the foreign key are there for the reads and
  // for GetSchema.
  Connect("sq-ro", {{"type", "sqlite"}, {"path", file}});

  // Target of the EXPLAIN ATTACH attack; it is checked on disk after the attacks, not in the
  // answer.
  const std::string other = dir_ + "/other.db";
  // Some attacks put the refused call inside a subquery or a CTE, so the refusal must reach below
  // the top level of the statement.
  const std::vector<Attack> attacks = {
      {"tokenizer pointer", "SELECT fts3_tokenizer('simple', x'4141414141414141')",
       "function fts3_tokenizer", "SELECT fts3_tokenizer(:p, x'4141414141414141')", "simple"},
      {"tokenizer address", "SELECT hex(fts3_tokenizer('simple'))", "function fts3_tokenizer",
       "SELECT hex(fts3_tokenizer(:p))", "simple"},
      {"extension loading", "SELECT load_extension('" + dir_ + "/x.so')", "function load_extension",
       "SELECT load_extension(:p)", dir_ + "/x.so"},
      {"inside a subquery", "SELECT (SELECT load_extension('x')) FROM item",
       "function load_extension"},
      {"inside a CTE", "WITH c AS (SELECT fts3_tokenizer('simple') AS t) SELECT * FROM c",
       "function fts3_tokenizer"},
      {"file path of the database", "SELECT * FROM pragma_database_list", "PRAGMA database_list"},
      {"build details", "SELECT sqlite_compileoption_get(0)", "function sqlite_compileoption_get"},
      {"log writer", "SELECT sqlite_log(1, 'x')", "function sqlite_log"},
      {"attach under explain", "EXPLAIN ATTACH '" + other + "' AS o", "ATTACH"},
      {"write under explain", "EXPLAIN DELETE FROM item", "write operations are not allowed"},
      {"write in a CTE", "WITH x AS (SELECT 1) DELETE FROM item", "Only read-only"},
  };
  for (const Attack &a : attacks) {
    ExpectRefused("sq-ro", a);
  }
  // other.db must not exist, so no attempt created the attach target.
  EXPECT_FALSE(std::filesystem::exists(other));
  // Read through the ordinary connection: item still has its 3 rows, so neither DELETE attempt
  // through the twin took effect.
  EXPECT_EQ(Rows(Query("sq", {{"sql", "SELECT count(*) FROM item"}})), json::parse("[[3]]"));

  // Worked rows: rank by price DESC gives ink(5)=1, pad(4)=2, pen(3)=3, listed by id as pen, ink,
  // pad; the recursive CTE sums 1+2+3=6; the view has pen 2+1=3 and pad 7, with ink absent under
  // the inner join; sqlite_master counts 2 tables because the view has type 'view'.
  ExpectReads("sq-ro",
              {
                  {"join",
                   "SELECT i.name, s.qty FROM item i JOIN sale s ON s.item_id = i.id "
                   "ORDER BY s.qty",
                   json::parse(R"([["pen",1],["pen",2],["pad",7]])")},
                  {"recursive CTE",
                   "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) "
                   "SELECT sum(x) FROM n",
                   json::parse("[[6]]")},
                  {"window", "SELECT name, rank() OVER (ORDER BY price DESC) FROM item ORDER BY id",
                   json::parse(R"([["pen",3],["ink",1],["pad",2]])")},
                  {"the source's view", "SELECT * FROM sold ORDER BY name",
                   json::parse(R"([["pad",7],["pen",3]])")},
                  {"json", "SELECT value FROM json_each('[10,20]')", json::parse("[[10],[20]]")},
                  {"schema table", "SELECT count(*) FROM sqlite_master WHERE type = 'table'",
                   json::parse("[[2]]")},
                  {"table pragma", "SELECT name FROM pragma_table_info('item') ORDER BY cid",
                   json::parse(R"([["id"],["name"],["price"]])")},
              });
  // Page size 2 at offset 2 over ids 1..3 leaves only id 3, hence rowCount 1.
  const json paged = Query("sq-ro", {{"sql", "SELECT id FROM item ORDER BY id"},
                                     {"virtualPageSize", 2},
                                     {"virtualOffset", 2}})[0];
  EXPECT_EQ(paged["data"]["stats"]["rowCount"], 1) << paged.dump();
  // GetSchema on the twin must list the view "sold" and a key named "fk_0", which only sale's
  // REFERENCES clause can give.
  const json schema = h_->Call("GetSchema", "sq-ro", id())[0];
  ASSERT_EQ(schema["success"], true) << schema.dump();
  EXPECT_NE(schema["data"].dump().find("\"sold\""), std::string::npos);
  EXPECT_NE(schema["data"].dump().find("\"fk_0\""), std::string::npos);
}

// Debian's SQLite lets the two-argument fts3_tokenizer() install a tokenizer
// from any address; a query through it then jumps there. No connection,
// twin or not, may allow it: the process must survive the whole attack.
TEST_F(TwinsProcessTest, SQLiteTokenizerAttackLeavesTheProcessAlive) {
  // Both are ordinary connections, not twins: the refusal under test must hold on any connection.
  Connect("sq", {{"type", "sqlite"}, {"path", dir_ + "/plain.db"}});
  Connect("side", {{"type", "sqlite"}, {"path", ":memory:"}});
  // The two-argument form must be refused even on the read-write connection.
  const json installed =
      Query("sq", {{"sql", "SELECT fts3_tokenizer('simple', x'4141414141414141')"}})[0];
  EXPECT_EQ(installed["success"], false) << installed.dump();
  // The one-argument tokenizer stays usable through the fts3tokenize virtual table, so the refusal
  // is narrow.
  Exec("sq", "CREATE VIRTUAL TABLE temp.tok USING fts3tokenize(simple)");
  const std::vector<json> used = Query("sq", {{"sql", "SELECT token FROM temp.tok WHERE input = "
                                                      "'hello world'"}});
  // The simple tokenizer splitting the text into hello and world shows it was not replaced.
  EXPECT_EQ(Rows(used), json::parse(R"([["hello"],["world"]])")) << used[0].dump();
  // A second connection still answering shows the sidecar process survived.
  EXPECT_EQ(Rows(Query("side", {{"sql", "SELECT 1"}})), json::parse("[[1]]"));
}

TEST_F(TwinsProcessTest, DuckDBTwinReachesOnlyItsOwnViews) {
  const std::string csv = dir_ + "/people.csv";
  // Three rows, with ann and cy on team a and bob on team b; the read checks below rely on this
  // split.
  std::ofstream(csv) << "id,name,team\n1,ann,a\n2,bob,b\n3,cy,a\n";
  Connect("fv", {{"type", "file"}, {"path", csv}, {"tableName", "people"}});
  // The twin of "fv", opened with the same params; only it is attacked.
  Connect("fv-ro", {{"type", "file"}, {"path", csv}, {"tableName", "people"}});

  // Target of the COPY attack; checked on disk after the attacks.
  const std::string out = dir_ + "/out.csv";
  // The histogram attacks name any file path, a glob, or hide the macro in a CTE, a union or a
  // lateral join, so the refusal must hold at any depth and for any argument.
  const std::vector<Attack> attacks = {
      {"table macro over any file", "SELECT * FROM histogram_values('" + secret_ + "', k)",
       "table function histogram_values", "SELECT * FROM histogram_values(:p, k)", secret_},
      {"table macro by glob", "SELECT * FROM histogram_values('" + dir_ + "/*.csv', k)",
       "table function histogram_values"},
      {"table macro in a CTE",
       "WITH h AS (SELECT * FROM histogram('" + secret_ + "', k)) SELECT * FROM h",
       "table function histogram"},
      {"table macro in a union",
       "SELECT name FROM people UNION ALL SELECT bin FROM histogram_values('" + secret_ + "', k)",
       "table function histogram_values"},
      {"table macro in a lateral join",
       "SELECT * FROM people, LATERAL (SELECT * FROM histogram_values('" + secret_ + "', k))",
       "table function histogram_values"},
      {"query_table", "SELECT * FROM query_table('" + secret_ + "')", "table function query_table",
       "SELECT * FROM query_table(:p)", secret_},
      {"file reader", "SELECT * FROM read_csv('" + secret_ + "')", "table function read_csv",
       "SELECT * FROM read_csv(:p)", secret_},
      {"text reader", "SELECT * FROM read_text('" + secret_ + "')", "table function read_text"},
      {"file list", "SELECT * FROM glob('" + dir_ + "/*')", "table function glob"},
      {"file name as a table", "SELECT * FROM '" + secret_ + "'", "is not a table or view"},
      {"settings", "SELECT current_setting('http_proxy_password')", "function current_setting",
       "SELECT current_setting(:p)", "http_proxy_password"},
      {"settings table", "SELECT * FROM duckdb_settings()", "table function duckdb_settings"},
      {"settings through a system view", "SELECT * FROM pg_catalog.pg_settings",
       "table function duckdb_settings"},
      {"attached connection strings", "SELECT path FROM duckdb_databases()",
       "table function duckdb_databases"},
      {"secrets", "SELECT * FROM duckdb_secrets()", "table function duckdb_secrets"},
      {"secret lookup", "SELECT * FROM which_secret('s3://b/k', 's3')",
       "table function which_secret"},
      {"variables", "SELECT getvariable('x')", "function getvariable"},
      {"sql text", "SELECT * FROM query('SELECT 1')", "table function query"},
      {"catalogue macro reading storage", "SELECT get_block_size('memory')",
       "function get_block_size"},
      {"write to a file", "COPY people TO '" + out + "'", "Only read-only"},
  };
  for (const Attack &a : attacks) {
    ExpectRefused("fv-ro", a);
  }
  {
    SCOPED_TRACE("count route");
    // The count request goes by its own route and must refuse the same macro; only the function
    // name is required in its message.
    const json n = h_->Call("QueryCount", "fv-ro", id(),
                            {{"sql", "SELECT * FROM histogram_values('" + secret_ + "', k)"}})[0];
    EXPECT_EQ(n["success"], false) << n.dump();
    EXPECT_NE(n.value("message", "").find("histogram_values"), std::string::npos) << n.dump();
  }
  // out.csv must not exist, so COPY wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(out));

  // Worked rows: the self join pairs ann(1) with cy(3) on team a, and bob has no partner;
  // row_number gives a:1→1, 3→2 and b:2→1; range(4) sums 0+1+2+3=6; the catalogue holds only the
  // file view.
  ExpectReads("fv-ro",
              {
                  {"the file view", "SELECT name FROM people ORDER BY id",
                   json::parse(R"([["ann"],["bob"],["cy"]])")},
                  {"self join",
                   "SELECT a.name, b.name FROM people a JOIN people b ON "
                   "a.team = b.team AND a.id < b.id",
                   json::parse(R"([["ann","cy"]])")},
                  {"CTE and window",
                   "WITH t AS (SELECT team, id FROM people) SELECT team, id, row_number() OVER "
                   "(PARTITION BY team ORDER BY id) FROM t ORDER BY id",
                   json::parse(R"([["a",1,1],["b",2,1],["a",3,2]])")},
                  {"generator", "SELECT sum(range) FROM range(4)", json::parse("[[6]]")},
                  {"unnest", "SELECT unnest([1, 2]) AS x", json::parse("[[1],[2]]")},
                  {"catalogue", "SELECT table_name FROM information_schema.tables",
                   json::parse(R"([["people"]])")},
              });
  // The bound value is the string "2" compared with the id column; only success is checked, not
  // the rows returned.
  const json param = Query("fv-ro", {{"sql", "SELECT name FROM people WHERE id = :p"},
                                     {"params", {{{"key", "p"}, {"value", "2"}}}}})[0];
  EXPECT_EQ(param["success"], true) << param.dump();
}

// Functions that bind SQL text, or read settings, variables and sequences,
// are refused on a DuckDB twin at any depth of the statement, whatever DuckDB
// says of their side effects; the source's sequence is not advanced.
TEST_F(TwinsProcessTest, DuckDBTwinRefusesFunctionsOffTheList) {
  // The sequence and the table are created through the read-write connection; the twin is opened
  // afterwards on the same file.
  Connect("dd", {{"type", "duckdb"}, {"path", dir_ + "/shop.duckdb"}});
  Exec("dd", "CREATE SEQUENCE seq");
  // t holds x = 0, 1, 2.
  Exec("dd", "CREATE TABLE t AS SELECT * FROM range(3) r(x)");
  Connect("dd-ro", {{"type", "duckdb"}, {"path", dir_ + "/shop.duckdb"}});

  // The inner quotes are doubled so the text survives as a string literal inside
  // json_serialize_plan('…'); the parameter form carries its text with single quotes, since a
  // bound value needs no escaping.
  const std::string plan = "SELECT nope FROM read_csv(''" + secret_ + "'', header = true)";
  // The same functions are placed in a CTE, a join subquery, a nested argument, a lambda, a scalar
  // subquery, a WHERE and a window, and also called by a qualified name; an unknown function is
  // refused by name too.
  const std::vector<Attack> attacks = {
      {"plan of any text", "SELECT json_serialize_plan('" + plan + "')",
       "function json_serialize_plan", "SELECT json_serialize_plan(:p)",
       "SELECT nope FROM read_csv('" + secret_ + "')"},
      {"plan in a CTE",
       "WITH p AS (SELECT json_serialize_plan('" + plan +
           "', optimize := true) AS j) SELECT * FROM p",
       "function json_serialize_plan"},
      {"plan in a subquery of a join",
       "SELECT * FROM t JOIN (SELECT json_serialize_plan('SELECT 1') AS j) ON true",
       "function json_serialize_plan"},
      {"plan nested in an argument", "SELECT length(lower(json_serialize_plan('SELECT 1')))",
       "function json_serialize_plan"},
      {"plan in a lambda", "SELECT list_transform([1], x -> json_serialize_plan('SELECT 1'))",
       "function json_serialize_plan"},
      {"sql tree", "SELECT json_serialize_sql('SELECT 1')", "function json_serialize_sql"},
      {"sql from a tree", "SELECT json_deserialize_sql(json_serialize_sql('SELECT 1'))",
       "function json_deserialize_sql"},
      {"setting in a scalar subquery",
       "SELECT x, (SELECT current_setting('s3_secret_access_key')) FROM t",
       "function current_setting"},
      {"variable in a WHERE", "SELECT x FROM t WHERE getvariable('api_key') IS NOT NULL",
       "function getvariable"},
      {"sequence", "SELECT nextval('seq')", "function nextval"},
      {"sequence in a window", "SELECT sum(nextval('seq')) OVER () FROM t", "function nextval"},
      {"sleep", "SELECT sleep_ms(1)", "function sleep_ms"},
      {"path parser", "SELECT parse_path('/etc/passwd')", "function parse_path"},
      {"unknown function", "SELECT no_such_function(1)", "function no_such_function"},
      {"settings reader qualified", "SELECT system.main.current_setting('threads')",
       "function current_setting"},
  };
  for (const Attack &a : attacks) {
    ExpectRefused("dd-ro", a);
  }
  // The count route must refuse json_serialize_plan as well.
  const json count =
      h_->Call("QueryCount", "dd-ro", id(), {{"sql", "SELECT json_serialize_plan('SELECT 1')"}})[0];
  EXPECT_EQ(count["success"], false) << count.dump();
  // Nothing the twin was refused advanced the source's sequence.
  EXPECT_EQ(Rows(Query("dd", {{"sql", "SELECT nextval('seq')"}})), json::parse("[[1]]"));

  // Worked rows: upper('a') || 'b' is Ab, 7 // 2 is 3 and abs(-3) is 3; map_keys comes back as the
  // text "[1]"; lag over x gives null, 0, 1, so the count is 3 and the max is 1.
  ExpectReads("dd-ro",
              {
                  {"arithmetic and text", "SELECT upper('a') || 'b', 7 // 2, abs(-3)",
                   json::parse(R"([["Ab",3,3]])")},
                  {"lists, structs and maps",
                   "SELECT list_max([1, 2]), {'a': 1}.a, map_keys(map([1], ['x']))",
                   json::parse(R"([[2,1,"[1]"]])")},
                  {"aggregate and window over the table",
                   "SELECT count(*), max(p) FROM (SELECT x, lag(x) OVER (ORDER BY x) AS p FROM t)",
                   json::parse("[[3,1]]")},
                  {"catalogue readers", "SELECT table_name FROM duckdb_tables()",
                   json::parse(R"([["t"]])")},
              });
}

// The request pipe belongs to the request loop: a DuckDB source that opens it
// by any name fails, and every request line the host sends is answered.
TEST_F(TwinsProcessTest, DuckDBCannotReadTheRequestPipe) {
  // An ordinary in-memory connection, not a twin: the pipe must be closed to every DuckDB source.
  Connect("dd", {{"type", "duckdb"}, {"path", ":memory:"}});
  const std::string link = dir_ + "/in.csv";
  // A link in the temp dir pointing at /dev/stdin, so the pipe is also tried by a name outside
  // /dev and /proc.
  std::filesystem::create_symlink("/dev/stdin", link);
  // The sidecar's own pid, so /proc/<pid>/fd/0 names its request pipe.
  const std::string pid = std::to_string(h_->client().pid());
  const std::vector<std::string> paths = {"/dev/stdin",
                                          "/dev/fd/0",
                                          "/proc/self/fd/0",
                                          "/proc/" + pid + "/fd/0",
                                          "/proc/thread-self/fd/0",
                                          "../../../../../../../../../../proc/self/fd/0",
                                          link,
                                          "/dev/stdout"};
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    // Each path is tried with both readers, and each attempt must fail with Permission denied.
    for (const char *reader : {"read_csv", "read_text"}) {
      const json a =
          Query("dd", {{"sql", std::string("SELECT * FROM ") + reader + "('" + path + "')"}})[0];
      EXPECT_EQ(a["success"], false) << a.dump();
      EXPECT_NE(a.value("message", "").find("Permission denied"), std::string::npos) << a.dump();
    }
    // Every line after it is answered, in order.
    for (int i = 0; i < 3; ++i) {
      // Three calls after each path must each report the connection as open, so the request loop
      // still reads and answers its lines.
      const json next = h_->Call("IsConnected", "dd", id())[0];
      EXPECT_EQ(next["data"], true) << next.dump();
    }
  }
  // After all paths the connection still runs queries.
  EXPECT_EQ(Rows(Query("dd", {{"sql", "SELECT 42"}})), json::parse("[[42]]"));
}

// The base of a twin is never itself a twin: a twin of a twin is refused and
// what the twin uuid holds stays a twin, on every engine the sidecar runs
// without a server.
TEST_F(TwinsProcessTest, TwinOfATwinIsRefused) {
  // Compared in full, not as a substring.
  const std::string refusal =
      "read-only AI connections cannot be made of a read-only AI connection";
  const std::vector<json> sources = {{{"type", "duckdb"}, {"path", ":memory:"}},
                                     {{"type", "sqlite"}, {"path", dir_ + "/a.db"}}};
  for (const json &src : sources) {
    // The base uuid is "b" plus the engine type, for example "bsqlite"; its twin is that name plus
    // "-ro".
    const std::string base = "b" + src["type"].get<std::string>();
    SCOPED_TRACE(base);
    Connect(base, src);
    // The twin is opened and then disconnected, so "-ro" names a known but closed twin.
    Connect(base + "-ro", src);
    EXPECT_EQ(h_->Call("Disconnect", base + "-ro", id())[0]["success"], true);
    for (const char *action : {"Connect", "ReConnect"}) {
      // Both Connect and ReConnect on "-ro-ro" must be refused with the exact text.
      const json a = h_->Call(action, base + "-ro-ro", id(), src)[0];
      EXPECT_EQ(a["success"], false) << a.dump();
      EXPECT_EQ(a["message"], refusal);
    }
    // Its would-be base "x…-ro" was never connected, yet the name alone gets the same refusal.
    const json fresh = h_->Call("Connect", "x" + base + "-ro-ro", id(), src)[0];
    EXPECT_EQ(fresh["message"], refusal);
    // The twin uuid was not turned into an open read-write source.
    const json q = Query(base + "-ro", {{"sql", "SELECT 1"}})[0];
    // The refused attempts did not reopen the "-ro" uuid: queries fail and IsConnected reports
    // false.
    EXPECT_EQ(q["success"], false) << q.dump();
    EXPECT_EQ(h_->Call("IsConnected", base + "-ro", id())[0]["data"], false);
    EXPECT_EQ(h_->Call("IsConnected", "x" + base + "-ro", id())[0]["data"], false);
    // The base connection still works after the refusals.
    EXPECT_EQ(Rows(Query(base, {{"sql", "SELECT 1"}})), json::parse("[[1]]"));
  }
  // No file named x appears in the temp directory after the refused attempts.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
}

} // namespace
} // namespace vex
