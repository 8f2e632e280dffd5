// Key metadata, value pages, streams and edits of RedisManager against the
// servers of scripts/services.sh. Every test uses keys under a prefix of its
// own.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/base64.h"
#include "backend/platform/redis/redis_cluster.h"
#include "backend/service/query_log.h"
#include "backend/service/redis/redis_manager.h"
#include "service/redis/redis_testing.h"
#include "support/file_testing.h"
#include "support/test_env.h"

namespace vex {
namespace {

using testing::bg;
using testing::clusterOptions;
using testing::direct;
using testing::standalone;
using testing::unique;

// Request key fields carry base64 of the raw key bytes, so tests encode with this and compare
// keyRaw against the same encoding.
std::string raw(const std::string &key) { return Base64Encode(key); }
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string text(const Blob &b) { return std::string(b.data.begin(), b.data.end()); }

// Records a failed construction and returns nullptr, so the test cannot go on with a half-made
// manager.
std::shared_ptr<RedisManager> manager(const std::string &uuid, const redisOptions &o) {
  auto m = NewRedisManager(uuid, o);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? *m : nullptr;
}

// Reads a whole list straight from the server with LRANGE 0 -1, bypassing the manager, to check
// what its edits did.
std::vector<std::string> listOf(redis::Cmdable &c, const std::string &key) {
  std::vector<std::string> out;
  auto r = c.Cmd(bg(), {"LRANGE", key, "0", "-1"});
  for (const auto &e : r->elements) {
    out.push_back(e.str);
  }
  return out;
}

// KeyMeta answers one entry per requested key, in request order. A missing key gets type 'none',
// ttl -2 and size 0, and a key without expiry gets ttl -1. Each key's replies are judged on their
// own.
TEST(RedisKeyMeta, EachReplyIsJudgedOnItsOwn) {
  VEX_REQUIRE_ENV(port, "VEX_REDIS_PORT");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_PASSWORD");
  VEX_REQUIRE_ENV(noInfoUser, "VEX_REDIS_NOINFO_USER");
  VEX_REQUIRE_ENV(aclPassword, "VEX_REDIS_ACL_PASSWORD");
  const std::string p = unique("meta");
  auto setup = direct("127.0.0.1:" + port, password);
  // With EX 90, the TTL reads 89 or 90 by the time KeyMeta runs.
  ASSERT_TRUE(setup->Cmd(bg(), {"SET", p + "ttl", "v", "EX", "90"}).ok());
  ASSERT_TRUE(setup->Cmd(bg(), {"RPUSH", p + "list", "a", "b"}).ok());
  const std::vector<Bytes> keys = {bytes(p + "missing"), bytes(p + "ttl"), bytes(p + "list")};

  auto m = manager("meta", standalone(port, password));
  // An empty key list gives an empty vector and no error.
  EXPECT_TRUE(m->KeyMeta(bg(), 0, {})->empty());
  auto meta = m->KeyMeta(bg(), 0, keys);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  ASSERT_EQ(meta->size(), 3u);
  EXPECT_EQ((*meta)[0].keyRaw, raw(p + "missing"));
  EXPECT_EQ((*meta)[0].type, "none");
  EXPECT_EQ((*meta)[0].ttl, -2);
  EXPECT_EQ((*meta)[0].size, 0);
  EXPECT_EQ((*meta)[1].type, "string");
  EXPECT_GE((*meta)[1].ttl, 89);
  EXPECT_LE((*meta)[1].ttl, 90);
  EXPECT_GT((*meta)[1].size, 0);
  EXPECT_EQ((*meta)[2].type, "list");
  EXPECT_EQ((*meta)[2].ttl, -1);

  // A user without MEMORY still learns types and expiries.
  auto o = standalone(port, aclPassword);
  o.user = noInfoUser;
  auto limited = manager("meta-acl", o);
  // This user lacks MEMORY, yet the call succeeds: type and ttl come through, and size falls to 0.
  auto denied = limited->KeyMeta(bg(), 0, keys);
  ASSERT_TRUE(denied.ok()) << denied.error().message();
  EXPECT_EQ((*denied)[1].type, "string");
  EXPECT_GE((*denied)[1].ttl, 89);
  EXPECT_EQ((*denied)[1].size, 0);
  EXPECT_EQ((*denied)[2].type, "list");

  m->Close();
  // After Close, KeyMeta fails with 'not connected'.
  EXPECT_EQ(m->KeyMeta(bg(), 0, keys).error().message(), "not connected");
  (void)setup->Cmd(bg(), {"DEL", p + "ttl", p + "list"});
}

// Keys spread over more than three slots still get their metadata from a single KeyMeta call, in
// request order, with the missing key last as 'none'.
TEST(RedisKeyMeta, ClusterKeysOfManySlotsInOneCall) {
  VEX_REQUIRE_ENV(portList, "VEX_REDIS_CLUSTER_PORTS");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_CLUSTER_PASSWORD");
  auto m = manager("meta-cluster", clusterOptions(portList, password));
  auto c = m->conn(bg(), 0);
  const std::string p = unique("cmeta");
  std::vector<Bytes> keys;
  std::set<int> slots;
  for (int i = 0; i < 12; ++i) {
    std::string k = p + std::to_string(i);
    // Value i is i copies of 'x', so key 0 holds an empty string, and it must still report a
    // positive size.
    ASSERT_TRUE((*c)->Cmd(bg(), {"SET", k, std::string(static_cast<std::size_t>(i), 'x')}).ok());
    slots.insert(redis::KeySlot(k));
    keys.push_back(bytes(k));
  }
  keys.push_back(bytes(p + "missing"));
  // Guards the premise of the test: twelve keys under one prefix land in more than three slots.
  ASSERT_GT(slots.size(), 3u);
  auto meta = m->KeyMeta(bg(), 0, keys);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  ASSERT_EQ(meta->size(), keys.size());
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ((*meta)[i].keyRaw, Base64Encode(keys[i]));
    EXPECT_EQ((*meta)[i].type, "string");
    EXPECT_GT((*meta)[i].size, 0);
  }
  EXPECT_EQ(meta->back().type, "none");
  // Deleting keys of different slots: one DEL each.
  KeyDeleteRequest del;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    del.keys.push_back(Base64Encode(keys[i]));
  }
  // Only the twelve keys that exist are counted; the missing key adds nothing.
  EXPECT_EQ(m->DeleteKeys(bg(), del)->affected, 12);
}

