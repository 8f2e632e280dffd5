// Redis browsing through the sidecar binary the way the host's key browser
// does it, beside plain client loops of the same commands against the same
// server (scripts/services.sh), in alternating rounds:
//   - scan: 1,000,000 keys listed with "RedisScanKeys" in pages of 1,000,
//     each cursor handed back, against a loop of SCAN ... COUNT 1000;
//   - hash: a hash of 1,000,000 fields read with "RedisGetValue" in pages of
//     1,000, against a loop of HSCAN ... COUNT 1000;
//   - meta: "RedisKeyMeta" for 100 keys, 1,000 calls, against the same TYPE,
//     TTL and MEMORY USAGE commands pipelined by the client, 100 keys a call.
// The plain clients are a loop over a connection of our own RESP client in
// this process and the same loop in redis-py (Debian's python3-redis), timed
// inside its own process; the ratios are against each. The sidecar is driven
// by a lean host (bench/lean_host.h), which reads each answer's cursor from
// its CBOR in place. redis-cli --scan writing the keys to /dev/null is timed
// too, for scale (Debian 12's 7.0 has no --count: it asks for 10 keys per
// SCAN).
//
// The keys live in database 9, the hash in 10. VEX_BENCH_BEFORE=<another
// sidecar binary> runs that build too, in the same rounds. Each figure line
// carries the load average of the machine when its rounds ended.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/platform/redis/redis_client.h"
#include "bench/bench_support.h"
#include "bench/lean_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr std::int64_t kKeys = 1000000;
constexpr std::int64_t kDB = 9;
constexpr std::chrono::seconds kTimeout(120);

bool cliHasCount() {
  FILE *p = ::popen("redis-cli --help 2>&1", "r");
  if (p == nullptr) {
    return false;
  }
  std::string help;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    help.append(buf, n);
  }
  ::pclose(p);
  return help.find("--count") != std::string::npos;
}

// SCAN 0.. COUNT 1000 to the end on one client; the keys seen, or -1.
std::int64_t rawScan(vex::redis::Client &c) {
  auto ctx = vex::Context::Background();
  std::int64_t keys = 0;
  std::string cursor = "0";
  do {
    auto r = c.Cmd(ctx, {"SCAN", cursor, "MATCH", "*", "COUNT", "1000"});
    if (!r.ok() || r->elements.size() != 2) {
      return -1;
    }
    cursor = r->elements[0].str;
    keys += static_cast<std::int64_t>(r->elements[1].elements.size());
  } while (cursor != "0");
  return keys;
}

bool Fill(vex::redis::Client &c) {
  auto ctx = vex::Context::Background();
  if (!c.Cmd(ctx, {"FLUSHDB"}).ok()) {
    return false;
  }
  std::vector<vex::redis::Argv> batch;
  for (std::int64_t i = 0; i < kKeys; ++i) {
    batch.push_back({"SET", "bench:key:" + std::to_string(i), "v"});
    if (batch.size() == 10000 || i + 1 == kKeys) {
      if (!c.Pipeline(ctx, batch).ok()) {
        return false;
      }
      batch.clear();
    }
  }
  auto n = c.Cmd(ctx, {"DBSIZE"});
  return n.ok() && n->integer == kKeys;
}

constexpr std::int64_t kHashDB = 10;
constexpr std::int64_t kFields = 1000000;
constexpr int kMetaKeys = 100;
constexpr int kMetaCalls = 1000;
constexpr int kRounds = 3;

bool FillHash(vex::redis::Client &c) {
  auto ctx = vex::Context::Background();
  if (!c.Cmd(ctx, {"FLUSHDB"}).ok()) {
    return false;
  }
  vex::redis::Argv cmd = {"HSET", "bench:hash"};
  std::vector<vex::redis::Argv> batch;
  for (std::int64_t i = 0; i < kFields; ++i) {
    cmd.push_back("field:" + std::to_string(i));
    cmd.push_back("value " + std::to_string(i));
    if (cmd.size() == 2 + 2 * 1000) {
      batch.push_back(std::move(cmd));
      cmd = {"HSET", "bench:hash"};
    }
    if (batch.size() == 50 || i + 1 == kFields) {
      if (cmd.size() > 2) {
        batch.push_back(std::move(cmd));
        cmd = {"HSET", "bench:hash"};
      }
      if (!c.Pipeline(ctx, batch).ok()) {
        return false;
      }
      batch.clear();
    }
  }
  auto n = c.Cmd(ctx, {"HLEN", "bench:hash"});
  return n.ok() && n->integer == kFields;
}

