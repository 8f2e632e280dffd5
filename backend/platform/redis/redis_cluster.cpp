/*
 * Routes Redis commands across a cluster by key slot, using a per-node pooled Client created on
 * first use and kept in nodes_. Routing needs the slot table: ensureTable reads it through Refresh
 * whenever stale_ is set, and owner or anyMaster turn a slot or a keyless command into a node
 * address. send then follows MOVED, ASK and TRYAGAIN replies from that node, and Pipeline and
 * Transaction reuse the same table and redirect parsing. mu_ guards the table, the node map and
 * closed_, but no network call is made while it is held.
 */
#include "backend/platform/redis/redis_cluster.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/text.h"

namespace vex::redis {

namespace {

// A command gets at most this many redirects or retries; after that the last reply is returned as
// it is, even if it is itself a redirect.
constexpr int kMaxRedirects = 3;

// Entry i is the CRC of byte value i placed in the high byte, computed one bit at a time. KeySlot
// then processes a whole byte per lookup.
std::array<std::uint16_t, 256> crcTable() {
  std::array<std::uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      c = (c & 0x8000) != 0 ? static_cast<std::uint16_t>((c << 1) ^ 0x1021)
                            : static_cast<std::uint16_t>(c << 1);
    }
    t[static_cast<std::size_t>(i)] = c;
  }
  return t;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "MOVED 3999 127.0.0.1:6381" and "ASK 3999 127.0.0.1:6381".
bool redirect(const Reply &r, std::string_view word, int &slot, std::string &addr) {
  // The word must be followed by a space, so "ASK" does not match an "ASKING..." error.
  if (!r.IsError() || !startsWith(r.str, word) || r.str.size() <= word.size() ||
      r.str[word.size()] != ' ') {
    return false;
  }
  std::string_view rest = std::string_view(r.str).substr(word.size() + 1);
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos) {
    return false;
  }
  slot = 0;
  for (char c : rest.substr(0, sp)) {
    // Checking slot before the multiply keeps it from overflowing on a long run of digits. A value
    // above the slot count is rejected by the check after the loop.
    if (c < '0' || c > '9' || slot > kClusterSlots) {
      return false;
    }
    slot = slot * 10 + (c - '0');
  }
  if (slot >= kClusterSlots) {
    return false;
  }
  addr.assign(rest.substr(sp + 1));
  return !addr.empty();
}

} // namespace

std::uint16_t KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // An empty tag such as "{}x" does not count, and the whole key is hashed. "{user1}.a" and
    // "{user1}.b" both hash "user1", so they share a slot.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  static const auto table = crcTable();
  std::uint16_t crc = 0;
  for (char ch : key) {
    auto b = static_cast<std::uint8_t>(ch);
    crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ b) & 0xff]);
  }
  // The CRC is at most 65535, so the remainder is a slot from 0 to 16383.
  return static_cast<std::uint16_t>(crc % kClusterSlots);
}

int CommandKeyIndex(const Argv &argv) {
  // A bare command such as "PING" has no argument to route by.
  if (argv.size() < 2) {
    return -1;
  }
  static const std::vector<std::string_view> keyless = {
      "ACL",     "AUTH",   "BGREWRITEAOF", "BGSAVE",   "CLIENT",    "CLUSTER",  "COMMAND",
      "CONFIG",  "DBSIZE", "DEBUG",        "ECHO",     "FLUSHALL",  "FLUSHDB",  "FUNCTION",
      "HELLO",   "INFO",   "KEYS",         "LASTSAVE", "LATENCY",   "LOLWUT",   "MODULE",
      "MONITOR", "PING",   "PUBLISH",      "PUBSUB",   "RANDOMKEY", "READONLY", "READWRITE",
      "ROLE",    "SAVE",   "SCAN",         "SCRIPT",   "SELECT",    "SLOWLOG",  "SWAPDB",
      "TIME",    "WAIT",   "SPUBLISH",     "SUBSCRIBE"};
  std::string name = AsciiUpper(argv[0]);
  if (std::find(keyless.begin(), keyless.end(), name) != keyless.end()) {
    return -1;
  }
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" ||
      name == "FCALL" || name == "FCALL_RO") {
    // EVAL script numkeys key...: the first key is at index 3, unless numkeys is "0".
    return argv.size() > 3 && argv[2] != "0" ? 3 : -1;
  }
  if (name == "OBJECT" || name == "MEMORY" || name == "XINFO" || name == "XGROUP") {
    // Subcommand first, key second, as in OBJECT ENCODING key.
    return argv.size() > 2 ? 2 : -1;
  }
  if (name == "XREAD" || name == "XREADGROUP") {
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      if (AsciiUpper(argv[i]) == "STREAMS") {
        // The first key follows the STREAMS word. Without that word the command is routed as
        // keyless.
        return static_cast<int>(i + 1);
      }
    }
    return -1;
  }
  return 1;
}

