#include "backend/service/duckdb/duckdb_readonly.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include <duckdb.h>
#include <re2/re2.h>

#include "backend/platform/record.h"
#include "backend/platform/sql/sql_pool.h"
#include "backend/platform/text.h"
#include "backend/service/answer_texts.h"
#include "backend/service/duckdb/duckdb_manager.h"
#include "backend/service/duckdb/duckdb_twin_functions.h"
#include "backend/service/quote.h"
#include "backend/service/sql_text.h"
#include "backend/service/twin_limits.h"
// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace {

// ---------------------------------------------------------------- the parser

// Functions and macros that the data source or a session defined: a name
// among them may stand for anything, built-in names included. The queries
// the twin runs on the source call no function by a bare name, which a
// macro of the source could take over.
constexpr char kUserFunctionsSQL[] =
    "SELECT DISTINCT function_name FROM system.main.duckdb_functions() WHERE NOT internal";

constexpr char kSourceViewsSQL[] = "SELECT database_name, schema_name, view_name FROM "
                                   "system.main.duckdb_views() WHERE NOT internal";

constexpr char kSerializeSQL[] = "SELECT json_serialize_sql(?::VARCHAR)::VARCHAR";
constexpr char kBeginReadOnly[] = "BEGIN TRANSACTION READ ONLY";
constexpr char kRollback[] = "ROLLBACK";

struct ConnCloser {
  void operator()(duckdb_connection c) const { duckdb_disconnect(&c); }
};
using ConnPtr = std::unique_ptr<std::remove_pointer_t<duckdb_connection>, ConnCloser>;

struct PreparedCloser {
  void operator()(duckdb_prepared_statement s) const { duckdb_destroy_prepare(&s); }
};
using PreparedPtr =
    std::unique_ptr<std::remove_pointer_t<duckdb_prepared_statement>, PreparedCloser>;

struct ChunkCloser {
  void operator()(duckdb_data_chunk c) const { duckdb_destroy_data_chunk(&c); }
};
using ChunkPtr = std::unique_ptr<std::remove_pointer_t<duckdb_data_chunk>, ChunkCloser>;

struct ConfigCloser {
  void operator()(duckdb_config c) const { duckdb_destroy_config(&c); }
};
using ConfigPtr = std::unique_ptr<std::remove_pointer_t<duckdb_config>, ConfigCloser>;

// duckdb_result is a struct, not a handle: it is destroyed in place.
class ResultHolder {
public:
  ResultHolder() { std::memset(&res_, 0, sizeof(res_)); }
  ~ResultHolder() { duckdb_destroy_result(&res_); }
  ResultHolder(const ResultHolder &) = delete;
  ResultHolder &operator=(const ResultHolder &) = delete;
  duckdb_result *get() { return &res_; }

private:
  duckdb_result res_;
};

// The process's one private database for parsing. It holds no data and
// never fetches or loads an extension, so it cannot be made to reach the
// network or the disk whatever text it is given; it is never closed.
class DuckDBParserDB {
public:
  explicit DuckDBParserDB(duckdb_database db) : db_(db) {}

  // The parser's JSON answer for a statement text. Each call has a connection
  // of its own: a connection is cheap to open and a cancelled call must not
  // leave an interrupt behind for the next one.
  Result<std::string> Serialize(const ContextPtr &ctx, std::string_view text) {
    duckdb_connection raw = nullptr;
    if (duckdb_connect(db_, &raw) == DuckDBError) {
      return Error("failed to connect to the DuckDB parser");
    }
    ConnPtr conn(raw);
    duckdb_prepared_statement rawStmt = nullptr;
    duckdb_state st = duckdb_prepare(conn.get(), kSerializeSQL, &rawStmt);
    PreparedPtr stmt(rawStmt);
    if (st == DuckDBError) {
      return Error(duckdb_prepare_error(stmt.get()));
    }
    if (duckdb_bind_varchar_length(stmt.get(), 1, text.data(), text.size()) == DuckDBError) {
      return Error("the statement is not valid UTF-8");
    }
    if (auto err = ctx->Err()) {
      return *err;
    }
    ResultHolder res;
    AfterDoneHandle stop = ctx->AfterDone([c = conn.get()] { duckdb_interrupt(c); });
    st = duckdb_execute_prepared(stmt.get(), res.get());
    stop.Stop();
    if (st == DuckDBError) {
      if (auto err = ctx->Err()) {
        return *err;
      }
      return Error(duckdb_result_error(res.get()));
    }
    ChunkPtr chunk(duckdb_fetch_chunk(*res.get()));
    if (!chunk || duckdb_data_chunk_get_size(chunk.get()) == 0) {
      return Error("the DuckDB parser returned no row");
    }
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.get(), 0);
    std::uint64_t *validity = duckdb_vector_get_validity(vec);
    if (validity != nullptr && !duckdb_validity_row_is_valid(validity, 0)) {
      return Error("the DuckDB parser returned no text");
    }
    auto *cells = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vec));
    return std::string(duckdb_string_t_data(&cells[0]), duckdb_string_t_length(cells[0]));
  }

