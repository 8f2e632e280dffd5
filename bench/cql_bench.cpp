// A million rows of five columns (int, bigint, text, double, boolean) served
// by the fake CQL server in this process, read through the sidecar binary in
// one page and in pages of 10,000, beside Debian's Python driver reading the
// same rows from the same fake, and beside the fake's own cost of sending
// them (our client fetching every page without decoding a cell), in the same
// run. Prints times, ratios and peak memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backend/platform/cql/cql_client.h"
#include "fakes/cql_fake_server.h"
#include "tools/host_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace f = vex::fakes;

// The row count every path must reach for its Figures to count as ok.
constexpr std::int64_t kRows = 1000000;
// The page size for the paged sidecar run and for the floor. The sidecar's fetchSize and Python's
// fetch_size are also 10000 but are written out separately.
constexpr std::int64_t kPage = 10000;
// The fake answers this exact text, registered through OnRows in main, and every client sends it,
// so all four paths read the same table.
constexpr char kSelect[] = "SELECT id, big, name, score, flag FROM bench.rows";
// The limit for each single read from the sidecar and for its exit, not for a whole run.
constexpr auto kTimeout = std::chrono::seconds(300);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory of a live child, in KiB.
long peakKbOf(pid_t pid) {
  // VmHWM is only there while the process exists, so sidecar calls this before sending Quit.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  // Returns 0 rather than -1 when the line is missing, so the summary line simply leaves the peak
  // out.
  return 0;
}

// ok is set only when a path ran to the end and saw exactly kRows rows; a failed path is printed
// as failed.
struct Figures {
  bool ok = false;
  double seconds = 0;
  long peakKb = 0;
};

// One run of the sidecar: start it, connect it to the fake as a cassandra source, then read pages
// until the answer says no page follows.
Figures sidecar(int port, bool paged) {
  Figures r;
  // A new sidecar process is started for each run, so the one-page and paged runs each report
  // their own peak memory.
  auto started = vex::host::HostClient::Start(VEX_SIDECAR_BIN);
  if (!started.ok() || !(*started)->Handshake().ok()) {
    std::fprintf(stderr, "cannot start the sidecar\n");
    return r;
  }
  auto &c = **started;
  // Both runs connect with fetchSize 10000 in driverOptions; only virtualPageSize differs between
  // them.
  if (!c.Send({{"action", "Connect"},
               {"uuid", "bench"},
               {"requestId", "c"},
               {"data",
                {{"type", "cassandra"},
                 {"host", "127.0.0.1"},
                 {"port", port},
                 {"driverOptions", {{"fetchSize", 10000}}}}}})
           .ok()) {
    return r;
  }
  auto connected = c.ReadAnswer(kTimeout);
  // A reply without success true ends the run, and its JSON is printed when it could be read.
  if (!connected.ok() || (*connected)["success"] != true) {
    std::fprintf(stderr, "cannot connect: %s\n", connected.ok() ? connected->dump().c_str() : "");
    return r;
  }
  std::int64_t rows = 0;
  // Timing starts after connecting, so start-up and the handshake are not counted.
  const auto t0 = Clock::now();
  std::int64_t offset = 0;
  bool hasNext = false;
  do {
    // The unpaged run asks for all kRows in one Query. The paged run asks for kPage rows at a
    // time, so 100 Queries cover a million rows.
    const std::int64_t size = paged ? kPage : kRows;
    // Each page gets its own requestId, such as "q10000" for the second page.
    const std::string id = "q" + std::to_string(offset);
    if (!c.Send(
              {{"action", "Query"},
               {"uuid", "bench"},
               {"requestId", id},
               {"data", {{"sql", kSelect}, {"virtualPageSize", size}, {"virtualOffset", offset}}}})
             .ok()) {
      return r;
    }
    auto first = c.ReadLine(kTimeout);
    if (!first.ok()) {
      return r;
    }
    auto meta = vex::host::DecodeAnswerLine(*first);
    if (!meta.ok() || !meta->contains("totalChunks")) {
      std::fprintf(stderr, "query failed: %s\n", meta.ok() ? meta->dump().c_str() : "");
      return r;
    }
    // hasNext decides whether another page follows, and rowCount adds this page's rows to the
    // total that is checked against kRows.
    hasNext = (*meta)["data"]["stats"].value("hasNext", false);
    rows += (*meta)["data"]["stats"].value("rowCount", 0);
    // The remaining chunks are read and dropped without decoding; only their arrival is waited
    // for.
    const auto total = (*meta)["totalChunks"].get<std::size_t>();
    for (std::size_t i = 1; i < total; ++i) {
      if (!c.ReadLine(kTimeout).ok()) {
        return r;
      }
    }
    // offset advances by the requested size, so with kPage 10000 the pages start at 0, 10000,
    // 20000 and so on.
    offset += size;
  } while (hasNext);
  // Time is taken before the peak read and the quit, which stay out of the figure.
  r.seconds = seconds(Clock::now() - t0);
  // The peak is read while the sidecar still runs, since Quit would end it.
  r.peakKb = peakKbOf(c.pid());
  r.ok = rows == kRows;
  (void)c.Send({{"action", "Quit"}, {"uuid", "bench"}, {"requestId", "q"}});
  (void)c.Wait(kTimeout);
  return r;
}

