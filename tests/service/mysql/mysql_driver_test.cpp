/*
 * Drives the MySQL driver against live servers named by environment variables, and against an
 * in-process fake server for the connection-setup paths. The fake listens on loopback, accepts one
 * connection on its own thread and records what the client sent. `Greeting` builds the handshake
 * packet the fake sends, with or without TLS on offer. The fixture's helpers build `MySQLOptions`,
 * open pools over a `MySQLDriver`, and open a single bare connection through `Connect`. The tests
 * cover row decoding, argument binding, draining of leftover results, transaction tracking,
 * cancellation, TLS modes and file access.
 */
#include "backend/service/mysql/mysql_driver.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mysql.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "backend/platform/sql/sql_pool.h"
#include "support/socket_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as raw bytes into a string; a path that cannot be opened yields an empty
// string rather than an error.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns a PEM certificate file into its DER bytes, which is the form the `checkPeerChain` callback
// receives; an unreadable or unparsable file gives an empty string.
std::string CertDER(const std::string &pemPath) {
  std::string pem = ReadFile(pemPath);
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    return {};
  }
  // With `der` null, `i2d_X509` allocates the output buffer itself, so it must be released with
  // `OPENSSL_free` once copied into `out`.
  unsigned char *der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char *>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// A TCP listener on 127.0.0.1 that plays the first steps of a MySQL server:
// it accepts one connection, sends greeting (when not empty), and records
// everything the client sends until the client hangs up.
class FakeServer {
public:
  // The listener opens before the serving thread starts, so `port()` is valid as soon as the
  // constructor returns and a client may connect at once.
  explicit FakeServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = testing::ListenLoopback(4, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting `stop_` ends `Serve`'s 50 ms poll loops, so the join cannot hang on a server that was
  // never contacted; the join must come before `close(fd_)` because `Serve` polls that descriptor.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // What the client sent, once it has hung up.
  std::string Received() {
    // Waiting for the serving thread is what makes `received_` complete and safe to read without a
    // lock.
    thread_.join();
    // Puts a joinable thread back in place so the destructor's own `join()` still has something to
    // join after this call.
    thread_ = std::thread([] {});
    return received_;
  }

private:
  // Waits in 50 ms slices for a connection so that `stop_` is checked regularly; if stop comes
  // first, nothing is accepted.
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) {
      return;
    }
    // Only one connection is accepted per server, so each connect attempt in a test needs its own
    // `FakeServer`.
    int c = ::accept(fd_, nullptr, nullptr);
    if (greeting_.empty()) {
      // Never answers: the client waits for a greeting until it gives up.
      pollfd q{c, POLLIN, 0};
      while (!stop_ && ::poll(&q, 1, 50) == 0) {
      }
      ::close(c);
      return;
    }
    // `MSG_NOSIGNAL` keeps a client that has already hung up from raising SIGPIPE in the test
    // process.
    [[maybe_unused]] auto sent = ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      // Five seconds without data, or a poll error, ends the wait so a silent client cannot keep
      // the thread, and the destructor, waiting forever.
      if (::poll(&q, 1, 5000) <= 0) {
        break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      received_.append(buf, static_cast<std::size_t>(n));
      // A login packet is all we wait for; hanging up then fails the client.
      break;
    }
    ::close(c);
  }

  // Packet bytes to send after accepting; empty selects the path that never answers.
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while `Serve` reads it on its own
  // thread.
  std::atomic<bool> stop_{false};
  // Written only by the serving thread, and read only after `Received` has joined it.
  std::string received_;
  std::thread thread_;
};

