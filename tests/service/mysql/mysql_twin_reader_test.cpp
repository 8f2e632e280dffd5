/*
 * Tests the reader that decides whether a read-only twin connection may run a SQL text.
 * mysqlTwinRefusal takes the text and a MySQLTwinScope (the twin's database, the session's reading
 * of quotes and backslashes, the databases the login sees and the database's stored functions). It
 * returns either nothing or a refusal message. Shop builds the scope most tests use, and
 * ExpectCases checks each case against it. mysqlReadingOf builds the same reading from an sql_mode
 * string, and the last test runs random texts on a live server to check that mysqlLex finds code
 * exactly where the server does.
 */
#include "backend/service/mysql/mysql_twin_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "backend/platform/sql/sql_pool.h"
#include "backend/service/mysql/mysql_driver.h"
#include "support/test_env.h"

namespace vex {
namespace {

// The text is a std::string rather than a C string so that a case can carry an embedded NUL byte,
// as the "a NUL byte" case does.
struct Case {
  std::string sql;
  const char *refused; // a part of the refusal; nullptr: the text passes
};

// The twin of database "shop"; the login also sees "otherapp" and the
// system schemas, and "shop" has the stored functions "price_of" and "sleep"
// (which an unqualified call never reaches: the built-in comes first).
MySQLTwinScope Shop(MySQLReading reading = {}) {
  // A default MySQLReading is the server's default mode: double quotes open strings and
  // backslashes escape. That is why the double-quoted cases pass under Shop() but not under
  // Shop(ansi).
  return MySQLTwinScope{
      .database = "shop",
      .reading = reading,
      .databases = {"information_schema", "mysql", "otherapp", "performance_schema", "shop", "sys"},
      .functions = {"price_of", "sleep"}};
}

// A case with nullptr expects no refusal; any other case expects a refusal that contains the given
// fragment and begins with kTwinRefuses. The streamed *r is evaluated only when an expectation
// fails, so it is dereferenced only when a refusal exists. An ASSERT failure returns from this
// helper and leaves the rest of that call's cases unchecked.
void ExpectCases(const std::vector<Case> &cases, const MySQLTwinScope &scope) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = mysqlTwinRefusal(c.sql, scope);
    if (c.refused == nullptr) {
      EXPECT_FALSE(r.has_value()) << *r;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_NE(r->find(c.refused), std::string::npos) << *r;
      // rfind from position 0 matches only at the start, so this holds only when the message
      // begins with the common prefix.
      EXPECT_EQ(r->rfind(kTwinRefuses, 0), 0u) << *r;
    }
  }
}

