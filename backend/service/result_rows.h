#pragma once

// How an engine collects the rows of a result. A call whose answer goes
// straight to the host marks its context with kEncodedRowsMark; the rows are
// then encoded as they are read (DBResult::encoded) and no cell outlives its
// row. Every other caller (counts, the engines' own reads, tests) gets the
// cells in DBResult::results. Either way the rows are counted against the
// result memory bounds as they arrive, and the result keeps their claim on
// the process budget (DBResult::held) for as long as it holds them.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/encoded_rows.h"
#include "backend/platform/result.h"
#include "backend/platform/result_memory.h"
#include "backend/service/records.h"

namespace vex {

inline constexpr std::string_view kEncodedRowsMark = "encoded_rows";

// The context of a call whose answer rows are encoded as they are read.
inline ContextPtr WithEncodedRows(const ContextPtr &ctx) {
  return Context::WithMark(ctx, std::string(kEncodedRowsMark));
}

class ResultRows {
public:
  // Collects into out, which must outlive this. Any rows out holds already
  // are dropped.
  ResultRows(const ContextPtr &ctx, DBResult &out);

  // Takes the row: its cells are moved out when kept as cells, so the row
  // may be refilled by the next read. Past the memory bound every row is
  // dropped and the bound's error answered.
  Status Add(Row &row);

  // Takes every row of rows, in order, freeing each as it goes; rows is
  // empty afterwards. For an engine that reads a whole page before it can
  // make its rows.
  Status AddAll(std::vector<Row> &rows);

  // The encoder, when rows are encoded: an engine may then write a row cell
  // by cell (BeginRow ... EndRowCounted) instead of building a Row.
  EncodedRows *encoder() { return out_.encoded.get(); }
  // Ends a row written through encoder(), counting it against the bound.
  Status EndRowCounted();

  // The memory of a row being written through encoder(): its cells claim
  // their bytes as they grow, the answer's rows counted with them.
  RowMemory &rowMemory() { return row_; }

  std::size_t size() const;
  // Drops every row (a failure after some rows were read).
  void Clear();

private:
  Status counted(std::uint64_t bytes);

  DBResult &out_;
  std::shared_ptr<HeldRowsCounter> held_;
  RowMemory row_;
};

// The rows of a result, whichever form it holds them in.
std::size_t RowCount(const DBResult &r);

// Keeps the first n rows of r, in whichever form it holds them.
void TruncateRows(DBResult &r, std::size_t n);

} // namespace vex
