#pragma once

// Scriptable managers for the service tests: a SQL manager, one that pages
// itself, a DuckDB-backed one that adds files, a key-value one, and their
// transactions. Behaviour is set through the std::function members before the
// manager is used; every call is recorded. Safe for concurrent use.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/service/engine_registry.h"
#include "backend/service/managers.h"

namespace vex::testing {

// A gate that blocks callers until it is opened.
class Latch {
public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Spins until cond holds; aborts the test program after 10 seconds rather
// than hang a run when a fault keeps it false.
template <class F> void WaitUntil(F cond) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "WaitUntil: condition never held\n");
      std::abort();
    }
    std::this_thread::yield();
  }
}

// Rows of one integer column: 0, 1, ... n - 1.
inline DBResult RowsResult(int n) {
  DBResult r;
  r.resultCode = "OK";
  r.columns.push_back(ColumnMetadata{"n", "INTEGER", "int", false, {}, {}});
  for (int i = 0; i < n; ++i) {
    r.results.push_back(Row{Value(i)});
  }
  r.stats = QueryStats{0, n, {}, {}};
  return r;
}

// A journal shared by the fakes of one test: "close <name>", "rollback <name>".
class Journal {
public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeTx : public ManagedTransaction {
public:
  // Defaults: every statement affects one row, every query gives one row.
  std::function<Result<std::int64_t>(FakeTx &, const ContextPtr &, const std::string &)> onExec;
  std::function<DBResult(const ContextPtr &, const std::string &)> onQuery;
  std::function<Status(const ContextPtr &)> onCommit;
  std::function<Status(const ContextPtr &)> onRollback;

  std::atomic<TxState> state{TxState::kOpen};
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
  std::string name;
  std::shared_ptr<Journal> journal;

  std::vector<std::string> Statements() const {
    std::lock_guard lock(mu_);
    return statements_;
  }

  Status Commit(const ContextPtr &ctx) override {
    ++commits;
    return onCommit ? onCommit(ctx) : OkStatus();
  }
  Result<std::int64_t> ExecStatement(const ContextPtr &ctx, const std::string &sql) override {
    record(sql);
    return onExec ? onExec(*this, ctx, sql) : Result<std::int64_t>(1);
  }
  Result<std::int64_t> ExecStatements(const ContextPtr &ctx,
                                      const std::vector<std::string> &statements) override {
    std::int64_t total = 0;
    for (const auto &s : statements) {
      auto n = ExecStatement(ctx, s);
      if (!n.ok()) {
        return n;
      }
      total += *n;
    }
    return total;
  }
  DBResult QueryRows(const ContextPtr &ctx, const std::string &sql) override {
    record(sql);
    return onQuery ? onQuery(ctx, sql) : RowsResult(1);
  }
  Status Rollback(const ContextPtr &ctx) override {
    ++rollbacks;
    if (journal) {
      journal->Add("rollback " + name);
    }
    return onRollback ? onRollback(ctx) : OkStatus();
  }
  TxState State() override { return state.load(); }

private:
  void record(const std::string &sql) {
    std::lock_guard lock(mu_);
    statements_.push_back(sql);
  }
  mutable std::mutex mu_; // guards statements_
  std::vector<std::string> statements_;
};

class FakeDB : public virtual DBManager {
public:
  std::function<DBResult(const ContextPtr &, const std::string &, const std::vector<Value> &)>
      onExecute;
  std::function<std::string(const ContextPtr &)> onVersion;
  // Each BeginManagedTx hands out a new FakeTx, prepared by this when set.
  std::function<void(FakeTx &)> prepareTx;

  std::string name;
  std::shared_ptr<Journal> journal;
  std::atomic<bool> connected{true};
  std::atomic<int> closes{0};

  struct Call {
    std::string sql;
    std::vector<Value> args;
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::shared_ptr<FakeTx>> Txs() const {
    std::lock_guard lock(mu_);
    return txs_;
  }

