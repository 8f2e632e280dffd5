// The Cassandra manager against the fake CQL server: options, TLS checks
// inside the handshake, the connect limit, USE swapping sessions, paging by
// offset over cached states, statement lists and the read-only twin.

#include "backend/service/cassandra/cassandra_manager.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "backend/platform/json.h"
#include "backend/service/query_log.h"
#include "fakes/cql_fake_server.h"
#include "support/file_testing.h"
#include "support/test_certs.h"
#include "support/test_env.h"

namespace vex {
namespace {

using fakes::CellInt;
using fakes::CellText;
using fakes::CqlFakeError;
using fakes::CqlFakeOptions;
using fakes::CqlFakeRequest;
using fakes::CqlFakeResponse;
using fakes::CqlFakeServer;
using fakes::CqlFakeTable;
using fakes::CqlInt;
using fakes::CqlText;

// Builds connection parameters for the "cassandra" type. The options text is parsed as JSON into
// driverOptions; a parse failure is flagged as a test failure but still leaves an empty JsonNode,
// so the caller gets usable params.
ConnectParams paramsFor(const std::string &host, int port, const std::string &options = "{}") {
  ConnectParams p;
  p.type = "cassandra";
  p.host = host;
  p.port = port;
  auto j = ParseJson(options);
  EXPECT_TRUE(j.ok());
  p.driverOptions = j.ok() ? *j : JsonNode{};
  return p;
}

// Points the parameters at a running fake server by taking its listening address and port.
ConnectParams paramsFor(const CqlFakeServer &f, const std::string &options = "{}") {
  return paramsFor(f.options().address, f.port(), options);
}

// Opens a manager named "cass-test". On failure the error goes into the expectation and nullptr is
// returned, so callers must check the pointer before use, as the tests do with ASSERT_TRUE.
std::shared_ptr<CassandraManager> connect(const ConnectParams &p) {
  auto m = NewCassandraManager("cass-test", p);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? *m : nullptr;
}

// A one-column int table holding 0..n-1, so a row's value equals its position and page contents
// can be compared with range().
CqlFakeTable numbers(int n) {
  CqlFakeTable t;
  t.columns = {{"id", CqlInt()}};
  for (int i = 0; i < n; ++i) {
    t.rows.push_back({CellInt(i)});
  }
  return t;
}

// Reads column 0 of each row as an integer; it assumes every row has at least one column.
std::vector<std::int64_t> ids(const DBResult &r) {
  std::vector<std::int64_t> out;
  for (const auto &row : r.results) {
    out.push_back(row[0].asInt());
  }
  return out;
}

// Half-open range: range(20, 25) gives 20, 21, 22, 23, 24, and from >= to gives an empty vector.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (auto i = from; i < to; ++i) {
    v.push_back(i);
  }
  return v;
}

// Counts the requests the fake received whose text equals q exactly, which shows how many fetches
// one page read made.
int countOf(const CqlFakeServer &f, const std::string &q) {
  int n = 0;
  for (const auto &s : f.Queries()) {
    n += s == q;
  }
  return n;
}

// ------------------------------------------------------------ options

TEST(CassandraOptions, ContactPointsPortsAndTheirErrors) {
  // Contact points split on commas and whitespace, tab included. With port 0 each bare host gets
  // 9042 and an explicit :port wins. IPv6 comes back in brackets, so the unbracketed "::1" becomes
  // "[::1]:9042" and "[::1]:9044" keeps its port.
  auto ok = cassandraOptionsFromParams(paramsFor("a, b:9043 [::1] [::1]:9044,\t::1", 0));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->nodes, (std::vector<std::string>{"a:9042", "b:9043", "[::1]:9042", "[::1]:9044",
                                                 "[::1]:9042"}));
  struct Case {
    const char *host;
    int port;
    const char *want;
  };
  // Each case must fail with exactly this text. A list of separators alone has no host, and an
  // unclosed bracket or text after one is malformed. A per-host port must lie in 1..65535, and the
  // port parameter is checked too: 70000 and -1 are both refused.
  const Case cases[] = {
      {" , ,", 0, "at least one contact point is required"},
      {"[::1", 0, "invalid contact point: [::1"},
      {"[::1]x", 0, "invalid contact point: [::1]x"},
      {"a:0", 0, "invalid port in contact point: a:0"},
      {"a:70000", 0, "invalid port in contact point: a:70000"},
      {"a", 70000, "invalid port: 70000"},
      {"a", -1, "invalid port: -1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    auto r = cassandraOptionsFromParams(paramsFor(c.host, c.port));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(CassandraOptions, DriverOptionsAndKeyspaces) {
  struct Case {
    const char *options;
    std::uint16_t consistency;
    std::int64_t fetchSize;
    bool tls;
  };
  // Consistency is expected as a numeric code: 6 for the trimmed, case-insensitive " local_quorum
  // ", 1 for "ONE", and 10 when none is given. fetchSize takes a whole number or a trimmed numeric
  // string; 250.5, 3000000000, "abc" and -3 each fall back to 500 rather than fail. tls accepts
  // true or "true"; "yes" leaves it unset.
  const Case cases[] = {
      {R"({"consistency":" local_quorum ","fetchSize":250})", 6, 250, false},
      {R"({"fetchSize":" 250 ","tls":"true"})", 10, 250, true},
      {R"({"fetchSize":250.5,"tls":true})", 10, 500, true},
      {R"({"fetchSize":3000000000,"tls":"yes"})", 10, 500, false},
      {R"({"fetchSize":"abc","consistency":"ONE"})", 1, 500, false},
      {R"({"fetchSize":-3})", 10, 500, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    auto r = cassandraOptionsFromParams(paramsFor("h", 0, c.options));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->consistency, c.consistency);
    EXPECT_EQ(r->fetchSize, c.fetchSize);
    EXPECT_EQ(r->tls.has_value(), c.tls);
  }
  // An unknown level is an error, and the message shows the name upper-cased after normalising.
  auto two = cassandraOptionsFromParams(paramsFor("h", 0, R"({"consistency":"two"})"));
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "unsupported consistency level: TWO");
  // Unquoted names are trimmed and lower-cased. Quoted names keep their case, and a doubled quote
  // inside collapses to one, so "\"a\"\"b\"" reads as a"b.
  EXPECT_EQ(cqlKeyspaceName(" MyKs "), "myks");
  EXPECT_EQ(cqlKeyspaceName("\"MyKs\""), "MyKs");
  EXPECT_EQ(cqlKeyspaceName("\"a\"\"b\""), "a\"b");
  // Going the other way, the cluster config re-escapes the keyspace for CQL by doubling the
  // embedded quote: a"b becomes a""b.
  auto cfg = cqlClusterConfig(*cassandraOptionsFromParams(paramsFor("h", 0)), "a\"b");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->keyspace, "a\"\"b");
}

