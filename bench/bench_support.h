#pragma once

// Pieces the engine benchmarks share: timing the engine's own command-line
// tool as a child, timing the manager's Execute, peak memory and the closing
// summary. Each benchmark keeps its own table, queries and labels.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/service/records.h"
#include "tools/host_client.h"

namespace vex::bench {

// The machine's load as "load 1.0/2.0 on 8 CPUs" (one and five minutes),
// printed with each figure: timings on a busy machine read differently.
std::string loadAverageText();

// Peak resident memory of this process, in KiB.
long selfPeakKb();

// Peak resident memory of a running process (VmHWM), in KiB; -1 when unreadable.
long processPeakKb(int pid);

// Peak resident memory of the largest waited-for child, in KiB.
long childrenPeakKb();

// Peak resident memory of a running process, in KiB (-1 when unreadable):
// read before it quits, it belongs to that process alone.
long processPeakKb(int pid);

// Runs `file` (looked up on PATH) with `args` (args[0] included) and its
// standard output sent to /dev/null; the wall time from the spawn to the
// child's exit, or nothing when it cannot start or does not exit with 0.
std::optional<double> timeToolToDevNull(const char *file, std::vector<std::string> args);

// The timed loop of a command-line tool: each iteration runs the tool once.
// Returns the best seconds, or 0 after marking the run skipped with
// `failure`. Sets the row counters from the children's peak memory.
double runToolLoop(benchmark::State &state, const char *file, const std::vector<std::string> &args,
                   const char *failure, std::int64_t rows, long &peakKb);

// The timed loop of the manager: each iteration calls `execute`, which must
// return every one of `rows` rows. The result is freed outside the timed
// part, as the caller would after sending it on. Returns the best seconds,
// or 0 after marking the run skipped.
double runExecuteLoop(benchmark::State &state, const std::function<DBResult()> &execute,
                      std::int64_t rows);

// Runs the benchmarks the command line selects; false when it holds
// arguments the library does not know.
bool runBenchmarks(int argc, char **argv);

// Sets the "rows" and "peak_rss_MiB" counters and the items processed.
void setRowCounters(benchmark::State &state, std::int64_t rows, long peakKb);

struct Figures {
  double seconds = 0;
  long peakKb = 0;
};

// The closing lines: both sides' best time and peak, and the wall-time ratio.
void printSummary(std::int64_t rows, const char *toolLabel, const Figures &tool,
                  const char *managerLabel, const Figures &manager, long baselineKb,
                  const char *toolName);

// Sends one Query for uuid "bench" and reads every line of its answer: the
// first (the metadata) is decoded for the number of chunks, hasNext and the
// row count; each line, the first included, goes to onLine undecoded. False
// when the query fails or a line does not arrive within timeout.
struct AnswerHead {
  bool hasNext = false;
  std::int64_t rowCount = 0;
};
bool readQueryAnswer(host::HostClient &c, const std::string &id, const nlohmann::json &data,
                     std::chrono::milliseconds timeout,
                     const std::function<void(std::string &&)> &onLine, AnswerHead &head);

} // namespace vex::bench