// A version-10 greeting, with or without the TLS capability.
std::string Greeting(bool offersTLS) {
  // Packet body first, because its size is needed for the header built at the end.
  std::string p;
  // First byte is the protocol version, 10 here.
  p += '\x0a';
  p += "8.0.99-fake";
  p += '\0';
  p += std::string("\x07\x00\x00\x00", 4);                    // thread id
  p += "abcdefgh";                                            // scramble, part 1
  p += '\0';                                                  // filler
  unsigned caps = 0x0001 | 0x0004 | 0x0200 | 0x8000 | 0x2000; // long password, long flag,
                                                              // 4.1, secure connection, trans.
  if (offersTLS) {
    // The TLS capability bit, added only when `offersTLS` is true, so the client's TLS decision is
    // made from this one bit.
    caps |= 0x0800;
  }
  // Capabilities go out as two little-endian bytes: low byte first, then the next eight bits.
  p += static_cast<char>(caps & 0xFF);
  p += static_cast<char>((caps >> 8) & 0xFF);
  p += '\x2d';                     // character set
  p += std::string("\x02\x00", 2); // status
  p += std::string("\x08\x00", 2); // upper capabilities: plugin auth
  p += '\x15';                     // length of the scramble
  p += std::string(10, '\0');      // reserved
  p += "ijklmnopqrst";             // scramble, part 2
  p += '\0';
  p += "mysql_native_password";
  p += '\0';
  // The header is a 3-byte little-endian body length followed by sequence number 0, as every MySQL
  // packet needs.
  std::string header;
  header += static_cast<char>(p.size() & 0xFF);
  header += static_cast<char>((p.size() >> 8) & 0xFF);
  header += static_cast<char>((p.size() >> 16) & 0xFF);
  header += '\0';
  return header + p;
}

// Shared helpers for the live-server tests and for `Connect`; each live test builds its own pool
// from the `Server` that `REQUIRE_MYSQL` makes.
class MySQLDriverTest : public ::testing::Test {
protected:
  struct Server {
    std::string host, port, tlsPort, user, password, db;
  };

  // The port comes in as text, because it is read from the environment, and is parsed with
  // `std::stoll`; a value that is not a number throws.
  static MySQLOptions Options(const Server &s, const std::string &port) {
    MySQLOptions o;
    o.host = s.host;
    o.port = std::stoll(port);
    o.user = s.user;
    o.password = SecretBytes(s.password);
    o.database = s.db;
    return o;
  }

  // Each call builds a new driver and pool, so tests share no connections; `po` lets a test cap
  // the pool's size.
  static std::shared_ptr<SqlPool> Pool(MySQLOptions o, SqlPoolOptions po = {}) {
    return SqlPool::Open(std::make_shared<MySQLDriver>(std::move(o)), po);
  }

