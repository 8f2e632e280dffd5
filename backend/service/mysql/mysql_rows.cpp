/*
 * Turns MySQL result sets into rows of Values, either from the text protocol (TextRows, reading a
 * MYSQL_RES row by row) or from prepared statements (StmtRows, reading into bound buffers).
 * columnsOf is run once per result and gives each column its name, type name, nullability and a
 * Decode choice. Next asks the subclass to fetch a row and then decodes each cell by that choice.
 * Reaching the end calls finish, which drains any further results on the connection. The first
 * error from fetching or draining is kept and returned by Close. StmtRows::Init must run before
 * the first Next, because it binds the buffers that fetch fills.
 */
#include "backend/service/mysql/mysql_rows.h"

#include <charconv>
#include <string>
#include <utility>

#include "backend/service/mysql/mysql_conn.h"

namespace vex {
namespace {

// The character set number that marks binary data: a column with it decodes as bytes and takes the
// BLOB or BINARY form of its type name.
constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kTypeVector = 242; // MySQL 9; not in this Connector/C's list

} // namespace

namespace mysql_detail {
namespace {

// Only BIGINT looks at UNSIGNED_FLAG, because an unsigned value of a narrower type still fits a
// signed long long. Types not listed here, such as strings, BLOBs, BIT, JSON and geometry, are
// chosen by character set instead.
Decode decodeFor(const MYSQL_FIELD &f) {
  switch (f.type) {
  case MYSQL_TYPE_NULL:
    return Decode::kNull;
  case MYSQL_TYPE_TINY:
  case MYSQL_TYPE_SHORT:
  case MYSQL_TYPE_LONG:
  case MYSQL_TYPE_INT24:
  case MYSQL_TYPE_YEAR:
    return Decode::kSigned; // unsigned values of these fit as well
  case MYSQL_TYPE_LONGLONG:
    return (f.flags & UNSIGNED_FLAG) != 0 ? Decode::kUnsigned : Decode::kSigned;
  case MYSQL_TYPE_FLOAT:
    return Decode::kFloat;
  case MYSQL_TYPE_DOUBLE:
    return Decode::kDouble;
  case MYSQL_TYPE_DECIMAL:
  case MYSQL_TYPE_NEWDECIMAL:
  case MYSQL_TYPE_DATE:
  case MYSQL_TYPE_NEWDATE:
  case MYSQL_TYPE_TIME:
  case MYSQL_TYPE_DATETIME:
  case MYSQL_TYPE_TIMESTAMP:
    // Digits and punctuation only, whatever character set the server names.
    return Decode::kText;
  default:
    return f.charsetnr == kBinaryCharset ? Decode::kBytes : Decode::kText;
  }
}

Value bytesValue(const char *p, std::size_t n) {
  const auto *b = reinterpret_cast<const std::uint8_t *>(p);
  return Value(Bytes(b, b + n));
}

// A cell of the text protocol. A number that does not parse (it never
// should) keeps its bytes rather than turning into something else.
Value decodeText(Decode d, const char *p, std::size_t n) {
  const char *end = p + n;
  switch (d) {
  case Decode::kNull:
    return Value();
  case Decode::kSigned: {
    long long v = 0;
    auto r = std::from_chars(p, end, v);
    // The parse must consume every byte: for "12x" it stops at "x", so the cell keeps its bytes
    // rather than becoming 12.
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kUnsigned: {
    unsigned long long v = 0;
    auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kFloat: {
    float v = 0;
    auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kDouble: {
    double v = 0;
    auto r = std::from_chars(p, end, v);
    return r.ec == std::errc() && r.ptr == end ? Value(v) : bytesValue(p, n);
  }
  case Decode::kText:
    return Value(std::string(p, n));
  case Decode::kBytes:
    return bytesValue(p, n);
  }
  // Reached only by a value outside the enumerators, and that value gives NULL.
  return Value();
}

// Appends to decode in step with the returned columns, index for index, so that decode[i] belongs
// to column i. A null field name becomes an empty name. A column is nullable unless NOT_NULL_FLAG
// is set.
std::vector<SqlColumn> columnsOf(MYSQL_FIELD *fields, unsigned n, std::vector<Decode> &decode) {
  std::vector<SqlColumn> cols;
  cols.reserve(n);
  decode.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD &f = fields[i];
    SqlColumn c;
    c.name.assign(f.name != nullptr ? f.name : "", f.name != nullptr ? f.name_length : 0);
    c.typeName = mysqlTypeName(f.type, f.flags, f.charsetnr);
    c.nullable = (f.flags & NOT_NULL_FLAG) == 0;
    cols.push_back(std::move(c));
    decode.push_back(decodeFor(f));
  }
  return cols;
}

// Text and bytes columns start with this much room per cell; longer cells
// are fetched whole on their own.
constexpr std::size_t kInitialCellBuffer = 256;

} // namespace

// done_ makes every later call return false after the end, after a failure or after Close. On
// kFailed, fetch has already stored the error through fail. The row is sized to the column count
// so that decode can write each index.
bool MySQLRows::Next(Row &row) {
  if (done_) {
    return false;
  }
  switch (fetch()) {
  case Fetch::kRow:
    break;
  case Fetch::kEnd:
    finish();
    return false;
  case Fetch::kFailed:
    return false;
  }
  row.resize(columns_.size());
  return decode(row);
}

// Returns false, so a decode step can end with return fail(...).
bool MySQLRows::fail(Error e) {
  err_ = std::move(e);
  done_ = true;
  return false;
}

// A later error, such as one from draining, never replaces an earlier one, and an OK status
// changes nothing.
void MySQLRows::keepFirst(Status st) {
  if (!st.ok() && !err_) {
    err_ = st.error();
  }
}

Status MySQLRows::closeStatus() const {
  if (err_) {
    return *err_;
  }
  return OkStatus();
}

// A null result, which means a statement without rows, starts done with no columns.
TextRows::TextRows(MySQLConnImpl *conn, ResultPtr res) : MySQLRows(conn), res_(std::move(res)) {
  if (!res_) {
    done_ = true;
    return;
  }
  columns_ = columnsOf(mysql_fetch_fields(res_.get()), mysql_num_fields(res_.get()), decode_);
}

MySQLRows::Fetch TextRows::fetch() {
  // mysql_fetch_row returns null both at the end and on error, so the errno and the connection's
  // interrupted mark tell the two cases apart.
  row_ = mysql_fetch_row(res_.get());
  if (row_ != nullptr) {
    return Fetch::kRow;
  }
  if (mysql_errno(conn_->handle()) != 0 || conn_->interrupted()) {
    fail(conn_->LastError());
    return Fetch::kFailed;
  }
  return Fetch::kEnd;
}

bool TextRows::decode(Row &row) {
  // The lengths are needed because a cell may hold zero bytes. A null cell pointer means SQL NULL.
  const unsigned long *lengths = mysql_fetch_lengths(res_.get());
  for (std::size_t i = 0; i < row.size(); ++i) {
    row[i] = row_[i] == nullptr ? Value() : decodeText(decode_[i], row_[i], lengths[i]);
  }
  return true;
}

void TextRows::finish() {
  // The result is freed first, which reads any rows still streaming, and only then are the
  // connection's further results drained.
  done_ = true;
  res_.reset();
  keepFirst(conn_->DrainResults());
}

Status TextRows::Close() {
  if (done_) {
    return OkStatus();
  }
  // Freeing a result that is still streaming reads its remaining rows.
  finish();
  return closeStatus();
}

StmtRows::StmtRows(MySQLConnImpl *conn, StmtPtr stmt, ResultPtr meta)
    : MySQLRows(conn), stmt_(std::move(stmt)), meta_(std::move(meta)) {}

Status StmtRows::Init() {
  // Every column gets a null indicator, a length and a truncation slot. Integers of every width
  // are bound as LONGLONG into a single 64-bit slot.
  if (!meta_) {
    // A statement without a result set; its further results, if any, are
    // read now.
    done_ = true;
    return conn_->DrainStmtResults(stmt_.get());
  }
  const unsigned n = mysql_num_fields(meta_.get());
  columns_ = columnsOf(mysql_fetch_fields(meta_.get()), n, decode_);
  // The driver keeps pointers into these vectors once the bind is done, so they are sized here,
  // before binding, and are not resized afterwards.
  binds_.assign(n, MYSQL_BIND{});
  buffers_.resize(n);
  ints_.assign(n, 0);
  floats_.assign(n, 0);
  doubles_.assign(n, 0);
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  truncated_.assign(n, 0);
  MYSQL_FIELD *fields = mysql_fetch_fields(meta_.get());
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND &b = binds_[i];
    b.is_null = &nulls_[i];
    b.length = &lengths_[i];
    b.error = &truncated_[i];
    switch (decode_[i]) {
    case Decode::kSigned:
    case Decode::kUnsigned:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
      // With the flag set, an unsigned INT of 4294967295 lands in the 64-bit slot as 4294967295,
      // which the signed cast in decode keeps because the value fits.
      b.is_unsigned = decode_[i] == Decode::kUnsigned || (fields[i].flags & UNSIGNED_FLAG) != 0;
      break;
    case Decode::kFloat:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &floats_[i];
      break;
    case Decode::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles_[i];
      break;
    default:
      // As text, so that dates, times and decimals read exactly as the text
      // protocol writes them.
      buffers_[i].resize(kInitialCellBuffer);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers_[i].data();
      b.buffer_length = buffers_[i].size();
      break;
    }
  }
  if (mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) {
    return conn_->StmtError(stmt_.get());
  }
  return OkStatus();
}

MySQLRows::Fetch StmtRows::fetch() {
  const int rc = mysql_stmt_fetch(stmt_.get());
  if (rc == MYSQL_NO_DATA) {
    return Fetch::kEnd;
  }
  // A truncated fetch still counts as a row, because decode refetches the cells that did not fit.
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    fail(conn_->StmtError(stmt_.get()));
    return Fetch::kFailed;
  }
  return Fetch::kRow;
}

bool StmtRows::decode(Row &row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (nulls_[i]) {
      row[i] = Value();
      continue;
    }
    switch (decode_[i]) {
    case Decode::kNull:
      row[i] = Value();
      break;
    case Decode::kSigned:
      row[i] = Value(static_cast<long long>(ints_[i]));
      break;
    case Decode::kUnsigned:
      row[i] = Value(static_cast<unsigned long long>(static_cast<std::uint64_t>(ints_[i])));
      break;
    case Decode::kFloat:
      row[i] = Value(floats_[i]);
      break;
    case Decode::kDouble:
      row[i] = Value(doubles_[i]);
      break;
    case Decode::kText:
    case Decode::kBytes: {
      const std::size_t len = lengths_[i];
      const char *p = buffers_[i].data();
      // For example, a 1000-byte cell in a 256-byte buffer has a length of 1000, so it is read
      // again from offset 0 into scratch_. scratch_ is reused from cell to cell, since its bytes
      // are copied into the Value before the next cell is read.
      if (len > buffers_[i].size()) {
        scratch_.resize(len);
        MYSQL_BIND whole{};
        unsigned long got = 0;
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = scratch_.data();
        whole.buffer_length = len;
        whole.length = &got;
        if (mysql_stmt_fetch_column(stmt_.get(), &whole, static_cast<unsigned>(i), 0) != 0) {
          return fail(conn_->StmtError(stmt_.get()));
        }
        p = scratch_.data();
      }
      row[i] = decode_[i] == Decode::kText ? Value(std::string(p, len)) : bytesValue(p, len);
      break;
    }
    }
  }
  return true;
}

void StmtRows::finish() {
  // Drains while stmt_ is still held, because the drain needs the statement handle.
  done_ = true;
  keepFirst(conn_->DrainStmtResults(stmt_.get()));
  stmt_.reset();
}

Status StmtRows::Close() {
  // Rows that were not read are fetched and thrown away until MYSQL_NO_DATA. Any other code
  // records the error and skips the drain.
  if (!done_) {
    // Reads the remaining rows, which the server sends whatever we do.
    int rc = 0;
    while ((rc = mysql_stmt_fetch(stmt_.get())) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    }
    if (rc != MYSQL_NO_DATA) {
      fail(conn_->StmtError(stmt_.get()));
    } else {
      finish();
    }
  }
  stmt_.reset();
  meta_.reset();
  return closeStatus();
}

} // namespace mysql_detail

