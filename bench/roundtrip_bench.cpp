// Round trip of one request line through the sidecar (read, check, task,
// answer, base64 CBOR, the answer's head read back in a lean host) beside the
// same lines through `cat`, the cost of the pipes alone. The sides take
// turns request by request, so a change of the machine's load falls on both.
//
// VEX_BENCH_BEFORE=<another sidecar binary> measures that build too, in the
// same turns.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/lean_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 20000;
constexpr std::chrono::seconds kTimeout(10);

struct Side {
  std::string label;
  vex::bench::LeanHost host;
  bool echo = false; // cat: the line comes back as it went
  std::vector<double> us;
};

double Percentile(std::vector<double> us, double q) {
  std::sort(us.begin(), us.end());
  return us[static_cast<std::size_t>(static_cast<double>(us.size() - 1) * q)];
}

// One request and its answer; false when it goes unanswered or wrong.
bool Once(Side &s, int i) {
  const std::string id = "req-" + std::to_string(i);
  const std::string line = s.host.RequestLine("IsConnected", id, "");
  const auto t0 = Clock::now();
  if (!s.host.Send(line)) {
    return false;
  }
  auto answer = s.host.NextLine(kTimeout);
  if (!answer) {
    return false;
  }
  bool ok = true;
  if (!s.echo) {
    vex::bench::AnswerView a;
    ok = a.Decode(*answer) && a.root()["requestId"].text() == std::optional<std::string_view>(id);
  }
  s.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  return ok;
}

std::optional<Side> Sidecar(const std::string &label, const char *binary) {
  auto h = vex::bench::LeanHost::Start({binary});
  if (!h || !h->Handshake()) {
    std::fprintf(stderr, "cannot start the sidecar %s\n", binary);
    return std::nullopt;
  }
  return Side{label, std::move(*h), false, {}};
}

} // namespace

int main() {
  std::vector<Side> sides;
  auto sc = Sidecar("sidecar", VEX_SIDECAR_BIN);
  if (!sc) {
    return 1;
  }
  sides.push_back(std::move(*sc));
  const char *before = std::getenv("VEX_BENCH_BEFORE");
  if (before != nullptr && *before != '\0') {
    auto b = Sidecar("before", before);
    if (!b) {
      return 1;
    }
    sides.push_back(std::move(*b));
  }
  auto cat = vex::bench::LeanHost::Start({"cat"});
  if (!cat) {
    std::fprintf(stderr, "cannot start cat\n");
    return 1;
  }
  sides.push_back(Side{"cat", std::move(*cat), true, {}});
  for (auto &s : sides) {
    s.us.reserve(kRequests);
  }
  for (int i = 0; i < kRequests; ++i) {
    // The first side of each turn rotates, so none always follows another.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side &s = sides[(k + static_cast<std::size_t>(i)) % sides.size()];
      if (!Once(s, i)) {
        std::fprintf(stderr, "%s: request %d failed\n", s.label.c_str(), i);
        return 1;
      }
    }
  }
  const Side &c = sides.back();
  const double catP50 = Percentile(c.us, 0.5), catP99 = Percentile(c.us, 0.99);
  std::printf("%d sequential IsConnected requests per side, in turns (%s)\n", kRequests,
              vex::bench::loadAverageText().c_str());
  for (const Side &s : sides) {
    const double p50 = Percentile(s.us, 0.5), p99 = Percentile(s.us, 0.99);
    if (s.echo) {
      std::printf("%-10s p50 %8.1f us   p99 %8.1f us\n", s.label.c_str(), p50, p99);
    } else {
      std::printf("%-10s p50 %8.1f us   p99 %8.1f us   ratio to cat: p50 %.2fx (target <= 2), "
                  "p99 %.2fx (target <= 3)\n",
                  s.label.c_str(), p50, p99, p50 / catP50, p99 / catP99);
    }
  }
  return 0;
}
