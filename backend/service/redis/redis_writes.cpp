// Value edits of the key browser: set, add and remove one entry, delete,
// rename and expire keys.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/number_text.h"
#include "backend/platform/text.h"
#include "backend/service/redis/redis_manager.h"
#include "backend/service/redis/redis_values.h"

namespace vex {

using redis::Reply;
using redis::ReplyType;

namespace {

Result<WriteResult> countOf(const Result<Reply> &r) {
  if (!r.ok()) {
    return r.error();
  }
  auto n = ReplyInt(*r);
  if (!n) {
    return Error("redis: unexpected reply");
  }
  return WriteResult{.affected = *n};
}

// Runs cmds as one transaction and answers the count of the last; the first
// error among the replies is the outcome.
Result<WriteResult> atomically(const ContextPtr &ctx, redisCmdable &c,
                               const std::vector<redis::Argv> &cmds) {
  auto replies = c.Transaction(ctx, cmds);
  if (!replies.ok()) {
    return replies.error();
  }
  if (replies->size() != cmds.size()) {
    return Error("redis: unexpected transaction reply");
  }
  for (const auto &r : *replies) {
    if (r.IsError()) {
      return Error(r.str);
    }
  }
  return countOf(replies->back());
}

// The text an element is overwritten with before it is removed by value: the
// time keeps it readable in a list a failure would leave it in, and 128
// random bits keep any value a user could have stored from matching it.
std::string listMarker() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("__vexmarin_deleted_{}_{:016x}{:016x}__", ns, rng(), rng());
}

std::string scoreText(double score) { return FloatText(score); }

} // namespace

Result<WriteResult> RedisManager::SetValue(const ContextPtr &ctx, const KeyWriteRequest &req) {
  auto kc = keyConn(ctx, req.db, req.keyRaw);
  if (!kc.ok()) {
    return kc.error();
  }
  redisCmdable &c = *kc->client;
  const std::string &k = kc->key;
  // A renamed field or member is removed and added in one transaction, so
  // a failure never loses the entry.
  if (req.type == "string") {
    auto r = c.Cmd(ctx, {"SET", k, req.value, "KEEPTTL"});
    if (!r.ok()) {
      return r.error();
    }
    return WriteResult{.affected = 1};
  }
  if (req.type == "hash") {
    redis::Argv set = {"HSET", k, req.field, req.value};
    if (!req.oldField.empty() && req.oldField != req.field) {
      auto r = atomically(ctx, c, {{"HDEL", k, req.oldField}, set});
      return r.ok() ? Result<WriteResult>(WriteResult{.affected = 1}) : r;
    }
    auto r = c.Cmd(ctx, set);
    return r.ok() ? Result<WriteResult>(WriteResult{.affected = 1}) : Result<WriteResult>(r.error());
  }
  if (req.type == "list") {
    auto r = c.Cmd(ctx, {"LSET", k, std::to_string(req.index), req.value});
    return r.ok() ? Result<WriteResult>(WriteResult{.affected = 1}) : Result<WriteResult>(r.error());
  }
  if (req.type == "zset") {
    redis::Argv add = {"ZADD", k, scoreText(req.score), req.value};
    if (!req.member.empty() && req.member != req.value) {
      return atomically(ctx, c, {{"ZREM", k, req.member}, add});
    }
    return countOf(c.Cmd(ctx, add));
  }
  if (req.type == "set") {
    redis::Argv add = {"SADD", k, req.value};
    if (!req.member.empty() && req.member != req.value) {
      return atomically(ctx, c, {{"SREM", k, req.member}, add});
    }
    return countOf(c.Cmd(ctx, add));
  }
  return Error("cannot edit values of type " + QuotedText(req.type));
}

