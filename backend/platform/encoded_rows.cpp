#include "backend/platform/encoded_rows.h"

#include <algorithm>

#include "backend/platform/json.h"

namespace vex {

namespace {

// Blocks after the first are allocated whole, and a block takes no new
// batch once fewer than kBlockSlack bytes are left in it, so a batch rarely
// makes its block grow (a string that grows doubles, and the doubled half
// would be held for nothing). The first block grows by itself and hands over
// early, so a small result never holds a whole block.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kBlockSlack = std::size_t{16} << 10;
constexpr std::size_t kFirstBlockBytes = std::size_t{64} << 10;

// The argument of the item head at s[at], and the offset just past the head.
std::uint64_t HeadArg(std::string_view s, std::size_t &at) {
  const auto first = static_cast<std::uint8_t>(s[at++]);
  const std::uint8_t info = first & 0x1F;
  if (info < 24) {
    return info;
  }
  const std::size_t len = std::size_t{1} << (info - 24);
  std::uint64_t arg = 0;
  for (std::size_t i = 0; i < len; ++i) {
    arg = (arg << 8) | static_cast<std::uint8_t>(s[at++]);
  }
  return arg;
}

// The offset just past the item that starts at s[at]. Only reads what
// CborWriter writes: definite lengths, shortest heads or wider.
std::size_t SkipItem(std::string_view s, std::size_t at) {
  const int major = static_cast<std::uint8_t>(s[at]) >> 5;
  const std::uint64_t arg = HeadArg(s, at);
  switch (major) {
  case 2:
  case 3:
    return at + static_cast<std::size_t>(arg);
  case 4:
    for (std::uint64_t i = 0; i < arg; ++i) {
      at = SkipItem(s, at);
    }
    return at;
  case 5:
    for (std::uint64_t i = 0; i < 2 * arg; ++i) {
      at = SkipItem(s, at);
    }
    return at;
  case 6:
    return SkipItem(s, at);
  default:
    return at; // integers and simple values: the head is the item
  }
}

} // namespace

std::size_t rowJsonSize(const Row &row) {
  std::size_t n = 2 + (row.empty() ? 0 : row.size() - 1);
  for (const auto &cell : row) {
    n += JsonSize(cell);
  }
  return n;
}

std::vector<std::pair<std::size_t, std::size_t>> splitRowBatches(const std::vector<Row> &rows,
                                                                 std::size_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t begin = 0;
  std::size_t json = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t rowJson = rowJsonSize(rows[i]);
    if (rowOpensBatch(i - begin, json, rowJson, limit)) {
      batches.emplace_back(begin, i);
      begin = i;
      json = 0;
    }
    json += rowJson;
  }
  if (begin < rows.size() || batches.empty()) {
    batches.emplace_back(begin, rows.size());
  }
  return batches;
}

EncodedRows::EncodedRows(std::size_t batchLimit) : limit_(batchLimit) { Clear(); }

void EncodedRows::Clear() {
  blocks_.clear();
  blocks_.emplace_back();
  batches_.assign(1, Span{});
  rows_ = 0;
}

std::uint64_t EncodedRows::byteSize() const {
  std::uint64_t n = 0;
  for (const auto &b : blocks_) {
    n += b.size();
  }
  return n;
}

std::size_t EncodedRows::Add(const Row &row) {
  rowStart_ = current().size();
  current().ArrayHeader(row.size());
  for (const auto &cell : row) {
    current().Write(cell);
  }
  return finishRow(rowJsonSize(row));
}

void EncodedRows::BeginRow(std::size_t cells) {
  rowStart_ = current().size();
  rowJson_ = 2 + (cells == 0 ? 0 : cells - 1);
  current().ArrayHeader(cells);
}

void EncodedRows::Null() {
  current().Null();
  rowJson_ += 4;
}

void EncodedRows::Bool(bool b) {
  current().Bool(b);
  rowJson_ += b ? 4 : 5;
}

void EncodedRows::Int(std::int64_t v) {
  current().Int(v);
  rowJson_ += JsonSize(Value(v));
}

void EncodedRows::Uint(std::uint64_t v) {
  current().Uint(v);
  rowJson_ += JsonSize(Value(v));
}

void EncodedRows::Float32(float f) {
  current().Float32(f);
  rowJson_ += JsonSize(Value(f));
}

void EncodedRows::Float64(double d) {
  current().Float64(d);
  rowJson_ += JsonSize(Value(d));
}

void EncodedRows::Text(std::string_view s) {
  current().Text(s);
  rowJson_ += JsonStringSize(s);
}

void EncodedRows::PlainText(std::string_view s) {
  current().AsciiText(s);
  rowJson_ += 2 + s.size();
}

void EncodedRows::ByteString(const std::uint8_t *p, std::size_t n) {
  current().ByteString(p, n);
  rowJson_ += 2 + (n + 2) / 3 * 4;
}

void EncodedRows::NumberText(std::string_view digits) {
  current().Text(digits);
  rowJson_ += digits.size();
}

void EncodedRows::Cell(const Value &v) {
  current().Write(v);
  rowJson_ += JsonSize(v);
}

std::size_t EncodedRows::EndRow() { return finishRow(rowJson_); }

std::size_t EncodedRows::finishRow(std::size_t json) {
  const std::size_t end = current().size();
  const std::size_t bytes = end - rowStart_;
  Span *open = &batches_.back();
  if (rowOpensBatch(open->rows, open->json, json, limit_)) {
    open->end = rowStart_;
    const std::size_t full = blocks_.size() == 1 ? kFirstBlockBytes : kBlockBytes - kBlockSlack;
    if (rowStart_ >= full) {
      // The row opens the batch of a fresh block; only its own bytes move.
      const std::string_view row = std::string_view(current().bytes()).substr(rowStart_);
      CborWriter next;
      next.Reserve(std::max(kBlockBytes, row.size() + kBlockSlack));
      next.Raw(row);
      current().Truncate(rowStart_);
      blocks_.push_back(std::move(next));
      batches_.push_back(Span{blocks_.size() - 1, 0, 0, 0, 0});
    } else {
      batches_.push_back(Span{blocks_.size() - 1, rowStart_, rowStart_, 0, 0});
    }
    open = &batches_.back();
  }
  open->rows += 1;
  open->json += json;
  open->end = current().size();
  rows_ += 1;
  return bytes;
}

EncodedRows::Batch EncodedRows::batch(std::size_t i) const {
  const Span &s = batches_[i];
  return Batch{std::string_view(blocks_[s.block].bytes()).substr(s.begin, s.end - s.begin), s.rows};
}

void EncodedRows::Truncate(std::size_t n) {
  if (n >= rows_) {
    return;
  }
  if (n == 0) {
    Clear();
    return;
  }
  std::size_t before = 0;
  std::size_t k = 0;
  while (before + batches_[k].rows < n) {
    before += batches_[k].rows;
    ++k;
  }
  Span &s = batches_[k];
  const std::string_view bytes = blocks_[s.block].bytes();
  std::size_t at = s.begin;
  for (std::size_t i = 0; i < n - before; ++i) {
    at = SkipItem(bytes, at);
  }
  s.end = at;
  s.rows = n - before;
  batches_.resize(k + 1);
  blocks_.resize(s.block + 1);
  blocks_.back().Truncate(at);
  rows_ = n;
}

} // namespace vex
