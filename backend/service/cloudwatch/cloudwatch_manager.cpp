/*
 * Runs CloudWatch Logs queries for the host and lists log groups as tables. execute parses the
 * text with cwlParse, and search starts the query through the cwlAPI client, polls GetQueryResults
 * with a growing pause until it completes, then follows nextToken pages. cwlRows turns the
 * collected fields into rows and column metadata. Paged runs keep up to kCachedResults results
 * keyed by query text, guarded by mu_, so later pages reuse them. cwlJsonClient writes each JSON
 * request body by hand and reads only the fields it needs.
 */
#include "backend/service/cloudwatch/cloudwatch_manager.h"

#include <re2/re2.h>

#include <algorithm>

#include "backend/platform/aws/json_client.h"
#include "backend/platform/json.h"
#include "backend/platform/result_memory.h"
#include "backend/platform/text.h"
#include "backend/service/aws_config.h"
#include "backend/service/result_rows.h"
#include "backend/service/schema_tree.h"

namespace vex {
namespace {

using std::chrono::milliseconds;

// Deadline for the connect probe in NewCloudWatchLogsManager.
constexpr auto kTimeBudget = std::chrono::seconds(20);
constexpr auto kStopBudget = std::chrono::seconds(5);
// search doubles the pause after each wait, capped at kLongestPoll: 300, 600, 1200, 2000, 2000 ms
// and so on.
constexpr milliseconds kFirstPoll{300};
constexpr milliseconds kLongestPoll{2000};
constexpr std::size_t kCachedResults = 4;
// GetDatabaseInfo checks this only after a whole page, so the list can pass it by up to one page
// (for example 9999 + 50).
constexpr std::size_t kMaxLogGroups = 10000;
// A single group is enough to prove that the credentials and region work.
constexpr int kConnectProbe = 1;
constexpr int kListPage = 50;

constexpr char kOnlyQueries[] = "CloudWatch Logs can only be queried here.";
constexpr char kNoParameters[] =
    "CloudWatch Logs queries take no bound parameters. Write the value in the query.";
constexpr char kCanceled[] = "query canceled";

// The JSON 1.1 client of CloudWatch Logs.
class cwlJsonClient final : public cwlAPI {
public:
  explicit cwlJsonClient(aws::JsonServiceOptions opts) : client_(std::move(opts)) {}

  // For example the body is {"limit":50,"nextToken":"..."}. A group without a string name still
  // adds an empty name, so there is one name per item.
  Result<cwlLogGroupPage> DescribeLogGroups(const ContextPtr &ctx, int limit,
                                            const std::optional<std::string> &token) override {
    std::string body = "{\"limit\":" + std::to_string(limit);
    appendToken(body, token);
    body += '}';
    auto doc = client_.Call(ctx, "DescribeLogGroups", body);
    if (!doc.ok()) {
      return doc.error();
    }
    cwlLogGroupPage page;
    if (const JsonNode *groups = doc->find("logGroups")) {
      for (const auto &g : groups->items) {
        const JsonNode *name = g.find("logGroupName");
        page.names.push_back(name != nullptr && name->kind == JsonNode::Kind::String ? name->text
                                                                                     : "");
      }
    }
    page.nextToken = tokenOf(*doc);
    return page;
  }

  // Start and end are floored to whole seconds since the epoch, so a start 12.9 s after the epoch
  // is sent as 12.
  Result<std::string> StartQuery(const ContextPtr &ctx, const CwlQuery &q) override {
    using std::chrono::floor;
    using std::chrono::seconds;
    std::string body =
        "{\"startTime\":" + std::to_string(floor<seconds>(q.start).time_since_epoch().count()) +
        ",\"endTime\":" + std::to_string(floor<seconds>(q.end).time_since_epoch().count()) +
        ",\"queryString\":";
    AppendJsonString(body, q.query);
    body += ",\"queryLanguage\":";
    AppendJsonString(body, q.language);
    // Log group identifiers are left out for SQL queries, and a limit is sent only when it is
    // positive and the language is Insights.
    if (!q.logGroups.empty() && q.language != kCwlLanguageSQL) {
      body += ",\"logGroupIdentifiers\":[";
      for (std::size_t i = 0; i < q.logGroups.size(); ++i) {
        if (i > 0) {
          body += ',';
        }
        AppendJsonString(body, q.logGroups[i]);
      }
      body += ']';
    }
    if (q.limit > 0 && q.language == kCwlLanguageInsights) {
      body += ",\"limit\":" + std::to_string(q.limit);
    }
    body += '}';
    // A start that timed out may have started a query: never sent twice.
    auto doc = client_.Call(ctx, "StartQuery", body, {.retryAfterTimeout = false});
    if (!doc.ok()) {
      return doc.error();
    }
    const JsonNode *id = doc->find("queryId");
    // A missing, non-string or empty id is an error, because every later poll and stop needs it.
    if (id == nullptr || id->kind != JsonNode::Kind::String || id->text.empty()) {
      return Error("operation error CloudWatch Logs: StartQuery, the answer holds no queryId");
    }
    return id->text;
  }

