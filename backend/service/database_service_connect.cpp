// DatabaseService: connect, test and close of data sources, their read-only
// twins, the rollbacks of a closing source's transactions, and the listing of
// an account's tables before any of its sources exists.

#include "backend/service/database_service.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "backend/platform/text.h"
#include "backend/platform/worker_threads.h"
#include "backend/service/query_log.h"

namespace vex {

namespace {

constexpr char kUnsupportedType[] = "unsupported data source type";
constexpr char kNoTwin[] = "read-only AI connections are not supported for this data source type";
constexpr char kTwinOfTwin[] =
    "read-only AI connections cannot be made of a read-only AI connection";
constexpr char kNoTest[] = "Test connection is not supported for this data source type";
constexpr char kTestTimedOut[] = "Connection timed out after 30 seconds";

// Overwrites a request's password with zeros on every way out of the call.
class WipeOnExit {
public:
  explicit WipeOnExit(SecretBytes &s) : s_(s) {}
  ~WipeOnExit() { s_.Wipe(); }
  WipeOnExit(const WipeOnExit &) = delete;
  WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
  SecretBytes &s_;
};

Result<std::shared_ptr<Connector>>
buildManager(const EngineRegistry &engines, const std::string &uuid, const ConnectParams &params) {
  const EngineEntry *entry = engines.Find(AsciiLower(params.type));
  if (entry == nullptr || !entry->build) {
    return Error(kUnsupportedType);
  }
  return entry->build(uuid, params);
}

void wipeSecrets(ConnectParams &p) {
  p.pass.Wipe();
  p.cloudSecret.Wipe();
  p.redisSentinelPassword.Wipe();
}

} // namespace

// Connect and Close of one data source run one at a time. Without that, two
// Connects of a uuid could each close the old manager and store a new one, and
// the manager stored first would be replaced without ever being closed, its
// connections leaking until the process ends; a Close racing a Connect could
// likewise close the old manager and miss the new one. One lock covers a base
// uuid and its twin, because the twin's connect may open the base and the
// base's close closes the twin. While it is held the service calls nothing but
// the managers being closed or built (never the query log, never another data
// source), so it cannot wait on anything but them.
std::shared_ptr<std::mutex> DatabaseService::connectLock(const std::string &uuid) {
  const std::string key = BaseUUID(uuid);
  connectLocks_.PutIfAbsent(key, std::make_shared<std::mutex>());
  return *connectLocks_.Get(key);
}

void DatabaseService::cancelCallsOf(const std::string &uuid) {
  for (auto &[requestId, call] : runningQueries_.Snapshot()) {
    if (call.uuid == uuid) {
      call.ctx->Cancel();
    }
  }
}

bool DatabaseService::closeManagerLocked(const std::string &uuid, std::vector<TxEvent> &events) {
  auto m = connector(uuid);
  if (!m) {
    return false;
  }
  // Stop what is running first: a statement inside a transaction would
  // otherwise hold the connection the rollback needs.
  cancelCallsOf(uuid);
  rollbackTransactionsOf(uuid, events);
  if (m->IsConnected()) {
    return m->Close();
  }
  return true;
}

bool DatabaseService::closeLocked(const std::string &uuid, std::vector<TxEvent> &events) {
  if (!IsTwinUUID(uuid)) {
    closeManagerLocked(TwinUUID(uuid), events);
  }
  return closeManagerLocked(uuid, events);
}

bool DatabaseService::Close(const std::string &uuid) {
  std::vector<TxEvent> events;
  bool ok;
  {
    auto mu = connectLock(uuid);
    std::lock_guard lock(*mu);
    ok = closeLocked(uuid, events);
  }
  writeTxEvents(events);
  return ok;
}

void DatabaseService::storeManager(const std::string &uuid, std::shared_ptr<Connector> mgr,
                                   std::string_view type, bool twin) {
  auto old = managers_.Get(uuid);
  managers_.Put(uuid, Registered{mgr, options_.engines->Find(AsciiLower(type)), twin});
  // The callers closed the old manager already; one that still reports
  // itself connected must not be dropped with its connections open.
  if (old && old->mgr && old->mgr != mgr && old->mgr->IsConnected()) {
    old->mgr->Close();
  }
}

Result<std::shared_ptr<Connector>> DatabaseService::newManager(const std::string &uuid,
                                                               const ConnectParams &params) {
  return buildManager(*options_.engines, uuid, params);
}

Result<std::shared_ptr<Connector>> DatabaseService::newTwinManager(const std::string &uuid,
                                                                   ConnectParams &params) {
  const EngineEntry *entry = options_.engines->Find(AsciiLower(params.type));
  switch (entry == nullptr ? TwinKind::NoTwin : entry->twin) {
  case TwinKind::DuckDBGuard:
    return newDuckDBTwin(uuid, params);
  case TwinKind::ReadOnlySession:
    params.readonly = true;
    return newManager(uuid, params);
  case TwinKind::NoTwin:
    break;
  }
  return Error(kNoTwin);
}

Result<std::shared_ptr<Connector>> DatabaseService::newDuckDBTwin(const std::string &uuid,
                                                                  const ConnectParams &params) {
  const std::string base = BaseUUID(uuid);
  if (!IsConnected(base)) {
    auto built = newManager(base, params);
    if (!built.ok()) {
      return built.error();
    }
    storeManager(base, std::move(built).value(), params.type, false);
  }
  auto primary = std::dynamic_pointer_cast<duckDBBacked>(connector(base));
  if (!primary || !options_.engines->duckDBReadOnly) {
    return Error(kNoTwin);
  }
  return options_.engines->duckDBReadOnly(uuid, primary);
}

ConnectOutcome DatabaseService::Connect(const std::string &uuid, ConnectParams &&params) {
  WipeOnExit wipe(params.pass);
  params.type = AsciiLower(params.type);
  LogConnectionStart(uuid, params.type);

  // The base of a twin is a data source of the host's, never a twin: opened
  // as one, it would be an ordinary manager under a twin's name.
  if (IsTwinUUID(uuid) && IsTwinUUID(BaseUUID(uuid))) {
    Error refused(kTwinOfTwin);
    LogConnectionResult(uuid, &refused);
    return {false, refused.message(), std::nullopt};
  }

  std::vector<TxEvent> events;
  Result<std::shared_ptr<Connector>> built = Error(kUnsupportedType);
  {
    auto mu = connectLock(uuid);
    std::lock_guard lock(*mu);
    if (IsTwinUUID(uuid)) {
      closeManagerLocked(uuid, events);
      built = newTwinManager(uuid, params);
    } else {
      closeLocked(uuid, events);
      built = newManager(uuid, params);
    }
    if (built.ok()) {
      storeManager(uuid, built.value(), params.type, IsTwinUUID(uuid));
    }
  }
  writeTxEvents(events);
  LogConnectionResult(uuid, built.ok() ? nullptr : &built.error());
  if (!built.ok()) {
    return {false, built.error().message(), std::nullopt};
  }
  ConnectResult result;
  result.version = built.value()->GetVersion(Context::Background());
  return {true, "", std::move(result)};
}

ConnectOutcome DatabaseService::TestConnect(ConnectParams &&request) {
  WipeOnExit wipe(request.pass);
  const std::string type = AsciiLower(request.type);
  const EngineEntry *entry = options_.engines->Find(type);
  if (entry == nullptr || entry->test == TestKind::NoTest) {
    return {false, kNoTest, std::nullopt};
  }
  if (entry->fileBacked && !request.path.empty() && request.path != ":memory:") {
    std::error_code ec;
    auto st = std::filesystem::status(request.path, ec);
    if (ec || !std::filesystem::exists(st)) {
      return {false, "Database file not found: " + request.path, std::nullopt};
    }
  }

  // The worker owns a copy of the request, secrets included, and wipes it when
  // it is done: it may outlive this call by as long as the engine takes.
  auto params = std::make_shared<ConnectParams>(request);
  params->type = type;
  if (entry->test == TestKind::TestReadOnly) {
    params->readonly = true;
  }
  // The version the engine answers, or its error.
  auto slot = std::make_shared<WorkSlot<Result<std::string>>>();
  auto engines = options_.engines;
  if (!ProcessWorkers().Start([slot, engines, params] {
        auto built = buildManager(*engines, "test", *params);
        wipeSecrets(*params);
        if (!built.ok()) {
          slot->post(built.error());
          return;
        }
        auto mgr = std::move(built).value();
        slot->post(mgr->GetVersion(Context::Background()));
        mgr->Close();
      })) {
    wipeSecrets(*params);
    return {false, "failed to start the connection test: no thread could be started", std::nullopt};
  }

  auto version = slot->waitFor(options_.testTimeout);
  if (!version) {
    return {false, kTestTimedOut, std::nullopt};
  }
  if (!version->ok()) {
    return {false, version->error().message(), std::nullopt};
  }
  ConnectResult result;
  result.version = std::move(*version).value();
  return {true, "", std::move(result)};
}

Result<std::vector<std::string>> DatabaseService::ListTables(const ConnectParams &params) {
  const TableLister *list = options_.engines->TableListing();
  if (list == nullptr) {
    return Error(kUnsupportedType);
  }
  return (*list)(params);
}

// ------------------------------------------- transactions of a closing source

void DatabaseService::writeTxEvents(const std::vector<TxEvent> &events) {
  for (const TxEvent &e : events) {
    LogTransactionEvent(e.uuid, e.event, e.err ? &*e.err : nullptr);
  }
}

void DatabaseService::rollbackTransactionsOf(const std::string &uuid,
                                             std::vector<TxEvent> &events) {
  struct Pending {
    bool open;
    BoundedRollback rollback;
  };
  std::vector<Pending> pending;
  for (auto &[id, entry] : openTransactions_.Snapshot()) {
    // Claimed before the rollback, so a commit arriving meanwhile finds
    // nothing rather than a transaction being rolled back under it.
    if (entry.dsUuid != uuid || !openTransactions_.EraseIfSame(id, entry, sameTx)) {
      continue;
    }
    const bool open = entry.tx->State() == TxState::kOpen;
    // All at once: each has its own limit, and the close waits for the
    // slowest rather than for their sum.
    pending.push_back({open, BoundedRollback(entry.tx, options_.closeRollbackLimit)});
  }
  for (Pending &p : pending) {
    Status s = p.rollback.Wait();
    std::optional<Error> err;
    if (!s.ok() && p.open) {
      err = s.error();
    }
    events.push_back({uuid, "rollback (close)", std::move(err)});
  }
}

} // namespace vex
