// Key metadata and value pages of the key browser.

#include "backend/service/redis/redis_values.h"

#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/base64.h"
#include "backend/platform/number_text.h"
#include "backend/platform/text.h"
#include "backend/service/query_log.h"
#include "backend/service/redis/redis_manager.h"

namespace vex {

using redis::Reply;
using redis::ReplyType;

// Page sizes of value and stream reads: 0 or less gives 200, 5000 gives 2000, and 150 stays 150.
std::int64_t clampLimit(std::int64_t limit) {
  if (limit <= 0) {
    return 200;
  }
  return limit > 2000 ? 2000 : limit;
}

// -2 stands for a missing key or an unreadable reply (a failed call or a non-integer). Any other
// negative value becomes -1, meaning no expiry, and positive seconds pass through, so 120 stays
// 120.
std::int64_t ttlSeconds(const Result<Reply> &ttl) {
  if (!ttl.ok() || ttl->type != ReplyType::kInteger) {
    return -2;
  }
  if (ttl->integer == -2) {
    return -2;
  }
  return ttl->integer < 0 ? -1 : ttl->integer;
}

// Keys travel base64-encoded because they may hold any bytes. A key that decodes to nothing is
// refused here, so no command is sent with an empty key.
Result<std::string> decodeKey(std::string_view keyRaw) {
  auto b = Base64Decode(keyRaw);
  if (!b.ok()) {
    return Error::Wrap("invalid key encoding: ", b.error());
  }
  if (b->empty()) {
    return Error("key must not be empty");
  }
  return std::string(b->begin(), b->end());
}

// The line written to the query log, never sent to the server. The key goes in unquoted, and any
// type not listed, "string" included, shows as GET.
std::string readCommandFor(std::string_view type, std::string_view key) {
  std::string k(key);
  if (type == "hash") {
    return "HGETALL " + k;
  }
  if (type == "zset") {
    return "ZRANGE " + k + " 0 -1 WITHSCORES";
  }
  if (type == "list") {
    return "LRANGE " + k + " 0 -1";
  }
  if (type == "stream") {
    return "XRANGE " + k + " - +";
  }
  if (type == "set") {
    return "SMEMBERS " + k;
  }
  return "GET " + k;
}

// For example, (200, 1500) gives "200 of 1500 entries", (1, 1) gives "1 entry", and a shown count
// at or above total prints the count alone.
std::string entryCount(std::int64_t shown, std::int64_t total) {
  if (shown < total) {
    return fmt::format("{} of {} entries", shown, total);
  }
  return shown == 1 ? "1 entry" : fmt::format("{} entries", shown);
}

namespace {

std::string byteCount(std::int64_t n) { return n == 1 ? "1 byte" : fmt::format("{} bytes", n); }

std::string entries(std::int64_t n) { return n == 1 ? "1 entry" : fmt::format("{} entries", n); }

// Go's printed form of a reply value, for values that are not text.
std::string printed(const Reply &r) {
  switch (r.type) {
  case ReplyType::kInteger:
    return std::to_string(r.integer);
  case ReplyType::kDouble:
    return FloatText(r.dbl);
  case ReplyType::kBoolean:
    return r.boolean ? "true" : "false";
  case ReplyType::kNil:
    return "<nil>";
  case ReplyType::kMap: {
    std::string out = "map[";
    for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      out += (i > 0 ? " " : "") + printed(r.elements[i]) + ":" + printed(r.elements[i + 1]);
    }
    return out + "]";
  }
  case ReplyType::kArray:
  case ReplyType::kSet:
  case ReplyType::kPush: {
    std::string out = "[";
    for (std::size_t i = 0; i < r.elements.size(); ++i) {
      out += (i > 0 ? " " : "") + printed(r.elements[i]);
    }
    return out + "]";
  }
  default:
    return r.str;
  }
}

// A byte string reply of a value read; anything else is a protocol fault.
Result<std::string> textOf(const Reply &r, std::string_view what) {
  // Only text replies pass; the message names what was read, for example "GETRANGE".
  if (!r.IsText()) {
    return Error(fmt::format("redis: unexpected {} reply", what));
  }
  return r.str;
}

} // namespace

