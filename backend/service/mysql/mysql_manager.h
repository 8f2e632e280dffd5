#pragma once

// The "mysql" data source: a MySQL or MariaDB server behind the shared SQL
// manager, over the MySQL driver of the generic SQL layer.
//
// Over BaseManager's pool and statement lists it adds the TLS settings of
// the mode words, read-only sessions for the AI twins, statements that a
// cancel stops on the server with KILL QUERY, the MySQL type classification
// and value rendering, the version text and the schema tree
// (mysql_catalog.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/platform/value.h"
#include "backend/service/base_manager.h"
#include "backend/service/managers.h"
#include "backend/service/mysql/mysql_driver.h"
#include "backend/service/mysql/mysql_twin_reader.h"
#include "backend/service/records.h"
#include "backend/service/schema_tree.h"
#include "backend/service/statement_log.h"
#include "backend/service/statement_policy.h"

namespace vex {

// How long a cancelled statement is given to stop once KILL QUERY was sent,
// counted from the cancel; the connection is shut down after that.
inline constexpr std::chrono::seconds kMySQLKillBudget{10};

// The statements a twin runs at once (see mysql_manager.cpp).
struct MySQLTwinSlots;

class MySQLManager final : public BaseManager {
public:
  // Built by NewMySQLManager over a pool that answered a ping.
  MySQLManager(std::shared_ptr<SqlPool> pool, std::string uuid, bool readonly, std::string dbName);

  // Always true.
  bool Close() override;
  // The current database's tables, views, columns, keys, indexes, triggers
  // and routine names (mysql_catalog.cpp).
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  // "MySQL " and the server's VERSION(); empty when it cannot be read.
  std::string GetVersion(const ContextPtr &ctx) override;

  const std::string &dbName() const { return dbName_; }

protected:
  // On a dedicated connection, stopped with KILL QUERY when the request is
  // cancelled. A read-only manager refuses, before the server is asked,
  // anything that is no query and anything that writes outside the tables
  // (mysqlWritesOutsideTables), and runs queries in read-only transactions.
  // A twin also waits for one of its statement slots, reads its session's
  // scope on the connection that will run the statement and refuses what
  // mysqlTwinRefusal refuses.
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  // BaseManager's statement list; refused on a read-only manager.
  std::optional<Error> refuseList(const std::vector<std::string> &statements) override;
  // Read-only on a read-only manager. Its statements are stopped on the
  // server when their request is cancelled.
  Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx) override;

private:
  const std::string dbName_;
  const std::shared_ptr<MySQLTwinSlots> twinSlots_; // twins only
};

// Connects and pings. ssl's mode words: "preferred" (also "prefer" and
// "allow") TLS when the server offers it; "required" (also "require") TLS
// without certificate checks; "verify-ca" the chain without the host name;
// "verify-identity" (also "verify-full") the chain and the host name; any
// other word, an empty one or none: no TLS. In "preferred" and "required" a
// client pair that loads is tried first, and without it when that fails.
Result<std::shared_ptr<MySQLManager>>
NewMySQLManager(const std::string &uuid, const std::string &host, std::int64_t port,
                const std::string &db, const std::string &user, const SecretBytes &pass,
                bool readonly, const std::optional<SSLConfig> &ssl);

// ------------------------------------------------------- building blocks

// The driver settings of a connection request, without TLS.
MySQLOptions mysqlBaseConfig(const std::string &host, std::int64_t port, const std::string &db,
                             const std::string &user, const SecretBytes &pass);

// The TLS settings of a mode word: the base, and the alternate that is tried
// first (the client pair in "preferred" and "required").
struct MySQLTLSChoice {
  MySQLTLSOptions base;
  std::optional<MySQLTLSOptions> alternate;
};
Result<MySQLTLSChoice> mysqlTLSChoice(const std::optional<SSLConfig> &ssl, const std::string &host);

// "INTEGER", "BINARY", "TEXT", ... of a driver type name ("UNSIGNED BIGINT").
VexmarinColumnType classifyMySQLType(std::string_view typeName);

// Cells in portable form, by their column's kind: dates, times, JSON and
// integers as text; BIT as a bit string; geometry as "0x" and hexadecimal
// digits; anything else as text when it is valid UTF-8, as bytes otherwise.
void normalizeMySQLRowValues(Row &row, const std::vector<ColumnMetadata> &columns);

// Eight characters "0" or "1" per byte, the most significant bit first.
std::string mysqlBytesToBitString(std::string_view bytes);

// Whether a statement that passes for a query writes outside the tables,
// which a read-only session does not stop: SELECT ... INTO OUTFILE or INTO
// DUMPFILE (the server writes the file), and PREPARE or EXECUTE, whose
// statement text is only known when it runs. Strings, quoted names and
// comments are skipped, executable comments are read as the server reads
// them, and the text is read both with and without backslash escapes.
bool mysqlWritesOutsideTables(std::string_view sql);

// For tests only: the run time that twin sessions opened or reset from now
// on allow one statement, in place of twin_limits::kStatementTimeout.
void mysqlSetTwinStatementTimeoutForTests(std::chrono::milliseconds limit);

// Runs work on a context of its own that keeps ctx's marks. When ctx ends
// first, "KILL QUERY <serverID>" goes out on another connection of pool; when
// that fails, or the work has not returned within budget of the cancel, the
// work's context is cancelled, which shuts its connection down. Returns only
// once no KILL QUERY for serverID can still be sent.
void mysqlRunKillable(const ContextPtr &ctx, const std::shared_ptr<SqlPool> &pool,
                      std::uint64_t serverID,
                      const std::function<void(const ContextPtr &workCtx)> &work,
                      std::chrono::milliseconds budget = kMySQLKillBudget);

template <class R>
R runMySQLKillable(const ContextPtr &ctx, const std::shared_ptr<SqlPool> &pool,
                   std::uint64_t serverID, const std::function<R(const ContextPtr &)> &work,
                   std::chrono::milliseconds budget = kMySQLKillBudget) {
  std::optional<R> out;
  mysqlRunKillable(
      ctx, pool, serverID, [&](const ContextPtr &workCtx) { out.emplace(work(workCtx)); }, budget);
  return std::move(*out);
}

// A query's rows into run.rows() with the MySQL columns and values; query
// starts it once run has started.
Result<StatementOutcome> queryMySQLRows(StatementRun &run,
                                        const std::function<Result<SqlRows>()> &query);

} // namespace vex