  // Stops the test at the first failing statement and reports the SQL with the server's message.
  static void MustExec(const std::shared_ptr<SqlPool> &pool, std::string_view sql,
                       const std::vector<Value> &args = {}) {
    auto r = pool->Exec(Context::Background(), sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  // Collects every row; on failure the test is marked failed but continues with an empty result
  // set, so later checks fail on their own rather than crash.
  static SqlResultSet MustQuery(const std::shared_ptr<SqlPool> &pool, std::string_view sql,
                                const std::vector<Value> &args = {}) {
    auto rs = CollectRows(pool->Query(Context::Background(), sql, args));
    EXPECT_TRUE(rs.ok()) << sql << ": " << (rs.ok() ? "" : rs.error().message());
    return rs.ok() ? std::move(rs).value() : SqlResultSet{};
  }

  // Opens one connection straight from a driver with no pool, so setup errors such as TLS, port or
  // context failures come back unchanged; the connection is dropped when `c` goes out of scope.
  static Status Connect(MySQLOptions o, const ContextPtr &ctx = Context::Background()) {
    MySQLDriver d(std::move(o));
    auto c = d.Open(ctx);
    if (!c.ok()) {
      return c.error();
    }
    return OkStatus();
  }

  ContextPtr bg = Context::Background();
};

// Reads six environment variables into locals through `VEX_REQUIRE_ENV` and packs them into a
// `Server` called `s`.
#define REQUIRE_MYSQL(s)                                                                           \
  VEX_REQUIRE_ENV(host_, "VEX_MYSQL_HOST");                                                        \
  VEX_REQUIRE_ENV(port_, "VEX_MYSQL_PORT");                                                        \
  VEX_REQUIRE_ENV(tlsPort_, "VEX_MYSQL_TLS_PORT");                                                 \
  VEX_REQUIRE_ENV(user_, "VEX_MYSQL_USER");                                                        \
  VEX_REQUIRE_ENV(password_, "VEX_MYSQL_PASSWORD");                                                \
  VEX_REQUIRE_ENV(db_, "VEX_MYSQL_DB");                                                            \
  const Server s { host_, port_, tlsPort_, user_, password_, db_ }

// Copies the characters of `s` byte for byte into `Bytes`, with no encoding step.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(MySQLDriverTest, TextAndPreparedRowsAgree) {
  REQUIRE_MYSQL(s);
  // The first query runs with no arguments and the second binds one, so the two `MustQuery` calls
  // below compare the text and prepared paths of the same row.
  auto pool = Pool(Options(s, s.port));
  MustExec(pool, "DROP TABLE IF EXISTS drv_values");
  MustExec(pool, "CREATE TABLE drv_values (id INT NOT NULL, b BIT(10), ub BIGINT UNSIGNED, "
                 "g GEOMETRY, e ENUM('a','b'), st SET('x','y'), d DECIMAL(10,3), dt DATETIME(3), "
                 "tm TIME(6), ts TIMESTAMP(2) NULL, da DATE, yr YEAR, bl BLOB, tx TEXT, "
                 "bin BINARY(3), vb VARBINARY(5), ch CHAR(3), vc VARCHAR(5), ti TINYINT, "
                 "uti TINYINT UNSIGNED, mi MEDIUMINT UNSIGNED, f FLOAT, db DOUBLE, "
                 "lt LONGTEXT, zd DATE, n INT)");
  MustExec(pool, "INSERT INTO drv_values VALUES (1, b'1011111111', 18446744073709551615, "
                 "ST_GeomFromText('POINT(1 2)'), 'b', 'x,y', 12.5, '2024-01-02 03:04:05.5', "
                 "'-12:34:56.000001', '2024-01-02 03:04:05.25', '2024-01-02', 2024, 'abc', 'txt', "
                 "'ab', x'ff00', 'c', 'vc', -5, 250, 16777215, 3.14, 0.1, REPEAT('x', 1000), "
                 "'0000-00-00', NULL)");
  // `SELECT *` returns the columns in table order, which is the order the `want` list follows.
  const auto text = MustQuery(pool, "SELECT * FROM drv_values");
  const auto prepared = MustQuery(pool, "SELECT * FROM drv_values WHERE id = ?", {Value(1)});
  ASSERT_EQ(text.rows.size(), 1u);
  ASSERT_EQ(prepared.rows.size(), 1u);

  struct Want {
    const char *column;
    const char *typeName;
    Value value;
  };
  // Worked example for `b`: b'1011111111' is 767, or 0x2FF, which comes back as the two big-endian
  // bytes 0x02, 0xFF. `d` DECIMAL(10,3) pads 12.5 to "12.500". `bin` BINARY(3) pads 'ab' with a
  // zero byte. `ch` CHAR(3) comes back without trailing spaces.
  const std::vector<Want> want = {
      {"id", "INT", Value(1)},
      {"b", "BIT", Value(Bytes{0x02, 0xFF})},
      {"ub", "UNSIGNED BIGINT", Value(18446744073709551615ull)},
      {"g", "GEOMETRY", Value()}, // checked below
      {"e", "ENUM", Value("b")},
      {"st", "SET", Value("x,y")},
      {"d", "DECIMAL", Value("12.500")},
      {"dt", "DATETIME", Value("2024-01-02 03:04:05.500")},
      {"tm", "TIME", Value("-12:34:56.000001")},
      {"ts", "TIMESTAMP", Value("2024-01-02 03:04:05.25")},
      {"da", "DATE", Value("2024-01-02")},
      {"yr", "YEAR", Value(2024)},
      {"bl", "BLOB", Value(B("abc"))},
      {"tx", "TEXT", Value("txt")},
      {"bin", "BINARY", Value(Bytes{'a', 'b', 0})},
      {"vb", "VARBINARY", Value(Bytes{0xFF, 0x00})},
      {"ch", "CHAR", Value("c")},
      {"vc", "VARCHAR", Value("vc")},
      {"ti", "TINYINT", Value(-5)},
      {"uti", "UNSIGNED TINYINT", Value(250)},
      {"mi", "UNSIGNED MEDIUMINT", Value(16777215)},
      {"f", "FLOAT", Value(3.14f)},
      {"db", "DOUBLE", Value(0.1)},
      {"lt", "TEXT", Value(std::string(1000, 'x'))},
      {"zd", "DATE", Value("0000-00-00")},
      {"n", "INT", Value()},
  };
  // Both protocols must agree cell by cell and in type names; only the `id` column is declared NOT
  // NULL, which is why `nullable` is expected to be `i != 0`.
  ASSERT_EQ(text.columns.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].column);
    EXPECT_EQ(text.columns[i].name, want[i].column);
    EXPECT_EQ(text.columns[i].typeName, want[i].typeName);
    EXPECT_EQ(prepared.columns[i].typeName, want[i].typeName);
    EXPECT_EQ(text.columns[i].nullable, i != 0);
    EXPECT_EQ(text.rows[0][i], prepared.rows[0][i]);
    // The geometry value is left out of the `want` check; its size is checked below instead.
    if (std::string_view(want[i].column) != "g") {
      EXPECT_EQ(text.rows[0][i], want[i].value);
    }
  }
  // The server's own geometry bytes: an SRID, then the WKB of the point.
  const Value &g = text.rows[0][3];
  ASSERT_EQ(g.kind(), Value::Kind::Bytes);
  // 25 = a 4-byte SRID plus a 21-byte WKB point: 1 byte order byte, 4 type bytes and two 8-byte
  // coordinates.
  EXPECT_EQ(g.asBytes().size(), 25u);
}

