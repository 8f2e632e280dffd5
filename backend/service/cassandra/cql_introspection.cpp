/*
 * Reads a cluster's schema from the system tables over a CQL session and builds the DatabaseInfo
 * tree from it. cqlLoadSchema runs one query per system table through scan, and the row callbacks
 * decode raw cells with the read helpers into a cqlRawSchema. The keyspace, table and column
 * queries must succeed; errors from the later queries are dropped. cqlBuildDatabaseInfo then
 * groups columns, indexes and triggers by (keyspace, table), leaves out system keyspaces and
 * index-named views, and orders each list. cqlAddEditKeys runs last and gives base tables and
 * their columns tableOid and attnum keys.
 */
#include "backend/service/cassandra/cql_introspection.h"

#include <algorithm>
#include <map>
#include <set>

#include "backend/platform/text.h"
#include "backend/service/cassandra/cassandra_manager.h"

namespace vex {

namespace {

// Keyspaces that cqlBuildDatabaseInfo leaves out. Matching is exact, so other keyspaces whose
// names begin with "system" stay in.
constexpr std::string_view kHiddenKeyspaces[] = {"system",
                                                 "system_auth",
                                                 "system_cluster_metadata",
                                                 "system_distributed",
                                                 "system_distributed_everywhere",
                                                 "system_replicated_keys",
                                                 "system_schema",
                                                 "system_traces",
                                                 "system_views",
                                                 "system_virtual_schema"};

// A table whose name ends with this, and whose name without it is also a table in the same
// keyspace, is typed CDC_LOG.
constexpr std::string_view kCdcSuffix = "_scylla_cdc_log";

std::string trim(std::string_view s) { return std::string(TrimAsciiSpace(s)); }

// Cell readers for the system tables; a cell of another shape fails.
bool readText(const cql::CellRef &c, std::string &out) {
  // A negative length is a null cell, which reads as empty text, so readText never fails.
  if (c.length < 0) {
    out.clear();
    return true;
  }
  out.assign(reinterpret_cast<const char *>(c.data), static_cast<std::size_t>(c.length));
  return true;
}

bool readInt(const cql::CellRef &c, std::int64_t &out) {
  // Four bytes big-endian, sign-extended through int32: FF FF FF FE reads as -2. A null reads as
  // 0, and any other length fails, so the row is dropped.
  if (c.length == 4) {
    out =
        static_cast<std::int32_t>(std::uint32_t(c.data[0]) << 24 | std::uint32_t(c.data[1]) << 16 |
                                  std::uint32_t(c.data[2]) << 8 | c.data[3]);
    return true;
  }
  if (c.length < 0) {
    out = 0;
    return true;
  }
  return false;
}

bool readI32(const std::uint8_t *d, std::size_t n, std::size_t &pos, std::int32_t &out) {
  // pos never passes n, so n - pos cannot wrap.
  if (n - pos < 4) {
    return false;
  }
  out = static_cast<std::int32_t>(std::uint32_t(d[pos]) << 24 | std::uint32_t(d[pos + 1]) << 16 |
                                  std::uint32_t(d[pos + 2]) << 8 | d[pos + 3]);
  pos += 4;
  return true;
}

// The texts of a v4 collection cell: a count, then that many entries of
// perEntry length-prefixed items each (one for a list, two for a map); a null
// item reads as empty text.
bool readItems(const cql::CellRef &c, int perEntry, std::vector<std::string> &out) {
  out.clear();
  if (c.length < 0) {
    return true;
  }
  const auto n = static_cast<std::size_t>(c.length);
  std::size_t pos = 0;
  std::int32_t count;
  // A negative count fails the whole cell.
  if (!readI32(c.data, n, pos, count) || count < 0) {
    return false;
  }
  // The bound is computed in 64 bits so that count * perEntry cannot overflow.
  for (std::int64_t i = 0; i < std::int64_t{count} * perEntry; ++i) {
    std::int32_t len;
    if (!readI32(c.data, n, pos, len)) {
      return false;
    }
    if (len < 0) {
      out.emplace_back();
      continue;
    }
    // A length running past the remaining bytes fails; out may then hold the items read so far,
    // and the caller drops the row.
    if (static_cast<std::size_t>(len) > n - pos) {
      return false;
    }
    out.emplace_back(reinterpret_cast<const char *>(c.data + pos), static_cast<std::size_t>(len));
    pos += static_cast<std::size_t>(len);
  }
  // Bytes after the last entry are not checked.
  return true;
}

// list<text> or frozen<list<text>>.
bool readTexts(const cql::CellRef &c, std::vector<std::string> &out) {
  return readItems(c, 1, out);
}

// The value of one key of a map<text, text>; empty when absent.
bool readMapEntry(const cql::CellRef &c, const std::string &key, std::string &out) {
  std::vector<std::string> items;
  out.clear();
  if (!readItems(c, 2, items)) {
    return false;
  }
  // Items pair up as key, value; when a key repeats, the last value wins.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i] == key) {
      out = items[i + 1];
    }
  }
  return true;
}

