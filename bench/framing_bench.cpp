// Encoding a query result into its answer lines: measure, cut into batches,
// CBOR, base64. The lines go to a sink that only counts them, so the figure
// is the framing alone.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "backend/query_answer.h"

namespace {

class CountingSink : public vex::LineSink {
public:
  void WriteLine(std::string_view line) override {
    bytes += line.size();
    ++lines;
  }
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

// 10,000 rows of 8 columns: integers, floats, short and longer texts, nulls.
vex::DBResult SampleResult() {
  vex::DBResult r;
  r.resultCode = vex::kRCOk;
  const char *names[] = {"id", "amount", "name", "note", "ratio", "qty", "code", "deleted_at"};
  for (const char *n : names)
    r.columns.push_back({n, vex::kColumnTypeText, "text", true, {}, {}});
  for (int i = 0; i < 10000; ++i) {
    vex::Row row;
    row.emplace_back(std::int64_t{i} * 7919);
    row.emplace_back(i * 1.25 + 0.01);
    row.emplace_back("customer-" + std::to_string(i));
    row.emplace_back(i % 3 == 0 ? vex::Value() : vex::Value(std::string(40 + i % 60, 'n')));
    row.emplace_back(static_cast<float>(i) / 3.0f);
    row.emplace_back(i % 1000);
    row.emplace_back(vex::NumberText{std::to_string(i) + ".50"});
    row.emplace_back(vex::Value());
    r.results.push_back(std::move(row));
  }
  r.stats = vex::QueryStats{12, 10000, false, {}};
  return r;
}

void BM_QueryAnswerLines(benchmark::State &state) {
  const vex::DBResult result = SampleResult();
  std::size_t bytes = 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    CountingSink sink;
    vex::writeQueryAnswer(sink, "req-1", result);
    bytes += sink.bytes;
    lines = sink.lines;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_QueryAnswerLines)->Unit(benchmark::kMillisecond);

// The row measure alone (one JSON size per row).
void BM_RowMeasure(benchmark::State &state) {
  const vex::DBResult result = SampleResult();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vex::splitRowBatches(result.results));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RowMeasure)->Unit(benchmark::kMillisecond);

// Reference: the same rows written as one JSON text by nlohmann, a common
// way to ship results; its output bytes per second beside ours.
void BM_ReferenceNlohmannJson(benchmark::State &state) {
  const vex::DBResult result = SampleResult();
  nlohmann::json rows = nlohmann::json::array();
  for (const auto &row : result.results) {
    nlohmann::json r = nlohmann::json::array();
    for (const auto &c : row) {
      switch (c.kind()) {
      case vex::Value::Kind::Int:
        r.push_back(c.asInt());
        break;
      case vex::Value::Kind::Float64:
        r.push_back(c.asFloat64());
        break;
      case vex::Value::Kind::Float32:
        r.push_back(c.asFloat32());
        break;
      case vex::Value::Kind::Text:
        r.push_back(c.asText());
        break;
      case vex::Value::Kind::NumberText:
        r.push_back(c.asNumberText().text);
        break;
      default:
        r.push_back(nullptr);
        break;
      }
    }
    rows.push_back(std::move(r));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = rows.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReferenceNlohmannJson)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
