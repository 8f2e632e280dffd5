/*
 * Implements the shared benchmark helpers. They read load and peak memory from Linux /proc and
 * getrusage, spawn and time a command-line tool, run the two timed loops that feed Google
 * Benchmark, print the closing summary and read a whole Query answer through a HostClient. The
 * loops record each iteration's time by hand with SetIterationTime and keep the best one.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is handed to posix_spawnp so the tool inherits this process's environment.
extern char **environ;

namespace vex::bench {

std::string loadAverageText() {
  std::ifstream in("/proc/loadavg");
  // If /proc/loadavg cannot be read, both figures stay 0 and the text shows "load 0.0/0.0".
  double one = 0, five = 0;
  in >> one >> five;
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.1f/%.1f on %ld CPUs", one, five,
                ::sysconf(_SC_NPROCESSORS_ONLN));
  return buf;
}

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// On Linux ru_maxrss is already in KiB, so no conversion is needed.
long selfPeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long processPeakKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 only tests whether the line starts with "VmHWM:".
    if (line.rfind("VmHWM:", 0) == 0) {
      // stol skips the spaces after the label and stops at the unit, so "VmHWM:   12345 kB" yields
      // 12345.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Only children already reaped by waitpid count, which is why runToolLoop reads this after its
// loop.
long childrenPeakKb() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss;
}

std::optional<double> timeToolToDevNull(const char *file, std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, so the tool's standard error still reaches the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  // args is taken by value because posix_spawnp needs mutable char pointers. These pointers point
  // into the strings, which outlive the spawn.
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // The clock starts before the spawn, so process start-up is part of the measured time.
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, file, &actions, nullptr, argv.data(), environ);
  // The actions are only needed during the spawn and are released whether or not it succeeded.
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // waitpid runs only when the spawn succeeded, since || stops at rc != 0. Death by a signal or
  // any non-zero exit also counts as failure.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double runToolLoop(benchmark::State &state, const char *file, const std::vector<std::string> &args,
                   const char *failure, std::int64_t rows, long &peakKb) {
  double best = 0;
  for (auto _ : state) {
    const std::optional<double> secs = timeToolToDevNull(file, args);
    if (!secs) {
      state.SkipWithError(failure);
      return 0;
    }
    state.SetIterationTime(*secs);
    // best stays 0 until the first iteration sets it, which is why a return of 0 also means the
    // run was skipped.
    best = best == 0 ? *secs : std::min(best, *secs);
  }
  // Read once, after every iteration's child has been waited for, so it gives the largest child of
  // the whole loop.
  peakKb = childrenPeakKb();
  setRowCounters(state, rows, peakKb);
  return best;
}

double runExecuteLoop(benchmark::State &state, const std::function<DBResult()> &execute,
                      std::int64_t rows) {
  double best = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    DBResult r = execute();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // A wrong row count fails the run even when resultCode is kRCOk; with 1000 rows expected, a
    // result of 999 skips the run.
    if (r.resultCode != kRCOk || static_cast<std::int64_t>(r.results.size()) != rows) {
      state.SkipWithError("the manager did not return every row");
      return 0;
    }
    state.SetIterationTime(secs);
    best = best == 0 ? secs : std::min(best, secs);
    // The rows are freed by assigning an empty DBResult while timing is paused.
    state.PauseTiming();
    r = DBResult();
    state.ResumeTiming();
  }
  return best;
}

bool runBenchmarks(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags stop the program before any benchmark runs, and Shutdown is skipped on that
  // path.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return false;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

void setRowCounters(benchmark::State &state, std::int64_t rows, long peakKb) {
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKb) / 1024.0;
  state.SetItemsProcessed(state.iterations() * rows);
}

void printSummary(std::int64_t rows, const char *toolLabel, const Figures &tool,
                  const char *managerLabel, const Figures &manager, long baselineKb,
                  const char *toolName) {
  // A skipped side leaves 0 seconds, so nothing is printed and the ratio never divides by zero.
  if (manager.seconds <= 0 || tool.seconds <= 0) {
    return;
  }
  std::printf("\n%lld rows x 5 columns, best of each\n", static_cast<long long>(rows));
  std::printf("%-28s %9.1f ms   peak RSS %7.1f MiB\n", toolLabel, tool.seconds * 1e3,
              static_cast<double>(tool.peakKb) / 1024.0);
  std::printf("%-28s %9.1f ms   peak RSS %7.1f MiB (%.1f MiB before the first read)\n",
              managerLabel, manager.seconds * 1e3, static_cast<double>(manager.peakKb) / 1024.0,
              static_cast<double>(baselineKb) / 1024.0);
  std::printf("wall-time ratio manager / %s: %.2f\n", toolName, manager.seconds / tool.seconds);
}

bool readQueryAnswer(host::HostClient &c, const std::string &id, const nlohmann::json &data,
                     std::chrono::milliseconds timeout,
                     const std::function<void(std::string &&)> &onLine, AnswerHead &head) {
  // The request always names uuid "bench", so the caller must have connected under that uuid
  // first.
  if (!c.Send({{"action", "Query"}, {"uuid", "bench"}, {"requestId", id}, {"data", data}}).ok()) {
    return false;
  }
  auto first = c.ReadLine(timeout);
  if (!first.ok()) {
    return false;
  }
  auto meta = host::DecodeAnswerLine(*first);
  // Only an answer that carries totalChunks is treated as a query answer; anything else is printed
  // and fails the read.
  if (!meta.ok() || !meta->contains("totalChunks")) {
    std::fprintf(stderr, "query failed: %s\n", meta.ok() ? meta->dump().c_str() : "undecodable");
    return false;
  }
  const auto &stats = (*meta)["data"]["stats"];
  head.hasNext = stats.value("hasNext", false);
  head.rowCount = stats.value("rowCount", std::int64_t{0});
  // total counts the metadata line itself, so a total of 3 means two more lines are read after it.
  const auto total = (*meta)["totalChunks"].get<std::int64_t>();
  // The first line goes to onLine only after its fields have been read, because it is moved out
  // here.
  onLine(std::move(*first));
  for (std::int64_t i = 1; i < total; ++i) {
    auto l = c.ReadLine(timeout);
    if (!l.ok()) {
      return false;
    }
    onLine(std::move(*l));
  }
  return true;
}

} // namespace vex::bench
