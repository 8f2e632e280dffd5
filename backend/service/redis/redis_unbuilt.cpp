// The key operations that the key browser and the console use next (values,
// metadata, streams, edits, console commands) are not part of this engine
// yet; until they are, each answers with a clear refusal.

#include "backend/service/redis/redis_manager.h"

namespace vex {

namespace {
// Each operation below answers this same error without touching a connection, so the caller sees a
// refusal and not a transport failure.
Error notYet() { return Error("this operation is not available for Redis yet"); }
} // namespace

// No parameter is named or read; the request is refused as it stands, whatever its key or
// database.
Result<WriteResult> RedisManager::AddValue(const ContextPtr &, const KeyWriteRequest &) {
  return notYet();
}
Result<WriteResult> RedisManager::DeleteKeys(const ContextPtr &, const KeyDeleteRequest &) {
  return notYet();
}
Result<KeyValue> RedisManager::GetValue(const ContextPtr &, const ValueRequest &) {
  return notYet();
}
// Even an empty key list gets the refusal, not an empty result.
Result<KeyMetaList> RedisManager::KeyMeta(const ContextPtr &, std::int64_t,
                                          const std::vector<Bytes> &) {
  return notYet();
}
Result<WriteResult> RedisManager::RemoveValue(const ContextPtr &, const KeyWriteRequest &) {
  return notYet();
}
Result<WriteResult> RedisManager::RenameKey(const ContextPtr &, const KeyRenameRequest &) {
  return notYet();
}
// Console commands are refused too, whatever argv holds, so nothing reaches the server.
Result<CommandResult> RedisManager::RunCommand(const ContextPtr &, std::int64_t,
                                               const std::vector<std::string> &) {
  return notYet();
}
Result<WriteResult> RedisManager::SetTTL(const ContextPtr &, const KeyWriteRequest &) {
  return notYet();
}
Result<WriteResult> RedisManager::SetValue(const ContextPtr &, const KeyWriteRequest &) {
  return notYet();
}
// The four stream listings refuse alike, so a stream key's entries, groups, consumers and pending
// entries all fail with the same message.
Result<std::vector<StreamConsumer>> RedisManager::StreamConsumers(const ContextPtr &,
                                                                  const StreamRequest &) {
  return notYet();
}
Result<StreamPage> RedisManager::StreamEntries(const ContextPtr &, const StreamRequest &) {
  return notYet();
}
Result<std::vector<StreamGroup>> RedisManager::StreamGroups(const ContextPtr &,
                                                            const StreamRequest &) {
  return notYet();
}
Result<std::vector<StreamPendingEntry>> RedisManager::StreamPending(const ContextPtr &,
                                                                    const StreamRequest &) {
  return notYet();
}

} // namespace vex
