// Reading 1,000,000 rows of 5 columns from a DuckDB file: DuckDBManager::Execute
// (every row rendered to portable cells and kept in the result) beside a small
// program on DuckDB's C API that streams the same query and renders every cell
// to text, keeping the texts, in the same run. Each side runs in a child
// process of its own (this binary, started again), so that the peak memory
// each reports (getrusage) is its own; the figures that matter are the
// wall-time ratio and the two peaks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <duckdb.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/service/duckdb/duckdb_manager.h"
#include "bench/bench_support.h"

// Builds a one-million-row DuckDB file once in a temporary directory, then times two readers of
// the same SELECT, each in a child process started from this same binary with a flag, a side name
// and the file path. The parent reads the child's one output line, "<best seconds> <peak KiB>",
// through a pipe and reports it as manual iteration time and counters. main prints the comparison
// and removes the directory. The C API side walks fetched chunks column by column, checks validity
// masks for nulls, and keeps each row as text (or prints it for "capi-print"); the manager side
// calls Execute and counts the result rows.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
// Both the size of the table built by prepare and the count every child run must return, or the
// child exits with status 1.
constexpr std::int64_t kRows = 1000000;
// Each child reports only its fastest run, while its peak memory covers all of them.
constexpr int kRuns = 3;
constexpr char kSelect[] = "SELECT id, name, amount, created, flag FROM t";
// Appended to the file path as URL-style options; runCapi sets the same two settings through
// duckdb_set_config instead.
constexpr char kOffline[] = "?autoinstall_known_extensions=false&autoload_known_extensions=false";
// Marks a child run in argv[1]; main checks for it before any benchmark setup.
constexpr char kChildFlag[] = "--duckdb-bench-child";

// Absolute path of this binary, set by main before benchmarks run; runChild starts it again.
std::string &selfPath() {
  static std::string p;
  return p;
}

// Filled from the child's output line by runChild.
struct Side {
  double best = 0; // seconds
  long peakKb = 0;
};

// Process-wide state; path is the file both sides read, and ready stops the second benchmark's
// prepare call from building the table again.
struct Shared {
  std::string dir;
  std::string path;
  bool ready = false;
  Side capi;
  Side manager;
};

Shared &shared() {
  static Shared s;
  return s;
}

using vex::bench::selfPeakKb;

// Makes a fresh directory and fills bench.duckdb through the manager, closing it before any child
// opens the file. On any failure it returns false and ready stays false.
bool prepare() {
  Shared &s = shared();
  if (s.ready) {
    return true;
  }
  // mkdtemp rewrites the six X's in place, so the template must be a writable array; afterwards it
  // holds the created directory's name.
  char tmpl[] = "/tmp/duckdb_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return false;
  }
  s.dir = tmpl;
  s.path = s.dir + "/bench.duckdb";
  auto m = vex::NewDuckDBManager("bench", s.path + kOffline);
  if (!m.ok()) {
    std::fprintf(stderr, "cannot open: %s\n", m.error().message().c_str());
    return false;
  }
  // One CREATE TABLE AS over range(kRows): amount is i*0.25 at scale 2 (i=3 gives 0.75), created
  // advances one second per row plus i % 1000 milliseconds, flag is true for every third id.
  auto r = (*m)->ExecuteUpdates(
      vex::Context::Background(),
      {"CREATE TABLE t AS SELECT i AS id, 'customer-' || i AS name, (i * 0.25)::DECIMAL(12,2) "
       "AS amount, TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND + INTERVAL (i % 1000) "
       "MILLISECOND AS created, i % 3 = 0 AS flag FROM range(" +
       std::to_string(kRows) + ") r(i)"});
  (*m)->Close();
  // Only kRCError counts as failure here, whereas runManager demands kRCOk.
  if (r.resultCode == vex::kRCError) {
    std::fprintf(stderr, "cannot build the table: %s\n", r.message.c_str());
    return false;
  }
  s.ready = true;
  return true;
}

// ---------------------------------------------------------------- the C API side

void appendDecimal(std::string &out, std::int64_t v, int scale) {
  // v is the unscaled decimal; the digits of |v| are padded to at least scale+1 so a digit always
  // precedes the point. With scale 2, v=-5 gives "005" and prints "-0.05"; v=75 prints "0.75".
  char buf[32];
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN representable; at most 20
  // digits go into buf.
  std::uint64_t a = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  auto r = std::to_chars(buf, buf + sizeof(buf), a);
  std::string digits(buf, r.ptr);
  if (digits.size() <= static_cast<std::size_t>(scale)) {
    digits.insert(0, static_cast<std::size_t>(scale) + 1 - digits.size(), '0');
  }
  if (neg) {
    out.push_back('-');
  }
  out.append(digits, 0, digits.size() - static_cast<std::size_t>(scale));
  out.push_back('.');
  out.append(digits, digits.size() - static_cast<std::size_t>(scale));
}

