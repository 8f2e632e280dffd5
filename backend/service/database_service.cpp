#include "backend/service/database_service.h"

#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <utility>

#include "backend/platform/text.h"
#include "backend/platform/worker_threads.h"
#include "backend/service/answer_texts.h"
#include "backend/service/params.h"
#include "backend/service/query_log.h"
#include "backend/service/query_wrapping.h"
#include "backend/service/result_rows.h"
#include "backend/service/sql_text.h"

namespace vex {

namespace {

constexpr char kUnsupportedOperation[] =
    "this operation is not supported for this data source type";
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

// What the worker of a connection test posts into its one slot.
struct TestSlot {
  std::mutex mu; // guards posted, version, error
  std::condition_variable cv;
  bool posted = false;
  std::string version;
  std::optional<Error> error;

  void post(std::string v, std::optional<Error> e) {
    std::lock_guard lock(mu);
    if (posted) {
      return;
    }
    version = std::move(v);
    error = std::move(e);
    posted = true;
    cv.notify_all();
  }
};

void wipeSecrets(ConnectParams &p) {
  p.pass.Wipe();
  p.cloudSecret.Wipe();
  p.redisSentinelPassword.Wipe();
}

// The data source's manager when it runs SQL and is connected.
Result<std::shared_ptr<DBManager>> connectedDBManager(std::shared_ptr<Connector> c) {
  if (!c) {
    return Error(kNotConnected);
  }
  auto mgr = std::dynamic_pointer_cast<DBManager>(std::move(c));
  if (!mgr) {
    return Error(kUnsupportedOperation);
  }
  if (!mgr->IsConnected()) {
    return Error(kNotConnected);
  }
  return mgr;
}

} // namespace

std::shared_ptr<DatabaseService> NewDatabaseService() {
  DatabaseServiceOptions options;
  options.encodeAnswerRows = true;
  return std::make_shared<DatabaseService>(std::move(options));
}

DatabaseService::DatabaseService(DatabaseServiceOptions options) : options_(std::move(options)) {}

// ------------------------------------------------------------ call scopes

DatabaseService::CallScope::CallScope(DatabaseService &svc, std::string requestId, std::string uuid,
                                      bool answerRows)
    : svc_(svc), requestId_(std::move(requestId)),
      ctx_(answerRows && svc.options_.encodeAnswerRows
               ? WithEncodedRows(Context::Background())
               : Context::WithCancel(Context::Background())) {
  svc_.runningQueries_.Put(requestId_, RunningCall{ctx_, std::move(uuid)});
}

DatabaseService::CallScope::~CallScope() {
  // Only our own entry: a later call under the same requestId keeps its one.
  svc_.runningQueries_.EraseIfSame(requestId_, RunningCall{ctx_, {}});
  ctx_->Cancel();
}

// --------------------------------------------------------------- registry

std::optional<DatabaseService::Registered>
DatabaseService::registered(const std::string &uuid) const {
  auto r = managers_.Get(uuid);
  // A twin uuid reaches only a twin: should anything else ever sit there, it
  // is as good as absent.
  if (r && IsTwinUUID(uuid) && !r->twin) {
    return std::nullopt;
  }
  return r;
}

std::shared_ptr<Connector> DatabaseService::connector(const std::string &uuid) const {
  auto r = registered(uuid);
  return r ? r->mgr : nullptr;
}

bool DatabaseService::IsTwin(const std::string &uuid) const {
  auto r = managers_.Get(uuid);
  return r && r->twin;
}

bool DatabaseService::IsConnected(const std::string &uuid) {
  auto m = connector(uuid);
  return m != nullptr && m->IsConnected();
}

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

ParamPlaceholderStyle DatabaseService::placeholdersOf(const std::string &uuid) const {
  auto r = registered(uuid);
  return r && r->entry ? r->entry->placeholders : EngineEntry().placeholders;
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
  auto slot = std::make_shared<TestSlot>();
  auto engines = options_.engines;
  if (!ProcessWorkers().Start([slot, engines, params] {
        auto built = buildManager(*engines, "test", *params);
        wipeSecrets(*params);
        if (!built.ok()) {
          slot->post({}, built.error());
          return;
        }
        auto mgr = std::move(built).value();
        slot->post(mgr->GetVersion(Context::Background()), std::nullopt);
        mgr->Close();
      })) {
    wipeSecrets(*params);
    return {false, "failed to start the connection test: no thread could be started", std::nullopt};
  }

  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, options_.testTimeout, [&] { return slot->posted; })) {
    return {false, kTestTimedOut, std::nullopt};
  }
  if (slot->error) {
    return {false, slot->error->message(), std::nullopt};
  }
  ConnectResult result;
  result.version = slot->version;
  return {true, "", std::move(result)};
}

