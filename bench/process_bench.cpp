// Whole processes, the way the host meets them: the sidecar binary answering
// one query for 1,000,000 rows x 5 columns in one page (and in pages of
// 10,000), beside each engine's own client printing the same rows, in
// alternating runs of the same program. A lean host (bench/lean_host.h)
// decodes each answer's first line and only counts the lines after it; every side's wall time runs
// from the spawn to the reaped exit, and its CPU time and peak memory are its own (the sidecar's
// from /proc just before it is told to quit, the client's from wait4).
//
//   process_bench [sqlite|duckdb|postgres|mysql|loaded]...   (default: all)
//
// "loaded" reads SQLite's 1,000,000 rows in one page on a quiet machine and
// again while one spinning process per CPU keeps every CPU busy, at nice 19
// (a background build: the figure that counts) and at the sidecar's own
// priority (for information), in alternating rounds, with the ratios.
//
// VEX_BENCH_BEFORE=<another sidecar binary> runs that build too, in the same
// rounds, for before-and-after figures of a change; VEX_BENCH_ROUNDS sets the
// number of rounds (2).
//
// PostgreSQL and MySQL use the servers of scripts/services.sh (source its
// .svc.env first) and are left out when their variables are missing. The
// tables are built through the sidecar itself, so this program needs no
// client library. Clients: sqlite3 -csv, psql -At, mariadb -N -B, and
// duckdb_bench's C API reader that renders every cell to text.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "bench/bench_support.h"
#include "bench/lean_host.h"
#include "tools/host_client.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kPage = 10000;
// Alternating rounds of every comparison; VEX_BENCH_ROUNDS asks for more
// where a noisy machine needs them.
int Rounds() {
  const char *v = std::getenv("VEX_BENCH_ROUNDS");
  const int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 2;
}
const int kRounds = Rounds();
constexpr std::chrono::seconds kTimeout(600);

struct Figures {
  double wall = 0; // seconds
  double cpu = 0;  // seconds, user + system
  long peakKb = 0;
  std::int64_t lines = 0;
  std::int64_t bytes = 0; // of the answer lines
  bool ok = false;
};

struct Engine {
  std::string name;
  json connect;                   // the sidecar's Connect data
  std::vector<std::string> setup; // statements that build table t
  std::string select;             // what both sides read
  std::vector<std::string> cli;   // the client's argv
  std::vector<std::pair<std::string, std::string>> cliEnv;
  std::int64_t cliHeaderLines = 0; // lines the client writes besides rows
};

std::string Env(const char *name) {
  const char *v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// /proc/<pid>/status field in kB, or -1.
long StatusKb(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) {
      return std::stol(line.substr(n));
    }
  }
  return -1;
}

// User + system CPU seconds of a running process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) {
    rest >> skip;
  }
  long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

json Call(vex::host::HostClient &c, const std::string &action, const json &data) {
  if (!c.Send({{"action", action}, {"uuid", "bench"}, {"requestId", action}, {"data", data}})
           .ok()) {
    return json();
  }
  auto a = c.ReadAnswer(kTimeout);
  if (!a.ok()) {
    return json();
  }
  // A query answer goes on in chunk lines; they are read here so the next
  // call does not take one of them for its answer.
  for (std::int64_t i = 1; i < a->value("totalChunks", std::int64_t{0}); ++i) {
    if (!c.ReadLine(kTimeout).ok()) {
      return json();
    }
  }
  return *a;
}

// One answer's first line in the lean host; an invalid view when it does
// not come or does not decode.
bool Answer(vex::bench::LeanHost &h, const std::string &action, const std::string &id,
            const json &data, vex::bench::AnswerView &a) {
  if (!h.Send(h.RequestLine(action, id, data.dump()))) {
    return false;
  }
  auto line = h.NextLine(kTimeout);
  return line && a.Decode(*line);
}

