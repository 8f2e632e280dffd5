/*
 * Runs PartiQL against one DynamoDB table through a JSON client that builds the request bodies for
 * four operations and hands back their answers. Writes go out once with no paging. Unpaged reads
 * collect every page up to a fixed cap. Paged reads move a ddbReader over a cursor taken from the
 * cursor cache, first skipping to the offset and then keeping one page, and the cursor is stored
 * again at the next offset. describe fills the key map under mu_, and building rows reads that
 * map. Statement lists are sent as one transaction.
 */
#include "backend/service/dynamodb/dynamodb_manager.h"

#include <algorithm>
#include <chrono>

#include <openssl/rand.h>

#include "backend/platform/aws/json_client.h"
#include "backend/platform/base64.h"
#include "backend/platform/text.h"
#include "backend/service/aws_config.h"
#include "backend/service/dynamodb/dynamodb_values.h"
#include "backend/service/dynamodb/partiql_target.h"

namespace vex {
namespace {

std::string Trim(std::string_view s) { return std::string(TrimAsciiSpace(s)); }

// The 20-second limit for the connect and for listing tables, each of which runs under its own
// context.
constexpr auto kTimeBudget = std::chrono::seconds(20);
// An unpaged read fails once it has collected more items than this, and none of them are returned.
constexpr std::int64_t kMaxUnpaged = 100000;
// The largest Limit any single ExecuteStatement request carries.
constexpr std::int64_t kMaxRequestLimit = 5000;
constexpr std::size_t kMaxListStatements = 100;

constexpr char kEmptyStatement[] = "Empty statement";
constexpr char kCanceled[] = "query canceled";

// Sixteen random bytes, hex-encoded to 32 characters and grouped 8-4-4-4-12 with hyphens.
std::string RequestToken() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  const std::string hex = HexEncode(std::string_view(reinterpret_cast<const char *>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// The DynamoDB JSON 1.0 client.
class ddbJsonClient final : public ddbAPI {
public:
  explicit ddbJsonClient(aws::JsonServiceOptions opts) : client_(std::move(opts)) {}

  // The body is {"TableName":...}. An answer with no "Table", or one whose "Table" is not an
  // object, is an error.
  Result<JsonNode> DescribeTable(const ContextPtr &ctx, const std::string &table) override {
    std::string body = "{\"TableName\":";
    AppendJsonString(body, table);
    body += "}";
    auto doc = client_.Call(ctx, "DescribeTable", body);
    if (!doc.ok()) {
      return doc.error();
    }
    const JsonNode *t = doc->find("Table");
    if (t == nullptr || t->kind != JsonNode::Kind::Object) {
      return Error("operation error DynamoDB: DescribeTable, the answer holds no Table");
    }
    return *t;
  }

  // Parameters, Limit and NextToken are added only when present. An empty parameter list, no limit
  // or no token adds nothing to the body.
  Result<ddbStatementPage> ExecuteStatement(const ContextPtr &ctx, const std::string &statement,
                                            const std::vector<JsonNode> &params,
                                            std::optional<std::int64_t> limit,
                                            const std::optional<std::string> &token) override {
    std::string body = "{\"Statement\":";
    AppendJsonString(body, statement);
    if (!params.empty()) {
      body += ",\"Parameters\":[";
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) {
          body += ',';
        }
        body += ToJsonText(params[i]);
      }
      body += ']';
    }
    if (limit) {
      body += ",\"Limit\":" + std::to_string(*limit);
    }
    if (token) {
      body += ",\"NextToken\":";
      AppendJsonString(body, *token);
    }
    body += '}';
    // A statement that timed out may have been applied: never sent twice.
    auto doc = client_.Call(ctx, "ExecuteStatement", body, {.retryAfterTimeout = false});
    if (!doc.ok()) {
      return doc.error();
    }
    ddbStatementPage page;
    // The answer is a local document, so its Items can be moved out instead of copied.
    if (JsonNode *items = const_cast<JsonNode *>(doc->find("Items"))) {
      page.items = std::move(items->items);
    }
    // An empty NextToken string counts as the end of the results, the same as having none.
    if (const JsonNode *next = doc->find("NextToken");
        next != nullptr && next->kind == JsonNode::Kind::String && !next->text.empty()) {
      page.nextToken = next->text;
    }
    return page;
  }

  Status ExecuteTransaction(const ContextPtr &ctx,
                            const std::vector<std::string> &statements) override {
    // The request token makes a repeated transaction a no-op on the
    // service, so its retries are safe.
    std::string body = "{\"TransactStatements\":[";
    // Each statement becomes {"Statement":...}. A fresh request token is made on each call, so
    // only the retries inside this Call share it.
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (i > 0) {
        body += ',';
      }
      body += "{\"Statement\":";
      AppendJsonString(body, statements[i]);
      body += '}';
    }
    body += "],\"ClientRequestToken\":\"" + RequestToken() + "\"}";
    auto doc = client_.Call(ctx, "ExecuteTransaction", body);
    if (!doc.ok()) {
      return doc.error();
    }
    return OkStatus();
  }