  // A field whose name or value is missing or not a string keeps that optional empty. status stays
  // at its default when absent, so search keeps polling.
  Result<cwlQueryAnswer> GetQueryResults(const ContextPtr &ctx, const std::string &queryId,
                                         const std::optional<std::string> &token) override {
    std::string body = "{\"queryId\":";
    AppendJsonString(body, queryId);
    appendToken(body, token);
    body += '}';
    auto doc = client_.Call(ctx, "GetQueryResults", body);
    if (!doc.ok()) {
      return doc.error();
    }
    cwlQueryAnswer a;
    if (const JsonNode *s = doc->find("status");
        s != nullptr && s->kind == JsonNode::Kind::String) {
      a.status = s->text;
    }
    if (const JsonNode *results = doc->find("results")) {
      a.rows.reserve(results->items.size());
      for (const auto &row : results->items) {
        cwlResultRow out;
        out.reserve(row.items.size());
        for (const auto &f : row.items) {
          cwlField field;
          if (const JsonNode *n = f.find("field");
              n != nullptr && n->kind == JsonNode::Kind::String) {
            field.name = n->text;
          }
          if (const JsonNode *v = f.find("value");
              v != nullptr && v->kind == JsonNode::Kind::String) {
            field.value = v->text;
          }
          out.push_back(std::move(field));
        }
        a.rows.push_back(std::move(out));
      }
    }
    a.nextToken = tokenOf(*doc);
    return a;
  }

  Status StopQuery(const ContextPtr &ctx, const std::string &queryId) override {
    std::string body = "{\"queryId\":";
    AppendJsonString(body, queryId);
    body += '}';
    auto doc = client_.Call(ctx, "StopQuery", body);
    if (!doc.ok()) {
      return doc.error();
    }
    return OkStatus();
  }

private:
  // An absent token adds nothing, which asks for the first page.
  static void appendToken(std::string &body, const std::optional<std::string> &token) {
    if (token) {
      body += ",\"nextToken\":";
      AppendJsonString(body, *token);
    }
  }
  // An empty string counts as no token, so the paging loops in search and GetDatabaseInfo end on
  // it as well.
  static std::optional<std::string> tokenOf(const JsonNode &doc) {
    const JsonNode *t = doc.find("nextToken");
    if (t == nullptr || t->kind != JsonNode::Kind::String || t->text.empty()) {
      return std::nullopt;
    }
    return t->text;
  }