private:
  duckdb_database db_;
};

Result<DuckDBParserDB *> openDuckDBParserDB() {
  if (Status loaded = LoadDuckDB(); !loaded.ok()) {
    return loaded.error();
  }
  duckdb_config rawConfig = nullptr;
  if (duckdb_create_config(&rawConfig) == DuckDBError) {
    return Error("cannot create a DuckDB configuration");
  }
  ConfigPtr config(rawConfig);
  // duckdb_open takes no settings after "?" in its path: they go through the
  // configuration instead.
  const std::pair<const char *, const char *> settings[] = {
      {"autoinstall_known_extensions", "false"},
      {"autoload_known_extensions", "false"},
      {"threads", "1"},
  };
  for (const auto &[name, value] : settings) {
    if (duckdb_set_config(config.get(), name, value) == DuckDBError) {
      return Error(std::string("cannot set DuckDB option ") + name);
    }
  }
  duckdb_database db = nullptr;
  char *openError = nullptr;
  if (duckdb_open_ext(":memory:", &db, config.get(), &openError) == DuckDBError) {
    Error err(openError != nullptr ? openError : "unknown error");
    duckdb_free(openError);
    return err;
  }
  return new DuckDBParserDB(db);
}

// Opened once per process; a failure is remembered and answered ever after.
Result<DuckDBParserDB *> duckDBParserDB() {
  static const Result<DuckDBParserDB *> parser = openDuckDBParserDB();
  return parser;
}

// ---------------------------------------------------------------- the tree

struct duckDBParserAnswer {
  bool error = false;
  std::vector<JsonNode> statements{};
  static constexpr auto fields() {
    using S = duckDBParserAnswer;
    return std::make_tuple(Field("error", &S::error), Field("statements", &S::statements));
  }
};

// The member with this key, compared without regard to case.
const JsonNode *member(const JsonNode &node, std::string_view key) {
  const JsonNode *found = nullptr;
  for (const auto &[k, v] : node.members) {
    if (AsciiEqualFold(k, key)) {
      found = &v;
    }
  }
  return found;
}

std::string memberText(const JsonNode &node, std::string_view key) {
  const JsonNode *m = member(node, key);
  return m != nullptr && m->kind == JsonNode::Kind::String ? m->text : std::string();
}

bool pathLike(const DuckDBTableRef &ref) {
  return !ref.catalog.empty() || !ref.schema.empty() ||
         ref.table.find_first_of("./\\:") != std::string::npos;
}

// Walks the parser's tree of one SELECT and stops at the first thing a twin
// may not reach.
class TreeWalk {
public:
  void Walk(const JsonNode &node) {
    if (!refusal.empty()) {
      return;
    }
    if (node.kind == JsonNode::Kind::Array) {
      for (const auto &item : node.items) {
        Walk(item);
      }
      return;
    }
    if (node.kind != JsonNode::Kind::Object) {
      return;
    }
    const std::string type = memberText(node, "type");
    const std::string cls = memberText(node, "class");
    const JsonNode *skip = nullptr;
    if (type == "TABLE_FUNCTION" && cls.empty()) {
      if (const JsonNode *fn = member(node, "function"); fn != nullptr) {
        tableFunction(*fn);
        skip = fn;
        if (const JsonNode *args = member(*fn, "children"); args != nullptr) {
          Walk(*args);
        }
      }
    } else if (cls == "FUNCTION" || (cls == "WINDOW" && type == "WINDOW_AGGREGATE")) {
      function(node);
    } else if (type == "BASE_TABLE" && member(node, "table_name") != nullptr) {
      DuckDBTableRef ref{memberText(node, "catalog_name"), memberText(node, "schema_name"),
                         memberText(node, "table_name")};
      if (pathLike(ref)) {
        resolve.push_back(ref);
      }
      tables.push_back(std::move(ref));
    } else if (type == "SHOW_REF") {
      DuckDBTableRef ref{{}, {}, memberText(node, "table_name")};
      if (!ref.table.empty()) {
        if (pathLike(ref)) {
          resolve.push_back(ref);
        }
        tables.push_back(std::move(ref));
      }
    }
    for (const auto &[k, v] : node.members) {
      if (&v != skip) {
        Walk(v);
      }
    }
  }

