/*
 * Reads a PostgreSQL server's catalogs into a DatabaseInfo tree: the schemas, each schema's tables
 * with their columns, indexes and triggers, its functions and composite types, and the names of
 * all functions. pgGetDatabaseInfo marks the caller's context as introspection and builds one
 * Catalog over the querier. Each Catalog method runs fixed statements with their parameters passed
 * as text, and reads the text-format cells through the read helpers, skipping any row that does
 * not read. Only the schema list, or a context that has ended, fails the whole call; any other
 * failed query drops just its own part of the tree.
 */
#include "backend/service/postgres/pg_catalog.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/platform/json.h"
#include "backend/platform/record.h"

namespace vex {
namespace {

// Statement texts. Each begins with a line break and indents its lines with
// tabs; the layout means nothing to the server.

constexpr char kSchemasSql[] = "\n\tSELECT schema_name"
                               "\n\tFROM information_schema.schemata"
                               "\n\tWHERE schema_name NOT IN ('pg_catalog', 'information_schema')"
                               "\n\tORDER BY schema_name";

// Keeps ordinary and partitioned tables, views, materialized views and foreign tables. The four
// output columns must stay in the order getTablesInSchema reads them: name, schema oid, table oid,
// then relkind as a one-letter text.
constexpr char kTablesSql[] = "\n\tWITH t AS ("
                              "\n\t\tSELECT"
                              "\n\t\t\tc.oid AS table_oid,"
                              "\n\t\t\tc.relname    AS table_name,"
                              "\n\t\t\tn.oid AS schema_oid,"
                              "\n\t\t\tn.nspname    AS schema_name,"
                              "\n\t\t\tc.relkind    AS relkind"
                              "\n\t\tFROM pg_class c"
                              "\n\t\tJOIN pg_namespace n ON n.oid = c.relnamespace"
                              "\n\t\tWHERE n.nspname = $1"
                              "\n\t\tAND c.relkind IN ('r','p','v','m','f')"
                              "\n\t)"
                              "\n\tSELECT table_name, schema_oid, table_oid, relkind::text"
                              "\n\tFROM t"
                              "\n\tORDER BY table_name";

// A column's foreign keys come back as one JSON array per column, so that a
// table costs one column query however many constraints it has.
constexpr char kColumnsSql[] =
    "\n\tSELECT"
    "\n\t\ta.attname,"
    "\n\t\tformat_type(a.atttypid, a.atttypmod)  AS type_name,"
    "\n\t\tCASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END AS is_nullable,"
    "\n\t\ta.attnum,"
    "\n\t\tt.oid AS type_oid,"
    "\n\t\ta.atthasdef AS has_default,"
    "\n\t\t(a.attidentity IN ('a','d'))            AS is_identity,"
    "\n\t\tCOALESCE(a.attnum = ANY(pk.indkey), false) AS is_primary,"
    "\n\t\tEXISTS ("
    "\n\t\t\tSELECT 1"
    "\n\t\t\tFROM pg_constraint c"
    "\n\t\t\tWHERE c.contype = 'f' AND c.conrelid = a.attrelid AND a.attnum = ANY(c.conkey)"
    "\n\t\t) AS is_foreign,"
    "\n\t\tCOALESCE("
    "\n\t\t\t("
    "\n\t\t\t\tSELECT json_agg("
    "\n\t\t\t\t\tjson_build_object("
    "\n\t\t\t\t\t\t'name', c.conname,"
    "\n\t\t\t\t\t\t'schema', ns_ref.nspname,"
    "\n\t\t\t\t\t\t'table', cref.relname,"
    "\n\t\t\t\t\t\t'columns', ("
    "\n\t\t\t\t\t\t\tSELECT array_agg(ra.attname ORDER BY k.ord)"
    "\n\t\t\t\t\t\t\tFROM unnest(c.confkey) WITH ORDINALITY AS k(attnum, ord)"
    "\n\t\t\t\t\t\t\tJOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = k.attnum"
    "\n\t\t\t\t\t\t),"
    "\n\t\t\t\t\t\t'deleteAction', CASE c.confdeltype"
    "\n\t\t\t\t\t\t\tWHEN 'a' THEN 'NO ACTION'"
    "\n\t\t\t\t\t\t\tWHEN 'r' THEN 'RESTRICT'"
    "\n\t\t\t\t\t\t\tWHEN 'c' THEN 'CASCADE'"
    "\n\t\t\t\t\t\t\tWHEN 'n' THEN 'SET NULL'"
    "\n\t\t\t\t\t\t\tWHEN 'd' THEN 'SET DEFAULT'"
    "\n\t\t\t\t\t\tEND,"
    "\n\t\t\t\t\t\t'updateAction', CASE c.confupdtype"
    "\n\t\t\t\t\t\t\tWHEN 'a' THEN 'NO ACTION'"
    "\n\t\t\t\t\t\t\tWHEN 'r' THEN 'RESTRICT'"
    "\n\t\t\t\t\t\t\tWHEN 'c' THEN 'CASCADE'"
    "\n\t\t\t\t\t\t\tWHEN 'n' THEN 'SET NULL'"
    "\n\t\t\t\t\t\t\tWHEN 'd' THEN 'SET DEFAULT'"
    "\n\t\t\t\t\t\tEND"
    "\n\t\t\t\t\t)"
    "\n\t\t\t\t\tORDER BY c.conname"
    "\n\t\t\t\t)"
    "\n\t\t\t\tFROM pg_constraint c"
    "\n\t\t\t\tJOIN pg_class cref ON cref.oid = c.confrelid"
    "\n\t\t\t\tJOIN pg_namespace ns_ref ON ns_ref.oid = cref.relnamespace"
    "\n\t\t\t\tWHERE c.contype = 'f' AND c.conrelid = a.attrelid AND a.attnum = ANY(c.conkey)"
    "\n\t\t\t),"
    "\n\t\t\t'[]'"
    "\n\t\t) AS foreign_keys"
    "\n\tFROM pg_attribute a"
    "\n\tJOIN pg_type t ON t.oid = a.atttypid"
    "\n\tLEFT JOIN pg_index pk ON pk.indrelid = a.attrelid AND pk.indisprimary"
    "\n\tWHERE a.attrelid = $1"
    "\n\tAND a.attnum > 0"
    "\n\tAND NOT a.attisdropped"
    "\n\tORDER BY a.attnum;";

// The primary key index is left out, because getColumns already marks its columns through
// is_primary. Expression keys have attnum 0 in indkey and are dropped by attnum > 0. COALESCE
// turns an index with only expressions into "{}", which readTextArray reads as zero columns.
constexpr char kIndexesSql[] = "\n\tSELECT"
                               "\n\t\ti.relname AS index_name,"
                               "\n\t\tam.amname AS index_type,"
                               "\n\t\tidx.indisunique AS is_unique,"
                               "\n\t\tCOALESCE("
                               "\n\t\t\t("
                               "\n\t\t\t\tSELECT array_agg(a.attname ORDER BY k.ord)"
                               "\n\t\t\t\tFROM unnest(idx.indkey) WITH ORDINALITY AS k(attnum, ord)"
                               "\n\t\t\t\tJOIN pg_attribute a ON a.attrelid = idx.indrelid AND "
                               "a.attnum = k.attnum"
                               "\n\t\t\t\tWHERE a.attnum > 0"
                               "\n\t\t\t),"
                               "\n\t\t\tARRAY[]::text[]"
                               "\n\t\t) AS column_names"
                               "\n\tFROM pg_index idx"
                               "\n\tJOIN pg_class i ON i.oid = idx.indexrelid"
                               "\n\tJOIN pg_am am ON am.oid = i.relam"
                               "\n\tWHERE idx.indrelid = $1"
                               "\n\tAND NOT idx.indisprimary"
                               "\n\tORDER BY i.relname;";

// tgtype bits: 1 per row, 2 BEFORE, 4 INSERT, 8 DELETE, 16 UPDATE, 32 TRUNCATE, 64 INSTEAD OF.
// Masking with 66 (2|64) leaves timing_bits as 0, 2 or 64, which getTriggers maps to a word.
constexpr char kTriggersSql[] = "\n\tSELECT"
                                "\n\t\tt.tgname,"
                                "\n\t\t(t.tgtype & 66)::int AS timing_bits,"
                                "\n\t\t(t.tgtype & 4)  > 0  AS ev_insert,"
                                "\n\t\t(t.tgtype & 8)  > 0  AS ev_delete,"
                                "\n\t\t(t.tgtype & 16) > 0  AS ev_update,"
                                "\n\t\t(t.tgtype & 32) > 0  AS ev_truncate,"
                                "\n\t\t(t.tgtype & 1)  > 0  AS is_row,"
                                "\n\t\tp.proname,"
                                "\n\t\tt.tgenabled != 'D'   AS is_enabled"
                                "\n\tFROM pg_trigger t"
                                "\n\tJOIN pg_proc p ON p.oid = t.tgfoid"
                                "\n\tWHERE t.tgrelid = $1 AND NOT t.tgisinternal"
                                "\n\tORDER BY t.tgname";

// Lists plain functions, procedures and window functions, but not aggregates.
// pg_get_function_result gives NULL for a procedure, which getFunctions reads as an empty return
// type.
constexpr char kFunctionsSql[] = "\n\tSELECT"
                                 "\n\t\tp.proname,"
                                 "\n\t\tpg_get_function_arguments(p.oid),"
                                 "\n\t\tpg_get_function_result(p.oid)"
                                 "\n\tFROM pg_proc p"
                                 "\n\tJOIN pg_namespace n ON n.oid = p.pronamespace"
                                 "\n\tWHERE n.nspname = $1"
                                 "\n\tAND p.prokind IN ('f','p','w')"
                                 "\n\tORDER BY p.proname";

// Every table also owns a row type with typtype 'c'. The NOT EXISTS keeps only types whose
// relation is itself a standalone composite (relkind 'c'). Sorting by type, then attnum, lets
// getCompositeTypes group the rows in a single pass while keeping field order.
constexpr char kCompositeTypesSql[] =
    "\n\tSELECT t.typname, a.attname, format_type(a.atttypid, a.atttypmod)"
    "\n\tFROM pg_type t"
    "\n\tJOIN pg_attribute a ON a.attrelid = t.typrelid"
    "\n\tJOIN pg_namespace n ON n.oid = t.typnamespace"
    "\n\tWHERE t.typtype = 'c'"
    "\n\tAND n.nspname = $1"
    "\n\tAND NOT EXISTS ("
    "\n\t\tSELECT 1 FROM pg_class c"
    "\n\t\tWHERE c.oid = t.typrelid AND c.relkind != 'c'"
    "\n\t)"
    "\n\tORDER BY t.typname, a.attnum";

// Has no schema filter, so it names functions from every schema. DISTINCT collapses overloads that
// share a name, and the pattern keeps only lower-case unquoted identifiers.
constexpr char kBuiltinFunctionsSql[] = "\n\tSELECT DISTINCT proname"
                                        "\n\tFROM pg_proc"
                                        "\n\tWHERE prokind IN ('f','p','w')"
                                        "\n\tAND proname ~ '^[a-z_][a-z0-9_]*$'"
                                        "\n\tORDER BY proname";

// Readers of one text-format cell. Each answers false when the cell does not
// hold a value of its type; the caller then skips the whole row.
using Cell = std::optional<std::string>;

// A NULL cell does not read, while an empty text reads as "".
bool readText(const Cell &c, std::string &out) {
  if (!c) {
    return false;
  }
  out = *c;
  return true;
}

// The whole cell must parse. "12x", a NULL or empty cell, "-1" into an unsigned type, and a value
// out of the type's range all fail.
template <class Int> bool readInt(const Cell &c, Int &out) {
  if (!c || c->empty()) {
    return false;
  }
  const char *b = c->data();
  const char *e = b + c->size();
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

// The text format writes booleans as "t" and "f". Any other text, and NULL, does not read.
bool readBool(const Cell &c, bool &out) {
  if (c && *c == "t") {
    out = true;
    return true;
  }
  if (c && *c == "f") {
    out = false;
    return true;
  }
  return false;
}

// A one-dimensional text array as array_out writes it: {a,"b c","d\"e"}.
// A NULL element, a nested array or a dimension decoration does not read.
bool readTextArray(const Cell &c, std::vector<std::string> &out) {
  // Example: {a,"b c"} loses its braces to become a,"b c". The first item is read bare up to the
  // comma, and the second is read quoted up to its closing quote, giving "a" and "b c". "{}" reads
  // as no items.
  if (!c || c->size() < 2 || c->front() != '{' || c->back() != '}') {
    return false;
  }
  std::string_view s(*c);
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> items;
  if (s.empty()) {
    out = std::move(items);
    return true;
  }
  std::size_t i = 0;
  while (true) {
    std::string item;
    // Inside quotes a backslash takes the next byte literally. A backslash as the last byte, or a
    // missing closing quote, fails the whole array.
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char ch = s[i++];
        if (ch == '\\') {
          if (i == s.size()) {
            return false;
          }
          item.push_back(s[i++]);
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          item.push_back(ch);
        }
      }
      if (!closed) {
        return false;
      }
    } else {
      // A bare item runs to the next comma or the end. An empty item, the word NULL, or a brace,
      // quote or backslash in it means an element this reader does not take, so it fails.
      std::size_t end = s.find(',', i);
      std::string_view raw = s.substr(i, end == std::string_view::npos ? end : end - i);
      if (raw.empty() || raw == "NULL" || raw.find_first_of("{}\"\\") != std::string_view::npos) {
        return false;
      }
      item.assign(raw);
      i += raw.size();
    }
    items.push_back(std::move(item));
    // After each item only the end or a comma may follow. {"a"x} fails here at the x.
    if (i == s.size()) {
      break;
    }
    if (s[i] != ',') {
      return false;
    }
    ++i;
  }
  out = std::move(items);
  return true;
}

// A column's foreign keys; a text that does not decode gives none.
std::vector<ColumnFKInfo> decodeForeignKeys(const Cell &c) {
  // The query's COALESCE gives '[]' for a column without foreign keys. A NULL cell, bad JSON or a
  // failed decode yields an empty list and never skips the column.
  std::vector<ColumnFKInfo> out;
  if (!c) {
    return out;
  }
  auto node = ParseJson(*c);
  if (!node.ok()) {
    return out;
  }
  std::vector<ForeignKey> fks;
  JsonDecodeState st;
  DecodeJsonInto(*node, fks, st, "foreignKeys");
  if (st.failed()) {
    return out;
  }
  out.reserve(fks.size());
  for (auto &fk : fks) {
    out.push_back(ToColumnFKInfo(std::move(fk)));
  }
  return out;
}

// A text made only of blanks comes back empty.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// pg_get_function_arguments separates arguments with ", ". A default that
// holds ", " itself (ARRAY[1, 2]) is split there too: the host reads the
// pieces as they come.
std::vector<std::string> splitArguments(std::string_view args) {
  // Example: "a integer, b text DEFAULT 'x'" splits into "a integer" and "b text DEFAULT 'x'". An
  // empty text gives no entries, not one empty entry.
  std::vector<std::string> out;
  if (args.empty()) {
    return out;
  }
  while (true) {
    std::size_t at = args.find(", ");
    out.emplace_back(trimSpace(args.substr(0, at)));
    if (at == std::string_view::npos) {
      break;
    }
    args.remove_prefix(at + 2);
  }
  return out;
}

// Holds the querier by reference and the marked context; the querier must outlive the Catalog.
// Each method returns an error only when its main query fails.
class Catalog {
public:
  Catalog(PgCatalogQuerier &q, ContextPtr ctx) : q_(q), ctx_(std::move(ctx)) {}