// HSCAN key 0.. COUNT 1000 to the end; the fields seen, or -1.
std::int64_t rawHashScan(vex::redis::Client &c) {
  auto ctx = vex::Context::Background();
  std::int64_t fields = 0;
  std::string cursor = "0";
  do {
    auto r = c.Cmd(ctx, {"HSCAN", "bench:hash", cursor, "MATCH", "*", "COUNT", "1000"});
    if (!r.ok() || r->elements.size() != 2) {
      return -1;
    }
    cursor = r->elements[0].str;
    fields += static_cast<std::int64_t>(r->elements[1].elements.size() / 2);
  } while (cursor != "0");
  return fields;
}

std::vector<std::string> MetaKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kMetaKeys; ++i) {
    keys.push_back("bench:key:" + std::to_string(i * 997));
  }
  return keys;
}

// The sidecar's three commands for each key, pipelined, kMetaCalls times;
// false on any failure.
bool rawMeta(vex::redis::Client &c) {
  auto ctx = vex::Context::Background();
  std::vector<vex::redis::Argv> cmds;
  for (const auto &k : MetaKeys()) {
    cmds.push_back({"TYPE", k});
    cmds.push_back({"TTL", k});
    cmds.push_back({"MEMORY", "USAGE", k});
  }
  for (int i = 0; i < kMetaCalls; ++i) {
    auto r = c.Pipeline(ctx, cmds);
    if (!r.ok() || r->size() != cmds.size()) {
      return false;
    }
  }
  return true;
}

// Built by hand: "s" + std::to_string(n) trips a false -Wrestrict of GCC 12.
std::string RequestId(char kind, int n) {
  std::string id(1, kind);
  id += std::to_string(n);
  return id;
}

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One sidecar process connected to the server, its calls answered in turn.
class Sidecar {
public:
  static std::unique_ptr<Sidecar> Start(const std::string &binary, const std::string &port,
                                        const std::string &password) {
    auto started = vex::bench::LeanHost::Start({binary});
    if (!started || !started->Handshake()) {
      std::fprintf(stderr, "cannot start the sidecar %s\n", binary.c_str());
      return nullptr;
    }
    auto s = std::unique_ptr<Sidecar>(new Sidecar(std::move(*started)));
    const json connect = {{"type", "redis"},
                          {"host", "127.0.0.1"},
                          {"port", std::stoll(port)},
                          {"db", std::to_string(kDB)},
                          {"pass", vex::Base64Encode(password)}};
    if (!s->Call("Connect", "c", connect.dump()).valid()) {
      return nullptr;
    }
    return s;
  }

  // The answer's data, or an invalid view after printing the failure.
  vex::bench::CborView Call(const std::string &action, const std::string &id,
                            const std::string &data) {
    if (!h_.Send(h_.RequestLine(action, id, data))) {
      return {};
    }
    auto line = h_.NextLine(kTimeout);
    if (!line || !a_.Decode(*line) || !a_.success()) {
      std::fprintf(stderr, "%s failed: %s\n", action.c_str(), h_.ErrorText().c_str());
      return {};
    }
    auto d = a_.root()["data"];
    return d.valid() ? d : a_.root();
  }

  // Every key of the database, page by page; the keys seen, or -1.
  std::int64_t Scan() {
    std::string cursor;
    std::int64_t keys = 0;
    for (int page = 0;; ++page) {
      const json data = {{"db", kDB}, {"cursor", cursor}, {"match", ""}, {"count", 1000}};
      auto d = Call("RedisScanKeys", RequestId('s', page), data.dump());
      if (!d.valid()) {
        return -1;
      }
      keys += d["keys"].size();
      if (d["complete"].boolean().value_or(false)) {
        return keys;
      }
      cursor = std::string(d["nextCursor"].text().value_or(""));
    }
  }

  std::int64_t Hash() {
    std::uint64_t cursor = 0;
    std::int64_t fields = 0;
    const std::string key = vex::Base64Encode(std::string("bench:hash"));
    for (int page = 0;; ++page) {
      const json data = {
          {"db", kHashDB}, {"keyRaw", key}, {"limit", 1000}, {"cursor", cursor}, {"silent", true}};
      auto d = Call("RedisGetValue", RequestId('h', page), data.dump());
      if (!d.valid()) {
        return -1;
      }
      fields += d["hash"].size();
      if (!d["hasMore"].boolean().value_or(false)) {
        return fields;
      }
      cursor = d["nextCursor"].uint().value_or(0);
    }
  }

