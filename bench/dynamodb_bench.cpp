// 100,000 DynamoDB items read in pages of 1,000 through the sidecar binary
// (the way the host pages a PartiQL SELECT), beside the AWS SDK for
// JavaScript reading the same items with ExecuteStatement and NextToken,
// both from the same loopback TLS fake (tests/aws/fake_server.cpp) in the
// same run. Each side runs in a child of its own, so the peak memory belongs
// to that side alone: read from /proc for the sidecar before it quits, from
// wait4 for node. Needs `npm ci` in tests/aws first.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "bench/bench_support.h"
#include "tools/host_client.h"

// Starts the fake server once, reads its first output line as JSON with the endpoint, CA and
// credentials, then makes three rounds of a sidecar read and an SDK read, keeping the fastest of
// each, and prints times, peaks and the ratio. The sidecar side sends paged Query requests and
// counts items after its clock stops; the SDK side runs a node script and takes its item count
// from standard output. The fake's stdin pipe stays open all run; main closes it and waits for the
// fake at the end, on failure too.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// Passed to the fake on its command line; kItems is also the count each side must reach, kPage the
// offset stride.
constexpr std::int64_t kItems = 100000;
constexpr std::int64_t kPage = 1000;
// Limit for each answer read from the sidecar.
constexpr std::chrono::seconds kTimeout(120);
constexpr char kSelect[] = "SELECT * FROM \"Music\"";

// in is the write end of the fake's stdin; info is discarded (not an object) when the first line
// isn't JSON.
struct Fake {
  pid_t pid = -1;
  int in = -1;
  json info;
};

// pid stays -1 on pipe or spawn failure. Reading one byte at a time up to the newline takes only
// the first line before the pipe is closed.
Fake StartFake() {
  Fake f;
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
    return f;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&fa, toChild[1]);
  posix_spawn_file_actions_addclose(&fa, fromChild[0]);
  std::string bin = VEX_AWS_FAKE_BIN, mode = "serve", items = std::to_string(kItems),
              page = std::to_string(kPage);
  char *argv[] = {bin.data(), mode.data(), items.data(), page.data(), nullptr};
  const int rc = posix_spawn(&f.pid, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  if (rc != 0) {
    f.pid = -1;
    return f;
  }
  f.in = toChild[1];
  std::string line;
  char c;
  while (read(fromChild[0], &c, 1) == 1 && c != '\n') {
    line += c;
  }
  close(fromChild[0]);
  f.info = json::parse(line, nullptr, false);
  return f;
}

// peakKb of -1 means not measured; a side fails unless items equals kItems.
struct Road {
  double seconds = 0;
  long peakKb = -1;
  std::int64_t items = 0;
};

