// Query-log throughput on one data source: a start and an outcome entry per
// statement, beside a bare append of lines of the same size to show what the
// formatting, masking and locking cost.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "backend/service/query_log.h"

namespace {

using std::chrono::milliseconds;

const char *kUuid = "0b9d3f4e-6c1a-4f7e-9a55-bench0000001";

std::string TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/query_log_bench_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr)
    std::abort();
  return tmpl;
}

std::string LongInsert() {
  std::string sql = "INSERT INTO events (id, kind, payload) VALUES ";
  for (int i = 0; i < 100; ++i) {
    if (i > 0)
      sql += ", ";
    sql += "(" + std::to_string(i) + ", 'click', '{\"x\": " + std::to_string(i * 7) + "}')";
  }
  return sql;
}

// Shared by the threads of one run; set up and torn down by thread 0 (the
// threads meet at the start and the end of the timed loop).
std::string g_dir;

void Setup(const benchmark::State &state) {
  if (state.thread_index() != 0)
    return;
  g_dir = TempDir();
  vex::SetLogFolder(g_dir);
}

void Teardown(benchmark::State &state) {
  if (state.thread_index() != 0)
    return;
  (void)vex::DeleteLogFiles(kUuid);
  vex::SetLogFolder("");
  std::filesystem::remove_all(g_dir);
}

void BM_LogStatement(benchmark::State &state, const std::string &sql, std::int64_t affected,
                     std::int64_t returned) {
  Setup(state);
  for (auto _ : state) {
    vex::LogSQLStart(kUuid, sql);
    vex::LogSQLResult(kUuid, sql, affected, returned, milliseconds(3), nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  Teardown(state);
}

void BM_LogSelect(benchmark::State &state) {
  static const std::string sql = "SELECT id, name FROM users WHERE id = 42";
  BM_LogStatement(state, sql, 0, 1);
}

void BM_LogCredentialBearing(benchmark::State &state) {
  static const std::string sql = "ALTER USER app IDENTIFIED BY 'correct horse battery staple'";
  BM_LogStatement(state, sql, 0, 0);
}

void BM_LogLongInsert(benchmark::State &state) {
  static const std::string sql = LongInsert();
  BM_LogStatement(state, sql, 100, 0);
}

// The floor: two write(2) calls of preformatted entries of the same size as
// BM_LogSelect's.
void BM_RawAppend(benchmark::State &state) {
  std::string dir = TempDir();
  std::string path = dir + "/raw.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    std::abort();
  const std::string start =
      "[2024-01-02T03:04:05+01:00] \n> SELECT id, name FROM users WHERE id = 42\n";
  const std::string result = "[2024-01-02T03:04:05+01:00] finished - returned 1 row\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, start.data(), start.size()));
    benchmark::DoNotOptimize(::write(fd, result.data(), result.size()));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_LogSelect)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_LogCredentialBearing);
BENCHMARK(BM_LogLongInsert);
BENCHMARK(BM_RawAppend);

} // namespace

BENCHMARK_MAIN();
