#include "backend/service/database_service.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "service/fake_manager.h"

namespace vex {
namespace {

using namespace std::chrono_literals;
using testing::FakeCursor;
using testing::FakeDB;
using testing::FakeDuck;
using testing::FakeEngines;
using testing::FakeKV;
using testing::FakeReadOnlyWrapper;
using testing::Latch;
using testing::RowsResult;

ConnectParams Params(const std::string &type, std::string_view pass = "") {
  ConnectParams p;
  p.type = type;
  p.path = ":memory:";
  if (!pass.empty()) {
    p.pass = SecretBytes(pass);
  }
  return p;
}

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override { Restart(); }

  // A fresh service over the fakes; call again after changing engines_.
  void Restart() {
    DatabaseServiceOptions o;
    o.engines = engines_.Registry();
    o.testTimeout = 200ms;
    o.closeRollbackLimit = 200ms;
    svc_ = std::make_shared<DatabaseService>(o);
  }

  // Connects uuid as type and answers the fake SQL manager built for it.
  std::shared_ptr<FakeDB> Connect(const std::string &uuid, const std::string &type = "sqlite") {
    ConnectOutcome out = svc_->Connect(uuid, Params(type));
    EXPECT_TRUE(out.ok) << out.message;
    return engines_.Last(uuid);
  }

  FakeEngines engines_;
  std::shared_ptr<DatabaseService> svc_;
};

// ---------------------------------------------------------------- paging

TEST_F(ServiceTest, PagingWrapsExtendsOrLeavesTheStatement) {
  struct Case {
    const char *name;
    std::string sql;
    std::string mode;
    std::int64_t pageSize;
    std::int64_t offset;
    int rowsBack;
    std::string wantSql;
    std::size_t wantRows;
    std::int64_t wantRowCount;
    std::optional<bool> wantHasNext;
  };
  const Case cases[] = {
      {"one row more than the page", "select * from t", "", 50, 0, 51,
       "SELECT * FROM (\nselect * from t\n) AS wrapped_query LIMIT 51 OFFSET 0", 50, 50, true},
      {"exactly a page", "select * from t", "", 50, 0, 50,
       "SELECT * FROM (\nselect * from t\n) AS wrapped_query LIMIT 51 OFFSET 0", 50, 50, false},
      {"native, trailing semicolon", "select * from t;", "native", 10, 20, 3,
       "select * from t\nLIMIT 11 OFFSET 20", 3, 3, false},
      {"wrapped, trailing semicolons and blanks", "  WITH x AS (SELECT 1) SELECT * FROM x ;; ", "",
       10, 0, 1,
       "SELECT * FROM (\nWITH x AS (SELECT 1) SELECT * FROM x\n) AS wrapped_query "
       "LIMIT 11 OFFSET 0",
       1, 1, false},
      {"line comment at the end", "SELECT * FROM t -- note", "", 10, 0, 2,
       "SELECT * FROM (\nSELECT * FROM t\n) AS wrapped_query LIMIT 11 OFFSET 0", 2, 2, false},
      {"native, line comment at the end", "SELECT * FROM t -- note", "native", 10, 0, 2,
       "SELECT * FROM t\nLIMIT 11 OFFSET 0", 2, 2, false},
      {"FROM-first is paged", "FROM t", "", 5, 5, 0,
       "SELECT * FROM (\nFROM t\n) AS wrapped_query LIMIT 6 OFFSET 5", 0, 0, false},
      {"page size 0 runs unchanged", "select * from t;", "", 0, 0, 70, "select * from t;", 70, 70,
       std::nullopt},
      {"SHOW is not paged", "SHOW TABLES", "", 10, 0, 30, "SHOW TABLES", 30, 30, std::nullopt},
      {"DML is not paged", "UPDATE t SET a = 1", "", 10, 0, 0, "UPDATE t SET a = 1", 0, 0,
       std::nullopt},
  };
  auto db = Connect("u1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    db->onExecute = [n = c.rowsBack](const ContextPtr &, const std::string &,
                                     const std::vector<Value> &) { return RowsResult(n); };
    DBResult r = svc_->ExecuteWithPagination("u1", c.sql, "r1", c.pageSize, c.offset, c.mode);
    ASSERT_EQ(r.resultCode, "OK") << r.message;
    EXPECT_EQ(db->Calls().back().sql, c.wantSql);
    EXPECT_EQ(r.results.size(), c.wantRows);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->rowCount, c.wantRowCount);
    EXPECT_EQ(r.stats->hasNext, c.wantHasNext);
  }
}

