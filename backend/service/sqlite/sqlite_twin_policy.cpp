#include "backend/service/sqlite/sqlite_twin_policy.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include <sqlite3.h>

#include "backend/platform/text.h"
#include "backend/service/answer_texts.h"

namespace vex {
namespace {

// The functions of the library as Debian builds it that only compute from
// their arguments and the rows at hand. Left out on purpose: load_extension,
// fts3_tokenizer (installs a tokenizer from a raw pointer and shows library
// addresses), fts5 (hands out its API as a pointer), optimize (rewrites a
// full-text index), sqlite_log, rtreenode (a debugging decoder of raw node
// blobs), and the compile-option probes.
const std::unordered_set<std::string_view> kAllowedFunctions = {
    // core scalars
    "abs",
    "changes",
    "char",
    "coalesce",
    "format",
    "glob",
    "hex",
    "ifnull",
    "iif",
    "instr",
    "last_insert_rowid",
    "length",
    "like",
    "likelihood",
    "likely",
    "lower",
    "ltrim",
    "max",
    "min",
    "nullif",
    "printf",
    "quote",
    "random",
    "randomblob",
    "replace",
    "round",
    "rtrim",
    "sign",
    "soundex",
    "sqlite_source_id",
    "sqlite_version",
    "substr",
    "substring",
    "subtype",
    "total_changes",
    "trim",
    "typeof",
    "unicode",
    "unlikely",
    "upper",
    "zeroblob",
    // date and time
    "current_date",
    "current_time",
    "current_timestamp",
    "date",
    "datetime",
    "julianday",
    "strftime",
    "time",
    "unixepoch",
    // math
    "acos",
    "acosh",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "ceil",
    "ceiling",
    "cos",
    "cosh",
    "degrees",
    "exp",
    "floor",
    "ln",
    "log",
    "log10",
    "log2",
    "mod",
    "pi",
    "pow",
    "power",
    "radians",
    "sin",
    "sinh",
    "sqrt",
    "tan",
    "tanh",
    "trunc",
    // aggregates
    "avg",
    "count",
    "group_concat",
    "sum",
    "total",
    // window functions
    "cume_dist",
    "dense_rank",
    "first_value",
    "lag",
    "last_value",
    "lead",
    "nth_value",
    "ntile",
    "percent_rank",
    "rank",
    "row_number",
    // JSON
    "->",
    "->>",
    "json",
    "json_array",
    "json_array_length",
    "json_extract",
    "json_group_array",
    "json_group_object",
    "json_insert",
    "json_object",
    "json_patch",
    "json_quote",
    "json_remove",
    "json_replace",
    "json_set",
    "json_type",
    "json_valid",
    // full-text and R*Tree queries over the database's own indexes
    "bm25",
    "fts5_source_id",
    "highlight",
    "match",
    "matchinfo",
    "offsets",
    "snippet",
    "rtreecheck",
    "rtreedepth",
};

// The pragmas the schema tree reads, and their siblings that describe a table
// or the function list: none of them writes or shows anything beyond the
// database's own definitions.
const std::unordered_set<std::string_view> kAllowedPragmas = {
    "collation_list", "foreign_key_list", "function_list", "index_info",  "index_list",
    "index_xinfo",    "table_info",       "table_list",    "table_xinfo",
};

bool isSchemaTable(std::string_view table) {
  const std::string t = AsciiLower(table);
  return t == "sqlite_master" || t == "sqlite_schema" || t == "sqlite_temp_master" ||
         t == "sqlite_temp_schema";
}

class TwinAuthorizer final : public SqliteAuthorizer {
public:
  Decision Check(int action, std::string_view arg1, std::string_view arg2, std::string_view,
                 std::string_view) const override {
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return {};
    case SQLITE_FUNCTION:
      if (kAllowedFunctions.contains(AsciiLower(arg2))) {
        return {};
      }
      return deny("read-only mode: function " + std::string(arg2) + " is not allowed");
    case SQLITE_PRAGMA:
      // arg2 is the pragma's value: "PRAGMA table_info(t)" names a table,
      // which every pragma of the list only reads.
      if (kAllowedPragmas.contains(AsciiLower(arg1))) {
        return {};
      }
      return deny("read-only mode: PRAGMA " + std::string(arg1) + " is not allowed");
    case SQLITE_UPDATE:
      // SQLite asks about the schema table while it sets up a table-valued
      // function (json_each, pragma_table_info); ignoring the column keeps
      // the schema as it is, which the read-only file guarantees anyway.
      if (isSchemaTable(arg1)) {
        return {Verdict::kIgnore, {}};
      }
      return deny(kReadOnlyRefusal);
    case SQLITE_ATTACH:
      return deny("read-only mode: ATTACH is not allowed");
    case SQLITE_DETACH:
      return deny("read-only mode: DETACH is not allowed");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      // A transaction left open on a pooled connection would hold the
      // file's lock against the data source's own writers.
      return deny("read-only mode: transactions are not allowed");
    default:
      return deny(kReadOnlyRefusal);
    }
  }

private:
  static Decision deny(std::string refusal) { return {Verdict::kDeny, std::move(refusal)}; }
};

} // namespace

std::shared_ptr<const SqliteAuthorizer> sqliteTwinAuthorizer() {
  static const std::shared_ptr<const SqliteAuthorizer> policy = std::make_shared<TwinAuthorizer>();
  return policy;
}

} // namespace vex