// -------------------------------------------------------------- execution

std::variant<DatabaseService::Guarded, DBResult>
DatabaseService::guard(const std::string &uuid, const std::string &requestId) {
  auto c = connector(uuid);
  if (!c) {
    return ErrorResult(kNotConnected);
  }
  auto mgr = std::dynamic_pointer_cast<DBManager>(c);
  if (!mgr) {
    return ErrorResult(kUnsupportedOperation, kErrUnsupportedForDataSource);
  }
  if (!mgr->IsConnected()) {
    return ErrorResult(kNotConnected);
  }
  return Guarded{std::move(mgr), std::make_unique<CallScope>(*this, requestId, uuid, true)};
}

DBResult DatabaseService::executePaged(const std::shared_ptr<DBManager> &mgr, const ContextPtr &ctx,
                                       const std::string &sql, std::int64_t pageSize,
                                       std::int64_t offset, const std::string &paginationMode,
                                       const std::vector<Value> &args) {
  if (pageSize > 0) {
    if (auto cursor = std::dynamic_pointer_cast<cursorManager>(mgr)) {
      return cursor->ExecutePage(ctx, sql, pageSize, offset, args);
    }
  }
  auto paged = buildPaginatedQuerySQL(sql, pageSize, offset, paginationMode);
  if (!paged.ok()) {
    return ErrorResult(paged.error().message());
  }
  if (!paged->wrapped) {
    return mgr->Execute(ctx, sql, args);
  }
  DBResult r = mgr->Execute(ctx, paged->sql, args);
  applyPageLimit(r, pageSize);
  return r;
}

DBResult DatabaseService::ExecuteWithPagination(const std::string &uuid, const std::string &sql,
                                                const std::string &requestId, std::int64_t pageSize,
                                                std::int64_t offset,
                                                const std::string &paginationMode) {
  auto g = guard(uuid, requestId);
  if (auto *err = std::get_if<DBResult>(&g)) {
    return std::move(*err);
  }
  auto &ok = std::get<Guarded>(g);
  return executePaged(ok.mgr, ok.scope->ctx(), sql, pageSize, offset, paginationMode, {});
}

DBResult DatabaseService::ExecuteWithPaginationParams(const std::string &uuid,
                                                      const std::string &sql,
                                                      const std::string &requestId,
                                                      std::int64_t pageSize, std::int64_t offset,
                                                      const std::string &paginationMode,
                                                      const std::vector<ParamValue> &params) {
  auto g = guard(uuid, requestId);
  if (auto *err = std::get_if<DBResult>(&g)) {
    return std::move(*err);
  }
  auto &ok = std::get<Guarded>(g);
  RewrittenParams rw = RewriteParams(sql, params, placeholdersOf(uuid));
  return executePaged(ok.mgr, ok.scope->ctx(), rw.sql, pageSize, offset, paginationMode, rw.args);
}