  Result<std::pair<std::vector<std::string>, std::optional<std::string>>>
  ListTables(const ContextPtr &ctx, const std::optional<std::string> &start) override {
    // The first page is asked for with "{}". Later pages start after the name the previous page
    // returned.
    std::string body = "{";
    if (start) {
      body += "\"ExclusiveStartTableName\":";
      AppendJsonString(body, *start);
    }
    body += '}';
    auto doc = client_.Call(ctx, "ListTables", body);
    if (!doc.ok()) {
      return doc.error();
    }
    std::pair<std::vector<std::string>, std::optional<std::string>> out;
    if (const JsonNode *names = doc->find("TableNames")) {
      for (const auto &n : names->items) {
        out.first.push_back(n.text);
      }
    }
    if (const JsonNode *last = doc->find("LastEvaluatedTableName");
        last != nullptr && last->kind == JsonNode::Kind::String && !last->text.empty()) {
      out.second = last->text;
    }
    return out;
  }

private:
  aws::JsonServiceClient client_;
};

// The state of one read.
struct ddbReader {
  // The statement and params are references, so a reader must not outlive them. limitHint grows as
  // sparse pages come back.
  ddbAPI *client;
  const std::string &statement;
  const std::vector<JsonNode> &params;
  std::int64_t limitHint = 0;