// Pairs a standalone manager that logs into a fresh folder with a direct client, setup. Setup
// seeds and inspects keys around the manager, so the manager's log holds only its own reads.
struct ValueFixture {
  std::string port, password, prefix, uuid, logDir;
  std::shared_ptr<redis::Client> setup;
  std::shared_ptr<RedisManager> m;

  bool start(const std::string &what, const std::string &p, const std::string &pw) {
    port = p;
    password = pw;
    prefix = unique(what);
    uuid = "redis-" + what + "-" + std::to_string(::getpid());
    setup = direct("127.0.0.1:" + port, password);
    logDir = testing::MakeTempDir("vex-redis-values");
    // The log folder is process wide. It is set before the manager is made and cleared again in
    // the destructor.
    SetLogFolder(logDir);
    m = manager(uuid, standalone(port, password));
    // Returns success instead of asserting, because ASSERT_* can only return from void functions;
    // VEX_START asserts on the result.
    return m != nullptr;
  }
  std::string log() const { return testing::ReadFile(logDir + "/" + uuid + "/dblog.log"); }
  ~ValueFixture() { SetLogFolder(""); }
};

// Declares f, a fixture started on the standalone server.
#define VEX_START(f, what)                                                                         \
  VEX_REQUIRE_ENV(port_, "VEX_REDIS_PORT");                                                        \
  VEX_REQUIRE_ENV(password_, "VEX_REDIS_PASSWORD");                                                \
  ValueFixture f;                                                                                  \
  ASSERT_TRUE(f.start(what, port_, password_))

