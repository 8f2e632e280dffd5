/*
 * Connects a Redis source and serves its keys. NewRedisManager parses the database index, builds
 * an optional TLS dialer, then builds either a cluster client or a single client (direct or
 * through sentinels), and keeps it only after a PING answers. conn hands out the client for a
 * requested database, creating and caching extra clients in dbClients_ for databases other than
 * db_. Shared fields are read under a shared lock on mu_ and changed under an exclusive one, and
 * after Close every conn answers kNotConnected. ScanKeys pages keys with SCAN: a standalone cursor
 * carries the server's own cursor, while a cluster cursor names a session in scans_ that records
 * each master's cursor and whether it is finished.
 */
#include "backend/service/redis/redis_manager.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "backend/platform/text.h"
#include "backend/service/answer_texts.h"
#include "backend/service/query_log.h"
#include "backend/service/tls_config.h"

namespace vex {

namespace {

using namespace std::chrono_literals;

// The database index as typed: blank is 0; a sign is allowed, a negative
// index is refused like any text that is not a number.
Result<std::int64_t> parseDBIndex(const std::string &text) {
  // Trimmed before the checks so " 2 " reads as 2, yet the error quotes the text as given.
  std::string_view t = TrimAsciiSpace(text);
  if (t.empty()) {
    return std::int64_t{0};
  }
  std::string_view digits = t;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars accepts a leading minus for a signed type, so it is refused by hand: "-0" would
  // otherwise parse as 0, and "+-3" as -3. Overflow past int64 comes back in ec and is refused the
  // same way, as is trailing text such as "3x".
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size() || v < 0) {
    return Error("invalid Redis database index " + QuotedText(text));
  }
  return v;
}

Result<std::shared_ptr<const redis::TLSDialer>> tlsDialer(const std::optional<SSLConfig> &ssl) {
  // No name of our own: every connection is checked against the host it
  // dials, the nodes a cluster or a sentinel names included.
  auto cfg = buildTLSConfig(ssl, "");
  if (!cfg.ok()) {
    return cfg.error();
  }
  // No TLS settings yield an empty dialer rather than an error; connOptions passes it on unchanged
  // as the tls option.
  if (!cfg->has_value()) {
    return std::shared_ptr<const redis::TLSDialer>();
  }
  auto ctx = (*cfg)->NewSSLContext();
  if (!ctx.ok()) {
    return ctx.error();
  }
  auto d = std::make_shared<redis::TLSDialer>();
  // The context is moved into a shared pointer that frees it with SSL_CTX_free, so it lives as
  // long as any copy of the dialer.
  d->ctx = std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free);
  // The config is captured by copy, so the session maker does not depend on cfg outliving this
  // function; each session is built for the host being dialed.
  d->newSession = [c = **cfg](SSL_CTX *x, std::string_view host) -> Result<SSL *> {
    auto s = c.NewSSL(x, host);
    if (!s.ok()) {
      return s.error();
    }
    // Ownership of the SSL object passes to the caller here.
    return s->release();
  };
  d->handshakeError = [](SSL *s, int ret) { return tlsHandshakeError(s, ret); };
  return std::shared_ptr<const redis::TLSDialer>(std::move(d));
}

// The value of field in section (as "# Server" names it) of an INFO reply.
std::string infoField(std::string_view info, std::string_view section, std::string_view field) {
  // Lines are split on LF with a trailing CR dropped; a "#" line opens the section when its
  // trimmed rest equals section exactly, and any other header closes it. Inside, the first line
  // whose text before the first colon equals field gives the rest of the line, so
  // "redis_version:x:y" yields "x:y"; no match gives an empty string.
  bool inSection = false;
  while (!info.empty()) {
    auto nl = info.find('\n');
    std::string_view line = info.substr(0, nl);
    info = nl == std::string_view::npos ? std::string_view() : info.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.substr(0, 1) == "#") {
      inSection = TrimAsciiSpace(line.substr(1)) == section;
      continue;
    }
    auto colon = line.find(':');
    if (inSection && colon != std::string_view::npos && line.substr(0, colon) == field) {
      return std::string(line.substr(colon + 1));
    }
  }
  return {};
}

