#pragma once

// The manager of a "postgres" data source. It keeps one server connection
// (PgPool), so everything a data source does on the server runs over that
// connection, one call at a time; a managed transaction holds the connection
// until it ends and every other call waits for it.
//
// Statements without arguments go as PostgreSQL's drivers send them: a query
// by the extended protocol (one statement only), a statement run for its
// effect by the simple protocol. Arguments always travel as parameters of the
// extended protocol and are never written into the text, so a text with
// parameters can hold one statement only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/managers.h"
#include "backend/service/postgres/pg_session.h"
#include "backend/service/records.h"
#include "backend/service/statement_log.h"
#include "backend/service/statement_policy.h"

namespace vex {

class PostgresDBManager final : public StatementPolicy {
public:
  // Built by NewPostgresManager.
  PostgresDBManager(std::shared_ptr<const StatementLog> log, bool readonly,
                    std::shared_ptr<PgPool> pool);

  // Cancels a running statement and closes the connection without waiting
  // for it; always true.
  bool Close() override;
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  // "PostgreSQL 16.2" from the server's version text; empty when it cannot be
  // read.
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;

protected:
  // In a transaction of its own (BEGIN, or BEGIN READ ONLY on a read-only
  // source, then COMMIT), unless the statement cannot run inside one. A
  // read-only AI twin's (uuid + "-ro") pass the twin's text check and run in
  // a read-only transaction that is always rolled back.
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  // All or nothing, in one transaction; a statement that ends it leaves the
  // rest a transaction of their own.
  Result<ListOutcome> runStatementList(const ContextPtr &ctx, const StatementList &list) override;
  Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx) override;

private:
  std::shared_ptr<PgPool> pool() const;

  // The managed transactions' and the connections' own statements log here
  // too, under the same uuid.
  const std::shared_ptr<const StatementLog> log_;
  mutable std::mutex mu_;        // guards pool_
  std::shared_ptr<PgPool> pool_; // absent after Close
};

// A managed transaction: holds the manager's connection from its BEGIN until
// Commit or Rollback. Calls on one transaction run one at a time; a Rollback
// cancels a statement that is still running.
class postgresManagedTx final : public ManagedTransaction {
public:
  postgresManagedTx(PgLease lease, std::shared_ptr<const StatementLog> log);
  ~postgresManagedTx() override;

  // Read from the server's transaction status after each statement: a
  // statement of the user's own (COMMIT, ROLLBACK) can end the transaction,
  // and a lost connection ends it on the server. A failed statement leaves it
  // open: only a rollback (or one to a savepoint) helps, and a commit fails.
  TxState State() override;
  // A COMMIT that the server answers with ROLLBACK (the transaction had
  // failed) is a failure.
  Status Commit(const ContextPtr &ctx) override;
  Result<std::int64_t> ExecStatement(const ContextPtr &ctx, const std::string &sql) override;
  // Runs nothing after a statement that ended the transaction.
  Result<std::int64_t> ExecStatements(const ContextPtr &ctx,
                                      const std::vector<std::string> &statements) override;
  DBResult QueryRows(const ContextPtr &ctx, const std::string &sql) override;
  // Also releases the connection of a transaction that a statement ended.
  Status Rollback(const ContextPtr &ctx) override;

  struct Gate;
  class Turn;

private:
  Result<Turn> enter(const ContextPtr &ctx);
  Result<std::int64_t> execOne(const ContextPtr &ctx, const std::string &sql);
  void noteState();
  Status finish(const ContextPtr &ctx, const char *sql, bool commit);
  void release();
  PgSession &session() { return lease_->session(); }

  const std::shared_ptr<const StatementLog> log_;
  // Who may use the connection now; shared with the wake-up callbacks of
  // waiting calls.
  const std::shared_ptr<Gate> gate_;
  // Touched only by the call that holds the turn; absent once ended.
  std::optional<PgLease> lease_;
};

// uuid is the data source's (uuid + "-ro" for the read-only twin); pass is
// copied, so the caller may wipe it afterwards. Opens the connection and
// reads its type catalogue before returning; ctx bounds that connect.
Result<std::shared_ptr<PostgresDBManager>>
NewPostgresManager(const std::string &uuid, const std::string &host, std::int64_t port,
                   const std::string &db, const std::string &user, const SecretBytes &pass,
                   bool readonly, const std::optional<SSLConfig> &ssl,
                   const ContextPtr &ctx = Context::Background());

} // namespace vex