  // Moves up to n items through the cursor. Buffered items are used first, then more pages are
  // fetched. The items are copied into out only when keep is set. It returns early, with fewer
  // than n items, once the cursor is done. The context is checked before each request, not while
  // buffered items are being consumed.
  Status take(const ContextPtr &ctx, ddbCursor &cursor, std::int64_t n, bool keep,
              std::vector<JsonNode> *out) {
    std::int64_t taken = 0;
    while (taken < n) {
      const std::int64_t need = n - taken;
      if (cursor.PendingCount() > 0) {
        const auto m =
            std::min<std::int64_t>(static_cast<std::int64_t>(cursor.PendingCount()), need);
        if (keep) {
          out->insert(out->end(), cursor.pending->begin() + cursor.pendingFrom,
                      cursor.pending->begin() + cursor.pendingFrom + m);
        }
        cursor.pendingFrom += m;
        taken += m;
        if (cursor.PendingCount() == 0) {
          // A cursor kept in the cache must not hold items it has served.
          cursor.pending.reset();
          cursor.pendingFrom = 0;
        }
        continue;
      }
      if (cursor.done) {
        break;
      }
      if (auto err = ctx->Err()) {
        return *err;
      }
      // Asks for what is still needed, or more once the hint has grown. For example, with need 50
      // and hint 0 the Limit is 50. If only 10 items come back, which is under 25, the hint
      // becomes 200, so the next request asks for 200 while 40 are still needed.
      const std::int64_t l = std::max(need, limitHint);
      auto page = client->ExecuteStatement(ctx, statement, params, std::min(l, kMaxRequestLimit),
                                           cursor.token);
      if (!page.ok()) {
        return page.error();
      }
      const std::size_t got = page->items.size();
      cursor.pending = std::make_shared<const std::vector<JsonNode>>(std::move(page->items));
      cursor.pendingFrom = 0;
      cursor.token = std::move(page->nextToken);
      cursor.done = !cursor.token.has_value();
      if (static_cast<std::int64_t>(got) < l / 2) {
        limitHint = std::min(4 * l, kMaxRequestLimit);
      }
    }
    return OkStatus();
  }
};

// A cursor as the cache keeps it: only what is still to be served stays in
// memory.
ddbCursor kept(const ddbCursor &cursor) {
  ddbCursor k = cursor;
  if (k.pending && k.pendingFrom > 0) {
    k.pending = std::make_shared<const std::vector<JsonNode>>(
        k.pending->begin() + static_cast<std::ptrdiff_t>(k.pendingFrom), k.pending->end());
    k.pendingFrom = 0;
  }
  return k;
}

// The arguments as JSON for the cursor-cache key. If they cannot be encoded, the text is "[]", the
// same as for no arguments.
std::string ArgsJson(const std::vector<Value> &args) {
  auto text = ToJsonText(Value(Value::List(args.begin(), args.end())));
  return text.ok() ? *text : std::string("[]");
}

// A failure with the text the host reads, its kind kept: a call whose
// context ended was cancelled, and a service error reads as its code and
// message.
Error ddbFailure(const ContextPtr &ctx, const Error &err) {
  const bool deadline = err.Is(ErrorKind::kDeadline);
  if ((ctx && ctx->Done()) || deadline || err.Is(ErrorKind::kCancelled)) {
    return Error(deadline ? ErrorKind::kDeadline : ErrorKind::kCancelled, kCanceled);
  }
  return Error(err.kind(), awsErrorText(err), err.engineCode());
}

} // namespace

// The region is copied out before the options are moved into the client.
Result<std::pair<std::shared_ptr<ddbAPI>, std::string>> ddbClient(const ContextPtr &ctx,
                                                                  const ConnectParams &params) {
  auto o = awsJsonServiceOptions(
      ctx, params,
      {"DynamoDB", "dynamodb", "DynamoDB_20120810", "1.0", "DYNAMODB", "dynamodb", "dynamodb"});
  if (!o.ok()) {
    return o.error();
  }
  std::string region = o->region;
  return std::make_pair(
      std::shared_ptr<ddbAPI>(std::make_shared<ddbJsonClient>(std::move(o).value())),
      std::move(region));
}

// ---------------------------------------------------------------- manager

DynamoDBManager::DynamoDBManager(std::string uuid, bool readonly, std::string region,
                                 std::string table, std::shared_ptr<ddbAPI> client)
    : PagedStatementPolicy(std::move(uuid), readonly), region_(std::move(region)),
      table_(std::move(table)), client_(std::move(client)) {}

// A statement with no read target is never treated as reading this table.
bool DynamoDBManager::ReadsOwnTable(std::string_view statement) const {
  const auto target = partiQLReadTarget(statement);
  return target && target->table == table_;
}

// The table option is trimmed. Describing the table proves it can be reached and fills the key map
// before the manager is returned.
Result<std::shared_ptr<DynamoDBManager>>
ddbConnectWithClient(const ContextPtr &ctx, const std::string &uuid, const ConnectParams &params,
                     std::shared_ptr<ddbAPI> client, std::string region) {
  auto table = DriverOptionText(params, "table");
  auto m = std::make_shared<DynamoDBManager>(uuid, params.readonly, std::move(region),
                                             Trim(table.value_or("")), std::move(client));
  auto info = m->describe(ctx);
  if (!info.ok()) {
    return info.error();
  }
  return m;
}