TEST(CassandraOptions, TLSDemandedInSSLSettingsAloneIsRefusedNotSentInClear) {
  struct Case {
    const char *mode;
    bool refused;
  };
  // Only the exact modes "", disable, allow and prefer pass without a tls driver option. The match
  // is case-sensitive, so "Disable" is refused like require, verify-ca, verify-full and
  // verify-identity. The refusal names the "tls" driver option so the user knows where TLS must be
  // asked for.
  const Case cases[] = {{"", false},           {"disable", false}, {"allow", false},
                        {"prefer", false},     {"require", true},  {"verify-ca", true},
                        {"verify-full", true}, {"Disable", true},  {"verify-identity", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    auto p = paramsFor("h", 0);
    p.ssl = SSLConfig{};
    p.ssl->mode = c.mode;
    auto r = cassandraOptionsFromParams(p);
    ASSERT_EQ(r.ok(), !c.refused);
    if (c.refused) {
      EXPECT_NE(r.error().message().find("\"tls\" driver option"), std::string::npos);
    }
  }
}

TEST(CassandraOptions, ClientCertificateWithoutKeyIsRefusedBeforeDialling) {
  CqlFakeServer f;
  // A certificate path without a key path fails the option checks, and the fake's zero connection
  // count shows the manager never dialled.
  auto m = NewCassandraManager(
      "x", paramsFor(f, R"({"tls":true,"clientCertPath":"/nonexistent/client.pem"})"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "both client cert and client key must be provided together");
  EXPECT_EQ(f.Connections(), 0);
}

// ------------------------------------------------------------ sessions

TEST(CassandraSession, PasswordConnectVersionAndClose) {
  // The fake demands this user and password and reports a ScyllaDB version. The manager shows that
  // version only when the connection type says ScyllaDB; for the cassandra type the expected
  // version is "Cassandra 4.1.5".
  CqlFakeOptions o;
  o.user = "cassandra";
  o.password = "pw-123";
  o.scyllaVersion = "2025.1.0";
  CqlFakeServer f(o);
  auto p = paramsFor(f);
  p.user = "cassandra";
  p.pass = SecretBytes(std::string_view("pw-123"));
  auto m = connect(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetVersion(Context::Background()), "Cassandra 4.1.5");
  p.type = "ScyllaDB";
  auto s = connect(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetVersion(Context::Background()), "ScyllaDB 2025.1.0");
  // Close answers true. Afterwards the manager reports not connected, an empty version, and
  // refuses Execute. A second Close also answers true, so closing twice is expected to be
  // harmless.
  EXPECT_TRUE(m->Close());
  EXPECT_FALSE(m->IsConnected());
  EXPECT_EQ(m->GetVersion(Context::Background()), "");
  EXPECT_EQ(m->Execute(Context::Background(), "SELECT 1", {}).message, "not connected");
  EXPECT_TRUE(m->Close());
  // With a wrong password the open must fail, and its message must not echo the password.
  p.pass = SecretBytes(std::string_view("wrong"));
  auto bad = NewCassandraManager("x", p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("wrong"), std::string::npos);
}

TEST(CassandraSession, ConnectLimitAgainstASilentServer) {
  CqlFakeOptions o;
  // The server accepts the socket but never answers STARTUP, so only the open limit can end the
  // wait.
  o.silentStartup = true;
  CqlFakeServer f(o);
  auto cfg = cqlClusterConfig(*cassandraOptionsFromParams(paramsFor(f)), "");
  ASSERT_TRUE(cfg.ok());
  // connectTimeout is 5 s but cqlOpenSession gets a limit of 1 s. Failing within 2.5 s shows the
  // explicit limit bounds the whole open, not the per-connection timeout.
  cfg->connectTimeout = std::chrono::seconds(5);
  const auto start = std::chrono::steady_clock::now();
  auto s = cqlOpenSession(*cfg, std::chrono::seconds(1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Could not connect within 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // The manager's own limit: twice a connect limit of 1 s, so it gives up at
  // 2 s (the margin is for a loaded machine).
  const auto again = std::chrono::steady_clock::now();
  auto m = NewCassandraManager("x", paramsFor(f, R"({"connectTimeoutSecs":1})"));
  ASSERT_FALSE(m.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(4000));
}

TEST(CassandraSession, SilentPeersDoNotHoldTheOpen) {
  CqlFakeServer f;
  // Two peers are listed in the cluster's peer table, but each is a silent server on another
  // loopback address with the same port. If the open waited for them one after another, it would
  // take about 2 s.
  CqlFakeOptions o;
  o.port = f.port();
  o.silent = true;
  o.address = "127.0.0.2";
  CqlFakeServer silent2(o);
  o.address = "127.0.0.3";
  CqlFakeServer silent3(o);
  f.AddPeer("127.0.0.2", "dc1");
  f.AddPeer("127.0.0.3", "dc1");
  // Twice the connect limit of 1 s is the open's deadline; opened one after
  // another, the two peers would use it up.
  const auto start = std::chrono::steady_clock::now();
  auto m = connect(paramsFor(f, R"({"connectTimeoutSecs":1})"));
  ASSERT_TRUE(m);
  // 1.8 s is under that 2 s, so this holds only if the silent peers do not delay the open. The
  // query then checks that the session works through the answering node.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
  EXPECT_EQ(
      m->Execute(Context::Background(), "SELECT key FROM system.local WHERE key = 'local'", {})
          .resultCode,
      kRCOk);
}

TEST(CassandraSession, ASessionThatArrivesAfterTheDeadlineIsClosed) {
  CqlFakeOptions o;
  // STARTUP is answered after 1.5 s, past the 1 s limit, so the session completes only after the
  // open has already given up.
  o.startupDelay = std::chrono::milliseconds(1500);
  CqlFakeServer f(o);
  auto cfg = cqlClusterConfig(*cassandraOptionsFromParams(paramsFor(f)), "");
  ASSERT_TRUE(cfg.ok());
  auto s = cqlOpenSession(*cfg, std::chrono::seconds(1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Could not connect within 1 seconds");
  // Polls for up to 3 s (300 × 10 ms) for the late session to be closed. Exactly one STARTUP and
  // one disconnect show it was dropped, not kept or retried.
  for (int i = 0; i < 300 && f.Disconnects() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.Startups(), 1);
  EXPECT_EQ(f.Disconnects(), 1);
}

TEST(CassandraSession, LocalDatacenterMustBeInTheCluster) {
  CqlFakeServer f;
  // The fake's own node is in dc1 and its only peer in DC2. "DC1" is refused although dc1 exists,
  // so the datacenter match is case-sensitive, and the error lists the datacenters the cluster
  // reported.
  f.AddPeer("127.0.0.9", "DC2");
  auto m = NewCassandraManager("x", paramsFor(f, R"({"localDatacenter":"DC1"})"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "local datacenter \"DC1\" is not in this cluster; its datacenters are: DC2, dc1");
}

TEST(CassandraSession, UseSwapsSessionsAndClosesTheOldOneAfterItsHolders) {
  CqlFakeServer f;
  auto m = connect(paramsFor(f));
  ASSERT_TRUE(m);
  // Holding the acquired handle keeps a reference to the current session, so the swap below must
  // not close that session while it is held.
  auto held = m->acquire();
  auto old = held->session;
  // A quoted keyspace keeps its case. USE answers kRCOkExecution, is classed as DML, and later
  // acquires see the new keyspace.
  auto r = m->Execute(Context::Background(), "USE \"Other\";", {});
  ASSERT_EQ(r.resultCode, kRCOkExecution) << r.message;
  EXPECT_EQ(r.statementType, kSTDML);
  EXPECT_EQ(m->acquire()->keyspace, "Other");
  // After 100 ms the old session is still open because held refers to it. Releasing held should
  // let it close within about a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(old->Closed());
  held.reset();
  for (int i = 0; i < 100 && !old->Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(old->Closed());
  struct Case {
    const char *sql;
    const char *want;
  };
  // USE must name exactly one keyspace. No name, two words, a second statement or a trailing
  // comment are each refused.
  const Case cases[] = {
      {"USE", "USE needs a keyspace name"},
      {"USE a b", "USE takes one keyspace name"},
      {"USE a; SELECT 1", "USE takes one keyspace name"},
      {"USE a -- why", "USE takes one keyspace name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(m->Execute(Context::Background(), c.sql, {}).message, c.want);
  }
  // Trailing semicolons are dropped and the unquoted KS is lower-cased to ks.
  EXPECT_EQ(m->Execute(Context::Background(), "USE KS;;", {}).resultCode, kRCOkExecution);
  EXPECT_EQ(m->acquire()->keyspace, "ks");
}

TEST(CassandraSession, TwoUsesAtOnceLeakNoSessionAndHoldersKeepTheirs) {
  CqlFakeServer f;
  auto m = connect(paramsFor(f));
  ASSERT_TRUE(m);
  // Each USE's checks wait a little, so the two opens overlap.
  f.On("SELECT key FROM system.local WHERE key = 'local'", [](const CqlFakeRequest &) {
    CqlFakeTable t;
    t.columns = {{"key", CqlText()}};
    t.rows = {{CellText("local")}};
    auto r = CqlFakeResponse::Rows(t);
    r.delay = std::chrono::milliseconds(150);
    return r;
  });
  f.OnRows("SELECT id FROM ks.t", numbers(1));
  // Connections opened before the swaps, so the count below covers only what the two USE
  // statements opened.
  const int before = f.Connections();
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, reads{0};
  // Holders that take the session, read through it and let go all along.
  std::vector<std::thread> holders;
  // Three threads acquire, read twice and release in a loop for the whole swap. A read failing on
  // a session closed under it counts in failed.
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&] {
      while (!stop) {
        auto h = m->acquire();
        for (int n = 0; n < 2; ++n) {
          if (!h->session ||
              !h->session->Query(Context::Background(), "SELECT id FROM ks.t", {}).ok()) {
            ++failed;
          } else {
            ++reads;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      }
    });
  }
  DBResult a, b;
  // Both USE statements start at once from their own threads; their results are read only after
  // both joins.
  std::thread ta([&] { a = m->Execute(Context::Background(), "USE ks_a", {}); });
  std::thread tb([&] { b = m->Execute(Context::Background(), "USE ks_b", {}); });
  ta.join();
  tb.join();
  stop = true;
  for (auto &t : holders) {
    t.join();
  }
  EXPECT_EQ(a.resultCode, kRCOkExecution) << a.message;
  EXPECT_EQ(b.resultCode, kRCOkExecution) << b.message;
  EXPECT_EQ(failed, 0);
  EXPECT_GT(reads, 0);
  auto held = m->acquire();
  ASSERT_TRUE(held->session);
  // Either USE may finish last. Whichever did, the current session stays open and carries that
  // keyspace.
  EXPECT_TRUE(held->keyspace == "ks_a" || held->keyspace == "ks_b") << held->keyspace;
  EXPECT_FALSE(held->session->Closed());
  held.reset();
  // Both replaced sessions, the first and the one the later swap replaced,
  // close: the server sees every connection but the current one go.
  const int opened = f.Connections() - before;
  // Two opens, one per USE. Together with the original session that makes three connections: two
  // replaced ones disconnect, and Close accounts for the third.
  EXPECT_EQ(opened, 2);
  for (int i = 0; i < 200 && f.Disconnects() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.Disconnects(), 2);
  m->Close();
  for (int i = 0; i < 200 && f.Disconnects() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.Disconnects(), 3);
}

TEST(CassandraSession, CloseDuringTheOpenOfAUseAnswersNotConnected) {
  CqlFakeServer f;
  std::atomic<int> checks{0};
  // The first check comes from the manager's own open and answers at once. Every later check, here
  // from the USE's open, waits 400 ms.
  f.On("SELECT key FROM system.local WHERE key = 'local'", [&](const CqlFakeRequest &) {
    CqlFakeTable t;
    t.columns = {{"key", CqlText()}};
    t.rows = {{CellText("local")}};
    auto r = CqlFakeResponse::Rows(t);
    if (++checks > 1) {
      r.delay = std::chrono::milliseconds(400);
    }
    return r;
  });
  auto m = connect(paramsFor(f));
  ASSERT_TRUE(m);
  // Close lands 100 ms into the USE's 400 ms open. The USE must then answer "not connected"
  // instead of installing its new session on a closed manager.
  std::thread closer([m] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m->Close();
  });
  auto r = m->Execute(Context::Background(), "USE ks2", {});
  closer.join();
  EXPECT_EQ(r.message, "not connected");
  EXPECT_FALSE(m->IsConnected());
}

// ------------------------------------------------------------ TLS

struct TLSFake {
  // A TLS server context plus the CA file a client needs to trust it; dir is the temp folder
  // holding that file.
  std::string dir;
  std::string caPath;
  std::shared_ptr<SSL_CTX> ctx;
};

// Creates a self-signed test CA and issues a server-auth leaf whose only DNS names are dnsNames.
// It writes the CA PEM to a fresh temp dir and builds a server SSL_CTX from the leaf's certificate
// and key. The shared_ptr frees the context with SSL_CTX_free.
TLSFake tlsFake(const std::vector<std::string> &dnsNames) {
  auto ca = testing::TestCert::SelfSigned(testing::CAProfile("Test CA"));
  testing::CertProfile leaf;
  leaf.commonName = "node";
  leaf.dnsNames = dnsNames;
  leaf.extKeyUsage = "serverAuth";
  auto cert = ca.Issue(leaf);
  TLSFake t;
  t.dir = testing::MakeTempDir("vex-cql-tls-");
  t.caPath = t.dir + "/ca.pem";
  testing::WriteTextFile(t.caPath, ca.CertPEM());
  t.ctx.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate(t.ctx.get(), cert.cert());
  SSL_CTX_use_PrivateKey(t.ctx.get(), cert.key());
  return t;
}

TEST(CassandraTLS, ADNSOnlyCertificateMatchesAContactHostDialledByIP) {
  auto t = tlsFake({"localhost"});
  CqlFakeOptions o;
  o.tls = t.ctx;
  CqlFakeServer f(o);
  auto p = paramsFor("127.0.0.1, localhost", f.port(),
                     R"({"tls":true,"caCertPath":")" + t.caPath + R"("})");
  auto m = connect(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(
      m->Execute(Context::Background(), "SELECT key FROM system.local WHERE key = 'local'", {})
          .resultCode,
      kRCOk);
}

TEST(CassandraTLS, ANodeWhoseNamesDoNotMatchNeverSeesStartup) {
  auto t = tlsFake({"other.test"});
  CqlFakeOptions o;
  o.tls = t.ctx;
  o.user = "u";
  o.password = "p";
  CqlFakeServer f(o);
  auto p = paramsFor("127.0.0.1", f.port(), R"({"tls":true,"caCertPath":")" + t.caPath + R"("})");
  p.user = "u";
  p.pass = SecretBytes(std::string_view("p"));
  auto m = NewCassandraManager("x", p);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(
      m.error().message().find("the node's certificate is not valid for 127.0.0.1, 127.0.0.1"),
      std::string::npos)
      << m.error().message();
  EXPECT_EQ(f.Startups(), 0);
  // Without the CA the chain itself fails; there is no fall-back to no check.
  auto noCA = NewCassandraManager("x", paramsFor("127.0.0.1", f.port(), R"({"tls":true})"));
  ASSERT_FALSE(noCA.ok());
  EXPECT_EQ(f.Startups(), 0);
  // With the names check off the chain alone decides: the handshake passes
  // and the node asks for the password, which this request lacks.
  auto off = NewCassandraManager(
      "x",
      paramsFor("127.0.0.1", f.port(),
                R"({"tls":true,"hostnameVerification":false,"caCertPath":")" + t.caPath + R"("})"));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "the node requires authentication, but no user name was given");
  // STARTUP reaches the server once here, which proves the two earlier refusals never got that
  // far.
  EXPECT_EQ(f.Startups(), 1);
}

// ------------------------------------------------------------ paging

class CassandraPaging : public ::testing::Test {
protected:
  void SetUp() override {
    // fetchSize 7 keeps skip steps distinguishable from the page size of 10 used below.
    m = connect(paramsFor(f, R"({"fetchSize":7})"));
    ASSERT_TRUE(m);
  }
  // Runs one page read through the manager with a background context. size is the row count asked
  // for, and offset is the row to start at.
  DBResult page(const std::string &sql, std::int64_t size, std::int64_t offset,
                const std::vector<Value> &args = {}) {
    return m->ExecutePage(Context::Background(), sql, size, offset, args);
  }
  CqlFakeServer f;
  std::shared_ptr<CassandraManager> m;
};

TEST_F(CassandraPaging, SequentialPagesResumeFromCursorsWithoutSkipping) {
  const std::string q = "SELECT id FROM ks.t";
  std::vector<std::int32_t> sizes;
  // Records the page size of every request for q; the fake serves the 25 rows in pages of that
  // size.
  f.On(q, [&](const CqlFakeRequest &r) {
    sizes.push_back(r.pageSize);
    return CqlFakeResponse::Rows(numbers(25));
  });
  for (int i = 0; i < 3; ++i) {
    sizes.clear();
    // Pages at offsets 0, 10 and 20. The third holds only rows 20..24, and hasNext is true for the
    // first two only.
    auto r = page(q, 10, i * 10);
    ASSERT_EQ(r.resultCode, kRCOk) << r.message;
    EXPECT_EQ(ids(r), range(i * 10, std::min(25, i * 10 + 10)));
    EXPECT_EQ(r.stats->hasNext, i < 2);
    // No page but the first skips; each reads its rows and at most one probe.
    const std::vector<std::int32_t> want =
        i < 2 ? std::vector<std::int32_t>{10, 1} : std::vector<std::int32_t>{10};
    EXPECT_EQ(sizes, want) << "page " << i;
  }
  // A jump beyond the last cursor skips in steps of the fetch size.
  sizes.clear();
  // The cache holds positions only where earlier pages stopped. Reaching 23 needs skipping from
  // the nearest one, in requests of the fetch size 7, before the two rows are read.
  auto far = page(q, 2, 23);
  EXPECT_EQ(ids(far), range(23, 25));
  EXPECT_EQ(far.stats->hasNext, false);
  // Offset below zero reads like 0; a result ending inside the skip has no rows.
  EXPECT_EQ(ids(page(q, 3, -5)), range(0, 3));
  // Offset 40 lies past the 25 rows. The result is OK and empty but still carries the column list.
  auto past = page(q, 5, 40);
  EXPECT_EQ(past.resultCode, kRCOk);
  EXPECT_TRUE(past.results.empty());
  EXPECT_EQ(past.columns.size(), 1u);
}

TEST_F(CassandraPaging, LimitTenResumesWithPagesOfNine) {
  const std::string q = "SELECT id FROM ks.t LIMIT ?";
  // Declares the bound marker as the [limit] int, so the fake treats the argument as the LIMIT
  // value.
  f.SetMarkers(q, {{"[limit]", CqlInt()}});
  std::vector<std::int32_t> sizes;
  f.On(q, [&](const CqlFakeRequest &r) {
    sizes.push_back(r.pageSize);
    return CqlFakeResponse::Rows(numbers(10));
  });
  auto first = page(q, 20, 0, {Value("10")});
  ASSERT_EQ(first.resultCode, kRCOk) << first.message;
  EXPECT_EQ(ids(first), range(0, 10));
  // sizes is cleared after this, so the checks below see only the resumed reads.
  EXPECT_EQ(sizes.front(), 20); // from the start: the asked size
  sizes.clear();
  auto p2 = page(q, 4, 0, {Value("10")});
  // p2 fills the cache so that p3 resumes from its cursor. Every request size after that must stay
  // at 9 or less.
  auto p3 = page(q, 4, 4, {Value("10")});
  EXPECT_EQ(ids(p3), range(4, 8));
  for (auto s : sizes) {
    EXPECT_LE(s, 9);
  }
  // cqlResumeCap comes from the LIMIT: 10 gives 9, 2 gives 1, and a bound argument that is not a
  // number gives 1. A statement with no LIMIT gives 0.
  EXPECT_EQ(cqlResumeCap("SELECT * FROM t LIMIT 10", {}), 9);
  EXPECT_EQ(cqlResumeCap("SELECT * FROM t LIMIT 2", {}), 1);
  EXPECT_EQ(cqlResumeCap("SELECT * FROM t LIMIT ?", {Value("x")}), 1);
  EXPECT_EQ(cqlResumeCap("SELECT * FROM t", {}), 0);
}

TEST_F(CassandraPaging, AnOversizePageFallsBackToTheRightSlice) {
  const std::string q = "SELECT id FROM ks.loose";
  // The fake ignores the asked page size and sends 8 rows per page. The reader must cut rows
  // 10..14 out of whatever pages arrive and still see that more rows follow.
  f.On(q, [](const CqlFakeRequest &) {
    auto r = CqlFakeResponse::Rows(numbers(30));
    r.pageSizeOverride = 8;
    return r;
  });
  auto r = page(q, 5, 10);
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(ids(r), range(10, 15));
  EXPECT_EQ(r.stats->hasNext, true);
}

TEST_F(CassandraPaging, TheProbeRunsThroughEmptyPagesWithANextState) {
  const std::string q = "SELECT id FROM ks.sparse";
  // After row 10 the fake sends 3 empty pages that each still carry a paging state, then ends.
  f.On(q, [](const CqlFakeRequest &) {
    auto r = CqlFakeResponse::Rows(numbers(10));
    r.emptyAt = 10;
    r.emptyPages = 3;
    return r;
  });
  auto r = page(q, 10, 0);
  ASSERT_EQ(r.resultCode, kRCOk) << r.message;
  EXPECT_EQ(r.results.size(), 10u);
  EXPECT_EQ(r.stats->hasNext, false);
  // One request for the page plus three for the probe, which keeps following empty pages while
  // they carry a next state. None has rows, so hasNext is false.
  EXPECT_EQ(countOf(f, q), 1 + 3);
}

TEST_F(CassandraPaging, TheGapLimitIsReadAndOnePastItRefused) {
  const std::string q = "SELECT id FROM ks.big";
  // 100002 rows. A second manager with fetch size 20000 lets the 100000-row skip finish in five
  // requests.
  f.OnRows(q, numbers(100002));
  auto m2 = connect(paramsFor(f, R"({"fetchSize":20000})"));
  ASSERT_TRUE(m2);
  // Reaching offset 100000 from the start discards exactly 100000 rows, which is at the limit and
  // allowed.
  auto at = m2->ExecutePage(Context::Background(), q, 1, 100000, {});
  ASSERT_EQ(at.resultCode, kRCOk) << at.message;
  EXPECT_EQ(ids(at), range(100000, 100001));
  // 200002 is 100001 rows past the nearest cursor, one over the limit, so the read is refused with
  // the text below.
  auto beyond = m2->ExecutePage(Context::Background(), q, 1, 100001 + 100001, {});
  EXPECT_EQ(beyond.message,
            "Offset 200002 is too far ahead: reaching it would read and discard 100001 rows, and "
            "the limit is 100000. Run the statement again from the editor to start at the first "
            "row, or narrow the query.");
  // Offset 100001 is where the page just read ended, yet it is refused as 100001 rows from the
  // start. That holds only if no cursor for this statement remains after the refusal above.
  auto fresh = m2->ExecutePage(Context::Background(), q, 1, 100001, {});
  EXPECT_EQ(fresh.message.rfind("Offset 100001 is too far ahead", 0), 0u) << fresh.message;
}

// Rows 0..n-1 in pages of the asked size; cancels ctx at its fetch number
// cancelAt.
class CancellingSource : public cqlPageSource {
public:
  CancellingSource(int n, ContextPtr ctx, int cancelAt) : n_(n), ctx_(ctx), cancelAt_(cancelAt) {}
  // The state is a single byte holding the next row index, and an empty state starts at row 0.
  // count is set even when scan is false, but rows are built only when scanning. A cancelAt_ of 0
  // never matches, since fetches is at least 1 after the increment.
  Result<cqlFetched> fetch(const ContextPtr &, const Bytes &state, std::int64_t size,
                           bool scan) override {
    if (++fetches == cancelAt_) {
      ctx_->Cancel();
    }
    const std::int64_t from = state.empty() ? 0 : state[0];
    const std::int64_t to = std::min<std::int64_t>(n_, from + size);
    cqlFetched f;
    f.isRows = true;
    f.count = to - from;
    for (auto i = from; scan && i < to; ++i) {
      f.rows.push_back({Value(i)});
    }
    if (to < n_) {
      // A next state is given only while rows remain, so the page holding the last row ends the
      // result.
      f.next = Bytes{static_cast<std::uint8_t>(to)};
    }
    return f;
  }
  // Number of fetch calls so far; tests read it to see whether a read stopped early.
  int fetches = 0;

private:
  int n_;
  ContextPtr ctx_;
  int cancelAt_;
};

TEST_F(CassandraPaging, ACancelledReadFailsBeforeItsNextFetchAndForgetsTheStatement) {
  cqlPagingStates cache;
  auto ctx = Context::WithCancel(Context::Background());
  CancellingSource first(100, ctx, 0);
  // cancelAt 0 never cancels. Reading 10 rows from offset 0 leaves one cursor under the key built
  // from these four values.
  auto ok = cqlReadPage(ctx, first, cache, "ks", "SELECT x", "[]", 10, 0, 5);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(cache.cursorsOf({"ks", "SELECT x", "[]", 10}), 1u);
  CancellingSource second(100, ctx, 1);
  // Offset 10 resumes from that cursor, but this source cancels on its first fetch. The read fails
  // with "query canceled" after that one fetch, and the cache ends up empty, dropping the earlier
  // cursor too.
  auto r = cqlReadPage(ctx, second, cache, "ks", "SELECT x", "[]", 10, 10, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query canceled");
  EXPECT_EQ(second.fetches, 1);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(CassandraPaging, CursorCacheEvictsByUseAndByOffset) {
  cqlPagingStates c;
  // Nine statements go into a cache that keeps eight. q0, used least recently, is evicted, so its
  // nearest cursor falls back to offset 0.
  for (int i = 0; i < 9; ++i) {
    c.remember({"ks", "q" + std::to_string(i), "[]", 10}, 10, Bytes{1});
  }
  EXPECT_EQ(c.size(), 8u);
  EXPECT_EQ(c.nearest({"ks", "q0", "[]", 10}, 10).first, 0);
  EXPECT_EQ(c.nearest({"ks", "q1", "[]", 10}, 10).first, 10);
  // Keyspace and argument text are part of the key. The same statement under another keyspace, or
  // with other arguments, finds no cursor.
  EXPECT_EQ(c.nearest({"other", "q1", "[]", 10}, 10).first, 0);
  EXPECT_EQ(c.nearest({"ks", "q1", "[\"x\"]", 10}, 10).first, 0);
  // Offsets 10..2010 give q1 201 cursors (10 was already there), one over the cap of 200. The
  // lowest offset is dropped, so 15 now resolves to 0 while 25 still finds 20.
  for (int i = 1; i <= 201; ++i) {
    c.remember({"ks", "q1", "[]", 10}, i * 10, Bytes{2});
  }
  EXPECT_EQ(c.cursorsOf({"ks", "q1", "[]", 10}), 200u);
  EXPECT_EQ(c.nearest({"ks", "q1", "[]", 10}, 15).first, 0);
  EXPECT_EQ(c.nearest({"ks", "q1", "[]", 10}, 25).first, 20);
}

// ------------------------------------------------------------ statements

TEST(CassandraStatements, KindsAndTheReadOnlyTwin) {
  CqlFakeServer f;
  // Schema answers classify as DDL and void answers as DML.
  f.On("CREATE TABLE ks.t (a int PRIMARY KEY)",
       [](const CqlFakeRequest &) { return CqlFakeResponse::Schema(); });
  f.On("INSERT INTO ks.t (a) VALUES (1)",
       [](const CqlFakeRequest &) { return CqlFakeResponse::Void(); });
  auto m = connect(paramsFor(f));
  ASSERT_TRUE(m);
  auto ddl = m->Execute(Context::Background(), "CREATE TABLE ks.t (a int PRIMARY KEY)", {});
  EXPECT_EQ(ddl.resultCode, kRCOkExecution);
  EXPECT_EQ(ddl.statementType, kSTDDL);
  EXPECT_EQ(ddl.message, "Execution succeeded.");
  EXPECT_EQ(m->Execute(Context::Background(), "INSERT INTO ks.t (a) VALUES (1)", {}).statementType,
            kSTDML);
  // The manager offers no managed transaction; asking for one fails.
  EXPECT_FALSE(m->BeginManagedTx(Context::Background()).ok());

  auto p = paramsFor(f);
  p.readonly = true;
  auto ro = connect(p);
  ASSERT_TRUE(ro);
  // The query count is taken before the read-only writes. It is unchanged afterwards, so both
  // refusals happen before anything reaches the server.
  const auto before = f.Queries().size();
  EXPECT_EQ(ro->Execute(Context::Background(), "INSERT INTO ks.t (a) VALUES (1)", {}).message,
            "read-only mode: write operations are not allowed");
  EXPECT_EQ(ro->ExecuteUpdates(Context::Background(), {"INSERT INTO ks.t (a) VALUES (1)"}).message,
            "read-only mode: write operations are not allowed");
  EXPECT_EQ(f.Queries().size(), before);
  EXPECT_EQ(ro->ExecutePage(Context::Background(),
                            "SELECT key FROM system.local WHERE key = 'local'", 10, 0, {})
                .resultCode,
            kRCOk);
  // Page reads and USE still pass in read-only mode.
  EXPECT_EQ(ro->Execute(Context::Background(), "USE ks", {}).resultCode, kRCOkExecution);
  // After Close, the read-only refusal still comes before the not-connected answer.
  ro->Close();
  EXPECT_EQ(ro->Execute(Context::Background(), "INSERT INTO ks.t (a) VALUES (1)", {}).message,
            "read-only mode: write operations are not allowed");
}

TEST(CassandraStatements, ListsGoAsOneBatchOrOneByOneWithTheirMessages) {
  CqlFakeServer f;
  auto m = connect(paramsFor(f));
  ASSERT_TRUE(m);
  const std::vector<std::string> inserts = {"INSERT INTO t (a) VALUES (1)",
                                            "INSERT INTO t (a) VALUES (2)",
                                            "INSERT INTO t (a) VALUES (3)"};
  // The three inserts go as a single batch: the fake sees one batch with the statements in order,
  // and the row count is 3.
  auto ok = m->ExecuteUpdates(Context::Background(), inserts);
  ASSERT_EQ(ok.resultCode, kRCOkExecution) << ok.message;
  EXPECT_EQ(ok.stats->rowCount, 3);
  ASSERT_EQ(f.Batches().size(), 1u);
  EXPECT_EQ(f.Batches()[0], inserts);

  // Schema statements run one by one. These succeed, and the two registered below fail, one
  // refused and one timed out, so the messages can report what was applied.
  for (const auto &ddl :
       {"CREATE TABLE a (k int PRIMARY KEY)", "CREATE TABLE b (k int PRIMARY KEY)", "DROP TABLE c",
        "CREATE INDEX ON a (k)"}) {
    f.On(ddl, [](const CqlFakeRequest &) { return CqlFakeResponse::Schema(); });
  }
  f.On("DROP TABLE gone", [](const CqlFakeRequest &) {
    return CqlFakeResponse::Fail(CqlFakeError::Invalid("Table 'ks.gone' doesn't exist"));
  });
  f.On("DROP TABLE slow", [](const CqlFakeRequest &) {
    return CqlFakeResponse::Fail(CqlFakeError::WriteTimeout("Operation timed out"));
  });
  struct Case {
    const char *name;
    std::vector<std::string> list;
    std::string want;
  };
  // A first refusal says nothing was applied, while a time-out warns that the failed statement may
  // still apply. A later refusal reports the statements before it as applied. Mixed changes, an
  // embedded batch (found after a comment and in any case) and USE are refused outright. For blank
  // or query entries, the first bad entry decides the message.
  const Case cases[] = {
      {"refused first",
       {"INSERT INTO nowhere (a) VALUES (1)"},
       "Statement 1 of 1 failed: line 1:0 no viable alternative at input 'INSERT INTO nowhere (a) "
       "VALUES (1)'. Nothing was applied."},
      {"time-out on the third",
       {"CREATE TABLE a (k int PRIMARY KEY)", "CREATE TABLE b (k int PRIMARY KEY)",
        "DROP TABLE slow"},
       "Statement 3 of 3 failed: Operation timed out. Statements 1 to 2 were applied and cannot be "
       "undone. Statement 3 may still apply on the server, so check before running it again."},
      {"second of four refused",
       {"CREATE TABLE a (k int PRIMARY KEY)", "DROP TABLE gone", "DROP TABLE c",
        "CREATE INDEX ON a (k)"},
       "Statement 2 of 4 failed: Table 'ks.gone' doesn't exist. Statement 1 was applied and cannot "
       "be undone."},
      {"mixed",
       {"INSERT INTO t (a) VALUES (1)", "CREATE TABLE a (k int PRIMARY KEY)"},
       "Data changes and schema changes cannot run together here, as nothing could undo the first "
       "if the second failed. Run them separately."},
      {"batch inside",
       {"INSERT INTO t (a) VALUES (1)",
        "/* x */ begin BATCH INSERT INTO t (a) VALUES (2); APPLY BATCH"},
       "A batch cannot be sent along with other statements. Run it on its own."},
      {"use inside",
       {"USE ks", "CREATE TABLE a (k int PRIMARY KEY)"},
       "USE cannot run inside a list of statements. Run it on its own to switch the keyspace."},
      {"blank first", {"  ", "SELECT 1"}, "Empty sql statement"},
      {"query first",
       {"SELECT 1", "  "},
       "Statement: SELECT 1 is a query; only DML/DDL executions allowed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m->ExecuteUpdates(Context::Background(), c.list);
    EXPECT_EQ(r.resultCode, kRCError);
    EXPECT_EQ(r.message, c.want);
  }
  // Still one batch: none of the failing lists was sent as a batch.
  EXPECT_EQ(f.Batches().size(), 1u);
  // A context cancelled before the call still yields the per-statement message, warning that the
  // statement may have applied.
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_EQ(m->ExecuteUpdates(cancelled, {"CREATE TABLE a (k int PRIMARY KEY)"}).message,
            "Statement 1 of 1 failed: query canceled. Statement 1 may still apply on the server, "
            "so check before running it again.");
  EXPECT_EQ(m->ExecuteUpdates(Context::Background(), {}).message, "Nothing to run");
}

TEST(CassandraStatements, AConditionThatFailedIsAnAnswerNotAFailure) {
  CqlFakeServer f;
  // Every batch gets a single [applied]=false row, which is the answer to a failed condition.
  f.OnBatch([](const CqlFakeRequest &) {
    CqlFakeTable t;
    t.columns = {{"[applied]", fakes::CqlBoolean()}};
    t.rows = {{fakes::CellBoolean(false)}};
    return CqlFakeResponse::Rows(t);
  });
  f.On("UPDATE t SET a = 2 WHERE k = 1 IF a = 1", [](const CqlFakeRequest &) {
    CqlFakeTable t;
    t.columns = {{"[applied]", fakes::CqlBoolean()}, {"a", CqlInt()}};
    t.rows = {{fakes::CellBoolean(false), CellInt(5)}};
    return CqlFakeResponse::Rows(t);
  });
  auto m = connect(paramsFor(f));
  ASSERT_TRUE(m);
  // A conditional batch whose condition fails still succeeds. The message says nothing changed,
  // and the row count is 2, the number of statements sent.
  auto batch = m->ExecuteUpdates(Context::Background(), {"UPDATE t SET a = 2 WHERE k = 1 IF a = 1",
                                                         "INSERT INTO t (k) VALUES (2)"});
  EXPECT_EQ(batch.resultCode, kRCOkExecution);
  EXPECT_EQ(batch.message, "Execution succeeded. The batch was not applied: its condition was "
                           "not met, so none of its statements changed anything.");
  ASSERT_TRUE(batch.stats);
  EXPECT_EQ(batch.stats->rowCount, 2);
  // A one-statement list names which statement was not applied.
  auto one = m->ExecuteUpdates(Context::Background(), {"UPDATE t SET a = 2 WHERE k = 1 IF a = 1"});
  EXPECT_EQ(one.resultCode, kRCOkExecution);
  EXPECT_EQ(one.message,
            "Execution succeeded. Statement 1 was not applied: its condition was not met.");
  // Run directly, the same update comes back as a query result whose message mentions "Not
  // applied".
  auto direct = m->Execute(Context::Background(), "UPDATE t SET a = 2 WHERE k = 1 IF a = 1", {});
  EXPECT_EQ(direct.resultCode, kRCOk);
  EXPECT_NE(direct.message.find("Not applied"), std::string::npos);
}

// ------------------------------------------------------------ query log

// The log's lines with their time stamps (and the blank after) cut and
// elapsed times made "N": a start entry's first line is its marker alone.
std::vector<std::string> logLines(const std::string &path) {
  // Reads the whole file and strips a leading bracketed stamp from each line. It also replaces
  // each "took <digits> ms" with "took N ms", so the durations match across runs.
  std::vector<std::string> out;
  std::istringstream in(testing::ReadFile(path));
  const std::regex stamp(R"(^\[[^\]]+\] )");
  const std::regex took(R"(took \d+ ms)");
  for (std::string line; std::getline(in, line);) {
    out.push_back(std::regex_replace(std::regex_replace(line, stamp, ""), took, "took N ms"));
  }
  return out;
}

TEST(CassandraQueryLog, StatementsListsAndTheTwinAreLogged) {
  // The log folder is a global setting. It is reset to "" and the temp dir removed at the end, so
  // later tests don't write here.
  const std::string dir = testing::MakeTempDir("cass_log_");
  SetLogFolder(dir);
  const std::string uuid = "cass-querylog";
  CqlFakeServer f;
  f.OnRows("SELECT id FROM ks.t", numbers(3));
  f.On("CREATE TABLE ks.u (a int PRIMARY KEY)",
       [](const CqlFakeRequest &) { return CqlFakeResponse::Schema(); });
  // Both inserts get void answers, so the list of them succeeds.
  for (const char *q : {"INSERT INTO ks.t (id) VALUES (1)", "INSERT INTO ks.t (id) VALUES (2)"}) {
    f.On(q, [](const CqlFakeRequest &) { return CqlFakeResponse::Void(); });
  }
  auto opened = NewCassandraManager(uuid, paramsFor(f));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto m = *opened;
  auto p = paramsFor(f);
  p.readonly = true;
  // The twin's id is the main id plus "-ro", yet its entries are expected in the main id's log
  // file.
  auto twinOpened = NewCassandraManager(uuid + "-ro", p);
  ASSERT_TRUE(twinOpened.ok());
  auto twin = *twinOpened;
  const auto bg = Context::Background();

  EXPECT_EQ(m->Execute(bg, "SELECT id FROM ks.t", {}).resultCode, kRCOk);
  EXPECT_EQ(m->ExecutePage(bg, "SELECT id FROM ks.t", 2, 0, {}).resultCode, kRCOk);
  EXPECT_EQ(m->Execute(bg, "INSERT INTO ks.t (id) VALUES (1)", {}).resultCode, kRCOkExecution);
  EXPECT_EQ(m->Execute(bg, "CREATE TABLE ks.u (a int PRIMARY KEY)", {}).resultCode, kRCOkExecution);
  EXPECT_EQ(m->Execute(bg, "SELECT nope", {}).resultCode, kRCError);
  EXPECT_EQ(m->Execute(bg, "USE ks", {}).resultCode, kRCOkExecution);
  // The expected lines show a list is logged as all its statements first, then one result per
  // statement.
  EXPECT_EQ(m->ExecuteUpdates(
                 bg, {"INSERT INTO ks.t (id) VALUES (1)", "INSERT INTO ks.t (id) VALUES (2)"})
                .resultCode,
            kRCOkExecution);
  // DROP TABLE gone has no handler here, so the fake answers with a syntax error, which is logged
  // inside the list's failure message.
  EXPECT_EQ(m->ExecuteUpdates(bg, {"DROP TABLE gone"}).resultCode, kRCError);
  // Refusals before anything is sent log nothing.
  EXPECT_EQ(m->ExecuteUpdates(bg, {"INSERT INTO ks.t (id) VALUES (1)", "DROP TABLE x"}).resultCode,
            kRCError);
  // The twin's refused insert is expected to log nothing. Its SELECT is logged under the "[AI] "
  // marker instead of a blank line.
  EXPECT_EQ(twin->Execute(bg, "INSERT INTO ks.t (id) VALUES (1)", {}).resultCode, kRCError);
  EXPECT_EQ(twin->Execute(bg, "SELECT id FROM ks.t", {}).resultCode, kRCOk);
  m->Close();
  // A call after Close answers "not connected" and adds no entry.
  EXPECT_EQ(m->Execute(bg, "SELECT id FROM ks.t", {}).message, "not connected");
  twin->Close();

  const std::string refused = "line 1:0 no viable alternative at input 'DROP TABLE gone'";
  // Once the stamp is cut, each entry starts with a blank line, then the statement after "> ",
  // then its outcome. Queries report a row count and executions a time.
  const std::vector<std::string> want = {
      "",
      "> SELECT id FROM ks.t",
      "finished - returned 3 rows",
      "",
      "> SELECT id FROM ks.t",
      "finished - returned 2 rows",
      "",
      "> INSERT INTO ks.t (id) VALUES (1)",
      "success, took N ms",
      "",
      "> CREATE TABLE ks.u (a int PRIMARY KEY)",
      "success, took N ms",
      "",
      "> SELECT nope",
      "Error: line 1:0 no viable alternative at input 'SELECT nope'",
      "",
      "> USE ks",
      // The log's classifier takes a USE for a query; it returns no rows.
      "finished - returned 0 rows",
      "",
      "> INSERT INTO ks.t (id) VALUES (1)",
      "",
      "> INSERT INTO ks.t (id) VALUES (2)",
      "success, took N ms",
      "success, took N ms",
      "",
      "> DROP TABLE gone",
      "Error: Statement 1 of 1 failed: " + refused + ". Nothing was applied.",
      "[AI] ",
      "> SELECT id FROM ks.t",
      "finished - returned 3 rows",
  };
  // The log lives at <folder>/<uuid>/dblog.log.
  EXPECT_EQ(logLines(dir + "/" + uuid + "/dblog.log"), want);
  (void)DeleteLogFiles(uuid);
  SetLogFolder("");
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vex