TEST(MySQLTwinReader, RefusesWhatATwinMustNotReach) {
  // The fragment names what is refused as the text spells it. So `OtherApp` yields "the database
  // OtherApp", and a non-ASCII name is reported in its own bytes rather than folded.
  ExpectCases(
      {
          // The server's lexer: every control character after "--" opens a
          // comment, so what follows the line's end is code.
          {"SELECT 1 --\x7f '\n, LOAD_FILE(0x2f6574632f706173737764) -- '", "LOAD_FILE"},
          {"SELECT 1 --\x01 '\n, LOAD_FILE('/etc/passwd') -- '", "LOAD_FILE"},
          {"SELECT 1 --\x1f '\n, sleep(5) -- '", "the function sleep"},
          {"SELECT 1 # '\n, benchmark(1e9, md5(1)) -- '", "the function benchmark"},
          {"SELECT 'x' INTO --\x7f y\n DUMPFILE '/tmp/x'", "INTO DUMPFILE"},
          {"SELECT * FROM mysql--\x7f\n.user", "the mysql schema"},
          {"SHOW --\x7f\n GRANTS", "SHOW GRANTS"},
          {"SELECT * FROM mysql/**/.user", "the mysql schema"},
          {"SELECT * FROM `MySQL` . `user`", "the mysql schema"},
          // Other databases, however written.
          {"SELECT * FROM otherapp.customers", "the database otherapp"},
          {"SELECT * FROM `OtherApp`.customers", "the database OtherApp"},
          {"SELECT c.x FROM shop.t JOIN otherapp . c ON 1", "the database otherapp"},
          {"SELECT otherapp.customers.name FROM t", "the database otherapp"},
          {"SELECT unknown_db.t.c FROM t", "the database unknown_db"},
          {"SELECT otherapp.f(1)", "the database otherapp"},
          {"SHOW TABLES FROM otherapp", "the database otherapp"},
          {"SHOW COLUMNS FROM t IN `otherapp`", "the database otherapp"},
          {"DESCRIBE otherapp.customers", "the database otherapp"},
          // Other sessions and the server's internals.
          {"SELECT trx_mysql_thread_id, trx_query FROM information_schema.INNODB_TRX",
           "information_schema.INNODB_TRX"},
          {"SELECT * FROM INFORMATION_SCHEMA . `innodb_locks`", "information_schema.innodb_locks"},
          {"SELECT * FROM information_schema.user_variables", "information_schema.user_variables"},
          {"SELECT * FROM information_schema.PROCESSLIST", "PROCESSLIST"},
          {"SELECT ROUTINE_DEFINITION FROM information_schema.ROUTINES",
           "information_schema.ROUTINES"},
          {"SHOW EXPLAIN FOR 12", "SHOW EXPLAIN"},
          {"SHOW ANALYZE FORMAT=JSON FOR 12", "SHOW ANALYZE"},
          {"EXPLAIN FOR CONNECTION 12", "EXPLAIN FOR CONNECTION"},
          {"SHOW STATUS", "SHOW STATUS"},
          {"SHOW GLOBAL VARIABLES", "SHOW GLOBAL"},
          {"SHOW PROFILE FOR QUERY 1", "SHOW PROFILE"},
          {"SHOW GRANTS", "SHOW GRANTS: it reveals credentials"},
          {"SHOW CREATE USER root", "SHOW CREATE USER"},
          {"SHOW ENGINE INNODB STATUS", "SHOW ENGINE"},
          // Functions outside the built-in computing ones.
          {"SELECT LOAD_FILE('/etc/passwd')", "LOAD_FILE: it reads the server's files"},
          {"SELECT `load_file`('/etc/passwd')", "LOAD_FILE"},
          {"SELECT GET_LOCK('a', 0)", "GET_LOCK: its locks outlive the statement"},
          {"SELECT SLEEP(10)", "the function SLEEP"},
          {"SELECT master_pos_wait('f', 4)", "the function master_pos_wait"},
          {"SELECT nextval(s)", "the function nextval"},
          {"SELECT NEXT VALUE FOR s", "NEXT VALUE FOR"},
          {"SELECT sys_exec('id')", "the function sys_exec"},
          {"SELECT shop.other_function(1)", "the function shop.other_function"},
          {"SELECT s.nextval", "NEXTVAL"},
          // Beyond ASCII a case-blind server's folding is its own.
          {"SELECT * FROM \xc3\x84rzte.patients", "the database \xc3\x84rzte"},
          {"SHOW TABLES FROM \xc3\xa4rzte", "the database \xc3\xa4rzte"},
          {"SELECT 1 FROM t WHERE a IN (SELECT sleep(1))", "the function sleep"},
          {"SELECT sleep(1) AS x", "the function sleep"},
          // Only queries; nothing that locks, writes or changes the session.
          {"SET STATEMENT max_statement_time=0 FOR SELECT 1", "the statement SET"},
          {"CALL p()", "the statement CALL"},
          {"DO sleep(1)", "the statement DO"},
          {"HANDLER t OPEN", "the statement HANDLER"},
          {"SELECT * FROM t FOR UPDATE", "locking reads"},
          {"SELECT * FROM t LOCK IN SHARE MODE", "locking reads"},
          {"SELECT 1; SELECT 2", "several statements"},
          {"SELECT * FROM t INTO OUTFILE '/tmp/x'", "INTO OUTFILE"},
          // What the reader never passes on.
          {"SELECT 'x' INTO /*!999999 w */ DUMPFILE '/tmp/x'", "versioned comments"},
          {"/*M!100000 SELECT 1 */ SELECT 2", "versioned comments"},
          {"SELECT /*+ MAX_EXECUTION_TIME(100000000) */ 1", "optimizer hints"},
          {std::string("SELECT 1") + '\0' + ", LOAD_FILE('/etc/passwd')", "a NUL byte"},
          {"SELECT 'a", "an unterminated ' quote"},
          {"SELECT 1 /* a", "an unterminated comment"},
      },
      Shop());
}