ClusterClient::ClusterClient(ClusterOptions opts)
    : opts_(std::move(opts)), slotOwner_(kClusterSlots) {}

ClusterClient::~ClusterClient() { (void)Close(); }

std::shared_ptr<Client> ClusterClient::nodeClient(const std::string &addr) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = nodes_.find(addr);
  if (it != nodes_.end()) {
    return it->second;
  }
  ClientOptions co;
  co.addr = addr;
  co.conn = opts_.conn;
  co.conn.db = 0;
  co.maxIdle = opts_.maxIdlePerNode;
  auto c = std::make_shared<Client>(std::move(co));
  // A client created after Close is closed at once, so calls through it fail instead of dialing.
  if (closed_) {
    (void)c->Close();
  }
  nodes_.emplace(addr, c);
  return c;
}

Status ClusterClient::Refresh(const ContextPtr &ctx) {
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      return Error(kErrClientClosed);
    }
    // Known masters are tried first, then any seed not already among them, so the table can still
    // be read after the seeds have left.
    candidates = masters_;
  }
  for (const auto &s : opts_.seeds) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
      candidates.push_back(s);
    }
  }
  Error last("redis: no cluster node address");
  for (const auto &addr : candidates) {
    auto hp = ParseHostPort(addr);
    if (!hp.ok()) {
      last = hp.error();
      continue;
    }
    auto r = nodeClient(addr)->Cmd(ctx, {"CLUSTER", "SLOTS"});
    if (!r.ok()) {
      last = r.error();
      if (ctx->Done()) {
        return last;
      }
      continue;
    }
    if (r->type != ReplyType::kArray) {
      last = Error("redis: CLUSTER SLOTS answered no list");
      continue;
    }
    // Slots in no answered range stay empty text. owner sends commands for them to the first
    // master.
    std::vector<std::string> owners(kClusterSlots);
    std::vector<std::string> masters;
    for (const auto &range : r->elements) {
      // Malformed ranges are skipped rather than failing the whole answer.
      if (range.type != ReplyType::kArray || range.elements.size() < 3 ||
          range.elements[2].type != ReplyType::kArray || range.elements[2].elements.size() < 2) {
        continue;
      }
      auto lo = ReplyInt(range.elements[0]);
      auto hi = ReplyInt(range.elements[1]);
      const auto &node = range.elements[2];
      auto port = ReplyInt(node.elements[1]);
      if (!lo || !hi || !port || *lo < 0 || *hi >= kClusterSlots || *lo > *hi || *port < 1 ||
          *port > 65535) {
        continue;
      }
      // A node that does not know its own address leaves the host empty (or
      // "?"): it is reached where we reached the node that answered.
      std::string host = node.elements[0].str;
      if (host.empty() || host == "?") {
        host = hp->host;
      }
      std::string owner = HostPort{host, static_cast<int>(*port)}.Text();
      // Each range writes its owner into every slot from lo to hi inclusive. For 0..5460, that is
      // 5461 entries.
      for (auto s = *lo; s <= *hi; ++s) {
        owners[static_cast<std::size_t>(s)] = owner;
      }
      if (std::find(masters.begin(), masters.end(), owner) == masters.end()) {
        masters.push_back(owner);
      }
    }
    if (masters.empty()) {
      last = Error("redis: CLUSTER SLOTS named no master");
      continue;
    }
    // Sorting fixes the order ForEachMaster walks in and which master masters_.front() names.
    std::sort(masters.begin(), masters.end());
    std::lock_guard<std::mutex> lk(mu_);
    // The whole table is replaced from one node's answer. The first node that names any master
    // ends the search.
    slotOwner_ = std::move(owners);
    masters_ = std::move(masters);
    stale_ = false;
    return OkStatus();
  }
  return last;
}

