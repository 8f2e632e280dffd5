/*
 * Reads the schema tree of the connection's current database from information_schema.
 * mysqlDatabaseInfo reads the whole table list first. It checks once whether the server is
 * MariaDB, then calls getColumns and getMySQLTriggers for each table, and finally lists the
 * routine names. getColumns loads the table's foreign keys before its columns and appends the
 * non-primary indexes after them, all in one list. Every cell goes through textCell or intCell, so
 * a row with an unreadable cell is skipped rather than failing the query.
 */
#include "backend/service/mysql/mysql_catalog.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backend/platform/text.h"
#include "backend/service/mysql/mysql_driver.h"
#include "backend/service/mysql/mysql_manager.h"

namespace vex {
namespace {

// TABLE_TYPE is read only to tell views from everything else; the name order here becomes the
// order of the tables in the tree.
constexpr char kTablesSQL[] = "\n\tSELECT TABLE_NAME, TABLE_TYPE"
                              "\n\tFROM information_schema.TABLES"
                              "\n\tWHERE TABLE_SCHEMA = DATABASE()"
                              "\n\tORDER BY TABLE_NAME";

// DISTINCT lists a name once even when a procedure and a function share it.
constexpr char kRoutinesSQL[] = "\n\tSELECT DISTINCT ROUTINE_NAME"
                                "\n\tFROM information_schema.ROUTINES"
                                "\n\tWHERE ROUTINE_SCHEMA = DATABASE()"
                                "\n\tORDER BY ROUTINE_NAME";

// getColumns reads these seven cells by position: 0 name, 1 type, 2 nullability, 3 key, 4 default,
// 5 extra, 6 ordinal position.
constexpr char kColumnsSQL[] = "\n\tSELECT"
                               "\n\tCOLUMN_NAME,"
                               "\n\tDATA_TYPE,"
                               "\n\tIS_NULLABLE,"
                               "\n\tCOLUMN_KEY,"
                               "\n\tCOLUMN_DEFAULT,"
                               "\n\tEXTRA,"
                               "\n\tORDINAL_POSITION"
                               "\n\tFROM information_schema.COLUMNS"
                               "\n\tWHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?"
                               "\n\tORDER BY ORDINAL_POSITION";

// One row per column of each index, in the column order within the index:
// names may hold commas, and a GROUP_CONCAT of them is cut at
// group_concat_max_len.
constexpr char kIndexesSQL[] =
    "\n\tSELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME"
    "\n\tFROM information_schema.STATISTICS"
    "\n\tWHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME != 'PRIMARY'"
    "\n\tORDER BY INDEX_NAME, SEQ_IN_INDEX";

// One row per local column of each foreign key, read by position in loadFKColumns: 0 local column,
// 1 constraint, 2 and 3 referenced schema and table, 4 referenced column, 5 and 6 delete and
// update rules.
constexpr char kForeignKeysSQL[] = "\n\tSELECT"
                                   "\n\tkcu.COLUMN_NAME,"
                                   "\n\tkcu.CONSTRAINT_NAME,"
                                   "\n\tkcu.REFERENCED_TABLE_SCHEMA,"
                                   "\n\tkcu.REFERENCED_TABLE_NAME,"
                                   "\n\tkcu.REFERENCED_COLUMN_NAME,"
                                   "\n\trc.DELETE_RULE,"
                                   "\n\trc.UPDATE_RULE"
                                   "\n\tFROM information_schema.KEY_COLUMN_USAGE kcu"
                                   "\n\tJOIN information_schema.TABLE_CONSTRAINTS tc"
                                   "\n\tON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME"
                                   "\n\tAND tc.TABLE_SCHEMA   = kcu.TABLE_SCHEMA"
                                   "\n\tAND tc.TABLE_NAME     = kcu.TABLE_NAME"
                                   "\n\tJOIN information_schema.REFERENTIAL_CONSTRAINTS rc"
                                   "\n\tON rc.CONSTRAINT_SCHEMA = kcu.TABLE_SCHEMA"
                                   "\n\tAND rc.CONSTRAINT_NAME  = kcu.CONSTRAINT_NAME"
                                   "\n\tWHERE kcu.TABLE_SCHEMA = DATABASE()"
                                   "\n\tAND kcu.TABLE_NAME   = ?"
                                   "\n\tAND tc.CONSTRAINT_TYPE = 'FOREIGN KEY'"
                                   "\n\tORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION";

// The fifth cell is the 0 or 1 of a comparison, read with intCell; ACTION_ORDER keeps triggers of
// one name in firing order.
constexpr char kTriggersSQL[] = "\n\tSELECT TRIGGER_NAME, EVENT_MANIPULATION, ACTION_TIMING,"
                                "\n\tACTION_STATEMENT, (ACTION_ORIENTATION = 'ROW')"
                                "\n\tFROM information_schema.TRIGGERS"
                                "\n\tWHERE TRIGGER_SCHEMA = DATABASE() AND EVENT_OBJECT_TABLE = ?"
                                "\n\tORDER BY TRIGGER_NAME, ACTION_ORDER";

// Every index is labelled with this method; no index type is read from the server.
constexpr char kIndexMethod[] = "BTREE";

// A cell read as text: absent for NULL, which makes its row unreadable.
std::optional<std::string> textCell(const Value &v) {
  // Integer kinds are printed in decimal, so Int 42 gives "42"; every other kind, NULL included,
  // is left to TextOrBytes.
  switch (v.kind()) {
  case Value::Kind::Int:
    return std::to_string(v.asInt());
  case Value::Kind::Uint:
    return std::to_string(v.asUint());
  default:
    return TextOrBytes(v);
  }
}

// Integers come through unchanged, Bool becomes 1 or 0, and text must parse as a whole decimal
// number; any other kind is absent.
std::optional<std::int64_t> intCell(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Int:
    return v.asInt();
  case Value::Kind::Uint:
    return static_cast<std::int64_t>(v.asUint());
  case Value::Kind::Bool:
    return v.asBool() ? 1 : 0;
  case Value::Kind::Text:
  case Value::Kind::Bytes: {
    // Relies on textCell giving text for these two kinds.
    std::string t = *textCell(v);
    std::int64_t n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be consumed: "12" gives 12, but "12a" stops early and "" or a value
    // beyond int64 sets an error, so each of those is absent.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      return std::nullopt;
    }
    return n;
  }
  default:
    return std::nullopt;
  }
}