TEST_F(ServiceTest, PagingNeverLetsTheBodyBecomeASecondStatement) {
  auto db = Connect("u1");
  const char *attacks[] = {
      "SELECT 1) x; DROP TABLE t; --",
      "SELECT * FROM t; DELETE FROM t",
  };
  for (const char *sql : attacks) {
    SCOPED_TRACE(sql);
    for (const char *mode : {"", "native"}) {
      DBResult r = svc_->ExecuteWithPagination("u1", sql, "r1", 10, 0, mode);
      EXPECT_EQ(r.resultCode, "ERROR");
      EXPECT_NE(r.message.find("single statement"), std::string::npos) << r.message;
    }
    auto count = svc_->GetQueryCount("u1", sql, "r2");
    ASSERT_FALSE(count.ok());
    EXPECT_NE(count.error().message().find("single statement"), std::string::npos);
  }
  EXPECT_TRUE(db->Calls().empty());
}

TEST_F(ServiceTest, WrappedErrorStillGetsPagingStats) {
  auto db = Connect("u1");
  db->onExecute = [](const ContextPtr &, const std::string &, const std::vector<Value> &) {
    return ErrorResult("no such table: t");
  };
  DBResult r = svc_->ExecuteWithPagination("u1", "SELECT * FROM t", "r1", 10, 0, "");
  EXPECT_EQ(r.resultCode, "ERROR");
  EXPECT_EQ(r.message, "no such table: t");
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->hasNext, false);
}

TEST_F(ServiceTest, CursorManagersPageThemselves) {
  Connect("c1", "cassandra");
  auto cur = engines_.Last<FakeCursor>("c1");
  DBResult r = svc_->ExecuteWithPagination("c1", "SELECT * FROM ks.t;", "r1", 25, 50, "");
  EXPECT_EQ(r.results.size(), 25u);
  EXPECT_EQ(cur->Calls().back().sql, "SELECT * FROM ks.t; [page 25@50]");
  // Page size 0: the whole statement through Execute.
  svc_->ExecuteWithPagination("c1", "SELECT * FROM ks.t", "r2", 0, 0, "");
  EXPECT_EQ(cur->Calls().back().sql, "SELECT * FROM ks.t");
  EXPECT_EQ(cur->pages.load(), 1);
}

TEST_F(ServiceTest, ParametersAreRewrittenForTheEngineThenPaged) {
  auto db = Connect("p1", "postgres");
  std::vector<ParamValue> params{{"a", "x'; DROP TABLE t; --", false, false}};
  DBResult r = svc_->ExecuteWithPaginationParams("p1", "SELECT * FROM t WHERE a = :a", "r1", 10, 0,
                                                 "", params);
  ASSERT_EQ(r.resultCode, "OK") << r.message;
  auto call = db->Calls().back();
  EXPECT_EQ(call.sql, "SELECT * FROM (\nSELECT * FROM t WHERE a = $1\n) AS wrapped_query LIMIT "
                      "11 OFFSET 0");
  ASSERT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.args[0], Value("x'; DROP TABLE t; --"));
}