  aws::JsonServiceClient client_;
};

// Accepts "12", "-3.5", ".5", "1." and "1e9". Rejects "", " 1", "nan" and "0x1f".
bool isNumber(const std::string &s) {
  static const RE2 number(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)");
  return RE2::FullMatch(s, number);
}

std::string lower(std::string_view s) { return AsciiLower(s); }

// A failure with the text the host reads, its kind kept: a query whose
// context ended was cancelled, and a service error reads as its code and
// message.
Error cwlFailure(const ContextPtr &ctx, const Error &err) {
  // An ended context wins over the error's own kind. For example, a network error that arrives
  // after the deadline reads "query canceled".
  if ((ctx && ctx->Done()) || err.Is(ErrorKind::kCancelled)) {
    return Error(ErrorKind::kCancelled, kCanceled);
  }
  return Error(err.kind(), awsErrorText(err), err.engineCode());
}

// The five fields every log group shows as columns. Each one is nullable and typed by name only.
std::vector<ColumnInfo> logGroupColumns() {
  static const std::pair<const char *, const char *> kFixed[] = {
      {"@timestamp", "timestamp"}, {"@message", "string"},          {"@logStream", "string"},
      {"@log", "string"},          {"@ingestionTime", "timestamp"},
  };
  std::vector<ColumnInfo> cols;
  for (const auto &[name, type] : kFixed) {
    ColumnInfo c;
    c.name = name;
    c.type = type;
    c.columnType = kColumnRoleColumn;
    c.nullable = true;
    c.nodeType = kNodeColumn;
    cols.push_back(std::move(c));
  }
  return cols;
}

} // namespace

// search treats a true result from wait as the context having ended before the pause ran out.
cwlTiming cwlSystemTiming() {
  return {
      .now = [] { return std::chrono::time_point_cast<CwlSpan>(std::chrono::system_clock::now()); },
      .wait = [](const ContextPtr &ctx, milliseconds d) { return ctx->WaitFor(d); },
  };
}

std::string cwlErrorText(const ContextPtr &ctx, const Error &err) {
  return cwlFailure(ctx, err).message();
}

// The first pass collects column names in order of first appearance. It skips @ptr, and a field
// with no name becomes the column "". Within one row, a later field with the same name replaces an
// earlier one.
void cwlRows(const std::vector<cwlResultRow> &rows, std::vector<ColumnMetadata> &columns,
             std::vector<Row> &out) {
  std::vector<std::string> names;
  auto columnOf = [&](const std::string &name) -> std::ptrdiff_t {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : it - names.begin();
  };
  for (const auto &row : rows) {
    for (const auto &f : row) {
      const std::string name = f.name.value_or("");
      if (name != "@ptr" && columnOf(name) < 0) {
        names.push_back(name);
      }
    }
  }
  std::vector<bool> numeric(names.size(), true);
  std::vector<bool> holds(names.size(), false);
  out.clear();
  out.reserve(rows.size());
  for (const auto &row : rows) {
    std::vector<const std::string *> cells(names.size(), nullptr);
    for (const auto &f : row) {
      // A field without a value leaves its cell null.
      if (!f.value) {
        continue;
      }
      // An @ptr field gets -1 here and is dropped.
      const std::ptrdiff_t c = columnOf(f.name.value_or(""));
      if (c >= 0) {
        cells[c] = &*f.value;
      }
    }
    Row r(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (cells[c] != nullptr) {
        holds[c] = true;
        if (numeric[c] && !isNumber(*cells[c])) {
          numeric[c] = false;
        }
        r[c] = Value(*cells[c]);
      }
    }
    out.push_back(std::move(r));
  }
  columns.clear();
  for (std::size_t c = 0; c < names.size(); ++c) {
    // A column is numeric only if it holds at least one value and every value passes isNumber.
    // Values "1" and "2.5" make a decimal column, "1" and "n/a" make text, and a column of nulls
    // stays text.
    const bool isNumeric = holds[c] && numeric[c];
    ColumnMetadata m;
    m.name = names[c];
    m.columnType = isNumeric ? kColumnTypeDecimal : kColumnTypeText;
    m.sqlTypeName = isNumeric ? "number" : "string";
    m.nullable = true;
    columns.push_back(std::move(m));
    // Values are rewritten as NumberText only now, because a column's kind is known only after
    // every row has been seen.
    if (isNumeric) {
      for (auto &r : out) {
        if (!r[c].isNull()) {
          r[c] = Value(NumberText{r[c].asText()});
        }
      }
    }
  }
}

Result<std::pair<std::shared_ptr<cwlAPI>, std::string>> cwlClient(const ContextPtr &ctx,
                                                                  const ConnectParams &params) {
  auto o = awsJsonServiceOptions(ctx, params,
                                 {"CloudWatch Logs", "logs", "Logs_20140328", "1.1",
                                  "CLOUDWATCH_LOGS", "cloudwatch_logs", "logs"});
  if (!o.ok()) {
    return o.error();
  }
  // The region is copied before the options are moved into the client.
  std::string region = o->region;
  return std::make_pair(
      std::shared_ptr<cwlAPI>(std::make_shared<cwlJsonClient>(std::move(o).value())),
      std::move(region));
}

Result<std::shared_ptr<CloudWatchLogsManager>>
NewCloudWatchLogsManager(const std::string &uuid, const ConnectParams &params) {
  auto ctx = Context::WithTimeout(Context::Background(), kTimeBudget);
  auto client = cwlClient(ctx, params);
  if (!client.ok()) {
    return client.error();
  }
  // The probe's error keeps only its text, not its kind.
  if (auto probe = client->first->DescribeLogGroups(ctx, kConnectProbe, std::nullopt);
      !probe.ok()) {
    return Error(awsErrorText(probe.error()));
  }
  return std::make_shared<CloudWatchLogsManager>(uuid, client->second, client->first);
}

CloudWatchLogsManager::CloudWatchLogsManager(std::string uuid, std::string region,
                                             std::shared_ptr<cwlAPI> client, cwlTiming timing)
    : PagedStatementPolicy(std::move(uuid), false), region_(std::move(region)),
      client_(std::move(client)), timing_(std::move(timing)) {}

Result<std::shared_ptr<ManagedTransaction>>
CloudWatchLogsManager::beginTransaction(const ContextPtr &) {
  return Error(kOnlyQueries);
}

// Later executes then fail with kNotConnected, and remember drops results from queries that were
// still running.
bool CloudWatchLogsManager::Close() {
  std::lock_guard lock(mu_);
  connected_ = false;
  results_.clear();
  return true;
}

bool CloudWatchLogsManager::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

std::string CloudWatchLogsManager::GetVersion(const ContextPtr &) {
  return "CloudWatch Logs " + region_;
}

bool CloudWatchLogsManager::IsReadOnly(const std::string &) { return true; }

std::optional<Error> CloudWatchLogsManager::refuseList(const std::vector<std::string> &) {
  return Error(kOnlyQueries);
}

Result<StatementOutcome> CloudWatchLogsManager::runStatement(StatementRun &run) {
  return execute(run, false, 0, 0);
}

Result<StatementOutcome> CloudWatchLogsManager::runPage(StatementRun &run, std::int64_t pageSize,
                                                        std::int64_t offset) {
  return execute(run, true, pageSize, offset);
}

// Matches the exact query text. The shared pointer keeps an entry usable by its reader even if
// remember evicts it meanwhile.
std::shared_ptr<const cwlResult> CloudWatchLogsManager::cached(const std::string &text) {
  std::lock_guard lock(mu_);
  for (const auto &r : results_) {
    if (r->key == text) {
      return r;
    }
  }
  return nullptr;
}

// An entry with the same key is removed, the new one goes last and the front entry falls out past
// four. With A,B,C,D, remembering B gives A,C,D,B, and remembering E gives B,C,D,E. Lookups do not
// reorder entries, so eviction follows insertion order.
void CloudWatchLogsManager::remember(std::shared_ptr<const cwlResult> result) {
  std::lock_guard lock(mu_);
  if (!connected_) {
    return; // a query that was running when the manager closed
  }
  std::vector<std::shared_ptr<const cwlResult>> fresh;
  fresh.reserve(kCachedResults + 1);
  for (auto &r : results_) {
    if (r->key != result->key) {
      fresh.push_back(std::move(r));
    }
  }
  fresh.push_back(std::move(result));
  if (fresh.size() > kCachedResults) {
    fresh.erase(fresh.begin());
  }
  results_.swap(fresh);
}

std::vector<std::string> CloudWatchLogsManager::cachedKeysForTesting() {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto &r : results_) {
    keys.push_back(r->key);
  }
  return keys;
}