// The fraction is appended as six microsecond digits only when non-zero, so whole seconds print
// without a point.
void appendTimestamp(std::string &out, duckdb_timestamp ts) {
  const duckdb_timestamp_struct t = duckdb_from_timestamp(ts);
  out += fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.date.year, t.date.month,
                     t.date.day, t.time.hour, t.time.min, t.time.sec);
  if (t.time.micros != 0) {
    out += fmt::format(".{:06d}", t.time.micros);
  }
}

// Streams the query and renders every cell to text, as a client of the C API
// that shows the rows would: kept in memory, or, with print, written to
// standard output one tab-separated line per row as a command-line client
// does (process_bench reads them).
std::size_t runCapi(const std::string &path, bool print = false) {
  // On an open failure this returns 0, which childMain treats as a wrong row count.
  duckdb_database db = nullptr;
  duckdb_config config = nullptr;
  duckdb_create_config(&config);
  duckdb_set_config(config, "autoinstall_known_extensions", "false");
  duckdb_set_config(config, "autoload_known_extensions", "false");
  char *err = nullptr;
  if (duckdb_open_ext(path.c_str(), &db, config, &err) != DuckDBSuccess) {
    std::fprintf(stderr, "open: %s\n", err ? err : "?");
    return 0;
  }
  duckdb_destroy_config(&config);
  duckdb_connection conn = nullptr;
  duckdb_connect(db, &conn);
  duckdb_prepared_statement ps = nullptr;
  duckdb_prepare(conn, kSelect, &ps);
  duckdb_pending_result pending = nullptr;
  // The pending streaming result lets duckdb_fetch_chunk pull chunks as they are produced.
  duckdb_pending_prepared_streaming(ps, &pending);
  duckdb_result result;
  duckdb_execute_pending(pending, &result);
  // The scale is read once from column 2's type, since its DECIMAL values arrive as unscaled
  // 64-bit integers.
  duckdb_logical_type amountType = duckdb_column_logical_type(&result, 2);
  const int scale = duckdb_decimal_scale(amountType);
  duckdb_destroy_logical_type(&amountType);

  std::vector<std::vector<std::string>> rows;
  std::size_t printed = 0;
  // A null chunk ends the stream; each chunk is destroyed after its rows are rendered.
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
    const idx_t n = duckdb_data_chunk_get_size(chunk);
    // Column arrays are cast by position to the physical types of kSelect's columns; changing the
    // query or the table's types means changing these casts.
    auto *ids =
        static_cast<std::int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
    auto *names = static_cast<duckdb_string_t *>(
        duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
    auto *amounts =
        static_cast<std::int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 2)));
    auto *created = static_cast<duckdb_timestamp *>(
        duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 3)));
    auto *flags =
        static_cast<bool *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 4)));
    // A null validity pointer means every row of that column is valid, which valid checks before
    // testing the bit.
    std::uint64_t *validity[5];
    for (idx_t c = 0; c < 5; ++c) {
      validity[c] = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(chunk, c));
    }
    for (idx_t i = 0; i < n; ++i) {
      // Null cells stay empty strings.
      std::vector<std::string> row(5);
      auto valid = [&](int c) {
        return validity[c] == nullptr || duckdb_validity_row_is_valid(validity[c], i);
      };
      if (valid(0)) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), ids[i]);
        row[0].assign(buf, r.ptr);
      }
      if (valid(1)) {
        row[1].assign(duckdb_string_t_data(&names[i]), duckdb_string_t_length(names[i]));
      }
      if (valid(2)) {
        appendDecimal(row[2], amounts[i], scale);
      }
      if (valid(3)) {
        appendTimestamp(row[3], created[i]);
      }
      if (valid(4)) {
        row[4] = flags[i] ? "true" : "false";
      }
      // Printed rows are dropped at once; otherwise they are moved into rows, so the kept texts
      // count toward the child's peak.
      if (print) {
        for (int c = 0; c < 5; ++c) {
          std::fputs(row[c].c_str(), stdout);
          std::fputc(c == 4 ? '\n' : '\t', stdout);
        }
        ++printed;
      } else {
        rows.push_back(std::move(row));
      }
    }
    duckdb_destroy_data_chunk(&chunk);
  }
  // Count is taken before teardown, which releases handles in reverse order of creation.
  const std::size_t count = print ? printed : rows.size();
  duckdb_destroy_result(&result);
  duckdb_destroy_pending(&pending);
  duckdb_destroy_prepare(&ps);
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return count;
}

