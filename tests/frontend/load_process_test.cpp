// The real binary under a few thousand mixed requests sent without waiting,
// as a busy host sends them, to a SQLite file and to the PostgreSQL server of
// scripts/services.sh: paged queries, counts, results of many chunks, slow
// statements and cancels of earlier ids, transactions opened, used,
// committed and rolled back in random order, a second data source closed and
// connected again in the middle, and the read-only twin. Every request must
// get its final answer exactly once with all its chunks, every line must
// decode, the process must end cleanly on "Quit", and the rows a fresh
// process reads afterwards must be exactly what the transaction answers said.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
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

// Guards against a hung child only.
constexpr std::chrono::seconds kTimeout(60);
// All answers of the whole load must be in by then, or the process hangs.
constexpr std::chrono::seconds kLoadDeadline(240);

constexpr int kRows = 120;      // one row per transaction, v starts at 0
constexpr int kRequests = 2400; // roughly; transactions add their steps
constexpr int kWideRows = 400;  // rows of the many-chunk query
constexpr int kSlowPercent = 2; // slow statements, each cancelled later or not

struct LoadEngine {
  const char *type;
  const char *slow; // a statement that takes a while but ends by itself
  const char *wide; // kWideRows rows of some width, so the answer takes several chunks
};

void PrintTo(const LoadEngine &e, std::ostream *os) { *os << e.type; }

const LoadEngine kSqlite{
    "sqlite",
    "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 300000) "
    "SELECT count(*) FROM s",
    "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 400) "
    "SELECT n, 'padding of a row that takes some room' AS pad FROM s"};
const LoadEngine kPostgres{
    "postgres", "SELECT pg_sleep(0.05)",
    "SELECT n, 'padding of a row that takes some room' AS pad FROM generate_series(1, 400) n"};

enum class Kind {
  Page,
  Count,
  Wide,
  Slow,
  Cancel,
  TxOpen,
  TxUse,
  TxCommit,
  TxRollback,
  Close,
  Reconnect,
  ChurnRead,
  TwinRead,
  TwinWrite
};

struct Planned {
  Kind kind;
  std::string id;
  json request;
  int tx = -1; // transaction steps: which transaction
  std::int64_t pageSize = 0;
  std::int64_t offset = 0;
};

// What one transaction did, as its answers tell it.
struct TxOutcome {
  int row = 0;
  bool opened = false;
  int uses = 0; // statements inside that answered success
  bool committed = false;
};

class LoadProcessTest : public ::testing::TestWithParam<LoadEngine> {
protected:
  void SetUp() override {
    const LoadEngine &e = GetParam();
    if (std::string(e.type) == "sqlite") {
      dir_ = testing::MakeTempDir("vex-load");
      params_ = {{"type", "sqlite"}, {"path", dir_ + "/load.db"}};
      table_ = "t";
      return;
    }
    VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
    VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
    VEX_REQUIRE_ENV(user, "VEX_PG_USER");
    VEX_REQUIRE_ENV(password, "VEX_PG_PASSWORD");
    VEX_REQUIRE_ENV(db, "VEX_PG_DB");
    params_ = {{"type", "postgres"}, {"host", host}, {"port", std::stoll(port)},
               {"db", db},           {"user", user}, {"pass", Base64Encode(password)}};
    table_ = "vex_load_" + std::to_string(::getpid());
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::unique_ptr<HostSession> Start() {
    auto started = HostClient::Start(VEX_SIDECAR_BIN);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok())
      return nullptr;
    auto h = std::make_unique<HostSession>(std::move(started).value(), kTimeout);
    EXPECT_TRUE(h->client().Handshake().ok()) << h->client().StderrText();
    return h;
  }

  static json Query(const std::string &uuid, const std::string &id, const std::string &sql) {
    return {{"action", "Query"}, {"uuid", uuid}, {"requestId", id}, {"data", {{"sql", sql}}}};
  }

  std::vector<Planned> Plan(std::mt19937 &rng) const;