std::vector<KeyRef> keyRefs(const std::vector<redis::Reply> &keys) {
  std::vector<KeyRef> out;
  out.reserve(keys.size());
  for (const auto &k : keys) {
    out.push_back(MakeKeyRef(k.str));
  }
  return out;
}

// A SCAN reply: the next cursor and the page's keys.
Result<std::pair<std::uint64_t, const std::vector<redis::Reply> *>>
scanReply(const redis::Reply &r) {
  // The reply must be a two-element array of a text cursor and an array of keys; anything else is
  // an error rather than an empty page.
  if (r.type != redis::ReplyType::kArray || r.elements.size() != 2 || !r.elements[0].IsText() ||
      r.elements[1].type != redis::ReplyType::kArray) {
    return Error("redis: unexpected SCAN reply");
  }
  std::uint64_t next = 0;
  const auto &c = r.elements[0].str;
  auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), next);
  // The cursor must be a whole unsigned decimal; "0" means the node has no more keys.
  if (c.empty() || ec != std::errc() || end != c.data() + c.size()) {
    return Error("redis: unexpected SCAN cursor");
  }
  // The key list is returned as a pointer into r, so r must outlive every use of it.
  return std::make_pair(next, &r.elements[1].elements);
}

redis::ConnOptions connOptions(const RedisManager::Tuning &t, const redisOptions &o,
                               std::shared_ptr<const redis::TLSDialer> tls, std::int64_t db) {
  // The same timeouts, TLS dialer and credentials serve every connection; only db differs, and
  // cluster clients are built with 0.
  redis::ConnOptions c;
  c.dialTimeout = t.dialTimeout;
  c.readTimeout = t.readTimeout;
  c.writeTimeout = t.writeTimeout;
  c.tls = std::move(tls);
  c.user = o.user;
  c.pass = o.pass;
  c.db = db;
  return c;
}

} // namespace

RedisTopology redisTopologyFromParams(const ConnectParams &params) {
  // Compared trimmed and case-blind; an empty or unknown mode falls back to standalone.
  const std::string lower = AsciiLower(TrimAsciiSpace(params.redisMode));
  if (lower == kRedisTopologyCluster) {
    return kRedisTopologyCluster;
  }
  if (lower == kRedisTopologySentinel) {
    return kRedisTopologySentinel;
  }
  return kRedisTopologyStandalone;
}

redisOptions redisOptionsFromParams(const ConnectParams &p) {
  redisOptions o;
  o.topology = redisTopologyFromParams(p);
  o.host = p.host;
  o.port = p.port;
  o.db = p.db;
  o.user = p.user;
  o.pass = p.pass;
  o.ssl = p.ssl;
  o.masterName = p.redisMasterName;
  // The node texts are kept whole here; parseAddrs splits them when connecting.
  o.sentinelNodes = {p.redisSentinelNodes};
  o.sentinelUser = p.redisSentinelUser;
  o.sentinelPassword = p.redisSentinelPassword;
  o.clusterNodes = {p.redisClusterNodes};
  return o;
}

std::vector<std::string> parseAddrs(const std::vector<std::string> &texts, int defaultPort) {
  std::vector<std::string> out;
  for (const auto &text : texts) {
    std::size_t i = 0;
    while (i < text.size()) {
      // Comma, blank and newline all separate addresses, and empty fields (as between ", ") are
      // skipped. A field without a colon gets defaultPort: "a, b:7001" with 6379 gives "a:6379"
      // and "b:7001".
      auto sep = text.find_first_of(", \n", i);
      std::string_view field = TrimAsciiSpace(
          std::string_view(text).substr(i, sep == std::string::npos ? std::string::npos : sep - i));
      i = sep == std::string::npos ? text.size() : sep + 1;
      if (field.empty()) {
        continue;
      }
      if (field.find(':') == std::string_view::npos) {
        out.push_back(fmt::format("{}:{}", field, defaultPort));
      } else {
        out.emplace_back(field);
      }
    }
  }
  return out;
}