  bool Meta() {
    json keys = json::array();
    for (const auto &k : MetaKeys()) {
      keys.push_back(vex::Base64Encode(k));
    }
    const std::string data = json{{"db", kDB}, {"keys", keys}}.dump();
    for (int i = 0; i < kMetaCalls; ++i) {
      auto d = Call("RedisKeyMeta", RequestId('m', i), data);
      if (d.size() != kMetaKeys) {
        return false;
      }
    }
    return true;
  }

  long PeakKb() const { return vex::bench::processPeakKb(h_.pid()); }

private:
  explicit Sidecar(vex::bench::LeanHost h) : h_(std::move(h)) {}
  vex::bench::LeanHost h_;
  vex::bench::AnswerView a_;
};

// The same loops in redis-py, each timed inside its own process.
constexpr const char *kPyLoop = R"(
import os, sys, time, redis
port, db, hashdb, work = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
pw = os.environ["REDISCLI_AUTH"]
r = redis.Redis(host="127.0.0.1", port=port, db=hashdb if work == "hash" else db, password=pw)
r.ping()
keys = ["bench:key:%d" % (i * 997) for i in range(int(sys.argv[5]))]
n = 0
t = time.perf_counter()
if work == "scan":
    cursor = 0
    while True:
        cursor, got = r.scan(cursor, match="*", count=1000)
        n += len(got)
        if cursor == 0:
            break
elif work == "hash":
    cursor = 0
    while True:
        cursor, got = r.hscan("bench:hash", cursor, match="*", count=1000)
        n += len(got)
        if cursor == 0:
            break
else:
    for _ in range(int(sys.argv[6])):
        p = r.pipeline(transaction=False)
        for k in keys:
            p.type(k)
            p.ttl(k)
            p.memory_usage(k)
        n = len(p.execute())
print("%.6f %d" % (time.perf_counter() - t, n))
)";

// Seconds of one redis-py loop and what it saw, or nothing when it failed.
std::optional<std::pair<double, std::int64_t>> pyLoop(const std::string &port, const char *work) {
  const std::string cmd = "/usr/bin/python3 -c '" + std::string(kPyLoop) + "' " + port + " " +
                          std::to_string(kDB) + " " + std::to_string(kHashDB) + " " + work + " " +
                          std::to_string(kMetaKeys) + " " + std::to_string(kMetaCalls);
  FILE *p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return std::nullopt;
  }
  double secs = 0;
  long long seen = 0;
  const int got = std::fscanf(p, "%lf %lld", &secs, &seen);
  if (::pclose(p) != 0 || got != 2) {
    return std::nullopt;
  }
  return std::make_pair(secs, static_cast<std::int64_t>(seen));
}

bool pyAvailable() { return std::system("/usr/bin/python3 -c 'import redis' 2>/dev/null") == 0; }

struct Best {
  double seconds = 1e9;
  void Keep(double s) { seconds = std::min(seconds, s); }
};

} // namespace