  std::string refusal;
  std::set<std::string, std::less<>> calls;
  std::vector<DuckDBTableRef> resolve;
  std::vector<DuckDBTableRef> tables;

private:
  // A name qualified with anything but the built-in schemas may be the
  // data source's own function of that name.
  static bool builtinQualifier(const JsonNode &fn) {
    const std::string catalog = AsciiLower(memberText(fn, "catalog"));
    const std::string schema = AsciiLower(memberText(fn, "schema"));
    return (catalog.empty() || catalog == "system") &&
           (schema.empty() || schema == "main" || schema == "pg_catalog");
  }

  void tableFunction(const JsonNode &fn) {
    const std::string name = AsciiLower(memberText(fn, "function_name"));
    calls.insert(name);
    if (!builtinQualifier(fn) || !duckDBTwinTableFunctionAdmitted(name)) {
      refusal = "table function " + memberText(fn, "function_name");
    }
  }

  void function(const JsonNode &fn) {
    const std::string name = AsciiLower(memberText(fn, "function_name"));
    calls.insert(name);
    if (!builtinQualifier(fn) || !duckDBTwinFunctionAdmitted(name)) {
      refusal = "function " + memberText(fn, "function_name");
    }
  }
};

// ---------------------------------------------------------------- the text

// A letter or decimal digit of any script, or "_", at the start of text.
bool startsWithWordChar(std::string_view text) {
  static const RE2 wordChar("^[\\pL\\p{Nd}_]");
  return RE2::PartialMatch(text, wordChar);
}

std::string_view dropLeadingSpace(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) {
    return {};
  }
  // TrimSpace answers a view into text; what it cut off the front is the
  // leading white space.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool allowedExplainOption(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ',' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

} // namespace

std::string_view skipDuckDBBlank(std::string_view text) {
  for (;;) {
    std::string_view before = text;
    text = dropLeadingSpace(text);
    if (text.starts_with("--")) {
      std::size_t nl = text.find('\n');
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    } else if (text.starts_with("/*")) {
      int depth = 0;
      std::size_t i = 0;
      while (i < text.size()) {
        if (text.compare(i, 2, "/*") == 0) {
          ++depth;
          i += 2;
        } else if (text.compare(i, 2, "*/") == 0) {
          i += 2;
          if (--depth == 0) {
            break;
          }
        } else {
          ++i;
        }
      }
      text = text.substr(std::min(i, text.size()));
    }
    if (text.size() == before.size()) {
      return text;
    }
  }
}

DuckDBKeywordMatch stripDuckDBKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size() || !AsciiEqualFold(text.substr(0, keyword.size()), keyword)) {
    return {text, false};
  }
  std::string_view rest = text.substr(keyword.size());
  if (startsWithWordChar(rest)) {
    return {text, false};
  }
  return {rest, true};
}

