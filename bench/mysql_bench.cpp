// Reading a whole table of 1,000,000 rows and 5 columns: MySQLManager::Execute
// (one call returning every row as portable cells) beside the server's own
// command-line client writing the same rows as tab-separated text to
// /dev/null ("mariadb -N -B -e"), in the same run, against the server of
// scripts/services.sh. The figures that matter are the wall-time ratio and the
// peak memory of each side (getrusage: the process itself for the manager,
// the waited-for child for the client).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "backend/service/mysql/mysql_manager.h"
#include "bench/bench_support.h"

namespace {

using vex::bench::selfPeakKb;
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
  s.cliSeconds = vex::bench::runToolLoop(
      state, "mariadb", {"mariadb", "--defaults-file=" + s.clientConfig, "-N", "-B", "-e", kSelect},
      "mariadb failed (is the command-line client installed?)", kRows, s.cliPeakKb);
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

BENCHMARK(BM_MariadbCliBatch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerExecute)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  if (!vex::bench::runBenchmarks(argc, argv)) {
    return 1;
  }
  const Shared &s = shared();
  vex::bench::printSummary(kRows, "mariadb -N -B -e > /dev/null", {s.cliSeconds, s.cliPeakKb},
                           "MySQLManager::Execute", {s.managerSeconds, s.managerPeakKb},
                           s.baselineKb, "mariadb");
  if (!s.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
  return 0;
}
