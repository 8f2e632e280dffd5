// 1,000,000 keys listed through the sidecar binary the way the host's key
// browser lists them ("RedisScanKeys", pages of 1,000, each cursor handed
// back), beside redis-cli --scan --count 1000 writing the same keys to
// /dev/null, in the same run against the same server (scripts/services.sh).
// The keys live in a database of their own (9), filled by our client first.
//
// Debian 12's redis-cli (7.0) has no --count: its --scan asks for the
// server's default of 10 keys per SCAN. Where --count is missing, the run
// also times a loop of SCAN ... COUNT 1000 over our own RESP client in this
// process, which is what a page costs on the wire without the sidecar.
//
// The sidecar's timed part includes decoding each answer in this host, since
// the host must read the cursor before it can ask for the next page.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
std::int64_t rawScan(vex::redis::Client &c, double &seconds) {
  auto ctx = vex::Context::Background();
  std::int64_t keys = 0;
  std::string cursor = "0";
  auto t0 = Clock::now();
  do {
    auto r = c.Cmd(ctx, {"SCAN", cursor, "MATCH", "*", "COUNT", "1000"});
    if (!r.ok() || r->elements.size() != 2) {
      return -1;
    }
    cursor = r->elements[0].str;
    keys += static_cast<std::int64_t>(r->elements[1].elements.size());
  } while (cursor != "0");
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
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

// Time this host spends decoding the answers of the current road.
double decodeSeconds = 0;

struct Road {
  double seconds = 0;
  long peakKb = -1;
  std::int64_t keys = 0;
  int pages = 0;
};

Road Sidecar(const std::string &port, const std::string &password) {
  Road r;
  auto started = vex::host::HostClient::Start(VEX_SIDECAR_BIN);
  if (!started.ok() || !(*started)->Handshake().ok()) {
    std::fprintf(stderr, "cannot start the sidecar\n");
    return r;
  }
  auto &c = **started;
  auto call = [&](const std::string &action, const std::string &id,
                  const json &data) -> std::optional<json> {
    if (!c.Send({{"action", action}, {"uuid", "bench"}, {"requestId", id}, {"data", data}}).ok()) {
      return std::nullopt;
    }
    auto line = c.ReadLine(kTimeout);
    if (!line.ok()) {
      return std::nullopt;
    }
    auto d0 = Clock::now();
    auto a = vex::host::DecodeAnswerLine(*line);
    decodeSeconds += std::chrono::duration<double>(Clock::now() - d0).count();
    if (!a.ok() || (*a)["success"] != true) {
      std::fprintf(stderr, "%s failed: %s\n", action.c_str(), a.ok() ? a->dump().c_str() : "");
      return std::nullopt;
    }
    return *a;
  };
  if (!call("Connect", "c",
            {{"type", "redis"},
             {"host", "127.0.0.1"},
             {"port", std::stoll(port)},
             {"db", std::to_string(kDB)},
             {"pass", vex::Base64Encode(password)}})) {
    return r;
  }
  std::string cursor;
  auto t0 = Clock::now();
  while (true) {
    auto a = call("RedisScanKeys", "s" + std::to_string(r.pages),
                  {{"db", kDB}, {"cursor", cursor}, {"match", ""}, {"count", 1000}});
    if (!a) {
      return Road{};
    }
    ++r.pages;
    const json &d = (*a)["data"];
    r.keys += static_cast<std::int64_t>(d["keys"].size());
    if (d["complete"] == true) {
      break;
    }
    cursor = d["nextCursor"];
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peakKb = vex::bench::processPeakKb(c.pid());
  (void)c.Send({{"action", "Quit"}, {"uuid", ""}, {"requestId", "q"}});
  return r;
}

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
  if (!Fill(filler)) {
    std::fprintf(stderr, "cannot fill database %lld\n", static_cast<long long>(kDB));
    return 1;
  }
  ::setenv("REDISCLI_AUTH", password, 1);
  const bool withCount = cliHasCount();
  std::vector<std::string> args = {"redis-cli", "-h", "127.0.0.1",         "-p",
                                   port,        "-n", std::to_string(kDB), "--scan"};
  if (withCount) {
    args.insert(args.end(), {"--count", "1000"});
  }
  double raw = 1e9;
  double tool = 1e9;
  double sidecar = 1e9;
  long sidecarPeak = 0;
  for (int round = 0; round < 3; ++round) {
    auto t = vex::bench::timeToolToDevNull("redis-cli", args);
    if (!t) {
      std::fprintf(stderr, "redis-cli failed\n");
      return 1;
    }
    tool = std::min(tool, *t);
    Road r = Sidecar(port, password);
    if (r.keys != kKeys) {
      std::fprintf(stderr, "the sidecar listed %lld keys, not %lld\n",
                   static_cast<long long>(r.keys), static_cast<long long>(kKeys));
      return 1;
    }
    sidecar = std::min(sidecar, r.seconds);
    double rawSeconds = 0;
    if (!withCount) {
      if (rawScan(filler, rawSeconds) != kKeys) {
        std::fprintf(stderr, "the raw SCAN loop did not see every key\n");
        return 1;
      }
      raw = std::min(raw, rawSeconds);
    }
    sidecarPeak = std::max(sidecarPeak, r.peakKb);
    std::printf("round %d: redis-cli %.3f s, sidecar %.3f s in %d pages (of which this host's "
                "decoding %.3f s), raw SCAN loop %.3f s\n",
                round + 1, *t, r.seconds, r.pages, decodeSeconds, rawSeconds);
    decodeSeconds = 0;
  }
  std::printf("keys: %lld\n", static_cast<long long>(kKeys));
  std::printf("redis-cli --scan%s: best %.3f s, peak RSS %ld MiB\n",
              withCount ? " --count 1000" : " (no --count: 10 keys per SCAN)", tool,
              vex::bench::childrenPeakKb() / 1024);
  if (!withCount) {
    std::printf("raw SCAN COUNT 1000 loop, our client in process: best %.3f s\n", raw);
    std::printf("ratio sidecar / raw SCAN loop: %.2fx\n", sidecar / raw);
  }
  std::printf("sidecar RedisScanKeys pages of 1000: best %.3f s, peak RSS %ld MiB\n", sidecar,
              sidecarPeak / 1024);
  std::printf("ratio sidecar / redis-cli: %.2fx\n", sidecar / tool);
  (void)filler.Cmd(vex::Context::Background(), {"FLUSHDB"});
  return 0;
}