Status ClusterClient::ensureTable(const ContextPtr &ctx) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      return Error(kErrClientClosed);
    }
    if (!stale_) {
      return OkStatus();
    }
  }
  auto st = Refresh(ctx);
  if (!st.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    // An old table still routes; only without any does the failure count.
    if (!masters_.empty()) {
      return OkStatus();
    }
  }
  return st;
}

Result<std::string> ClusterClient::owner(const ContextPtr &ctx, int slot) {
  if (auto st = ensureTable(ctx); !st.ok()) {
    return st.error();
  }
  std::lock_guard<std::mutex> lk(mu_);
  // slot comes from KeySlot or a parsed redirect, so it is always within the table's size.
  const auto &o = slotOwner_[static_cast<std::size_t>(slot)];
  if (!o.empty()) {
    return o;
  }
  if (masters_.empty()) {
    return Error("redis: no cluster masters known");
  }
  // An unserved slot: any master answers with the redirect or CLUSTERDOWN.
  return masters_.front();
}

Result<std::string> ClusterClient::anyMaster(const ContextPtr &ctx) {
  if (auto st = ensureTable(ctx); !st.ok()) {
    return st.error();
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (masters_.empty()) {
    return Error("redis: no cluster masters known");
  }
  return masters_.front();
}

Result<Reply> ClusterClient::send(const ContextPtr &ctx, const Argv &argv, std::string addr) {
  bool asking = false;
  for (int redirects = 0;; ++redirects) {
    auto node = nodeClient(addr);
    Result<Reply> r = Error("");
    if (asking) {
      // ASKING holds for the next command on the same connection only.
      auto both = node->Pipeline(ctx, {{"ASKING"}, argv});
      r = both.ok() ? Result<Reply>(std::move((*both)[1])) : Result<Reply>(both.error());
    } else {
      r = node->Do(ctx, argv);
    }
    if (!r.ok()) {
      if (!ctx->Done()) {
        std::lock_guard<std::mutex> lk(mu_);
        // Only a failure the caller did not cause by cancelling marks the table for reading again.
        stale_ = true; // a node that fails may have left the cluster
      }
      return r;
    }
    if (redirects >= kMaxRedirects) {
      return r;
    }
    int slot = 0;
    std::string target;
    if (redirect(*r, "MOVED", slot, target)) {
      std::lock_guard<std::mutex> lk(mu_);
      // The one slot is corrected at once so routing works now. stale_ also asks for a full read,
      // since a MOVED usually means more slots moved.
      slotOwner_[static_cast<std::size_t>(slot)] = target;
      stale_ = true;
      addr = target;
      asking = false;
      continue;
    }
    if (redirect(*r, "ASK", slot, target)) {
      // ASK does not change the table: the slot still belongs to its owner until the migration
      // ends.
      addr = target;
      asking = true;
      continue;
    }
    if (r->IsError() && startsWith(r->str, "TRYAGAIN")) {
      // A multi-key command during a slot migration: the keys are moving.
      if (ctx->WaitFor(std::chrono::milliseconds(25 << redirects))) {
        return *ctx->Err();
      }
      // Retries at the same address without ASKING.
      asking = false;
      continue;
    }
    return r;
  }
}

Result<Reply> ClusterClient::Do(const ContextPtr &ctx, const Argv &argv) {
  int ki = CommandKeyIndex(argv);
  // Keyless commands go to the first known master.
  auto addr = ki < 0 ? anyMaster(ctx) : owner(ctx, KeySlot(argv[static_cast<std::size_t>(ki)]));
  if (!addr.ok()) {
    return addr.error();
  }
  return send(ctx, argv, std::move(addr).value());
}

Result<std::vector<Reply>> ClusterClient::Transaction(const ContextPtr &ctx,
                                                      const std::vector<Argv> &cmds) {
  if (cmds.empty()) {
    return std::vector<Reply>{};
  }
  int ki = CommandKeyIndex(cmds.front());
  auto first =
      ki < 0 ? anyMaster(ctx) : owner(ctx, KeySlot(cmds.front()[static_cast<std::size_t>(ki)]));
  if (!first.ok()) {
    return first.error();
  }
  std::string addr = std::move(first).value();
  const std::vector<Argv> all = WrapInMulti(cmds);
  for (int redirects = 0;; ++redirects) {
    auto r = nodeClient(addr)->Pipeline(ctx, all);
    if (!r.ok()) {
      std::lock_guard<std::mutex> lk(mu_);
      stale_ = true;
      return r.error();
    }
    // A queued command of a slot that moved is refused at MULTI time, which
    // aborts the transaction before anything ran: send it all again there.
    int slot = 0;
    std::string target;
    bool moved = false;
    // Only the queued commands' replies (between MULTI's and EXEC's) are checked. Once the
    // redirect limit is reached, the replies go to ExecReplies unchanged, and an ASK is never
    // followed here.
    for (std::size_t i = 1; i + 1 < r->size() && redirects < kMaxRedirects; ++i) {
      if (redirect((*r)[i], "MOVED", slot, target)) {
        std::lock_guard<std::mutex> lk(mu_);
        slotOwner_[static_cast<std::size_t>(slot)] = target;
        stale_ = true;
        moved = true;
        break;
      }
    }
    if (!moved) {
      return ExecReplies(std::move(r).value());
    }
    // The whole transaction is sent again to the new owner, with the table already corrected for
    // that slot.
    addr = target;
  }
}

Result<std::vector<Reply>> ClusterClient::Pipeline(const ContextPtr &ctx,
                                                   const std::vector<Argv> &cmds) {
  // One pipeline per node, each in the callers' order; the replies go back
  // to the places of their commands.
  std::map<std::string, std::vector<std::size_t>> byNode;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    int ki = CommandKeyIndex(cmds[i]);
    auto addr =
        ki < 0 ? anyMaster(ctx) : owner(ctx, KeySlot(cmds[i][static_cast<std::size_t>(ki)]));
    if (!addr.ok()) {
      // Any routing failure fails the whole pipeline before anything is sent.
      return addr.error();
    }
    byNode[*addr].push_back(i);
  }
  std::vector<Reply> out(cmds.size());
  for (const auto &[addr, idx] : byNode) {
    std::vector<Argv> part;
    part.reserve(idx.size());
    for (auto i : idx) {
      part.push_back(cmds[i]);
    }
    auto r = nodeClient(addr)->Pipeline(ctx, part);
    if (!r.ok()) {
      std::lock_guard<std::mutex> lk(mu_);
      stale_ = true;
      // A failing node ends the call, and replies already gathered from other nodes are dropped.
      return r.error();
    }
    for (std::size_t j = 0; j < idx.size(); ++j) {
      Reply &rep = (*r)[j];
      int slot = 0;
      std::string target;
      if (redirect(rep, "MOVED", slot, target) || redirect(rep, "ASK", slot, target) ||
          (rep.IsError() && startsWith(rep.str, "TRYAGAIN"))) {
        // Sent again alone, following the redirect like any command.
        auto again = send(ctx, cmds[idx[j]], addr);
        if (!again.ok()) {
          return again.error();
        }
        out[idx[j]] = std::move(again).value();
        continue;
      }
      out[idx[j]] = std::move(rep);
    }
  }
  return out;
}

Status
ClusterClient::ForEachMaster(const ContextPtr &ctx,
                             const std::function<Status(const std::shared_ptr<Client> &)> &fn) {
  if (auto st = ensureTable(ctx); !st.ok()) {
    return st;
  }
  std::vector<std::string> masters;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A copy, so fn runs without holding mu_ and may call back into this client.
    masters = masters_;
  }
  for (const auto &m : masters) {
    if (auto st = fn(nodeClient(m)); !st.ok()) {
      return st;
    }
  }
  return OkStatus();
}

Status ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<Client>, std::less<>> nodes;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      return OkStatus();
    }
    closed_ = true;
    // Node clients are closed outside the lock and stay in nodes_, so later calls through them
    // fail with their own closed error.
    nodes = nodes_;
  }
  for (auto &[addr, c] : nodes) {
    (void)c->Close();
  }
  return OkStatus();
}

} // namespace vex::redis
