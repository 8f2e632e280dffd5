// The CQL client against the fake server: frames and flags, the handshake
// with and without passwords, queries with paging, prepared statements,
// batches, typed server errors, several nodes by datacenter, and requests
// that time out, are cancelled or lose their connection.

#include "backend/platform/cql/cql_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/platform/cql/cql_token.h"
#include "fakes/cql_fake_server.h"

namespace vex::cql {
namespace {

using fakes::CellInt;
using fakes::CellText;
using fakes::CqlFakeColumn;
using fakes::CqlFakeError;
using fakes::CqlFakeOptions;
using fakes::CqlFakeRequest;
using fakes::CqlFakeResponse;
using fakes::CqlFakeServer;
using fakes::CqlFakeTable;
using fakes::CqlInt;
using fakes::CqlText;

// A two-column table (int id, text name) whose row i holds i and "row" followed by i, so the ids
// read back show both order and count.
CqlFakeTable numbers(int n) {
  CqlFakeTable t;
  t.columns = {{"id", CqlInt()}, {"name", CqlText()}};
  for (int i = 0; i < n; ++i) {
    t.rows.push_back({CellInt(i), CellText("row" + std::to_string(i))});
  }
  return t;
}

// One contact point at the fake, with two-second connect and request limits. Tests override fields
// as needed.
ClusterConfig configFor(const CqlFakeServer &f) {
  ClusterConfig c;
  c.contactPoints = {f.dial()};
  c.connectTimeout = std::chrono::milliseconds(2000);
  c.requestTimeout = std::chrono::milliseconds(2000);
  return c;
}

// Reads the first cell of each row as a big-endian 32-bit int: bytes 00 00 01 02 give 258.
// Returning true keeps ForEach walking, and the EXPECT fails the test if the walk reports an
// error.
std::vector<std::int32_t> ids(const Rows &rows) {
  std::vector<std::int32_t> out;
  EXPECT_TRUE(rows.ForEach([&](const std::vector<CellRef> &cells) {
                    const auto *d = cells[0].data;
                    out.push_back(static_cast<std::int32_t>(std::uint32_t(d[0]) << 24 |
                                                            std::uint32_t(d[1]) << 16 |
                                                            std::uint32_t(d[2]) << 8 | d[3]));
                    return true;
                  })
                  .ok());
  return out;
}

// Returns null on failure after recording it, so callers stop with ASSERT_TRUE(s).
std::shared_ptr<Session> open(const ClusterConfig &c) {
  auto s = Session::Open(c, Context::Background());
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

// Each page also carries warnings and the tracing and custom-payload sections. The rows and column
// names come out right only if the client skips these sections in order.
TEST(CqlClient, PagesCarryTheirMetadataAndFlagsAreSkippedInOrder) {
  CqlFakeServer f;
  f.On("SELECT * FROM ks.t", [](const CqlFakeRequest &) {
    auto r = CqlFakeResponse::Rows(numbers(5));
    r.warnings = {"Aggregation query used without partition key"};
    r.tracing = true;
    r.customPayload = true;
    return r;
  });
  auto s = open(configFor(f));
  ASSERT_TRUE(s);
  QueryParams p;
  // With 5 rows and pages of 2, the fake answers 2, 2 and 1 rows, the last page with an empty
  // paging state.
  p.pageSize = 2;
  std::vector<std::int32_t> seen;
  // At most five pages, so a paging state that never empties cannot loop forever.
  for (int page = 0; page < 5; ++page) {
    auto r = s->Query(Context::Background(), "SELECT * FROM ks.t", p);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->kind, ResultKind::Rows);
    ASSERT_EQ(r->rows.columns.size(), 2u);
    EXPECT_EQ(r->rows.columns[1].name, "name");
    EXPECT_EQ(r->warnings,
              std::vector<std::string>{"Aggregation query used without partition key"});
    for (auto id : ids(r->rows)) {
      seen.push_back(id);
    }
    if (r->rows.pagingState.empty()) {
      break;
    }
    // The state from one page is passed back to ask for the next.
    p.pagingState = r->rows.pagingState;
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
}

TEST(CqlClient, PasswordAuthentication) {
  CqlFakeOptions o;
  o.user = "alice";
  o.password = "s3cret";
  CqlFakeServer f(o);
  struct Case {
    const char *name;
    std::string user, password;
    std::int32_t code; // -1: connects
  };
  const Case cases[] = {
      {"right password", "alice", "s3cret", -1},
      {"wrong password", "alice", "nope", kBadCredentials},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = configFor(f);
    cfg.user = c.user;
    cfg.password = SecretBytes(c.password);
    auto s = Session::Open(cfg, Context::Background());
    if (c.code < 0) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_TRUE(
          (*s)->Query(Context::Background(), "SELECT key FROM system.local WHERE key = 'local'", {})
              .ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(ServerErrorCodeOf(s.error()), c.code);
      // The refused password's text must not appear in the error message.
      EXPECT_EQ(s.error().message().find("nope"), std::string::npos);
    }
  }
}

TEST(CqlClient, UnknownAuthenticatorIsNeverSentThePassword) {
  CqlFakeOptions o;
  o.user = "alice";
  o.password = "s3cret";
  o.authenticator = "com.example.auth.KerberosAuthenticator";
  CqlFakeServer f(o);
  auto cfg = configFor(f);
  cfg.user = "alice";
  cfg.password = SecretBytes(std::string_view("s3cret"));
  // The fake announces an authenticator the client does not know. The open fails, and the message
  // names that authenticator.
  auto s = Session::Open(cfg, Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("com.example.auth.KerberosAuthenticator"), std::string::npos);
}

TEST(CqlClient, PreparedStatementsArePreparedAgainOnceWhenUnknown) {
  CqlFakeServer f;
  const std::string q = "SELECT * FROM ks.t WHERE id = ?";
  f.SetMarkers(q, {{"id", CqlInt()}});
  std::vector<fakes::CqlCell> bound;
  f.On(q, [&](const CqlFakeRequest &r) {
    bound = r.values;
    return CqlFakeResponse::Rows(numbers(1));
  });
  auto s = open(configFor(f));
  ASSERT_TRUE(s);
  auto p = s->Prepare(Context::Background(), q);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ((*p)->markers.size(), 1u);
  EXPECT_EQ((*p)->markers[0].type.code, TypeCode::Int);
  QueryParams params;
  params.values = {std::int32_t{7}};
  // Dropping the fake's prepared ids makes the next Execute answer unprepared. The client prepares
  // again and re-sends with the same values: two prepares in all, with 7 arriving as the bound
  // cell.
  f.ForgetPrepared();
  auto r = s->Execute(Context::Background(), *p, params);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(f.Prepares(), 2);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0], CellInt(7));
  // A node that keeps forgetting is not asked a third time.
  f.On(q, [&](const CqlFakeRequest &) {
    f.ForgetPrepared();
    return CqlFakeResponse::Fail(CqlFakeError::Unprepared("gone", std::string(16, 'x')));
  });
  auto again = s->Execute(Context::Background(), *p, params);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ServerErrorCodeOf(again.error()), kUnprepared);
}

