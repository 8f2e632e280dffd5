// Decoding 1,000,000 CQL wire rows of five columns (int, bigint, text,
// timestamp, decimal) into cells, beside a baseline that only walks the same
// rows' length prefixes: the least any decoder has to do with the bytes. Both
// run in the same process over the same buffer; the figures that matter are
// rows per second and the ratio of the two.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/platform/cql/cql_type.h"
#include "backend/service/cassandra/cql_values.h"

namespace {

using Clock = std::chrono::steady_clock;
using vex::cql::Type;
using vex::cql::TypeCode;

constexpr std::int64_t kRows = 1000000;
constexpr int kColumns = 5;

void putInt(std::vector<std::uint8_t> &out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// The fewest two's-complement bytes of v.
void putVarint(std::vector<std::uint8_t> &out, std::int64_t v) {
  int n = 8;
  while (n > 1) {
    const std::int64_t top = v >> (8 * (n - 1) - 1);
    if (top != 0 && top != -1) {
      break;
    }
    --n;
  }
  putInt(out, static_cast<std::uint64_t>(v), n);
}

struct Wire {
  std::vector<std::uint8_t> bytes;
  std::array<Type, kColumns> types = {Type::Of(TypeCode::Int), Type::Of(TypeCode::Bigint),
                                      Type::Of(TypeCode::Varchar), Type::Of(TypeCode::Timestamp),
                                      Type::Of(TypeCode::Decimal)};
};

// Rows as a result page carries them: per column a 4-byte length, then the
// value. Every 50th bigint lies beyond 2^53 and every 100th text is null.
const Wire &wire() {
  static const Wire w = [] {
    Wire w;
    w.bytes.reserve(static_cast<std::size_t>(kRows) * 64);
    std::vector<std::uint8_t> v;
    auto column = [&](const std::vector<std::uint8_t> &value) {
      putInt(w.bytes, value.size(), 4);
      w.bytes.insert(w.bytes.end(), value.begin(), value.end());
    };
    for (std::int64_t i = 0; i < kRows; ++i) {
      v.clear();
      putInt(v, static_cast<std::uint64_t>(i), 4);
      column(v);
      v.clear();
      putInt(v, static_cast<std::uint64_t>(i % 50 == 0 ? (std::int64_t{1} << 60) + i : i * 7919),
             8);
      column(v);
      if (i % 100 == 0) {
        putInt(w.bytes, static_cast<std::uint32_t>(-1), 4);
      } else {
        const std::string name = "user-" + std::to_string(i);
        column(std::vector<std::uint8_t>(name.begin(), name.end()));
      }
      v.clear();
      putInt(v, static_cast<std::uint64_t>(1700000000000 + i * 1000), 8);
      column(v);
      v.clear();
      putInt(v, 2, 4);
      putVarint(v, i * 37 - 500000);
      column(v);
    }
    return w;
  }();
  return w;
}

std::int32_t lengthAt(const std::uint8_t *p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 |
                                   p[3]);
}

struct Best {
  double walk = 0;
  double decode = 0;
};

Best &best() {
  static Best b;
  return b;
}

void keepBest(double &slot, double secs) { slot = slot == 0 ? secs : std::min(slot, secs); }

void BM_WalkLengthPrefixes(benchmark::State &state) {
  const Wire &w = wire();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::uint8_t *p = w.bytes.data();
    std::int64_t present = 0;
    for (std::int64_t r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        const std::int32_t n = lengthAt(p);
        p += 4;
        if (n > 0) {
          p += n;
          ++present;
        }
      }
    }
    benchmark::DoNotOptimize(present);
    benchmark::DoNotOptimize(p);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    keepBest(best().walk, secs);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_WalkLengthPrefixes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The page reader's loop: one scan target per column, filled by the decode
// hook for every row, its error looked at after the row.
void BM_DecodeIntoCells(benchmark::State &state) {
  const Wire &w = wire();
  std::array<vex::cqlCell, kColumns> cells;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::uint8_t *p = w.bytes.data();
    std::int64_t failed = 0;
    for (std::int64_t r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        const std::int32_t n = lengthAt(p);
        p += 4;
        cells[static_cast<std::size_t>(c)].decode(w.types[static_cast<std::size_t>(c)], p, n);
        if (n > 0) {
          p += n;
        }
      }
      for (const vex::cqlCell &cell : cells) {
        failed += cell.err ? 1 : 0;
      }
      benchmark::DoNotOptimize(cells);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed != 0) {
      state.SkipWithError("a cell failed to decode");
      return;
    }
    state.SetIterationTime(secs);
    keepBest(best().decode, secs);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DecodeIntoCells)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Best &b = best();
  if (b.walk > 0 && b.decode > 0) {
    std::printf("\n%lld rows x %d columns (int, bigint, text, timestamp, decimal), best of each\n",
                static_cast<long long>(kRows), kColumns);
    std::printf("%-26s %8.1f ms %14.0f rows/s\n", "walk length prefixes", b.walk * 1e3,
                static_cast<double>(kRows) / b.walk);
    std::printf("%-26s %8.1f ms %14.0f rows/s\n", "decode into cells", b.decode * 1e3,
                static_cast<double>(kRows) / b.decode);
    std::printf("ratio decode / walk: %.2f\n", b.decode / b.walk);
  }
  return 0;
}