// Calls `mysqlTypeName` directly on field type, flags and charset, with no server, so field shapes
// one server never sends are still covered.
TEST_F(MySQLDriverTest, TypeNamesFromFieldRecords) {
  // Field records as MySQL 8 sends them too, which MariaDB never produces.
  struct Case {
    const char *name;
    int type;
    unsigned flags;
    unsigned charset;
    const char *want;
  };
  // Blob sizes and the binary/text split come from the type together with the binary flag and
  // charset, for example TINY_BLOB with charset 63 is "TINYBLOB" and with 255 is "TINYTEXT". An
  // unmapped type gives an empty name.
  const Case cases[] = {
      {"json", MYSQL_TYPE_JSON, BLOB_FLAG | BINARY_FLAG, 63, "JSON"},
      {"unsigned bigint", MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 63, "UNSIGNED BIGINT"},
      {"bigint", MYSQL_TYPE_LONGLONG, 0, 63, "BIGINT"},
      {"unsigned int", MYSQL_TYPE_LONG, UNSIGNED_FLAG, 63, "UNSIGNED INT"},
      {"unsigned smallint", MYSQL_TYPE_SHORT, UNSIGNED_FLAG, 63, "UNSIGNED SMALLINT"},
      {"enum by type", MYSQL_TYPE_ENUM, 0, 255, "ENUM"},
      {"set by type", MYSQL_TYPE_SET, 0, 255, "SET"},
      {"enum by flag", MYSQL_TYPE_STRING, ENUM_FLAG, 255, "ENUM"},
      {"set by flag", MYSQL_TYPE_STRING, SET_FLAG, 255, "SET"},
      {"binary", MYSQL_TYPE_STRING, BINARY_FLAG, 63, "BINARY"},
      {"char utf8mb4 0900", MYSQL_TYPE_STRING, 0, 255, "CHAR"},
      {"varbinary", MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 63, "VARBINARY"},
      {"varchar", MYSQL_TYPE_VARCHAR, 0, 33, "VARCHAR"},
      {"tinyblob", MYSQL_TYPE_TINY_BLOB, BLOB_FLAG, 63, "TINYBLOB"},
      {"tinytext", MYSQL_TYPE_TINY_BLOB, BLOB_FLAG, 255, "TINYTEXT"},
      {"mediumblob", MYSQL_TYPE_MEDIUM_BLOB, BLOB_FLAG, 63, "MEDIUMBLOB"},
      {"longtext", MYSQL_TYPE_LONG_BLOB, BLOB_FLAG, 255, "LONGTEXT"},
      {"text", MYSQL_TYPE_BLOB, BLOB_FLAG, 255, "TEXT"},
      {"blob", MYSQL_TYPE_BLOB, BLOB_FLAG | BINARY_FLAG, 63, "BLOB"},
      {"old decimal", MYSQL_TYPE_DECIMAL, 0, 63, "DECIMAL"},
      {"newdate", MYSQL_TYPE_NEWDATE, 0, 63, "DATE"},
      {"null", MYSQL_TYPE_NULL, 0, 63, "NULL"},
      {"vector", 242, 0, 63, "VECTOR"},
      {"timestamp2 never on the wire", MYSQL_TYPE_TIMESTAMP2, 0, 63, ""},
      {"unknown", 100, 0, 63, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysqlTypeName(c.type, c.flags, c.charset), c.want);
  }
}