int main() {
  const char *port = std::getenv("VEX_REDIS_PORT");
  const char *password = std::getenv("VEX_REDIS_PASSWORD");
  if (port == nullptr || password == nullptr) {
    std::fprintf(stderr,
                 "VEX_REDIS_PORT and VEX_REDIS_PASSWORD are needed (scripts/services.sh)\n");
    return 1;
  }
  vex::redis::ClientOptions o;
  o.addr = std::string("127.0.0.1:") + port;
  o.conn.pass = vex::SecretBytes(std::string_view(password));
  o.conn.db = kDB;
  vex::redis::Client filler(o);
  vex::redis::ClientOptions ho = o;
  ho.conn.db = kHashDB;
  vex::redis::Client hashes(ho);
  if (!Fill(filler) || !FillHash(hashes)) {
    std::fprintf(stderr, "cannot fill databases %lld and %lld\n", static_cast<long long>(kDB),
                 static_cast<long long>(kHashDB));
    return 1;
  }
  ::setenv("REDISCLI_AUTH", password, 1);
  const bool withCount = cliHasCount();
  std::vector<std::string> args = {"redis-cli", "-h", "127.0.0.1",         "-p",
                                   port,        "-n", std::to_string(kDB), "--scan"};
  if (withCount) {
    args.insert(args.end(), {"--count", "1000"});
  }
  const char *beforeEnv = std::getenv("VEX_BENCH_BEFORE");
  std::vector<std::pair<std::string, std::string>> sides = {{"sidecar", VEX_SIDECAR_BIN}};
  if (beforeEnv != nullptr && *beforeEnv != '\0') {
    sides.emplace_back("before", beforeEnv);
  }
  enum Work { kScan, kHash, kMeta, kWorks };
  const char *names[kWorks] = {"scan 1M keys, pages of 1000", "hash of 1M fields, pages of 1000",
                               "key metadata, 100 keys x 1000 calls"};
  const char *pyWorks[kWorks] = {"scan", "hash", "meta"};
  const std::int64_t pySeen[kWorks] = {kKeys, kFields, 3 * kMetaKeys};
  const bool withPy = pyAvailable();
  if (!withPy) {
    std::fprintf(stderr, "redis-py is missing (python3-redis, scripts/install-deps.sh)\n");
    return 1;
  }
  Best raw[kWorks], py[kWorks];
  std::vector<std::array<Best, kWorks>> side(sides.size());
  Best tool;
  long peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t = vex::bench::timeToolToDevNull("redis-cli", args);
    if (!t) {
      std::fprintf(stderr, "redis-cli failed\n");
      return 1;
    }
    tool.Keep(*t);
    for (int w = 0; w < kWorks; ++w) {
      for (std::size_t s = 0; s < sides.size(); ++s) {
        auto sc = Sidecar::Start(sides[s].second, port, password);
        if (!sc) {
          return 1;
        }
        const auto t0 = Clock::now();
        const bool ok = w == kScan   ? sc->Scan() == kKeys
                        : w == kHash ? sc->Hash() == kFields
                                     : sc->Meta();
        const double took = Since(t0);
        if (!ok) {
          std::fprintf(stderr, "%s: %s did not see everything\n", names[w], sides[s].first.c_str());
          return 1;
        }
        side[s][w].Keep(took);
        peak = std::max(peak, sc->PeakKb());
      }
      const auto t0 = Clock::now();
      const bool ok = w == kScan   ? rawScan(filler) == kKeys
                      : w == kHash ? rawHashScan(hashes) == kFields
                                   : rawMeta(filler);
      if (!ok) {
        std::fprintf(stderr, "%s: the client loop failed\n", names[w]);
        return 1;
      }
      raw[w].Keep(Since(t0));
      auto p = pyLoop(port, pyWorks[w]);
      if (!p || p->second != pySeen[w]) {
        std::fprintf(stderr, "%s: the redis-py loop failed\n", names[w]);
        return 1;
      }
      py[w].Keep(p->first);
    }
    std::printf("round %d done (%s)\n", round + 1, vex::bench::loadAverageText().c_str());
  }
  std::printf("best of %d alternating rounds; ratios of wall time against each plain client "
              "loop, target <= 1.2 (%s)\n",
              kRounds, vex::bench::loadAverageText().c_str());
  std::printf("%-38s %-9s %9s %14s %14s\n", "work", "side", "wall s", "x our loop", "x redis-py");
  for (int w = 0; w < kWorks; ++w) {
    std::printf("%-38s %-9s %9.3f\n", names[w], "our loop", raw[w].seconds);
    std::printf("%-38s %-9s %9.3f\n", names[w], "redis-py", py[w].seconds);
    for (std::size_t s = 0; s < sides.size(); ++s) {
      std::printf("%-38s %-9s %9.3f %13.2fx %13.2fx\n", names[w], sides[s].first.c_str(),
                  side[s][w].seconds, side[s][w].seconds / raw[w].seconds,
                  side[s][w].seconds / py[w].seconds);
    }
  }
  std::printf("redis-cli --scan%s: best %.3f s; sidecar peak RSS %ld MiB\n",
              withCount ? " --count 1000" : " (no --count: 10 keys per SCAN)", tool.seconds,
              peak / 1024);
  (void)filler.Cmd(vex::Context::Background(), {"FLUSHDB"});
  (void)hashes.Cmd(vex::Context::Background(), {"FLUSHDB"});
  return 0;
}