TEST_F(ServiceTest, PlaceholdersAreTheRegistryEntrysOwnTwinsIncluded) {
  // "//" starts a comment in CQL only, so the three styles differ here.
  const std::string sql = "SELECT * FROM t WHERE a = :a // :b\n";
  const std::vector<ParamValue> params{{"a", "1", false, false}, {"b", "2", false, false}};
  struct Case {
    const char *uuid;
    const char *type;
    const char *want;
  };
  const Case cases[] = {
      {"p1", "postgres", "SELECT * FROM t WHERE a = $1 // $2\n"},
      {"p1-ro", "postgres", "SELECT * FROM t WHERE a = $1 // $2\n"},
      {"m1", "mysql", "SELECT * FROM t WHERE a = ? // ?\n"},
      {"s1", "sqlite", "SELECT * FROM t WHERE a = ? // ?\n"},
      {"d1", "duckdb", "SELECT * FROM t WHERE a = ? // ?\n"},
      {"d1-ro", "duckdb", "SELECT * FROM t WHERE a = ? // ?\n"},
      {"c1", "cassandra", "SELECT * FROM t WHERE a = ? // :b\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uuid);
    auto db = Connect(c.uuid, c.type);
    ASSERT_TRUE(db);
    DBResult r = svc_->ExecuteWithPaginationParams(c.uuid, sql, "r1", 0, 0, "", params);
    ASSERT_NE(r.resultCode, "ERROR") << r.message;
    EXPECT_EQ(db->Calls().back().sql, c.want);
  }
}

TEST_F(ServiceTest, StatementListsGoToTheManager) {
  auto db = Connect("u1");
  DBResult r = svc_->ExecuteUpdates("u1", {"INSERT INTO t VALUES (1)", "DELETE FROM t"}, "r1");
  EXPECT_EQ(r.resultCode, "OK_EXECUTION");
  ASSERT_EQ(db->Calls().size(), 2u);
}

// ------------------------------------------------------------------ guard

TEST_F(ServiceTest, StatementCallsRefuseMissingClosedAndKeyValueSources) {
  Connect("closed");
  ASSERT_TRUE(svc_->Close("closed"));
  ASSERT_TRUE(svc_->Connect("kv", Params("redis")).ok);

  struct Case {
    const char *uuid;
    const char *wantMessage;
    const char *wantCode;
  };
  const Case cases[] = {
      {"nobody", "not connected", ""},
      {"closed", "not connected", ""},
      {"kv", "this operation is not supported for this data source type",
       "UNSUPPORTED_FOR_DATA_SOURCE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uuid);
    for (const DBResult &r : {
             svc_->ExecuteWithPagination(c.uuid, "SELECT 1", "r", 10, 0, ""),
             svc_->ExecuteWithPaginationParams(c.uuid, "SELECT :a", "r", 10, 0, "",
                                               {{"a", "1", false, false}}),
             svc_->ExecuteUpdates(c.uuid, {"DELETE FROM t"}, "r"),
             svc_->ExecuteGuarded(c.uuid, "DELETE FROM t", {}, "r", "", 0, 0),
         }) {
      EXPECT_EQ(r.resultCode, "ERROR");
      EXPECT_EQ(r.message, c.wantMessage);
      EXPECT_EQ(r.errorCode, c.wantCode);
    }
    auto count = svc_->GetQueryCount(c.uuid, "SELECT 1", "r");
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message(), c.wantMessage);
    auto schema = svc_->GetSchema(c.uuid);
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(schema.error().message(), c.wantMessage);
  }
  // Nothing stays registered after a refused call.
  EXPECT_FALSE(svc_->CancelQuery("u1", "r").ok);
}

// ----------------------------------------------------------------- counts

TEST_F(ServiceTest, CountRules) {
  struct Case {
    const char *name;
    std::string sql;
    std::optional<Value> cell; // absent: no rows
    bool engineError;
    std::optional<std::int64_t> want;
    std::string wantError;
  };
  const Case cases[] = {
      {"integer", "SELECT * FROM t;", Value(7), false, 7, ""},
      {"float 3.0", "SELECT * FROM t", Value(3.0), false, 3, ""},
      {"float truncated", "WITH x AS (SELECT 1) SELECT * FROM x", Value(2.9), false, 2, ""},
      {"text", "SELECT * FROM t", Value("3"), false, std::nullopt, "unexpected count type"},
      {"null", "SELECT * FROM t", Value(), false, std::nullopt, "unexpected count type"},
      {"NaN", "SELECT * FROM t", Value(std::nan("")), false, std::nullopt, "unexpected count type"},
      {"no rows", "SELECT * FROM t", std::nullopt, false, std::nullopt,
       "count query returned no results"},
      {"engine error", "SELECT * FROM t", std::nullopt, true, std::nullopt, "no such table: t"},
      {"FROM-first", "FROM t", Value(1), false, std::nullopt,
       "count query is only supported for SELECT queries"},
      {"SHOW", "SHOW TABLES", Value(1), false, std::nullopt,
       "count query is only supported for SELECT queries"},
      {"DML", "DELETE FROM t", Value(1), false, std::nullopt,
       "count query is only supported for SELECT queries"},
  };
  auto db = Connect("u1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    db->onExecute = [&c](const ContextPtr &, const std::string &, const std::vector<Value> &) {
      if (c.engineError) {
        return ErrorResult("no such table: t");
      }
      DBResult r;
      r.resultCode = "OK";
      if (c.cell) {
        r.results.push_back(Row{*c.cell});
      }
      return r;
    };
    auto got = svc_->GetQueryCount("u1", c.sql, "r1");
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
  EXPECT_EQ(db->Calls().front().sql, "SELECT COUNT(*) FROM (\nSELECT * FROM t\n) AS count_query");

  Connect("c1", "cassandra");
  auto refused = svc_->GetQueryCount("c1", "SELECT * FROM t", "r2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "A count is not available here, as it would scan the "
                                       "whole table. The total appears on the last page.");
}

// ----------------------------------------------------------- cancellation

// Execute blocks until its context ends, then fails as engines do.
void BlockUntilCancelled(FakeDB &db, std::atomic<int> &entered) {
  db.onExecute = [&entered](const ContextPtr &ctx, const std::string &,
                            const std::vector<Value> &) {
    ++entered;
    ctx->Wait();
    return ErrorResult(ctx->Err()->message());
  };
}

void WaitFor(const std::atomic<int> &n, int want) {
  testing::WaitUntil([&] { return n.load() >= want; });
}

TEST_F(ServiceTest, CancelQueryStopsTheCallRegisteredUnderItsRequestId) {
  auto db = Connect("u1");
  std::atomic<int> entered{0};
  BlockUntilCancelled(*db, entered);

  EXPECT_FALSE(svc_->CancelQuery("u1", "q1").ok);
  DBResult answer;
  std::thread call([&] { answer = svc_->ExecuteWithPagination("u1", "SELECT 1", "q1", 0, 0, ""); });
  WaitFor(entered, 1);
  CallOutcome c = svc_->CancelQuery("u1", "q1");
  call.join();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.message, "Query canceled");
  EXPECT_EQ(answer.resultCode, "ERROR");
  EXPECT_EQ(answer.message, "context canceled");

  c = svc_->CancelQuery("u1", "q1");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "Query not found or already finished");
}