// Collections count entries against their length. A stream has no page here and reports only its
// length. A string counts bytes, so 1024 bytes read of 5000 gives "1024 bytes of 5000 bytes". Any
// other type gives "read".
std::string valueSummary(std::string_view type, std::int64_t pageItems, std::int64_t length) {
  if (type == "hash" || type == "zset" || type == "list" || type == "set") {
    return entryCount(pageItems, length);
  }
  if (type == "stream") {
    return entries(length);
  }
  if (type == "string") {
    return byteCount(pageItems) + " of " + byteCount(length);
  }
  return "read";
}

// Nil becomes the empty string, and big numbers keep their exact digits rather than going through
// printed.
std::string toDisplayString(const Reply &r) {
  if (r.IsText() || r.type == ReplyType::kBigNumber) {
    return r.str;
  }
  if (r.IsNil()) {
    return {};
  }
  return printed(r);
}

// Converts a reply for the console, recursing into aggregates. Reply types not listed (big
// numbers, for one) become their printed text as a bulk value.
CommandResult replyToResult(const Reply &r) {
  CommandResult out;
  switch (r.type) {
  case ReplyType::kNil:
    out.kind = kCommandResultNil;
    break;
  case ReplyType::kDouble:
    out.kind = kCommandResultDouble;
    out.doubleValue = r.dbl;
    break;
  case ReplyType::kStatus:
  case ReplyType::kBulk:
  case ReplyType::kVerbatim:
    out.kind = kCommandResultBulk;
    out.bulk = MakeBlob(std::string_view(r.str));
    break;
  case ReplyType::kInteger:
    out.kind = kCommandResultInteger;
    out.integer = r.integer;
    break;
  case ReplyType::kBoolean:
    out.kind = kCommandResultBoolean;
    out.boolValue = r.boolean;
    break;
  case ReplyType::kMap:
  case ReplyType::kArray:
  case ReplyType::kSet:
  case ReplyType::kPush:
    // A map's elements already alternate key and value, in the server's order.
    out.kind = kCommandResultArray;
    out.elements.reserve(r.elements.size());
    for (const auto &e : r.elements) {
      out.elements.push_back(replyToResult(e));
    }
    break;
  default:
    out.kind = kCommandResultBulk;
    out.bulk = MakeBlob(std::string_view(printed(r)));
    break;
  }
  return out;
}

// A map counts its pairs, so 6 elements give "3 entries". Types not listed read "OK".
std::string replySummary(const Reply &r) {
  switch (r.type) {
  case ReplyType::kNil:
    return "(nil)";
  case ReplyType::kDouble:
    return "double " + FloatText(r.dbl);
  case ReplyType::kStatus:
  case ReplyType::kBulk:
  case ReplyType::kVerbatim:
    return byteCount(static_cast<std::int64_t>(r.str.size()));
  case ReplyType::kInteger:
    return fmt::format("integer {}", r.integer);
  case ReplyType::kBoolean:
    return r.boolean ? "boolean true" : "boolean false";
  case ReplyType::kMap:
    return entries(static_cast<std::int64_t>(r.elements.size() / 2));
  case ReplyType::kArray:
  case ReplyType::kSet:
  case ReplyType::kPush:
    return entries(static_cast<std::int64_t>(r.elements.size()));
  default:
    return "OK";
  }
}

// The key is decoded before any connection is made, so a malformed key fails without connecting.
Result<RedisManager::keyedClient> RedisManager::keyConn(const ContextPtr &ctx, std::int64_t db,
                                                        std::string_view keyRaw) {
  auto key = decodeKey(keyRaw);
  if (!key.ok()) {
    return key.error();
  }
  auto c = conn(ctx, db);
  if (!c.ok()) {
    return c.error();
  }
  return keyedClient{std::move(key).value(), std::move(c).value()};
}