// Strings page in chunks of 204800 bytes. A value of 300000 bytes answers 204800 bytes with
// hasMore, and offset 204800 returns the remaining 95200 bytes with no more.
TEST(RedisGetValue, StringsPageByBytesAndStayByteExact) {
  VEX_START(f, "str");
  const std::string big(300000, 'b');
  const std::string binary("\xff\x00\xc3(\n", 5);
  ASSERT_TRUE(f.setup->Cmd(bg(), {"SET", f.prefix + "big", big}).ok());
  ASSERT_TRUE(f.setup->Cmd(bg(), {"SET", f.prefix + "bin", binary, "EX", "100"}).ok());

  auto v = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(f.prefix + "big")});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->type, "string");
  EXPECT_EQ(v->ttl, -1);
  EXPECT_EQ(v->length, 300000);
  EXPECT_EQ(v->string->data.size(), 204800u);
  EXPECT_TRUE(v->hasMore);
  auto rest = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(f.prefix + "big"), .offset = 204800});
  EXPECT_EQ(rest->string->data.size(), 300000u - 204800u);
  EXPECT_FALSE(rest->hasMore);
  const std::string log = f.log();
  EXPECT_NE(log.find("GET " + f.prefix + "big\n"), std::string::npos) << log;
  // The log holds the GET command plus a summary, '204800 bytes of 300000 bytes'.
  EXPECT_NE(log.find("204800 bytes of 300000 bytes"), std::string::npos) << log;

  // silent suppresses the log line. The bytes come back exact with the binary tag, and the EX 100
  // expiry shows as a positive ttl.
  auto b = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(f.prefix + "bin"), .silent = true});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(text(*b->string), binary);
  EXPECT_EQ(b->string->encoding, kBlobEncodingBinary);
  EXPECT_GT(b->ttl, 0);
  EXPECT_EQ(f.log(), log) << "a silent read writes nothing";

  // Missing keys, the empty key among them, fail; silent ones unlogged.
  auto missing = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(f.prefix + "nope"), .silent = true});
  EXPECT_EQ(missing.error().message(), "key does not exist");
  EXPECT_EQ(f.log(), log);
  // An empty keyRaw decodes to the empty key. It is probed with TYPE, logged as 'TYPE ' with
  // nothing after it, and reported as missing.
  EXPECT_EQ(f.m->GetValue(bg(), {.db = 0, .keyRaw = ""}).error().message(), "key does not exist");
  EXPECT_NE(f.log().find("TYPE \n"), std::string::npos) << f.log();
  // '%%' is not valid base64, so the request fails with a message starting 'invalid key encoding:
  // '.
  EXPECT_EQ(f.m->GetValue(bg(), {.db = 0, .keyRaw = "%%"}).error().message().substr(0, 22),
            "invalid key encoding: ");
  (void)f.setup->Cmd(bg(), {"DEL", f.prefix + "big", f.prefix + "bin"});
}

