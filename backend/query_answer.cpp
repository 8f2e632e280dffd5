#include "backend/query_answer.h"

#include <array>
#include <tuple>

#include "backend/platform/json.h"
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
// omission rules; "results" is the batch [first, last) of r's rows, left out
// when the batch is empty. Nothing is copied.
template <std::size_t N>
void EncodeResultPart(CborWriter &w, const DBResult &r, const std::array<std::string_view, N> &keys,
                      std::size_t first, std::size_t last) {
  constexpr auto fs = DBResult::fields();
  auto present = [&](const auto &f) {
    const std::string_view key = f.key;
    if (!Has(keys, key))
      return false;
    if (key == "results")
      return last > first;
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
                w.ArrayHeader(last - first);
                for (std::size_t i = first; i < last; ++i)
                  EncodeCbor(w, r.results[i]);
              } else {
                EncodeCbor(w, r.*(f.member));
              }
            }(),
            ...);
      },
      fs);
}

} // namespace

std::size_t rowJsonSize(const Row &row) {
  std::size_t n = 2 + (row.empty() ? 0 : row.size() - 1);
  for (const auto &cell : row)
    n += JsonSize(cell);
  return n;
}

std::vector<std::pair<std::size_t, std::size_t>> splitRowBatches(const std::vector<Row> &rows,
                                                                 std::size_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t begin = 0;
  std::size_t size = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t rowSize = rowJsonSize(rows[i]);
    if (i > begin && size + rowSize > limit) {
      batches.emplace_back(begin, i);
      begin = i;
      size = 0;
    }
    size += rowSize;
  }
  if (begin < rows.size() || batches.empty())
    batches.emplace_back(begin, rows.size());
  return batches;
}

void writeQueryAnswer(LineSink &out, std::string_view requestId, const DBResult &result) {
  if (result.resultCode == kRCError) {
    writeResponse(out, requestId, false, result.message, result.errorCode);
    return;
  }
  const auto batches = splitRowBatches(result.results);
  const auto total = static_cast<std::int64_t>(batches.size()) + 1;
  writeResponseEncoded(out, Response{requestId, true, {}, {}, {}, 1, total},
                       [&](CborWriter &w) { EncodeResultPart(w, result, kMetaKeys, 0, 0); });
  for (std::size_t k = 0; k < batches.size(); ++k) {
    const auto [first, last] = batches[k];
    writeResponseEncoded(
        out, Response{requestId, true, {}, {}, {}, static_cast<std::int64_t>(k) + 2, total},
        [&, first = first, last = last](CborWriter &w) {
          EncodeResultPart(w, result, kRowKeys, first, last);
        });
  }
}

} // namespace vex