TEST_F(ServiceTest, AFinishingCallLeavesTheEntryOfALaterCallWithTheSameRequestId) {
  auto db = Connect("u1");
  std::atomic<int> entered{0};
  auto first = std::make_shared<Latch>();
  db->onExecute = [&](const ContextPtr &ctx, const std::string &sql, const std::vector<Value> &) {
    ++entered;
    if (sql == "SELECT 1") {
      first->Wait();
      return RowsResult(1);
    }
    ctx->Wait();
    return ErrorResult("canceled");
  };
  std::thread a([&] { svc_->ExecuteWithPagination("u1", "SELECT 1", "same", 0, 0, ""); });
  WaitFor(entered, 1);
  DBResult second;
  std::thread b([&] { second = svc_->ExecuteWithPagination("u1", "SELECT 2", "same", 0, 0, ""); });
  WaitFor(entered, 2);
  first->Open();
  a.join();
  // The first call's cleanup must not have removed the second call's entry.
  EXPECT_TRUE(svc_->CancelQuery("u1", "same").ok);
  b.join();
  EXPECT_EQ(second.message, "canceled");
}

TEST_F(ServiceTest, CloseCancelsRunningCallsOfTheSource) {
  auto db = Connect("u1");
  auto other = Connect("u2");
  std::atomic<int> entered{0};
  BlockUntilCancelled(*db, entered);
  BlockUntilCancelled(*other, entered);
  DBResult a, b;
  std::thread ta([&] { a = svc_->ExecuteWithPagination("u1", "SELECT 1", "qa", 0, 0, ""); });
  std::thread tb([&] { b = svc_->ExecuteWithPagination("u2", "SELECT 1", "qb", 0, 0, ""); });
  WaitFor(entered, 2);
  EXPECT_TRUE(svc_->Close("u1"));
  ta.join();
  EXPECT_EQ(a.message, "context canceled");
  // The other source's call runs on.
  EXPECT_TRUE(svc_->CancelQuery("u2", "qb").ok);
  tb.join();
}