DuckDBExplainSplit splitDuckDBExplain(std::string_view sql) {
  std::string_view t = skipDuckDBBlank(sql);
  DuckDBKeywordMatch explain = stripDuckDBKeyword(t, "EXPLAIN");
  if (!explain.matched) {
    return {"", std::string(sql), true};
  }
  std::string_view r = skipDuckDBBlank(explain.rest);
  if (r.starts_with("(")) {
    std::size_t close = r.find(')');
    if (close == std::string_view::npos) {
      return {};
    }
    std::string_view options = r.substr(1, close - 1);
    std::size_t quotes = 0;
    for (char c : options) {
      if (!allowedExplainOption(c)) {
        return {};
      }
      quotes += c == '\'' ? 1 : 0;
    }
    if (quotes % 2 != 0) {
      return {};
    }
    return {"EXPLAIN (" + std::string(options) + ") ", std::string(r.substr(close + 1)), true};
  }
  for (std::string_view word : {"ANALYZE", "ANALYSE"}) {
    DuckDBKeywordMatch analyze = stripDuckDBKeyword(r, word);
    if (analyze.matched) {
      return {"EXPLAIN ANALYZE ", std::string(analyze.rest), true};
    }
  }
  return {"EXPLAIN ", std::string(r), true};
}

Result<DuckDBSelectTree> duckDBSelectTree(const ContextPtr &ctx, std::string_view statement) {
  auto parser = duckDBParserDB();
  if (!parser.ok()) {
    return Error::Wrap("failed to start the DuckDB parser: ", parser.error());
  }
  auto json = (*parser)->Serialize(ctx, statement);
  if (!json.ok()) {
    return json.error();
  }
  DuckDBSelectTree tree;
  tree.json = std::move(json).value();
  duckDBParserAnswer answer;
  if (!DecodeJson(tree.json, answer).ok() || answer.error || answer.statements.size() != 1) {
    return tree;
  }
  tree.oneSelect = true;
  tree.statement = std::move(answer.statements[0]);
  return tree;
}

Result<std::string> duckDBQualifiedName(const DuckDBTableRef &ref) {
  std::string out;
  for (const std::string *part : {&ref.catalog, &ref.schema, &ref.table}) {
    if (part->empty()) {
      continue;
    }
    auto quoted = QuoteIdent(*part);
    if (!quoted.ok()) {
      return quoted.error();
    }
    if (!out.empty()) {
      out += '.';
    }
    out += *quoted;
  }
  return out;
}

Result<DuckDBReadOnlyVerdict> duckDBReadOnlyStatement(const ContextPtr &ctx, std::string_view sql) {
  // DuckDB's C entry points end a statement text at a NUL, which the parser
  // here might not do: the checked text and the run one must be the same.
  if (sql.find('\0') != std::string_view::npos) {
    return DuckDBReadOnlyVerdict{};
  }
  DuckDBExplainSplit split = splitDuckDBExplain(sql);
  if (!split.accepted) {
    return DuckDBReadOnlyVerdict{};
  }
  auto tree = duckDBSelectTree(ctx, split.statement);
  if (!tree.ok()) {
    return tree.error();
  }
  if (!tree->oneSelect) {
    return DuckDBReadOnlyVerdict{};
  }
  TreeWalk walk;
  walk.Walk(tree->statement);
  DuckDBReadOnlyVerdict verdict;
  if (!walk.refusal.empty()) {
    verdict.refusal = "read-only mode: " + walk.refusal + " is not allowed";
    return verdict;
  }
  verdict.admitted = split.prefix + split.statement;
  verdict.statement = split.statement;
  verdict.resolve = std::move(walk.resolve);
  verdict.tables = std::move(walk.tables);
  verdict.calls = std::move(walk.calls);
  return verdict;
}