  Result<std::shared_ptr<ManagedTransaction>> BeginManagedTx(const ContextPtr &) override {
    auto tx = std::make_shared<FakeTx>();
    tx->journal = journal;
    {
      std::lock_guard lock(mu_);
      tx->name = name + "/" + std::to_string(txs_.size());
      txs_.push_back(tx);
    }
    if (prepareTx) {
      prepareTx(*tx);
    }
    return std::shared_ptr<ManagedTransaction>(tx);
  }
  bool Close() override {
    ++closes;
    connected = false;
    if (journal) {
      journal->Add("close " + name);
    }
    return true;
  }
  DBResult Execute(const ContextPtr &ctx, const std::string &sql,
                   const std::vector<Value> &args) override {
    record(sql, args);
    return onExecute ? onExecute(ctx, sql, args) : RowsResult(1);
  }
  DBResult ExecuteUpdates(const ContextPtr &, const std::vector<std::string> &statements) override {
    for (const auto &s : statements) {
      record(s, {});
    }
    DBResult r;
    r.resultCode = "OK_EXECUTION";
    return r;
  }
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &) override {
    DatabaseInfo info;
    info.name = name;
    return info;
  }
  std::string GetVersion(const ContextPtr &ctx) override {
    return onVersion ? onVersion(ctx) : "fake 1.0";
  }
  bool IsConnected() override { return connected.load(); }

protected:
  void record(const std::string &sql, const std::vector<Value> &args) {
    std::lock_guard lock(mu_);
    calls_.push_back({sql, args});
  }

private:
  mutable std::mutex mu_; // guards calls_ and txs_
  std::vector<Call> calls_;
  std::vector<std::shared_ptr<FakeTx>> txs_;
};

// Pages by itself, like the Cassandra, DynamoDB and CloudWatch Logs managers.
class FakeCursor : public FakeDB, public cursorManager {
public:
  std::atomic<int> pages{0};
  DBResult ExecutePage(const ContextPtr &, const std::string &sql, std::int64_t pageSize,
                       std::int64_t offset, const std::vector<Value> &args) override {
    ++pages;
    record(sql + " [page " + std::to_string(pageSize) + "@" + std::to_string(offset) + "]", args);
    return RowsResult(static_cast<int>(pageSize));
  }
  bool IsReadOnly(const std::string &sql) override { return sql == "cursor-read"; }
};

// A DuckDB-backed manager that adds files.
class FakeDuck : public FakeDB, public duckDBBacked, public fileAdder {
public:
  std::vector<std::string> Files() const {
    std::lock_guard lock(fileMu_);
    return files_;
  }
  std::shared_ptr<SqlPool> duckDB() override { return nullptr; }
  Status AddFile(const ContextPtr &, const std::string &path, const std::string &tableName,
                 const std::string &sheet) override {
    std::lock_guard lock(fileMu_);
    files_.push_back(path + "|" + tableName + "|" + sheet);
    return OkStatus();
  }

private:
  mutable std::mutex fileMu_; // guards files_
  std::vector<std::string> files_;
};

// The read-only wrapper of a DuckDB-backed base.
class FakeReadOnlyWrapper : public FakeDB {
public:
  std::shared_ptr<duckDBBacked> primary;
};

// The key-value kind: not a DBManager.
class FakeKV : public KVManager {
public:
  std::atomic<bool> connected{true};
  bool Close() override {
    connected = false;
    return true;
  }
  std::string GetVersion(const ContextPtr &) override { return "kv 7"; }
  bool IsConnected() override { return connected.load(); }