// A twin's cancel reaches only the twin's own calls; the host's reaches every
// call by its requestId.
TEST_F(ServiceTest, CancelQueryAcrossSources) {
  auto base = Connect("p1", "postgres");
  auto twin = Connect("p1-ro", "postgres");
  auto otherTwin = Connect("p2-ro", "postgres");
  std::atomic<int> entered{0};
  BlockUntilCancelled(*base, entered);
  BlockUntilCancelled(*twin, entered);
  DBResult baseAnswer, twinAnswer;
  std::thread tb(
      [&] { baseAnswer = svc_->ExecuteWithPagination("p1", "SELECT 1", "qb", 0, 0, ""); });
  std::thread tt(
      [&] { twinAnswer = svc_->ExecuteWithPagination("p1-ro", "SELECT 1", "qt", 0, 0, ""); });
  WaitFor(entered, 2);

  struct Refused {
    const char *uuid;
    const char *requestId;
  };
  for (const Refused &r :
       {Refused{"p1-ro", "qb"}, Refused{"p2-ro", "qt"}, Refused{"p2-ro", "qb"}}) {
    SCOPED_TRACE(std::string(r.uuid) + " " + r.requestId);
    CallOutcome c = svc_->CancelQuery(r.uuid, r.requestId);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.message, "Query not found or already finished");
  }
  // Both calls still run and can still be cancelled: by the twin its own,
  // by the host the base's from any uuid.
  EXPECT_TRUE(svc_->CancelQuery("p1-ro", "qt").ok);
  tt.join();
  EXPECT_EQ(twinAnswer.message, "context canceled");
  EXPECT_TRUE(svc_->CancelQuery("elsewhere", "qb").ok);
  tb.join();
  EXPECT_EQ(baseAnswer.message, "context canceled");

  // The host may stop an agent's statement.
  entered = 0;
  std::thread again(
      [&] { twinAnswer = svc_->ExecuteWithPagination("p1-ro", "SELECT 1", "qt2", 0, 0, ""); });
  WaitFor(entered, 1);
  EXPECT_TRUE(svc_->CancelQuery("p1", "qt2").ok);
  again.join();
  EXPECT_EQ(twinAnswer.message, "context canceled");
}

// ---------------------------------------------------------------- registry

TEST(TwinUuids, Rules) {
  struct Case {
    const char *uuid;
    bool isTwin;
    const char *base;
    const char *twin;
  };
  const Case cases[] = {
      {"abc", false, "abc", "abc-ro"},      {"abc-ro", true, "abc", "abc-ro"},
      {"a-ro-ro", true, "a-ro", "a-ro-ro"}, {"-ro", true, "", "-ro"},
      {"ro", false, "ro", "ro-ro"},         {"", false, "", "-ro"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(IsTwinUUID(c.uuid), c.isTwin);
    EXPECT_EQ(BaseUUID(c.uuid), c.base);
    EXPECT_EQ(TwinUUID(c.uuid), c.twin);
  }
}

TEST_F(ServiceTest, ConnectAnswersTheVersionAndWipesThePassword) {
  ConnectParams p = Params("postgres", "hunter2");
  ConnectOutcome out = svc_->Connect("p1", std::move(p));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.message, "");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->version, "fake 1.0");
  EXPECT_EQ(engines_.LastBuilt("p1")->pass, "hunter2");
  EXPECT_TRUE(p.pass.empty()); // NOLINT(bugprone-use-after-move): the call wipes it
  EXPECT_TRUE(svc_->IsConnected("p1"));

  struct Case {
    const char *name;
    const char *uuid;
    const char *type;
    const char *want;
  };
  engines_.failType = "mysql";
  const Case failures[] = {
      {"unknown type", "x1", "oracle", "unsupported data source type"},
      {"constructor error", "x2", "MySQL", "dial tcp: connection refused"},
      {"twin of redis", "x3-ro", "redis",
       "read-only AI connections are not supported for this data source type"},
      {"twin of unknown type", "x4-ro", "oracle",
       "read-only AI connections are not supported for this data source type"},
  };
  for (const Case &c : failures) {
    SCOPED_TRACE(c.name);
    ConnectParams f = Params(c.type, "s3cret");
    out = svc_->Connect(c.uuid, std::move(f));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.want);
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(f.pass.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(svc_->IsConnected(c.uuid));
    EXPECT_EQ(svc_->connector(c.uuid), nullptr);
  }
}

TEST_F(ServiceTest, TwinsOfServersAreSecondReadOnlyConnections) {
  Connect("p1", "postgres");
  ConnectParams p = Params("POSTGRES");
  p.readonly = false;
  ASSERT_TRUE(svc_->Connect("p1-ro", std::move(p)).ok);
  auto twin = engines_.LastBuilt("p1-ro");
  ASSERT_TRUE(twin);
  EXPECT_TRUE(twin->readonly);
  EXPECT_NE(twin->mgr, svc_->connector("p1"));
  EXPECT_TRUE(svc_->IsConnected("p1"));
}