// An empty key list answers at once without asking for a client.
Result<KeyMetaList> RedisManager::KeyMeta(const ContextPtr &ctx, std::int64_t db,
                                          const std::vector<Bytes> &keys) {
  if (keys.empty()) {
    return KeyMetaList{};
  }
  auto c = conn(ctx, db);
  if (!c.ok()) {
    return c.error();
  }
  // Three commands per key, in a fixed order, so key i finds its replies at 3i, 3i+1 and 3i+2. The
  // third key, for example, reads replies 6, 7 and 8.
  std::vector<redis::Argv> cmds;
  cmds.reserve(keys.size() * 3);
  for (const auto &k : keys) {
    // The keys arrive as raw bytes and are encoded back into keyRaw for the result.
    std::string key(k.begin(), k.end());
    cmds.push_back({"TYPE", key});
    cmds.push_back({"TTL", key});
    cmds.push_back({"MEMORY", "USAGE", std::move(key)});
  }
  // Only the transport can fail the call: each reply is judged on its own,
  // so a user without MEMORY still sees types and expiries.
  auto replies = (*c)->Pipeline(ctx, cmds);
  if (!replies.ok()) {
    return replies.error();
  }
  KeyMetaList out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Reply &type = (*replies)[3 * i];
    const Reply &ttl = (*replies)[3 * i + 1];
    const Reply &size = (*replies)[3 * i + 2];
    vex::KeyMeta m;
    m.keyRaw = Base64Encode(keys[i]);
    // An error or other non-text TYPE reply gives "unknown", an error TTL gives -2, and a nil or
    // error MEMORY USAGE gives size 0.
    m.type = type.IsText() ? type.str : "unknown";
    m.ttl = ttl.IsError() ? -2 : ttlSeconds(ttl);
    m.size = size.type == ReplyType::kInteger ? size.integer : 0;
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// The commands of a value page after TYPE: the whole value's length and the
// page itself (none for a stream, whose entries are read apart).
struct PageCommands {
  const char *length = nullptr;
  redis::Argv page;
};

// Lists and sorted sets page by index: offset 400 and limit 200 give LRANGE key 400 599. Strings
// page by bytes with the limit taken in KiB, so the same numbers give GETRANGE key 400 205199.
// Sets and hashes use the server cursor instead of offset, and COUNT is only a hint. A stream gets
// a length command but an empty page.
Result<PageCommands> pageCommands(const std::string &type, const std::string &key,
                                  std::uint64_t cursor, std::int64_t offset, std::int64_t limit) {
  const std::string first = std::to_string(offset);
  const std::string count = std::to_string(limit);
  PageCommands p;
  if (type == "set") {
    p.length = "SCARD";
    p.page = {"SSCAN", key, std::to_string(cursor), "MATCH", "*", "COUNT", count};
  } else if (type == "hash") {
    p.length = "HLEN";
    p.page = {"HSCAN", key, std::to_string(cursor), "MATCH", "*", "COUNT", count};
  } else if (type == "list") {
    p.length = "LLEN";
    p.page = {"LRANGE", key, first, std::to_string(offset + limit - 1)};
  } else if (type == "zset") {
    p.length = "ZCARD";
    p.page = {"ZRANGE", key, first, std::to_string(offset + limit - 1), "WITHSCORES"};
  } else if (type == "string") {
    p.length = "STRLEN";
    p.page = {"GETRANGE", key, first, std::to_string(offset + limit * 1024 - 1)};
  } else if (type == "stream") {
    p.length = "XLEN";
  } else {
    return Error("unsupported key type " + QuotedText(type));
  }
  return p;
}

// SSCAN and HSCAN answer the next cursor and one page of items.
Result<std::vector<Reply>> scannedItems(Reply &r, std::string_view command, KeyValue &v) {
  // The reply must be [cursor text, aggregate]. Anything else fails, naming the command.
  if (r.type != ReplyType::kArray || r.elements.size() != 2 || !r.elements[0].IsText() ||
      !r.elements[1].IsAggregate()) {
    return Error(fmt::format("redis: unexpected {} reply", command));
  }
  // Cursors are unsigned 64-bit numbers and may not fit a signed one.
  const auto &text = r.elements[0].str;
  // Parsing into the unsigned field refuses a sign or any trailing text, and an empty text is
  // refused separately.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v.nextCursor);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error(fmt::format("redis: unexpected {} cursor", command));
  }
  // A next cursor of 0 means the server has finished the scan.
  v.hasMore = v.nextCursor != 0;
  // The items are moved out of r, so r must not be read again after this.
  return std::move(r.elements[1].elements);
}