// The variables go into this process's environment before the sidecar starts; node, spawned later
// with environ, gets them too.
Road Sidecar(const json &info) {
  Road r;
  setenv("AWS_ENDPOINT_URL", info["url"].get<std::string>().c_str(), 1);
  setenv("AWS_CA_BUNDLE", info["ca"].get<std::string>().c_str(), 1);
  auto started = vex::host::HostClient::Start(VEX_SIDECAR_BIN);
  if (!started.ok() || !(*started)->Handshake().ok()) {
    std::fprintf(stderr, "cannot start the sidecar\n");
    return r;
  }
  auto &c = **started;
  const json params = {
      {"type", "dynamodb"},
      {"cloud", {{"accessKeyId", info["accessKeyId"]}, {"region", "eu-west-1"}}},
      {"cloudSecret", vex::Base64Encode(info["secret"].get<std::string>())},
      {"driverOptions", {{"table", "Music"}}}};
  if (!c.Send({{"action", "Connect"}, {"uuid", "bench"}, {"requestId", "c"}, {"data", params}})
           .ok()) {
    return r;
  }
  auto connected = c.ReadAnswer(kTimeout);
  if (!connected.ok() || (*connected)["success"] != true) {
    std::fprintf(stderr, "cannot connect: %s\n", connected.ok() ? connected->dump().c_str() : "");
    return r;
  }
  std::vector<std::string> lines;
  const auto t0 = Clock::now();
  bool hasNext = true;
  // Offset grows by kPage per request; the loop ends when the first line's stats lack hasNext or
  // set it false.
  for (std::int64_t offset = 0; hasNext; offset += kPage) {
    const std::string id = "p" + std::to_string(offset);
    if (!c.Send({{"action", "Query"},
                 {"uuid", "bench"},
                 {"requestId", id},
                 {"data", {{"sql", kSelect}, {"virtualPageSize", kPage}, {"virtualOffset", offset}}}})
             .ok()) {
      return r;
    }
    // The first line carries totalChunks; the other total-1 lines are kept raw and decoded only
    // after the clock stops.
    auto first = c.ReadLine(kTimeout);
    if (!first.ok()) {
      return r;
    }
    auto meta = vex::host::DecodeAnswerLine(*first);
    if (!meta.ok() || !meta->contains("totalChunks")) {
      std::fprintf(stderr, "query failed: %s\n", meta.ok() ? meta->dump().c_str() : "");
      return r;
    }
    hasNext = (*meta)["data"]["stats"].value("hasNext", false);
    const auto total = (*meta)["totalChunks"].get<std::size_t>();
    for (std::size_t i = 1; i < total; ++i) {
      auto l = c.ReadLine(kTimeout);
      if (!l.ok()) {
        return r;
      }
      lines.push_back(std::move(*l));
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Peak is read while the sidecar still runs, before Quit.
  r.peakKb = vex::bench::processPeakKb(c.pid());
  // Lines without data.results add nothing to the count.
  for (const auto &l : lines) {
    auto a = vex::host::DecodeAnswerLine(l);
    if (a.ok() && a->contains("data") && (*a)["data"].contains("results")) {
      r.items += static_cast<std::int64_t>((*a)["data"]["results"].size());
    }
  }
  (void)c.Send({{"action", "Quit"}, {"uuid", "bench"}, {"requestId", "q"}});
  (void)c.Wait(kTimeout);
  return r;
}

// t0 precedes the spawn, so node's start-up is timed. The peak is wait4's ru_maxrss of the child;
// items come from the script's output only on exit 0.
Road Sdk(const json &info) {
  Road r;
  const std::string script = std::string(VEX_SOURCE_DIR) + "/tests/aws/bench_read.mjs";
  int out[2];
  if (pipe(out) != 0) {
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {"node",
                                   script,
                                   info["url"].get<std::string>(),
                                   info["ca"].get<std::string>(),
                                   info["accessKeyId"].get<std::string>(),
                                   info["secret"].get<std::string>()};
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  // posix_spawnp looks up node on PATH.
  const int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return r;
  }
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peakKb = ru.ru_maxrss;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.items = std::atoll(text.c_str());
  }
  return r;
}

} // namespace

int main() {
  Fake fake = StartFake();
  if (fake.pid < 0 || !fake.info.is_object()) {
    std::fprintf(stderr, "cannot start the fake\n");
    return 1;
  }
  // Zero seconds marks an unset best; each is replaced by any faster run.
  Road best{}, bestSdk{};
  constexpr int kRuns = 3;
  for (int i = 0; i < kRuns; ++i) {
    const Road s = Sidecar(fake.info);
    const Road n = Sdk(fake.info);
    // Every run of both sides must read exactly kItems, or main stops the fake and exits with 1.
    if (s.items != kItems || n.items != kItems) {
      std::fprintf(stderr, "a side did not read every item (sidecar %lld, sdk %lld)\n",
                   static_cast<long long>(s.items), static_cast<long long>(n.items));
      close(fake.in);
      waitpid(fake.pid, nullptr, 0);
      return 1;
    }
    if (best.seconds == 0 || s.seconds < best.seconds) {
      best = s;
    }
    if (bestSdk.seconds == 0 || n.seconds < bestSdk.seconds) {
      bestSdk = n;
    }
  }
  close(fake.in);
  waitpid(fake.pid, nullptr, 0);
  std::printf("items: %lld in pages of %lld, best of %d runs\n", static_cast<long long>(kItems),
              static_cast<long long>(kPage), kRuns);
  std::printf("sidecar (binary, paged Query): %.3f s, peak %.1f MiB\n", best.seconds,
              best.peakKb / 1024.0);
  std::printf("AWS SDK for JavaScript:        %.3f s, peak %.1f MiB\n", bestSdk.seconds,
              bestSdk.peakKb / 1024.0);
  std::printf("ratio sidecar / SDK: %.2f\n", best.seconds / bestSdk.seconds);
  return 0;
}