// Reads that stay within "shop" pass. These include keywords inside strings or comments, names
// that merely contain a keyword, and names qualified with shop in any quoting. They also include
// the database's own stored functions in any letter case, built-in computing functions, clauses
// such as WITH, WINDOW and UNION, and information_schema.TABLES.
TEST(MySQLTwinReader, PassesTheReadsOfItsOwnData) {
  ExpectCases(
      {
          {"SELECT 'LOAD_FILE(x)', 'mysql.user' -- GET_LOCK('a', 0)\n", nullptr},
          {"SELECT 1 # SHOW GRANTS\n", nullptr},
          {"SELECT 1 --\x7f LOAD_FILE('x')", nullptr},
          {"SELECT 1 --v FROM t", nullptr}, // two minus signs and a column
          {"SELECT my_load_file, grants, user FROM t WHERE mysql = 1", nullptr},
          {"SELECT t.a, shop.t.b, `shop`.t.c FROM shop.t JOIN t2 x ON x.id = t.id", nullptr},
          {"SELECT price_of(id), shop.price_of(2), PRICE_OF(3) FROM t", nullptr},
          {"WITH r (id, n) AS (SELECT id, ROW_NUMBER() OVER (ORDER BY id) n FROM t) "
           "SELECT * FROM r",
           nullptr},
          {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) "
           "SELECT SUM(n) FROM c",
           nullptr},
          {"SELECT grp, SUM(v) OVER w, COUNT(*) FROM t GROUP BY grp WINDOW w AS (PARTITION BY grp)",
           nullptr},
          {"SELECT CAST(v AS DECIMAL(10, 2)), CONVERT(g USING utf8mb4), TRIM(LEADING 'x' FROM g), "
           "DATE_FORMAT(NOW(), '%Y'), COALESCE(NULL, 1), JSON_EXTRACT('{}', '$.a') FROM t",
           nullptr},
          {"SELECT * FROM (SELECT 1 AS a) AS d WHERE a IN (1, 2) AND EXISTS (SELECT 1)", nullptr},
          {"SELECT * FROM t USE INDEX (PRIMARY) WHERE ST_Distance(p, POINT(1, 2)) < 3", nullptr},
          {"SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()",
           nullptr},
          {"SELECT @a, @@session.sql_mode, @@global.max_statement_time", nullptr},
          {"(SELECT 1) UNION (SELECT 2)", nullptr},
          {"SHOW TABLES", nullptr},
          {"SHOW FULL COLUMNS FROM grants", nullptr},
          {"SHOW CREATE TABLE shop.t", nullptr},
          {"SHOW TABLE STATUS", nullptr},
          {"DESCRIBE t", nullptr},
          {"EXPLAIN SELECT * FROM t", nullptr},
          {"SELECT 1.5e3, .5, 0x1F, x'41'", nullptr},
      },
      Shop());
}

