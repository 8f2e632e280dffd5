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

class TextRows final : public SqlDriverRows {
public:
  TextRows(MySQLConnImpl *conn, ResultPtr res);
  const std::vector<SqlColumn> &Columns() const override { return columns_; }
  bool Next(Row &row) override;
  std::optional<Error> Err() const override { return err_; }
  Status Close() override;

private:
  void finish();

  MySQLConnImpl *conn_;
  ResultPtr res_;
  std::vector<SqlColumn> columns_;
  std::vector<Decode> decode_;
  std::optional<Error> err_;
  bool done_ = false;
};

class StmtRows final : public SqlDriverRows {
public:
  StmtRows(MySQLConnImpl *conn, StmtPtr stmt, ResultPtr meta);
  Status Init();
  const std::vector<SqlColumn> &Columns() const override { return columns_; }
  bool Next(Row &row) override;
  std::optional<Error> Err() const override { return err_; }
  Status Close() override;

private:
  void finish();

  MySQLConnImpl *conn_;
  StmtPtr stmt_;
  ResultPtr meta_;
  std::vector<SqlColumn> columns_;
  std::vector<Decode> decode_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> buffers_;
  std::vector<std::int64_t> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> truncated_;
  std::vector<char> scratch_;
  std::optional<Error> err_;
  bool done_ = false;
};

} // namespace vex::mysql_detail