// One query answer through the lean host: the first line decoded for the
// chunk count, the row count and hasNext, every other line only counted.
bool QueryLines(vex::bench::LeanHost &h, const std::string &id, const json &data,
                std::int64_t &lines, std::int64_t &bytes, std::int64_t &rows, bool &hasNext) {
  if (!h.Send(h.RequestLine("Query", id, data.dump()))) {
    return false;
  }
  auto first = h.NextLine(kTimeout);
  vex::bench::AnswerView a;
  if (!first) {
    return false;
  }
  ++lines;
  bytes += static_cast<std::int64_t>(first->size()) + 1;
  if (!a.Decode(*first) || !a.success()) {
    std::fprintf(stderr, "query failed\n");
    return false;
  }
  const auto stats = a.root()["data"]["stats"];
  hasNext = stats["hasNext"].boolean().value_or(false);
  rows += static_cast<std::int64_t>(stats["rowCount"].uint().value_or(0));
  const auto total = static_cast<std::int64_t>(a.root()["totalChunks"].uint().value_or(0));
  for (std::int64_t i = 1; i < total; ++i) {
    auto l = h.NextLine(kTimeout);
    if (!l) {
      return false;
    }
    ++lines;
    bytes += static_cast<std::int64_t>(l->size()) + 1;
  }
  return true;
}

Figures Sidecar(const std::string &binary, const Engine &e, const std::string &dir, bool paged) {
  Figures f;
  const auto t0 = Clock::now();
  auto started = vex::bench::LeanHost::Start({binary});
  if (!started || !started->Handshake()) {
    std::fprintf(stderr, "cannot start the sidecar\n");
    return f;
  }
  auto &h = *started;
  vex::bench::AnswerView a;
  if (!Answer(h, "SetWorkingDirectory", "w", {{"logFolderPath", dir + "/logs"}}, a) ||
      !a.success() || !Answer(h, "Connect", "c", e.connect, a) || !a.success()) {
    std::fprintf(stderr, "cannot connect the sidecar to %s: %s\n", e.name.c_str(),
                 h.ErrorText().c_str());
    return f;
  }
  bool hasNext = false;
  std::int64_t offset = 0, rows = 0;
  do {
    json q = {{"sql", e.select}, {"virtualPageSize", paged ? kPage : kRows}};
    if (paged) {
      q["virtualOffset"] = offset;
    }
    if (!QueryLines(h, "q" + std::to_string(offset), q, f.lines, f.bytes, rows, hasNext)) {
      return f;
    }
    offset += kPage;
  } while (paged && hasNext);
  f.cpu = CpuSeconds(h.pid());
  f.peakKb = StatusKb(h.pid(), "VmHWM:");
  const int rc = h.Finish(kTimeout);
  f.wall = Seconds(Clock::now() - t0);
  f.ok = rc == 0 && rows == kRows;
  if (rows != kRows) {
    std::fprintf(stderr, "%s: the sidecar answered %lld rows\n", e.name.c_str(),
                 static_cast<long long>(rows));
  }
  return f;
}

Figures Client(const Engine &e) {
  Figures f;
  int fds[2];
  if (pipe(fds) != 0) {
    return f;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<std::string> args = e.cli;
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char **p = environ; *p != nullptr; ++p) {
    envText.emplace_back(*p);
  }
  for (const auto &[k, v] : e.cliEnv) {
    envText.push_back(k + "=" + v);
  }
  std::vector<char *> envp;
  for (auto &s : envText) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    return f;
  }
  static char buf[1 << 16];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    f.lines += std::count(buf, buf + n, '\n');
    f.bytes += n;
  }
  close(fds[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) {
    return f;
  }
  f.wall = Seconds(Clock::now() - t0);
  f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  f.peakKb = ru.ru_maxrss;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && f.lines == kRows + e.cliHeaderLines;
  if (!f.ok) {
    std::fprintf(stderr, "%s: %lld lines, status %d\n", argv[0], static_cast<long long>(f.lines),
                 status);
  }
  return f;
}