RedisManager::RedisManager(std::string uuid, RedisTopology topology, std::int64_t db,
                           const Tuning &tuning)
    : uuid_(std::move(uuid)), topology_(std::move(topology)), tuning_(tuning), db_(db),
      scans_(tuning.now) {}

// Closing on destruction shuts every client when the last owner lets go; a manager whose connect
// failed holds no client, and Close then only marks it closed.
RedisManager::~RedisManager() { Close(); }

Result<std::shared_ptr<RedisManager>> NewRedisManager(const std::string &uuid,
                                                      const redisOptions &opts,
                                                      const RedisManager::Tuning &tuning) {
  // Validation and TLS setup come before any dialing, so a bad index or TLS setting fails without
  // touching the network.
  auto db = parseDBIndex(opts.db);
  if (!db.ok()) {
    return db.error();
  }
  auto tls = tlsDialer(opts.ssl);
  if (!tls.ok()) {
    return tls.error();
  }
  RedisTopology topology =
      opts.topology.empty() ? RedisTopology(kRedisTopologyStandalone) : opts.topology;
  auto m = std::make_shared<RedisManager>(uuid, topology, *db, tuning);
  // One deadline bounds the connect PING, whichever topology is used.
  auto deadline = Context::WithTimeout(Context::Background(), tuning.connectDeadline);
  int port = opts.port == 0 ? 6379 : static_cast<int>(opts.port);
  std::string host = opts.host.empty() ? "127.0.0.1" : opts.host;

  if (topology == kRedisTopologyCluster) {
    if (*db != 0) {
      return Error("Redis Cluster supports only database 0");
    }
    redis::ClusterOptions co;
    co.seeds = parseAddrs(opts.clusterNodes, port);
    // With no cluster nodes listed, the host and port serve as the only seed.
    if (co.seeds.empty()) {
      co.seeds.push_back(fmt::format("{}:{}", host, port));
    }
    co.conn = connOptions(tuning, opts, *tls, 0);
    auto cluster = std::make_shared<redis::ClusterClient>(std::move(co));
    auto ping = cluster->Cmd(deadline, {"PING"});
    // A client whose PING fails is closed here, since the manager never keeps it and Close would
    // not reach it.
    if (!ping.ok()) {
      (void)cluster->Close();
      return ping.error();
    }
    m->cluster_ = std::move(cluster);
    return m;
  }

  redis::ClientOptions co;
  if (topology == kRedisTopologySentinel) {
    if (TrimAsciiSpace(opts.masterName).empty()) {
      return Error("sentinel connections require a master name");
    }
    // Sentinel nodes given without a port get 26379.
    co.sentinelAddrs = parseAddrs(opts.sentinelNodes, 26379);
    if (co.sentinelAddrs.empty()) {
      return Error("sentinel connections require at least one sentinel node");
    }
    co.masterName = opts.masterName;
    co.sentinelUser = opts.sentinelUser;
    co.sentinelPass = opts.sentinelPassword;
  } else {
    co.addr = fmt::format("{}:{}", host, port);
  }
  // Unlike the cluster client, the direct and sentinel clients carry the parsed index as their
  // database.
  co.conn = connOptions(tuning, opts, *tls, *db);
  auto client = std::make_shared<redis::Client>(std::move(co));
  auto ping = client->Cmd(deadline, {"PING"});
  if (!ping.ok()) {
    (void)client->Close();
    return ping.error();
  }
  m->client_ = std::move(client);
  return m;
}

bool RedisManager::IsConnected() {
  std::shared_lock lk(mu_);
  // Closed wins over any client still held: Close marks the manager closed but leaves the pointers
  // set.
  return !closed_ && (client_ || cluster_);
}

std::int64_t RedisManager::currentDB() {
  std::shared_lock lk(mu_);
  return db_;
}