using Cells = std::vector<cql::CellRef>;
using Specs = std::vector<cql::ColumnSpec>;

Status scan(const ContextPtr &ctx, cql::Session &s, const std::string &q, std::size_t columns,
            const std::function<bool(const Cells &)> &fn) {
  return cqlScanAll(ctx, s, q, [&](const Specs &specs, const Cells &cells) {
    // Rows with fewer column specs than the caller reads are skipped, which keeps c[0] through
    // c[columns - 1] in range for fn.
    if (specs.size() >= columns) {
      fn(cells); // a row that does not read is left out
    }
    // fn's result is ignored, and every row is answered with true.
    return true;
  });
}

Result<std::vector<std::pair<std::string, std::string>>>
cqlReadPairs(const ContextPtr &ctx, cql::Session &s, const std::string &q) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = scan(ctx, s, q, 2, [&](const Cells &c) {
    std::string a, b;
    if (readText(c[0], a) && readText(c[1], b)) {
      out.emplace_back(std::move(a), std::move(b));
    }
    return true;
  });
  // Only this query's error is returned; pairs keep their read order.
  if (!st.ok()) {
    return st.error();
  }
  return out;
}

void cqlReadFunctions(const ContextPtr &ctx, cql::Session &s, const std::string &q,
                      std::vector<cqlRawFunction> &out) {
  (void)scan(ctx, s, q, 4, [&](const Cells &c) {
    cqlRawFunction f;
    if (readText(c[0], f.keyspace) && readText(c[1], f.name) && readTexts(c[2], f.argTypes) &&
        readText(c[3], f.returnType)) {
      out.push_back(std::move(f));
    }
    return true;
  });
}

} // namespace

// Sort rank: partition key 0, clustering 1, static 2, any other kind 3.
int cqlColumnRank(const std::string &kind) {
  if (kind == "partition_key") {
    return 0;
  }
  if (kind == "clustering") {
    return 1;
  }
  if (kind == "static") {
    return 2;
  }
  return 3;
}

// Examples: "keys(m)" gives "m"; " FULL(\"My Col\") " is lowercased for the word test, unwrapped,
// and its quoted name goes through cqlUnquoteName; "foo(x)" stays as it is.
std::string cqlIndexTargetColumn(const std::string &target) {
  std::string t = trim(target);
  const auto open = t.find('(');
  if (open != std::string::npos && !t.empty() && t.back() == ')') {
    const std::string word = AsciiLower(t.substr(0, open));
    if (word == "full" || word == "keys" || word == "values" || word == "entries") {
      t = trim(t.substr(open + 1, t.size() - open - 2));
    }
  }
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    return cqlUnquoteName(t);
  }
  return t;
}