void CloudWatchLogsManager::stop(const std::string &queryId) {
  // The request's own context has usually ended by now; the stop must still
  // reach the service, but never hold the request for long.
  auto ctx = Context::WithTimeout(Context::Background(), kStopBudget);
  (void)client_->StopQuery(ctx, queryId);
}

Result<std::vector<cwlResultRow>> CloudWatchLogsManager::search(const ContextPtr &ctx,
                                                                const CwlQuery &query) {
  auto id = client_->StartQuery(ctx, query);
  if (!id.ok()) {
    return id.error();
  }
  auto ended = [&] {
    return ctx->Err().value_or(Error(ErrorKind::kCancelled, "context canceled"));
  };
  // Counts estimated bytes of held rows: struct sizes plus name and value lengths. When the
  // counter refuses, the rows gathered so far are freed and its status is returned.
  HeldRowsCounter held;
  std::vector<cwlResultRow> rows;
  auto take = [&](std::vector<cwlResultRow> &more) -> Status {
    for (auto &r : more) {
      std::uint64_t bytes = sizeof(cwlResultRow);
      for (const auto &f : r) {
        bytes += sizeof(cwlField) + (f.name ? f.name->size() : 0) + (f.value ? f.value->size() : 0);
      }
      if (Status st = held.AddBytes(bytes); !st.ok()) {
        rows.clear();
        rows.shrink_to_fit();
        return st;
      }
      rows.push_back(std::move(r));
    }
    return OkStatus();
  };
  milliseconds pause = kFirstPoll;
  for (;;) {
    // The wait comes before each poll, so the first poll happens at least 300 ms after the start.
    if (timing_.wait(ctx, pause)) {
      stop(*id);
      return ended();
    }
    pause = std::min(pause * 2, kLongestPoll);
    auto answer = client_->GetQueryResults(ctx, *id, std::nullopt);
    if (!answer.ok()) {
      // Whatever broke the poll, the query must not go on running (and
      // costing) on the account.
      stop(*id);
      return answer.error();
    }
    const std::string status = answer->status;
    // The first answer's rows are taken, then each nextToken page until none is left.
    if (status == "Complete") {
      if (Status st = take(answer->rows); !st.ok()) {
        return st.error();
      }
      std::optional<std::string> token = std::move(answer->nextToken);
      while (token) {
        auto more = client_->GetQueryResults(ctx, *id, token);
        if (!more.ok()) {
          return more.error();
        }
        if (Status st = take(more->rows); !st.ok()) {
          return st.error();
        }
        token = std::move(more->nextToken);
      }
      return rows;
    }
    // A terminal status reads, for example, "the query ended with status timeout". Any other
    // status keeps the loop polling.
    if (status == "Failed" || status == "Timeout" || status == "Unknown" || status == "Cancelled") {
      return Error("the query ended with status " + lower(status));
    }
  }
}

