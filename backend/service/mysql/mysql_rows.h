#pragma once

// The result sets of a MySQL connection: rows read over the text protocol
// and rows of a server-side prepared statement.

#include <cstdint>
#include <optional>
#include <vector>

#include <mysql.h>

#include "backend/platform/sql/sql_driver.h"
#include "backend/service/mysql/mysql_handles.h"

namespace vex::mysql_detail {

// How the cells of a column are decoded.
enum class Decode { kNull, kSigned, kUnsigned, kFloat, kDouble, kText, kBytes };

class MySQLConnImpl;

// What the rows of both protocols share: the columns and how their cells
// decode, the first error, and the walk of Next. Each protocol fetches and
// decodes its own cells and ends its own result set.
class MySQLRows : public SqlDriverRows {
public:
  const std::vector<SqlColumn> &Columns() const final { return columns_; }
  bool Next(Row &row) final;
  std::optional<Error> Err() const final { return err_; }

protected:
  enum class Fetch { kRow, kEnd, kFailed };

  explicit MySQLRows(MySQLConnImpl *conn) : conn_(conn) {}

  // Reads the next row from the server; kFailed has ended the rows with an
  // error.
  virtual Fetch fetch() = 0;
  // Fills the cells of the row fetch read; false once it has ended the rows
  // with an error.
  virtual bool decode(Row &row) = 0;
  // Ends the result set and reads the statement's further results.
  virtual void finish() = 0;

  bool fail(Error e);
  // Keeps st's error unless an earlier one is kept.
  void keepFirst(Status st);
  Status closeStatus() const;

  MySQLConnImpl *conn_;
  std::vector<SqlColumn> columns_;
  std::vector<Decode> decode_;
  std::optional<Error> err_;
  bool done_ = false;
};

class TextRows final : public MySQLRows {
public:
  TextRows(MySQLConnImpl *conn, ResultPtr res);
  Status Close() override;

private:
  Fetch fetch() override;
  bool decode(Row &row) override;
  void finish() override;

  ResultPtr res_;
  MYSQL_ROW row_ = nullptr;
};

class StmtRows final : public MySQLRows {
public:
  StmtRows(MySQLConnImpl *conn, StmtPtr stmt, ResultPtr meta);
  Status Init();
  Status Close() override;

private:
  Fetch fetch() override;
  bool decode(Row &row) override;
  void finish() override;

  StmtPtr stmt_;
  ResultPtr meta_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> buffers_;
  std::vector<std::int64_t> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> truncated_;
  std::vector<char> scratch_;
};

} // namespace vex::mysql_detail