bool RedisManager::Close() {
  std::unique_lock lk(mu_);
  // A second Close does nothing and reports success.
  if (closed_) {
    return true;
  }
  closed_ = true;
  // Cached per-database clients are closed first and their failures ignored; the result reports
  // only the main client's close.
  for (auto &[db, c] : dbClients_) {
    (void)c->Close();
  }
  dbClients_.clear();
  if (cluster_) {
    return cluster_->Close().ok();
  }
  if (client_) {
    return client_->Close().ok();
  }
  return true;
}

Result<std::shared_ptr<redisCmdable>> RedisManager::conn(const ContextPtr &ctx, std::int64_t db) {
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<redis::ClusterClient> cluster;
  std::shared_ptr<redis::Client> cached;
  std::int64_t own = 0;
  bool closed = false;
  {
    // The shared state is copied under a shared lock that ends with this block, so dialing a new
    // client below never holds mu_.
    std::shared_lock lk(mu_);
    client = client_;
    cluster = cluster_;
    own = db_;
    closed = closed_;
    if (auto it = dbClients_.find(db); it != dbClients_.end()) {
      cached = it->second;
    }
  }
  if (closed || (!client && !cluster)) {
    return Error(kNotConnected);
  }
  if (db < 0) {
    // Never served from another database, the cluster's database 0 included.
    return Error("invalid Redis database index " + QuotedText(std::to_string(db)));
  }
  // A cluster connection serves every request with its one cluster client.
  if (cluster) {
    return std::shared_ptr<redisCmdable>(cluster);
  }
  // The manager's own database uses the main client; other indexes use a cached client or get a
  // new one.
  if (db == own) {
    return std::shared_ptr<redisCmdable>(client);
  }
  if (cached) {
    return std::shared_ptr<redisCmdable>(cached);
  }
  // A new client copies the main client's options with only the database changed, and must answer
  // PING on the caller's context before it is cached.
  auto o = client->Options();
  o.conn.db = db;
  auto fresh = std::make_shared<redis::Client>(std::move(o));
  auto ping = fresh->Cmd(ctx, {"PING"});
  if (!ping.ok()) {
    (void)fresh->Close();
    return ping.error();
  }
  std::unique_lock lk(mu_);
  // Close may have run during the dial: the new client is then closed instead of cached, so
  // nothing outlives Close.
  if (closed_) {
    lk.unlock();
    (void)fresh->Close();
    return Error(kNotConnected);
  }
  auto [it, inserted] = dbClients_.emplace(db, fresh);
  // Two requests for the same uncached database may both dial; the first to insert wins, and the
  // later one closes its own client and returns the winner's, so dbClients_ holds one client per
  // index.
  if (!inserted) {
    auto winner = it->second;
    lk.unlock();
    (void)fresh->Close();
    return std::shared_ptr<redisCmdable>(winner);
  }
  return std::shared_ptr<redisCmdable>(fresh);
}

std::string RedisManager::GetVersion(const ContextPtr &ctx) {
  // Empty when the source is not connected, INFO fails or the field is absent, rather than an
  // error.
  auto c = conn(ctx, currentDB());
  if (!c.ok()) {
    return {};
  }
  auto r = (*c)->Cmd(ctx, {"INFO", "server"});
  if (!r.ok() || !r->IsText()) {
    return {};
  }
  return infoField(r->str, "Server", "redis_version");
}

Status
RedisManager::forEachMaster(const ContextPtr &ctx,
                            const std::function<void(const std::shared_ptr<redis::Client> &)> &fn) {
  std::shared_ptr<redis::ClusterClient> cluster;
  bool closed = false;
  {
    std::shared_lock lk(mu_);
    cluster = cluster_;
    closed = closed_;
  }
  // A standalone manager is told it is not a cluster even after Close, as this check comes first.
  if (!cluster) {
    return Error("not a cluster connection");
  }
  if (closed) {
    // As every other operation answers once the source is disconnected.
    return Error(kNotConnected);
  }
  // fn cannot stop the walk: every visit reports success.
  return cluster->ForEachMaster(ctx, [&](const std::shared_ptr<redis::Client> &node) {
    fn(node);
    return OkStatus();
  });
}