DBResult DatabaseService::ExecuteUpdates(const std::string &uuid,
                                         const std::vector<std::string> &statements,
                                         const std::string &requestId) {
  auto g = guard(uuid, requestId);
  if (auto *err = std::get_if<DBResult>(&g)) {
    return std::move(*err);
  }
  auto &ok = std::get<Guarded>(g);
  return ok.mgr->ExecuteUpdates(ok.scope->ctx(), statements);
}

Result<std::int64_t> DatabaseService::GetQueryCount(const std::string &uuid, const std::string &sql,
                                                    const std::string &requestId) {
  auto found = connectedDBManager(connector(uuid));
  if (!found.ok()) {
    return found.error();
  }
  std::shared_ptr<DBManager> mgr = std::move(found).value();
  if (std::dynamic_pointer_cast<cursorManager>(mgr)) {
    return Error("A count is not available here, as it would scan the whole table. The total "
                 "appears on the last page.");
  }
  CallScope scope(*this, requestId, uuid);
  auto text = buildCountQuerySQL(sql);
  if (!text.ok()) {
    return text.error();
  }
  DBResult r = mgr->Execute(scope.ctx(), *text, {});
  if (r.resultCode == kRCError) {
    return Error(r.message);
  }
  if (r.results.empty() || r.results.front().empty()) {
    return Error("count query returned no results");
  }
  const Value &cell = r.results.front().front();
  switch (cell.kind()) {
  case Value::Kind::Int:
    return cell.asInt();
  case Value::Kind::Uint:
    return static_cast<std::int64_t>(cell.asUint());
  case Value::Kind::Float32:
  case Value::Kind::Float64: {
    double d = cell.kind() == Value::Kind::Float32 ? cell.asFloat32() : cell.asFloat64();
    // Converting a value outside the range (or NaN) is undefined; no count is
    // that large.
    if (!(d > -9.2e18 && d < 9.2e18)) {
      return Error("unexpected count type");
    }
    return static_cast<std::int64_t>(d);
  }
  default:
    return Error("unexpected count type");
  }
}

Result<DatabaseInfo> DatabaseService::GetSchema(const std::string &uuid) {
  auto mgr = connectedDBManager(connector(uuid));
  if (!mgr.ok()) {
    return mgr.error();
  }
  return mgr.value()->GetDatabaseInfo(Context::Background());
}

bool DatabaseService::IsReadOnlyFor(const std::string &uuid, const std::string &sql) {
  if (auto cursor = std::dynamic_pointer_cast<cursorManager>(connector(uuid))) {
    return cursor->IsReadOnly(sql);
  }
  return IsReadOnly(sql);
}

bool DatabaseService::HasTransactions(const std::string &uuid) {
  return std::dynamic_pointer_cast<cursorManager>(connector(uuid)) == nullptr;
}

CallOutcome DatabaseService::CancelQuery(const std::string &uuid, const std::string &requestId) {
  constexpr char kNotFound[] = "Query not found or already finished";
  std::optional<RunningCall> call;
  if (IsTwinUUID(uuid) || IsTwin(uuid)) {
    call = runningQueries_.Get(requestId);
    // Another source's call is not the twin's to see: it answers as a call
    // that does not exist.
    if (!call || call->uuid != uuid || !runningQueries_.EraseIfSame(requestId, *call)) {
      return {false, kNotFound, ""};
    }
  } else {
    call = runningQueries_.Take(requestId);
  }
  if (!call) {
    return {false, kNotFound, ""};
  }
  call->ctx->Cancel();
  return {true, "Query canceled", ""};
}

Status DatabaseService::AddFile(const std::string &uuid, const std::string &path,
                                const std::string &tableName, const std::string &sheet) {
  auto c = connector(uuid);
  if (!c) {
    return Error(kNotConnected);
  }
  auto adder = std::dynamic_pointer_cast<fileAdder>(c);
  if (!adder) {
    return Error("AddFile is not supported for this data source");
  }
  return adder->AddFile(Context::Background(), path, tableName, sheet);
}

} // namespace vex
