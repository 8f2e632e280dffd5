// A million rows of five columns (int, bigint, numeric, text, timestamptz)
// through the PostgreSQL manager, rendered to portable cells, beside psql
// writing the same rows as text to /dev/null, in the same run. Needs the
// server of scripts/services.sh (VEX_PG_*); skips with a message without it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/service/postgres/postgres_manager.h"

extern char **environ;

namespace {

constexpr char kQuery[] =
    "SELECT i::int, i::bigint * 1000003, (i / 7.0)::numeric(20, 6), 'row ' || i, "
    "timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second' "
    "FROM generate_series(1, 1000000) AS s(i)";
constexpr std::int64_t kRows = 1000000;

struct Server {
  std::string host, port, user, password, db;
};

Server server;

const char *env(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

long peakRssKb(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss; // kilobytes on Linux
}

void BM_Manager(benchmark::State &state) {
  auto m = vex::NewPostgresManager("bench", server.host, std::stoll(server.port), server.db,
                                   server.user, vex::SecretBytes(server.password), false,
                                   vex::SSLConfig{.mode = "disable"});
  if (!m.ok()) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    vex::DBResult r = (*m)->Execute(vex::Context::Background(), kQuery, {});
    if (r.resultCode != vex::kRCOk || static_cast<std::int64_t>(r.results.size()) != kRows) {
      state.SkipWithError(r.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  (*m)->Close();
}

void BM_Psql(benchmark::State &state) {
  // The password reaches psql through its own environment only.
  std::vector<std::string> envStrings;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("PG", 0) != 0) {
      envStrings.emplace_back(*e);
    }
  }
  envStrings.push_back("PGPASSWORD=" + server.password);
  std::vector<char *> childEnv;
  for (auto &s : envStrings) {
    childEnv.push_back(s.data());
  }
  childEnv.push_back(nullptr);
  std::vector<std::string> args = {"psql",    "-X",        "-At", "-h",        server.host,
                                   "-p",      server.port, "-U",  server.user, "-d",
                                   server.db, "-c",        kQuery};
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "psql", &fa, nullptr, argv.data(), childEnv.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// Keeps the real time of each benchmark for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char **argv) {
  const char *host = env("VEX_PG_HOST");
  const char *port = env("VEX_PG_PORT");
  const char *user = env("VEX_PG_USER");
  const char *password = env("VEX_PG_PASSWORD");
  const char *db = env("VEX_PG_DB");
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr ||
      db == nullptr) {
    std::printf("postgres_bench: VEX_PG_* not set (source scripts/services.sh and run "
                "services_start); skipped\n");
    return 0;
  }
  server = {host, port, user, password, db};

  // psql first, so that the peak memory measured afterwards is the
  // manager's own.
  benchmark::RegisterBenchmark("psql -At > /dev/null", BM_Psql)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const long atStart = peakRssKb(RUSAGE_SELF);
  benchmark::RegisterBenchmark("PostgresDBManager::Execute", BM_Manager)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto psql = reporter.seconds.find("psql -At > /dev/null");
  const auto mgr = reporter.seconds.find("PostgresDBManager::Execute");
  if (psql != reporter.seconds.end() && mgr != reporter.seconds.end() && psql->second > 0) {
    std::printf("\nmanager / psql time: %.2f\n", mgr->second / psql->second);
  }
  std::printf("peak RSS: bench process %ld MB (at start: %ld MB), psql %ld MB\n",
              peakRssKb(RUSAGE_SELF) / 1024, atStart / 1024, peakRssKb(RUSAGE_CHILDREN) / 1024);
  return 0;
}