TEST_F(MySQLDriverTest, ArgumentsBindByKind) {
  REQUIRE_MYSQL(s);
  // Each `Value` kind goes in through a placeholder, and the SELECT shows what the server stored
  // for it.
  auto pool = Pool(Options(s, s.port));
  MustExec(pool, "DROP TABLE IF EXISTS drv_args");
  MustExec(pool, "CREATE TABLE drv_args (n INT, bo TINYINT, i BIGINT, u BIGINT UNSIGNED, "
                 "f FLOAT, d DOUBLE, t VARCHAR(20), dec1 DECIMAL(6,2), by1 VARBINARY(4), "
                 "e VARCHAR(5), dtm DATETIME)");
  // The NULL `Value` and the empty string bind differently: the first stores NULL, the second an
  // empty VARCHAR, which the expected row keeps apart.
  MustExec(pool, "INSERT INTO drv_args VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {Value(), Value(true), Value(-9000000000ll), Value(18446744073709551615ull), Value(1.5f),
            Value(2.25), Value("héllo"), Value(NumberText{"12.5"}), Value(Bytes{0x00, 0xFF}),
            Value(""), Value(TimePoint{1704164645, false})});
  auto rs = MustQuery(pool, "SELECT * FROM drv_args");
  ASSERT_EQ(rs.rows.size(), 1u);
  // A bool lands as 1 in TINYINT, `NumberText` "12.5" becomes "12.50" under DECIMAL(6,2), and the
  // `TimePoint` seconds come back as DATETIME text.
  const Row want = {Value(),
                    Value(1),
                    Value(-9000000000ll),
                    Value(18446744073709551615ull),
                    Value(1.5f),
                    Value(2.25),
                    Value("héllo"),
                    Value("12.50"),
                    Value(Bytes{0x00, 0xFF}),
                    Value(""),
                    Value("2024-01-02 03:04:05")};
  EXPECT_EQ(rs.rows[0], want);

  // The count of arguments is the conformance suite's; a list has no kind
  // to bind by.
  EXPECT_FALSE(pool->Query(bg, "SELECT ?", {Value(Value::List{})}).ok());
}

TEST_F(MySQLDriverTest, FurtherResultsAreDrainedBeforeReuse) {
  REQUIRE_MYSQL(s);
  // One connection, so every statement below runs on the one before's.
  auto pool = Pool(Options(s, s.port), {.maxOpen = 1, .maxIdle = 1});
  MustExec(pool, "DROP PROCEDURE IF EXISTS drv_two");
  // The procedure returns two result sets plus a status, so each CALL leaves more on the line than
  // the first set that `MustQuery` reads.
  MustExec(pool, "CREATE PROCEDURE drv_two(IN x INT) BEGIN SELECT x; SELECT x + 1; END");
  for (const auto &[sql, args] : std::vector<std::pair<std::string, std::vector<Value>>>{
           {"CALL drv_two(1)", {}},
           {"CALL drv_two(?)", {Value(1)}},
       }) {
    SCOPED_TRACE(sql);
    auto rs = MustQuery(pool, sql, args);
    ASSERT_EQ(rs.rows.size(), 1u);
    EXPECT_EQ(rs.rows[0][0], Value(1));
    // Running the same CALL as an Exec, and then a plain SELECT, checks that the leftover sets
    // were drained after both the Query and the Exec paths.
    MustExec(pool, sql, args);
    EXPECT_EQ(MustQuery(pool, "SELECT 3").rows[0][0], Value(3));
  }
  // Rows left unread are read off the line when the rows close early.
  for (const auto &args : {std::vector<Value>{}, std::vector<Value>{Value(1)}}) {
    // `seq_1_to_50000` is a MariaDB sequence table; 50000 rows keeps most of the result unread
    // when `Close` is called after the first row.
    auto rows = pool->Query(bg,
                            args.empty() ? "SELECT seq FROM seq_1_to_50000"
                                         : "SELECT seq FROM seq_1_to_50000 WHERE ? = 1",
                            args);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_TRUE(rows->Next());
    EXPECT_TRUE(rows->Close().ok());
    EXPECT_EQ(MustQuery(pool, "SELECT 4").rows[0][0], Value(4));
  }
  // A discarded count of 0 shows that draining, not replacing the connection, is what made reuse
  // work.
  EXPECT_EQ(pool->Stats().discarded, 0);
}