Result<std::vector<std::string>> RedisManager::masterAddrs(const ContextPtr &ctx) {
  std::vector<std::string> out;
  std::mutex outMu; // the walk may visit several masters at once
  auto st = forEachMaster(ctx, [&](const std::shared_ptr<redis::Client> &node) {
    std::lock_guard<std::mutex> lk(outMu);
    out.push_back(node->Addr());
  });
  if (!st.ok()) {
    return st.error();
  }
  // Sorted so each scan session sees the masters in one fixed order, whatever order the walk
  // visits them in.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::shared_ptr<redisCmdable>> RedisManager::masterClient(const ContextPtr &ctx,
                                                                 const std::string &address) {
  std::shared_ptr<redis::Client> found;
  std::mutex foundMu;
  auto st = forEachMaster(ctx, [&](const std::shared_ptr<redis::Client> &node) {
    if (node->Addr() == address) {
      std::lock_guard<std::mutex> lk(foundMu);
      found = node;
    }
  });
  if (!st.ok()) {
    return st.error();
  }
  // An address that is no longer a master makes the cursor naming it invalid.
  if (!found) {
    return errScanCursorInvalid();
  }
  return std::shared_ptr<redisCmdable>(found);
}

Result<KeyScanResult> RedisManager::ScanKeys(const ContextPtr &ctx, const KeyScanRequest &req) {
  // A blank match scans all keys; otherwise the match is used as typed, untrimmed.
  std::string pattern = TrimAsciiSpace(req.match).empty() ? std::string("*") : req.match;
  if (isCluster()) {
    return scanClusterKeys(ctx, req, pattern);
  }
  return scanStandaloneKeys(ctx, req, pattern);
}

Result<KeyScanResult> RedisManager::scanStandaloneKeys(const ContextPtr &ctx,
                                                       const KeyScanRequest &req,
                                                       const std::string &pattern) {
  // The cursor is decoded before connecting, so a malformed one fails without a round trip.
  auto cursor = decodeStandaloneCursor(req.cursor);
  if (!cursor.ok()) {
    return cursor.error();
  }
  auto c = conn(ctx, req.db);
  if (!c.ok()) {
    return c.error();
  }
  auto count = clampCount(req.count);
  std::string text = fmt::format("SCAN {} MATCH {} COUNT {}", *cursor, pattern, count);
  LogSQLStart(uuid_, text);
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*c)->Cmd(
      ctx, {"SCAN", std::to_string(*cursor), "MATCH", pattern, "COUNT", std::to_string(count)});
  // A failed command and a malformed reply take the same path: logged as an error, then returned.
  Result<std::pair<std::uint64_t, const std::vector<redis::Reply> *>> page =
      r.ok() ? scanReply(*r)
             : Result<std::pair<std::uint64_t, const std::vector<redis::Reply> *>>(r.error());
  auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!page.ok()) {
    LogRedisResult(uuid_, text, "", elapsed, &page.error());
    return page.error();
  }
  auto n = page->second->size();
  LogRedisResult(uuid_, text, n == 1 ? std::string("1 entry") : fmt::format("{} entries", n),
                 elapsed, nullptr);
  KeyScanResult out;
  out.keys = keyRefs(*page->second);
  // A server cursor of 0 ends the scan, so complete is set and no next cursor is given.
  if (page->first != 0) {
    out.nextCursor = encodeStandaloneCursor(page->first);
  } else {
    out.complete = true;
  }
  // The total is fetched only on the first page, when no cursor was sent; a failed DBSIZE leaves
  // it unset rather than failing the page.
  if (req.cursor.empty()) {
    auto size = (*c)->Cmd(ctx, {"DBSIZE"});
    if (size.ok() && size->type == redis::ReplyType::kInteger) {
      out.totalKeys = size->integer;
    }
  }
  return out;
}