ColumnInfo cqlColumnInfo(const cqlRawColumn &c) {
  ColumnInfo ci;
  ci.name = c.name;
  ci.type = c.dataType;
  ci.nodeType = kNodeColumn;
  // Partition and clustering columns form the primary key and are not nullable; static and regular
  // columns are nullable.
  if (c.kind == "partition_key" || c.kind == "clustering") {
    ci.columnType = kColumnRolePrimaryKey;
    ci.nullable = false;
    ci.isPrimary = true;
  } else {
    ci.columnType = kColumnRoleColumn;
    ci.nullable = true;
  }
  if (c.kind == "partition_key") {
    ci.keyKind = kKeyKindPartition;
  } else if (c.kind == "clustering") {
    // Compared without regard to ASCII case; anything but "desc", empty included, is ascending.
    ci.keyKind =
        AsciiLower(c.clusteringOrder) == "desc" ? kKeyKindClusteringDesc : kKeyKindClusteringAsc;
  } else if (c.kind == "static") {
    ci.keyKind = kKeyKindStatic;
  }
  return ci;
}

DatabaseInfo cqlBuildDatabaseInfo(const cqlRawSchema &raw) {
  using Key = std::pair<std::string, std::string>;
  // These hold pointers into raw's vectors, which are const here and so stay in place while the
  // pointers are used.
  std::map<Key, std::vector<const cqlRawColumn *>> columns;
  std::map<Key, std::vector<const cqlRawIndex *>> indexes;
  std::map<Key, std::vector<const cqlRawTrigger *>> triggers;
  for (const auto &c : raw.columns) {
    columns[{c.keyspace, c.table}].push_back(&c);
  }
  for (const auto &i : raw.indexes) {
    indexes[{i.keyspace, i.table}].push_back(&i);
  }
  for (const auto &t : raw.triggers) {
    triggers[{t.keyspace, t.table}].push_back(&t);
  }
  std::set<Key> tableSet(raw.tables.begin(), raw.tables.end());
  std::set<Key> hiddenViews;
  for (const auto &i : raw.indexes) {
    // A view named after an index plus "_index" is left out of the view list.
    hiddenViews.insert({i.keyspace, i.name + "_index"});
  }
  std::vector<std::string> keyspaces;
  for (const auto &k : raw.keyspaces) {
    if (std::find(std::begin(kHiddenKeyspaces), std::end(kHiddenKeyspaces), k) !=
        std::end(kHiddenKeyspaces)) {
      continue;
    }
    keyspaces.push_back(k);
  }
  // Sorted and deduplicated, so each keyspace yields one SchemaInfo in name order.
  std::sort(keyspaces.begin(), keyspaces.end());
  keyspaces.erase(std::unique(keyspaces.begin(), keyspaces.end()), keyspaces.end());

  auto buildTable = [&](const std::string &ks, const std::string &name, std::string type) {
    TableInfo t;
    t.name = name;
    t.nodeType = kNodeTable;
    t.type = std::move(type);
    // operator[] adds an empty entry for a table with no columns; the vector is copied, so sorting
    // leaves the map alone.
    std::vector<const cqlRawColumn *> cols = columns[{ks, name}];
    // Orders by rank, then by position for partition and clustering columns, then by name:
    // partition k, clustering c, static s, then regular a before b.
    std::stable_sort(cols.begin(), cols.end(), [](const cqlRawColumn *a, const cqlRawColumn *b) {
      const int ra = cqlColumnRank(a->kind);
      const int rb = cqlColumnRank(b->kind);
      if (ra != rb) {
        return ra < rb;
      }
      if (ra <= 1 && a->position != b->position) {
        return a->position < b->position;
      }
      return a->name < b->name;
    });
    for (const auto *c : cols) {
      t.columns.push_back(cqlColumnInfo(*c));
    }
    std::vector<const cqlRawIndex *> idx = indexes[{ks, name}];
    std::stable_sort(idx.begin(), idx.end(),
                     [](const cqlRawIndex *a, const cqlRawIndex *b) { return a->name < b->name; });
    // Indexes follow all columns as ColumnInfo entries whose columns list holds the target column.
    for (const auto *i : idx) {
      ColumnInfo ci;
      ci.name = i->name;
      ci.type = kColumnRoleIndex;
      ci.columnType = kColumnRoleIndex;
      ci.nullable = false;
      ci.nodeType = kNodeColumn;
      ci.columns = {cqlIndexTargetColumn(i->target)};
      t.columns.push_back(std::move(ci));
    }
    std::vector<const cqlRawTrigger *> trg = triggers[{ks, name}];
    std::stable_sort(trg.begin(), trg.end(), [](const cqlRawTrigger *a, const cqlRawTrigger *b) {
      return a->name < b->name;
    });
    for (const auto *tr : trg) {
      TriggerInfo ti;
      ti.name = tr->name;
      ti.functionName = tr->triggerClass;
      // Triggers are always marked enabled.
      ti.isEnabled = true;
      t.triggers.push_back(std::move(ti));
    }
    return t;
  };

  DatabaseInfo info;
  info.name = raw.clusterName.empty() ? "cluster" : raw.clusterName;
  info.nodeType = kNodeDatabase;
  for (const auto &ks : keyspaces) {
    SchemaInfo s;
    s.name = ks;
    s.nodeType = kNodeSchema;
    // Every raw table is checked against each keyspace, and duplicates in raw.tables are kept.
    for (const auto &[k, name] : raw.tables) {
      if (k != ks) {
        continue;
      }
      std::string type = "TABLE";
      // With tables "orders" and "orders" + kCdcSuffix in one keyspace, the second is CDC_LOG;
      // without "orders" it stays TABLE.
      if (name.size() >= kCdcSuffix.size() && name.ends_with(kCdcSuffix) &&
          tableSet.count({ks, name.substr(0, name.size() - kCdcSuffix.size())}) > 0) {
        type = "CDC_LOG";
      }
      s.tables.push_back(buildTable(ks, name, type));
    }
    for (const auto &[k, name] : raw.views) {
      if (k != ks || hiddenViews.count({k, name}) > 0) {
        continue;
      }
      s.tables.push_back(buildTable(ks, name, "MATERIALIZED_VIEW"));
    }
    // Tables, CDC logs and views are ordered together by name.
    std::sort(s.tables.begin(), s.tables.end(),
              [](const TableInfo &a, const TableInfo &b) { return a.name < b.name; });
    // Functions and aggregates share raw.functions; the stable sort keeps overloads with the same
    // name in read order.
    for (const auto &f : raw.functions) {
      if (f.keyspace == ks) {
        FunctionInfo fi;
        fi.name = f.name;
        fi.schema = ks;
        fi.argTypes = f.argTypes;
        fi.returnType = f.returnType;
        s.functions.push_back(std::move(fi));
      }
    }
    std::stable_sort(s.functions.begin(), s.functions.end(),
                     [](const FunctionInfo &a, const FunctionInfo &b) { return a.name < b.name; });
    for (const auto &t : raw.types) {
      if (t.keyspace != ks) {
        continue;
      }
      CompositeTypeInfo ct;
      ct.name = t.name;
      ct.schema = ks;
      // Names and types pair by index, up to the shorter list.
      for (std::size_t i = 0; i < t.fieldNames.size() && i < t.fieldTypes.size(); ++i) {
        CompositeTypeField f;
        f.name = t.fieldNames[i];
        f.type = t.fieldTypes[i];
        ct.fieldList.push_back(std::move(f));
      }
      s.compositeTypes.push_back(std::move(ct));
    }
    std::sort(
        s.compositeTypes.begin(), s.compositeTypes.end(),
        [](const CompositeTypeInfo &a, const CompositeTypeInfo &b) { return a.name < b.name; });
    info.schemas.push_back(std::move(s));
  }
  return info;
}

