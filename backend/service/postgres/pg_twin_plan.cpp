#include "backend/service/postgres/pg_twin_plan.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "backend/platform/json.h"
#include "backend/platform/text.h"
#include "backend/service/postgres/pg_twin_guard.h"

namespace vex {
namespace {

constexpr char kRefuses[] = "read-only AI connection refuses ";

// Catalogue relations that describe the database's objects and hold no
// credentials and no sample of anyone's data: not pg_authid, pg_statistic
// (values of every column, those of pg_authid included), pg_statistic_ext_data,
// pg_user_mapping, pg_subscription, pg_foreign_server, pg_db_role_setting,
// pg_largeobject, pg_replication_origin.
constexpr std::string_view kCatalogRelations[] = {
    "pg_aggregate",
    "pg_am",
    "pg_amop",
    "pg_amproc",
    "pg_attrdef",
    "pg_attribute",
    "pg_cast",
    "pg_class",
    "pg_collation",
    "pg_constraint",
    "pg_conversion",
    "pg_database",
    "pg_default_acl",
    "pg_depend",
    "pg_description",
    "pg_enum",
    "pg_event_trigger",
    "pg_extension",
    "pg_foreign_data_wrapper",
    "pg_foreign_table",
    "pg_index",
    "pg_inherits",
    "pg_init_privs",
    "pg_language",
    "pg_namespace",
    "pg_opclass",
    "pg_operator",
    "pg_opfamily",
    "pg_partitioned_table",
    "pg_policy",
    "pg_proc",
    "pg_publication",
    "pg_publication_namespace",
    "pg_publication_rel",
    "pg_range",
    "pg_rewrite",
    "pg_sequence",
    "pg_shdescription",
    "pg_statistic_ext",
    "pg_tablespace",
    "pg_transform",
    "pg_trigger",
    "pg_ts_config",
    "pg_ts_config_map",
    "pg_ts_dict",
    "pg_ts_parser",
    "pg_ts_template",
    "pg_type",
};

// Plan nodes that only read. Row locks (LockRows), foreign and custom scans,
// and any node this list does not know are refused.
constexpr std::string_view kReadingNodes[] = {
    "Aggregate",
    "Append",
    "Bitmap Heap Scan",
    "Bitmap Index Scan",
    "BitmapAnd",
    "BitmapOr",
    "CTE Scan",
    "Function Scan",
    "Gather",
    "Gather Merge",
    "Group",
    "Hash",
    "Hash Join",
    "Incremental Sort",
    "Index Only Scan",
    "Index Scan",
    "Limit",
    "Materialize",
    "Memoize",
    "Merge Append",
    "Merge Join",
    "Nested Loop",
    "ProjectSet",
    "Recursive Union",
    "Result",
    "Sample Scan",
    "Seq Scan",
    "SetOp",
    "Sort",
    "Subquery Scan",
    "Table Function Scan",
    "Tid Range Scan",
    "Tid Scan",
    "Unique",
    "Values Scan",
    "WindowAgg",
    "WorkTable Scan",
};

// Built-in volatile functions that ordinary reads use and that only read:
// random values, the clock, sizes of relations and databases, the last value
// of a sequence.
constexpr std::string_view kVolatileReads[] = {
    "clock_timestamp", "gen_random_uuid",    "pg_database_size",
    "pg_indexes_size", "pg_relation_size",   "pg_sequence_last_value",
    "pg_table_size",   "pg_tablespace_size", "pg_total_relation_size",
    "random",          "random_normal",      "timeofday",
};

// Plan members that hold a name as it stands, not an expression.
constexpr std::string_view kRawMembers[] = {
    "Alias",        "CTE Name",      "Function Name",   "Index Name",
    "Join Type",    "Node Type",     "Operation",       "Parent Relationship",
    "Partial Mode", "Relation Name", "Scan Direction",  "Schema",
    "Strategy",     "Subplan Name",  "Tuplestore Name",
};

bool among(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Every function that a name (or an operator) of the text could resolve to
// in the twin's search path, or in the schema it names; a name without any
// says whether it is one of the server's key words. Operators are looked up
// in every schema, whatever the search path.
constexpr char kResolveQuery[] =
    "SELECT 'f', c.i, p.proname, ns.nspname, p.provolatile, p.oid < 16384, "
    "EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid = "
    "'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid AND d.deptype = 'e'), "
    "EXISTS (SELECT FROM pg_catalog.pg_get_keywords() k WHERE c.sch = '' AND k.word = c.name) "
    "FROM ROWS FROM (pg_catalog.unnest($1::pg_catalog.text[]), "
    "pg_catalog.unnest($2::pg_catalog.text[])) "
    "WITH ORDINALITY AS c(sch, name, i) "
    "LEFT JOIN (pg_catalog.pg_namespace ns JOIN pg_catalog.pg_proc p ON p.pronamespace = ns.oid) "
    "ON p.proname = c.name AND CASE WHEN c.sch = '' "
    "THEN ns.nspname = ANY (pg_catalog.current_schemas(true)) ELSE ns.nspname = c.sch END "
    "UNION ALL "
    "SELECT 'o', 0, p.proname, ns.nspname, p.provolatile, p.oid < 16384, "
    "EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid = "
    "'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid AND d.deptype = 'e'), false "
    "FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_proc p ON p.oid = o.oprcode "
    "JOIN pg_catalog.pg_namespace ns ON ns.oid = p.pronamespace "
    "WHERE o.oprname = ANY ($3::pg_catalog.text[])";

// A text array literal of the server.
std::string arrayLiteral(const std::vector<std::string> &items) {
  std::string out = "{";
  for (const std::string &item : items) {
    if (out.size() > 1) {
      out += ',';
    }
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

bool isTrue(const std::optional<std::string> &cell) { return cell && *cell == "t"; }

// Why the function schema.name, as the server resolved it, is refused.
std::optional<std::string> functionRefusal(const std::vector<std::optional<std::string>> &row) {
  const std::string &name = *row[2];
  const std::string &schema = row[3].value_or("");
  const char volatility = row[4] && !row[4]->empty() ? (*row[4])[0] : 'v';
  const bool builtin = isTrue(row[5]);
  const bool extension = isTrue(row[6]);
  if (auto r = pgTwinNameRefusal(name)) {
    return r;
  }
  if (builtin) {
    if (volatility == 'v' && !among(name, kVolatileReads)) {
      return fmt::format("{}{}.{}: a volatile function may change the database or the server",
                         kRefuses, schema, name);
    }
    return std::nullopt;
  }
  if (extension) {
    if (volatility != 'i') {
      return fmt::format("{}{}.{}: a function of an extension that is not immutable may run "
                         "statements or change the database",
                         kRefuses, schema, name);
    }
    return std::nullopt;
  }
  if (volatility == 'v') {
    return fmt::format("{}{}.{}: a volatile function may change the database", kRefuses, schema,
                       name);
  }
  return std::nullopt;
}

// Looks up calls and operators; with strict, a call that resolves to no
// function and is no key word is refused too (the names of a plan, where
// alias column lists no longer appear).
std::optional<std::string> namesRefusal(PgSession &session, const ContextPtr &ctx,
                                        const std::vector<PgTwinCall> &calls,
                                        const std::vector<std::string> &operators, bool strict) {
  if (calls.empty() && operators.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> schemas, names;
  for (const PgTwinCall &c : calls) {
    schemas.push_back(c.schema);
    names.push_back(c.name);
  }
  const PgParams params{arrayLiteral(schemas), arrayLiteral(names), arrayLiteral(operators)};
  auto rows = session.Query(ctx, kResolveQuery, params);
  if (!rows) {
    return rows.error().message();
  }
  std::vector<bool> resolved(calls.size(), false), keyword(calls.size(), false);
  for (const auto &row : rows->rows) {
    if (row.size() != 8 || !row[0] || !row[1]) {
      return fmt::format("{}the statement: its functions could not be read", kRefuses);
    }
    std::size_t i = 0;
    std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), i);
    if (*row[0] == "f" && (i == 0 || i > calls.size())) {
      continue;
    }
    if (!row[2]) {
      keyword[i - 1] = keyword[i - 1] || isTrue(row[7]);
      continue;
    }
    if (*row[0] == "f") {
      resolved[i - 1] = true;
    }
    if (auto r = functionRefusal(row)) {
      return r;
    }
  }
  if (strict) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!resolved[i] && !keyword[i]) {
        const PgTwinCall &c = calls[i];
        return fmt::format("{}{}{}{}: the server resolves it to no function", kRefuses, c.schema,
                           c.schema.empty() ? "" : ".", c.name);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> relationRefusal(const std::string &schema, const std::string &name) {
  if (schema == "pg_catalog") {
    if (among(name, kCatalogRelations)) {
      return std::nullopt;
    }
    return fmt::format("{}{}.{}: a catalogue relation outside the short list that holds no "
                       "credentials",
                       kRefuses, schema, name);
  }
  if (schema == "information_schema") {
    return std::nullopt;
  }
  if (schema.empty() || schema.starts_with("pg_")) {
    // pg_toast, the temporary schemas of other sessions.
    return fmt::format("{}{}.{}: it is not the source's own data", kRefuses, schema, name);
  }
  return std::nullopt;
}

struct PlanFacts {
  std::optional<std::string> refusal;
  bool write = false; // the statement as a whole changes data
  std::vector<PgTwinCall> functions;
  std::vector<std::string> operators;
};

void addNames(PlanFacts &facts, std::string_view text) {
  PgTwinNames names = pgTwinNames(text);
  for (PgTwinCall &c : names.functions) {
    facts.functions.push_back(std::move(c));
  }
  for (std::string &o : names.operators) {
    facts.operators.push_back(std::move(o));
  }
}

void walk(const JsonNode &node, bool top, PlanFacts &facts) {
  if (facts.refusal || node.kind != JsonNode::Kind::Object) {
    return;
  }
  const JsonNode *type = node.find("Node Type");
  if (type == nullptr || type->kind != JsonNode::Kind::String) {
    facts.refusal = fmt::format("{}the statement: its plan could not be read", kRefuses);
    return;
  }
  if (type->text == "ModifyTable") {
    const JsonNode *op = node.find("Operation");
    if (top) {
      facts.write = true;
      return;
    }
    facts.refusal = fmt::format("{}{}: only reads run here", kRefuses,
                                op != nullptr ? AsciiUpper(op->text) : "a change of data");
    return;
  }
  if (!among(type->text, kReadingNodes)) {
    facts.refusal = fmt::format("{}{}: only plain reads run here", kRefuses, type->text);
    return;
  }
  const JsonNode *schema = node.find("Schema");
  const std::string schemaName = schema != nullptr ? schema->text : std::string();
  if (const JsonNode *rel = node.find("Relation Name")) {
    if ((facts.refusal = relationRefusal(schemaName, rel->text))) {
      return;
    }
  }
  if (const JsonNode *fn = node.find("Function Name")) {
    facts.functions.push_back(PgTwinCall{.schema = schemaName, .name = fn->text});
  }
  for (const auto &[key, value] : node.members) {
    if (key == "Plans") {
      for (const JsonNode &child : value.items) {
        walk(child, false, facts);
      }
    } else if (among(key, kRawMembers)) {
      continue;
    } else if (value.kind == JsonNode::Kind::String) {
      addNames(facts, value.text);
    } else if (value.kind == JsonNode::Kind::Array) {
      for (const JsonNode &item : value.items) {
        if (item.kind == JsonNode::Kind::String) {
          addNames(facts, item.text);
        }
      }
    }
  }
}

} // namespace

std::optional<std::string> pgTwinPlanRefusal(PgSession &session, const ContextPtr &ctx,
                                             std::string_view sql, const PgParams *params) {
  PgTwinNames named = pgTwinNames(sql);
  if (named.leading == "show") {
    return std::nullopt; // a setting of the session; nothing to plan
  }
  // Before the server plans anything: planning already calls immutable
  // functions on constants, and stable ones to estimate.
  named.functions.insert(named.functions.end(), named.attributes.begin(), named.attributes.end());
  if (auto r = namesRefusal(session, ctx, named.functions, named.operators, false)) {
    return r;
  }
  static const PgParams kNoParams;
  auto plan = session.Query(ctx, "EXPLAIN (VERBOSE, FORMAT JSON) " + std::string(sql),
                            params != nullptr ? *params : kNoParams);
  if (!plan) {
    return plan.error().message();
  }
  if (plan->rows.size() != 1 || plan->rows[0].size() != 1 || !plan->rows[0][0]) {
    return fmt::format("{}the statement: its plan could not be read", kRefuses);
  }
  auto doc = ParseJson(*plan->rows[0][0]);
  if (!doc || doc->kind != JsonNode::Kind::Array || doc->items.size() != 1 ||
      doc->items[0].find("Plan") == nullptr) {
    return fmt::format("{}the statement: its plan could not be read", kRefuses);
  }
  PlanFacts facts;
  walk(*doc->items[0].find("Plan"), true, facts);
  if (facts.refusal) {
    return facts.refusal;
  }
  if (facts.write) {
    return std::nullopt; // the read-only transaction refuses it before it starts
  }
  return namesRefusal(session, ctx, facts.functions, facts.operators, true);
}

} // namespace vex
