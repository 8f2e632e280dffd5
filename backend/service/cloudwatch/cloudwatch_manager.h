#pragma once

// The CloudWatch Logs engine: Logs Insights, SQL and PPL queries started on
// the service, polled until they end, their whole results kept for a few
// texts so that later pages need no second run, and the region's log groups
// described as tables. It only reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/service/cloudwatch/cloudwatch_query.h"
#include "backend/service/records.h"
#include "backend/service/statement_policy.h"

namespace vex {

// One field of a result row; the service may leave either part out.
struct cwlField {
  std::optional<std::string> name;
  std::optional<std::string> value;
};
using cwlResultRow = std::vector<cwlField>;

struct cwlQueryAnswer {
  std::string status;
  std::vector<cwlResultRow> rows;
  std::optional<std::string> nextToken;
};

struct cwlLogGroupPage {
  std::vector<std::string> names; // an absent name as the empty text
  std::optional<std::string> nextToken;
};

// The CloudWatch Logs operations the engine calls.
class cwlAPI {
public:
  virtual ~cwlAPI() = default;
  virtual Result<cwlLogGroupPage> DescribeLogGroups(const ContextPtr &ctx, int limit,
                                                    const std::optional<std::string> &token) = 0;
  // The query id.
  virtual Result<std::string> StartQuery(const ContextPtr &ctx, const CwlQuery &query) = 0;
  virtual Result<cwlQueryAnswer> GetQueryResults(const ContextPtr &ctx, const std::string &queryId,
                                                 const std::optional<std::string> &token) = 0;
  virtual Status StopQuery(const ContextPtr &ctx, const std::string &queryId) = 0;
};

// The client over the loaded configuration, and the effective region.
Result<std::pair<std::shared_ptr<cwlAPI>, std::string>> cwlClient(const ContextPtr &ctx,
                                                                  const ConnectParams &params);

// The clock a query reads its current time from, and the pause between
// polls: it answers true when the context ended before the pause did.
// Tests replace both so that the back-off is checked without sleeping.
struct cwlTiming {
  std::function<CwlInstant()> now;
  std::function<bool(const ContextPtr &, std::chrono::milliseconds)> wait;
};
cwlTiming cwlSystemTiming();

struct cwlResult {
  std::string key; // the text as the host sent it, directives included
  std::vector<ColumnMetadata> columns;
  std::vector<Row> rows;
};

// Columns and rows of a query's result fields; "@ptr" is never a column.
void cwlRows(const std::vector<cwlResultRow> &rows, std::vector<ColumnMetadata> &columns,
             std::vector<Row> &out);

std::string cwlErrorText(const ContextPtr &ctx, const Error &err);

class CloudWatchLogsManager final : public PagedStatementPolicy {
public:
  CloudWatchLogsManager(std::string uuid, std::string region, std::shared_ptr<cwlAPI> client,
                        cwlTiming timing = cwlSystemTiming());

  bool Close() override;
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;
  bool IsReadOnly(const std::string &sql) override;

  // The texts the result cache holds, oldest first.
  std::vector<std::string> cachedKeysForTesting();

protected:
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  Result<StatementOutcome> runPage(StatementRun &run, std::int64_t pageSize,
                                   std::int64_t offset) override;
  std::optional<Error> refuseList(const std::vector<std::string> &statements) override;
  Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx) override;

private:
  Result<StatementOutcome> execute(StatementRun &run, bool paged, std::int64_t pageSize,
                                   std::int64_t offset);
  Result<std::vector<cwlResultRow>> search(const ContextPtr &ctx, const CwlQuery &query);
  void stop(const std::string &queryId);
  std::shared_ptr<const cwlResult> cached(const std::string &text);
  void remember(std::shared_ptr<const cwlResult> result);

  const std::string region_;
  const CwlSpan defaultRange_ = std::chrono::hours(1);
  const std::shared_ptr<cwlAPI> client_;
  const cwlTiming timing_;
  std::mutex mu_; // guards connected_ and results_; never held during a service call
  bool connected_ = true;
  // Oldest first. Entries are never changed once stored, so answers share them.
  std::vector<std::shared_ptr<const cwlResult>> results_;
};

// The connect: loads the configuration and proves the credentials and the
// region with one DescribeLogGroups, all within 20 seconds.
Result<std::shared_ptr<CloudWatchLogsManager>>
NewCloudWatchLogsManager(const std::string &uuid, const ConnectParams &params);

} // namespace vex