// For example, LONGLONG with UNSIGNED_FLAG gives "UNSIGNED BIGINT", and BLOB gives "BLOB" in
// character set 63 and "TEXT" otherwise. A STRING field carrying ENUM_FLAG or SET_FLAG is named
// ENUM or SET. An unknown type gives an empty name.
std::string mysqlTypeName(int fieldType, unsigned flags, unsigned charsetNr) {
  const bool isUnsigned = (flags & UNSIGNED_FLAG) != 0;
  const bool binary = charsetNr == kBinaryCharset;
  switch (fieldType) {
  case MYSQL_TYPE_BIT:
    return "BIT";
  case MYSQL_TYPE_BLOB:
    return binary ? "BLOB" : "TEXT";
  case MYSQL_TYPE_DATE:
  case MYSQL_TYPE_NEWDATE:
    return "DATE";
  case MYSQL_TYPE_DATETIME:
    return "DATETIME";
  case MYSQL_TYPE_DECIMAL:
  case MYSQL_TYPE_NEWDECIMAL:
    return "DECIMAL";
  case MYSQL_TYPE_DOUBLE:
    return "DOUBLE";
  case MYSQL_TYPE_ENUM:
    return "ENUM";
  case MYSQL_TYPE_FLOAT:
    return "FLOAT";
  case MYSQL_TYPE_GEOMETRY:
    return "GEOMETRY";
  case MYSQL_TYPE_INT24:
    return isUnsigned ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
  case MYSQL_TYPE_JSON:
    return "JSON";
  case MYSQL_TYPE_LONG:
    return isUnsigned ? "UNSIGNED INT" : "INT";
  case MYSQL_TYPE_LONG_BLOB:
    return binary ? "LONGBLOB" : "LONGTEXT";
  case MYSQL_TYPE_LONGLONG:
    return isUnsigned ? "UNSIGNED BIGINT" : "BIGINT";
  case MYSQL_TYPE_MEDIUM_BLOB:
    return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
  case MYSQL_TYPE_NULL:
    return "NULL";
  case MYSQL_TYPE_SET:
    return "SET";
  case MYSQL_TYPE_SHORT:
    return isUnsigned ? "UNSIGNED SMALLINT" : "SMALLINT";
  case MYSQL_TYPE_STRING:
    if ((flags & ENUM_FLAG) != 0) {
      return "ENUM";
    }
    if ((flags & SET_FLAG) != 0) {
      return "SET";
    }
    return binary ? "BINARY" : "CHAR";
  case MYSQL_TYPE_TIME:
    return "TIME";
  case MYSQL_TYPE_TIMESTAMP:
    return "TIMESTAMP";
  case MYSQL_TYPE_TINY:
    return isUnsigned ? "UNSIGNED TINYINT" : "TINYINT";
  case MYSQL_TYPE_TINY_BLOB:
    return binary ? "TINYBLOB" : "TINYTEXT";
  case MYSQL_TYPE_VARCHAR:
  case MYSQL_TYPE_VAR_STRING:
    return binary ? "VARBINARY" : "VARCHAR";
  case MYSQL_TYPE_YEAR:
    return "YEAR";
  default:
    return fieldType == static_cast<int>(kTypeVector) ? "VECTOR" : "";
  }
}

} // namespace vex
