// Reading a whole table of 1,000,000 rows and 5 columns: MySQLManager::Execute
// (one call returning every row as portable cells) beside the server's own
// command-line client writing the same rows as tab-separated text to
// /dev/null ("mariadb -N -B -e"), in the same run, against the server of
// scripts/services.sh. The figures that matter are the wall-time ratio and the
// peak memory of each side (getrusage: the process itself for the manager,
// the waited-for child for the client).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/service/mysql/mysql_manager.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kRows = 1000000;
constexpr char kDatabase[] = "vex_test_bench";
constexpr char kSelect[] = "SELECT * FROM t";

struct Shared {
  std::string host, port, user, password;
  std::string dir;
  std::string clientConfig; // the client's option file, readable by us only
  bool ready = false;
  std::string failure;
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

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : "";
}

vex::Result<std::shared_ptr<vex::MySQLManager>> open(const std::string &db) {
  const Shared &s = shared();
  return vex::NewMySQLManager("bench", s.host, std::stoll(s.port), db, s.user,
                              vex::SecretBytes(s.password), false, std::nullopt);
}

// An integer key, text, an exact decimal, a date-time and a text that is
// sometimes null, as a typical table holds.
bool prepare() {
  Shared &s = shared();
  if (s.ready || !s.failure.empty()) {
    return s.ready;
  }
  s.host = env("VEX_MYSQL_HOST");
  s.port = env("VEX_MYSQL_PORT");
  s.user = env("VEX_MYSQL_USER");
  s.password = env("VEX_MYSQL_PASSWORD");
  const std::string db = env("VEX_MYSQL_DB");
  if (s.host.empty() || s.port.empty() || s.user.empty() || db.empty()) {
    s.failure = "VEX_MYSQL_* is not set: source scripts/services.sh and run services_start";
    return false;
  }
  const auto ctx = vex::Context::Background();
  {
    auto admin = open(db);
    if (!admin.ok()) {
      s.failure = admin.error().message();
      return false;
    }
    for (const std::string &sql : {std::string("DROP DATABASE IF EXISTS ") + kDatabase,
                                   std::string("CREATE DATABASE ") + kDatabase}) {
      auto r = (*admin)->Execute(ctx, sql, {});
      if (r.resultCode == vex::kRCError) {
        s.failure = r.message;
        return false;
      }
    }
    (*admin)->Close();
  }
  auto m = open(kDatabase);
  if (!m.ok()) {
    s.failure = m.error().message();
    return false;
  }
  // One at a time: the CREATE commits on its own, as every DDL does.
  for (const std::string &sql : {
           std::string("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, amount "
                       "DECIMAL(12,2) NOT NULL, created DATETIME NOT NULL, note VARCHAR(40))"),
           "INSERT INTO t SELECT seq, CONCAT('customer-', seq), seq * 0.25, "
           "'2024-01-01 00:00:00' + INTERVAL seq SECOND, IF(seq % 10 = 0, NULL, "
           "CONCAT('note number ', seq % 97)) FROM seq_1_to_" +
               std::to_string(kRows),
       }) {
    auto r = (*m)->Execute(ctx, sql, {});
    if (r.resultCode == vex::kRCError) {
      s.failure = "cannot build the table: " + r.message;
      return false;
    }
  }
  (*m)->Close();
  char tmpl[] = "/tmp/mysql_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    s.failure = "mkdtemp failed";
    return false;
  }
  s.dir = tmpl;
  s.clientConfig = s.dir + "/client.cnf";
  {
    const mode_t old = umask(077);
    std::ofstream cnf(s.clientConfig);
    cnf << "[client]\nhost=" << s.host << "\nport=" << s.port << "\nuser=" << s.user
        << "\npassword=" << s.password << "\ndatabase=" << kDatabase << "\nskip-ssl\n";
    umask(old);
  }
  s.baselineKb = selfPeakKb();
  s.ready = true;
  return true;
}

void BM_MariadbCliBatch(benchmark::State &state) {
  if (!prepare()) {
    state.SkipWithError(shared().failure.c_str());
    return;
  }
  Shared &s = shared();
  double best = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string defaults = "--defaults-file=" + s.clientConfig;
    std::string sql = kSelect;
    char arg0[] = "mariadb";
    char noNames[] = "-N";
    char batch[] = "-B";
    char exec[] = "-e";
    char *argv[] = {arg0, defaults.data(), noNames, batch, exec, sql.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "mariadb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("mariadb failed (is the command-line client installed?)");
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
    state.SkipWithError(shared().failure.c_str());
    return;
  }
  Shared &s = shared();
  auto m = open(kDatabase);
  if (!m.ok()) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  const auto ctx = vex::Context::WithCancel(vex::Context::Background());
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

BENCHMARK(BM_MariadbCliBatch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerExecute)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    std::printf("%-28s %9.1f ms   peak RSS %7.1f MiB\n", "mariadb -N -B -e > /dev/null",
                s.cliSeconds * 1e3, static_cast<double>(s.cliPeakKb) / 1024.0);
    std::printf("%-28s %9.1f ms   peak RSS %7.1f MiB (%.1f MiB before the first read)\n",
                "MySQLManager::Execute", s.managerSeconds * 1e3,
                static_cast<double>(s.managerPeakKb) / 1024.0,
                static_cast<double>(s.baselineKb) / 1024.0);
    std::printf("wall-time ratio manager / mariadb: %.2f\n", s.managerSeconds / s.cliSeconds);
  }
  if (!s.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  return 0;
}
