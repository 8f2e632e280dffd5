#pragma once

// The schema tree that GetDatabaseInfo of every SQL-capable manager answers,
// for the host's object browser and editor. Three kinds of presence matter to
// the host, so each field says which it has:
// - lists the host always expects are kAlways and go out as [] when empty;
// - plain optional parts are kOmitEmpty;
// - facts where false, 0 or "" carry meaning (SQLite's first column has
//   attnum 0) are std::optional with kOmitEmpty: written whenever set.
//
// Every member carries an initializer, so that a record built with designated
// initializers naming only some fields stays -Wextra clean.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/platform/record.h"

namespace vex {

// "nodeType" words; every record but ColumnFKInfo starts out with its own.
inline constexpr char kNodeDatabase[] = "database";
inline constexpr char kNodeSchema[] = "schema";
inline constexpr char kNodeTable[] = "table";
inline constexpr char kNodeColumn[] = "column"; // index entries too
inline constexpr char kNodeTrigger[] = "trigger";
inline constexpr char kNodeFunction[] = "function";
inline constexpr char kNodeCompositeType[] = "compositeType";
inline constexpr char kNodeField[] = "field";

// Column roles ("columnType" of ColumnInfo).
inline constexpr char kColumnRoleColumn[] = "COLUMN";
inline constexpr char kColumnRolePrimaryKey[] = "PRIMARY_KEY"; // also when in a foreign key
inline constexpr char kColumnRoleForeignKey[] = "FOREIGN_KEY"; // not in the primary key
inline constexpr char kColumnRoleIndex[] = "INDEX";            // listed after the columns

// Key kinds of the non-SQL engines ("keyKind"); SQL engines leave it absent.
inline constexpr char kKeyKindPartition[] = "partition";
inline constexpr char kKeyKindClusteringAsc[] = "clustering_asc";
inline constexpr char kKeyKindClusteringDesc[] = "clustering_desc";
inline constexpr char kKeyKindStatic[] = "static";
inline constexpr char kKeyKindSort[] = "sort";

// One foreign key seen from one of its columns.
struct ColumnFKInfo {
  std::string name{};
  std::string schema{};
  std::string table{};
  std::vector<std::string> columns{}; // referenced columns, in key order
  std::string deleteAction{};
  std::string updateAction{};
  static constexpr auto fields() {
    using S = ColumnFKInfo;
    return std::make_tuple(Field("name", &S::name), Field("schema", &S::schema),
                           Field("table", &S::table), Field("columns", &S::columns),
                           Field("deleteAction", &S::deleteAction, kOmitEmpty),
                           Field("updateAction", &S::updateAction, kOmitEmpty));
  }
};

// The shape in which a catalogue query can deliver a column's foreign keys as
// JSON; the actions are always written.
struct ForeignKey {
  std::string name{};
  std::string schema{};
  std::string table{};
  std::vector<std::string> columns{};
  std::string deleteAction{};
  std::string updateAction{};
  static constexpr auto fields() {
    using S = ForeignKey;
    return std::make_tuple(Field("name", &S::name), Field("schema", &S::schema),
                           Field("table", &S::table), Field("columns", &S::columns),
                           Field("deleteAction", &S::deleteAction),
                           Field("updateAction", &S::updateAction));
  }
};

inline ColumnFKInfo ToColumnFKInfo(ForeignKey fk) {
  return {std::move(fk.name),    std::move(fk.schema),       std::move(fk.table),
          std::move(fk.columns), std::move(fk.deleteAction), std::move(fk.updateAction)};
}

// A column, or an index entry when columnType is "INDEX".
struct ColumnInfo {
  std::string name{};
  std::string type{}; // as the engine spells it; for an index, the index method
  std::string columnType = kColumnRoleColumn;
  bool nullable = false;
  std::vector<std::string> columns{}; // an index entry's columns, in index order
  std::string nodeType = kNodeColumn;
  std::optional<std::int16_t> attnum{};
  std::optional<std::string> tableOid{};
  std::optional<bool> hasDefault{};
  std::optional<bool> isIdentity{};
  std::optional<bool> isPrimary{};
  std::optional<bool> isForeign{};
  std::optional<bool> isUnique{};
  std::optional<std::vector<ColumnFKInfo>> foreignKeys{};
  std::optional<std::string> keyKind{};
  static constexpr auto fields() {
    using S = ColumnInfo;
    return std::make_tuple(
        Field("name", &S::name), Field("type", &S::type), Field("columnType", &S::columnType),
        Field("nullable", &S::nullable), Field("columns", &S::columns, kOmitEmpty),
        Field("nodeType", &S::nodeType), Field("attnum", &S::attnum, kOmitEmpty),
        Field("tableOid", &S::tableOid, kOmitEmpty),
        Field("hasDefault", &S::hasDefault, kOmitEmpty),
        Field("isIdentity", &S::isIdentity, kOmitEmpty),
        Field("isPrimary", &S::isPrimary, kOmitEmpty),
        Field("isForeign", &S::isForeign, kOmitEmpty), Field("isUnique", &S::isUnique, kOmitEmpty),
        Field("foreignKeys", &S::foreignKeys, kOmitEmpty),
        Field("keyKind", &S::keyKind, kOmitEmpty));
  }
};

struct TriggerInfo {
  std::string name{};
  std::vector<std::string> events{};
  std::string timing{};
  std::string orientation{};
  std::string functionName{};
  std::string definition{};
  bool isEnabled = true;
  std::string nodeType = kNodeTrigger;
  static constexpr auto fields() {
    using S = TriggerInfo;
    return std::make_tuple(Field("name", &S::name), Field("events", &S::events),
                           Field("timing", &S::timing), Field("orientation", &S::orientation),
                           Field("functionName", &S::functionName, kOmitEmpty),
                           Field("definition", &S::definition, kOmitEmpty),
                           Field("isEnabled", &S::isEnabled), Field("nodeType", &S::nodeType));
  }
};

struct TableInfo {
  std::string name{};
  std::vector<ColumnInfo> columns{}; // the columns, then the index entries
  std::string nodeType = kNodeTable;
  std::optional<std::string> schemaOid{};
  std::optional<std::string> tableOid{};
  std::optional<std::string> type{}; // the engine's table-kind word
  std::vector<TriggerInfo> triggers{};
  static constexpr auto fields() {
    using S = TableInfo;
    return std::make_tuple(
        Field("name", &S::name), Field("columns", &S::columns), Field("nodeType", &S::nodeType),
        Field("schemaOid", &S::schemaOid, kOmitEmpty), Field("tableOid", &S::tableOid, kOmitEmpty),
        Field("type", &S::type, kOmitEmpty), Field("triggers", &S::triggers, kOmitEmpty));
  }
};

struct FunctionInfo {
  std::string name{};
  std::string schema{};
  std::vector<std::string> argTypes{};
  std::string returnType{};
  std::string nodeType = kNodeFunction;
  static constexpr auto fields() {
    using S = FunctionInfo;
    return std::make_tuple(Field("name", &S::name), Field("schema", &S::schema, kOmitEmpty),
                           Field("argTypes", &S::argTypes, kOmitEmpty),
                           Field("returnType", &S::returnType, kOmitEmpty),
                           Field("nodeType", &S::nodeType));
  }
};

struct CompositeTypeField {
  std::string name{};
  std::string type{};
  std::string nodeType = kNodeField;
  static constexpr auto fields() {
    using S = CompositeTypeField;
    return std::make_tuple(Field("name", &S::name), Field("type", &S::type),
                           Field("nodeType", &S::nodeType));
  }
};

struct CompositeTypeInfo {
  std::string name{};
  std::string schema{};
  std::vector<CompositeTypeField> fieldList{}; // "fields" (the name fields() is taken)
  std::string nodeType = kNodeCompositeType;
  static constexpr auto fields() {
    using S = CompositeTypeInfo;
    return std::make_tuple(Field("name", &S::name), Field("schema", &S::schema),
                           Field("fields", &S::fieldList), Field("nodeType", &S::nodeType));
  }
};

struct SchemaInfo {
  std::string name{};
  std::vector<TableInfo> tables{};
  std::string nodeType = kNodeSchema;
  std::vector<FunctionInfo> functions{};
  std::vector<CompositeTypeInfo> compositeTypes{};
  static constexpr auto fields() {
    using S = SchemaInfo;
    return std::make_tuple(Field("name", &S::name), Field("tables", &S::tables),
                           Field("nodeType", &S::nodeType),
                           Field("functions", &S::functions, kOmitEmpty),
                           Field("compositeTypes", &S::compositeTypes, kOmitEmpty));
  }
};

// The root of the tree.
struct DatabaseInfo {
  std::string name{}; // the data source's label, e.g. "postgres" or "duckdb:" + provider
  std::vector<SchemaInfo> schemas{};
  std::vector<TableInfo> tables{}; // tables outside any schema; no engine fills it
  std::string nodeType = kNodeDatabase;
  std::vector<std::string> builtinFunctions{};
  static constexpr auto fields() {
    using S = DatabaseInfo;
    return std::make_tuple(Field("name", &S::name), Field("schemas", &S::schemas),
                           Field("tables", &S::tables), Field("nodeType", &S::nodeType),
                           Field("builtinFunctions", &S::builtinFunctions, kOmitEmpty));
  }
};

} // namespace vex