bool Setup(const Engine &e, const std::string &dir) {
  auto started = vex::host::HostClient::Start(VEX_SIDECAR_BIN);
  if (!started.ok() || !(*started)->Handshake().ok()) {
    return false;
  }
  auto &c = **started;
  (void)Call(c, "SetWorkingDirectory", {{"logFolderPath", dir + "/logs"}});
  const json connected = Call(c, "Connect", e.connect);
  if (connected.value("success", false) != true) {
    std::fprintf(stderr, "%s: cannot connect: %s\n", e.name.c_str(), connected.dump().c_str());
    return false;
  }
  for (const auto &sql : e.setup) {
    const json a = Call(c, "Query", {{"sql", sql}});
    if (a.value("success", false) != true) {
      std::fprintf(stderr, "%s: %s\n  %s\n", e.name.c_str(), sql.c_str(), a.dump().c_str());
      return false;
    }
  }
  (void)c.Send({{"action", "Quit"}, {"uuid", "bench"}, {"requestId", "quit"}});
  (void)c.Wait(kTimeout);
  return true;
}

std::vector<Engine> Engines(const std::string &dir) {
  std::vector<Engine> out;
  const std::string n = std::to_string(kRows);
  {
    Engine e;
    e.name = "sqlite";
    e.connect = {{"type", "sqlite"}, {"path", dir + "/t.db"}};
    e.setup = {"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, qty INTEGER, "
               "note TEXT)",
               // Led by INSERT, so the sidecar runs it as the write it is.
               "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
               "WHERE i < " +
                   n +
                   ") SELECT i, 'name-' || i, i * 0.25, i % 1000, "
                   "'a note of some length for row ' || i FROM n"};
    e.select = "SELECT * FROM t";
    e.cli = {"sqlite3", "-csv", dir + "/t.db", e.select};
    out.push_back(e);
  }
  {
    Engine e;
    e.name = "duckdb";
    const std::string path = dir + "/t.duckdb";
    // No extension is fetched: with no network DuckDB would spend the
    // connect retrying the download of httpfs, which the C API reader never
    // asks for.
    e.connect = {
        {"type", "duckdb"},
        {"path", path + "?autoinstall_known_extensions=false&autoload_known_extensions=false"}};
    // The table of duckdb_bench, whose C API reader is the client here.
    e.setup = {
        "CREATE TABLE t AS SELECT i AS id, 'customer-' || i AS name, (i * 0.25)::DECIMAL(12,2) "
        "AS amount, TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND + INTERVAL (i % 1000) "
        "MILLISECOND AS created, i % 3 = 0 AS flag FROM range(" +
            n + ") r(i)",
        "CHECKPOINT"};
    e.select = "SELECT id, name, amount, created, flag FROM t";
    e.cli = {VEX_DUCKDB_BENCH_BIN, "--duckdb-bench-child", "capi-print", path};
    out.push_back(e);
  }
  const std::string table = "vex_bench_" + std::to_string(getpid());
  if (!Env("VEX_PG_HOST").empty()) {
    Engine e;
    e.name = "postgres";
    e.connect = {{"type", "postgres"},
                 {"host", Env("VEX_PG_HOST")},
                 {"port", std::stoll(Env("VEX_PG_PORT"))},
                 {"db", Env("VEX_PG_DB")},
                 {"user", Env("VEX_PG_USER")},
                 {"pass", vex::Base64Encode(Env("VEX_PG_PASSWORD"))}};
    e.setup = {"DROP TABLE IF EXISTS " + table,
               "CREATE TABLE " + table +
                   " AS SELECT i AS id, 'name-' || i AS name, "
                   "(i * 0.25)::float8 AS amount, i % 1000 AS qty, "
                   "'a note of some length for row ' || i AS note FROM generate_series(1, " +
                   n + ") i",
               "VACUUM ANALYZE " + table};
    e.select = "SELECT * FROM " + table;
    e.cli = {"psql", "-At",
             "-h",   Env("VEX_PG_HOST"),
             "-p",   Env("VEX_PG_PORT"),
             "-U",   Env("VEX_PG_USER"),
             "-d",   Env("VEX_PG_DB"),
             "-c",   e.select};
    e.cliEnv = {{"PGPASSWORD", Env("VEX_PG_PASSWORD")}};
    out.push_back(e);
  }
  if (!Env("VEX_MYSQL_HOST").empty()) {
    Engine e;
    e.name = "mysql";
    e.connect = {{"type", "mysql"},
                 {"host", Env("VEX_MYSQL_HOST")},
                 {"port", std::stoll(Env("VEX_MYSQL_PORT"))},
                 {"db", Env("VEX_MYSQL_DB")},
                 {"user", Env("VEX_MYSQL_USER")},
                 {"pass", vex::Base64Encode(Env("VEX_MYSQL_PASSWORD"))}};
    // MariaDB's sequence tables (seq_1_to_N) build the rows in one pass.
    e.setup = {"DROP TABLE IF EXISTS " + table,
               "CREATE TABLE " + table +
                   " (id INT PRIMARY KEY, name VARCHAR(40), amount DOUBLE, "
                   "qty INT, note VARCHAR(80)) SELECT seq AS id, CONCAT('name-', seq) AS name, "
                   "seq * 0.25 AS amount, seq % 1000 AS qty, "
                   "CONCAT('a note of some length for row ', seq) AS note FROM seq_1_to_" +
                   n};
    e.select = "SELECT * FROM " + table;
    e.cli = {"mariadb",
             "-N",
             "-B",
             "-h",
             Env("VEX_MYSQL_HOST"),
             "-P",
             Env("VEX_MYSQL_PORT"),
             "-u",
             Env("VEX_MYSQL_USER"),
             Env("VEX_MYSQL_DB"),
             "-e",
             e.select};
    e.cliEnv = {{"MYSQL_PWD", Env("VEX_MYSQL_PASSWORD")}};
    out.push_back(e);
  }
  return out;
}