// The Python driver run: a child runs the script, connects to the fake and times its own query, so
// interpreter and driver start-up stay out of the seconds.
Figures python(int port) {
  Figures r;
  // The script prints the row count and the seconds separated by a space, which the parent reads
  // back with sscanf.
  const std::string script =
      "import sys, time\n"
      "from cassandra.cluster import Cluster, ExecutionProfile, EXEC_PROFILE_DEFAULT\n"
      "from cassandra.policies import RoundRobinPolicy\n"
      "from cassandra.query import SimpleStatement\n"
      "p = ExecutionProfile(load_balancing_policy=RoundRobinPolicy())\n"
      "c = Cluster(['127.0.0.1'], port=int(sys.argv[1]), protocol_version=4,\n"
      "            schema_metadata_enabled=False, token_metadata_enabled=False,\n"
      "            execution_profiles={EXEC_PROFILE_DEFAULT: p})\n"
      "s = c.connect()\n"
      "t = time.monotonic()\n"
      "n = sum(1 for _ in s.execute(SimpleStatement(sys.argv[2], fetch_size=10000)))\n"
      "print(n, time.monotonic() - t)\n"
      "c.shutdown()\n";
  // Only the child's standard output is captured, through this pipe.
  int out[2];
  if (pipe(out) != 0) {
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the write end of the pipe.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    const std::string portText = std::to_string(port);
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), portText.c_str(), kSelect,
          static_cast<char *>(nullptr));
    // Reached only when execl fails; exit code 127 then fails the check below.
    _exit(127);
  }
  // The parent closes its write end so that read sees end of file once the child exits.
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  // wait4 both reaps the child and returns its resource usage, whose ru_maxrss is the child's peak
  // in KiB on Linux.
  wait4(pid, &status, 0, &ru);
  long rows = 0;
  double secs = 0;
  // A signal death, a non-zero exit, or output that is not a count followed by a time all end with
  // the install hint.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %lf", &rows, &secs) != 2) {
    std::fprintf(stderr, "python3-cassandra failed (is it installed?)\n");
    return r;
  }
  r.ok = rows == kRows;
  r.seconds = secs;
  r.peakKb = ru.ru_maxrss;
  return r;
}

// The fake's cost of sending the rows: every page fetched, no cell decoded.
Figures floor(int port) {
  // Goes through the in-process CQL client, without the sidecar or JSON framing. peakKb stays 0,
  // so no peak is printed for this path.
  Figures r;
  vex::cql::ClusterConfig cfg;
  cfg.contactPoints = {"127.0.0.1:" + std::to_string(port)};
  // Each request may take 60 seconds, and each request fetches one page.
  cfg.requestTimeout = std::chrono::seconds(60);
  auto s = vex::cql::Session::Open(cfg, vex::Context::Background());
  if (!s.ok()) {
    return r;
  }
  vex::cql::QueryParams p;
  p.pageSize = kPage;
  std::int64_t rows = 0;
  const auto t0 = Clock::now();
  for (;;) {
    auto q = (*s)->Query(vex::Context::Background(), kSelect, p);
    if (!q.ok()) {
      return r;
    }
    rows += q->rows.count;
    // An empty paging state marks the last page; otherwise it is sent back to fetch the next one.
    if (q->rows.pagingState.empty()) {
      break;
    }
    p.pagingState = q->rows.pagingState;
  }
  r.seconds = seconds(Clock::now() - t0);
  r.ok = rows == kRows;
  return r;
}

} // namespace

// Builds the million-row table and registers it with the fake. It then times the four paths in a
// fixed order and prints one line for each.
int main() {
  f::CqlFakeServer fake;
  f::CqlFakeTable t;
  t.keyspace = "bench";
  t.name = "rows";
  // One column type per cell position in each row built below.
  t.columns = {{"id", f::CqlInt()},
               {"big", f::CqlBigint()},
               {"name", f::CqlText()},
               {"score", f::CqlType(0x0007)},
               {"flag", f::CqlBoolean()}};
  t.rows.reserve(kRows);
  for (std::int64_t i = 0; i < kRows; ++i) {
    // score is built from i / 7.0, so row 14 gives 2.0. Its 8 bytes are copied into an integer and
    // stored with CellBigint.
    double d = static_cast<double>(i) / 7.0;
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    // name is "row " followed by i, and flag is true on even rows.
    t.rows.push_back({f::CellInt(static_cast<std::int32_t>(i)), f::CellBigint(i * 1000003),
                      f::CellText("row " + std::to_string(i)),
                      f::CellBigint(static_cast<std::int64_t>(u)), f::CellBoolean(i % 2 == 0)});
  }
  fake.OnRows(kSelect, t);

  // Floor and Python run first against this fake; the two sidecar runs follow, each in its own
  // process.
  const Figures base = floor(fake.port());
  const Figures py = python(fake.port());
  const Figures one = sidecar(fake.port(), false);
  const Figures pages = sidecar(fake.port(), true);
  // Ratios appear only when the reference path succeeded. For example, 3.0 s against Python's 1.5
  // s prints x2.00 of python.
  auto line = [&](const char *label, const Figures &x) {
    if (!x.ok) {
      std::printf("%-44s failed\n", label);
      return;
    }
    std::printf("%-44s %8.3f s", label, x.seconds);
    if (py.ok && py.seconds > 0) {
      std::printf("  x%.2f of python", x.seconds / py.seconds);
    }
    if (base.ok && base.seconds > 0) {
      std::printf("  x%.2f of floor", x.seconds / base.seconds);
    }
    if (x.peakKb > 0) {
      std::printf("  peak %ld MiB", x.peakKb / 1024);
    }
    std::printf("\n");
  };
  std::printf("%lld rows x 5 columns from the fake CQL server\n", static_cast<long long>(kRows));
  line("floor: the fake sending every page", base);
  line("python3-cassandra, fetch_size 10000", py);
  line("sidecar, one page", one);
  line("sidecar, pages of 10000", pages);
  // The exit status is 1 when any path failed or read the wrong number of rows.
  return base.ok && py.ok && one.ok && pages.ok ? 0 : 1;
}