namespace {

// Fails unless the reference names a table or view of the database, by
// DuckDB's own lookup, which never turns a name into a file read. The
// function is named in full so that a macro of the user's cannot stand in
// for it.
Status resolveDuckDBTableRef(const ContextPtr &ctx, SqlConn &conn, const DuckDBTableRef &ref) {
  auto name = duckDBQualifiedName(ref);
  if (!name.ok()) {
    return name.error();
  }
  auto literal = QuoteLiteral(*name);
  if (!literal.ok()) {
    return literal.error();
  }
  auto rows =
      CollectRows(conn.Query(ctx, "SELECT 1 FROM system.main.pragma_table_info(" + *literal + ")"));
  if (!rows.ok()) {
    if (ctx->Err()) {
      return rows.error();
    }
    return Error("read-only mode: " + ref.table + " is not a table or view of this data source");
  }
  return OkStatus();
}

std::string textOf(const Value &v) { return TextOrBytes(v).value_or(std::string()); }

void collectPlanFunctions(const JsonNode &node, std::set<std::string, std::less<>> &out) {
  if (node.kind == JsonNode::Kind::Array) {
    for (const auto &item : node.items) {
      collectPlanFunctions(item, out);
    }
  } else if (node.kind == JsonNode::Kind::Object) {
    if (const JsonNode *info = node.find("extra_info"); info != nullptr) {
      if (const JsonNode *fn = info->find("Function");
          fn != nullptr && fn->kind == JsonNode::Kind::String) {
        out.insert(AsciiLower(fn->text));
      }
    }
    for (const auto &[k, v] : node.members) {
      collectPlanFunctions(v, out);
    }
  }
}

// The table functions that the bound plan of a statement runs, macros and
// views expanded: DuckDB's own account of what the statement will read.
Result<std::set<std::string, std::less<>>> planFunctions(const ContextPtr &ctx, SqlConn &conn,
                                                         const std::string &statement,
                                                         const std::vector<Value> &args) {
  auto rows = CollectRows(conn.Query(ctx, "EXPLAIN (FORMAT JSON) " + statement, args));
  if (!rows.ok()) {
    return rows.error();
  }
  std::set<std::string, std::less<>> out;
  for (const Row &row : rows->rows) {
    if (row.empty()) {
      continue;
    }
    auto plan = ParseJson(textOf(row.back()));
    if (!plan.ok()) {
      return Error("cannot read the plan of the statement");
    }
    collectPlanFunctions(*plan, out);
  }
  return out;
}

bool sameName(const std::string &refPart, const std::string &name) {
  return refPart.empty() || AsciiEqualFold(refPart, name);
}

// The table functions that the data source's own views among refs run.
Result<std::set<std::string, std::less<>>> viewFunctions(const ContextPtr &ctx, SqlConn &conn,
                                                         const std::vector<DuckDBTableRef> &refs) {
  std::set<std::string, std::less<>> out;
  if (refs.empty()) {
    return out;
  }
  auto views = CollectRows(conn.Query(ctx, kSourceViewsSQL));
  if (!views.ok()) {
    return views.error();
  }
  for (const Row &row : views->rows) {
    if (row.size() < 3) {
      continue;
    }
    DuckDBTableRef view{textOf(row[0]), textOf(row[1]), textOf(row[2])};
    const bool named = std::any_of(refs.begin(), refs.end(), [&](const DuckDBTableRef &r) {
      return AsciiEqualFold(r.table, view.table) && sameName(r.schema, view.schema) &&
             sameName(r.catalog, view.catalog);
    });
    if (!named) {
      continue;
    }
    auto name = duckDBQualifiedName(view);
    if (!name.ok()) {
      return name.error();
    }
    auto fns = planFunctions(ctx, conn, "SELECT * FROM " + *name, {});
    if (!fns.ok()) {
      return fns.error();
    }
    out.insert(fns->begin(), fns->end());
  }
  return out;
}

// The checks that need the data source itself: no name the statement calls
// is a function or macro the source or a session defined, and every table
// function of its bound plan is admitted by name or run by one of the
// source's views that the statement names.
Status checkAgainstSource(const ContextPtr &ctx, SqlConn &conn,
                          const DuckDBReadOnlyVerdict &verdict, const std::vector<Value> &args) {
  if (!verdict.calls.empty()) {
    auto defined = CollectRows(conn.Query(ctx, kUserFunctionsSQL));
    if (!defined.ok()) {
      return defined.error();
    }
    for (const Row &row : defined->rows) {
      if (!row.empty() && verdict.calls.contains(AsciiLower(textOf(row[0])))) {
        return Error("read-only mode: macro " + textOf(row[0]) + " is not allowed");
      }
    }
  }
  auto used = planFunctions(ctx, conn, verdict.statement, args);
  if (!used.ok()) {
    return used.error();
  }
  std::optional<std::set<std::string, std::less<>>> fromViews;
  for (const std::string &fn : *used) {
    if (duckDBTwinTableFunctionAdmitted(fn)) {
      continue;
    }
    if (!fromViews) {
      auto fns = viewFunctions(ctx, conn, verdict.tables);
      if (!fns.ok()) {
        return fns.error();
      }
      fromViews = std::move(fns).value();
    }
    if (!fromViews->contains(fn)) {
      return Error("read-only mode: table function " + fn + " is not allowed");
    }
  }
  return OkStatus();
}

// Ends the read-only transaction whatever happened to the request: a
// cancelled context must not leave it open on a pooled connection.
class RollbackOnExit {
public:
  explicit RollbackOnExit(SqlConn &conn) : conn_(conn) {}
  RollbackOnExit(const RollbackOnExit &) = delete;
  RollbackOnExit &operator=(const RollbackOnExit &) = delete;
  ~RollbackOnExit() { (void)conn_.Exec(Context::Background(), kRollback); }

private:
  SqlConn &conn_;
};

} // namespace