void Keep(Figures &best, const Figures &f) {
  if (!best.ok) {
    best = f;
    return;
  }
  best.wall = std::min(best.wall, f.wall);
  best.cpu = std::min(best.cpu, f.cpu);
  best.peakKb = std::max(best.peakKb, f.peakKb);
}

void Drop(const Engine &e, const std::string &dir) {
  if (e.name != "postgres" && e.name != "mysql") {
    return;
  }
  Engine d = e;
  d.setup = {"DROP TABLE IF EXISTS " + e.select.substr(std::strlen("SELECT * FROM "))};
  (void)Setup(d, dir);
}

// One spinning child per CPU for as long as it lives, at the given nice
// value: 19 is a background build beside the desktop application, 0 a load
// of the sidecar's own priority.
class Spinners {
public:
  explicit Spinners(int niceness) {
    for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        (void)setpriority(PRIO_PROCESS, 0, niceness);
        volatile unsigned long n = 0;
        for (;;) {
          n = n + 1;
        }
      }
      if (pid > 0) {
        pids_.push_back(pid);
      }
    }
  }
  ~Spinners() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Spinners(const Spinners &) = delete;
  Spinners &operator=(const Spinners &) = delete;

private:
  std::vector<pid_t> pids_;
};

// SQLite's rows in one page on a quiet machine and with every CPU kept busy:
// the load that counts is one spinner per CPU at nice 19, which leaves the
// sidecar its share; spinners of the sidecar's own priority take that share
// and are shown for information.
int Loaded(Engine e, const std::string &dir, const std::string &before) {
  // A file of its own, so the engine's own rounds build theirs afresh.
  e.connect["path"] = dir + "/loaded.db";
  if (!Setup(e, dir)) {
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> sides = {{"sidecar", VEX_SIDECAR_BIN}};
  if (!before.empty()) {
    sides.emplace_back("before", before);
  }
  std::printf("loaded: %s, 1,000,000 rows in one page, best of %d alternating rounds, one "
              "spinner per CPU (%s)\n",
              e.name.c_str(), kRounds, vex::bench::loadAverageText().c_str());
  int failures = 0;
  for (const auto &[label, binary] : sides) {
    Figures quiet, background, equal;
    for (int r = 0; r < kRounds; ++r) {
      Keep(quiet, Sidecar(binary, e, dir, false));
      {
        Spinners spin(19);
        Keep(background, Sidecar(binary, e, dir, false));
      }
      {
        Spinners spin(0);
        Keep(equal, Sidecar(binary, e, dir, false));
      }
    }
    std::printf("%-9s quiet %7.3f s, spinners at nice 19 %7.3f s: %.2fx (target <= 1.2); "
                "at the sidecar's priority %7.3f s: %.2fx (for information) (%s)\n",
                label.c_str(), quiet.wall, background.wall, background.wall / quiet.wall,
                equal.wall, equal.wall / quiet.wall, vex::bench::loadAverageText().c_str());
    failures += quiet.ok && background.ok && equal.ok ? 0 : 1;
  }
  std::fflush(stdout);
  return failures;
}

} // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/vex-process-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::vector<std::string> wanted(argv + 1, argv + argc);
  // Another build of the sidecar to compare in the same rounds.
  const std::string before = Env("VEX_BENCH_BEFORE");
  int failures = 0;
  std::printf("%lld rows x 5 columns, best of %d alternating rounds; CPU = user + system; "
              "ratios against the client\n",
              static_cast<long long>(kRows), kRounds);
  std::printf("%-9s %-22s %9s %9s %10s %7s %7s %10s\n", "engine", "side", "wall s", "CPU s",
              "peak MiB", "wall x", "CPU x", "out MiB");
  auto want = [&](const std::string &name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  std::printf("%s at the start\n", vex::bench::loadAverageText().c_str());
  for (const Engine &e : Engines(dir)) {
    if (e.name == "sqlite" && want("loaded")) {
      failures += Loaded(e, dir, before);
    }
    if (!want(e.name)) {
      continue;
    }
    if (!Setup(e, dir)) {
      ++failures;
      continue;
    }
    Figures cli, whole, paged, oldWhole, oldPaged;
    for (int r = 0; r < kRounds; ++r) {
      Keep(cli, Client(e));
      Keep(whole, Sidecar(VEX_SIDECAR_BIN, e, dir, false));
      Keep(paged, Sidecar(VEX_SIDECAR_BIN, e, dir, true));
      if (!before.empty()) {
        Keep(oldWhole, Sidecar(before, e, dir, false));
        Keep(oldPaged, Sidecar(before, e, dir, true));
      }
    }
    Drop(e, dir);
    auto row = [&](const char *side, const Figures &f) {
      std::printf("%-9s %-22s %9.3f %9.3f %10.1f %7.2f %7.2f %10.1f%s\n", e.name.c_str(), side,
                  f.wall, f.cpu, static_cast<double>(f.peakKb) / 1024.0, f.wall / cli.wall,
                  f.cpu / cli.cpu, static_cast<double>(f.bytes) / (1024.0 * 1024.0),
                  f.ok ? "" : "  FAILED");
    };
    row(e.cli[0] == VEX_DUCKDB_BENCH_BIN ? "C API, cells to text" : e.cli[0].c_str(), cli);
    if (!before.empty()) {
      row("before, one page", oldWhole);
      row("before, pages of 10k", oldPaged);
      failures += oldWhole.ok && oldPaged.ok ? 0 : 1;
    }
    row("sidecar, one page", whole);
    row("sidecar, pages of 10k", paged);
    std::printf("%-9s one page: %.2fx of the client's wall time (target <= 1.0), pages of "
                "10k: %.2fx (%s)\n",
                e.name.c_str(), whole.wall / cli.wall, paged.wall / cli.wall,
                vex::bench::loadAverageText().c_str());
    std::fflush(stdout);
    failures += cli.ok && whole.ok && paged.ok ? 0 : 1;
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