// Collections page by type. Lists page by offset and limit, sets and hashes by the server's
// cursor, and this small sorted set comes in one page.
TEST(RedisGetValue, ListsSetsHashesAndSortedSetsPageAsTheirTypeSays) {
  VEX_START(f, "coll");
  const std::string p = f.prefix;
  ASSERT_TRUE(f.setup->Cmd(bg(), {"RPUSH", p + "l", "a", "b", "c", "d", "e"}).ok());
  ASSERT_TRUE(f.setup->Cmd(bg(), {"RPUSH", p + "one", "x"}).ok());
  redis::Argv sadd = {"SADD", p + "s"};
  redis::Argv hset = {"HSET", p + "h"};
  for (int i = 0; i < 1000; ++i) {
    sadd.push_back("m" + std::to_string(i));
    hset.push_back("f" + std::to_string(i));
    // Field f7 gets the bytes 0xfe 0xff, so exactly one hash value must come back tagged binary.
    hset.push_back(i == 7 ? std::string("\xfe\xff", 2) : "v" + std::to_string(i));
  }
  ASSERT_TRUE(f.setup->Cmd(bg(), sadd).ok());
  ASSERT_TRUE(f.setup->Cmd(bg(), hset).ok());
  // The scores include a negative number and 1e21, to check ordering and that large doubles
  // survive.
  ASSERT_TRUE(f.setup->Cmd(bg(), {"ZADD", p + "z", "1.5", "a", "-2", "b", "1e21", "c"}).ok());

  // Offset -3 acts as 0: with limit 2 it gives a and b of the five entries, with more after them.
  auto l = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(p + "l"), .offset = -3, .limit = 2});
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->list.size(), 2u);
  EXPECT_EQ(text(l->list[0]), "a");
  EXPECT_TRUE(l->hasMore);
  EXPECT_EQ(l->length, 5);
  // Offset 3 with a large limit gives the last two entries, d and e, and no more.
  auto tail = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(p + "l"), .offset = 3, .limit = 5000});
  EXPECT_EQ(tail->list.size(), 2u);
  EXPECT_FALSE(tail->hasMore);
  // A cursor on a key that is neither a set nor a hash, or on no key at all,
  // changes nothing.
  auto cursored = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(p + "l"), .limit = 2, .cursor = 7});
  ASSERT_TRUE(cursored.ok()) << cursored.error().message();
  EXPECT_EQ(cursored->list.size(), 2u);
  EXPECT_EQ(cursored->length, 5);
  // A key that does not exist fails whether or not a cursor is given.
  auto gone = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(p + "gone"), .cursor = 7});
  EXPECT_EQ(gone.error().message(), "key does not exist");
  ASSERT_TRUE(f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(p + "one")}).ok());
  std::string log = f.log();
  // The log shows the whole-value command, LRANGE 0 -1, not the page. Its summary reads '2 of 5
  // entries', and the single-element list logs '1 entry'.
  EXPECT_NE(log.find("LRANGE " + p + "l 0 -1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("2 of 5 entries"), std::string::npos) << log;
  EXPECT_NE(log.find("1 entry"), std::string::npos) << log;

  // A set read page by page until the server's cursor ends it: the last
  // page has no more even though it shows fewer members than the set has.
  std::set<std::string> members;
  // A limit of 100 asks for pages of about that size. Paging ends when the server's cursor comes
  // back as 0, and hasMore must track that exactly.
  ValueRequest sreq{.db = 0, .keyRaw = raw(p + "s"), .limit = 100};
  int pages = 0;
  // Capped at 1000 pages, so a cursor that never returns to 0 cannot loop forever.
  for (; pages < 1000; ++pages) {
    auto s = f.m->GetValue(bg(), sreq);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->length, 1000);
    for (const auto &b : s->set) {
      members.insert(text(b));
    }
    EXPECT_EQ(s->hasMore, s->nextCursor != 0);
    if (!s->hasMore) {
      EXPECT_LT(static_cast<std::int64_t>(s->set.size()), s->length);
      break;
    }
    sreq.cursor = s->nextCursor;
  }
  // More than one page proves that paging happened. The set gathers members across pages, so
  // repeats are counted once, and all 1000 must be found.
  EXPECT_GT(pages, 1);
  EXPECT_EQ(members.size(), 1000u);

  std::size_t pairs = 0;
  bool sawBinary = false;
  ValueRequest hreq{.db = 0, .keyRaw = raw(p + "h"), .limit = 300};
  // Pages of field-value pairs are summed until hasMore ends, and the total must be exactly the
  // 1000 pairs written.
  for (int i = 0; i < 1000; ++i) {
    auto h = f.m->GetValue(bg(), hreq);
    ASSERT_TRUE(h.ok());
    pairs += h->hash.size();
    for (const auto &fv : h->hash) {
      if (text(fv.field) == "f7") {
        sawBinary = true;
        EXPECT_EQ(fv.value.encoding, kBlobEncodingBinary);
        EXPECT_EQ(text(fv.value), std::string("\xfe\xff", 2));
      }
    }
    if (!h->hasMore) {
      break;
    }
    hreq.cursor = h->nextCursor;
  }
  EXPECT_EQ(pairs, 1000u);
  EXPECT_TRUE(sawBinary);

  auto z = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(p + "z")});
  ASSERT_TRUE(z.ok());
  ASSERT_EQ(z->zset.size(), 3u);
  // Entries come in score order, lowest first: b at -2, a at 1.5, then c at 1e21.
  EXPECT_EQ(text(z->zset[0].member), "b");
  EXPECT_EQ(z->zset[0].score, -2);
  EXPECT_EQ(z->zset[2].score, 1e21);
  EXPECT_FALSE(z->hasMore);
  (void)f.setup->Cmd(bg(), {"DEL", p + "l", p + "one", p + "s", p + "h", p + "z"});
}

