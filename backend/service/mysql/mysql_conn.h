#pragma once

// A connection of the MySQL driver: statements over the text protocol or as
// server-side prepared statements, transactions, and the interrupt.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <mysql.h>

#include "backend/service/mysql/mysql_driver.h"
#include "backend/service/mysql/mysql_handles.h"

namespace vex::mysql_detail {

class MySQLConnImpl final : public MySQLConn {
public:
  explicit MySQLConnImpl(MysqlPtr m);

  std::uint64_t ServerThreadID() const override { return threadId_; }
  std::string ServerVersion() const override { return version_; }
  std::string TLSCipher() const override { return cipher_; }
  MYSQL *handle() const override { return m_.get(); }

  Status ResetSession() override;

  Result<std::unique_ptr<SqlDriverRows>> Query(std::string_view sql,
                                               const std::vector<Value> &args) override;

  Result<SqlExecResult> Exec(std::string_view sql, const std::vector<Value> &args) override;

  Status Begin(const SqlTxOptions &opts) override;

  Status Commit() override { return Simple("COMMIT"); }

  // ROLLBACK outside a transaction is no error on MySQL.
  Status Rollback() override { return Simple("ROLLBACK"); }

  // With autocommit off the session always has a transaction open (the
  // next statement starts one by itself), so such a session counts as one:
  // the next caller of a pooled connection must not find its statements
  // waiting for a COMMIT that nobody sends.
  Result<bool> InTransaction() override;

  Status Ping() override;

  void Interrupt() override;

  void ClearInterrupt() override { interrupted_.store(false); }

  bool Broken() const override { return broken_.load() || m_->net.pvio == nullptr; }

  bool interrupted() const { return interrupted_.load(); }

  Error InterruptError() const { return Error(std::string(kMySQLInterrupted)); }

  // The error of the last call on the connection. A client-side error means
  // the protocol state can no longer be trusted, so the connection is not
  // reused.
  Error LastError() { return errorFor(mysql_errno(m_.get()), mysql_error(m_.get())); }

  Error StmtError(MYSQL_STMT *st) { return errorFor(mysql_stmt_errno(st), mysql_stmt_error(st)); }

  // Reads and drops every further result of the last statement (a CALL
  // answers with several), so that the next command finds the line quiet.
  Status DrainResults();

  Status DrainStmtResults(MYSQL_STMT *st);

private:
  Error errorFor(unsigned code, const char *text);

  // Reads and drops the rows of the text result set the server is sending.
  Status discardResult();

  Status Simple(std::string_view sql);

  // A text without arguments goes over the text protocol, where a
  // placeholder only meets a syntax error once the server reads it. The
  // server's own count, from a prepare that runs nothing, refuses it first,
  // as a call with too few arguments is refused; only a text that may hold
  // one pays for the round trip. A text the server does not prepare (several
  // statements, a statement kind it cannot prepare) runs as before and gets
  // the server's own answer.
  Status checkNoPlaceholders(std::string_view sql);

  // Sends a text without arguments over the text protocol.
  Status sendText(std::string_view sql);

  Result<StmtPtr> prepareAndRun(std::string_view sql, const std::vector<Value> &args);

  Result<std::unique_ptr<SqlDriverRows>> queryPrepared(std::string_view sql,
                                                       const std::vector<Value> &args);

  Result<SqlExecResult> execPrepared(std::string_view sql, const std::vector<Value> &args);

  MysqlPtr m_;
  int fd_ = -1;
  std::uint64_t threadId_ = 0;
  std::string version_;
  std::string cipher_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> broken_{false};
};

} // namespace vex::mysql_detail