// The same text under the session's own reading: a double-quoted word is a
// name only under ANSI_QUOTES, and a backslash ends nothing without escapes.
TEST(MySQLTwinReader, ReadsUnderTheSessionsSQLMode) {
  const MySQLReading ansi{.ansiQuotes = true};
  const MySQLReading noEscapes{.noBackslashEscapes = true};
  // Under ANSI_QUOTES a double-quoted word is a name, so "otherapp"."customers" qualifies a table
  // in another database. Likewise "a\" is a name the backslash cannot extend, which leaves
  // sleep(1) as code before the line comment.
  ExpectCases({{R"(SELECT * FROM "otherapp"."customers")", "the database otherapp"},
               {R"(SELECT "a\", sleep(1) -- ")", "the function sleep"}},
              Shop(ansi));
  // Under the default reading both texts are only strings and a comment, so nothing is refused.
  ExpectCases({{R"(SELECT * FROM "otherapp"."customers")", nullptr},
               {R"(SELECT "a\", sleep(1) -- ")", nullptr}},
              Shop());
  // Without backslash escapes 'a\' ends at its second quote, which makes LOAD_FILE code. In 'it\'s
  // (see)' the string closes after the backslash, so the final quote opens one that never ends.
  ExpectCases({{R"(SELECT 'a\', LOAD_FILE('/etc/passwd') -- ')", "LOAD_FILE"},
               {R"(SELECT 'it\'s (see)')", "an unterminated ' quote"}},
              Shop(noEscapes));
  // With escapes the backslashed quote stays inside the string, so LOAD_FILE( falls inside a
  // literal, and the second text is one literal.
  ExpectCases({{R"(SELECT 'a\', LOAD_FILE('/etc/passwd') -- ')", nullptr},
               {R"(SELECT 'it\'s (see)')", nullptr}},
              Shop());

  // mysqlReadingOf reads a comma-separated sql_mode. ANSI_QUOTES sets ansiQuotes either directly
  // or through the combined ANSI mode, NO_BACKSLASH_ESCAPES sets noBackslashEscapes, and an empty
  // mode sets neither.
  EXPECT_TRUE(mysqlReadingOf("STRICT_TRANS_TABLES,ANSI_QUOTES").ansiQuotes);
  EXPECT_TRUE(mysqlReadingOf("ANSI").ansiQuotes);
  EXPECT_TRUE(mysqlReadingOf("NO_BACKSLASH_ESCAPES").noBackslashEscapes);
  EXPECT_FALSE(mysqlReadingOf("STRICT_TRANS_TABLES").ansiQuotes);
  EXPECT_FALSE(mysqlReadingOf("").noBackslashEscapes);
}

// A system schema as the twin's own database is refused whatever the statement, and the check
// ignores letter case, as "MYSQL" shows.
TEST(MySQLTwinReader, RefusesASystemSchemaAsTheTwinsDatabase) {
  for (const char *db : {"mysql", "MYSQL", "performance_schema", "sys", "information_schema"}) {
    SCOPED_TRACE(db);
    MySQLTwinScope scope = Shop();
    scope.database = db;
    auto r = mysqlTwinRefusal("SELECT * FROM user", scope);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->find("schema as its database"), std::string::npos) << *r;
  }
  // Without a database every qualified name is another database's.
  MySQLTwinScope none = Shop();
  // With the database cleared an unqualified query still passes, but shop.t now names a database
  // other than the twin's and is refused.
  none.database.clear();
  EXPECT_FALSE(mysqlTwinRefusal("SELECT 1", none).has_value());
  EXPECT_TRUE(mysqlTwinRefusal("SELECT * FROM shop.t", none).has_value());
}

// Texts built of comments, control bytes, quotes, backslashes and words
// around a marker column, run by the server under each reading of quotes and
// backslashes: wherever the server accepts a text, the marker is among its
// values exactly when the reader saw it as code.
TEST(MySQLTwinReader, SeesCodeWhereTheServerDoes) {
  VEX_REQUIRE_ENV(host, "VEX_MYSQL_HOST");
  VEX_REQUIRE_ENV(port, "VEX_MYSQL_PORT");
  VEX_REQUIRE_ENV(user, "VEX_MYSQL_USER");
  VEX_REQUIRE_ENV(password, "VEX_MYSQL_PASSWORD");
  MySQLOptions o;
  o.host = host;
  o.port = std::stoll(port);
  o.user = user;
  o.password = SecretBytes(password);
  // The session sql_mode set below applies to one server connection, so every query of this test
  // runs through the single conn taken from the pool.
  auto pool = SqlPool::Open(std::make_shared<MySQLDriver>(std::move(o)), {.maxOpen = 1});
  const ContextPtr ctx = Context::Background();
  auto conn = pool->Conn(ctx);
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  // Pieces aimed at the lexer's edges: "--" followed by a space, nothing, control bytes, a letter
  // or a multibyte character; "#" and block comments; each quote character alone and doubled; a
  // backslash; and plain words. Random joins of these open and close comments and quotes in many
  // ways.
  static const char *const kPieces[] = {
      " ",      "\n",   "\t",   "\r", "\x0b", "\x0c", "-- ",     "--", "--\x7f", "--\x01",
      "--\x1f", "--\t", "--\r", "#",  "/*",   "*/",   "/* c */", "'",  "\"",     "`",
      "\\",     "''",   "\"\"", "``", "a",    "\x7f", "@",       "x",  "--a",    "--\xc2\xa0"};
  // A fixed seed makes every run produce the same texts, so a mismatch can be repeated.
  std::mt19937 rng(20261216);
  // Joins zero to four pieces drawn uniformly, so some texts leave the marker bare.
  auto junk = [&] {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
      out += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(rng)];
    }
    return out;
  };
  // Counts only the texts the server accepted, since only these are compared.
  int ran = 0;
  for (const char *mode :
       {"", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"}) {
    SCOPED_TRACE(mode);
    // The server and the reader are both set from the same mode string, so they read quotes and
    // backslashes alike.
    ASSERT_TRUE(conn->Exec(ctx, std::string("SET SESSION sql_mode = '") + mode + "'").ok());
    const MySQLReading reading = mysqlReadingOf(mode);
    for (int n = 0; n < 400; ++n) {
      // The marker 777 is code only if the junk before it opens no string or comment that swallows
      // it. For example, junk "-- " gives "SELECT 1 -- , 777 \n": the server returns just 1, and
      // the reader must find no 777 number token. The closing newline ends any line comment.
      const std::string text = "SELECT 1 " + junk() + ", 777 " + junk() + "\n";
      auto rs = CollectRows(conn->Query(ctx, text));
      if (!rs.ok()) {
        continue; // the server refused the text: nothing to compare
      }
      ++ran;
      bool serverSaw = false;
      // The marker can come back as an integer, as a double after arithmetic with a string, or as
      // the text "777". Any of these in the first row means the server read it as code.
      for (const Value &cell : rs->rows.at(0)) {
        // Arithmetic with an empty string ("777 - -''") makes it a double.
        serverSaw = serverSaw || cell == Value(777) ||
                    (cell.kind() == Value::Kind::Float64 && cell.asFloat64() == 777.0) ||
                    (cell.kind() == Value::Kind::Text && cell.asText() == "777");
      }
      // The reader's tokens are searched for a number token 777, the counterpart of the server
      // finding the marker among its values.
      const MySQLLexed lexed = mysqlLex(text, reading);
      bool readerSaw = false;
      for (const MySQLToken &t : lexed.tokens) {
        readerSaw = readerSaw || (t.kind == MySQLToken::Kind::kNumber && t.text == "777");
      }
      // A text the server ran must not be one the lexer refuses outright.
      EXPECT_FALSE(lexed.refusal.has_value()) << ::testing::PrintToString(text);
      // A mismatch in either direction fails, and the text is printed with its escapes so that
      // control bytes stay visible.
      EXPECT_EQ(readerSaw, serverSaw) << ::testing::PrintToString(text);
    }
  }
  // Enough of the texts ran for the comparison to mean something.
  EXPECT_GT(ran, 200);
}

} // namespace
} // namespace vex