// Returns the size of Execute's whole result, held until return so it counts in the child's peak;
// 0 on open or query failure.
std::size_t runManager(const std::string &path) {
  auto m = vex::NewDuckDBManager("bench", path + kOffline);
  if (!m.ok()) {
    std::fprintf(stderr, "open: %s\n", m.error().message().c_str());
    return 0;
  }
  vex::DBResult r = (*m)->Execute(vex::Context::Background(), kSelect, {});
  if (r.resultCode != vex::kRCOk) {
    std::fprintf(stderr, "query: %s\n", r.message.c_str());
    return 0;
  }
  const std::size_t count = r.results.size();
  (*m)->Close();
  return count;
}

// The child: kRuns timed runs of one side, then "<best seconds> <peak KiB>".
int childMain(const std::string &side, const std::string &path) {
  double best = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    const std::size_t n = side == "capi" ? runCapi(path) : runManager(path);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // A run returning anything but kRows, 0 from an error included, fails the child.
    if (static_cast<std::int64_t>(n) != kRows) {
      std::fprintf(stderr, "%s returned %zu rows\n", side.c_str(), n);
      return 1;
    }
    best = best == 0 ? secs : std::min(best, secs);
  }
  // The single line the parent parses with sscanf.
  std::printf("%.6f %ld\n", best, selfPeakKb());
  return 0;
}

// Runs this binary as a child with its stdout on the pipe's write end, then reads until EOF and
// parses the two fields.
bool runChild(const std::string &side, Side &out) {
  int fds[2];
  if (pipe(fds) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = selfPath();
  std::string flag = kChildFlag;
  std::string sideArg = side;
  std::string path = shared().path;
  char *argv[] = {self.data(), flag.data(), sideArg.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or read would never see EOF.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  std::string text;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Output is parsed only after a clean zero exit, and sscanf must fill both fields.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  return std::sscanf(text.c_str(), "%lf %ld", &out.best, &out.peakKb) == 2;
}

// With Iterations(1) this spawns one child; its best run time, not the spawn's wall time, becomes
// the iteration time.
void runSide(benchmark::State &state, const std::string &side, Side &out) {
  if (!prepare()) {
    state.SkipWithError("cannot build the table");
    return;
  }
  for (auto _ : state) {
    if (!runChild(side, out)) {
      state.SkipWithError("the child run failed");
      return;
    }
    state.SetIterationTime(out.best);
  }
  vex::bench::setRowCounters(state, kRows, out.peakKb);
}

void BM_DuckDBCApiText(benchmark::State &state) { runSide(state, "capi", shared().capi); }
void BM_DuckDBManagerExecute(benchmark::State &state) {
  runSide(state, "manager", shared().manager);
}

BENCHMARK(BM_DuckDBCApiText)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDBManagerExecute)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// Child dispatch comes first: "capi-print" exits 0 only when all kRows rows were printed.
int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0 &&
      std::strcmp(argv[2], "capi-print") == 0) {
    return runCapi(argv[3], true) == static_cast<std::size_t>(kRows) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) {
    return childMain(argv[2], argv[3]);
  }
  std::error_code ec;
  // /proc/self/exe gives an absolute path however the binary was invoked; argv[0] is the fallback
  // when it can't be resolved.
  selfPath() = std::filesystem::canonical("/proc/self/exe", ec).string();
  if (ec) {
    selfPath() = argv[0];
  }
  if (!vex::bench::runBenchmarks(argc, argv)) {
    return 1;
  }
  const Shared &s = shared();
  // Prints the summary only when both sides produced a time.
  if (s.capi.best > 0 && s.manager.best > 0) {
    std::printf("\n%lld rows x 5 columns, best of %d runs each\n", static_cast<long long>(kRows),
                kRuns);
    std::printf("%-32s %9.1f ms   peak RSS %7.1f MiB\n", "C API, every cell to text",
                s.capi.best * 1e3, static_cast<double>(s.capi.peakKb) / 1024.0);
    std::printf("%-32s %9.1f ms   peak RSS %7.1f MiB\n", "DuckDBManager::Execute",
                s.manager.best * 1e3, static_cast<double>(s.manager.peakKb) / 1024.0);
    std::printf("wall-time ratio manager / C API: %.2f\n", s.manager.best / s.capi.best);
  }
  // Removes the directory only if prepare created one; errors are ignored through ec.
  if (!s.dir.empty()) {
    std::filesystem::remove_all(s.dir, ec);
  }
  return 0;
}
