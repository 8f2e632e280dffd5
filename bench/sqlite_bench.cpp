// Reading a whole table of 1,000,000 rows and 5 columns: SQLiteManager::Execute
// (one call returning every row as portable cells) beside the engine's own
// command-line tool writing the same rows as CSV to /dev/null, in the same
// run. Both read the same file; the figures that matter are the wall-time
// ratio and the peak memory of each side (getrusage: the process itself for
// the manager, the waited-for child for the tool).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/service/sqlite/sqlite_manager.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kRows = 1000000;
constexpr char kSelect[] = "SELECT * FROM t";

struct Shared {
  std::string dir;
  std::string path;
  bool ready = false;
  double managerSeconds = 0; // per iteration, best of the runs
  double cliSeconds = 0;
  long managerPeakKb = 0;
  long cliPeakKb = 0;
  long baselineKb = 0;
};

Shared &shared() {
  static Shared s;
  return s;
}

long selfPeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Integers, text, floating-point numbers and nulls, as a typical table holds.
bool prepare() {
  Shared &s = shared();
  if (s.ready) {
    return true;
  }
  char tmpl[] = "/tmp/sqlite_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return false;
  }
  s.dir = tmpl;
  s.path = s.dir + "/bench.db";
  auto m = vex::NewSQLiteManager("bench", s.path, false);
  if (!m.ok()) {
    return false;
  }
  const auto ctx = vex::Context::Background();
  auto r = (*m)->ExecuteUpdates(
      ctx, {"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, qty INTEGER, "
            "note TEXT)",
            "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
            "WHERE x < " +
                std::to_string(kRows) +
                ") SELECT x, 'customer-' || x, x * 0.25, x % 1000, CASE WHEN x % 10 = 0 THEN "
                "NULL ELSE 'note number ' || (x % 97) END FROM c"});
  (*m)->Close();
  if (r.resultCode == vex::kRCError) {
    std::fprintf(stderr, "cannot build the table: %s\n", r.message.c_str());
    return false;
  }
  s.baselineKb = selfPeakKb();
  s.ready = true;
  return true;
}

void BM_Sqlite3CliCsv(benchmark::State &state) {
  if (!prepare()) {
    state.SkipWithError("cannot build the table");
    return;
  }
  Shared &s = shared();
  double best = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string db = s.path;
    std::string sql = kSelect;
    char arg0[] = "sqlite3";
    char csv[] = "-csv";
    char *argv[] = {arg0, csv, db.data(), sql.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3 failed (is the command-line tool installed?)");
      return;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    best = best == 0 ? secs : std::min(best, secs);
  }
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  s.cliSeconds = best;
  s.cliPeakKb = u.ru_maxrss;
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ManagerExecute(benchmark::State &state) {
  if (!prepare()) {
    state.SkipWithError("cannot build the table");
    return;
  }
  Shared &s = shared();
  auto m = vex::NewSQLiteManager("bench", s.path, true);
  if (!m.ok()) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  const auto ctx = vex::Context::Background();
  double best = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    vex::DBResult r = (*m)->Execute(ctx, kSelect, {});
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.resultCode != vex::kRCOk || static_cast<std::int64_t>(r.results.size()) != kRows) {
      state.SkipWithError("the manager did not return every row");
      return;
    }
    state.SetIterationTime(secs);
    best = best == 0 ? secs : std::min(best, secs);
    // The result is freed outside the timed part, as the caller would after
    // sending it on.
    state.PauseTiming();
    r = vex::DBResult();
    state.ResumeTiming();
  }
  (*m)->Close();
  s.managerSeconds = best;
  s.managerPeakKb = selfPeakKb();
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["peak_rss_MiB"] = static_cast<double>(s.managerPeakKb) / 1024.0;
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_Sqlite3CliCsv)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerExecute)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Shared &s = shared();
  if (s.managerSeconds > 0 && s.cliSeconds > 0) {
    std::printf("\n%lld rows x 5 columns, best of each\n", static_cast<long long>(kRows));
    std::printf("%-28s %9.1f ms   peak RSS %7.1f MiB\n", "sqlite3 -csv > /dev/null",
                s.cliSeconds * 1e3, static_cast<double>(s.cliPeakKb) / 1024.0);
    std::printf("%-28s %9.1f ms   peak RSS %7.1f MiB (%.1f MiB before the first read)\n",
                "SQLiteManager::Execute", s.managerSeconds * 1e3,
                static_cast<double>(s.managerPeakKb) / 1024.0,
                static_cast<double>(s.baselineKb) / 1024.0);
    std::printf("wall-time ratio manager / sqlite3: %.2f\n", s.managerSeconds / s.cliSeconds);
  }
  if (!s.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  return 0;
}