// A later read of a key goes by the type an earlier one saw; when the key
// changed meanwhile, the answer and the log are those of reading it afresh.
TEST(RedisGetValue, AKeyThatChangedTypeOrWentAwayReadsAsItIsNow) {
  // The first read sees the key as a hash. Each case then deletes it, recreates it as another type
  // and reads it twice.
  VEX_START(f, "retype");
  const std::string k = f.prefix + "k";
  ASSERT_TRUE(f.setup->Cmd(bg(), {"HSET", k, "f", "v"}).ok());
  auto h = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(k)});
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(h->hash.size(), 1u);

  struct Case {
    const char *name;
    redis::Argv change; // after DEL of the key
    const char *type;
    const char *logged; // the whole-value command after the key
    std::size_t items;
  };
  const Case cases[] = {
      {"set", {"SADD", k, "a", "b"}, "set", "SMEMBERS", 2},
      {"list", {"RPUSH", k, "a", "b", "c"}, "list", "LRANGE", 3},
      {"string", {"SET", k, "abcd"}, "string", "GET", 4},
      {"hash again", {"HSET", k, "x", "1", "y", "2"}, "hash", "HGETALL", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f.setup->Cmd(bg(), {"DEL", k}).ok());
    ASSERT_TRUE(f.setup->Cmd(bg(), c.change).ok());
    for (int read = 0; read < 2; ++read) { // the second read goes by the new type
      auto v = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(k)});
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(v->type, c.type);
      // Adds up whichever collection was filled, counting a string by its bytes, so one expected
      // count fits every type: 2 members, 3 entries, the 4 bytes of 'abcd', 2 pairs.
      const std::size_t items = v->set.size() + v->list.size() + v->hash.size() +
                                (v->string ? v->string->data.size() : 0);
      EXPECT_EQ(items, c.items);
      // length agrees with that count: members or entries for collections, bytes for the string.
      EXPECT_EQ(v->length, static_cast<std::int64_t>(c.items));
    }
    const std::string log = f.log();
    // The log names the whole-value command of the new type, which shows the key was read as it is
    // now.
    EXPECT_NE(log.find(std::string(c.logged) + " " + k), std::string::npos) << log;
  }
  ASSERT_TRUE(f.setup->Cmd(bg(), {"DEL", k}).ok());
  auto gone = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(k)});
  EXPECT_EQ(gone.error().message(), "key does not exist");
  // A key that went away fails with 'key does not exist', and its TYPE probe is logged.
  EXPECT_NE(f.log().find("TYPE " + k + "\n"), std::string::npos) << f.log();
}

