// Stream entries, consumer groups, consumers and pending entries.

#include <string_view>
#include <utility>

#include "backend/service/redis/redis_manager.h"
#include "backend/service/redis/redis_values.h"

namespace vex {

using redis::Reply;
using redis::ReplyType;

namespace {

Error unexpected(std::string_view cmd) {
  return Error("redis: unexpected " + std::string(cmd) + " reply");
}

// The fields of one XINFO record, which the older protocol sends as a flat
// array of names and values and the newer one as a map.
const Reply *infoField(const Reply &rec, std::string_view name) {
  for (std::size_t i = 0; i + 1 < rec.elements.size(); i += 2) {
    if (rec.elements[i].IsText() && rec.elements[i].str == name) {
      return &rec.elements[i + 1];
    }
  }
  return nullptr;
}

// Counters a server leaves out, or sends as nil (entries-read and lag of a
// group whose position is unknown), read as 0.
std::int64_t infoInt(const Reply &rec, std::string_view name) {
  const Reply *v = infoField(rec, name);
  if (!v) {
    return 0;
  }
  return ReplyInt(*v).value_or(0);
}

std::string infoText(const Reply &rec, std::string_view name) {
  const Reply *v = infoField(rec, name);
  return v ? toDisplayString(*v) : std::string();
}

// A command whose reply must be an array (or map); name is for the error.
Result<Reply> aggregate(const ContextPtr &ctx, redisCmdable &c, const redis::Argv &argv,
                        std::string_view name) {
  auto r = c.Cmd(ctx, argv);
  if (r.ok() && !r->IsAggregate() && !r->IsNil()) {
    return unexpected(name);
  }
  return r;
}

std::string startOf(const StreamRequest &req) { return req.start.empty() ? "-" : req.start; }

// The one aggregate reply of a listing of the stream of req; argvOf builds
// the command from the decoded key.
template <class ArgvOf>
Result<Reply> streamListing(RedisManager &m, const ContextPtr &ctx, const StreamRequest &req,
                            std::string_view name, ArgvOf argvOf) {
  auto kc = m.keyConn(ctx, req.db, req.keyRaw);
  if (!kc.ok()) {
    return kc.error();
  }
  return aggregate(ctx, *kc->client, argvOf(kc->key), name);
}

} // namespace

Result<StreamPage> RedisManager::StreamEntries(const ContextPtr &ctx, const StreamRequest &req) {
  auto kc = keyConn(ctx, req.db, req.keyRaw);
  if (!kc.ok()) {
    return kc.error();
  }
  const std::string &key = kc->key;
  redisCmdable &c = *kc->client;
  const std::int64_t limit = clampLimit(req.limit);
  // One entry more than the page tells whether another page follows.
  auto r = aggregate(ctx, c, {"XRANGE", key, startOf(req), "+", "COUNT", std::to_string(limit + 1)},
                     "XRANGE");
  if (!r.ok()) {
    return r.error();
  }
  StreamPage page;
  auto len = c.Cmd(ctx, {"XLEN", key});
  page.length = len.ok() && len->type == ReplyType::kInteger ? len->integer : 0;
  auto &items = r->elements;
  if (static_cast<std::int64_t>(items.size()) > limit) {
    items.resize(static_cast<std::size_t>(limit));
    page.hasMore = true;
  }
  page.entries.reserve(items.size());
  for (const auto &item : items) {
    if (item.elements.size() != 2 || !item.elements[0].IsText()) {
      return unexpected("XRANGE");
    }
    StreamEntry e;
    e.id = item.elements[0].str;
    // Kept in the server's order, a name given twice included.
    const auto &fv = item.elements[1].elements;
    e.fieldList.reserve(fv.size() / 2);
    for (std::size_t i = 0; i + 1 < fv.size(); i += 2) {
      e.fieldList.push_back({toDisplayString(fv[i]), toDisplayString(fv[i + 1])});
    }
    page.entries.push_back(std::move(e));
  }
  if (page.hasMore && !page.entries.empty()) {
    page.nextId = "(" + page.entries.back().id;
  }
  return page;
}

Result<std::vector<StreamGroup>> RedisManager::StreamGroups(const ContextPtr &ctx,
                                                            const StreamRequest &req) {
  auto r = streamListing(*this, ctx, req, "XINFO GROUPS", [](const std::string &key) {
    return redis::Argv{"XINFO", "GROUPS", key};
  });
  if (!r.ok()) {
    return r.error();
  }
  // A nil reply holds no groups: the loop below reads none.
  std::vector<StreamGroup> out;
  out.reserve(r->elements.size());
  for (const auto &g : r->elements) {
    out.push_back({.name = infoText(g, "name"),
                   .consumers = infoInt(g, "consumers"),
                   .pending = infoInt(g, "pending"),
                   .lastDeliveredId = infoText(g, "last-delivered-id"),
                   .entriesRead = infoInt(g, "entries-read"),
                   .lag = infoInt(g, "lag")});
  }
  return out;
}

Result<std::vector<StreamConsumer>> RedisManager::StreamConsumers(const ContextPtr &ctx,
                                                                  const StreamRequest &req) {
  auto r = streamListing(*this, ctx, req, "XINFO CONSUMERS", [&](const std::string &key) {
    return redis::Argv{"XINFO", "CONSUMERS", key, req.group};
  });
  if (!r.ok()) {
    return r.error();
  }
  std::vector<StreamConsumer> out;
  out.reserve(r->elements.size());
  for (const auto &cons : r->elements) {
    out.push_back({.name = infoText(cons, "name"),
                   .pending = infoInt(cons, "pending"),
                   .idleMs = infoInt(cons, "idle")});
  }
  return out;
}

Result<std::vector<StreamPendingEntry>> RedisManager::StreamPending(const ContextPtr &ctx,
                                                                    const StreamRequest &req) {
  const std::int64_t limit = clampLimit(req.limit);
  auto r = streamListing(*this, ctx, req, "XPENDING", [&](const std::string &key) {
    return redis::Argv{"XPENDING", key, req.group, startOf(req), "+", std::to_string(limit)};
  });
  if (!r.ok()) {
    return r.error();
  }
  std::vector<StreamPendingEntry> out;
  out.reserve(r->elements.size());
  for (const auto &p : r->elements) {
    if (p.elements.size() != 4) {
      return unexpected("XPENDING");
    }
    out.push_back({.id = toDisplayString(p.elements[0]),
                   .consumer = toDisplayString(p.elements[1]),
                   .idleMs = ReplyInt(p.elements[2]).value_or(0),
                   .retryCount = ReplyInt(p.elements[3]).value_or(0)});
  }
  return out;
}

} // namespace vex
