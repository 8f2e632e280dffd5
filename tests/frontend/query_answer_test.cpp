/*
 * Exercises how a query result becomes answer lines. `rowJsonSize` measures a row as compact JSON
 * text, and `splitRowBatches` groups rows into half-open index ranges of at most 4096 measured
 * bytes. `writeQueryAnswer` then writes a metadata chunk followed by one chunk per batch, each as
 * a base64 line of CBOR ending in a newline. `Decode` reverses that encoding so that key order and
 * content can be compared as JSON text. An error result gives a single unchunked line instead.
 */
#include "backend/query_answer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "backend/platform/base64.h"

namespace vex {
namespace {

// One text cell whose row measures exactly n bytes as JSON: ["..."].
Row RowOfSize(std::size_t n) { return Row{Value(std::string(n - 4, 'x'))}; }

// Each sink line ends with a newline, which is cut before base64 decoding. Decoding into
// `ordered_json` keeps the wire key order, so `dump()` comparisons also check order.
std::vector<nlohmann::ordered_json> Decode(const MemorySink &sink) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto &line : sink.lines()) {
    auto bytes = Base64Decode(std::string_view(line).substr(0, line.size() - 1));
    EXPECT_TRUE(bytes.ok());
    out.push_back(nlohmann::ordered_json::from_cbor(*bytes));
  }
  return out;
}

DBResult SampleResult(std::vector<Row> rows) {
  // Every field is filled so the tests can see which ones each chunk keeps and which it drops. For
  // example, `errorCode` never appears in a successful answer. `rowCount` follows the number of
  // rows passed in.
  DBResult r;
  r.resultCode = kRCOk;
  r.columns = {ColumnMetadata{"id", kColumnTypeInteger, "int4", false, {}, {}}};
  r.results = std::move(rows);
  r.message = "done";
  r.stats = QueryStats{7, static_cast<std::int64_t>(r.results.size()), true, {}};
  r.transactionId = "tx-9";
  r.statementType = kSTQuery;
  r.errorCode = "IGNORED_IN_CHUNKS";
  r.successCode = kSuccessPendingCommit;
  return r;
}

TEST(RowJsonSize, MatchesCompactJsonText) {
  struct Case {
    const char *name;
    Row row;
    std::size_t want;
  };
  // The sizes are the byte lengths of compact JSON, brackets included: an empty row is "[]" = 2
  // bytes. A NaN cell counts as its text, so "[NaN]" = 5 bytes.
  const Case cases[] = {
      {"empty row", {}, 2},
      {"int, text, null",
       {Value(12), Value("ab"), Value()},
       std::string(R"([12,"ab",null])").size()},
      {"number text is bare", {Value(NumberText{"1.50"})}, std::string("[1.50]").size()},
      {"bytes as base64", {Value(Bytes{1, 2, 3})}, std::string(R"(["AQID"])").size()},
      // Not JSON at all, yet it must weigh something.
      {"NaN counts its text", {Value(std::numeric_limits<double>::quiet_NaN())}, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowJsonSize(c.row), c.want);
  }
}

