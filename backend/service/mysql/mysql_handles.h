#pragma once

// Owners of Connector/C's handles, so that every handle is released on every
// way out of the code that made it.

#include <memory>

#include <mysql.h>

namespace vex::mysql_detail {

struct MysqlCloser {
  void operator()(MYSQL *m) const { mysql_close(m); }
};
struct ResultFreer {
  void operator()(MYSQL_RES *r) const { mysql_free_result(r); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT *s) const { mysql_stmt_close(s); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

} // namespace vex::mysql_detail
