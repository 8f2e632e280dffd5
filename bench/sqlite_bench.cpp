// Reading a whole table of 1,000,000 rows and 5 columns: SQLiteManager::Execute
// (one call returning every row as portable cells) beside the engine's own
// command-line tool writing the same rows as CSV to /dev/null, in the same
// run. Both read the same file; the figures that matter are the wall-time
// ratio and the peak memory of each side (getrusage: the process itself for
// the manager, the waited-for child for the tool).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "backend/service/sqlite/sqlite_manager.h"
#include "bench/bench_support.h"

namespace {

using vex::bench::selfPeakKb;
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
  s.cliSeconds = vex::bench::runToolLoop(state, "sqlite3", {"sqlite3", "-csv", s.path, kSelect},
                                         "sqlite3 failed (is the command-line tool installed?)",
                                         kRows, s.cliPeakKb);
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
  const double best = vex::bench::runExecuteLoop(
      state, [&] { return (*m)->Execute(ctx, kSelect, {}); }, kRows);
  if (best == 0) {
    return;
  }
  (*m)->Close();
  s.managerSeconds = best;
  s.managerPeakKb = selfPeakKb();
  vex::bench::setRowCounters(state, kRows, s.managerPeakKb);
}

BENCHMARK(BM_Sqlite3CliCsv)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerExecute)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  if (!vex::bench::runBenchmarks(argc, argv)) {
    return 1;
  }
  const Shared &s = shared();
  vex::bench::printSummary(kRows, "sqlite3 -csv > /dev/null", {s.cliSeconds, s.cliPeakKb},
                           "SQLiteManager::Execute", {s.managerSeconds, s.managerPeakKb},
                           s.baselineKb, "sqlite3");
  if (!s.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  return 0;
}