// A missing or blank table is refused before any client is built. Building the client and
// describing the table share one 20-second context.
Result<std::shared_ptr<DynamoDBManager>> NewDynamoDBManager(const std::string &uuid,
                                                            const ConnectParams &params) {
  auto table = DriverOptionText(params, "table");
  if (!table || Trim(*table).empty()) {
    return Error("choose the DynamoDB table for this data source");
  }
  auto ctx = Context::WithTimeout(Context::Background(), kTimeBudget);
  auto client = ddbClient(ctx, params);
  if (!client.ok()) {
    return client.error();
  }
  return ddbConnectWithClient(ctx, uuid, params, client->first, client->second);
}

// Pages are fetched until no last evaluated name comes back, and the names are then sorted. A
// failure is turned into text only, so its kind is lost.
Result<std::vector<std::string>> ListDynamoDBTables(const ConnectParams &params) {
  auto ctx = Context::WithTimeout(Context::Background(), kTimeBudget);
  auto client = ddbClient(ctx, params);
  if (!client.ok()) {
    return client.error();
  }
  std::vector<std::string> names;
  std::optional<std::string> start;
  do {
    auto page = client->first->ListTables(ctx, start);
    if (!page.ok()) {
      return Error(awsErrorText(page.error()));
    }
    names.insert(names.end(), page->first.begin(), page->first.end());
    start = std::move(page->second);
  } while (start);
  std::sort(names.begin(), names.end());
  return names;
}

// The key map is built outside the lock and then swapped in whole, so it only ever holds this
// table's entry.
Result<TableInfo> DynamoDBManager::describe(const ContextPtr &ctx) {
  auto t = client_->DescribeTable(ctx, table_);
  if (!t.ok()) {
    return ddbFailure(ctx, t.error());
  }
  TableInfo info;
  info.name = table_;
  info.columns = ddbTableColumns(*t);
  std::vector<std::string> keys;
  for (const auto &c : info.columns) {
    if (c.columnType == kColumnRolePrimaryKey) {
      keys.push_back(c.name);
    }
  }
  std::map<std::string, std::vector<std::string>> fresh{{table_, std::move(keys)}};
  {
    std::unique_lock lock(mu_);
    keys_.swap(fresh);
  }
  return info;
}

// Returns a copy. Any table other than the one described gives no keys.
std::vector<std::string> DynamoDBManager::tableKeys(const std::string &table) {
  std::shared_lock lock(mu_);
  auto it = keys_.find(table);
  return it == keys_.end() ? std::vector<std::string>{} : it->second;
}

Result<std::shared_ptr<ManagedTransaction>> DynamoDBManager::beginTransaction(const ContextPtr &) {
  return Error("DynamoDB applies each statement at once, so it cannot be held for commit or "
               "rollback.");
}

// Only marks the manager disconnected, after which execute and refuseList refuse. The client stays
// in place.
bool DynamoDBManager::Close() {
  std::unique_lock lock(mu_);
  connected_ = false;
  return true;
}

bool DynamoDBManager::IsConnected() {
  std::shared_lock lock(mu_);
  return connected_;
}

std::string DynamoDBManager::GetVersion(const ContextPtr &) {
  return "DynamoDB " + table_ + " in " + region_;
}

// Only statements that classifyPartiQL sees as reads count as read-only.
bool DynamoDBManager::IsReadOnly(const std::string &sql) {
  return classifyPartiQL(sql) == PartiQLStatementKind::Read;
}

Result<StatementOutcome> DynamoDBManager::runStatement(StatementRun &run) {
  return execute(run, false, 0, 0);
}

Result<StatementOutcome> DynamoDBManager::runPage(StatementRun &run, std::int64_t pageSize,
                                                  std::int64_t offset) {
  return execute(run, true, pageSize, offset);
}