TEST_F(MySQLDriverTest, InTransactionFollowsTheServer) {
  REQUIRE_MYSQL(s);
  auto pool = Pool(Options(s, s.port));
  MustExec(pool, "CREATE TABLE IF NOT EXISTS drv_tx (a INT) ENGINE=InnoDB");
  {
    // A single held connection, so each `InTransaction` call below reports the state of the same
    // server session.
    auto conn = pool->Conn(bg);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(*conn->InTransaction(bg), false);
    ASSERT_TRUE(conn->Exec(bg, "START TRANSACTION").ok());
    EXPECT_EQ(*conn->InTransaction(bg), true);
    ASSERT_TRUE(conn->Exec(bg, "COMMIT").ok());
    EXPECT_EQ(*conn->InTransaction(bg), false);
    // With autocommit off the session is never outside a transaction.
    ASSERT_TRUE(conn->Exec(bg, "SET autocommit = 0").ok());
    EXPECT_EQ(*conn->InTransaction(bg), true);
    ASSERT_TRUE(CollectRows(conn->Query(bg, "SELECT COUNT(*) FROM drv_tx")).ok());
    ASSERT_TRUE(conn->Exec(bg, "COMMIT").ok());
    EXPECT_EQ(*conn->InTransaction(bg), true);
  }
  // A connection that comes back inside a transaction nobody owns is not
  // handed to the next caller.
  EXPECT_EQ(pool->Stats().discarded, 1);
  // A read-only transaction reports `InTransaction` as true, and the server refuses even a
  // temporary table inside it.
  auto tx = pool->Begin(bg, {.readOnly = true});
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_EQ(*(*tx)->InTransaction(bg), true);
  auto write = (*tx)->Exec(bg, "CREATE TEMPORARY TABLE drv_t (a INT)");
  EXPECT_FALSE(write.ok());
  ASSERT_TRUE((*tx)->Commit().ok());
}

TEST_F(MySQLDriverTest, InterruptEndsTheCallAndTheConnection) {
  REQUIRE_MYSQL(s);
  auto pool = Pool(Options(s, s.port));
  // The cancel comes 200 ms into a 20 s SLEEP, so an error well under 10 s shows the call was
  // interrupted rather than left to finish.
  auto ctx = Context::WithCancel(bg);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  const auto start = Clock::now();
  auto rs = CollectRows(pool->Query(ctx, "SELECT SLEEP(20)"));
  canceller.join();
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().message(), kMySQLInterrupted);
  EXPECT_LT(Clock::now() - start, 10s);
  // The interrupted connection is discarded, yet the pool opens a new one for the next query.
  EXPECT_EQ(pool->Stats().discarded, 1);
  EXPECT_EQ(MustQuery(pool, "SELECT 5").rows[0][0], Value(5));
}

TEST_F(MySQLDriverTest, ConnectEndsWithItsContext) {
  // A greeting left empty makes the fake accept and then stay silent, so the connect can only end
  // through its context.
  FakeServer silent("");
  MySQLOptions o;
  o.host = "127.0.0.1";
  o.port = silent.port();
  o.user = "nobody";
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  Status st = Connect(o, ctx);
  canceller.join();
  ASSERT_FALSE(st.ok());
  // A cancelled context and an expired deadline give different messages, `kContextCanceled` and
  // `kDeadlineExceeded`.
  EXPECT_EQ(st.error().message(), kContextCanceled);

  // A second fake is needed because each `FakeServer` accepts only one connection.
  FakeServer silent2("");
  o.port = silent2.port();
  st = Connect(o, Context::WithTimeout(Context::Background(), 100ms));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kDeadlineExceeded);

  // Ports outside 1..65535 are rejected by `Open` with their number in the message, before any
  // network call.
  for (std::int64_t port : {0ll, -1ll, 65536ll}) {
    o.port = port;
    st = Connect(o);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "invalid port " + std::to_string(port));
  }
}

