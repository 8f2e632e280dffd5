#pragma once

// The DynamoDB engine: one table in one region, queried with PartiQL and
// paged by offset over cursors that remember where earlier pages ended.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/json.h"
#include "backend/platform/result.h"
#include "backend/service/cursor_cache.h"
#include "backend/service/records.h"
#include "backend/service/statement_policy.h"

namespace vex {

struct ddbStatementPage {
  std::vector<JsonNode> items;
  std::optional<std::string> nextToken;
};

// The DynamoDB operations the engine calls.
class ddbAPI {
public:
  virtual ~ddbAPI() = default;
  // The "Table" object of the description.
  virtual Result<JsonNode> DescribeTable(const ContextPtr &ctx, const std::string &table) = 0;
  virtual Result<ddbStatementPage> ExecuteStatement(const ContextPtr &ctx,
                                                    const std::string &statement,
                                                    const std::vector<JsonNode> &params,
                                                    std::optional<std::int64_t> limit,
                                                    const std::optional<std::string> &token) = 0;
  virtual Status ExecuteTransaction(const ContextPtr &ctx,
                                    const std::vector<std::string> &statements) = 0;
  // One page of table names and the last evaluated name, if any.
  virtual Result<std::pair<std::vector<std::string>, std::optional<std::string>>>
  ListTables(const ContextPtr &ctx, const std::optional<std::string> &exclusiveStart) = 0;
};

// The client over the loaded configuration, and the effective region.
Result<std::pair<std::shared_ptr<ddbAPI>, std::string>> ddbClient(const ContextPtr &ctx,
                                                                  const ConnectParams &params);

struct ddbCursor {
  // Shared between copies and never changed once stored, so a stored cursor
  // can serve the same page again.
  std::shared_ptr<const std::vector<JsonNode>> pending;
  std::size_t pendingFrom = 0;
  std::optional<std::string> token;
  bool done = false;
  std::size_t PendingCount() const { return pending ? pending->size() - pendingFrom : 0; }
};

// The cursors at the end of each page served, by page size, statement and
// arguments.
using ddbCursors = CursorCache<std::string, ddbCursor>;

class DynamoDBManager final : public PagedStatementPolicy {
public:
  DynamoDBManager(std::string uuid, bool readonly, std::string region, std::string table,
                  std::shared_ptr<ddbAPI> client);

  bool Close() override;
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;
  bool IsReadOnly(const std::string &sql) override;

  Result<TableInfo> describe(const ContextPtr &ctx);
  std::vector<std::string> tableKeys(const std::string &table);
  ddbCursors &cursorsForTesting() { return cursors_; }

protected:
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  Result<StatementOutcome> runPage(StatementRun &run, std::int64_t pageSize,
                                   std::int64_t offset) override;
  std::optional<Error> refuseList(const std::vector<std::string> &statements) override;
  std::string_view blankStatementText() const override;
  std::string_view trimInList(std::string_view statement) const override;
  std::optional<std::string> refuseInList(std::string_view trimmed,
                                          const std::string &given) override;
  // All or nothing: the list as one ExecuteTransaction, one statement alone as
  // itself.
  Result<ListOutcome> runStatementList(const ContextPtr &ctx, const StatementList &list) override;
  Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx) override;

private:
  Result<StatementOutcome> execute(StatementRun &run, bool paged, std::int64_t pageSize,
                                   std::int64_t offset);
  // The statement reads this data source's table (or one of its indexes).
  bool ReadsOwnTable(std::string_view statement) const;

  const std::string region_;
  const std::string table_;
  const std::shared_ptr<ddbAPI> client_;
  ddbCursors cursors_;
  std::shared_mutex mu_; // guards connected_ and keys_
  bool connected_ = true;
  std::map<std::string, std::vector<std::string>> keys_;
};

// The connect: proves the table by describing it within 20 seconds.
Result<std::shared_ptr<DynamoDBManager>> NewDynamoDBManager(const std::string &uuid,
                                                            const ConnectParams &params);
// The same over a given client, for tests.
Result<std::shared_ptr<DynamoDBManager>>
ddbConnectWithClient(const ContextPtr &ctx, const std::string &uuid, const ConnectParams &params,
                     std::shared_ptr<ddbAPI> client, std::string region);

Result<std::vector<std::string>> ListDynamoDBTables(const ConnectParams &params);

} // namespace vex
