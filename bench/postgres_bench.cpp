// A million rows of five columns (int, bigint, numeric, text, timestamptz)
// through the PostgreSQL manager, rendered to portable cells, beside psql
// writing the same rows as text to /dev/null, in the same run. Needs the
// server of scripts/services.sh (VEX_PG_*); skips with a message without it.
//
// The libpq/ benchmarks compare the ways libpq 15 can hand over a large
// result, with nothing rendered: the whole result at once (what psql does),
// one row per PGresult (single-row mode, what the session uses), and
// batches of rows fetched from a cursor.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include "backend/service/postgres/postgres_manager.h"

// BM_Psql copies this environment, minus the variables that begin with "PG", for psql.
extern char **environ;

namespace {

// The rows come from generate_series, so no table has to exist; the series end must equal kRows.
constexpr char kQuery[] =
    "SELECT i::int, i::bigint * 1000003, (i / 7.0)::numeric(20, 6), 'row ' || i, "
    "timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second' "
    "FROM generate_series(1, 1000000) AS s(i)";
constexpr std::int64_t kRows = 1000000;

struct Server {
  std::string host, port, user, password, db;
};

// Filled in by main before any benchmark runs.
Server server;

// An empty variable counts as unset.
const char *env(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// ru_maxrss is a high-water mark: for RUSAGE_SELF, this process's peak; for RUSAGE_CHILDREN, the
// largest peak among waited-for children.
long peakRssKb(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss; // kilobytes on Linux
}

// Each iteration runs the whole query, and a failed or short result stops the run.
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
  // kIsRate divides by the measured time, so 3 iterations give 3,000,000 rows over their total
  // time.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  (*m)->Close();
}

void BM_Psql(benchmark::State &state) {
  // The password reaches psql through its own environment only.
  std::vector<std::string> envStrings;
  for (char **e = environ; *e != nullptr; ++e) {
    // Drops every variable that begins with "PG", so none of them can change psql's connection and
    // only the password set below reaches it.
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
  // The environment and argv are built once, outside the timed loop; -X skips psql's startup file,
  // and -At prints unaligned tuples only.
  std::vector<std::string> args = {"psql",    "-X",        "-At", "-h",        server.host,
                                   "-p",      server.port, "-U",  server.user, "-d",
                                   server.db, "-c",        kQuery};
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  // Each iteration starts psql with its output on /dev/null and waits for it, so the time includes
  // process start and connecting.
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "psql", &fa, nullptr, argv.data(), childEnv.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // A failed spawn, a signal or a nonzero exit ends the run with an error.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// The rows of process_bench's table, without the table.
constexpr char kReadQuery[] =
    "SELECT i AS id, 'name-' || i AS name, (i * 0.25)::float8 AS amount, i % 1000 AS qty, "
    "'a note of some length for row ' || i AS note FROM generate_series(1, 1000000) i";

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgConnPtr connectLibpq() {
  const char *keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char *values[] = {server.host.c_str(),
                          server.port.c_str(),
                          server.user.c_str(),
                          server.password.c_str(),
                          server.db.c_str(),
                          "disable",
                          nullptr};
  PgConnPtr conn(PQconnectdbParams(keys, values, 0), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    // An empty pointer signals failure, and the failed connection is still freed by PQfinish.
    return PgConnPtr(nullptr, PQfinish);
  }
  return conn;
}

// Touches every cell as a renderer would, so no mode is measured lazily.
std::size_t touchRows(const PGresult *res) {
  std::size_t bytes = 0;
  const int rows = PQntuples(res);
  const int cols = PQnfields(res);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(res, r, c) == 0) {
        // Adding each value's first byte as well as its length makes the sum depend on the value's
        // contents, not just its size.
        bytes += static_cast<std::size_t>(PQgetlength(res, r, c)) +
                 static_cast<unsigned char>(PQgetvalue(res, r, c)[0]);
      }
    }
  }
  return bytes;
}

bool runSimple(PGconn *conn, const char *sql) {
  PgResultPtr res(PQexec(conn, sql), PQclear);
  // Only PGRES_COMMAND_OK counts, so a statement that returns rows gives false.
  return PQresultStatus(res.get()) == PGRES_COMMAND_OK;
}