  Result<WriteResult> AddValue(const ContextPtr &, const KeyWriteRequest &) override {
    return no();
  }
  Result<WriteResult> DeleteKeys(const ContextPtr &, const KeyDeleteRequest &) override {
    return no();
  }
  Result<KeyValue> GetValue(const ContextPtr &, const ValueRequest &) override { return no(); }
  Result<KeyMetaList> KeyMeta(const ContextPtr &, std::int64_t,
                              const std::vector<Bytes> &) override {
    return no();
  }
  Result<WriteResult> RemoveValue(const ContextPtr &, const KeyWriteRequest &) override {
    return no();
  }
  Result<WriteResult> RenameKey(const ContextPtr &, const KeyRenameRequest &) override {
    return no();
  }
  Result<CommandResult> RunCommand(const ContextPtr &, std::int64_t,
                                   const std::vector<std::string> &) override {
    return no();
  }
  Result<KeyScanResult> ScanKeys(const ContextPtr &, const KeyScanRequest &) override {
    return no();
  }
  Result<WriteResult> SetTTL(const ContextPtr &, const KeyWriteRequest &) override { return no(); }
  Result<WriteResult> SetValue(const ContextPtr &, const KeyWriteRequest &) override {
    return no();
  }
  Result<std::vector<StreamConsumer>> StreamConsumers(const ContextPtr &,
                                                      const StreamRequest &) override {
    return no();
  }
  Result<StreamPage> StreamEntries(const ContextPtr &, const StreamRequest &) override {
    return no();
  }
  Result<std::vector<StreamGroup>> StreamGroups(const ContextPtr &,
                                                const StreamRequest &) override {
    return no();
  }
  Result<std::vector<StreamPendingEntry>> StreamPending(const ContextPtr &,
                                                        const StreamRequest &) override {
    return no();
  }

private:
  static Error no() { return Error("not used in these tests"); }
};

// A table of fake engines for a service under test: "sqlite", "postgres" and
// "mysql" build FakeDB, "duckdb" and "file" FakeDuck, "cassandra" FakeCursor,
// "redis" FakeKV. Every manager built is kept, by uuid in building order.
class FakeEngines {
public:
  struct Built {
    std::string uuid;
    std::string type;
    bool readonly = false;
    std::string pass; // what the constructor was handed
    std::shared_ptr<Connector> mgr;
  };

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Set before use: a constructor error for a type word, a latch every
  // constructor waits at, the wrapper for DuckDB twins.
  std::string failType;
  std::shared_ptr<Latch> ctorGate;
  bool withReadOnlyWrapper = true;
  // Called on each new SQL manager before it is handed out.
  std::function<void(FakeDB &)> prepare;

  std::shared_ptr<const EngineRegistry> Registry() {
    // The real engines' facts, with fakes for constructors: the service's
    // rules on twins and tests are the ones the program follows.
    auto r = std::make_shared<EngineRegistry>(*BuiltinEngines());
    for (auto &[type, entry] : r->engines) {
      entry.build = nullptr;
    }
    r->duckDBReadOnly = nullptr;
    for (const char *t : {"sqlite", "postgres", "mysql", "duckdb", "file", "cassandra", "redis"}) {
      std::string type = t;
      r->engines[type].build =
          [this, type](const std::string &uuid,
                       const ConnectParams &p) -> Result<std::shared_ptr<Connector>> {
        if (ctorGate) {
          ctorGate->Wait();
        }
        if (type == failType) {
          return Error("dial tcp: connection refused");
        }
        std::shared_ptr<Connector> m;
        if (type == "redis") {
          m = std::make_shared<FakeKV>();
        } else {
          std::shared_ptr<FakeDB> db;
          if (type == "duckdb" || type == "file") {
            db = std::make_shared<FakeDuck>();
          } else if (type == "cassandra") {
            db = std::make_shared<FakeCursor>();
          } else {
            db = std::make_shared<FakeDB>();
          }
          db->name = uuid;
          db->journal = journal;
          if (prepare) {
            prepare(*db);
          }
          m = db;
        }
        keep({uuid, type, p.readonly, std::string(p.pass.view()), m});
        return m;
      };
    }
    if (withReadOnlyWrapper) {
      r->duckDBReadOnly =
          [this](const std::string &uuid,
                 const std::shared_ptr<duckDBBacked> &b) -> Result<std::shared_ptr<Connector>> {
        auto w = std::make_shared<FakeReadOnlyWrapper>();
        w->name = uuid;
        w->journal = journal;
        w->primary = b;
        keep({uuid, "wrapper", true, "", w});
        return std::shared_ptr<Connector>(w);
      };
    }
    return r;
  }

  std::vector<Built> All() const {
    std::lock_guard lock(mu_);
    return built_;
  }
  // The last manager built for uuid, as T (nullptr when none or another kind).
  template <class T = FakeDB> std::shared_ptr<T> Last(const std::string &uuid) const {
    std::lock_guard lock(mu_);
    for (auto it = built_.rbegin(); it != built_.rend(); ++it) {
      if (it->uuid == uuid) {
        return std::dynamic_pointer_cast<T>(it->mgr);
      }
    }
    return nullptr;
  }
  std::optional<Built> LastBuilt(const std::string &uuid) const {
    std::lock_guard lock(mu_);
    for (auto it = built_.rbegin(); it != built_.rend(); ++it) {
      if (it->uuid == uuid) {
        return *it;
      }
    }
    return std::nullopt;
  }

private:
  void keep(Built b) {
    std::lock_guard lock(mu_);
    built_.push_back(std::move(b));
  }
  mutable std::mutex mu_; // guards built_
  std::vector<Built> built_;
};

} // namespace vex::testing
