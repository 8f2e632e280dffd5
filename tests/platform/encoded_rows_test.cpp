/*
 * Checks EncodedRows, which encodes rows as they are added and splits them into batches, against a
 * reference built from plain rows. splitRowBatches gives the expected batch ranges and EncodedOf
 * encodes the same ranges with CborWriter, so each batch's row count and bytes must match exactly.
 * The tests add rows whole, build them cell by cell through BeginRow and EndRow, start from
 * nothing, and truncate.
 */
#include "backend/platform/encoded_rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vex {
namespace {

// Encodes rows [begin, end) as each row's array header of its cell count followed by its cells,
// rows concatenated with no outer header.
std::string EncodedOf(const std::vector<Row> &rows, std::size_t begin, std::size_t end) {
  CborWriter w;
  for (std::size_t i = begin; i < end; ++i) {
    w.ArrayHeader(rows[i].size());
    for (const auto &cell : rows[i]) {
      w.Write(cell);
    }
  }
  return w.take();
}

// Rows of every kind of cell, some large enough that the held bytes pass
// several blocks and some larger than a batch.
std::vector<Row> MixedRows() {
  // Each of the 1200 rows has 7 cells and at least 900 bytes of text; rows 3, 103, …, 1103 carry
  // 5000 bytes instead.
  std::vector<Row> rows;
  for (int i = 0; i < 1200; ++i) {
    Row r;
    r.emplace_back(i);
    r.emplace_back(i % 7 == 0 ? Value()
                              : Value(std::string(static_cast<std::size_t>(i % 40), 'a')));
    r.emplace_back(NumberText{std::to_string(i) + ".50"});
    // NaN every fifth row checks that a special double encodes the same both ways.
    r.emplace_back(i % 5 == 0 ? Value(std::numeric_limits<double>::quiet_NaN()) : Value(i * 0.25));
    r.emplace_back(Bytes{1, 2, static_cast<std::uint8_t>(i)});
    r.emplace_back(Value::List{Value(true), Value(static_cast<std::uint64_t>(i))});
    if (i % 100 == 3) {
      r.emplace_back(std::string(5000, 'z')); // a row alone in its batch
    } else {
      r.emplace_back(std::string(900, 'q')); // many blocks in all
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Adds the first n rows whole, in order; n must not exceed rows.size().
EncodedRows EncodedFrom(const std::vector<Row> &rows, std::size_t n) {
  EncodedRows enc;
  for (std::size_t i = 0; i < n; ++i) {
    enc.Add(rows[i]);
  }
  return enc;
}

// splitRowBatches returns half-open [first, second) index ranges, and the encoded batches must
// match them one for one.
void ExpectSameAsCells(const EncodedRows &enc, const std::vector<Row> &rows) {
  const auto want = splitRowBatches(rows);
  ASSERT_EQ(enc.batchCount(), want.size());
  EXPECT_EQ(enc.rowCount(), rows.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    const auto b = enc.batch(k);
    EXPECT_EQ(b.rows, want[k].second - want[k].first);
    EXPECT_EQ(b.bytes, EncodedOf(rows, want[k].first, want[k].second));
  }
}

TEST(EncodedRows, BatchesAndBytesMatchTheCellsRule) {
  const auto rows = MixedRows();
  const EncodedRows enc = EncodedFrom(rows, rows.size());
  EXPECT_GT(enc.byteSize(), std::uint64_t{1} << 20); // two blocks at least
  ExpectSameAsCells(enc, rows);
}

// With nothing added there is still one batch, holding zero rows and no bytes.
TEST(EncodedRows, NoRowsGiveOneEmptyBatch) {
  EncodedRows enc;
  ASSERT_EQ(enc.batchCount(), 1u);
  EXPECT_EQ(enc.batch(0).rows, 0u);
  EXPECT_TRUE(enc.batch(0).bytes.empty());
}

TEST(EncodedRows, CellWritersEncodeAndMeasureAsTheirValues) {
  const std::vector<Row> rows = {
      {Value(), Value(true), Value(false), Value(-12), Value(std::uint64_t{1} << 63)},
      {Value(1.5f), Value(std::numeric_limits<double>::infinity()), Value("t\"x\n"),
       Value(Bytes{0, 255}), Value(NumberText{"-1e300"})},
      {Value(Value::List{Value(1)}), Value(std::string(4000, 'w')), Value(0), Value(0), Value(0)},
  };
  EncodedRows enc;
  for (const auto &r : rows) {
    // BeginRow takes the cell count first, since the row's array header precedes its cells; each
    // row is closed by EndRow.
    enc.BeginRow(r.size());
    for (const auto &v : r) {
      switch (v.kind()) {
      case Value::Kind::Null:
        enc.Null();
        break;
      case Value::Kind::Bool:
        enc.Bool(v.asBool());
        break;
      case Value::Kind::Int:
        enc.Int(v.asInt());
        break;
      case Value::Kind::Uint:
        enc.Uint(v.asUint());
        break;
      case Value::Kind::Float32:
        enc.Float32(v.asFloat32());
        break;
      case Value::Kind::Float64:
        enc.Float64(v.asFloat64());
        break;
      case Value::Kind::Text:
        enc.Text(v.asText());
        break;
      case Value::Kind::Bytes:
        enc.ByteString(v.asBytes().data(), v.asBytes().size());
        break;
      case Value::Kind::NumberText:
        enc.NumberText(v.asNumberText().text);
        break;
      // Lists, having no writer of their own here, go through the generic Cell.
      default:
        enc.Cell(v);
        break;
      }
    }
    enc.EndRow();
  }
  ExpectSameAsCells(enc, rows);
}

TEST(EncodedRows, TruncateKeepsExactlyTheFirstRows) {
  const auto rows = MixedRows();
  const auto batches = splitRowBatches(rows);
  struct Case {
    const char *name;
    std::size_t n;
  };
  // batches[3].first is the first row of the fourth batch, so that case cuts exactly where a batch
  // starts, and the next case one row later.
  const Case cases[] = {
      {"none", 0},
      {"one", 1},
      {"inside the first batch", 2},
      {"at a batch boundary", batches[3].first},
      {"just past a boundary", batches[3].first + 1},
      {"in a later block", 1100},
      {"all but the last", rows.size() - 1},
      {"more than there are", rows.size() + 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case truncates a freshly built full encoding, so cuts do not accumulate across cases.
    EncodedRows enc = EncodedFrom(rows, rows.size());
    enc.Truncate(c.n);
    const std::size_t kept = std::min(c.n, rows.size());
    const std::vector<Row> want(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(kept));
    ExpectSameAsCells(enc, want);
    // The held byte size must shrink to exactly the reference encoding of the kept rows, not only
    // the bytes the batches show.
    EXPECT_EQ(enc.byteSize(), EncodedOf(rows, 0, kept).size());
  }
}

} // namespace
} // namespace vex
