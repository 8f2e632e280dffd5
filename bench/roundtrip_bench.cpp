// Round trip of one request line through the sidecar (read, check, task,
// answer, base64 CBOR, decode in the host) beside the same lines through
// `cat`, the cost of the pipes alone, in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tools/host_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 10000;
constexpr std::chrono::seconds kTimeout(10);

struct Figures {
  double medianUs = 0;
  double p99Us = 0;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[static_cast<std::size_t>(us.size() * 0.99)]};
}

template <class F> bool Measure(std::vector<double> &out, F &&once) {
  out.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    const auto t0 = Clock::now();
    if (!once(i))
      return false;
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return true;
}

std::string RequestLine(const std::string &token, int i) {
  return nlohmann::json{{"token", token},
                        {"action", "IsConnected"},
                        {"uuid", "3f2a9c4e-0000-4000-8000-000000000001"},
                        {"requestId", "req-" + std::to_string(i)}}
             .dump() +
         "\n";
}

// 10,000 requests through one sidecar; false when one goes unanswered.
bool Sidecar(const char *binary, std::vector<double> &us) {
  auto sidecar = vex::host::HostClient::Start(binary);
  if (!sidecar.ok() || !(*sidecar)->Handshake().ok()) {
    std::fprintf(stderr, "cannot start the sidecar %s\n", binary);
    return false;
  }
  auto &sc = **sidecar;
  return Measure(us, [&](int i) {
    if (!sc.SendRaw(RequestLine(sc.token(), i)).ok())
      return false;
    auto a = sc.ReadAnswer(kTimeout);
    return a.ok() && (*a)["requestId"] == "req-" + std::to_string(i);
  });
}

} // namespace

// VEX_BENCH_BEFORE=<another sidecar binary> measures that build too, in the
// same run.
int main() {
  const char *before = std::getenv("VEX_BENCH_BEFORE");
  std::vector<double> sidecarUs, beforeUs, catUs;
  if (!Sidecar(VEX_SIDECAR_BIN, sidecarUs) ||
      (before != nullptr && *before != '\0' && !Sidecar(before, beforeUs))) {
    return 1;
  }
  auto cat = vex::host::HostClient::Start("cat");
  if (!cat.ok()) {
    std::fprintf(stderr, "cannot start cat\n");
    return 1;
  }
  auto &ct = **cat;
  const std::string token(64, 'a');
  if (!Measure(catUs, [&](int i) {
        if (!ct.SendRaw(RequestLine(token, i)).ok())
          return false;
        return ct.ReadLine(kTimeout).ok();
      })) {
    std::fprintf(stderr, "round trip failed\n");
    return 1;
  }
  const Figures c = Summarise(catUs);
  std::printf("%d sequential IsConnected requests (%s)\n", kRequests,
              vex::bench::loadAverageText().c_str());
  auto row = [&](const char *label, const std::vector<double> &us) {
    const Figures f = Summarise(us);
    std::printf("%-10s median %8.1f us   p99 %8.1f us   (%.2fx, %.2fx of cat)\n", label, f.medianUs,
                f.p99Us, f.medianUs / c.medianUs, f.p99Us / c.p99Us);
  };
  row("sidecar", sidecarUs);
  if (!beforeUs.empty()) {
    row("before", beforeUs);
  }
  std::printf("%-10s median %8.1f us   p99 %8.1f us\n", "cat", c.medianUs, c.p99Us);
  return 0;
}
