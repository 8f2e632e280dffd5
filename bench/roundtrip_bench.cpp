// Round trip of one request line through the sidecar (read, check, task,
// answer, base64 CBOR, decode in the host) beside the same lines through
// `cat`, the cost of the pipes alone, in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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
                        {"action", "Ping"},
                        {"uuid", "3f2a9c4e-0000-4000-8000-000000000001"},
                        {"requestId", "req-" + std::to_string(i)}}
             .dump() +
         "\n";
}

} // namespace

int main() {
  auto sidecar = vex::host::HostClient::Start(VEX_SIDECAR_BIN);
  if (!sidecar.ok() || !(*sidecar)->Handshake().ok()) {
    std::fprintf(stderr, "cannot start the sidecar\n");
    return 1;
  }
  auto &sc = **sidecar;
  std::vector<double> sidecarUs;
  const bool scOk = Measure(sidecarUs, [&](int i) {
    if (!sc.SendRaw(RequestLine(sc.token(), i)).ok())
      return false;
    auto a = sc.ReadAnswer(kTimeout);
    return a.ok() && (*a)["requestId"] == "req-" + std::to_string(i);
  });

  auto cat = vex::host::HostClient::Start("cat");
  if (!cat.ok()) {
    std::fprintf(stderr, "cannot start cat\n");
    return 1;
  }
  auto &ct = **cat;
  std::vector<double> catUs;
  const bool catOk = Measure(catUs, [&](int i) {
    if (!ct.SendRaw(RequestLine(sc.token(), i)).ok())
      return false;
    return ct.ReadLine(kTimeout).ok();
  });
  if (!scOk || !catOk) {
    std::fprintf(stderr, "round trip failed\n");
    return 1;
  }

  const Figures s = Summarise(sidecarUs);
  const Figures c = Summarise(catUs);
  std::printf("%d sequential requests\n", kRequests);
  std::printf("%-10s median %8.1f us   p99 %8.1f us\n", "sidecar", s.medianUs, s.p99Us);
  std::printf("%-10s median %8.1f us   p99 %8.1f us\n", "cat", c.medianUs, c.p99Us);
  return 0;
}