// The checks run in order: connected, read-only, empty statement, then the twin's table limit.
// run.Start() is reached only when all of them pass.
Result<StatementOutcome> DynamoDBManager::execute(StatementRun &run, bool paged,
                                                  std::int64_t pageSize, std::int64_t offset) {
  const ContextPtr &ctx = run.ctx();
  const std::string &sql = run.sql();
  if (!IsConnected()) {
    return Error(kNotConnected);
  }
  const PartiQLStatementKind kind = classifyPartiQL(sql);
  if (readonly() && kind != PartiQLStatementKind::Read) {
    return Error(kReadOnlyRefusal);
  }
  const std::string stmt = ddbStatement(sql);
  if (stmt.empty()) {
    return Error(kEmptyStatement);
  }
  if (twin() && !ReadsOwnTable(stmt)) {
    // An AI agent's twin reads its data source's own table and nothing else
    // the account holds.
    return Error("This AI connection can only read the table " + table_ + " of its data source.");
  }
  const std::vector<JsonNode> params = ddbParameters(run.args());
  run.Start();

  // A write is sent once, without a limit or token. The outcome reports no rows.
  if (kind != PartiQLStatementKind::Read) {
    auto page = client_->ExecuteStatement(ctx, stmt, params, std::nullopt, std::nullopt);
    if (!page.ok()) {
      return ddbFailure(ctx, page.error());
    }
    return StatementOutcome{.statementType = kSTDML};
  }

  ddbReader reader{client_.get(), stmt, params};
  std::vector<JsonNode> items;
  std::optional<bool> hasNext;
  if (!paged) {
    ddbCursor cursor;
    // Each pass asks for up to 5000 items. The loop ends when the cursor has nothing left, or once
    // more than 100000 items are held, which then fails. Exactly 100000 items followed by the end
    // of the results succeeds.
    while (static_cast<std::int64_t>(items.size()) <= kMaxUnpaged) {
      if (cursor.done && cursor.PendingCount() == 0) {
        break;
      }
      if (auto st = reader.take(ctx, cursor, kMaxRequestLimit, true, &items); !st.ok()) {
        return ddbFailure(ctx, st.error());
      }
    }
    if (static_cast<std::int64_t>(items.size()) > kMaxUnpaged) {
      return ddbFailure(
          ctx, Error("The result has more than " + std::to_string(kMaxUnpaged) +
                     " items, so none were returned. Narrow the statement and run it again."));
    }
  } else {
    // A negative offset counts as 0 and a page size below 1 counts as 1. The key uses the page
    // size as given.
    const std::int64_t o = std::max<std::int64_t>(offset, 0);
    const std::int64_t p = std::max<std::int64_t>(pageSize, 1);
    // The NUL bytes keep the page size, the statement and the arguments from running into one
    // another in the key.
    const std::string key = std::to_string(pageSize) + '\0' + stmt + '\0' + ArgsJson(run.args());
    // c is the position the returned cursor stands at, and gap is how many items must be read and
    // discarded to reach o. For example, with pages of 50 and a cursor stored at 50, offset 100
    // gives a gap of 50.
    auto [c, cursor] = cursors_.nearest(key, o);
    const std::int64_t gap = o - c;
    if (gap > kCursorMaxGap) {
      return ddbFailure(
          ctx,
          Error("Offset " + std::to_string(o) +
                " is too far ahead: reaching it would "
                "read and discard " +
                std::to_string(gap) + " items, and the limit is " + std::to_string(kCursorMaxGap) +
                ". Run the statement again to start at the first item, or narrow it."));
    }
    // The page is read only after the gap was skipped without error.
    Status st = reader.take(ctx, cursor, gap, false, nullptr);
    if (st.ok()) {
      st = reader.take(ctx, cursor, p, true, &items);
    }
    if (!st.ok()) {
      // A cursor that failed part way is dropped, so the next request at this key does not resume
      // from it.
      cursors_.forget(key);
      return ddbFailure(ctx, st.error());
    }
    // Another page is reported when items are still buffered or a token remains. It does not
    // depend on having read any items ahead.
    hasNext = cursor.PendingCount() > 0 || !cursor.done;
    if (*hasNext) {
      // What was read: the discarded gap and the kept page.
      cursors_.remember(key, o + static_cast<std::int64_t>(items.size()), kept(cursor));
    }
  }

  StatementOutcome out{.returnedRows = true, .hasNext = hasNext};
  // Key columns come from the key map of the table the statement names, and that map is empty for
  // any table but this one.
  if (Status st = ddbRows(items, tableKeys(ddbTableOf(stmt)), out.columns, run.rows()); !st.ok()) {
    return ddbFailure(ctx, st.error());
  }
  return out;
}