TEST_F(ServiceTest, DuckDBTwinOpensItsBaseAndWrapsIt) {
  ASSERT_TRUE(svc_->Connect("d1-ro", Params("duckdb")).ok);
  EXPECT_TRUE(svc_->IsConnected("d1"));
  auto wrapper = std::dynamic_pointer_cast<FakeReadOnlyWrapper>(svc_->connector("d1-ro"));
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(std::dynamic_pointer_cast<Connector>(wrapper->primary), svc_->connector("d1"));
  // The wrapper adds no files.
  EXPECT_EQ(svc_->AddFile("d1-ro", "/a.csv", "a", "").error().message(),
            "AddFile is not supported for this data source");

  // A base of another kind has no DuckDB twin.
  Connect("p1", "postgres");
  ConnectOutcome out = svc_->Connect("p1-ro", Params("duckdb"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "read-only AI connections are not supported for this data source type");
}

TEST_F(ServiceTest, DuckDBTwinIsRefusedWhileTheWrapperIsNotBuilt) {
  engines_.withReadOnlyWrapper = false;
  Restart();
  ConnectOutcome out = svc_->Connect("d1-ro", Params("file"));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "read-only AI connections are not supported for this data source type");
}

// The base of a twin is never itself a twin: on every type, connecting a
// twin of a twin is refused before anything is closed, built or stored.
TEST_F(ServiceTest, TwinOfATwinIsRefusedOnEveryType) {
  const std::string refusal =
      "read-only AI connections cannot be made of a read-only AI connection";
  for (const auto &[type, entry] : BuiltinEngines()->engines) {
    SCOPED_TRACE(type);
    const std::string x = "x-" + type, d = "d-" + type;
    const std::size_t builtBefore = engines_.All().size();
    // From nothing.
    ConnectOutcome out = svc_->Connect(x + "-ro-ro", Params(type, "pw"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, refusal);
    EXPECT_EQ(svc_->connector(x + "-ro-ro"), nullptr);
    EXPECT_EQ(svc_->connector(x + "-ro"), nullptr);
    EXPECT_EQ(engines_.All().size(), builtBefore);

    // After the twin was connected and disconnected.
    if (!svc_->Connect(d + "-ro", Params(type)).ok) {
      continue; // no twin, or an engine the fakes do not build
    }
    ASSERT_TRUE(svc_->IsTwin(d + "-ro"));
    auto twin = svc_->connector(d + "-ro");
    EXPECT_TRUE(svc_->Close(d + "-ro"));
    const std::size_t built = engines_.All().size();
    out = svc_->Connect(d + "-ro-ro", Params(type));
    EXPECT_EQ(out.message, refusal);
    EXPECT_EQ(engines_.All().size(), built);
    // What stays under the twin uuid is the closed twin, not a new base.
    EXPECT_EQ(svc_->connector(d + "-ro"), twin);
    EXPECT_TRUE(svc_->IsTwin(d + "-ro"));
    EXPECT_FALSE(svc_->IsConnected(d + "-ro"));
    EXPECT_EQ(svc_->ExecuteWithPagination(d + "-ro", "SELECT 1", "r", 0, 0, "").message,
              "not connected");
  }
}

TEST_F(ServiceTest, OnlyTwinsAreTwins) {
  Connect("p1", "postgres");
  Connect("p1-ro", "postgres");
  ASSERT_TRUE(svc_->Connect("d1-ro", Params("duckdb")).ok);
  EXPECT_FALSE(svc_->IsTwin("p1"));
  EXPECT_TRUE(svc_->IsTwin("p1-ro"));
  EXPECT_TRUE(svc_->IsTwin("d1-ro"));
  EXPECT_FALSE(svc_->IsTwin("d1")); // the base opened for the twin
  EXPECT_FALSE(svc_->IsTwin("nobody-ro"));
}

TEST_F(ServiceTest, ConnectingABaseClosesItsTwinFirstThenItself) {
  auto old = Connect("p1", "postgres");
  auto twin = Connect("p1-ro", "postgres");
  ASSERT_TRUE(svc_->Connect("p1", Params("postgres")).ok);
  EXPECT_EQ(engines_.journal->Entries(), (std::vector<std::string>{"close p1-ro", "close p1"}));
  EXPECT_FALSE(svc_->IsConnected("p1-ro"));
  EXPECT_TRUE(svc_->IsConnected("p1"));
  EXPECT_NE(svc_->connector("p1"), std::dynamic_pointer_cast<Connector>(old));
}

TEST_F(ServiceTest, CloseAnswersAndKeepsTheEntry) {
  EXPECT_FALSE(svc_->Close("nobody"));
  auto db = Connect("u1");
  EXPECT_TRUE(svc_->Close("u1"));
  EXPECT_TRUE(svc_->Close("u1")); // no longer connected: nothing to close
  EXPECT_EQ(db->closes.load(), 1);
  EXPECT_NE(svc_->connector("u1"), nullptr);
  EXPECT_FALSE(svc_->IsConnected("u1"));
}

TEST_F(ServiceTest, ConcurrentConnectsOfOneUuidLeaveOneManagerOpen) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] { svc_->Connect("u1", Params("sqlite")); });
  }
  for (auto &t : threads) {
    t.join();
  }
  auto built = engines_.All();
  ASSERT_EQ(built.size(), static_cast<std::size_t>(kThreads));
  int open = 0;
  for (const auto &b : built) {
    open += b.mgr->IsConnected() ? 1 : 0;
  }
  EXPECT_EQ(open, 1);
  EXPECT_TRUE(svc_->connector("u1")->IsConnected());
}