DatabaseInfo cqlAddEditKeys(DatabaseInfo info) {
  for (auto &s : info.schemas) {
    for (auto &t : s.tables) {
      // Only base tables get keys; views and CDC logs get none.
      if (t.type != "TABLE") {
        continue;
      }
      const std::string oid = s.name + "." + t.name;
      t.tableOid = oid;
      std::int16_t n = 0;
      for (auto &c : t.columns) {
        // Index entries are skipped, so attnum counts only columns, from 1: columns k and v with
        // an index i give k 1 and v 2.
        if (c.columnType == kColumnRoleIndex) {
          continue;
        }
        c.tableOid = oid;
        c.attnum = ++n;
      }
    }
  }
  return info;
}

Result<DatabaseInfo> cqlLoadSchema(const ContextPtr &ctx, cql::Session &session) {
  cqlRawSchema raw;
  // Errors from the keyspace, table and column queries are returned; a failure here ends the load.
  auto st = scan(ctx, session, "SELECT keyspace_name FROM system_schema.keyspaces", 1,
                 [&](const Cells &c) {
                   std::string k;
                   if (readText(c[0], k)) {
                     raw.keyspaces.push_back(std::move(k));
                   }
                   return true;
                 });
  if (!st.ok()) {
    return st.error();
  }
  auto tables =
      cqlReadPairs(ctx, session, "SELECT keyspace_name, table_name FROM system_schema.tables");
  if (!tables.ok()) {
    return tables.error();
  }
  raw.tables = std::move(tables).value();
  st = scan(ctx, session,
            "SELECT keyspace_name, table_name, column_name, kind, position, clustering_order, "
            "type FROM system_schema.columns",
            7, [&](const Cells &c) {
              cqlRawColumn col;
              if (readText(c[0], col.keyspace) && readText(c[1], col.table) &&
                  readText(c[2], col.name) && readText(c[3], col.kind) &&
                  readInt(c[4], col.position) && readText(c[5], col.clusteringOrder) &&
                  readText(c[6], col.dataType)) {
                raw.columns.push_back(std::move(col));
              }
              return true;
            });
  if (!st.ok()) {
    return st.error();
  }
  (void)scan(ctx, session, "SELECT cluster_name FROM system.local WHERE key = 'local'", 1,
             [&](const Cells &c) { return readText(c[0], raw.clusterName); });
  // On failure raw.views stays empty, so no views appear.
  if (auto v =
          cqlReadPairs(ctx, session, "SELECT keyspace_name, view_name FROM system_schema.views");
      v.ok()) {
    raw.views = std::move(v).value();
  }
  (void)scan(ctx, session,
             "SELECT keyspace_name, table_name, index_name, options FROM system_schema.indexes", 4,
             [&](const Cells &c) {
               cqlRawIndex i;
               if (readText(c[0], i.keyspace) && readText(c[1], i.table) &&
                   readText(c[2], i.name) && readMapEntry(c[3], "target", i.target)) {
                 raw.indexes.push_back(std::move(i));
               }
               return true;
             });
  (void)scan(ctx, session,
             "SELECT keyspace_name, type_name, field_names, field_types FROM system_schema.types",
             4, [&](const Cells &c) {
               cqlRawType t;
               if (readText(c[0], t.keyspace) && readText(c[1], t.name) &&
                   readTexts(c[2], t.fieldNames) && readTexts(c[3], t.fieldTypes)) {
                 raw.types.push_back(std::move(t));
               }
               return true;
             });
  cqlReadFunctions(ctx, session,
                   "SELECT keyspace_name, function_name, argument_types, return_type FROM "
                   "system_schema.functions",
                   raw.functions);
  // Aggregates are appended to the same list as functions.
  cqlReadFunctions(ctx, session,
                   "SELECT keyspace_name, aggregate_name, argument_types, return_type FROM "
                   "system_schema.aggregates",
                   raw.functions);
  (void)scan(ctx, session,
             "SELECT keyspace_name, table_name, trigger_name, options FROM system_schema.triggers",
             4, [&](const Cells &c) {
               cqlRawTrigger t;
               if (readText(c[0], t.keyspace) && readText(c[1], t.table) &&
                   readText(c[2], t.name) && readMapEntry(c[3], "class", t.triggerClass)) {
                 raw.triggers.push_back(std::move(t));
               }
               return true;
             });
  // Keys are added after the tree is built, because they depend on each table's type and column
  // order.
  return cqlAddEditKeys(cqlBuildDatabaseInfo(raw));
}

} // namespace vex