Result<std::int64_t> setPage(KeyValue &v, Reply &r, std::string_view command) {
  auto items = scannedItems(r, command, v);
  if (!items.ok()) {
    return items.error();
  }
  v.set.reserve(items->size());
  for (const auto &m : *items) {
    v.set.push_back(MakeBlob(std::string_view(m.str)));
  }
  return static_cast<std::int64_t>(v.set.size());
}

Result<std::int64_t> hashPage(KeyValue &v, Reply &r, std::string_view command) {
  auto items = scannedItems(r, command, v);
  if (!items.ok()) {
    return items.error();
  }
  v.hash.reserve(items->size() / 2);
  // The elements alternate field and value, so 6 elements give 3 pairs. A trailing odd element is
  // dropped, and the count answered is of pairs.
  for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
    v.hash.push_back({MakeBlob(std::string_view((*items)[i].str)),
                      MakeBlob(std::string_view((*items)[i + 1].str))});
  }
  return static_cast<std::int64_t>(v.hash.size());
}

std::int64_t listPage(KeyValue &v, const Reply &r, std::int64_t offset) {
  v.list.reserve(r.elements.size());
  for (const auto &e : r.elements) {
    v.list.push_back(MakeBlob(std::string_view(e.str)));
  }
  const auto pageItems = static_cast<std::int64_t>(v.list.size());
  // For example, offset 200 with 200 items and a length of 450 gives 400 < 450, so another page
  // follows.
  v.hasMore = offset + pageItems < v.length;
  return pageItems;
}

std::int64_t zsetPage(KeyValue &v, const Reply &r, std::int64_t offset) {
  // Scores come as doubles or as text. Text that fails to parse reads as 0.
  auto score = [](const Reply &sc) -> double {
    if (sc.type == ReplyType::kDouble) {
      return sc.dbl;
    }
    auto p = ParseFloatText(sc.str, 64);
    return p.error == NumberParseError::None ? p.value : 0;
  };
  const auto &els = r.elements;
  // A nested first element marks pair form. In that form any pair that does not have exactly two
  // elements is skipped.
  if (!els.empty() && els.front().IsAggregate()) {
    // The newer protocol pairs each member with its score.
    for (const auto &pair : els) {
      if (pair.elements.size() == 2) {
        v.zset.push_back(
            {MakeBlob(std::string_view(pair.elements[0].str)), score(pair.elements[1])});
      }
    }
  } else {
    for (std::size_t i = 0; i + 1 < els.size(); i += 2) {
      v.zset.push_back({MakeBlob(std::string_view(els[i].str)), score(els[i + 1])});
    }
  }
  const auto pageItems = static_cast<std::int64_t>(v.zset.size());
  v.hasMore = offset + pageItems < v.length;
  return pageItems;
}

Result<std::int64_t> stringPage(KeyValue &v, const Reply &r, std::int64_t offset) {
  auto bytes = textOf(r, "GETRANGE");
  if (!bytes.ok()) {
    return bytes.error();
  }
  const auto pageItems = static_cast<std::int64_t>(bytes->size());
  v.string = MakeBlob(std::string_view(*bytes));
  // Offset and page size are both in bytes here: offset 0 with 1024 bytes read of a 5000-byte
  // value leaves more.
  v.hasMore = offset + pageItems < v.length;
  return pageItems;
}

