// A 1,000,000-row, 5-column SQLite table read through the sidecar binary the
// way the host reads it (one query for every row, then pages of 10,000),
// beside the sqlite3 command-line tool writing the same rows as CSV to
// /dev/null, in the same run. Each sidecar road runs in a fresh child, so the
// peak memory read from /proc before it quits belongs to that road alone.
//
// The timed part ends when the last answer line has arrived; the lines are
// decoded afterwards to check the row count, so JSON building in this host
// does not count against the sidecar.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tools/host_client.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kPage = 10000;
constexpr std::chrono::seconds kTimeout(120);
constexpr char kSelect[] = "SELECT id, name, amount, qty, note FROM t ORDER BY id";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool MakeTable(const std::string &path) {
  sqlite3 *raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    return false;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  const std::string sql =
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, qty INTEGER, note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) +
      ") INSERT INTO t SELECT i, 'name-' || i, i * 0.25, i % 1000, "
      "'a note of some length for row ' || i FROM n;";
  char *err = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "cannot fill the table: %s\n", err ? err : "");
    sqlite3_free(err);
    return false;
  }
  return true;
}

struct Road {
  double seconds = 0;
  long peakKb = -1;
  std::int64_t rows = 0;
  std::size_t lines = 0;
  bool ok = false;
};

// Rows carried by already received answer lines.
std::int64_t CountRows(const std::vector<std::string> &lines) {
  std::int64_t rows = 0;
  for (const auto &l : lines) {
    auto a = vex::host::DecodeAnswerLine(l);
    if (!a.ok()) {
      return -1;
    }
    if (a->contains("data") && (*a)["data"].contains("results")) {
      rows += static_cast<std::int64_t>((*a)["data"]["results"].size());
    }
  }
  return rows;
}

// Sends one query and receives every line of its answer; the first line (the
// metadata) is decoded for the number of lines to expect and for hasNext.
bool QueryLines(vex::host::HostClient &c, const std::string &id, const json &data,
                std::vector<std::string> &out, bool &hasNext) {
  if (!c.Send({{"action", "Query"}, {"uuid", "bench"}, {"requestId", id}, {"data", data}}).ok()) {
    return false;
  }
  auto first = c.ReadLine(kTimeout);
  if (!first.ok()) {
    return false;
  }
  auto meta = vex::host::DecodeAnswerLine(*first);
  if (!meta.ok() || !meta->contains("totalChunks")) {
    std::fprintf(stderr, "query failed: %s\n", meta.ok() ? meta->dump().c_str() : "undecodable");
    return false;
  }
  hasNext = (*meta)["data"]["stats"].value("hasNext", false);
  const auto total = (*meta)["totalChunks"].get<std::size_t>();
  out.push_back(std::move(*first));
  for (std::size_t i = 1; i < total; ++i) {
    auto l = c.ReadLine(kTimeout);
    if (!l.ok()) {
      return false;
    }
    out.push_back(std::move(*l));
  }
  return true;
}

// One fresh sidecar: connect, run the reads (whole or paged), read the peak
// memory and quit.
Road Sidecar(const std::string &dir, const std::string &db, bool paged) {
  Road r;
  auto started = vex::host::HostClient::Start(VEX_SIDECAR_BIN);
  if (!started.ok() || !(*started)->Handshake().ok()) {
    std::fprintf(stderr, "cannot start the sidecar\n");
    return r;
  }
  auto &c = **started;
  auto call = [&](const std::string &action, const json &data) {
    if (!c.Send({{"action", action}, {"uuid", "bench"}, {"requestId", action}, {"data", data}})
             .ok()) {
      return false;
    }
    auto a = c.ReadAnswer(kTimeout);
    return a.ok() && (*a)["success"] == true;
  };
  if (!call("SetWorkingDirectory", {{"logFolderPath", dir + "/logs"}}) ||
      !call("Connect", {{"type", "sqlite"}, {"path", db}})) {
    std::fprintf(stderr, "cannot connect the sidecar\n");
    return r;
  }

  std::vector<std::string> lines;
  lines.reserve(32768);
  bool hasNext = false;
  const auto t0 = Clock::now();
  if (!paged) {
    if (!QueryLines(c, "all", {{"sql", kSelect}, {"virtualPageSize", kRows}}, lines, hasNext)) {
      return r;
    }
  } else {
    std::int64_t offset = 0;
    do {
      if (!QueryLines(c, "p" + std::to_string(offset),
                      {{"sql", kSelect}, {"virtualPageSize", kPage}, {"virtualOffset", offset}},
                      lines, hasNext)) {
        return r;
      }
      offset += kPage;
    } while (hasNext);
  }
  r.seconds = Seconds(Clock::now() - t0);
  r.peakKb = vex::bench::processPeakKb(c.pid());
  r.lines = lines.size();
  r.rows = CountRows(lines);
  r.ok = r.rows == kRows;
  (void)c.Send({{"action", "Quit"}, {"uuid", "bench"}, {"requestId", "q"}});
  (void)c.Wait(kTimeout);
  return r;
}

// sqlite3 -csv db "SELECT ..." > /dev/null, with its own peak memory from
// wait4.
Road Cli(const std::string &db) {
  Road r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string sql = kSelect;
  std::string bin = "sqlite3", csv = "-csv", path = db;
  char *argv[] = {bin.data(), csv.data(), path.data(), sql.data(), nullptr};
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    return r;
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) {
    return r;
  }
  r.seconds = Seconds(Clock::now() - t0);
  r.peakKb = ru.ru_maxrss;
  r.rows = kRows;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

} // namespace

int main() {
  char tmpl[] = "/tmp/vex-sidecar-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string db = dir + "/t.db";
  if (!MakeTable(db)) {
    return 1;
  }
  std::printf("table: %lld rows x 5 columns, %.1f MB file\n", static_cast<long long>(kRows),
              std::filesystem::file_size(db) / 1e6);

  // The CLI first and last: the file is in the page cache for every road,
  // and the two CLI figures show how steady the machine is.
  const Road cli1 = Cli(db);
  const Road whole = Sidecar(dir, db, false);
  const Road paged = Sidecar(dir, db, true);
  const Road cli2 = Cli(db);
  std::filesystem::remove_all(dir);
  if (!cli1.ok || !cli2.ok || !whole.ok || !paged.ok) {
    std::fprintf(stderr, "a road failed (rows: whole %lld, paged %lld)\n",
                 static_cast<long long>(whole.rows), static_cast<long long>(paged.rows));
    return 1;
  }
  const double cli = std::min(cli1.seconds, cli2.seconds);
  std::printf("sqlite3 -csv > /dev/null     %8.3f s (runs %.3f / %.3f), peak %ld kB\n", cli,
              cli1.seconds, cli2.seconds, std::max(cli1.peakKb, cli2.peakKb));
  std::printf("sidecar, one page of %lld  %8.3f s  x%.2f of sqlite3, %zu lines, peak %ld kB\n",
              static_cast<long long>(kRows), whole.seconds, whole.seconds / cli, whole.lines,
              whole.peakKb);
  std::printf("sidecar, pages of %lld      %8.3f s  x%.2f of sqlite3, %zu lines, peak %ld kB\n",
              static_cast<long long>(kPage), paged.seconds, paged.seconds / cli, paged.lines,
              paged.peakKb);
  return 0;
}