// The whole-value read logs 'XRANGE key - +'. StreamEntries pages by entry id, and the group,
// consumer and pending queries reflect the XGROUP and XREADGROUP state set up below.
TEST(RedisStreams, PagesGroupsConsumersAndPendingEntries) {
  VEX_START(f, "stream");
  const std::string key = f.prefix + "s";
  std::vector<redis::Argv> adds;
  for (int i = 0; i < 201; ++i) {
    adds.push_back({"XADD", key, "*", "n", std::to_string(i)});
  }
  // 201 entries are pipelined, so a limit of 200 leaves exactly one entry for a second page.
  ASSERT_TRUE(f.setup->Pipeline(bg(), adds).ok());
  // A repeated field name and an empty value must survive, in order, in the entry's field list.
  ASSERT_TRUE(f.setup->Cmd(bg(), {"XADD", f.prefix + "dup", "*", "a", "1", "a", "2", "b", ""}).ok());

  auto v = f.m->GetValue(bg(), {.db = 0, .keyRaw = raw(key)});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->type, "stream");
  EXPECT_EQ(v->length, 201);
  EXPECT_NE(f.log().find("XRANGE " + key + " - +\n"), std::string::npos) << f.log();
  EXPECT_NE(f.log().find("201 entries"), std::string::npos);

  auto first = f.m->StreamEntries(bg(), {.db = 0, .keyRaw = raw(key), .limit = 200});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->entries.size(), 200u);
  EXPECT_TRUE(first->hasMore);
  EXPECT_EQ(first->length, 201);
  // nextId is the last id prefixed with '(', XRANGE's syntax for an exclusive start, so the next
  // page begins after it. An empty nextId marks the end.
  EXPECT_EQ(first->nextId, "(" + first->entries.back().id);
  auto second =
      f.m->StreamEntries(bg(), {.db = 0, .keyRaw = raw(key), .start = first->nextId, .limit = 200});
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_FALSE(second->hasMore);
  EXPECT_EQ(second->nextId, "");
  ASSERT_EQ(second->entries[0].fieldList.size(), 1u);
  // The only entry left is the one added with n=200, the last of indices 0 to 200.
  EXPECT_EQ(second->entries[0].fieldList[0].value, "200");

  auto dup = f.m->StreamEntries(bg(), {.db = 0, .keyRaw = raw(f.prefix + "dup")});
  ASSERT_TRUE(dup.ok());
  const auto &fl = dup->entries.at(0).fieldList;
  ASSERT_EQ(fl.size(), 3u);
  EXPECT_EQ(fl[0].field + "=" + fl[0].value, "a=1");
  EXPECT_EQ(fl[1].field + "=" + fl[1].value, "a=2");
  EXPECT_EQ(fl[2].field + "=" + fl[2].value, "b=");

  // A stream without groups answers an empty list, while a key that does not exist is an error.
  EXPECT_TRUE(f.m->StreamGroups(bg(), {.db = 0, .keyRaw = raw(key)})->empty());
  EXPECT_FALSE(f.m->StreamGroups(bg(), {.db = 0, .keyRaw = raw(f.prefix + "none")}).ok());
  // An empty keyRaw is refused with 'key must not be empty'.
  EXPECT_EQ(f.m->StreamEntries(bg(), {.db = 0, .keyRaw = ""}).error().message(),
            "key must not be empty");

  // Group g starts at id 0. alice then reads three entries, which stay pending with one delivery
  // each.
  ASSERT_TRUE(f.setup->Cmd(bg(), {"XGROUP", "CREATE", key, "g", "0"}).ok());
  ASSERT_TRUE(
      f.setup->Cmd(bg(), {"XREADGROUP", "GROUP", "g", "alice", "COUNT", "3", "STREAMS", key, ">"})
          .ok());
  auto groups = f.m->StreamGroups(bg(), {.db = 0, .keyRaw = raw(key)});
  ASSERT_TRUE(groups.ok()) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "g");
  EXPECT_EQ((*groups)[0].consumers, 1);
  EXPECT_EQ((*groups)[0].pending, 3);
  // The group's last delivered id is that of the third entry alice read.
  EXPECT_EQ((*groups)[0].lastDeliveredId, first->entries[2].id);
  auto consumers = f.m->StreamConsumers(bg(), {.db = 0, .keyRaw = raw(key), .group = "g"});
  ASSERT_TRUE(consumers.ok());
  ASSERT_EQ(consumers->size(), 1u);
  EXPECT_EQ((*consumers)[0].name, "alice");
  EXPECT_EQ((*consumers)[0].pending, 3);
  auto pending =
      f.m->StreamPending(bg(), {.db = 0, .keyRaw = raw(key), .limit = 2, .group = "g"});
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, first->entries[0].id);
  EXPECT_EQ((*pending)[0].consumer, "alice");
  EXPECT_EQ((*pending)[0].retryCount, 1);
  // Starting at '(' plus the second pending id lists only what follows it, which is the third
  // entry.
  auto later = f.m->StreamPending(
      bg(), {.db = 0, .keyRaw = raw(key), .start = "(" + (*pending)[1].id, .group = "g"});
  ASSERT_EQ(later->size(), 1u);
  EXPECT_FALSE(f.m->StreamConsumers(bg(), {.db = 0, .keyRaw = raw(key), .group = "nope"}).ok());
  (void)f.setup->Cmd(bg(), {"DEL", key, f.prefix + "dup"});
}