  json params_;
  std::string dir_;
  std::string table_;
};

std::vector<Planned> LoadProcessTest::Plan(std::mt19937 &rng) const {
  const LoadEngine &e = GetParam();
  const std::string t = table_;
  std::uniform_int_distribution<int> pct(0, 99);
  std::vector<Planned> plan;
  int serial = 0;
  auto next = [&](const char *prefix) { return prefix + std::to_string(++serial); };
  auto add = [&](Kind k, std::string id, json request, int tx = -1) {
    request["requestId"] = id;
    plan.push_back({k, std::move(id), std::move(request), tx});
    return &plan.back();
  };

  // Each transaction's steps in their own order, dealt out at random places
  // among the other requests: an open, up to three statements inside, then a
  // commit or a rollback. A quarter run on the data source that gets closed.
  // The steps after the open go out when its answer is in, as a host learns
  // the transaction's id from it.
  struct TxSteps {
    std::vector<Planned> steps;
    std::size_t next = 0;
  };
  std::vector<TxSteps> txs(kRows);
  for (int k = 0; k < kRows; ++k) {
    const std::string uuid = k % 4 == 3 ? "churn" : "ds";
    const std::string row = std::to_string(k + 1);
    const std::string open = "o" + std::to_string(k);
    const std::string txId = "tx-" + open;
    auto &steps = txs[static_cast<std::size_t>(k)].steps;
    json req = Query(uuid, open, "UPDATE " + t + " SET v = v + 1 WHERE id = " + row);
    req["data"]["transactionMode"] = "guard";
    req["requestId"] = open;
    steps.push_back({Kind::TxOpen, open, req, k});
    const int uses = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int j = 0; j < uses; ++j) {
      const std::string id = "u" + std::to_string(k) + "_" + std::to_string(j);
      json use = Query(uuid, id, "UPDATE " + t + " SET v = v + 10 WHERE id = " + row);
      use["data"]["transactionMode"] = "manual";
      use["data"]["transactionId"] = txId;
      steps.push_back({Kind::TxUse, id, use, k});
    }
    const bool commit = pct(rng) < 60;
    const std::string end = "e" + std::to_string(k);
    steps.push_back({commit ? Kind::TxCommit : Kind::TxRollback,
                     end,
                     {{"action", commit ? "CommitTransaction" : "RollbackTransaction"},
                      {"uuid", uuid},
                      {"requestId", end},
                      {"data", {{"transactionId", txId}}}},
                     k});
  }

  std::vector<std::string> slowIds;
  bool churnOpen = true;
  const std::string all = "SELECT id, v FROM " + t + " ORDER BY id";
  for (int i = 0; i < kRequests; ++i) {
    const int r = pct(rng);
    if (r < 20) {
      // A step of some transaction that still has steps.
      TxSteps &tx = txs[std::uniform_int_distribution<std::size_t>(0, txs.size() - 1)(rng)];
      if (tx.next < tx.steps.size()) {
        plan.push_back(tx.steps[tx.next++]);
        continue;
      }
    }
    if (r < 50) {
      Planned *p = add(Kind::Page, next("p"), Query("ds", "", all));
      p->pageSize = std::uniform_int_distribution<int>(1, 50)(rng);
      p->offset = std::uniform_int_distribution<int>(0, kRows + 10)(rng);
      p->request["data"]["virtualPageSize"] = p->pageSize;
      p->request["data"]["virtualOffset"] = p->offset;
    } else if (r < 60) {
      add(Kind::Count, next("n"),
          {{"action", "QueryCount"}, {"uuid", "ds"}, {"data", {{"sql", "SELECT id FROM " + t}}}});
    } else if (r < 63) {
      add(Kind::Wide, next("w"), Query("ds", "", e.wide));
    } else if (r < 63 + kSlowPercent) {
      slowIds.push_back(add(Kind::Slow, next("s"), Query("ds", "", e.slow))->id);
    } else if (r < 70) {
      // A cancel of an earlier id: mostly a slow statement, sometimes one
      // that has long finished.
      const bool slow = !slowIds.empty() && pct(rng) < 80;
      const std::string target =
          slow ? slowIds[std::uniform_int_distribution<std::size_t>(0, slowIds.size() - 1)(rng)]
          : plan.empty() ? std::string("none")
                         : plan[plan.size() / 2].id;
      if (slow)
        slowIds.erase(std::find(slowIds.begin(), slowIds.end(), target));
      add(Kind::Cancel, target, {{"action", "CancelQuery"}, {"uuid", "ds"}});
    } else if (r < 80) {
      add(Kind::TwinRead, next("r"), Query("ds-ro", "", all));
    } else if (r < 82) {
      add(Kind::TwinWrite, next("x"),
          Query("ds-ro", "", "UPDATE " + t + " SET v = v + 1000 WHERE id = 1"));
    } else if (r < 84) {
      add(churnOpen ? Kind::Close : Kind::Reconnect, next("c"),
          churnOpen ? json{{"action", "Disconnect"}, {"uuid", "churn"}}
                    : json{{"action", "Connect"}, {"uuid", "churn"}, {"data", params_}});
      churnOpen = !churnOpen;
    } else {
      add(Kind::ChurnRead, next("h"), Query("churn", "", all));
    }
  }
  // The steps no draw reached, so that every transaction ends.
  for (auto &tx : txs)
    while (tx.next < tx.steps.size())
      plan.push_back(tx.steps[tx.next++]);
  return plan;
}