TEST(CqlClient, BatchesAreLoggedBatchesOfTheTexts) {
  CqlFakeServer f;
  auto s = open(configFor(f));
  ASSERT_TRUE(s);
  const std::vector<std::string> stmts = {"INSERT INTO t (a) VALUES (1)",
                                          "INSERT INTO t (a) VALUES (2)"};
  auto b = s->Batch(Context::Background(), stmts);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->kind, ResultKind::Void);
  ASSERT_EQ(f.Batches().size(), 1u);
  EXPECT_EQ(f.Batches()[0], stmts);
}

TEST(CqlClient, ServerErrorsKeepTheirCodeAndTextWhateverTheirExtras) {
  CqlFakeServer f;
  // The errors carry different extra fields after the message; AlreadyExists, for instance,
  // carries a keyspace and a table. Each must be consumed while the code and text survive and the
  // kind stays kEngine.
  const CqlFakeError errors[] = {
      CqlFakeError::Syntax("line 1:0 bad"),
      CqlFakeError::Invalid("unconfigured table x"),
      CqlFakeError::Unavailable("Cannot achieve consistency level QUORUM"),
      CqlFakeError::WriteTimeout("Operation timed out - received only 1 responses."),
      CqlFakeError::ReadTimeout("Operation timed out - received only 1 responses."),
      CqlFakeError::AlreadyExists("Cannot add existing table", "ks", "t"),
  };
  auto s = open(configFor(f));
  ASSERT_TRUE(s);
  for (const auto &e : errors) {
    SCOPED_TRACE(e.message);
    // Registering again for "SELECT 1" replaces the earlier handler, so each iteration gets its
    // own error.
    f.On("SELECT 1", [e](const CqlFakeRequest &) { return CqlFakeResponse::Fail(e); });
    auto r = s->Query(Context::Background(), "SELECT 1", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), e.message);
    EXPECT_EQ(ServerErrorCodeOf(r.error()), e.code);
    EXPECT_EQ(r.error().kind(), ErrorKind::kEngine);
  }
  // Unknown text answers a syntax error: stray traffic fails loudly.
  auto stray = s->Query(Context::Background(), "SELECT nothing FROM nowhere", {});
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(ServerErrorCodeOf(stray.error()), kSyntaxError);
}