// Each edit is checked by reading the server directly through setup. affected reports what the
// server changed.
TEST(RedisEdits, EachTypeEditsAddsAndRemovesOneEntry) {
  VEX_START(f, "edit");
  const std::string p = f.prefix;
  auto &m = *f.m;
  auto req = [&](const std::string &key, const std::string &type) {
    return KeyWriteRequest{.db = 0, .keyRaw = raw(p + key), .type = type};
  };
  // Gives -99 on failure, so a failed call can never match an expected count.
  auto affected = [](const Result<WriteResult> &r) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->affected : -99;
  };

  ASSERT_TRUE(f.setup->Cmd(bg(), {"RPUSH", p + "l", "x", "y", "y", "z"}).ok());
  auto rm = req("l", "list");
  // Index 2 of x,y,y,z removes one y. Index 9 is out of range, so it fails and leaves the list as
  // it was.
  rm.index = 2;
  EXPECT_EQ(affected(m.RemoveValue(bg(), rm)), 1);
  EXPECT_EQ(listOf(*f.setup, p + "l"), (std::vector<std::string>{"x", "y", "z"}));
  rm.index = 9;
  EXPECT_FALSE(m.RemoveValue(bg(), rm).ok());
  EXPECT_EQ(listOf(*f.setup, p + "l"), (std::vector<std::string>{"x", "y", "z"}));
  auto push = req("l", "list");
  push.value = "w";
  // Pushing w answers the new list length, 4, not the number of items added.
  EXPECT_EQ(affected(m.AddValue(bg(), push)), 4);

  auto h = req("h", "hash");
  h.field = "a";
  h.value = "1";
  EXPECT_EQ(affected(m.AddValue(bg(), h)), 1);
  // Adding a field that already exists answers 0, since nothing new was added.
  EXPECT_EQ(affected(m.AddValue(bg(), h)), 0);
  // With oldField set, SetValue renames field a to b and gives it the new value, so the hash ends
  // up holding only b=v.
  h.oldField = "a";
  h.field = "b";
  h.value = "v";
  EXPECT_EQ(affected(m.SetValue(bg(), h)), 1);
  auto all = f.setup->Cmd(bg(), {"HGETALL", p + "h"});
  ASSERT_EQ(all->elements.size(), 2u);
  EXPECT_EQ(all->elements[0].str + "=" + all->elements[1].str, "b=v");

  auto z = req("z", "zset");
  z.value = "m";
  z.score = 1;
  EXPECT_EQ(affected(m.AddValue(bg(), z)), 1);
  // member names the entry to edit. The same member with a new score answers 0, because nothing
  // was added. Value n then renames m to n at score 2.5, leaving one member.
  z.member = "m";
  z.score = 2.5;
  EXPECT_EQ(affected(m.SetValue(bg(), z)), 0);
  z.value = "n";
  EXPECT_EQ(affected(m.SetValue(bg(), z)), 1);
  EXPECT_EQ(f.setup->Cmd(bg(), {"ZSCORE", p + "z", "n"})->str, "2.5");
  EXPECT_EQ(f.setup->Cmd(bg(), {"ZCARD", p + "z"})->integer, 1);

  auto s = req("s", "set");
  s.value = "a";
  EXPECT_EQ(affected(m.AddValue(bg(), s)), 1);
  EXPECT_EQ(affected(m.AddValue(bg(), s)), 0);
  s.member = "a";
  s.value = "b";
  EXPECT_EQ(affected(m.SetValue(bg(), s)), 1);
  EXPECT_EQ(affected(m.RemoveValue(bg(), s)), 1);

  // A rename whose second half fails leaves the entry where it was.
  ASSERT_TRUE(f.setup->Cmd(bg(), {"SET", p + "str", "old", "EX", "500"}).ok());
  auto wrong = req("str", "hash");
  wrong.oldField = "x";
  wrong.field = "y";
  // The rename reaches a string key as hash commands, and the server answers WRONGTYPE.
  EXPECT_EQ(m.SetValue(bg(), wrong).error().message().substr(0, 9), "WRONGTYPE");
  auto str = req("str", "string");
  str.value = "new";
  EXPECT_EQ(affected(m.SetValue(bg(), str)), 1);
  // Overwriting the string keeps its EX 500 expiry.
  EXPECT_GT(f.setup->Cmd(bg(), {"TTL", p + "str"})->integer, 0) << "KEEPTTL";

  struct Refusal {
    Result<WriteResult> got;
    const char *want;
  };
  // A type without the operation is refused, with the type echoed exactly as given ('Stream' keeps
  // its case). An empty key is refused as well.
  auto bad = req("str", "string");
  auto weird = req("str", "Stream");
  for (const Refusal &r : std::vector<Refusal>{
           {m.RemoveValue(bg(), bad), "cannot remove entries from type \"string\""},
           {m.SetValue(bg(), weird), "cannot edit values of type \"Stream\""},
           {m.AddValue(bg(), weird), "cannot add entries to type \"Stream\""},
           {m.SetValue(bg(), {.db = 0, .keyRaw = "", .type = "string"}), "key must not be empty"}}) {
    ASSERT_FALSE(r.got.ok()) << r.want;
    EXPECT_EQ(r.got.error().message(), r.want);
  }

  auto ttl = req("str", "string");
  // A ttl of 0 persists the key. The first call removes the expiry (1), the second finds none left
  // (0), and a missing key answers 0.
  ttl.ttl = 0;
  EXPECT_EQ(affected(m.SetTTL(bg(), ttl)), 1);
  EXPECT_EQ(affected(m.SetTTL(bg(), ttl)), 0);
  auto missing = req("missing", "string");
  missing.ttl = 60;
  EXPECT_EQ(affected(m.SetTTL(bg(), missing)), 0);

  EXPECT_EQ(affected(m.RenameKey(bg(), {.db = 0, .keyRaw = raw(p + "str"),
                                        .newKeyRaw = raw(p + "str2")})),
            1);
  EXPECT_FALSE(
      m.RenameKey(bg(), {.db = 0, .keyRaw = raw(p + "gone"), .newKeyRaw = raw(p + "x")}).ok());
  // One undecodable key deletes nothing.
  EXPECT_FALSE(m.DeleteKeys(bg(), {.db = 0, .keys = {raw(p + "str2"), "%"}}).ok());
  // The valid key survives the refused batch.
  EXPECT_EQ(f.setup->Cmd(bg(), {"EXISTS", p + "str2"})->integer, 1);
  // Of the five keys, four exist (str2, l, h and z), so 4 are deleted. s is already gone, because
  // its last member was removed.
  EXPECT_EQ(affected(m.DeleteKeys(bg(), {.db = 0, .keys = {raw(p + "str2"), raw(p + "l"),
                                                           raw(p + "h"), raw(p + "z"),
                                                           raw(p + "nope")}})),
            4);

  // After Close, an empty delete still answers 0 and a negative TTL still fails validation.
  // RemoveValue on the string reports 'not connected' rather than its type refusal.
  m.Close();
  EXPECT_EQ(affected(m.DeleteKeys(bg(), {})), 0);
  auto neg = req("str", "string");
  neg.ttl = -1;
  EXPECT_EQ(m.SetTTL(bg(), neg).error().message(),
            "TTL must be zero (persist) or a positive number of seconds");
  EXPECT_EQ(m.RemoveValue(bg(), bad).error().message(), "not connected");
}