bool IsCancelAnswer(const json &a) {
  const std::string m = a.value("message", "");
  return !a.contains("chunk") &&
         (m == "Query canceled" || m == "Query not found or already finished");
}

TEST_P(LoadProcessTest, EveryRequestIsAnsweredOnceAndCommittedRowsMatch) {
  if (HasFatalFailure() || IsSkipped())
    return;
  const LoadEngine &e = GetParam();
  std::unique_ptr<HostSession> h = Start();
  ASSERT_NE(h, nullptr);

  auto call = [&](const std::string &action, const std::string &uuid, const std::string &id,
                  const json &data = nullptr) {
    const json a = h->Call(action, uuid, id, data)[0];
    EXPECT_EQ(a["success"], true) << action << " " << a.dump();
    return a;
  };
  call("Connect", "ds", "c-ds", params_);
  call("Connect", "ds-ro", "c-ro", params_);
  call("Connect", "churn", "c-churn", params_);
  const std::string t = table_;
  call("Query", "ds", "drop", {{"sql", "DROP TABLE IF EXISTS " + t}});
  call("Query", "ds", "create",
       {{"sql", "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)"}});
  call("Query", "ds", "fill",
       {{"sql", "INSERT INTO " + t + " (id, v) SELECT n, 0 FROM " +
                    (std::string(e.type) == "sqlite"
                         ? "(WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                           "WHERE n < " +
                               std::to_string(kRows) + ") SELECT n FROM s)"
                         : "generate_series(1, " + std::to_string(kRows) + ") n")}});

  std::mt19937 rng(20261216);
  const std::vector<Planned> plan = Plan(rng);

  // Everything goes out at once but the steps of a transaction after its
  // open; those go out together, racing one another, as soon as the open is
  // answered. The answers are read afterwards.
  std::map<std::string, std::vector<std::size_t>> byId; // plan indexes sharing an id
  std::map<int, std::vector<std::size_t>> followUps;    // by transaction
  std::map<std::string, int> openOf;                    // open's id -> transaction
  for (std::size_t i = 0; i < plan.size(); ++i) {
    byId[plan[i].id].push_back(i);
    if (plan[i].kind == Kind::TxOpen)
      openOf[plan[i].id] = plan[i].tx;
    if (plan[i].kind == Kind::TxUse || plan[i].kind == Kind::TxCommit ||
        plan[i].kind == Kind::TxRollback) {
      followUps[plan[i].tx].push_back(i);
      continue;
    }
    ASSERT_TRUE(h->client().Send(plan[i].request).ok()) << h->client().StderrText();
  }

  // Lines per id, split into cancel answers and the request's own lines.
  std::map<std::string, std::vector<json>> own;
  std::map<std::string, int> cancels;
  std::set<std::string> done; // ids whose own answer is complete
  std::size_t wantDone = 0;
  std::size_t wantCancels = 0;
  for (const auto &[id, idx] : byId) {
    for (std::size_t i : idx)
      (plan[i].kind == Kind::Cancel ? wantCancels : wantDone) += 1;
  }
  std::size_t gotCancels = 0;
  int undecodable = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLoadDeadline;
  while ((done.size() < wantDone || gotCancels < wantCancels) &&
         std::chrono::steady_clock::now() < deadline) {
    auto line = h->client().ReadLine(std::chrono::seconds(30));
    if (!line.ok()) {
      std::string missing;
      int shown = 0;
      for (const Planned &p : plan)
        if (p.kind != Kind::Cancel && done.count(p.id) == 0 && ++shown <= 20)
          missing += "\n  " + p.request.dump();
      FAIL() << "answers stopped after " << done.size() << " of " << wantDone << ": "
             << line.error().message() << "; still waiting for:" << missing << "\n"
             << h->client().StderrText();
    }
    auto a = host::DecodeAnswerLine(*line);
    if (!a.ok()) {
      ++undecodable;
      ADD_FAILURE() << "undecodable line: " << line->substr(0, 200);
      continue;
    }
    const std::string id = (*a)["requestId"].get<std::string>();
    const bool cancelled = byId.count(id) != 0 && [&] {
      for (std::size_t i : byId[id])
        if (plan[i].kind == Kind::Cancel)
          return true;
      return false;
    }();
    if (cancelled && IsCancelAnswer(*a)) {
      ++cancels[id];
      ++gotCancels;
      continue;
    }
    EXPECT_EQ(done.count(id), 0u) << "a line after the final answer of " << id << ": " << a->dump();
    auto &lines = own[id];
    lines.push_back(*a);
    if (!a->contains("chunk") || (*a)["chunk"] == (*a)["totalChunks"]) {
      done.insert(id);
      if (auto o = openOf.find(id); o != openOf.end()) {
        for (std::size_t i : followUps[o->second]) {
          ASSERT_TRUE(h->client().Send(plan[i].request).ok()) << h->client().StderrText();
        }
      }
    }
  }
  EXPECT_EQ(done.size(), wantDone) << "requests without their final answer";
  EXPECT_EQ(gotCancels, wantCancels) << "cancels without their answer";
  EXPECT_EQ(undecodable, 0);

  std::vector<TxOutcome> tx(kRows);
  for (int k = 0; k < kRows; ++k)
    tx[static_cast<std::size_t>(k)].row = k + 1;
  std::map<std::string, int> cancelsSent;
  for (const Planned &p : plan)
    if (p.kind == Kind::Cancel)
      ++cancelsSent[p.id];
  EXPECT_EQ(cancels, cancelsSent) << "cancels answered other than once each";
  for (const Planned &p : plan) {
    if (p.kind == Kind::Cancel)
      continue;
    const auto &lines = own[p.id];
    ASSERT_FALSE(lines.empty()) << p.id << " has no answer";
    SCOPED_TRACE(p.id + " " + lines[0].dump().substr(0, 300));
    const json &first = lines[0];
    // A chunked answer: chunks 1..total in order, total the same on each.
    if (first.contains("chunk")) {
      for (std::size_t c = 0; c < lines.size(); ++c) {
        EXPECT_EQ(lines[c]["chunk"], c + 1);
        EXPECT_EQ(lines[c]["totalChunks"], first["totalChunks"]);
      }
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
    // A request an earlier cancel may have reached ends as it ends.
    const bool ok = first["success"] == true;
    if (cancelsSent.count(p.id) != 0 && !ok)
      continue;
    switch (p.kind) {
    case Kind::Page: {
      EXPECT_TRUE(ok);
      const std::int64_t want = std::max<std::int64_t>(0, std::min(p.pageSize, kRows - p.offset));
      EXPECT_EQ(Rows(lines).size(), static_cast<std::size_t>(want));
      break;
    }
    case Kind::Count:
      EXPECT_TRUE(ok);
      EXPECT_EQ(first.value("data", json()), kRows);
      break;
    case Kind::Wide:
      EXPECT_TRUE(ok);
      EXPECT_EQ(Rows(lines).size(), static_cast<std::size_t>(kWideRows));
      EXPECT_GT(lines.size(), 2u);
      break;
    case Kind::TwinRead:
      EXPECT_TRUE(ok);
      EXPECT_EQ(Rows(lines).size(), static_cast<std::size_t>(kRows));
      break;
    case Kind::TwinWrite:
      EXPECT_FALSE(ok);
      EXPECT_EQ(first.value("errorCode", ""), "ERROR_NOT_READ_ONLY");
      break;
    case Kind::TxOpen:
      if (ok) {
        EXPECT_EQ(first["data"]["successCode"], "PENDING_COMMIT");
        EXPECT_EQ(first["data"]["transactionId"], "tx-" + p.id);
        tx[static_cast<std::size_t>(p.tx)].opened = true;
      }
      break;
    case Kind::TxUse:
      if (ok)
        ++tx[static_cast<std::size_t>(p.tx)].uses;
      break;
    case Kind::TxCommit:
      tx[static_cast<std::size_t>(p.tx)].committed = ok;
      break;
    default:
      // Slow statements, closes, reconnects and reads of the source being
      // closed may fail; they only have to be answered once.
      break;
    }
  }
  // The load is only a test of transactions if enough of them got going. On
  // SQLite most opens meet "database is locked" (writers take turns and
  // wait 5 s at most, or not at all where waiting could deadlock), the more
  // so under a sanitizer and beside other tests.
  int opened = 0, committed = 0;
  for (const TxOutcome &o : tx) {
    opened += o.opened;
    committed += o.committed;
  }
  EXPECT_GE(opened, 2);
  EXPECT_GE(committed, 1);
  std::printf("load: %zu requests, %d of %d transactions opened, %d committed\n", plan.size(),
              opened, kRows, committed);
  for (const TxOutcome &o : tx) {
    if (o.committed) {
      EXPECT_TRUE(o.opened) << "transaction on row " << o.row << " committed but never opened";
    }
  }

  const json bye = h->Call("Quit", "ds", "bye")[0];
  EXPECT_EQ(bye["success"], true) << bye.dump();
  auto status = h->client().Wait(kTimeout);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << h->client().StderrText();

  // The rows as a fresh process finds them: a committed transaction's open
  // and every statement that answered success inside it, nothing of any
  // other.
  std::unique_ptr<HostSession> after = Start();
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(after->Call("Connect", "check", "c", params_)[0]["success"], true);
  const json rows = Rows(
      after->Call("Query", "check", "q", {{"sql", "SELECT id, v FROM " + t + " ORDER BY id"}}));
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  for (const TxOutcome &o : tx) {
    const int want = o.committed ? 1 + 10 * o.uses : 0;
    EXPECT_EQ(rows[static_cast<std::size_t>(o.row - 1)][1], want)
        << "row " << o.row << (o.committed ? " committed" : " not committed") << " with " << o.uses
        << " statements answered inside";
  }
  if (std::string(e.type) != "sqlite")
    after->Call("Query", "check", "drop", {{"sql", "DROP TABLE " + t}});
  after->Call("Quit", "check", "bye");
}

INSTANTIATE_TEST_SUITE_P(Sources, LoadProcessTest, ::testing::Values(kSqlite, kPostgres),
                         [](const auto &info) { return std::string(info.param.type); });

} // namespace
} // namespace vex