void BM_LibpqWhole(benchmark::State &state) {
  PgConnPtr conn = connectLibpq();
  if (!conn) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    // PQexec returns only after libpq has buffered all 1,000,000 rows, so the whole result is in
    // memory at once.
    PgResultPtr res(PQexec(conn.get(), kReadQuery), PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != kRows) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(touchRows(res.get()));
  }
}

void BM_LibpqSingleRow(benchmark::State &state) {
  PgConnPtr conn = connectLibpq();
  if (!conn) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (PQsendQueryParams(conn.get(), kReadQuery, 0, nullptr, nullptr, nullptr, nullptr, 0) == 0 ||
        PQsetSingleRowMode(conn.get()) == 0) {
      state.SkipWithError("send failed");
      break;
    }
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    while (PGresult *raw = PQgetResult(conn.get())) {
      PgResultPtr res(raw, PQclear);
      rows += PQntuples(res.get());
      bytes += touchRows(res.get());
    }
    benchmark::DoNotOptimize(bytes);
    if (rows != kRows) {
      state.SkipWithError("query failed");
      break;
    }
  }
}

void BM_LibpqCursor(benchmark::State &state) {
  PgConnPtr conn = connectLibpq();
  if (!conn) {
    state.SkipWithError("connect failed");
    return;
  }
  // state.range(0) is the batch size from Arg, 1000 or 10000; at 10000 that is 100 fetches with
  // rows and one empty fetch.
  const std::string fetch = "FETCH " + std::to_string(state.range(0)) + " FROM vex_bench_rows";
  const std::string declare =
      std::string("DECLARE vex_bench_rows NO SCROLL CURSOR FOR ") + kReadQuery;
  for (auto _ : state) {
    // The cursor exists only inside the transaction, so the COMMIT below closes it and the next
    // iteration can declare the same name again.
    if (!runSimple(conn.get(), "BEGIN") || !runSimple(conn.get(), declare.c_str())) {
      state.SkipWithError("declare failed");
      break;
    }
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    for (;;) {
      PgResultPtr res(PQexec(conn.get(), fetch.c_str()), PQclear);
      // A failed fetch also ends the loop, and the row check below turns the short count into an
      // error.
      if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) == 0) {
        break;
      }
      rows += PQntuples(res.get());
      bytes += touchRows(res.get());
    }
    benchmark::DoNotOptimize(bytes);
    runSimple(conn.get(), "COMMIT");
    if (rows != kRows) {
      state.SkipWithError("query failed");
      break;
    }
  }
}

// Keeps the real time of each benchmark for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // Only per-iteration runs without errors are kept, not aggregates, keyed by the registered
      // name; both times are in the same unit, so their ratio has no unit.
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
    // Exits 0, so a machine without the server reports a skip, not a failure.
    return 0;
  }
  server = {host, port, user, password, db};

  // psql first, so that the peak memory measured afterwards is the
  // manager's own.
  benchmark::RegisterBenchmark("psql -At > /dev/null", BM_Psql)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Taken before any benchmark runs, as the process's starting baseline.
  const long atStart = peakRssKb(RUSAGE_SELF);
  benchmark::RegisterBenchmark("PostgresDBManager::Execute", BM_Manager)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("libpq/whole result", BM_LibpqWhole)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("libpq/single-row mode", BM_LibpqSingleRow)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("libpq/cursor batches", BM_LibpqCursor)
      ->Arg(1000)
      ->Arg(10000)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Initialize comes after registration, so command-line filters and options apply to these
  // benchmarks.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto psql = reporter.seconds.find("psql -At > /dev/null");
  const auto mgr = reporter.seconds.find("PostgresDBManager::Execute");
  // A ratio is printed only when both benchmarks finished without error and psql's time is above
  // zero.
  if (psql != reporter.seconds.end() && mgr != reporter.seconds.end() && psql->second > 0) {
    std::printf("\nmanager / psql time: %.2f\n", mgr->second / psql->second);
  }
  // Integer division turns kilobytes into whole megabytes.
  std::printf("peak RSS: bench process %ld MB (at start: %ld MB), psql %ld MB\n",
              peakRssKb(RUSAGE_SELF) / 1024, atStart / 1024, peakRssKb(RUSAGE_CHILDREN) / 1024);
  return 0;
}