TEST(SplitRowBatches, Boundaries) {
  using Batches = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char *name;
    std::vector<std::size_t> sizes;
    Batches want;
  };
  // Only the row sizes are summed against 4096; commas and brackets are not counted. That is why
  // 2048 + 2048 stays in one batch while 2048 + 2049 splits. Nine rows of 1000 give 4 + 4 + 1,
  // because a fifth row would make 5000. A row over the limit always gets a batch of its own.
  const Case cases[] = {
      {"no rows give one empty batch", {}, {{0, 0}}},
      {"exactly 4096 stays together", {2048, 2048}, {{0, 2}}},
      {"one byte more starts a new batch", {2048, 2049}, {{0, 1}, {1, 2}}},
      {"oversize row travels alone", {10, 5000, 10}, {{0, 1}, {1, 2}, {2, 3}}},
      {"oversize first row", {5000, 10, 10}, {{0, 1}, {1, 3}}},
      {"many small rows", std::vector<std::size_t>(9, 1000), {{0, 4}, {4, 8}, {8, 9}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    for (auto n : c.sizes)
      rows.push_back(RowOfSize(n));
    // `RowOfSize(n)` holds n - 4 'x' bytes, and the quotes and brackets add the other 4. This
    // confirms each measured size equals the intended one before batches are compared.
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_EQ(rowJsonSize(rows[i]), c.sizes[i]);
    EXPECT_EQ(splitRowBatches(rows), c.want);
  }
}

TEST(QueryAnswer, MetadataChunkThenRowChunks) {
  MemorySink sink;
  // 3000 + 3000 exceeds 4096 but 3000 + 10 does not. The rows therefore form two batches, [0,1)
  // and [1,3), and with the metadata chunk that makes 3 chunks.
  writeQueryAnswer(sink, "q1", SampleResult({RowOfSize(3000), RowOfSize(3000), RowOfSize(10)}));
  const auto lines = Decode(sink);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0].dump(),
      R"({"requestId":"q1","success":true,"data":{"resultCode":"OK","successCode":"PENDING_COMMIT",)"
      R"("columns":[{"name":"id","columnType":"INTEGER","sqlTypeName":"int4","nullable":false}],)"
      R"("message":"done","stats":{"executionTimeMs":7,"rowCount":3,"hasNext":true},)"
      R"("transactionId":"tx-9","statementType":"query"},"chunk":1,"totalChunks":3})");
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    const auto &a = lines[k];
    EXPECT_EQ(a["chunk"], k + 1);
    EXPECT_EQ(a["totalChunks"], 3);
    EXPECT_EQ(a["success"], true);
    EXPECT_FALSE(a.contains("message"));
    EXPECT_FALSE(a.contains("errorCode"));
    std::vector<std::string> keys;
    for (const auto &[key, v] : a["data"].items())
      keys.push_back(key);
    // Row chunks carry only resultCode, successCode, results and message, in that order. Columns,
    // stats, transactionId and statementType appear only in the first chunk.
    EXPECT_EQ(keys, (std::vector<std::string>{"resultCode", "successCode", "results", "message"}));
  }
  EXPECT_EQ(lines[1]["data"]["results"].size(), 1u);
  EXPECT_EQ(lines[2]["data"]["results"].size(), 2u);
  // The last row of the last chunk is `RowOfSize(10)`: 10 - 4 = 6 'x' bytes.
  EXPECT_EQ(lines[2]["data"]["results"][1][0], std::string(6, 'x'));
}

TEST(QueryAnswer, NoRowsAndExecutionResultsGiveTwoChunks) {
  for (const char *code : {kRCOk, kRCOkExecution}) {
    SCOPED_TRACE(code);
    DBResult r;
    r.resultCode = code;
    r.stats = QueryStats{1, 0, {}, {}};
    MemorySink sink;
    writeQueryAnswer(sink, "q2", r);
    const auto lines = Decode(sink);
    // Even with no rows there is one row chunk, holding only resultCode. The empty optional stats
    // fields are left out of the metadata chunk.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dump(),
              std::string(R"({"requestId":"q2","success":true,"data":{"resultCode":")") + code +
                  R"(","stats":{"executionTimeMs":1,"rowCount":0}},"chunk":1,"totalChunks":2})");
    EXPECT_EQ(lines[1].dump(),
              std::string(R"({"requestId":"q2","success":true,"data":{"resultCode":")") + code +
                  R"("},"chunk":2,"totalChunks":2})");
  }
}

TEST(QueryAnswer, ErrorIsOneLineWithoutChunks) {
  DBResult r = SampleResult({RowOfSize(10)});
  r.resultCode = kRCError;
  r.message = "relation \"t\" does not exist";
  r.errorCode = kErrTxNotFound;
  MemorySink sink;
  writeQueryAnswer(sink, "q3", r);
  const auto lines = Decode(sink);
  ASSERT_EQ(lines.size(), 1u);
  // An error is a single line with success false, the message and errorCode at top level, and no
  // data, chunk or totalChunks.
  EXPECT_EQ(
      lines[0].dump(),
      R"({"requestId":"q3","success":false,"message":"relation \"t\" does not exist","errorCode":"ERROR_TX_NOT_FOUND"})");
}

TEST(QueryAnswer, CellsTravelAsCbor) {
  // Number-as-text cells are measured bare but travel as text strings; bytes
  // travel as byte strings, floats keep their width.
  DBResult r;
  r.resultCode = kRCOk;
  r.results = {Row{Value(NumberText{"12.50"}), Value(Bytes{0xff}), Value(1.5f), Value()}};
  MemorySink sink;
  writeQueryAnswer(sink, "q4", r);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  auto bytes = Base64Decode(std::string_view(lines[1]).substr(0, lines[1].size() - 1));
  ASSERT_TRUE(bytes.ok());
  const std::string cbor(bytes->begin(), bytes->end());
  // results: [[ "12.50", h'ff', fa 3fc00000, null ]]
  using namespace std::string_literals;
  // The test looks for this byte run anywhere inside the decoded chunk, so the keys around
  // "results" do not affect the result.
  const std::string want = "\x67results\x81\x84\x65"
                           "12.50\x41\xff\xfa\x3f\xc0\x00\x00\xf6"s;
  EXPECT_NE(cbor.find(want), std::string::npos);
}

} // namespace
} // namespace vex