// -------------------------------------------------------------- test connect

TEST_F(ServiceTest, TestConnectBuildsAndClosesAThrowAwayManager) {
  ConnectParams p = Params("SQLite", "pw");
  ConnectOutcome out = svc_->TestConnect(std::move(p));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.result->version, "fake 1.0");
  EXPECT_TRUE(p.pass.empty()); // NOLINT(bugprone-use-after-move)
  auto built = engines_.LastBuilt("test");
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->readonly);
  EXPECT_EQ(built->pass, "pw");
  // The worker closes after posting; wait for it rather than race it.
  testing::WaitUntil([&] { return !built->mgr->IsConnected(); });
  EXPECT_EQ(svc_->connector("test"), nullptr);
}

TEST_F(ServiceTest, TestConnectRefusals) {
  const std::string missing =
      (std::filesystem::temp_directory_path() / "vex-no-such-dir" / "x.db").string();
  engines_.failType = "postgres";
  struct Case {
    const char *name;
    std::string type;
    std::string path;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"file sources", "file", "", false,
       "Test connection is not supported for this data source type"},
      {"cloud files", "cloud-file", "", false,
       "Test connection is not supported for this data source type"},
      {"missing sqlite file", "sqlite", missing, false, "Database file not found: " + missing},
      {"missing duckdb file", "duckdb", missing, false, "Database file not found: " + missing},
      {"in-memory skips the check", "sqlite", ":memory:", true, ""},
      {"empty path skips the check", "duckdb", "", true, ""},
      {"constructor error", "postgres", "", false, "dial tcp: connection refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectParams p = Params(c.type, "pw");
    p.path = c.path;
    ConnectOutcome out = svc_->TestConnect(std::move(p));
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.message, c.want);
    EXPECT_EQ(out.result.has_value(), c.ok);
    EXPECT_TRUE(p.pass.empty()); // NOLINT(bugprone-use-after-move)
  }
}

TEST_F(ServiceTest, TestConnectGivesUpOnASlowServer) {
  engines_.ctorGate = std::make_shared<Latch>();
  Restart();
  ConnectParams p = Params("mysql", "pw");
  ConnectOutcome out = svc_->TestConnect(std::move(p));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Connection timed out after 30 seconds");
  EXPECT_TRUE(p.pass.empty()); // NOLINT(bugprone-use-after-move)
  // The worker finishes on its own and closes what it opened.
  engines_.ctorGate->Open();
  std::optional<FakeEngines::Built> built;
  testing::WaitUntil([&] { return (built = engines_.LastBuilt("test")).has_value(); });
  EXPECT_EQ(built->pass, "pw");
  testing::WaitUntil([&] { return !built->mgr->IsConnected(); });
}

// ------------------------------------------------------------ table listing