// The page's reply into v by the key's type; the items (for a string the
// bytes) it shows.
Result<std::int64_t> pageItems(KeyValue &v, Reply &r, std::string_view command,
                               std::int64_t offset) {
  // Anything not listed is read as a string page; stream never gets here, because GetValue returns
  // before paging it.
  if (v.type == "set") {
    return setPage(v, r, command);
  }
  if (v.type == "hash") {
    return hashPage(v, r, command);
  }
  if (v.type == "list") {
    return listPage(v, r, offset);
  }
  if (v.type == "zset") {
    return zsetPage(v, r, offset);
  }
  return stringPage(v, r, offset);
}

} // namespace

namespace {

// At this many entries, adding a new slot first empties the whole map; updating an existing slot
// never does.
constexpr std::size_t kKnownTypes = 1024;
// Keys longer than this are never cached, so a long key always pays for its own TYPE round trip.
constexpr std::size_t kLongestTypedKey = 4096;

// The database and key joined by ":", so database 3 and key user:1 give "3:user:1". The first
// colon always ends the number, so two different pairs never share a slot.
std::string typeSlot(std::int64_t db, std::string_view key) {
  std::string slot = std::to_string(db);
  slot.push_back(':');
  slot.append(key);
  return slot;
}

} // namespace

std::optional<std::string> RedisManager::knownType(std::int64_t db, std::string_view key) {
  if (key.size() > kLongestTypedKey) {
    return std::nullopt;
  }
  const std::string slot = typeSlot(db, key);
  std::lock_guard<std::mutex> lk(typesMu_);
  auto it = types_.find(slot);
  if (it == types_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void RedisManager::rememberType(std::int64_t db, std::string_view key, const std::string &type) {
  if (key.size() > kLongestTypedKey) {
    return;
  }
  std::string slot = typeSlot(db, key);
  std::lock_guard<std::mutex> lk(typesMu_);
  if (types_.size() >= kKnownTypes && types_.find(slot) == types_.end()) {
    types_.clear();
  }
  types_.insert_or_assign(std::move(slot), type);
}

// There is no length check here; a key too long to be cached just misses.
void RedisManager::forgetType(std::int64_t db, std::string_view key) {
  const std::string slot = typeSlot(db, key);
  std::lock_guard<std::mutex> lk(typesMu_);
  types_.erase(slot);
}

Result<KeyValue> RedisManager::GetValue(const ContextPtr &ctx, const ValueRequest &req) {
  auto raw = Base64Decode(req.keyRaw);
  if (!raw.ok()) {
    return Error::Wrap("invalid key encoding: ", raw.error());
  }
  const std::string key(raw->begin(), raw->end());
  auto cp = conn(ctx, req.db);
  if (!cp.ok()) {
    return cp.error();
  }
  redisCmdable &c = **cp;
  const bool logged = !req.silent;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
  const std::int64_t limit = clampLimit(req.limit);
  // A negative offset reads as 0.
  const std::int64_t offset = req.offset < 0 ? 0 : req.offset;

  // TYPE as Cmd reports it; with a known type it goes in one pipeline with
  // that type's page, whose replies count when TYPE confirms the type.
  Result<Reply> type = Error("redis: unexpected TYPE reply");
  std::optional<std::vector<Reply>> early;
  const std::optional<std::string> guess = knownType(req.db, key);
  // With no known type, or one that pageCommands refuses, only TYPE is sent first.
  auto guessed = guess ? pageCommands(*guess, key, req.cursor, offset, limit)
                       : Result<PageCommands>(Error("no known type"));
  if (guessed.ok()) {
    // After TYPE is removed, the replies sit at 0 (TTL), 1 (length) and 2 (page), the same
    // positions the unguessed pipeline below produces. If the guess is wrong, all these replies
    // are thrown away and a second pipeline is sent.
    std::vector<redis::Argv> cmds = {{"TYPE", key}, {"TTL", key}, {guessed->length, key}};
    if (!guessed->page.empty()) {
      cmds.push_back(std::move(guessed->page));
    }
    auto replies = c.Pipeline(ctx, cmds);
    if (!replies.ok()) {
      type = replies.error();
    } else {
      Reply &t = (*replies)[0];
      // A TYPE error reply becomes the error itself, and its text becomes the message.
      type = t.IsError() ? Result<Reply>(Error(t.str)) : Result<Reply>(std::move(t));
      if (type.ok() && type->IsText() && type->str == *guess) {
        replies->erase(replies->begin());
        early = std::move(*replies);
      }
    }
  } else {
    type = c.Cmd(ctx, {"TYPE", key});
  }
  if (type.ok() && !type->IsText()) {
    type = Error("redis: unexpected TYPE reply");
  }
  // "none" means the key is missing, so its cached type is forgotten and the next read will not
  // guess. The failure is logged under a TYPE line, because no read command applies.
  if (!type.ok() || type->str == "none") {
    forgetType(req.db, key);
    Error err = type.ok() ? Error("key does not exist") : type.error();
    if (logged) {
      const std::string line = "TYPE " + key;
      LogSQLStart(uuid(), line);
      LogRedisResult(uuid(), line, "", elapsed(), &err);
    }
    return err;
  }
  KeyValue v;
  v.type = type->str;
  const std::string logLine = readCommandFor(v.type, key);
  if (logged) {
    LogSQLStart(uuid(), logLine);
  }
  auto fail = [&](const Error &err) -> Result<KeyValue> {
    if (logged) {
      LogRedisResult(uuid(), logLine, "", elapsed(), &err);
    }
    return err;
  };
  // TTL, the length and the page go in one round trip: each is judged on
  // its own afterwards, so the outcome is that of sending them in turn.
  auto commands = pageCommands(v.type, key, req.cursor, offset, limit);
  // A type that has no page commands fails the read and leaves nothing cached.
  if (!commands.ok()) {
    forgetType(req.db, key);
    return fail(commands.error());
  }
  // Only types that can be paged are remembered, so the next page can pipeline its TYPE check.
  rememberType(req.db, key, v.type);
  const char *lengthCmd = commands->length;
  const redis::Argv &page = commands->page;
  Result<std::vector<Reply>> replies = std::vector<Reply>();
  if (early) {
    replies = std::move(*early);
  } else {
    std::vector<redis::Argv> cmds = {{"TTL", key}, {lengthCmd, key}};
    if (!page.empty()) {
      cmds.push_back(page);
    }
    replies = c.Pipeline(ctx, cmds);
  }
  if (!replies.ok()) {
    return fail(replies.error());
  }
  // An error TTL reply reads as -2 rather than failing the read.
  Reply &ttl = (*replies)[0];
  v.ttl = ttl.IsError() ? -2 : ttlSeconds(ttl);
  Reply &len = (*replies)[1];
  // A stream answers after its TTL and length alone, and a failed length reads as 0 instead of
  // failing.
  if (v.type == "stream") {
    // A stream's entries are read with StreamEntries; its length is a
    // courtesy that may fail.
    v.length = len.type == ReplyType::kInteger ? len.integer : 0;
    if (logged) {
      LogRedisResult(uuid(), logLine, valueSummary(v.type, 0, v.length), elapsed(), nullptr);
    }
    return v;
  }
  // Unlike a stream, any other type fails the whole read when its length reply is an error or not
  // an integer.
  if (len.IsError()) {
    return fail(Error(len.str));
  }
  if (len.type != ReplyType::kInteger) {
    return fail(Error(fmt::format("redis: unexpected {} reply", lengthCmd)));
  }
  v.length = len.integer;
  Reply &r = (*replies)[2];
  if (r.IsError()) {
    return fail(Error(r.str));
  }
  // page[0] is the command name, such as SSCAN or HSCAN, which the error messages use. The page is
  // non-empty for every type that reaches here.
  auto shown = pageItems(v, r, page[0], offset);
  if (!shown.ok()) {
    return fail(shown.error());
  }
  if (logged) {
    LogRedisResult(uuid(), logLine, valueSummary(v.type, *shown, v.length), elapsed(), nullptr);
  }
  return v;
}

} // namespace vex