duckDBReadOnlyManager::duckDBReadOnlyManager(std::shared_ptr<duckDBBacked> primary,
                                             std::string uuid,
                                             std::chrono::milliseconds statementTimeout)
    : StatementPolicy(std::move(uuid), true), primary_(std::move(primary)),
      statementTimeout_(statementTimeout) {}

bool duckDBReadOnlyManager::Close() {
  closed_.store(true);
  return true;
}

Result<StatementOutcome> duckDBReadOnlyManager::runStatement(StatementRun &run) {
  // The checks and the statement together, within the twin's run time.
  return twin_limits::RunWithinTimeLimit<StatementOutcome>(
      run.ctx(), statementTimeout_,
      [&](const ContextPtr &limited) { return runGuarded(run, limited); });
}

std::string duckDBReadOnlyManager::errorText(const ContextPtr &ctx, const Error &err) {
  return twin_limits::TimeLimitText(ctx, err, statementTimeout_);
}

Result<StatementOutcome> duckDBReadOnlyManager::runGuarded(StatementRun &run,
                                                           const ContextPtr &ctx) {
  const std::string &sql = run.sql();
  const std::vector<Value> &args = run.args();
  std::shared_ptr<SqlPool> pool = primary_->duckDB();
  if (!pool || closed_.load()) {
    return Error(kNotConnected);
  }
  if (!IsQuery(sql)) {
    return Error(kReadOnlyRefusal);
  }
  auto verdict = duckDBReadOnlyStatement(ctx, sql);
  if (!verdict.ok()) {
    return verdict.error();
  }
  if (verdict->admitted.empty()) {
    return Error(verdict->refusal.empty() ? std::string(kReadOnlyRefusal) : verdict->refusal);
  }
  auto conn = pool->Conn(ctx);
  if (!conn.ok()) {
    return conn.error();
  }
  if (auto begun = conn->Exec(ctx, kBeginReadOnly); !begun.ok()) {
    return begun.error();
  }
  RollbackOnExit rollback(*conn);
  for (const DuckDBTableRef &ref : verdict->resolve) {
    if (auto st = resolveDuckDBTableRef(ctx, *conn, ref); !st.ok()) {
      return st.error();
    }
  }
  if (auto st = checkAgainstSource(ctx, *conn, *verdict, args); !st.ok()) {
    return st.error();
  }
  run.Start(verdict->admitted);
  return queryDuckDB(run, ctx, duckDBConnQueryer(*conn), verdict->admitted);
}

std::optional<Error> duckDBReadOnlyManager::refuseList(const std::vector<std::string> &) {
  return Error(kReadOnlyRefusal);
}

Result<std::shared_ptr<ManagedTransaction>>
duckDBReadOnlyManager::beginTransaction(const ContextPtr &) {
  return Error(kReadOnlyRefusal);
}

Result<DatabaseInfo> duckDBReadOnlyManager::GetDatabaseInfo(const ContextPtr &ctx) {
  return primary_->GetDatabaseInfo(ctx);
}

std::string duckDBReadOnlyManager::GetVersion(const ContextPtr &ctx) {
  return primary_->GetVersion(ctx);
}

bool duckDBReadOnlyManager::IsConnected() { return !closed_.load() && primary_->IsConnected(); }

Result<std::shared_ptr<duckDBReadOnlyManager>>
NewDuckDBReadOnlyManager(const std::string &twinUuid, std::shared_ptr<duckDBBacked> primary,
                         std::chrono::milliseconds statementTimeout) {
  if (!primary) {
    return Error(kNotConnected);
  }
  return std::make_shared<duckDBReadOnlyManager>(std::move(primary), twinUuid, statementTimeout);
}

} // namespace vex
