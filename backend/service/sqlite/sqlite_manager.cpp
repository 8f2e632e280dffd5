#include "backend/service/sqlite/sqlite_manager.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/platform/text.h"
#include "backend/service/answer_texts.h"
#include "backend/service/quote.h"
#include "backend/service/sql_text.h"
#include "backend/service/sqlite/sqlite_driver.h"
#include "backend/service/sqlite/sqlite_temp_bound.h"
#include "backend/service/sqlite/sqlite_twin_policy.h"
#include "backend/service/twin_limits.h"

namespace vex {
namespace {

constexpr char kSchemaMain[] = "main";

// Internal objects named "sqlite_..." are left out, and ORDER BY type puts every 'table' before
// every 'view'.
constexpr char kListObjectsSQL[] = "\n\t\tSELECT name, type"
                                   "\n\t\tFROM sqlite_master"
                                   "\n\t\tWHERE type IN ('table', 'view') AND name NOT LIKE "
                                   "'sqlite_%'"
                                   "\n\t\tORDER BY type, name";

// The table name is bound as a parameter, so it needs no quoting here.
constexpr char kListTriggersSQL[] = "\n\t\tSELECT name, sql"
                                    "\n\t\tFROM sqlite_master"
                                    "\n\t\tWHERE type = 'trigger' AND tbl_name = ?"
                                    "\n\t\tORDER BY name";

constexpr char kListFunctionsSQL[] =
    "\n\t\tSELECT DISTINCT name"
    "\n\t\tFROM pragma_function_list"
    "\n\t\tWHERE name GLOB '[a-zA-Z_]*' AND name NOT GLOB '*[^a-zA-Z0-9_]*'"
    "\n\t\tORDER BY name";

// ---------------------------------------------------------------- reading rows

// Every catalogue query is read to its end (ReadRows) before the next one
// runs: a ":memory:" database has a single connection, which open rows would
// keep busy.

std::optional<std::int64_t> intCell(const Value &v) {
  // Only an Int cell counts; a REAL, text or null cell gives nothing, and the callers then skip
  // the whole row.
  if (v.kind() == Value::Kind::Int) {
    return v.asInt();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- columns

Result<std::vector<ColumnInfo>> getColumns(SqlConn &conn, const ContextPtr &ctx,
                                           const std::string &table, const std::string &tableId) {
  auto name = QuoteLiteral(table);
  if (!name.ok()) {
    return name.error();
  }
  auto fetched = ReadRows(conn.Query(ctx, "PRAGMA table_info(" + *name + ")"));
  if (!fetched.ok()) {
    return fetched.error();
  }
  std::vector<ColumnInfo> columns;
  for (const Row &row : fetched->rows) {
    // table_info rows are cid, name, type, notnull, dflt_value, pk; a shorter row is skipped.
    if (row.size() < 6) {
      continue;
    }
    auto cid = intCell(row[0]);
    auto colName = TextOrBytes(row[1]);
    // A column with no declared type gets an empty type rather than being dropped.
    auto type = row[2].isNull() ? std::optional<std::string>("") : TextOrBytes(row[2]);
    auto notNull = intCell(row[3]);
    auto pk = intCell(row[5]);
    if (!cid || !colName || !type || !notNull || !pk) {
      continue;
    }
    ColumnInfo c;
    c.name = std::move(*colName);
    c.type = std::move(*type);
    // pk is the column's 1-based position in the primary key and 0 for a column outside it.
    c.columnType = *pk > 0 ? kColumnRolePrimaryKey : kColumnRoleColumn;
    c.nullable = *notNull == 0;
    // The column id is narrowed to 16 bits.
    c.attnum = static_cast<std::int16_t>(*cid);
    c.tableOid = tableId;
    c.isPrimary = *pk > 0;
    // Having a default means dflt_value is not null, whatever that default is.
    c.hasDefault = !row[4].isNull();
    columns.push_back(std::move(c));
  }
  return columns;
}

// The primary-key columns of a table in key order; empty when it has none
// (a rowid table) or does not exist.
std::vector<std::string> primaryKeyColumns(SqlConn &conn, const ContextPtr &ctx,
                                           const std::string &table) {
  // Every failure gives an empty list, which loadFKColumns reads as a parent with no key to refer
  // to.
  auto name = QuoteLiteral(table);
  if (!name.ok()) {
    return {};
  }
  auto fetched = ReadRows(conn.Query(ctx, "PRAGMA table_info(" + *name + ")"));
  // A read error partway through also counts as no key, so a partial key is never returned.
  if (!fetched.ok() || fetched->err) {
    return {};
  }
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  for (const Row &row : fetched->rows) {
    if (row.size() < 6) {
      continue;
    }
    auto colName = TextOrBytes(row[1]);
    auto pk = intCell(row[5]);
    if (colName && pk && *pk > 0) {
      keyed.emplace_back(*pk, std::move(*colName));
    }
  }
  // Sorting by pk position gives key order: (2,"b"),(1,"a") becomes ["a","b"], so index seq picks
  // the seq-th key column.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto &k : keyed) {
    out.push_back(std::move(k.second));
  }
  return out;
}

// ---------------------------------------------------------------- foreign keys

// One row of the foreign-key pragma. toCol is absent when the constraint
// names no parent columns and so refers to the parent's primary key.
struct fkRow {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string refTable;
  std::string fromCol;
  std::optional<std::string> toCol;
  std::string onUpdate;
  std::string onDelete;
  std::string match;
};

using FKColumns = std::map<std::string, std::vector<ColumnFKInfo>, std::less<>>;

Result<FKColumns> loadFKColumns(SqlConn &conn, const ContextPtr &ctx, const std::string &table) {
  auto name = QuoteLiteral(table);
  if (!name.ok()) {
    return name.error();
  }
  auto fetched = ReadRows(conn.Query(ctx, "PRAGMA foreign_key_list(" + *name + ")"));
  if (!fetched.ok()) {
    return fetched.error();
  }
  if (fetched->err) {
    return *fetched->err;
  }

  struct Constraint {
    std::int64_t id = 0;
    ColumnFKInfo info;
    std::vector<std::string> localColumns;
  };
  std::vector<Constraint> constraints; // in the order of first appearance
  // Caches each parent's primary key, so rows that refer to the same parent query it once.
  std::map<std::string, std::vector<std::string>> parentKeys;

  for (const Row &row : fetched->rows) {
    // foreign_key_list rows are id, seq, table, from, to, on_update, on_delete, match.
    if (row.size() < 8) {
      continue;
    }
    fkRow r;
    auto id = intCell(row[0]);
    auto seq = intCell(row[1]);
    auto refTable = TextOrBytes(row[2]);
    auto fromCol = TextOrBytes(row[3]);
    auto onUpdate = TextOrBytes(row[5]);
    auto onDelete = TextOrBytes(row[6]);
    auto match = TextOrBytes(row[7]);
    if (!id || !seq || !refTable || !fromCol || !onUpdate || !onDelete || !match) {
      continue;
    }
    // A null "to" is kept absent and resolved below; a "to" that cannot be read drops the row.
    if (!row[4].isNull()) {
      auto toCol = TextOrBytes(row[4]);
      if (!toCol) {
        continue;
      }
      r.toCol = std::move(*toCol);
    }
    r.id = *id;
    r.seq = *seq;
    r.refTable = std::move(*refTable);
    r.fromCol = std::move(*fromCol);
    r.onUpdate = std::move(*onUpdate);
    r.onDelete = std::move(*onDelete);
    r.match = std::move(*match);

    if (!r.toCol) {
      auto it = parentKeys.find(r.refTable);
      if (it == parentKeys.end()) {
        it = parentKeys.emplace(r.refTable, primaryKeyColumns(conn, ctx, r.refTable)).first;
      }
      // seq indexes the parent's key. For a constraint (a, b) on a parent keyed (x, y), the row
      // with seq 1 gets y. A seq past the key's end leaves toCol absent.
      if (r.seq >= 0 && static_cast<std::size_t>(r.seq) < it->second.size()) {
        r.toCol = it->second[static_cast<std::size_t>(r.seq)];
      }
    }

    // Rows of one constraint share its id, so later rows extend the entry the first row created.
    auto c = std::find_if(constraints.begin(), constraints.end(),
                          [&](const Constraint &k) { return k.id == r.id; });
    if (c == constraints.end()) {
      Constraint k;
      k.id = r.id;
      // The name is made from the id, e.g. id 0 gives "fk_0". It is unique only within this
      // table's constraints.
      k.info.name = "fk_" + std::to_string(r.id);
      k.info.schema = kSchemaMain;
      k.info.table = r.refTable;
      k.info.deleteAction = r.onDelete;
      k.info.updateAction = r.onUpdate;
      constraints.push_back(std::move(k));
      c = constraints.end() - 1;
    }
    // A parent without a primary key leaves nothing to refer to; the
    // constraint still shows on its local columns.
    if (r.toCol) {
      c->info.columns.push_back(*r.toCol);
    }
    c->localColumns.push_back(r.fromCol);
  }

  FKColumns out;
  for (const Constraint &k : constraints) {
    for (const std::string &col : k.localColumns) {
      // The first use of a column creates its empty list.
      auto &list = out[col];
      // A column named twice in one constraint belongs to it once.
      if (list.empty() || list.back().name != k.info.name) {
        list.push_back(k.info);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- triggers

// The words of a trigger's definition up to the ON that names its table:
// "CREATE TRIGGER [IF NOT EXISTS] name [BEFORE|AFTER|INSTEAD OF]
// {DELETE|INSERT|UPDATE [OF columns]} ON table". Quoted names are single
// tokens that never count as keywords, so a trigger or column called "on"
// does not end the header early; the body is never looked at.
struct TriggerHeader {
  std::string timing;
  std::string event;
};

// Bytes from 0x80 up count as word bytes, so a non-ASCII UTF-8 name stays one word.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

TriggerHeader parseTriggerHeader(std::string_view sql) {
  // Unquoted words only; a quoted token is pushed as an empty entry so that
  // it still separates its neighbours.
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    // A line comment is skipped up to its newline, which the next pass then passes over.
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') {
        ++i;
      }
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // An unclosed block comment runs to the end of the text.
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '"' || c == '\'' || c == '`' || c == '[') {
      // A bracket closes with ']'; every other quote closes with itself.
      const char close = c == '[' ? ']' : static_cast<char>(c);
      ++i;
      while (i < n) {
        if (sql[i] == close) {
          // A doubled quote stands for one; brackets have no escape.
          if (close != ']' && i + 1 < n && sql[i + 1] == close) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      // The empty entry can never match a keyword, so a quoted name between words breaks "INSTEAD"
      // "OF" or "BEFORE" from the event.
      words.emplace_back();
    } else if (isWordByte(c)) {
      const std::size_t start = i;
      while (i < n && isWordByte(static_cast<unsigned char>(sql[i]))) {
        ++i;
      }
      // Keywords are compared in upper case, so "on" and "On" both end the header.
      std::string w = AsciiUpper(sql.substr(start, i - start));
      if (w == "ON") {
        break;
      }
      words.push_back(std::move(w));
    } else {
      // Punctuation also separates, the same way as a quoted token. Spaces and other bytes just
      // separate words without an entry.
      if (c == '.' || c == '(' || c == ')' || c == ',') {
        words.emplace_back();
      }
      ++i;
    }
  }

  TriggerHeader h;
  // The first INSERT, UPDATE or DELETE word is the event, and the words just before it give the
  // timing. For "CREATE TRIGGER t INSTEAD OF UPDATE OF c ON v", UPDATE is at index 5 after INSTEAD
  // and OF, so the timing is "INSTEAD OF".
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string &w = words[k];
    if (w != "INSERT" && w != "UPDATE" && w != "DELETE") {
      continue;
    }
    h.event = w;
    if (k >= 1 && (words[k - 1] == "BEFORE" || words[k - 1] == "AFTER")) {
      h.timing = words[k - 1];
    } else if (k >= 2 && words[k - 1] == "OF" && words[k - 2] == "INSTEAD") {
      h.timing = "INSTEAD OF";
    }
    break;
  }
  return h;
}

Result<std::vector<TriggerInfo>> getSQLiteTriggers(SqlConn &conn, const ContextPtr &ctx,
                                                   const std::string &table) {
  auto fetched = ReadRows(conn.Query(ctx, kListTriggersSQL, {Value(table)}));
  if (!fetched.ok()) {
    return fetched.error();
  }
  std::vector<TriggerInfo> triggers;
  for (const Row &row : fetched->rows) {
    if (row.size() < 2) {
      continue;
    }
    auto name = TextOrBytes(row[0]);
    // A null definition is parsed as empty, so the trigger still shows with the fallback timing
    // and event.
    auto def = row[1].isNull() ? std::optional<std::string>("") : TextOrBytes(row[1]);
    if (!name || !def) {
      continue;
    }
    TriggerHeader h = parseTriggerHeader(*def);
    TriggerInfo t;
    t.name = std::move(*name);
    // SQLite fires a trigger declared without a timing before its event.
    t.timing = h.timing.empty() ? "BEFORE" : h.timing;
    // An event the header scan cannot find is reported as INSERT.
    t.events = {h.event.empty() ? std::string("INSERT") : h.event};
    // SQLite has only row-level triggers.
    t.orientation = "ROW";
    t.isEnabled = true;
    t.definition = std::move(*def);
    triggers.push_back(std::move(t));
  }
  // A read error discards the triggers already built, and GetDatabaseInfo then shows the table
  // without any.
  if (fetched->err) {
    return *fetched->err;
  }
  return triggers;
}

// ---------------------------------------------------------------- functions

Result<std::vector<std::string>> getBuiltinFunctionNames(SqlConn &conn, const ContextPtr &ctx) {
  auto fetched = ReadRows(conn.Query(ctx, kListFunctionsSQL));
  if (!fetched.ok()) {
    return fetched.error();
  }
  if (fetched->err) {
    return *fetched->err;
  }
  std::vector<std::string> names;
  for (const Row &row : fetched->rows) {
    if (row.empty()) {
      continue;
    }
    if (auto name = TextOrBytes(row[0])) {
      names.push_back(std::move(*name));
    }
  }
  return names;
}

} // namespace

SQLiteManager::SQLiteManager(std::shared_ptr<SqlPool> pool, std::string uuid, bool readonly,
                             bool twin, std::chrono::milliseconds twinTimeout)
    : BaseManager(std::move(pool), std::move(uuid), readonly), twin_(twin),
      twinTimeout_(twinTimeout) {}

Result<std::shared_ptr<SQLiteManager>> NewSQLiteManager(const std::string &uuid,
                                                        const std::string &path, bool readonly,
                                                        bool twin, SqliteTwinLimits limits) {
  // A twin is always read-only, whatever readonly says.
  const bool ro = readonly || twin;
  SqliteOptions opts;
  opts.path = path;
  opts.readOnly = ro;
  if (twin) {
    // The twin's authorizer judges every statement it compiles, and its file layer holds its
    // temporary files to limits.tempBytes.
    opts.authorizer = sqliteTwinAuthorizer();
    auto vfs = sqliteTempBoundVfs(limits.tempBytes);
    if (!vfs.ok()) {
      return vfs.error();
    }
    opts.vfs = *vfs;
  }
  auto pool = SqlPool::Open(std::make_shared<SqliteDriver>(std::move(opts)));
  // Pinging opens a connection now, so a missing or unreadable file fails here rather than at the
  // first query; the pool is closed before the error is returned.
  if (Status st = pool->Ping(Context::Background()); !st.ok()) {
    (void)pool->Close();
    return st.error();
  }
  // ro is passed on, so a twin reports itself as read-only.
  return std::make_shared<SQLiteManager>(std::move(pool), uuid, ro, twin, limits.statementTimeout);
}

Result<StatementOutcome> SQLiteManager::runStatement(StatementRun &run) {
  // SQLite's own read-only refusal sees one statement at a time; a text of
  // several is refused whole, before any of it runs.
  if (readonly() && hasSeveralStatements(run.sql())) {
    return Error(kReadOnlyRefusal);
  }
  if (!twin_) {
    return BaseManager::runStatement(run);
  }
  // The limited context passed to runOnPool is what stops the statement once twinTimeout_ is up.
  return twin_limits::RunWithinTimeLimit<StatementOutcome>(
      run.ctx(), twinTimeout_, [&](const ContextPtr &limited) { return runOnPool(run, limited); });
}

std::string SQLiteManager::errorText(const ContextPtr &ctx, const Error &err) {
  // A twin's error text may say that the time limit stopped it.
  return twin_ ? twin_limits::TimeLimitText(ctx, err, twinTimeout_)
               : BaseManager::errorText(ctx, err);
}

std::string SQLiteManager::GetVersion(const ContextPtr &ctx) {
  // A null pool gives an empty version, the same as a failed query.
  auto pool = conn();
  if (!pool) {
    return {};
  }
  auto rows = pool->Query(ctx, "SELECT sqlite_version()");
  // Only the first row is read; any failure gives empty text.
  if (!rows.ok() || !rows->Next()) {
    return {};
  }
  // A row with no cells is read as a null value.
  auto version = TextOrBytes(rows->row().empty() ? Value() : rows->row()[0]);
  // The row error is checked after reading, so a value followed by an error still gives empty
  // text.
  if (!version || rows->Err()) {
    return {};
  }
  return "SQLite " + *version;
}

Result<DatabaseInfo> SQLiteManager::GetDatabaseInfo(const ContextPtr &ctx) {
  auto pool = conn();
  if (!pool) {
    return Error(std::string(kSqlPoolClosed));
  }
  // One connection for the whole tree.
  auto conn = pool->Conn(ctx);
  if (!conn.ok()) {
    return conn.error();
  }
  auto objects = ReadRows(conn->Query(ctx, kListObjectsSQL));
  if (!objects.ok()) {
    return objects.error();
  }
  // An error that cut the listing short is not reported: the tree holds what
  // was read.

  SchemaInfo schema;
  schema.name = kSchemaMain;
  for (const Row &row : objects->rows) {
    if (row.size() < 2) {
      continue;
    }
    auto name = TextOrBytes(row[0]);
    // The type cell must be readable, though only the name is used.
    if (!name || !TextOrBytes(row[1])) {
      continue;
    }
    // The id is "main/" and the name, e.g. "main/users"; the table and each of its columns carry
    // it.
    const std::string id = std::string(kSchemaMain) + "/" + *name;
    auto columns = getColumns(*conn, ctx, *name, id);
    if (!columns.ok()) {
      // A table whose columns cannot be read is left out of the tree.
      continue;
    }
    auto fks = loadFKColumns(*conn, ctx, *name);
    // When the foreign keys cannot be read, the columns stay without them and the table still
    // shows.
    if (fks.ok()) {
      for (ColumnInfo &c : *columns) {
        auto it = fks->find(c.name);
        if (it == fks->end()) {
          continue;
        }
        c.isForeign = true;
        c.foreignKeys = it->second;
        // A column in both the primary key and a foreign key keeps the primary-key role.
        c.columnType = c.isPrimary.value_or(false) ? kColumnRolePrimaryKey : kColumnRoleForeignKey;
      }
    }
    TableInfo t;
    t.name = *name;
    t.columns = std::move(*columns);
    t.schemaOid = kSchemaMain;
    t.tableOid = id;
    if (auto triggers = getSQLiteTriggers(*conn, ctx, *name); triggers.ok()) {
      t.triggers = std::move(*triggers);
    }
    schema.tables.push_back(std::move(t));
  }

  DatabaseInfo info;
  info.name = "sqlite";
  info.schemas.push_back(std::move(schema));
  // A failed function listing leaves builtinFunctions empty and does not fail the tree.
  if (auto names = getBuiltinFunctionNames(*conn, ctx); names.ok()) {
    info.builtinFunctions = std::move(*names);
  }
  return info;
}

} // namespace vex