// In a cluster, removing by index and renaming a field run on the node that owns each key.
TEST(RedisEdits, ReplaceEditsRunOnTheKeysNodeOfACluster) {
  VEX_REQUIRE_ENV(portList, "VEX_REDIS_CLUSTER_PORTS");
  VEX_REQUIRE_ENV(password, "VEX_REDIS_CLUSTER_PASSWORD");
  auto m = manager("edit-cluster", clusterOptions(portList, password));
  auto c = m->conn(bg(), 0);
  const std::string p = unique("cedit");
  // Keys of several slots, so more than one master serves them.
  for (int i = 0; i < 6; ++i) {
    const std::string k = p + std::to_string(i);
    ASSERT_TRUE((*c)->Cmd(bg(), {"RPUSH", k, "x", "y", "y", "z"}).ok());
    // The same x,y,y,z removal must leave x,y,z on whichever node holds k.
    KeyWriteRequest rm{.db = 0, .keyRaw = raw(k), .type = "list", .index = 2};
    auto r = m->RemoveValue(bg(), rm);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(listOf(**c, k), (std::vector<std::string>{"x", "y", "z"}));
    // Renaming a to b on a hash key that does not exist yet still leaves b=v.
    KeyWriteRequest h{.db = 0, .keyRaw = raw(k + "h"), .type = "hash", .value = "v", .field = "b",
                      .oldField = "a"};
    ASSERT_TRUE(m->SetValue(bg(), h).ok());
    EXPECT_EQ((*c)->Cmd(bg(), {"HGET", k + "h", "b"})->str, "v");
    (void)(*c)->Cmd(bg(), {"DEL", k});
    (void)(*c)->Cmd(bg(), {"DEL", k + "h"});
  }
}

} // namespace
} // namespace vex