Result<KeyScanResult> RedisManager::scanClusterKeys(const ContextPtr &ctx,
                                                    const KeyScanRequest &req,
                                                    const std::string &pattern) {
  // An id of 0 starts a new scan; any other id must name a stored session with the same pattern.
  auto id = decodeClusterCursor(req.cursor);
  if (!id.ok()) {
    return id.error();
  }
  clusterScanSession s;
  // busy is declared after busyMu, so it unlocks before the shared pointer to the mutex is
  // released.
  std::shared_ptr<std::mutex> busyMu; // outlives the lock below
  std::unique_lock<std::mutex> busy;
  if (*id != 0) {
    if (!scans_.get(*id, s)) {
      return errScanCursorInvalid();
    }
    // A pattern changed mid-scan discards the session, so the client must start over.
    if (s.pattern != pattern) {
      scans_.drop(*id);
      return errScanCursorInvalid();
    }
    // One page of a scan at a time; the session is read again once it is
    // ours, since the page that held it may have moved it on.
    busyMu = s.busy;
    // try_to_lock fails at once rather than waiting: a second page requested while one is running
    // gets an invalid-cursor error.
    busy = std::unique_lock<std::mutex>(*busyMu, std::try_to_lock);
    if (!busy.owns_lock() || !scans_.get(*id, s)) {
      return errScanCursorInvalid();
    }
  } else {
    auto masters = masterAddrs(ctx);
    if (!masters.ok()) {
      return masters.error();
    }
    if (masters->empty()) {
      return Error("no cluster masters available");
    }
    s.masters = std::move(masters).value();
    // Every master starts at cursor 0 and unfinished, in the sorted order of masterAddrs.
    s.nodeCursors.assign(s.masters.size(), 0);
    s.nodeComplete.assign(s.masters.size(), false);
    s.pattern = pattern;
    s.db = req.db;
  }
  KeyScanResult out;
  int pos = s.nextUnfinishedNode();
  // No master left to scan ends the scan with an empty, complete page.
  if (pos < 0) {
    scans_.drop(*id);
    out.complete = true;
    return out;
  }
  auto node = masterClient(ctx, s.masters[static_cast<std::size_t>(pos)]);
  if (!node.ok()) {
    // A master that is gone invalidates the scan; a new scan has nothing stored to drop.
    if (*id != 0) {
      scans_.drop(*id);
    }
    return node.error();
  }
  auto count = clampCount(req.count);
  auto r = (*node)->Cmd(ctx, {"SCAN", std::to_string(s.nodeCursors[static_cast<std::size_t>(pos)]),
                              "MATCH", pattern, "COUNT", std::to_string(count)});
  // s is a local copy, so on a failed SCAN the stored session keeps its earlier state and the same
  // cursor can be sent again.
  if (!r.ok()) {
    return r.error();
  }
  auto page = scanReply(*r);
  if (!page.ok()) {
    return page.error();
  }
  auto p = static_cast<std::size_t>(pos);
  s.nodeCursors[p] = page->first;
  if (page->first == 0) {
    s.nodeComplete[p] = true;
  }
  s.advanceAfter(p);
  out.keys = keyRefs(*page->second);
  // The master list is copied before s is moved into the store, for the total below.
  std::vector<std::string> masters = s.masters;
  if (!s.complete()) {
    // put stores the updated session and returns the id the next cursor carries; a finished scan
    // is dropped instead and gives no cursor.
    out.nextCursor = encodeClusterCursor(scans_.put(*id, std::move(s)));
  } else {
    scans_.drop(*id);
    out.complete = true;
  }
  if (req.cursor.empty()) {
    // As in a standalone scan, the total comes only with the first page.
    out.totalKeys = clusterDBSize(ctx, masters);
  }
  return out;
}

std::int64_t RedisManager::clusterDBSize(const ContextPtr &ctx,
                                         const std::vector<std::string> &masters) {
  // Sums DBSIZE over the given masters; one that cannot be reached or answers with no integer is
  // skipped, so the total counts only the masters that answered.
  std::int64_t total = 0;
  for (const auto &m : masters) {
    auto c = masterClient(ctx, m);
    if (!c.ok()) {
      continue;
    }
    auto r = (*c)->Cmd(ctx, {"DBSIZE"});
    if (r.ok() && r->type == redis::ReplyType::kInteger) {
      total += r->integer;
    }
  }
  return total;
}

} // namespace vex