Result<WriteResult> RedisManager::AddValue(const ContextPtr &ctx, const KeyWriteRequest &req) {
  auto kc = keyConn(ctx, req.db, req.keyRaw);
  if (!kc.ok()) {
    return kc.error();
  }
  redisCmdable &c = *kc->client;
  const std::string &k = kc->key;
  if (req.type == "hash") {
    return countOf(c.Cmd(ctx, {"HSET", k, req.field, req.value}));
  }
  if (req.type == "list") {
    return countOf(c.Cmd(ctx, {"RPUSH", k, req.value}));
  }
  if (req.type == "zset") {
    return countOf(c.Cmd(ctx, {"ZADD", k, scoreText(req.score), req.value}));
  }
  if (req.type == "string") {
    auto r = c.Cmd(ctx, {"SET", k, req.value, "KEEPTTL"});
    return r.ok() ? Result<WriteResult>(WriteResult{.affected = 1}) : Result<WriteResult>(r.error());
  }
  if (req.type == "set") {
    return countOf(c.Cmd(ctx, {"SADD", k, req.value}));
  }
  return Error("cannot add entries to type " + QuotedText(req.type));
}

Result<WriteResult> RedisManager::RemoveValue(const ContextPtr &ctx, const KeyWriteRequest &req) {
  auto kc = keyConn(ctx, req.db, req.keyRaw);
  if (!kc.ok()) {
    return kc.error();
  }
  redisCmdable &c = *kc->client;
  const std::string &k = kc->key;
  if (req.type == "set") {
    return countOf(c.Cmd(ctx, {"SREM", k, req.value}));
  }
  if (req.type == "hash") {
    return countOf(c.Cmd(ctx, {"HDEL", k, req.field}));
  }
  if (req.type == "list") {
    // Overwriting the element with a marker and removing the marker takes
    // out exactly that position, whatever other elements hold; in one
    // transaction, the marker never stays behind.
    const std::string marker = listMarker();
    return atomically(ctx, c,
                      {{"LSET", k, std::to_string(req.index), marker}, {"LREM", k, "1", marker}});
  }
  if (req.type == "zset") {
    return countOf(c.Cmd(ctx, {"ZREM", k, req.value}));
  }
  return Error("cannot remove entries from type " + QuotedText(req.type));
}

Result<WriteResult> RedisManager::DeleteKeys(const ContextPtr &ctx, const KeyDeleteRequest &req) {
  if (req.keys.empty()) {
    return WriteResult{};
  }
  auto cp = conn(ctx, req.db);
  if (!cp.ok()) {
    return cp.error();
  }
  std::vector<std::string> keys;
  keys.reserve(req.keys.size());
  for (const auto &raw : req.keys) {
    auto k = decodeKey(raw);
    if (!k.ok()) {
      return k.error();
    }
    keys.push_back(std::move(k).value());
  }
  redisCmdable &c = **cp;
  if (isCluster()) {
    // Keys of different slots cannot share one DEL.
    WriteResult total;
    for (const auto &k : keys) {
      auto n = countOf(c.Cmd(ctx, {"DEL", k}));
      if (!n.ok()) {
        return n.error();
      }
      total.affected += n->affected;
    }
    return total;
  }
  redis::Argv del = {"DEL"};
  del.insert(del.end(), keys.begin(), keys.end());
  return countOf(c.Cmd(ctx, del));
}

Result<WriteResult> RedisManager::RenameKey(const ContextPtr &ctx, const KeyRenameRequest &req) {
  auto key = decodeKey(req.keyRaw);
  if (!key.ok()) {
    return key.error();
  }
  auto newKey = decodeKey(req.newKeyRaw);
  if (!newKey.ok()) {
    return newKey.error();
  }
  auto cp = conn(ctx, req.db);
  if (!cp.ok()) {
    return cp.error();
  }
  auto r = (*cp)->Cmd(ctx, {"RENAME", *key, *newKey});
  if (!r.ok()) {
    return r.error();
  }
  return WriteResult{.affected = 1};
}

Result<WriteResult> RedisManager::SetTTL(const ContextPtr &ctx, const KeyWriteRequest &req) {
  auto key = decodeKey(req.keyRaw);
  if (!key.ok()) {
    return key.error();
  }
  if (req.ttl < 0) {
    return Error("TTL must be zero (persist) or a positive number of seconds");
  }
  auto cp = conn(ctx, req.db);
  if (!cp.ok()) {
    return cp.error();
  }
  // The seconds go to the server as typed, so no size of "ttl" is changed
  // on the way; the server refuses what it cannot hold.
  if (req.ttl > 0) {
    return countOf((*cp)->Cmd(ctx, {"EXPIRE", *key, std::to_string(req.ttl)}));
  }
  return countOf((*cp)->Cmd(ctx, {"PERSIST", *key}));
}

} // namespace vex
