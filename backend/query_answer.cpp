#include "backend/query_answer.h"

#include <array>
#include <tuple>

#include "backend/platform/record.h"

namespace vex {

namespace {

// The DBResult keys each kind of chunk carries; every other field is left
// out whatever its value.
constexpr std::array<std::string_view, 7> kMetaKeys = {
    "resultCode", "successCode", "columns", "message", "stats", "transactionId", "statementType"};
constexpr std::array<std::string_view, 4> kRowKeys = {"resultCode", "successCode", "results",
                                                      "message"};

template <std::size_t N> bool Has(const std::array<std::string_view, N> &keys, std::string_view k) {
  for (auto key : keys) {
    if (key == k)
      return true;
  }
  return false;
}

// Encodes the chosen fields of r under DBResult's own keys, order and
// omission rules; "results" is the batch of `rows` rows writeRows writes,
// left out when it holds none.
template <std::size_t N, class WriteRows>
void EncodeResultPart(CborWriter &w, const DBResult &r, const std::array<std::string_view, N> &keys,
                      std::size_t rows, const WriteRows &writeRows) {
  constexpr auto fs = DBResult::fields();
  auto present = [&](const auto &f) {
    const std::string_view key = f.key;
    if (!Has(keys, key))
      return false;
    if (key == "results")
      return rows > 0;
    return f.presence == kAlways || !IsEmptyField(r.*(f.member));
  };
  std::size_t n = 0;
  std::apply([&](const auto &...f) { ((n += present(f) ? 1 : 0), ...); }, fs);
  w.MapHeader(n);
  std::apply(
      [&](const auto &...f) {
        (
            [&] {
              if (!present(f))
                return;
              w.Text(f.key);
              if (std::string_view(f.key) == "results") {
                w.ArrayHeader(rows);
                writeRows(w);
              } else {
                EncodeCbor(w, r.*(f.member));
              }
            }(),
            ...);
      },
      fs);
}

// The metadata line, then one line per batch: batch(k, w) writes the rows
// of batch k, whose row count batchRows(k) tells.
template <class BatchRows, class WriteBatch>
void writeAnswerLines(LineSink &out, std::string_view requestId, const DBResult &result,
                      std::size_t batches, const BatchRows &batchRows,
                      const WriteBatch &writeBatch) {
  const auto total = static_cast<std::int64_t>(batches) + 1;
  AnswerLines lines(out);
  lines.add(Response{requestId, true, {}, {}, {}, 1, total},
            [&](CborWriter &w) { EncodeResultPart(w, result, kMetaKeys, 0, [](CborWriter &) {}); });
  for (std::size_t k = 0; k < batches; ++k) {
    lines.add(Response{requestId, true, {}, {}, {}, static_cast<std::int64_t>(k) + 2, total},
              [&](CborWriter &w) {
                EncodeResultPart(w, result, kRowKeys, batchRows(k),
                                 [&](CborWriter &rw) { writeBatch(k, rw); });
              });
  }
}

} // namespace

void writeQueryAnswer(LineSink &out, std::string_view requestId, const DBResult &result) {
  if (result.resultCode == kRCError) {
    writeResponse(out, requestId, false, result.message, result.errorCode);
    return;
  }
  if (const EncodedRows *rows = result.encoded.get()) {
    writeAnswerLines(
        out, requestId, result, rows->batchCount(),
        [&](std::size_t k) { return rows->batch(k).rows; },
        [&](std::size_t k, CborWriter &w) { w.Raw(rows->batch(k).bytes); });
    return;
  }
  const auto batches = splitRowBatches(result.results);
  writeAnswerLines(
      out, requestId, result, batches.size(),
      [&](std::size_t k) { return batches[k].second - batches[k].first; },
      [&](std::size_t k, CborWriter &w) {
        for (std::size_t i = batches[k].first; i < batches[k].second; ++i) {
          EncodeCbor(w, result.results[i]);
        }
      });
}

} // namespace vex
