#pragma once

// The rows of an answer held in the form they leave in. Each row is encoded
// as a CBOR array the moment it is read, and the rows are cut into the
// batches of the answer's chunk lines as they arrive: a batch closes when the
// next row would take its compact JSON past the limit, and a row larger than
// the limit travels alone. The first line of an answer carries the number of
// chunks, so nothing can leave before the last row is read; holding the rows
// encoded costs about their encoded size instead of a Value per cell. The
// bytes live in blocks of about a mebibyte, every batch whole inside one
// block, so growing never copies more than one block.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/cbor.h"
#include "backend/platform/value.h"

namespace vex {

inline constexpr std::size_t kChunkRowBytes = 4096;

// Length of the row as compact JSON: the array of its cells, number-as-text
// cells bare. A cell JSON cannot hold (a non-finite float) counts by its
// text form, so no row measures zero.
std::size_t rowJsonSize(const Row &row);

// The batch rule: a row measuring rowJson closes the open batch (of
// openRows rows measuring openJson) and opens the next one.
inline bool rowOpensBatch(std::size_t openRows, std::size_t openJson, std::size_t rowJson,
                          std::size_t limit) {
  return openRows > 0 && openJson + rowJson > limit;
}

// The batches of rows held as cells, as [begin, end) row indexes in order;
// no rows give one empty batch.
std::vector<std::pair<std::size_t, std::size_t>>
splitRowBatches(const std::vector<Row> &rows, std::size_t limit = kChunkRowBytes);

class EncodedRows {
public:
  explicit EncodedRows(std::size_t batchLimit = kChunkRowBytes);

  // Appends row; answers the bytes its encoding took.
  std::size_t Add(const Row &row);

  // Appends a row written cell by cell, with no Value in between: BeginRow,
  // exactly `cells` cell calls, then EndRow, which answers the bytes the row
  // took. Each cell call encodes and measures as the Value of that kind would.
  void BeginRow(std::size_t cells);
  void Null();
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float32(float f);
  void Float64(double d);
  void Text(std::string_view s);
  // A text of printable ASCII without quotes or backslashes (a number or a
  // time the engine's reader wrote): neither checked nor escaped.
  void PlainText(std::string_view s);
  void ByteString(const std::uint8_t *p, std::size_t n);
  void NumberText(std::string_view digits);
  void Cell(const Value &v);
  std::size_t EndRow();

  std::size_t rowCount() const { return rows_; }
  // The encoded bytes held.
  std::uint64_t byteSize() const;

  struct Batch {
    std::string_view bytes; // the rows' arrays, one after another
    std::size_t rows = 0;
  };
  // At least one: no rows make one empty batch.
  std::size_t batchCount() const { return batches_.size(); }
  Batch batch(std::size_t i) const;

  // Keeps the first n rows; the batches before the cut stay as they were.
  // Rows are not added after a cut.
  void Truncate(std::size_t n);
  // Drops every row.
  void Clear();

private:
  struct Span {
    std::size_t block = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t rows = 0;
    std::size_t json = 0;
  };
  CborWriter &current() { return blocks_.back(); }
  // Files the row that starts at rowStart_ of the current block under its
  // batch, opening a new batch (and block) when the rule says so.
  std::size_t finishRow(std::size_t json);

  std::size_t limit_;
  std::vector<CborWriter> blocks_;
  std::vector<Span> batches_;
  std::size_t rows_ = 0;
  // The row being written cell by cell.
  std::size_t rowStart_ = 0;
  std::size_t rowJson_ = 0;
};

} // namespace vex