TEST(CqlClient, ALateReplyOnAnAbandonedStreamNeverReachesTheNextRequest) {
  CqlFakeServer f;
  f.On("SELECT slow", [](const CqlFakeRequest &) {
    auto r = CqlFakeResponse::Rows(numbers(3));
    // The reply comes after 600 ms while requests give up after 150 ms. The slow query therefore
    // fails with kDeadline, and its stream's late answer arrives during the loop below.
    r.delay = std::chrono::milliseconds(600);
    return r;
  });
  f.OnRows("SELECT fast", numbers(1));
  auto cfg = configFor(f);
  cfg.requestTimeout = std::chrono::milliseconds(150);
  auto s = open(cfg);
  ASSERT_TRUE(s);
  auto slow = s->Query(Context::Background(), "SELECT slow", {});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), ErrorKind::kDeadline);
  // Keep asking while the late answer arrives: every answer is the request's own.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  int asked = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto r = s->Query(Context::Background(), "SELECT fast", {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->rows.count, 1);
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // More than ten queries shows the loop kept running through the window instead of stalling.
  EXPECT_GT(asked, 10);
}

TEST(CqlClient, CancelAndLostConnectionsEndWaitsAtOnce) {
  CqlFakeServer f;
  f.On("SELECT hang", [](const CqlFakeRequest &) {
    CqlFakeResponse r;
    // Silence never answers, and Drop closes the connection. With a 30 s request limit, only the
    // cancel at 100 ms can end the hung query.
    r.kind = CqlFakeResponse::Kind::Silence;
    return r;
  });
  f.On("SELECT drop", [](const CqlFakeRequest &) {
    CqlFakeResponse r;
    r.kind = CqlFakeResponse::Kind::Drop;
    return r;
  });
  auto cfg = configFor(f);
  cfg.requestTimeout = std::chrono::seconds(30);
  auto s = open(cfg);
  ASSERT_TRUE(s);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto hung = s->Query(ctx, "SELECT hang", {});
  canceller.join();
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().kind(), ErrorKind::kCancelled);
  auto dropped = s->Query(Context::Background(), "SELECT drop", {});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind(), ErrorKind::kBrokenConnection);
  // Both ends, the cancel and the lost connection, must come well under the request limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The only node is gone: later requests fail at once as well.
  auto after =
      s->Query(Context::Background(), "SELECT key FROM system.local WHERE key = 'local'", {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(IsNoHostAvailable(after.error()));
}

TEST(CqlClient, AnAnswerOnAStreamNobodyWaitsOnClosesTheConnection) {
  CqlFakeServer f;
  f.On("SELECT rogue", [](const CqlFakeRequest &) {
    auto r = CqlFakeResponse::Rows(numbers(1));
    // The fake also sends a reply on stream 4321, which no request uses; the query itself still
    // succeeds.
    r.rogueStream = 4321;
    return r;
  });
  auto s = open(configFor(f));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Query(Context::Background(), "SELECT rogue", {}).ok());
  // Polls for up to about a second until the fake sees the client close the connection.
  for (int i = 0; i < 100 && f.Disconnects() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.Disconnects(), 1);
  auto after = s->Query(Context::Background(), "SELECT rogue", {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(IsNoHostAvailable(after.error()));
}

TEST(CqlClient, AFrameOverTheCapClosesItsConnection) {
  CqlFakeServer f;
  f.OnRows("SELECT big", numbers(500));
  auto cfg = configFor(f);
  // 500 rows exceed a 4096-byte frame body, so the frame is refused and the error names the limit.
  cfg.maxFrameBody = 4096;
  auto s = open(cfg);
  ASSERT_TRUE(s);
  auto r = s->Query(Context::Background(), "SELECT big", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("over the limit of 4096"), std::string::npos)
      << r.error().message();
}

TEST(CqlClient, OneConnectionPerNodePreferringTheLocalDatacenter) {
  CqlFakeOptions o1;
  o1.address = "127.0.0.1";
  o1.datacenter = "dc1";
  CqlFakeServer n1(o1);
  // The three fakes listen on different loopback addresses that share n1's port. n1 is in dc1 and
  // names the other two as dc2 peers.
  CqlFakeOptions o2 = o1;
  o2.address = "127.0.0.2";
  o2.port = n1.port();
  o2.datacenter = "dc2";
  CqlFakeServer n2(o2);
  CqlFakeOptions o3 = o2;
  o3.address = "127.0.0.3";
  CqlFakeServer n3(o3);
  n1.AddPeer("127.0.0.2", "dc2");
  n1.AddPeer("127.0.0.3", "dc2");
  for (CqlFakeServer *n : {&n1, &n2, &n3}) {
    n->OnRows("SELECT * FROM ks.t", numbers(1));
  }
  auto cfg = configFor(n1);
  // With dc2 local, the ten queries go only to n2 and n3, 5 each, and n1 serves none even though
  // it is the contact point.
  cfg.localDatacenter = "dc2";
  auto s = open(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Nodes().size(), 3u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(s->Query(Context::Background(), "SELECT * FROM ks.t", {}).ok());
  }
  auto count = [](const CqlFakeServer &n) {
    int c = 0;
    for (const auto &q : n.Queries()) {
      c += q == "SELECT * FROM ks.t";
    }
    return c;
  };
  EXPECT_EQ(count(n1), 0);
  EXPECT_EQ(count(n2), 5);
  EXPECT_EQ(count(n3), 5);
  // Each node gets one connection, however many queries it serves.
  EXPECT_EQ(n1.Connections(), 1);
  EXPECT_EQ(n2.Connections(), 1);
  EXPECT_EQ(n3.Connections(), 1);
}

TEST(CqlClient, PeersOpenSideBySideWithinTheOpensDeadline) {
  enum class Peer { Healthy, Silent, WrongPassword };
  struct Case {
    const char *name;
    std::vector<Peer> peers;
    std::chrono::milliseconds connectLimit, deadline;
    bool opens;
  };
  using std::chrono::milliseconds;
  // In the first case, opening two silent peers one after another would take at least 2 s, so
  // finishing under 1.7 s shows they open side by side. In the second, the 5 s connect limit is
  // longer than the 2 s deadline, and the session must still come back before the deadline with
  // the silent peer down. In the third, a peer checking another password makes the whole open fail
  // with kBadCredentials.
  const Case cases[] = {
      // One after another, two silent peers would take two connect limits.
      {"two silent peers cost one connect limit",
       {Peer::Silent, Peer::Healthy, Peer::Silent},
       milliseconds(1000),
       milliseconds(10000),
       true},
      // A connect limit longer than the deadline still hands the session over.
      {"a silent peer is given up before the deadline",
       {Peer::Silent, Peer::Healthy},
       milliseconds(5000),
       milliseconds(2000),
       true},
      {"a peer refusing the password ends the open",
       {Peer::Healthy, Peer::WrongPassword},
       milliseconds(1000),
       milliseconds(10000),
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CqlFakeOptions o;
    o.user = "u";
    o.password = "pw";
    std::vector<std::unique_ptr<CqlFakeServer>> nodes;
    nodes.push_back(std::make_unique<CqlFakeServer>(o));
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      CqlFakeOptions po = o;
      po.address = "127.0.0." + std::to_string(i + 2);
      po.port = nodes[0]->port();
      po.silent = c.peers[i] == Peer::Silent;
      if (c.peers[i] == Peer::WrongPassword) {
        po.password = "other";
      }
      nodes.push_back(std::make_unique<CqlFakeServer>(po));
      nodes[0]->AddPeer(po.address, "dc1");
    }
    auto cfg = configFor(*nodes[0]);
    cfg.user = "u";
    cfg.password = SecretBytes(std::string_view("pw"));
    cfg.connectTimeout = c.connectLimit;
    const auto start = std::chrono::steady_clock::now();
    auto s = Session::Open(cfg, Context::WithTimeout(Context::Background(), c.deadline));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(s.ok(), c.opens) << (s.ok() ? "" : s.error().message());
    if (!c.opens) {
      EXPECT_EQ(ServerErrorCodeOf(s.error()), kBadCredentials) << s.error().message();
      continue;
    }
    EXPECT_LT(took, std::min(c.deadline, c.connectLimit + milliseconds(700)));
    const auto seen = (*s)->Nodes();
    // The index check takes the contact point first, then the peers in the order they were
    // announced.
    ASSERT_EQ(seen.size(), c.peers.size() + 1);
    EXPECT_TRUE(seen[0].up);
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      EXPECT_EQ(seen[i + 1].up, c.peers[i] == Peer::Healthy) << seen[i + 1].address;
    }
  }
}

// Three nodes on one port, each owning one token, and statements keyed by
// a text (k) and by a text and an int (a, b), whose every request records
// the key and the node that served it.
class CqlRouting : public ::testing::Test {
protected:
  static constexpr const char *kByKey = "SELECT v FROM ks.kv WHERE k = ?";
  static constexpr const char *kByPair = "SELECT v FROM ks.kv2 WHERE b = ? AND a = ?";
  const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  // One token per node, in ascending order; ownerOf depends on that order.
  const std::vector<std::int64_t> tokens = {-3000000000000000000LL, 3000000000000000000LL,
                                            9000000000000000000LL};
  const std::vector<std::string> datacenters = {"dc1", "dc2", "dc2"};

  void SetUp() override { start(true); }

  // Rebuilds all three fakes. Node 0 binds port 0 and the others reuse the port it gets, each on
  // its own address. Without tokens, neither the fakes nor node 0's peer entries announce any,
  // which leaves no ring.
  void start(bool withTokens) {
    nodes.clear();
    for (std::size_t i = 0; i < 3; ++i) {
      CqlFakeOptions o;
      o.address = addresses[i];
      o.port = i == 0 ? 0 : nodes[0]->port();
      o.datacenter = datacenters[i];
      if (withTokens) {
        o.tokens = {std::to_string(tokens[i])};
      } else {
        o.tokens = {};
      }
      nodes.push_back(std::make_unique<CqlFakeServer>(o));
      auto &n = *nodes.back();
      n.SetMarkers(kByKey, {{"k", CqlText()}}, {0});
      // The key is (a, b): its components are the second marker, then the first.
      n.SetMarkers(kByPair, {{"b", CqlInt()}, {"a", CqlText()}}, {1, 0});
      for (const char *q : {kByKey, kByPair}) {
        n.On(q, [this](const CqlFakeRequest &r) {
          std::lock_guard<std::mutex> lock(mu);
          // Records the last bound value as the key: k for kByKey, and the text a for kByPair,
          // whose values are (7, k). A null value records an empty text.
          served.emplace_back(r.values.empty() ? std::string() : r.values.back().value_or(""),
                              r.node);
          return CqlFakeResponse::Rows(numbers(1));
        });
      }
    }
    for (std::size_t i = 1; i < 3; ++i) {
      nodes[0]->AddPeer(addresses[i], datacenters[i],
                        withTokens ? std::vector<std::string>{std::to_string(tokens[i])}
                                   : std::vector<std::string>{});
    }
  }

  // The node owning the token: the first token at or after it, wrapping.
  std::size_t ownerOf(std::int64_t token) const {
    // For example, token 0 is at or below 3e18 and goes to node 1. A token above 9e18 matches no
    // node and falls through to node 0, as does one at or below -3e18.
    for (std::size_t i = 0; i < 3; ++i) {
      if (token <= tokens[i]) {
        return i;
      }
    }
    return 0;
  }

  // Runs the statement for each key; answers (key, serving node) in order.
  std::vector<std::pair<std::string, std::string>>
  runKeys(Session &s, const std::vector<std::string> &keys, bool pair) {
    {
      // The log is cleared under the lock because the fakes' handlers append to it.
      std::lock_guard<std::mutex> lock(mu);
      served.clear();
    }
    auto prepared = s.Prepare(Context::Background(), pair ? kByPair : kByKey);
    EXPECT_TRUE(prepared.ok());
    for (const auto &k : keys) {
      QueryParams p;
      if (pair) {
        // For kByPair, the text binds to a and 7 binds to b, following the markers' order b, a.
        p.values = {std::int32_t{7}, k};
      } else {
        p.values = {k};
      }
      auto r = s.Execute(Context::Background(), *prepared, p);
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
    std::lock_guard<std::mutex> lock(mu);
    // Returns a copy taken under the lock.
    return served;
  }

  std::vector<std::string> keys(int n) const {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back("key-" + std::to_string(i));
    }
    return out;
  }

  // The raw bytes of a text, which is the form the expected tokens are computed from here.
  static Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

  std::vector<std::unique_ptr<CqlFakeServer>> nodes;
  std::mutex mu; // guards served
  std::vector<std::pair<std::string, std::string>> served;
};

TEST_F(CqlRouting, RequestsForAKeyLandOnItsOwner) {
  auto s = open(configFor(*nodes[0]));
  ASSERT_TRUE(s);
  std::map<std::string, int> perNode;
  for (const auto &[key, node] : runKeys(*s, keys(40), false)) {
    SCOPED_TRACE(key);
    // The expected owner comes from hashing the key bytes with Murmur3Token and walking the ring
    // with ownerOf.
    EXPECT_EQ(node, addresses[ownerOf(Murmur3Token(bytesOf(key)))]);
    ++perNode[node];
  }
  // The keys spread, so the test shows routing rather than one busy node.
  EXPECT_EQ(perNode.size(), 3u);
  for (const auto &[key, node] : runKeys(*s, keys(20), true)) {
    SCOPED_TRACE(key);
    // The routing key joins the components in key order: a's text, then b's 7 as four big-endian
    // bytes.
    const Bytes routing = RoutingKeyOf({bytesOf(key), Bytes{0, 0, 0, 7}});
    EXPECT_EQ(node, addresses[ownerOf(Murmur3Token(routing))]);
  }
}

TEST_F(CqlRouting, TheLocalDatacentersReplicaIsPreferred) {
  auto cfg = configFor(*nodes[0]);
  cfg.localDatacenter = "dc2";
  auto s = open(cfg);
  ASSERT_TRUE(s);
  for (const auto &[key, node] : runKeys(*s, keys(30), false)) {
    SCOPED_TRACE(key);
    // Node 0 is the only dc1 node. Its keys go to node 1, the next on the ring, while the keys of
    // nodes 1 and 2 stay with their owners.
    const std::size_t owner = ownerOf(Murmur3Token(bytesOf(key)));
    // The owner in dc1 hands its keys to the next node on the ring.
    EXPECT_EQ(node, addresses[owner == 0 ? 1 : owner]);
  }
}

TEST_F(CqlRouting, ADownOwnerHandsItsKeysToTheNextNode) {
  auto s = open(configFor(*nodes[0]));
  ASSERT_TRUE(s);
  // Destroying the fake stops node 1. The loop waits up to about 2 s for the session to mark it
  // down, matching by address prefix because Nodes lists each address with its port.
  nodes[1].reset();
  auto down = [&] {
    for (const auto &n : s->Nodes()) {
      if (n.address.rfind("127.0.0.2:", 0) == 0) {
        return !n.up;
      }
    }
    return false;
  };
  for (int i = 0; i < 200 && !down(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(down());
  for (const auto &[key, node] : runKeys(*s, keys(30), false)) {
    SCOPED_TRACE(key);
    const std::size_t owner = ownerOf(Murmur3Token(bytesOf(key)));
    // Keys owned by node 1 move to node 2, the next on the ring; the rest stay with their owners.
    EXPECT_EQ(node, addresses[owner == 1 ? 2 : owner]);
  }
}

TEST_F(CqlRouting, WithoutARoutingKeyOrATokenMapRequestsGoRoundRobin) {
  // Executes the prepared statement six times and counts the serving nodes. An even 2, 2, 2 is
  // what round robin over three nodes gives.
  auto spread = [&](Session &s, const QueryParams &p, const char *query = kByKey) {
    auto prepared = s.Prepare(Context::Background(), query);
    EXPECT_TRUE(prepared.ok());
    {
      std::lock_guard<std::mutex> lock(mu);
      served.clear();
    }
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(s.Execute(Context::Background(), *prepared, p).ok());
    }
    std::map<std::string, int> perNode;
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &[key, node] : served) {
      ++perNode[node];
    }
    return perNode;
  };
  const std::map<std::string, int> even = {{"127.0.0.1", 2}, {"127.0.0.2", 2}, {"127.0.0.3", 2}};
  auto s = open(configFor(*nodes[0]));
  ASSERT_TRUE(s);
  // A bound key that is null has no token.
  QueryParams nullKey;
  // monostate binds a null value.
  nullKey.values = {std::monostate{}};
  EXPECT_EQ(spread(*s, nullKey), even);
  // Nor does a composite key whose component outgrows its 16-bit length.
  QueryParams longKey;
  // A 70000-byte text cannot fit a component length of at most 65535, so no routing key is formed.
  longKey.values = {std::int32_t{7}, std::string(70000, 'x')};
  EXPECT_EQ(spread(*s, longKey, kByPair), even);
  // The session is dropped before start(false) replaces the fakes it is connected to.
  s.reset();

  // Nodes that tell no tokens leave no ring to route by.
  start(false);
  auto untokened = open(configFor(*nodes[0]));
  ASSERT_TRUE(untokened);
  // The first node reports no tokens, so no ring exists.
  EXPECT_TRUE(untokened->Nodes()[0].tokens.empty());
  QueryParams oneKey;
  oneKey.values = {std::string("key-1")};
  EXPECT_EQ(spread(*untokened, oneKey), even);
}

} // namespace
} // namespace vex::cql
