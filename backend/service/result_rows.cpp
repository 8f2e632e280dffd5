/*
 * Fills a DBResult either with cell rows or, when the context carries kEncodedRowsMark, with rows
 * encoded as they arrive. Each row's bytes are claimed on a HeldRowsCounter shared with the
 * result, and any failed claim drops every row.
 */
#include "backend/service/result_rows.h"

namespace vex {

ResultRows::ResultRows(const ContextPtr &ctx, DBResult &out)
    : out_(out), held_(std::make_shared<HeldRowsCounter>()), row_(held_.get()) {
  out_.results.clear();
  out_.held = held_;
  if (ctx != nullptr && ctx->HasMark(kEncodedRowsMark)) {
    out_.encoded = std::make_shared<EncodedRows>();
  } else {
    out_.encoded.reset();
  }
}

// The row memory is reset before the claim, so the next row starts at zero; a refused claim clears
// all rows.
Status ResultRows::counted(std::uint64_t bytes) {
  row_.Reset();
  if (Status st = held_->AddBytes(bytes); !st.ok()) {
    Clear();
    return st;
  }
  return OkStatus();
}

Status ResultRows::Add(Row &row) {
  if (out_.encoded) {
    return counted(out_.encoded->Add(row));
  }
  if (Status st = counted(HeldBytes(row)); !st.ok()) {
    return st;
  }
  out_.results.push_back(std::move(row));
  row = Row();
  return OkStatus();
}

// After the first failure the remaining rows are still freed but not added, and that first error
// is returned.
Status ResultRows::AddAll(std::vector<Row> &rows) {
  Status st = OkStatus();
  for (Row &row : rows) {
    if (st.ok()) {
      st = Add(row);
    }
    row = Row();
  }
  rows = {};
  return st;
}

Status ResultRows::EndRowCounted() {
  if (row_.failed()) {
    const Error err = row_.failure();
    Clear();
    return err;
  }
  // Only valid in encoded mode, because out_.encoded is dereferenced.
  return counted(out_.encoded->EndRow());
}

std::size_t ResultRows::size() const { return RowCount(out_); }

void ResultRows::Clear() {
  row_.Reset();
  held_->Reset();
  out_.results = {};
  if (out_.encoded) {
    out_.encoded->Clear();
  }
}

std::size_t RowCount(const DBResult &r) {
  return r.encoded ? r.encoded->rowCount() : r.results.size();
}

void TruncateRows(DBResult &r, std::size_t n) {
  if (r.encoded) {
    r.encoded->Truncate(n);
  } else if (r.results.size() > n) {
    r.results.resize(n);
  }
}

} // namespace vex
