// Start to handshake answer, and resident memory once idle, of the sidecar
// beside a small C program that only reads the handshake line and writes its
// answer (handshake_stub), in alternating runs of the same program. The time
// runs from the spawn to the verified answer; the memory is VmRSS a moment
// after the answer, before any data source is connected.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/host_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 30;

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

struct Run {
  double ms = 0;
  long rssKb = 0;
};

bool Once(const char *binary, Run &out) {
  const auto t0 = Clock::now();
  auto started = vex::host::HostClient::Start(binary);
  if (!started.ok()) {
    return false;
  }
  auto &c = **started;
  if (vex::Status st = c.Handshake(); !st.ok()) {
    std::fprintf(stderr, "%s: %s\n", binary, st.error().message().c_str());
    return false;
  }
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  out.rssKb = RssKb(c.pid());
  c.CloseStdin();
  return c.Wait(std::chrono::seconds(10)).ok();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main() {
  // VEX_BENCH_BEFORE names another build of the sidecar to compare.
  const char *before = std::getenv("VEX_BENCH_BEFORE");
  std::vector<double> ms[3], rss[3];
  const char *bins[3] = {VEX_HANDSHAKE_STUB_BIN, VEX_SIDECAR_BIN, before};
  const int sides = before != nullptr ? 3 : 2;
  for (int r = 0; r < kRounds; ++r) {
    for (int b = 0; b < sides; ++b) {
      Run run;
      if (!Once(bins[b], run)) {
        return 1;
      }
      ms[b].push_back(run.ms);
      rss[b].push_back(static_cast<double>(run.rssKb));
    }
  }
  std::printf("median of %d alternating starts\n", kRounds);
  std::printf("%-16s %10s %12s\n", "side", "start ms", "idle MiB");
  const char *names[3] = {"handshake_stub", "sidecar", "before"};
  for (int b = 0; b < sides; ++b) {
    std::printf("%-16s %10.2f %12.1f\n", names[b], Median(ms[b]), Median(rss[b]) / 1024.0);
  }
  return 0;
}