// Read-only mode is checked before the connection, and the connection before the list length.
std::optional<Error> DynamoDBManager::refuseList(const std::vector<std::string> &statements) {
  if (readonly()) {
    return Error(kReadOnlyRefusal);
  }
  if (!IsConnected()) {
    return Error(kNotConnected);
  }
  if (statements.size() > kMaxListStatements) {
    return Error("DynamoDB applies at most " + std::to_string(kMaxListStatements) +
                 " statements together, and this is " + std::to_string(statements.size()) +
                 ". Nothing was applied.");
  }
  return std::nullopt;
}

// The text used for a blank statement in a list.
std::string_view DynamoDBManager::blankStatementText() const { return kEmptyStatement; }

std::string_view DynamoDBManager::trimInList(std::string_view statement) const {
  return TrimAsciiSpace(statement);
}

// Only statements that classifyPartiQL sees as writes may be in a list. A statement that is blank
// after ddbStatement gets the empty-statement text instead.
std::optional<std::string> DynamoDBManager::refuseInList(std::string_view,
                                                         const std::string &given) {
  if (ddbStatement(given).empty()) {
    return std::string(kEmptyStatement);
  }
  if (classifyPartiQL(given) != PartiQLStatementKind::Write) {
    return "Statement: " + given + " is not an INSERT, UPDATE or DELETE";
  }
  return std::nullopt;
}

// The cleaned statements are sent, while the log spans carry the texts as given. Every span shares
// one start time. A single statement goes out as itself, and more than one go out as one
// ExecuteTransaction. Each span then records the same failure, or finishes with -1. The row count
// is the number of statements.
Result<ListOutcome> DynamoDBManager::runStatementList(const ContextPtr &ctx,
                                                      const StatementList &list) {
  const std::vector<std::string> &statements = *list.given;
  std::vector<std::string> cleaned;
  cleaned.reserve(statements.size());
  for (const auto &s : statements) {
    cleaned.push_back(ddbStatement(s));
  }
  const StatementLog &log = statementLog();
  std::vector<StatementSpan> spans;
  spans.reserve(statements.size());
  for (const auto &s : statements) {
    spans.push_back(log.Start(ctx, s));
  }
  const auto start = Clock::now();
  for (auto &span : spans) {
    span.start = start;
  }
  Status st;
  if (cleaned.size() == 1) {
    auto page = client_->ExecuteStatement(ctx, cleaned[0], {}, std::nullopt, std::nullopt);
    if (!page.ok()) {
      st = page.error();
    }
  } else {
    st = client_->ExecuteTransaction(ctx, cleaned);
  }
  std::optional<Error> failure;
  if (!st.ok()) {
    failure = ddbFailure(ctx, st.error());
  }
  for (const auto &span : spans) {
    if (failure) {
      log.Failed(span, *failure);
    } else {
      log.Finished(span, -1, 0);
    }
  }
  if (failure) {
    return *failure;
  }
  return ListOutcome{.rowCount = static_cast<std::int64_t>(statements.size())};
}

// Describes the table again, which also refreshes the key map. The result has one schema, named
// after the region, holding that one table.
Result<DatabaseInfo> DynamoDBManager::GetDatabaseInfo(const ContextPtr &ctx) {
  auto t = describe(ctx);
  if (!t.ok()) {
    return t.error();
  }
  DatabaseInfo db;
  db.name = "DynamoDB";
  SchemaInfo s;
  s.name = region_;
  s.tables.push_back(std::move(t).value());
  db.schemas.push_back(std::move(s));
  return db;
}

} // namespace vex