  Result<std::vector<SchemaInfo>> getSchemas() {
    auto rows = q_.Query(ctx_, kSchemasSql, {});
    if (!rows.ok()) {
      return rows.error();
    }
    std::vector<SchemaInfo> out;
    for (const auto &row : *rows) {
      SchemaInfo s;
      if (row.size() < 1 || !readText(row[0], s.name)) {
        continue;
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // Oids are read as unsigned 32-bit numbers and stored back as decimal text. pgGetDatabaseInfo
  // parses tableOid again to query the table's columns and triggers.
  Result<std::vector<TableInfo>> getTablesInSchema(const std::string &schema) {
    auto rows = q_.Query(ctx_, kTablesSql, {schema});
    if (!rows.ok()) {
      return rows.error();
    }
    std::vector<TableInfo> out;
    for (const auto &row : *rows) {
      TableInfo t;
      std::uint32_t schemaOid = 0;
      std::uint32_t tableOid = 0;
      std::string kind;
      if (row.size() < 4 || !readText(row[0], t.name) || !readInt(row[1], schemaOid) ||
          !readInt(row[2], tableOid) || !readText(row[3], kind)) {
        continue;
      }
      t.schemaOid = std::to_string(schemaOid);
      t.tableOid = std::to_string(tableOid);
      t.type = std::move(kind);
      out.push_back(std::move(t));
    }
    return out;
  }

  // The column entries, then the index entries.
  Result<std::vector<ColumnInfo>> getColumns(std::uint32_t tableOid) {
    const std::string oid = std::to_string(tableOid);
    auto rows = q_.Query(ctx_, kColumnsSql, {oid});
    if (!rows.ok()) {
      return rows.error();
    }
    std::vector<ColumnInfo> out;
    for (const auto &row : *rows) {
      ColumnInfo c;
      std::string nullable;
      std::int16_t attnum = 0;
      std::uint32_t typeOid = 0;
      bool hasDefault = false;
      bool isIdentity = false;
      bool isPrimary = false;
      bool isForeign = false;
      // Cells 0 to 8 must all read or the column is skipped. Cell 9, the foreign keys, is decoded
      // leniently.
      if (row.size() < 10 || !readText(row[0], c.name) || !readText(row[1], c.type) ||
          !readText(row[2], nullable) || !readInt(row[3], attnum) || !readInt(row[4], typeOid) ||
          !readBool(row[5], hasDefault) || !readBool(row[6], isIdentity) ||
          !readBool(row[7], isPrimary) || !readBool(row[8], isForeign)) {
        continue;
      }
      // A column that is both primary and foreign takes the primary key role. Both flags are still
      // kept below.
      c.columnType = isPrimary   ? kColumnRolePrimaryKey
                     : isForeign ? kColumnRoleForeignKey
                                 : kColumnRoleColumn;
      c.nullable = nullable == "YES";
      c.attnum = attnum;
      c.tableOid = oid;
      c.hasDefault = hasDefault;
      c.isIdentity = isIdentity;
      c.isPrimary = isPrimary;
      c.isForeign = isForeign;
      c.foreignKeys = decodeForeignKeys(row[9]);
      out.push_back(std::move(c));
    }

    // The columns alone still serve the browser, so a failed index query
    // only costs the index entries.
    auto indexes = q_.Query(ctx_, kIndexesSql, {oid});
    if (!indexes.ok()) {
      return out;
    }
    // Indexes join the same list as ColumnInfo entries with the index role. Their type holds the
    // access method name from pg_am, and their columns the key column names.
    for (const auto &row : *indexes) {
      ColumnInfo ix;
      bool unique = false;
      if (row.size() < 4 || !readText(row[0], ix.name) || !readText(row[1], ix.type) ||
          !readBool(row[2], unique) || !readTextArray(row[3], ix.columns)) {
        continue;
      }
      ix.columnType = kColumnRoleIndex;
      ix.tableOid = oid;
      ix.isUnique = unique;
      out.push_back(std::move(ix));
    }
    return out;
  }

  Result<std::vector<TriggerInfo>> getTriggers(std::uint32_t tableOid) {
    auto rows = q_.Query(ctx_, kTriggersSql, {std::to_string(tableOid)});
    if (!rows.ok()) {
      return rows.error();
    }
    std::vector<TriggerInfo> out;
    for (const auto &row : *rows) {
      TriggerInfo t;
      std::int32_t timing = 0;
      bool insert = false;
      bool del = false;
      bool update = false;
      bool truncate = false;
      bool perRow = false;
      bool enabled = false;
      if (row.size() < 9 || !readText(row[0], t.name) || !readInt(row[1], timing) ||
          !readBool(row[2], insert) || !readBool(row[3], del) || !readBool(row[4], update) ||
          !readBool(row[5], truncate) || !readBool(row[6], perRow) ||
          !readText(row[7], t.functionName) || !readBool(row[8], enabled)) {
        continue;
      }
      // Bit 2 is BEFORE and bit 64 INSTEAD OF; neither set is AFTER.
      t.timing = timing == 2 ? "BEFORE" : timing == 64 ? "INSTEAD OF" : "AFTER";
      // Events are listed INSERT, UPDATE, DELETE, TRUNCATE whatever the order of their bits.
      if (insert) {
        t.events.emplace_back("INSERT");
      }
      if (update) {
        t.events.emplace_back("UPDATE");
      }
      if (del) {
        t.events.emplace_back("DELETE");
      }
      if (truncate) {
        t.events.emplace_back("TRUNCATE");
      }
      t.orientation = perRow ? "ROW" : "STATEMENT";
      t.isEnabled = enabled;
      out.push_back(std::move(t));
    }
    return out;
  }

  Result<std::vector<FunctionInfo>> getFunctions(const std::string &schema) {
    auto rows = q_.Query(ctx_, kFunctionsSql, {schema});
    if (!rows.ok()) {
      return rows.error();
    }
    std::vector<FunctionInfo> out;
    for (const auto &row : *rows) {
      FunctionInfo f;
      std::string args;
      if (row.size() < 3 || !readText(row[0], f.name) || !readText(row[1], args)) {
        continue;
      }
      // Procedures have no result clause.
      f.returnType = row[2].value_or("");
      // The schema comes from the argument, because the query filters by it and does not return
      // it.
      f.schema = schema;
      f.argTypes = splitArguments(args);
      out.push_back(std::move(f));
    }
    return out;
  }

  Result<std::vector<CompositeTypeInfo>> getCompositeTypes(const std::string &schema) {
    auto rows = q_.Query(ctx_, kCompositeTypesSql, {schema});
    if (!rows.ok()) {
      return rows.error();
    }
    std::vector<CompositeTypeInfo> out;
    std::unordered_map<std::string, std::size_t> byName;
    for (const auto &row : *rows) {
      std::string typeName;
      CompositeTypeField field;
      if (row.size() < 3 || !readText(row[0], typeName) || !readText(row[1], field.name) ||
          !readText(row[2], field.type)) {
        continue;
      }
      // byName maps a type name to its index in out, so each type gets one entry. Because rows
      // arrive sorted, later fields append to that entry in attnum order.
      auto [it, added] = byName.try_emplace(typeName, out.size());
      if (added) {
        CompositeTypeInfo t;
        t.name = typeName;
        t.schema = schema;
        out.push_back(std::move(t));
      }
      out[it->second].fieldList.push_back(std::move(field));
    }
    return out;
  }

  Result<std::vector<std::string>> getBuiltinFunctionNames() {
    auto rows = q_.Query(ctx_, kBuiltinFunctionsSql, {});
    if (!rows.ok()) {
      return rows.error();
    }
    std::vector<std::string> out;
    for (const auto &row : *rows) {
      std::string name;
      if (row.size() < 1 || !readText(row[0], name)) {
        continue;
      }
      out.push_back(std::move(name));
    }
    return out;
  }

private:
  PgCatalogQuerier &q_;
  ContextPtr ctx_;
};

} // namespace

Result<DatabaseInfo> pgGetDatabaseInfo(PgCatalogQuerier &querier, const ContextPtr &ctx) {
  // Every catalog query runs under this marked context, and its Err is checked between schemas and
  // at the end.
  ContextPtr mctx = Context::WithMark(ctx, std::string(kIntrospectionQueryMark));
  Catalog cat(querier, mctx);

  DatabaseInfo db;
  // The name is fixed and is not read from the server.
  db.name = "postgres";

  auto schemas = cat.getSchemas();
  if (!schemas.ok()) {
    return schemas.error();
  }
  // Schemas are filled in place and then moved into db. A schema's tables, functions and types
  // failing still keep the schema, only without those parts.
  for (auto &schema : *schemas) {
    // Once the call has ended every further query fails; stop asking.
    if (auto err = mctx->Err()) {
      return *err;
    }
    auto tables = cat.getTablesInSchema(schema.name);
    if (!tables.ok()) {
      continue;
    }
    for (auto &table : *tables) {
      std::uint32_t oid = 0;
      // tableOid was written from a uint32 by getTablesInSchema, so this parse fails only on text
      // changed since then.
      if (!readInt(table.tableOid, oid)) {
        continue;
      }
      auto columns = cat.getColumns(oid);
      if (!columns.ok()) {
        // A table whose columns cannot be read is left out entirely. Failed or empty triggers just
        // leave its triggers unset.
        continue;
      }
      table.columns = std::move(columns).value();
      auto triggers = cat.getTriggers(oid);
      if (triggers.ok() && !triggers->empty()) {
        table.triggers = std::move(triggers).value();
      }
      schema.tables.push_back(std::move(table));
    }
    if (auto functions = cat.getFunctions(schema.name); functions.ok()) {
      schema.functions = std::move(functions).value();
    }
    if (auto types = cat.getCompositeTypes(schema.name); types.ok()) {
      schema.compositeTypes = std::move(types).value();
    }
    db.schemas.push_back(std::move(schema));
  }

  // A failure here leaves builtinFunctions empty without failing the call, unless the context has
  // ended.
  if (auto names = cat.getBuiltinFunctionNames(); names.ok()) {
    db.builtinFunctions = std::move(names).value();
  }
  // A tree thinned because the call ended would pass for the database's.
  if (auto err = mctx->Err()) {
    return *err;
  }
  return db;
}

} // namespace vex