using FKColumns = std::map<std::string, std::vector<ColumnFKInfo>, std::less<>>;

// Every foreign key of the table by the local column it is seen from; a key
// over several columns appears under each of them, whole.
Result<FKColumns> loadFKColumns(const ContextPtr &ctx, SqlPool &pool, const std::string &table) {
  // A failed query returns its error; getColumns then carries on with no keys at all.
  auto fetched = ReadRows(pool.Query(ctx, kForeignKeysSQL, {Value(table)}));
  if (!fetched.ok()) {
    return fetched.error();
  }
  // constraints holds each key once and byName maps a constraint name to its slot; columnOrder
  // keeps local columns in first-seen order with the slots of their keys, and columnIndex maps a
  // column to its place in columnOrder.
  std::vector<ColumnFKInfo> constraints;
  std::map<std::string, std::size_t, std::less<>> byName;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> columnOrder;
  std::map<std::string, std::size_t, std::less<>> columnIndex;
  for (const Row &row : fetched->rows) {
    if (row.size() < 7) {
      continue;
    }
    std::optional<std::string> cells[7];
    bool readable = true;
    for (std::size_t i = 0; i < 7; ++i) {
      cells[i] = textCell(row[i]);
      readable = readable && cells[i].has_value();
    }
    if (!readable) {
      continue;
    }
    // The first row of a constraint sets its shared fields, and every row adds one referenced
    // column. Rows (a, fk_ab, s, t, x) and (b, fk_ab, s, t, y) give one key over [x, y], listed
    // under both a and b.
    auto [it, added] = byName.try_emplace(*cells[1], constraints.size());
    if (added) {
      ColumnFKInfo fk;
      fk.name = *cells[1];
      fk.schema = *cells[2];
      fk.table = *cells[3];
      fk.deleteAction = *cells[5];
      fk.updateAction = *cells[6];
      constraints.push_back(std::move(fk));
    }
    constraints[it->second].columns.push_back(*cells[4]);
    auto [col, newColumn] = columnIndex.try_emplace(*cells[0], columnOrder.size());
    if (newColumn) {
      columnOrder.emplace_back(*cells[0], std::vector<std::size_t>{});
    }
    std::vector<std::size_t> &seen = columnOrder[col->second].second;
    // A column meets the same constraint again only on the row just handled, so comparing against
    // the last slot is enough to keep each key once per column.
    if (seen.empty() || seen.back() != it->second) {
      seen.push_back(it->second);
    }
  }
  // A read error after the rows discards everything gathered so far.
  if (fetched->err) {
    return *fetched->err;
  }
  FKColumns out;
  // Each column gets its own copy of every key it belongs to, so a two-column key is copied twice.
  for (const auto &[column, ids] : columnOrder) {
    std::vector<ColumnFKInfo> &list = out[column];
    for (std::size_t id : ids) {
      list.push_back(constraints[id]);
    }
  }
  return out;
}

