// The SQL text classifiers and the parameter rewrite run on every request, so
// they must stay linear in the statement's length. Each benchmark reports
// bytes per second; the *Scaling ones also fit the time against the length
// (the reported complexity should be N) on ordinary text and on text made of
// openers that never close, the usual way a scanner turns quadratic.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/service/params.h"
#include "backend/service/sql_text.h"

namespace {

using vex::ParamPlaceholderStyle;
using vex::ParamValue;

// A statement of about size bytes: a list of common table expressions full of
// strings, quoted identifiers, dollar quotes, comments, casts and parameter
// references, then the main query. Every classifier has to walk all of it.
std::string realisticStatement(std::size_t size) {
  std::string s = "-- report of the week\n/* generated */ WITH ";
  for (int i = 0; s.size() < size; ++i) {
    std::string n = std::to_string(i);
    s += "c" + n + " AS (SELECT 'it''s -- not a comment' AS a, \"Col;" + n +
         "\" AS b, $q$ :ignored $q$ AS c, x::text, @@version, data ?| array['k'] -- :a\n"
         "  FROM t" +
         n + " WHERE id = :id AND tag IN (:tags) AND note = ${note} /* :x */ AND z = ?),\n";
  }
  s += "last AS (SELECT 1) SELECT * FROM last WHERE a = #{a} AND b = %(b)s";
  return s;
}

// Openers without closers: distinct dollar tags, "#{", "%(" and "${", single
// quotes that close only at the very end, and parameter references between.
std::string unclosedOpeners(std::size_t size) {
  std::string s = "WITH x AS (SELECT ";
  for (int i = 0; s.size() < size; ++i) {
    s += "$t" + std::to_string(i) + "$ #{ %( ${ :id ";
  }
  return s;
}

// Many leading line comments, each scanned for a bare carriage return.
std::string leadingComments(std::size_t size) {
  std::string s;
  while (s.size() < size) {
    s += "-- a leading comment line\n";
  }
  s += "SELECT 1";
  return s;
}

const std::vector<ParamValue> &params() {
  static const std::vector<ParamValue> p = {
      {"id", "42", false, false},     {"tags", "a, b, c", false, true}, {"note", "", true, false},
      {"a", "x", false, false},       {"b", "y", false, false},         {"?1", "z", false, false},
      {"ignored", "no", false, false}};
  return p;
}

const std::string &statement100k() {
  static const std::string s = realisticStatement(100 * 1024);
  return s;
}

void BM_IsQuery(benchmark::State &state) {
  const std::string &sql = statement100k();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vex::IsQuery(sql));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_IsQuery);

void BM_IsReadOnly(benchmark::State &state) {
  const std::string &sql = statement100k();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vex::IsReadOnly(sql));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_IsReadOnly);

void BM_RewriteParams(benchmark::State &state) {
  const std::string &sql = statement100k();
  for (auto _ : state) {
    auto r = vex::RewriteParams(sql, params(), ParamPlaceholderStyle::PlaceholderDollar);
    benchmark::DoNotOptimize(r.sql.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_RewriteParams);

// What a parameterised read-only request costs in text handling.
void BM_RequestPath(benchmark::State &state) {
  const std::string &sql = statement100k();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vex::IsReadOnly(sql));
    auto r = vex::RewriteParams(sql, params(), ParamPlaceholderStyle::PlaceholderQuestion);
    benchmark::DoNotOptimize(vex::IsQuery(r.sql));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_RequestPath);

// The floor: copying the text once, as any rewrite must.
void BM_CopyBaseline(benchmark::State &state) {
  const std::string &sql = statement100k();
  for (auto _ : state) {
    std::string copy(sql);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_CopyBaseline);

template <std::string (*Make)(std::size_t)> void BM_AllScaling(benchmark::State &state) {
  const std::string sql = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vex::IsQuery(sql));
    benchmark::DoNotOptimize(vex::IsReadOnly(sql));
    benchmark::DoNotOptimize(vex::DisallowsTransaction(sql));
    benchmark::DoNotOptimize(vex::hasSeveralStatements(sql));
    benchmark::DoNotOptimize(vex::StripTrailingTerminators(sql).size());
    auto r = vex::RewriteParams(sql, params(), ParamPlaceholderStyle::PlaceholderDollar);
    benchmark::DoNotOptimize(r.sql.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_AllScaling<realisticStatement>)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_AllScaling<unclosedOpeners>)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_AllScaling<leadingComments>)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