TEST_F(MySQLDriverTest, TLSDemandedIsRefusedBeforeTheLoginGoesOut) {
  enum class Sent { kNothing, kTLSRequest, kLogin };
  struct Case {
    const char *name;
    MySQLTLSMode mode;
    bool serverOffersTLS;
    Sent sent;
  };
  // Only "required" against a server without TLS fails before anything is sent; "disabled" sends a
  // plain login even when the server offers TLS.
  const Case cases[] = {
      {"required, plain server", MySQLTLSMode::kRequired, false, Sent::kNothing},
      {"required, TLS server", MySQLTLSMode::kRequired, true, Sent::kTLSRequest},
      {"preferred, plain server", MySQLTLSMode::kPreferred, false, Sent::kLogin},
      {"disabled, plain server", MySQLTLSMode::kDisabled, false, Sent::kLogin},
      {"disabled, TLS server", MySQLTLSMode::kDisabled, true, Sent::kLogin},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Greeting(c.serverOffersTLS));
    MySQLOptions o;
    o.host = "127.0.0.1";
    o.port = fake.port();
    o.user = "someone";
    o.password = SecretBytes(std::string_view("secret-password"));
    o.tls.mode = c.mode;
    Status st = Connect(o);
    // Every case fails: the fake hangs up after the first packet, so no login can complete.
    ASSERT_FALSE(st.ok());
    // Waits for the fake's thread to finish, then returns the single packet it read.
    const std::string received = fake.Received();
    switch (c.sent) {
    case Sent::kNothing:
      EXPECT_EQ(received, "");
      EXPECT_EQ(st.error().message(),
                "TLS/SSL error: SSL is required, but the server does not support it");
      break;
    case Sent::kTLSRequest:
      // The request to start TLS: a header and 32 bytes, no user name.
      EXPECT_EQ(received.size(), 36u);
      EXPECT_EQ(received.find("someone"), std::string::npos);
      break;
    case Sent::kLogin:
      EXPECT_NE(received.find("someone"), std::string::npos);
      break;
    }
  }
}

TEST_F(MySQLDriverTest, TLSSettingsAgainstRealServers) {
  REQUIRE_MYSQL(s);
  VEX_REQUIRE_ENV(ca, "VEX_TLS_CA");
  VEX_REQUIRE_ENV(otherCa, "VEX_TLS_OTHER_CA");
  VEX_REQUIRE_ENV(serverCert, "VEX_TLS_SERVER_CERT");
  VEX_REQUIRE_ENV(clientCert, "VEX_TLS_CLIENT_CERT");
  VEX_REQUIRE_ENV(clientKey, "VEX_TLS_CLIENT_KEY");
  VEX_REQUIRE_ENV(otherClientCert, "VEX_TLS_OTHER_CLIENT_CERT");
  VEX_REQUIRE_ENV(otherClientKey, "VEX_TLS_OTHER_CLIENT_KEY");

  struct Case {
    const char *name;
    bool tlsServer;
    std::string host;
    MySQLTLSOptions tls;
    bool ok;
  };
  // Builds TLS options from the mode, the two verify switches and a CA path; an empty CA path
  // means no CA file is set.
  auto tls = [](MySQLTLSMode mode, bool chain, bool host, std::string caFile) {
    MySQLTLSOptions t;
    t.mode = mode;
    t.verifyChain = chain;
    t.verifyHost = host;
    t.caFile = std::move(caFile);
    return t;
  };
  using M = MySQLTLSMode;
  std::vector<Case> cases = {
      {"plain server, preferred", false, s.host, tls(M::kPreferred, false, false, ""), true},
      {"plain server, required", false, s.host, tls(M::kRequired, false, false, ""), false},
      {"TLS server, disabled", true, s.host, tls(M::kDisabled, false, false, ""), false},
      {"TLS server, preferred", true, s.host, tls(M::kPreferred, false, false, ""), true},
      {"TLS server, required", true, s.host, tls(M::kRequired, false, false, ""), true},
      {"chain, right CA", true, s.host, tls(M::kRequired, true, false, ca), true},
      {"chain, other CA", true, s.host, tls(M::kRequired, true, false, otherCa), false},
      {"chain, system roots", true, s.host, tls(M::kRequired, true, false, ""), false},
      {"host 127.0.0.1", true, "127.0.0.1", tls(M::kRequired, true, true, ca), true},
      {"host localhost", true, "localhost", tls(M::kRequired, true, true, ca), true},
      {"host, other CA", true, "localhost", tls(M::kRequired, true, true, otherCa), false},
  };
  // Client certificate cases use no chain checks, so only the server's acceptance of the client
  // pair decides the outcome.
  Case withClient{"client pair", true, s.host, tls(M::kRequired, false, false, ""), true};
  withClient.tls.certFile = clientCert;
  withClient.tls.keyFile = clientKey;
  cases.push_back(withClient);
  Case otherClient{"client pair of another CA", true, s.host, tls(M::kRequired, false, false, ""),
                   false};
  otherClient.tls.certFile = otherClientCert;
  otherClient.tls.keyFile = otherClientKey;
  cases.push_back(otherClient);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MySQLOptions o = Options(s, c.tlsServer ? s.tlsPort : s.port);
    o.host = c.host;
    o.tls = c.tls;
    MySQLDriver d(std::move(o));
    auto conn = d.Open(bg);
    ASSERT_EQ(conn.ok(), c.ok) << (conn.ok() ? "connected" : conn.error().message());
    if (conn.ok()) {
      auto &my = dynamic_cast<MySQLConn &>(**conn);
      // A cipher is reported exactly when the connection went to the TLS port.
      EXPECT_EQ(my.TLSCipher().empty(), !c.tlsServer);
      EXPECT_GT(my.ServerThreadID(), 0u);
      // The test servers are MariaDB 10.11.
      EXPECT_EQ(my.ServerVersion().rfind("10.11.", 0), 0u) << my.ServerVersion();
      EXPECT_NE(my.ServerVersion().find("MariaDB"), std::string::npos) << my.ServerVersion();
    }
  }

  // The chain check sees what the server sent, its own certificate first.
  MySQLOptions o = Options(s, s.tlsPort);
  o.tls = tls(M::kRequired, true, false, ca);
  std::vector<std::string> seen;
  // Replaces the built-in chain check: it records the DER chain the server sent and refuses, so
  // the connect must fail with this exact message.
  o.tls.checkPeerChain = [&seen](const std::vector<std::string> &chain) {
    seen = chain;
    return Status(Error("refused by the check"));
  };
  Status st = Connect(std::move(o));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "refused by the check");
  ASSERT_FALSE(seen.empty());
  // The first entry is the server's own certificate, compared in DER form with the PEM file's
  // contents.
  EXPECT_EQ(seen[0], CertDER(serverCert));
}