// A failed query gives no indexes rather than an error, so the table still shows its columns.
std::vector<ColumnInfo> getIndexes(const ContextPtr &ctx, SqlPool &pool, const std::string &table,
                                   const std::string &tableOid) {
  auto fetched = ReadRows(pool.Query(ctx, kIndexesSQL, {Value(table)}));
  if (!fetched.ok()) {
    return {};
  }
  std::vector<ColumnInfo> out;
  for (const Row &row : fetched->rows) {
    if (row.size() < 3) {
      continue;
    }
    auto name = textCell(row[0]);
    auto nonUnique = intCell(row[1]);
    if (!name || !nonUnique) {
      continue;
    }
    // ORDER BY INDEX_NAME keeps the rows of one index together, so a new entry starts only when
    // the name changes; later rows add their column in SEQ_IN_INDEX order.
    if (out.empty() || out.back().name != *name) {
      ColumnInfo index;
      index.name = *name;
      index.type = kIndexMethod;
      index.columnType = kColumnRoleIndex;
      index.nullable = false;
      index.tableOid = tableOid;
      // NON_UNIQUE is 0 for a unique index.
      index.isUnique = *nonUnique == 0;
      out.push_back(std::move(index));
    }
    // An expression part of an index names no column.
    if (auto column = textCell(row[2])) {
      out.back().columns.push_back(std::move(*column));
    }
  }
  // An index of expressions only has no columns to show.
  std::erase_if(out, [](const ColumnInfo &i) { return i.columns.empty(); });
  return out;
}

// Whether the server writes a NULL default, stated or not, as the bare word
// NULL in COLUMN_DEFAULT, as MariaDB does: it quotes every literal default,
// so the bare word never stands for the text 'NULL' there. MySQL leaves
// COLUMN_DEFAULT NULL for a column without a default or with a NULL one, and
// writes literal defaults unquoted.
bool bareNullMeansNoDefault(const ContextPtr &ctx, SqlPool &pool) {
  // When no connection can be had, or it is not a MySQLConn, the answer is false and defaults are
  // judged as on MySQL.
  auto conn = pool.Conn(ctx);
  if (!conn.ok()) {
    return false;
  }
  bool mariaDB = false;
  (void)conn->Raw(ctx, [&](SqlDriverConn &c) -> Status {
    if (const auto *my = dynamic_cast<const MySQLConn *>(&c)) {
      mariaDB = my->ServerVersion().find("MariaDB") != std::string::npos;
    }
    return OkStatus();
  });
  return mariaDB;
}