// The cache is consulted only for paged runs past offset 0. Offset 0 always runs the query again
// and replaces any cached entry with the same text. Non-paged runs hand over every row and are
// never cached.
Result<StatementOutcome> CloudWatchLogsManager::execute(StatementRun &run, bool paged,
                                                        std::int64_t pageSize,
                                                        std::int64_t offset) {
  const ContextPtr &ctx = run.ctx();
  const std::string &text = run.sql();
  if (!IsConnected()) {
    return Error(kNotConnected);
  }
  if (!run.args().empty()) {
    return Error(kNoParameters);
  }
  std::shared_ptr<const cwlResult> result;
  if (paged && offset > 0) {
    result = cached(text);
  }
  if (!result) {
    run.Start();
    auto q = cwlParse(text, timing_.now(), defaultRange_);
    if (!q.ok()) {
      return q.error();
    }
    auto found = search(ctx, *q);
    if (!found.ok()) {
      return cwlFailure(ctx, found.error());
    }
    auto fresh = std::make_shared<cwlResult>();
    fresh->key = text;
    cwlRows(*found, fresh->columns, fresh->rows);
    // The raw fields are released as soon as the rows are built.
    found->clear();
    if (!paged) {
      StatementOutcome out{.returnedRows = true, .columns = std::move(fresh->columns)};
      if (Status st = run.rows().AddAll(fresh->rows); !st.ok()) {
        return st.error();
      }
      return out;
    }
    result = fresh;
    remember(std::move(fresh));
  }

  // For example, with 120 rows, a page size of 50 and offset 100: start is 100, end is 120 and
  // hasNext is false. Offset 150 clamps to 120 and gives an empty page. A page size of 0 counts as
  // 1.
  const auto total = static_cast<std::int64_t>(result->rows.size());
  const std::int64_t size = std::max<std::int64_t>(pageSize, 1);
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, total);
  const std::int64_t end = start + std::min(size, total - start);
  StatementOutcome out{.returnedRows = true,
                       .columns = result->columns,
                       .hasNext = total - start > size,
                       .totalCount = total};
  for (auto i = start; i < end; ++i) {
    // Each row is copied because the result may be shared through the cache.
    Row row = result->rows[static_cast<std::size_t>(i)];
    if (Status st = run.rows().Add(row); !st.ok()) {
      return st.error();
    }
  }
  return out;
}

// Pages through log groups 50 at a time, sorts the names and puts them under one schema named
// after the region. Each group becomes a table with the fixed columns. An error keeps only its
// text.
Result<DatabaseInfo> CloudWatchLogsManager::GetDatabaseInfo(const ContextPtr &ctx) {
  std::vector<std::string> names;
  std::optional<std::string> token;
  do {
    auto page = client_->DescribeLogGroups(ctx, kListPage, token);
    if (!page.ok()) {
      return Error(cwlErrorText(ctx, page.error()));
    }
    names.insert(names.end(), std::make_move_iterator(page->names.begin()),
                 std::make_move_iterator(page->names.end()));
    token = std::move(page->nextToken);
  } while (token && names.size() < kMaxLogGroups);
  std::sort(names.begin(), names.end());

  SchemaInfo s;
  s.name = region_;
  const std::vector<ColumnInfo> columns = logGroupColumns();
  s.tables.reserve(names.size());
  for (auto &n : names) {
    TableInfo t;
    t.name = std::move(n);
    t.nodeType = kNodeTable;
    t.type = "LOG_GROUP";
    t.columns = columns;
    s.tables.push_back(std::move(t));
  }
  DatabaseInfo db;
  db.name = "CloudWatch Logs";
  db.schemas.push_back(std::move(s));
  return db;
}

} // namespace vex
