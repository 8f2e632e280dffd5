// DatabaseService: what its operations share (the lookups of the registry,
// the manager of a statement call, the scopes of running calls and the
// bounded rollbacks); see database_service.h for where the operations live.

#include "backend/service/database_service.h"

#include <utility>

#include "backend/service/answer_texts.h"
#include "backend/service/result_rows.h"
#include "backend/service/twin_uuid.h"

namespace vex {

namespace {

constexpr char kUnsupportedOperation[] =
    "this operation is not supported for this data source type";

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

// ------------------------------------------------ a statement call's manager

Result<std::shared_ptr<DBManager>> DatabaseService::connectedDB(const std::string &uuid) const {
  auto c = connector(uuid);
  if (!c) {
    return Error(kNotConnected);
  }
  auto mgr = std::dynamic_pointer_cast<DBManager>(std::move(c));
  if (!mgr) {
    return Error(kUnsupportedOperation, kErrUnsupportedForDataSource);
  }
  if (!mgr->IsConnected()) {
    return Error(kNotConnected);
  }
  return mgr;
}

std::variant<DatabaseService::Guarded, DBResult>
DatabaseService::guard(const std::string &uuid, const std::string &requestId) {
  auto mgr = connectedDB(uuid);
  if (!mgr.ok()) {
    return ErrorResult(mgr.error().message(), mgr.error().code());
  }
  return Guarded{std::move(mgr).value(), std::make_unique<CallScope>(*this, requestId, uuid, true)};
}

// ---------------------------------------------------- bounded rollbacks

DatabaseService::BoundedRollback::BoundedRollback(const std::shared_ptr<ManagedTransaction> &tx,
                                                  Clock::duration limit)
    : slot_(std::make_shared<WorkSlot<Status>>()), deadline_(Clock::now() + limit) {
  startOrRunHere([slot = slot_, tx, limit] {
    slot->post(tx->Rollback(Context::WithTimeout(Context::Background(), limit)));
  });
}

Status DatabaseService::BoundedRollback::Wait() {
  auto result = slot_->waitUntil(deadline_);
  return result ? *result : DeadlineExceededError();
}

} // namespace vex