// With bareNullIsNone, a bare NULL means no default, while the quoted 'NULL' is a real default.
// Without it, only an SQL NULL means none, so the text NULL counts as a default.
bool hasDefault(const Value &columnDefault, bool bareNullIsNone) {
  if (columnDefault.isNull()) {
    return false;
  }
  return !bareNullIsNone || textCell(columnDefault) != std::optional<std::string>("NULL");
}

Result<std::vector<ColumnInfo>> getColumns(const ContextPtr &ctx, SqlPool &pool,
                                           const std::string &table, const std::string &tableOid,
                                           bool bareNullIsNone) {
  // Without the keys, columns are still listed but none is marked foreign.
  auto fks = loadFKColumns(ctx, pool, table);
  FKColumns noKeys;
  const FKColumns &keys = fks.ok() ? *fks : noKeys;

  auto fetched = ReadRows(pool.Query(ctx, kColumnsSQL, {Value(table)}));
  if (!fetched.ok()) {
    return fetched.error();
  }
  // A read error rejects the whole column list, so no partial list is returned.
  if (fetched->err) {
    return *fetched->err;
  }
  std::vector<ColumnInfo> out;
  for (const Row &row : fetched->rows) {
    if (row.size() < 7) {
      continue;
    }
    auto name = textCell(row[0]);
    auto dataType = textCell(row[1]);
    auto nullable = textCell(row[2]);
    auto key = textCell(row[3]);
    auto extra = textCell(row[5]);
    auto position = intCell(row[6]);
    // COLUMN_DEFAULT may be NULL and is handed to hasDefault uncooked, so it is the one cell not
    // required here.
    if (!name || !dataType || !nullable || !key || !extra || !position) {
      continue;
    }
    ColumnInfo c;
    c.name = *name;
    c.type = AsciiUpper(*dataType);
    // A primary-key column is given the primary role even when it is also in a foreign key;
    // isForeign and foreignKeys still record the key.
    const bool primary = *key == "PRI";
    auto fk = keys.find(*name);
    const bool foreign = fk != keys.end() && !fk->second.empty();
    c.columnType =
        primary ? kColumnRolePrimaryKey : (foreign ? kColumnRoleForeignKey : kColumnRoleColumn);
    c.nullable = *nullable == "YES";
    c.attnum = static_cast<std::int16_t>(*position);
    c.tableOid = tableOid;
    c.isPrimary = primary;
    c.isForeign = foreign;
    c.hasDefault = hasDefault(row[4], bareNullIsNone);
    // Only an auto_increment marker in EXTRA makes a column count as identity.
    c.isIdentity = extra->find("auto_increment") != std::string::npos;
    if (foreign) {
      c.foreignKeys = fk->second;
    }
    out.push_back(std::move(c));
  }
  // Indexes follow the columns in the same list, told apart by columnType.
  for (ColumnInfo &index : getIndexes(ctx, pool, table, tableOid)) {
    out.push_back(std::move(index));
  }
  return out;
}