TEST_F(MySQLDriverTest, EncryptedClientKeyFailsWithoutAPrompt) {
  REQUIRE_MYSQL(s);
  VEX_REQUIRE_ENV(clientCert, "VEX_TLS_CLIENT_CERT");
  VEX_REQUIRE_ENV(clientKey, "VEX_TLS_CLIENT_KEY");
  // Writes an encrypted copy of the working client key into a temporary directory, which is
  // removed once the connect has returned.
  const std::string dir = testing::MakeTempDir("vex-mysql-key-");
  const std::string encrypted = dir + "/client-encrypted.key";
  {
    std::string pem = ReadFile(clientKey);
    BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(key, nullptr);
    FILE *f = std::fopen(encrypted.c_str(), "w");
    ASSERT_NE(f, nullptr);
    char pass[] = "a-passphrase";
    // PKCS#8 with AES-256-CBC under a passphrase; `sizeof pass - 1` leaves out the terminating
    // NUL.
    PEM_write_PKCS8PrivateKey(f, key, EVP_aes_256_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
  }
  // Standard input becomes a pipe that never ends: a prompt would hang.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The real stdin is saved first so it can be restored right after `Connect` returns, whatever
  // its result.
  const int savedStdin = ::dup(0);
  ::dup2(pipeFds[0], 0);
  MySQLOptions o = Options(s, s.tlsPort);
  o.tls.mode = MySQLTLSMode::kRequired;
  o.tls.certFile = clientCert;
  o.tls.keyFile = encrypted;
  Status st = Connect(std::move(o));
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  std::remove(encrypted.c_str());
  ::rmdir(dir.c_str());
  EXPECT_FALSE(st.ok());
}

TEST_F(MySQLDriverTest, AlwaysTCPAndNoLocalFiles) {
  REQUIRE_MYSQL(s);
  MySQLOptions o = Options(s, s.port);
  // "localhost" is used on purpose: the driver must still go over TCP, which `USER()` shows below.
  o.host = "localhost";
  auto pool = Pool(std::move(o));
  // Over the unix socket the server would see the user at localhost.
  auto rs = MustQuery(pool, "SELECT USER()");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0][0], Value(s.user + "@127.0.0.1"));

  MustExec(pool, "DROP TABLE IF EXISTS drv_infile");
  MustExec(pool, "CREATE TABLE drv_infile (line TEXT)");
  // LOCAL INFILE is refused, and the row count of 0 shows no part of the file was loaded.
  auto load = pool->Exec(bg, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE drv_infile");
  EXPECT_FALSE(load.ok());
  EXPECT_EQ(MustQuery(pool, "SELECT COUNT(*) FROM drv_infile").rows[0][0], Value(0));
}

} // namespace
} // namespace vex
