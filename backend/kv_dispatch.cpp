// The key-value facade as the dispatch reaches it: finds the key-value
// manager of a uuid in the service's registry and forwards each action to it.
// Only the console command can be cancelled; every other call runs under a
// context that nothing cancels and ends when Redis or the client's own
// time-outs end it.

#include <utility>

#include "backend/platform/base64.h"
#include "backend/platform/context.h"
#include "backend/service/answer_texts.h"
#include "backend/service/redis/redis_commands.h"
#include "backend/service_binding.h"

namespace vex {

// Every facade method below starts here, so for all of them a missing connector and a source that
// is not key-value give the same two errors.
Result<std::shared_ptr<KVManager>> ServiceBinding::requireKV(const std::string &uuid) {
  // Looked up in the registry on every call; no manager is kept between calls.
  auto c = service_->connector(uuid);
  if (!c) {
    return Error(kNotConnected);
  }
  // A closed manager is still handed out: it answers "not connected" itself.
  auto kv = std::dynamic_pointer_cast<KVManager>(c);
  if (!kv) {
    return Error("this data source is not a key/value store");
  }
  return kv;
}

Result<KeyScanResult> ServiceBinding::ScanKeys(const std::string &uuid, const KeyScanRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->ScanKeys(Context::Background(), req);
}

Result<KeyMetaList> ServiceBinding::KeyMeta(const std::string &uuid, std::int64_t db,
                                            const std::vector<std::string> &keys) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  // Keys arrive as base64 text so that binary key names survive the request; all are decoded
  // before Redis is asked anything.
  std::vector<Bytes> raw;
  raw.reserve(keys.size());
  for (const auto &k : keys) {
    auto b = Base64Decode(k);
    if (!b.ok()) {
      // One bad key fails the whole call before any key is sent.
      return Error::Wrap("invalid key encoding: ", b.error());
    }
    raw.push_back(std::move(b).value());
  }
  // raw keeps the order of the request's keys.
  return (*kv)->KeyMeta(Context::Background(), db, raw);
}

Result<KeyValue> ServiceBinding::GetKeyValue(const std::string &uuid, const ValueRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->GetValue(Context::Background(), req);
}

Result<CommandResult> ServiceBinding::RunKVCommand(const std::string &uuid, std::int64_t db,
                                                   const std::vector<std::string> &argv,
                                                   const std::string &requestId) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  // Registered under the requestId, so "CancelQuery" stops a command that
  // waits for Redis.
  DatabaseService::CallScope scope(*service_, requestId, uuid);
  return (*kv)->RunCommand(scope.ctx(), db, argv);
}

Result<WriteResult> ServiceBinding::SetKeyValue(const std::string &uuid,
                                                const KeyWriteRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  // A write runs under the background context, so once sent, CancelQuery cannot withdraw it.
  return (*kv)->SetValue(Context::Background(), req);
}

Result<WriteResult> ServiceBinding::AddKeyValue(const std::string &uuid,
                                                const KeyWriteRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->AddValue(Context::Background(), req);
}

Result<WriteResult> ServiceBinding::RemoveKeyValue(const std::string &uuid,
                                                   const KeyWriteRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->RemoveValue(Context::Background(), req);
}

Result<WriteResult> ServiceBinding::SetKeyTTL(const std::string &uuid, const KeyWriteRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->SetTTL(Context::Background(), req);
}

Result<WriteResult> ServiceBinding::DeleteKeys(const std::string &uuid,
                                               const KeyDeleteRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  // Like the other writes, a delete cannot be cancelled once it starts.
  return (*kv)->DeleteKeys(Context::Background(), req);
}

Result<WriteResult> ServiceBinding::RenameKey(const std::string &uuid,
                                              const KeyRenameRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->RenameKey(Context::Background(), req);
}

Result<StreamPage> ServiceBinding::StreamEntries(const std::string &uuid,
                                                 const StreamRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->StreamEntries(Context::Background(), req);
}

Result<std::vector<StreamGroup>> ServiceBinding::StreamGroups(const std::string &uuid,
                                                              const StreamRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->StreamGroups(Context::Background(), req);
}

Result<std::vector<StreamConsumer>> ServiceBinding::StreamConsumers(const std::string &uuid,
                                                                    const StreamRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->StreamConsumers(Context::Background(), req);
}

Result<std::vector<StreamPendingEntry>> ServiceBinding::StreamPending(const std::string &uuid,
                                                                      const StreamRequest &req) {
  auto kv = requireKV(uuid);
  if (!kv.ok()) {
    return kv.error();
  }
  return (*kv)->StreamPending(Context::Background(), req);
}

// Needs no uuid and no connection, which is why dispatch can call it before the data source is
// looked up.
CommandSafety ServiceBinding::ClassifyCommandArgs(const std::vector<std::string> &argv) {
  // The qualified name reaches the free function from redis_commands.h, not this member, so there
  // is no recursion.
  return vex::ClassifyCommandArgs(argv);
}

} // namespace vex