// Rows that share a trigger name merge into one entry: the first row sets timing, orientation and
// statement, and each row adds its event.
Result<std::vector<TriggerInfo>> getMySQLTriggers(const ContextPtr &ctx, SqlPool &pool,
                                                  const std::string &table) {
  auto fetched = ReadRows(pool.Query(ctx, kTriggersSQL, {Value(table)}));
  if (!fetched.ok()) {
    return fetched.error();
  }
  if (fetched->err) {
    return *fetched->err;
  }
  std::vector<TriggerInfo> out;
  std::map<std::string, std::size_t, std::less<>> byName;
  for (const Row &row : fetched->rows) {
    if (row.size() < 5) {
      continue;
    }
    auto name = textCell(row[0]);
    auto event = textCell(row[1]);
    auto timing = textCell(row[2]);
    auto statement = textCell(row[3]);
    auto perRow = intCell(row[4]);
    if (!name || !event || !timing || !statement || !perRow) {
      continue;
    }
    auto [it, added] = byName.try_emplace(*name, out.size());
    if (added) {
      TriggerInfo t;
      t.name = *name;
      t.timing = *timing;
      t.orientation = *perRow != 0 ? "ROW" : "STATEMENT";
      t.definition = *statement;
      // No column of the query is read for this; every trigger is reported enabled.
      t.isEnabled = true;
      out.push_back(std::move(t));
    }
    out[it->second].events.push_back(*event);
  }
  return out;
}

// Rows without a cell or with a NULL name are skipped, and a read error after the rows returns
// that error instead of the names.
Result<std::vector<std::string>> getRoutineNames(const ContextPtr &ctx, SqlPool &pool) {
  auto fetched = ReadRows(pool.Query(ctx, kRoutinesSQL));
  if (!fetched.ok()) {
    return fetched.error();
  }
  std::vector<std::string> names;
  for (const Row &row : fetched->rows) {
    if (auto name = row.empty() ? std::nullopt : textCell(row[0])) {
      names.push_back(std::move(*name));
    }
  }
  if (fetched->err) {
    return *fetched->err;
  }
  return names;
}

} // namespace

Result<DatabaseInfo> mysqlDatabaseInfo(const ContextPtr &ctx, SqlPool &pool,
                                       const std::string &dbName) {
  // The whole list is read before the per-table queries: a result left
  // unread while they run would keep the server waiting to send it, and the
  // server gives up on a client that does not read for net_write_timeout.
  auto tables = ReadRows(pool.Query(ctx, kTablesSQL));
  if (!tables.ok()) {
    return tables.error();
  }
  if (tables->err) {
    return *tables->err;
  }
  // Asked once here, and the answer serves every table's columns.
  const bool bareNullIsNone = bareNullMeansNoDefault(ctx, pool);
  SchemaInfo schema;
  schema.name = dbName;
  for (const Row &row : tables->rows) {
    if (row.size() < 2) {
      continue;
    }
    auto name = textCell(row[0]);
    auto type = textCell(row[1]);
    if (!name || !type) {
      continue;
    }
    TableInfo t;
    t.name = *name;
    t.schemaOid = dbName;
    // The table id joins database and table: db "shop" and table "orders" give "shop/orders",
    // which columns and indexes carry as their tableOid.
    t.tableOid = dbName + "/" + *name;
    // Only VIEW becomes "v"; any other table type, BASE TABLE included, becomes "r".
    t.type = *type == "VIEW" ? "v" : "r";
    // A failure here or in the triggers below leaves that part of the table empty but keeps the
    // table.
    auto columns = getColumns(ctx, pool, *name, *t.tableOid, bareNullIsNone);
    if (columns.ok()) {
      t.columns = std::move(columns).value();
    }
    auto triggers = getMySQLTriggers(ctx, pool, *name);
    if (triggers.ok()) {
      t.triggers = std::move(triggers).value();
    }
    schema.tables.push_back(std::move(t));
  }
  DatabaseInfo info;
  info.name = dbName;
  info.schemas.push_back(std::move(schema));
  // When the routines cannot be read, builtinFunctions is left as it was.
  if (auto routines = getRoutineNames(ctx, pool); routines.ok()) {
    info.builtinFunctions = std::move(routines).value();
  }
  return info;
}

// A closed pool gives its own error before any query runs.
Result<DatabaseInfo> MySQLManager::GetDatabaseInfo(const ContextPtr &ctx) {
  auto pool = conn();
  if (!pool) {
    return Error(std::string(kSqlPoolClosed));
  }
  return mysqlDatabaseInfo(ctx, *pool, dbName());
}

} // namespace vex
