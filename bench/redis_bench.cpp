// Redis browsing through the sidecar binary the way the host's key browser
// does it, beside a plain client loop of the same commands over a connection
// of our own RESP client in this process, in alternating rounds against the
// same server (scripts/services.sh):
//   - scan: 1,000,000 keys listed with "RedisScanKeys" in pages of 1,000,
//     each cursor handed back, against a loop of SCAN ... COUNT 1000;
//   - hash: a hash of 1,000,000 fields read with "RedisGetValue" in pages of
//     1,000, against a loop of HSCAN ... COUNT 1000;
//   - meta: "RedisKeyMeta" for 100 keys, 1,000 calls, against the same TYPE,
//     TTL and MEMORY USAGE commands pipelined by the client, 100 keys a call.
// redis-cli --scan writing the keys to /dev/null is timed too, for scale
// (Debian 12's 7.0 has no --count: it asks for 10 keys per SCAN).
//
// The sidecar's timed part includes decoding each answer in this host, since
// the host must read the cursor before it can ask for the next page. The
// keys live in database 9, the hash in 10. VEX_BENCH_BEFORE=<another sidecar
// binary> runs that build too, in the same rounds. Each figure line carries
// the load average of the machine when its rounds ended.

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
#include "bench_support.h"
#include "tools/host_client.h"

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

// Time this host spends decoding the answers of the current road.
double decodeSeconds = 0;

// One sidecar process connected to the server, its calls answered in turn.
class Sidecar {
public:
  static std::unique_ptr<Sidecar> Start(const std::string &binary, const std::string &port,
                                        const std::string &password) {
    auto started = vex::host::HostClient::Start(binary);
    if (!started.ok() || !(*started)->Handshake().ok()) {
      std::fprintf(stderr, "cannot start the sidecar %s\n", binary.c_str());
      return nullptr;
    }
    auto s = std::unique_ptr<Sidecar>(new Sidecar(std::move(*started)));
    if (!s->Call("Connect", "c",
                 {{"type", "redis"},
                  {"host", "127.0.0.1"},
                  {"port", std::stoll(port)},
                  {"db", std::to_string(kDB)},
                  {"pass", vex::Base64Encode(password)}})) {
      return nullptr;
    }
    return s;
  }

  ~Sidecar() { (void)c_->Send({{"action", "Quit"}, {"uuid", ""}, {"requestId", "q"}}); }

  std::optional<json> Call(const std::string &action, const std::string &id, const json &data) {
    if (!c_->Send({{"action", action}, {"uuid", "bench"}, {"requestId", id}, {"data", data}})
             .ok()) {
      return std::nullopt;
    }
    auto line = c_->ReadLine(kTimeout);
    if (!line.ok()) {
      return std::nullopt;
    }
    auto d0 = Clock::now();
    auto a = vex::host::DecodeAnswerLine(*line);
    decodeSeconds += Since(d0);
    if (!a.ok() || (*a)["success"] != true) {
      std::fprintf(stderr, "%s failed: %s\n", action.c_str(), a.ok() ? a->dump().c_str() : "");
      return std::nullopt;
    }
    return std::move(*a);
  }

  // Every key of the database, page by page; the keys seen, or -1.
  std::int64_t Scan() {
    std::string cursor;
    std::int64_t keys = 0;
    for (int page = 0;; ++page) {
      auto a = Call("RedisScanKeys", RequestId('s', page),
                    {{"db", kDB}, {"cursor", cursor}, {"match", ""}, {"count", 1000}});
      if (!a) {
        return -1;
      }
      const json &d = (*a)["data"];
      keys += static_cast<std::int64_t>(d["keys"].size());
      if (d["complete"] == true) {
        return keys;
      }
      cursor = d["nextCursor"];
    }
  }

  std::int64_t Hash() {
    std::uint64_t cursor = 0;
    std::int64_t fields = 0;
    const std::string key = vex::Base64Encode(std::string("bench:hash"));
    for (int page = 0;; ++page) {
      auto a = Call("RedisGetValue", RequestId('h', page),
                    {{"db", kHashDB},
                     {"keyRaw", key},
                     {"limit", 1000},
                     {"cursor", cursor},
                     {"silent", true}});
      if (!a) {
        return -1;
      }
      const json &d = (*a)["data"];
      fields += static_cast<std::int64_t>(d["hash"].size());
      if (d["hasMore"] != true) {
        return fields;
      }
      cursor = d["nextCursor"];
    }
  }

  bool Meta() {
    json keys = json::array();
    for (const auto &k : MetaKeys()) {
      keys.push_back(vex::Base64Encode(k));
    }
    const json data = {{"db", kDB}, {"keys", keys}};
    for (int i = 0; i < kMetaCalls; ++i) {
      auto a = Call("RedisKeyMeta", RequestId('m', i), data);
      if (!a || (*a)["data"].size() != static_cast<std::size_t>(kMetaKeys)) {
        return false;
      }
    }
    return true;
  }

  long PeakKb() const { return vex::bench::processPeakKb(c_->pid()); }

private:
  explicit Sidecar(std::unique_ptr<vex::host::HostClient> c) : c_(std::move(c)) {}
  std::unique_ptr<vex::host::HostClient> c_;
};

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
  Best raw[kWorks];
  std::vector<std::array<Best, kWorks>> side(sides.size());
  // The same without the time this host spent decoding the answers.
  std::vector<std::array<Best, kWorks>> own(sides.size());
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
        own[s][w].Keep(took - decodeSeconds);
        decodeSeconds = 0;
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
    }
    std::printf("round %d done (%s)\n", round + 1, vex::bench::loadAverageText().c_str());
  }
  std::printf("best of %d alternating rounds; ratios against the client loop (%s)\n", kRounds,
              vex::bench::loadAverageText().c_str());
  std::printf("(\"less decoding\": without the time this host spent decoding the answers)\n");
  std::printf("%-38s %-9s %9s %8s %16s %8s\n", "work", "side", "wall s", "ratio", "less decoding s",
              "ratio");
  for (int w = 0; w < kWorks; ++w) {
    std::printf("%-38s %-9s %9.3f %8s\n", names[w], "client", raw[w].seconds, "1.00x");
    for (std::size_t s = 0; s < sides.size(); ++s) {
      std::printf("%-38s %-9s %9.3f %7.2fx %16.3f %7.2fx\n", names[w], sides[s].first.c_str(),
                  side[s][w].seconds, side[s][w].seconds / raw[w].seconds, own[s][w].seconds,
                  own[s][w].seconds / raw[w].seconds);
    }
  }
  std::printf("redis-cli --scan%s: best %.3f s; sidecar peak RSS %ld MiB\n",
              withCount ? " --count 1000" : " (no --count: 10 keys per SCAN)", tool.seconds,
              peak / 1024);
  (void)filler.Cmd(vex::Context::Background(), {"FLUSHDB"});
  (void)hashes.Cmd(vex::Context::Background(), {"FLUSHDB"});
  return 0;
}