// The host's listing names no type word: whatever type the request carries,
// the answer is the one registry entry's that offers a listing.
TEST_F(ServiceTest, TableListingIsTheRegistryEntrysWhateverTheType) {
  auto registry = std::make_shared<EngineRegistry>(*engines_.Registry());
  std::vector<std::string> asked;
  registry->engines.at("dynamodb").listTables =
      [&](const ConnectParams &p) -> Result<std::vector<std::string>> {
    asked.push_back(p.type);
    if (p.user == "denied") {
      return Error("AccessDeniedException: not allowed");
    }
    return std::vector<std::string>{"Albums", "Music"};
  };
  DatabaseService svc(DatabaseServiceOptions{registry});
  for (const char *type : {"dynamodb", "", "postgres"}) {
    SCOPED_TRACE(type);
    auto tables = svc.ListTables(Params(type));
    ASSERT_TRUE(tables.ok()) << tables.error().message();
    EXPECT_EQ(*tables, (std::vector<std::string>{"Albums", "Music"}));
  }
  ConnectParams denied = Params("dynamodb");
  denied.user = "denied";
  auto refused = svc.ListTables(denied);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "AccessDeniedException: not allowed");
  EXPECT_EQ(asked, (std::vector<std::string>{"dynamodb", "", "postgres", "dynamodb"}));

  auto bare = std::make_shared<EngineRegistry>(*registry);
  bare->engines.at("dynamodb").listTables = nullptr;
  DatabaseService none(DatabaseServiceOptions{bare});
  auto unsupported = none.ListTables(Params("dynamodb"));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().message(), "unsupported data source type");
}

// The console's lines are classed by the one registry entry that classifies
// (the fakes keep the program's), and all refused when none does.
TEST_F(ServiceTest, ConsoleLinesAreClassifiedByTheRegistrysClassifier) {
  EXPECT_EQ(svc_->ClassifyCommandArgs({"SHUTDOWN"}), "blocked");
  EXPECT_EQ(svc_->ClassifyCommandArgs({"GET", "k"}), "read");
  auto bare = std::make_shared<EngineRegistry>(*engines_.Registry());
  for (auto &[type, entry] : bare->engines) {
    entry.classifyCommands = nullptr;
  }
  DatabaseService none(DatabaseServiceOptions{bare});
  EXPECT_EQ(none.ClassifyCommandArgs({"GET", "k"}), "blocked");
}

// ------------------------------------------------------------ other calls

TEST_F(ServiceTest, AddFileGoesToManagersThatAddFiles) {
  EXPECT_EQ(svc_->AddFile("nobody", "/a.csv", "a", "").error().message(), "not connected");
  Connect("f1", "file");
  ASSERT_TRUE(svc_->AddFile("f1", "/a.xlsx", "a", "Sheet1").ok());
  EXPECT_EQ(engines_.Last<FakeDuck>("f1")->Files(), std::vector<std::string>{"/a.xlsx|a|Sheet1"});
  // Not asked whether it is connected.
  svc_->Close("f1");
  EXPECT_TRUE(svc_->AddFile("f1", "/b.csv", "b", "").ok());
  Connect("p1", "postgres");
  EXPECT_EQ(svc_->AddFile("p1", "/a.csv", "a", "").error().message(),
            "AddFile is not supported for this data source");
}

TEST_F(ServiceTest, ReadOnlyAndTransactionQuestions) {
  Connect("u1");
  Connect("c1", "cassandra");
  ASSERT_TRUE(svc_->Connect("kv", Params("redis")).ok);
  EXPECT_TRUE(svc_->IsReadOnlyFor("u1", "SELECT 1"));
  EXPECT_FALSE(svc_->IsReadOnlyFor("u1", "DELETE FROM t"));
  EXPECT_TRUE(svc_->IsReadOnlyFor("nobody", "SELECT 1"));
  EXPECT_TRUE(svc_->IsReadOnlyFor("c1", "cursor-read"));
  EXPECT_FALSE(svc_->IsReadOnlyFor("c1", "SELECT 1"));

  EXPECT_TRUE(svc_->HasTransactions("u1"));
  EXPECT_TRUE(svc_->HasTransactions("kv"));
  EXPECT_TRUE(svc_->HasTransactions("nobody"));
  EXPECT_FALSE(svc_->HasTransactions("c1"));
}

TEST_F(ServiceTest, SchemaComesFromTheManager) {
  Connect("u1");
  auto info = svc_->GetSchema("u1");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "u1");
}

} // namespace
} // namespace vex
