/*
 * Tests the PostgreSQL catalogue walk, pgGetDatabaseInfo, against a live server whose settings
 * come from the environment. Each test's fixture first builds a fixed set of objects in a schema
 * of its own. The walk reads through LibpqQuerier, which is wrapped in ProbeQuerier. The probe
 * records each statement and can fail it, rewrite its rows, or run a hook after each call.
 * Statements are picked by a fragment of their SQL text plus their first parameter. The tests
 * check a golden encoding of one table, how single failed statements and unreadable rows thin the
 * tree, and that a cancelled context fails the whole call.
 */
#include "backend/service/postgres/pg_catalog.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/platform/cbor.h"
#include "support/test_env.h"

namespace vex {
namespace {

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Connection settings read from the environment. All are kept as strings because libpq takes every
// connection value as text, the port included.
struct PgTarget {
  std::string host, port, user, password, db;
};

// PQconnectdbParams returns a connection object even when connecting fails, so callers must check
// PQstatus. Passing 0 for expand_dbname takes dbname literally rather than as a connection string.
// The returned owner calls PQfinish.
PgConn Connect(const PgTarget &t) {
  // Both arrays end in nullptr, which is how libpq finds their length. Keys and values must stay
  // in the same order, pair by pair.
  const char *keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const char *values[] = {t.host.c_str(), t.port.c_str(), t.user.c_str(), t.password.c_str(),
                          t.db.c_str(),   "10",           nullptr};
  return PgConn(PQconnectdbParams(keys, values, 0), PQfinish);
}

// libpq messages end in a newline, so this strips trailing newlines and blanks before the text is
// compared. For example, "ERROR:  boom\n" becomes "ERROR:  boom". A null message gives an empty
// string.
std::string Trimmed(const char *msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// The catalogue's view of a session, over plain libpq: extended protocol,
// text parameters with server-inferred types, text results.
class LibpqQuerier : public PgCatalogQuerier {
public:
  // The connection is borrowed, not owned. The fixture's session_ owns it and must outlive this
  // querier.
  explicit LibpqQuerier(PGconn *conn) : conn_(conn) {}

  Result<PgTextRows> Query(const ContextPtr &ctx, const std::string &sql,
                           const std::vector<std::string> &params) override {
    // An ended context returns its own error before anything is sent. This lets the cancellation
    // test see kContextCanceled on the statement after the cancel.
    if (auto err = ctx->Err()) {
      return *err;
    }
    // The pointers refer into the caller's strings, which stay alive for the whole call.
    std::vector<const char *> values;
    for (const auto &p : params) {
      values.push_back(p.c_str());
    }
    // Null types, lengths and formats send every parameter as text and let the server infer its
    // type. The final 0 asks for text results.
    PgResult res(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0),
                 PQclear);
    // Only a row-returning result counts as success, so a command that returns no rows is reported
    // as an error. A null result carries no message of its own, so the message is taken from the
    // connection instead.
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
      return Error(Trimmed(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn_)));
    }
    PgTextRows rows;
    const int n = PQntuples(res.get());
    const int cols = PQnfields(res.get());
    for (int r = 0; r < n; ++r) {
      PgTextRow row;
      for (int c = 0; c < cols; ++c) {
        // PQgetvalue gives an empty string for NULL, so PQgetisnull is needed to tell NULL apart
        // from "".
        if (PQgetisnull(res.get(), r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          // The length comes from PQgetlength, so the value is copied by its exact byte count.
          row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                       static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

private:
  PGconn *conn_;
};

// Sits between the catalogue and the server: records every call, and fails
// or rewrites the answers of the statements a test picks.
class ProbeQuerier : public PgCatalogQuerier {
public:
  // One recorded statement. marked holds whether the caller's context carried the
  // introspection_query mark.
  struct Call {
    std::string sql;
    std::vector<std::string> params;
    bool marked = false;
  };
  using Match = std::function<bool(const std::string &sql, const std::vector<std::string> &)>;
  using Rewrite = std::function<void(PgTextRows &)>;

  // The wrapped querier is held by reference and must outlive the probe.
  explicit ProbeQuerier(PgCatalogQuerier &inner) : inner_(inner) {}

  // Only one failure matcher is kept, and a later call replaces it. Rewrites accumulate instead,
  // and every matching one runs in the order it was registered.
  void FailWhen(Match m) { fail_ = std::move(m); }
  void RewriteWhen(Match m, Rewrite r) { rewrites_.emplace_back(std::move(m), std::move(r)); }
  // The hook runs after every call, whether it was injected, failed or passed, and before the
  // result goes back to the catalogue.
  void AfterEachCall(std::function<void()> fn) { after_ = std::move(fn); }
  const std::vector<Call> &calls() const { return calls_; }

  Result<PgTextRows> Query(const ContextPtr &ctx, const std::string &sql,
                           const std::vector<std::string> &params) override {
    // The call is recorded before any injected failure, so failed statements are counted too.
    calls_.push_back({sql, params, ctx->HasMark("introspection_query")});
    auto done = [&](Result<PgTextRows> r) {
      if (after_) {
        after_();
      }
      return r;
    };
    // An injected failure never reaches the server.
    if (fail_ && fail_(sql, params)) {
      return done(Error("injected failure"));
    }
    auto rows = inner_.Query(ctx, sql, params);
    // Rewrites touch only successful results, editing the rows in place before the catalogue
    // parses them.
    if (rows.ok()) {
      for (auto &[match, rewrite] : rewrites_) {
        if (match(sql, params)) {
          rewrite(*rows);
        }
      }
    }
    return done(std::move(rows));
  }

private:
  PgCatalogQuerier &inner_;
  Match fail_;
  std::vector<std::pair<Match, Rewrite>> rewrites_;
  std::function<void()> after_;
  std::vector<Call> calls_;
};

// Picks one catalogue statement by a fragment of its text and, when given,
// its parameter.
ProbeQuerier::Match Statement(std::string fragment, std::string param = "") {
  // The fragment and parameter are captured by value. An empty param matches any parameters;
  // otherwise the first parameter must equal it. For example, Statement(kColumnsStmt, oid) matches
  // only the column query for that table.
  return [fragment, param](const std::string &sql, const std::vector<std::string> &params) {
    return sql.find(fragment) != std::string::npos &&
           (param.empty() || (!params.empty() && params[0] == param));
  };
}

// Each fragment must appear in exactly one catalogue statement's text. If that SQL changes, the
// matchers stop matching without any error, and the failure and rewrite tests stop testing
// anything.
constexpr char kSchemasStmt[] = "information_schema.schemata";
constexpr char kTablesStmt[] = "c.relkind IN ('r','p','v','m','f')";
constexpr char kColumnsStmt[] = "NOT a.attisdropped";
constexpr char kIndexesStmt[] = "NOT idx.indisprimary";
constexpr char kTriggersStmt[] = "FROM pg_trigger t";
constexpr char kFunctionsStmt[] = "pg_get_function_result(p.oid)";
constexpr char kCompositeStmt[] = "t.typtype = 'c'";
constexpr char kRoutineNamesStmt[] = "SELECT DISTINCT proname";

// Wraps the name in double quotes and doubles any double quote inside it, so a"b becomes "a""b".
// Blanks and single quotes are left as they are, since they are legal inside a quoted identifier.
std::string QuoteIdent(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

// Every kind of object the browser shows, and some it must not: sequences,
// indexes, aggregates, row types, enums, internal foreign-key triggers and a
// dropped column.
constexpr char kObjects[] = R"sql(
CREATE TYPE mood AS ENUM ('calm', 'busy');
CREATE TYPE money_pair AS (amount numeric(10,2), currency char(3), feeling mood);
CREATE TABLE regions (name text PRIMARY KEY);
CREATE TABLE products (sku text PRIMARY KEY, title text, "Odd, ""col""" text);
CREATE INDEX ix_products_odd ON products (title, "Odd, ""col""");
CREATE TABLE customers (
  id integer PRIMARY KEY,
  region text NOT NULL,
  code integer NOT NULL,
  name varchar(80),
  UNIQUE (region, code)
);
CREATE TABLE order_items (
  region text NOT NULL,
  code integer NOT NULL,
  line smallint NOT NULL,
  customer_id integer,
  sku text,
  qty integer NOT NULL DEFAULT 1,
  price numeric(10,2),
  id bigint GENERATED BY DEFAULT AS IDENTITY,
  gone integer,
  note character varying(255),
  created_at timestamp with time zone DEFAULT now(),
  PRIMARY KEY (region, code, line),
  CONSTRAINT a_customer FOREIGN KEY (customer_id) REFERENCES customers (id) ON DELETE SET NULL,
  CONSTRAINT b_customer_code FOREIGN KEY (code, region) REFERENCES customers (code, region)
    ON DELETE CASCADE ON UPDATE RESTRICT,
  CONSTRAINT c_product FOREIGN KEY (sku) REFERENCES products (sku)
    ON DELETE SET DEFAULT ON UPDATE CASCADE,
  CONSTRAINT d_region FOREIGN KEY (region) REFERENCES regions (name)
);
ALTER TABLE order_items DROP COLUMN gone;
CREATE UNIQUE INDEX ix_unique_rev ON order_items (qty, code);
CREATE INDEX ix_multi ON order_items (sku, price);
CREATE INDEX ix_expr ON order_items (lower(note));
CREATE INDEX ix_mixed ON order_items (customer_id, lower(note));
CREATE INDEX ix_hash ON order_items USING hash (note);
CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
CREATE TRIGGER trg_a_before BEFORE INSERT OR UPDATE ON order_items
  FOR EACH ROW EXECUTE FUNCTION touch();
CREATE TRIGGER trg_b_after AFTER DELETE OR INSERT OR UPDATE ON order_items
  FOR EACH STATEMENT EXECUTE FUNCTION touch();
CREATE TRIGGER trg_c_truncate AFTER TRUNCATE ON order_items
  FOR EACH STATEMENT EXECUTE FUNCTION touch();
ALTER TABLE order_items DISABLE TRIGGER trg_c_truncate;
CREATE VIEW v_items AS SELECT region, code, line, qty FROM order_items;
CREATE TRIGGER trg_view INSTEAD OF INSERT ON v_items FOR EACH ROW EXECUTE FUNCTION touch();
CREATE MATERIALIZED VIEW mv_totals AS SELECT region, sum(qty) AS total FROM order_items GROUP BY region;
CREATE TABLE events (at date NOT NULL, payload jsonb) PARTITION BY RANGE (at);
CREATE TABLE events_2024 PARTITION OF events FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
CREATE FUNCTION add_one(a integer, b text DEFAULT 'x') RETURNS integer LANGUAGE sql AS $$SELECT a + 1$$;
CREATE FUNCTION add_one(a bigint) RETURNS bigint LANGUAGE sql AS $$SELECT a + 1$$;
CREATE FUNCTION items_of(r text) RETURNS TABLE(line smallint, qty integer) LANGUAGE sql
  AS $$SELECT line, qty FROM order_items WHERE region = r$$;
CREATE FUNCTION "MixedCase"() RETURNS text LANGUAGE sql AS $$SELECT 'x'$$;
CREATE PROCEDURE p(a integer) LANGUAGE sql AS $$SELECT a$$;
CREATE AGGREGATE my_total(integer) (SFUNC = int4pl, STYPE = integer);
)sql";

// The value is encoded as CBOR, the form the host receives, then decoded into ordered_json. Key
// order therefore follows the encoder's, and dump() comparisons catch both reordered fields and
// optional fields that are present or absent.
template <class T> nlohmann::ordered_json AsJson(const T &v) {
  CborWriter w;
  EncodeCbor(w, v);
  std::string bytes = w.take();
  return nlohmann::ordered_json::from_cbor(bytes.begin(), bytes.end());
}

void ReplaceAll(std::string &s, const std::string &from, const std::string &to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not rescanned.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A linear search by exact name that returns null when the schema is absent.
const SchemaInfo *FindSchema(const DatabaseInfo &db, const std::string &name) {
  for (const auto &s : db.schemas) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

// A null schema is accepted, so FindTable(FindSchema(...), ...) chains need no separate check.
const TableInfo *FindTable(const SchemaInfo *s, const std::string &name) {
  if (s == nullptr) {
    return nullptr;
  }
  for (const auto &t : s->tables) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

// A table's columns list mixes plain columns with index entries. With indexes true this returns
// the index names; with false it returns the column names.
std::vector<std::string> Names(const std::vector<ColumnInfo> &cols, bool indexes) {
  std::vector<std::string> out;
  for (const auto &c : cols) {
    if ((c.columnType == kColumnRoleIndex) == indexes) {
      out.push_back(c.name);
    }
  }
  return out;
}

template <class T> std::vector<std::string> Names(const std::vector<T> &items) {
  std::vector<std::string> out;
  for (const auto &i : items) {
    out.push_back(i.name);
  }
  return out;
}

bool Contains(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Each test builds its objects in a schema of its own, whose name needs
// quoting (a blank and a quote), and drops it afterwards; a second schema
// stays empty.
class PgCatalogTest : public ::testing::Test {
protected:
  // Two connections are opened. admin_ creates and drops the test objects, and the catalogue reads
  // only through session_.
  void SetUp() override {
    VEX_REQUIRE_ENV(host, "VEX_PG_HOST");
    VEX_REQUIRE_ENV(port, "VEX_PG_PORT");
    VEX_REQUIRE_ENV(user, "VEX_PG_USER");
    VEX_REQUIRE_ENV(password, "VEX_PG_PASSWORD");
    VEX_REQUIRE_ENV(db, "VEX_PG_DB");
    PgTarget t{host, port, user, password, db};
    admin_ = Connect(t);
    // ASSERT in SetUp returns from it early, leaving ready_ false, which each test checks first.
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    // The cascade of the final drop is not worth a page of notices.
    PQsetNoticeProcessor(
        admin_.get(), [](void *, const char *) {}, nullptr);
    session_ = Connect(t);
    ASSERT_EQ(PQstatus(session_.get()), CONNECTION_OK) << PQerrorMessage(session_.get());

    std::random_device rd;
    // The process id plus a random number keep concurrent runs from sharing a schema.
    std::string tag = std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
    // The blank and the single quote make any unquoted identifier or SQL text built from this name
    // fail. The first test also checks the name never appears in statement text.
    schema_ = "vex cat'" + tag;
    empty_ = "vex empty'" + tag;
    // The whole script is sent as one PQexec, which stops at the first failing statement.
    // search_path is set so that the unqualified objects land in schema_.
    Exec("CREATE SCHEMA " + QuoteIdent(schema_) + "; CREATE SCHEMA " + QuoteIdent(empty_) +
         "; SET search_path TO " + QuoteIdent(schema_) + ";" + kObjects + "RESET search_path;");
    // Exec's ASSERT returns only from Exec, so this check is what stops SetUp.
    if (HasFatalFailure()) {
      return;
    }
    ready_ = true;
    // The table's oid is fetched as text, the form the catalogue passes as a parameter. The
    // qualified name has to be quoted for ::regclass to resolve it.
    orderItemsOid_ = Scalar("SELECT $1::regclass::oid", QuoteIdent(schema_) + ".order_items");
    // The schema name is compared as a parameter value, so no quoting is needed here.
    schemaOid_ = Scalar("SELECT oid FROM pg_namespace WHERE nspname = $1", schema_);
    querier_ = std::make_unique<LibpqQuerier>(session_.get());
  }

  void TearDown() override {
    // Both schemas are dropped with CASCADE even after a partial setup, and IF EXISTS covers a
    // schema that was never created. An empty schema_ means setup stopped before naming them.
    if (admin_ && !schema_.empty()) {
      PgResult r(PQexec(admin_.get(),
                        ("DROP SCHEMA IF EXISTS " + QuoteIdent(schema_) +
                         " CASCADE; DROP SCHEMA IF EXISTS " + QuoteIdent(empty_) + " CASCADE")
                            .c_str()),
                 PQclear);
      EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(admin_.get());
    }
  }

  void Exec(const std::string &sql) {
    PgResult r(PQexec(admin_.get(), sql.c_str()), PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(admin_.get());
  }

  // Runs a statement with one text parameter and returns the first cell. It returns "" unless
  // exactly one row comes back.
  std::string Scalar(const std::string &sql, const std::string &param) {
    const char *values[] = {param.c_str()};
    PgResult r(PQexecParams(admin_.get(), sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0),
               PQclear);
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(admin_.get());
    return PQntuples(r.get()) == 1 ? PQgetvalue(r.get(), 0, 0) : "";
  }

  // The background context is never cancelled, so only injected failures can end these walks.
  Result<DatabaseInfo> Walk(PgCatalogQuerier &q) {
    return pgGetDatabaseInfo(q, Context::Background());
  }

  PgConn admin_{nullptr, PQfinish};
  PgConn session_{nullptr, PQfinish};
  std::unique_ptr<LibpqQuerier> querier_;
  std::string schema_, empty_, orderItemsOid_, schemaOid_;
  bool ready_ = false;
};

// The table with every kind of column entry, written as the host receives it.
constexpr char kOrderItemsGolden[] = R"json({
  "name": "order_items",
  "columns": [
    {"name": "region", "type": "text", "columnType": "PRIMARY_KEY", "nullable": false,
     "nodeType": "column", "attnum": 1, "tableOid": "@T", "hasDefault": false,
     "isIdentity": false, "isPrimary": true, "isForeign": true, "foreignKeys": [
       {"name": "b_customer_code", "schema": "@S", "table": "customers",
        "columns": ["code", "region"], "deleteAction": "CASCADE", "updateAction": "RESTRICT"},
       {"name": "d_region", "schema": "@S", "table": "regions", "columns": ["name"],
        "deleteAction": "NO ACTION", "updateAction": "NO ACTION"}]},
    {"name": "code", "type": "integer", "columnType": "PRIMARY_KEY", "nullable": false,
     "nodeType": "column", "attnum": 2, "tableOid": "@T", "hasDefault": false,
     "isIdentity": false, "isPrimary": true, "isForeign": true, "foreignKeys": [
       {"name": "b_customer_code", "schema": "@S", "table": "customers",
        "columns": ["code", "region"], "deleteAction": "CASCADE", "updateAction": "RESTRICT"}]},
    {"name": "line", "type": "smallint", "columnType": "PRIMARY_KEY", "nullable": false,
     "nodeType": "column", "attnum": 3, "tableOid": "@T", "hasDefault": false,
     "isIdentity": false, "isPrimary": true, "isForeign": false, "foreignKeys": []},
    {"name": "customer_id", "type": "integer", "columnType": "FOREIGN_KEY", "nullable": true,
     "nodeType": "column", "attnum": 4, "tableOid": "@T", "hasDefault": false,
     "isIdentity": false, "isPrimary": false, "isForeign": true, "foreignKeys": [
       {"name": "a_customer", "schema": "@S", "table": "customers", "columns": ["id"],
        "deleteAction": "SET NULL", "updateAction": "NO ACTION"}]},
    {"name": "sku", "type": "text", "columnType": "FOREIGN_KEY", "nullable": true,
     "nodeType": "column", "attnum": 5, "tableOid": "@T", "hasDefault": false,
     "isIdentity": false, "isPrimary": false, "isForeign": true, "foreignKeys": [
       {"name": "c_product", "schema": "@S", "table": "products", "columns": ["sku"],
        "deleteAction": "SET DEFAULT", "updateAction": "CASCADE"}]},
    {"name": "qty", "type": "integer", "columnType": "COLUMN", "nullable": false,
     "nodeType": "column", "attnum": 6, "tableOid": "@T", "hasDefault": true,
     "isIdentity": false, "isPrimary": false, "isForeign": false, "foreignKeys": []},
    {"name": "price", "type": "numeric(10,2)", "columnType": "COLUMN", "nullable": true,
     "nodeType": "column", "attnum": 7, "tableOid": "@T", "hasDefault": false,
     "isIdentity": false, "isPrimary": false, "isForeign": false, "foreignKeys": []},
    {"name": "id", "type": "bigint", "columnType": "COLUMN", "nullable": false,
     "nodeType": "column", "attnum": 8, "tableOid": "@T", "hasDefault": false,
     "isIdentity": true, "isPrimary": false, "isForeign": false, "foreignKeys": []},
    {"name": "note", "type": "character varying(255)", "columnType": "COLUMN", "nullable": true,
     "nodeType": "column", "attnum": 10, "tableOid": "@T", "hasDefault": false,
     "isIdentity": false, "isPrimary": false, "isForeign": false, "foreignKeys": []},
    {"name": "created_at", "type": "timestamp with time zone", "columnType": "COLUMN",
     "nullable": true, "nodeType": "column", "attnum": 11, "tableOid": "@T", "hasDefault": true,
     "isIdentity": false, "isPrimary": false, "isForeign": false, "foreignKeys": []},
    {"name": "ix_expr", "type": "btree", "columnType": "INDEX", "nullable": false,
     "nodeType": "column", "tableOid": "@T", "isUnique": false},
    {"name": "ix_hash", "type": "hash", "columnType": "INDEX", "nullable": false,
     "columns": ["note"], "nodeType": "column", "tableOid": "@T", "isUnique": false},
    {"name": "ix_mixed", "type": "btree", "columnType": "INDEX", "nullable": false,
     "columns": ["customer_id"], "nodeType": "column", "tableOid": "@T", "isUnique": false},
    {"name": "ix_multi", "type": "btree", "columnType": "INDEX", "nullable": false,
     "columns": ["sku", "price"], "nodeType": "column", "tableOid": "@T", "isUnique": false},
    {"name": "ix_unique_rev", "type": "btree", "columnType": "INDEX", "nullable": false,
     "columns": ["qty", "code"], "nodeType": "column", "tableOid": "@T", "isUnique": true}
  ],
  "nodeType": "table",
  "schemaOid": "@N",
  "tableOid": "@T",
  "type": "r",
  "triggers": [
    {"name": "trg_a_before", "events": ["INSERT", "UPDATE"], "timing": "BEFORE",
     "orientation": "ROW", "functionName": "touch", "isEnabled": true, "nodeType": "trigger"},
    {"name": "trg_b_after", "events": ["INSERT", "UPDATE", "DELETE"], "timing": "AFTER",
     "orientation": "STATEMENT", "functionName": "touch", "isEnabled": true,
     "nodeType": "trigger"},
    {"name": "trg_c_truncate", "events": ["TRUNCATE"], "timing": "AFTER",
     "orientation": "STATEMENT", "functionName": "touch", "isEnabled": false,
     "nodeType": "trigger"}
  ]
})json";

TEST_F(PgCatalogTest, DescribesEveryKindOfObject) {
  ASSERT_TRUE(ready_);
  ProbeQuerier probe(*querier_);
  auto db = Walk(probe);
  ASSERT_TRUE(db.ok()) << db.error().message();

  EXPECT_EQ(db->name, "postgres");
  EXPECT_EQ(db->nodeType, "database");
  // Relations hang only under schemas, never at database level.
  EXPECT_TRUE(db->tables.empty());
  auto schemaNames = Names(db->schemas);
  // Schemas come sorted by name, and system schemas are left out.
  EXPECT_TRUE(std::is_sorted(schemaNames.begin(), schemaNames.end()));
  EXPECT_FALSE(Contains(schemaNames, "pg_catalog"));
  EXPECT_FALSE(Contains(schemaNames, "information_schema"));

  const SchemaInfo *empty = FindSchema(*db, empty_);
  ASSERT_NE(empty, nullptr);
  // The empty schema is still listed, with an empty tables array. Its encoding carries no
  // functions or compositeTypes keys at all.
  EXPECT_EQ(AsJson(*empty).dump(),
            nlohmann::ordered_json(
                {{"name", empty_}, {"tables", nlohmann::json::array()}, {"nodeType", "schema"}})
                .dump());

  const SchemaInfo *s = FindSchema(*db, schema_);
  ASSERT_NE(s, nullptr);

  // Relations of every kind, by name; no sequence, index or free-standing
  // row type among them.
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto &t : s->tables) {
    // A relation without a type shows as "?", so a missing type fails the comparison below.
    kinds.emplace_back(t.name, t.type.value_or("?"));
  }
  // Sorted by name. The partition shows as its own plain relation. The identity column's sequence,
  // the indexes and the money_pair row type are absent.
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{{"customers", "r"},
                                                                     {"events", "p"},
                                                                     {"events_2024", "r"},
                                                                     {"mv_totals", "m"},
                                                                     {"order_items", "r"},
                                                                     {"products", "r"},
                                                                     {"regions", "r"},
                                                                     {"v_items", "v"}}));

  std::string golden = kOrderItemsGolden;
  // The placeholders stand for values known only at run time: @T is the table oid, @N the schema
  // oid and @S the schema name.
  ReplaceAll(golden, "@T", orderItemsOid_);
  ReplaceAll(golden, "@N", schemaOid_);
  ReplaceAll(golden, "@S", schema_);
  const TableInfo *items = FindTable(s, "order_items");
  ASSERT_NE(items, nullptr);
  // Both sides are dumped indented so a mismatch prints a readable diff. The golden text expects
  // no dropped column, a gap in attnum where it was, and index entries after the columns, sorted
  // by name. ix_expr has no columns key, and ix_mixed lists only its plain column.
  EXPECT_EQ(AsJson(*items).dump(2), nlohmann::ordered_json::parse(golden).dump(2));

  // The internal triggers that enforce the foreign keys stay hidden.
  const TableInfo *customers = FindTable(s, "customers");
  ASSERT_NE(customers, nullptr);
  // customers is referenced by foreign keys, yet it shows no triggers.
  EXPECT_TRUE(customers->triggers.empty());
  // The UNIQUE constraint appears as an index entry under its server-generated name, while the
  // primary key's index is not listed.
  EXPECT_EQ(Names(customers->columns, true), std::vector<std::string>{"customers_region_code_key"});
  EXPECT_EQ(customers->columns.back().isUnique, std::optional<bool>(true));
  EXPECT_EQ(customers->columns.back().columns, (std::vector<std::string>{"region", "code"}));

  // Column names that need quoting come through the array text whole.
  const TableInfo *products = FindTable(s, "products");
  ASSERT_NE(products, nullptr);
  ASSERT_EQ(Names(products->columns, true), std::vector<std::string>{"ix_products_odd"});
  // A column name containing a comma and quotes must survive parsing of the server's array text
  // whole.
  EXPECT_EQ(products->columns.back().columns, (std::vector<std::string>{"title", "Odd, \"col\""}));

  const TableInfo *view = FindTable(s, "v_items");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Names(view->columns, false),
            (std::vector<std::string>{"region", "code", "line", "qty"}));
  // The view keeps its INSTEAD OF trigger.
  ASSERT_EQ(view->triggers.size(), 1u);
  EXPECT_EQ(view->triggers[0].timing, "INSTEAD OF");
  EXPECT_EQ(view->triggers[0].events, std::vector<std::string>{"INSERT"});
  EXPECT_EQ(view->triggers[0].orientation, "ROW");

  // Overloads appear once each, in no fixed order between themselves.
  using Fn = std::tuple<std::string, std::vector<std::string>, std::string, std::string>;
  // A multiset is used because the two add_one overloads share a name and their order is not
  // fixed.
  std::multiset<Fn> fns;
  for (const auto &f : s->functions) {
    fns.emplace(f.name, f.argTypes, f.returnType, f.schema);
  }
  EXPECT_EQ(fns, (std::multiset<Fn>{
                     {"MixedCase", {}, "text", schema_},
                     {"add_one", {"a integer", "b text DEFAULT 'x'::text"}, "integer", schema_},
                     {"add_one", {"a bigint"}, "bigint", schema_},
                     {"items_of", {"r text"}, "TABLE(line smallint, qty integer)", schema_},
                     // Servers since 14 spell out the mode of a procedure's arguments.
                     {"p", {"IN a integer"}, "", schema_},
                     {"touch", {}, "trigger", schema_},
                 }));
  auto fnNames = Names(s->functions);
  EXPECT_TRUE(std::is_sorted(fnNames.begin(), fnNames.end()));
  // The procedure's returnType reads as empty in the tuple above, and its encoding must omit the
  // key entirely.
  for (const auto &f : s->functions) {
    if (f.name == "p") {
      EXPECT_FALSE(AsJson(f).contains("returnType"));
    }
  }

  // Only the stand-alone composite type; user types are named as the
  // session's search path sees them.
  ASSERT_EQ(s->compositeTypes.size(), 1u);
  // The session's search_path lacks the test schema, so the enum field's type comes qualified and
  // quoted. The server also spells char(3) as character(3).
  EXPECT_EQ(AsJson(s->compositeTypes[0]).dump(),
            nlohmann::ordered_json(
                {{"name", "money_pair"},
                 {"schema", schema_},
                 {"fields",
                  {{{"name", "amount"}, {"type", "numeric(10,2)"}, {"nodeType", "field"}},
                   {{"name", "currency"}, {"type", "character(3)"}, {"nodeType", "field"}},
                   {{"name", "feeling"},
                    {"type", QuoteIdent(schema_) + ".mood"},
                    {"nodeType", "field"}}}},
                 {"nodeType", "compositeType"}})
                .dump());

  // Routine names of the whole database, system schemas included; no
  // aggregates, nothing that would need quoting.
  const auto &names = db->builtinFunctions;
  // The list must be sorted, and on a sorted list adjacent_find returning end() proves there are
  // no duplicates.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char *want : {"add_one", "items_of", "p", "touch", "now", "lower", "row_number"}) {
    EXPECT_TRUE(Contains(names, want)) << want;
  }
  for (const char *unwanted : {"MixedCase", "my_total", "sum", "count"}) {
    EXPECT_FALSE(Contains(names, unwanted)) << unwanted;
  }

  // Every statement is marked and passes its values as parameters; the cost
  // is two statements for the database and three per schema and per table.
  std::size_t tables = 0;
  // Tables are counted over every schema the walk returned, including any other schemas in the
  // database.
  for (const auto &sc : db->schemas) {
    tables += sc.tables.size();
  }
  // This matches the eight statement fragments: two database-wide, three keyed by schema name and
  // three by table oid. With only the two test schemas, holding 8 and 0 tables, this would give 2
  // + 6 + 24 = 32.
  EXPECT_EQ(probe.calls().size(), 2 + 3 * db->schemas.size() + 3 * tables);
  std::size_t bySchema = 0;
  for (const auto &c : probe.calls()) {
    EXPECT_TRUE(c.marked) << c.sql;
    EXPECT_EQ(c.sql.find("vex cat"), std::string::npos);
    // Exactly three statements should carry this schema's name as their first parameter: its
    // tables, functions and composite types.
    bySchema += !c.params.empty() && c.params[0] == schema_;
  }
  EXPECT_EQ(bySchema, 3u);
}

TEST_F(PgCatalogTest, FailedQueriesThinTheTree) {
  ASSERT_TRUE(ready_);
  struct Case {
    const char *name;
    ProbeQuerier::Match fail;
    std::function<void(const Result<DatabaseInfo> &)> check;
  };
  // Uses EXPECT rather than ASSERT because the lambda returns a reference, and ASSERT needs a
  // function that returns void.
  auto tree = [](const Result<DatabaseInfo> &db) -> const DatabaseInfo & {
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.value();
  };
  // A local copy of the oid for the matchers below to capture.
  const std::string oid = orderItemsOid_;
  const std::vector<Case> cases = {
      {"schema list fails the call", Statement(kSchemasStmt),
       [](const Result<DatabaseInfo> &db) {
         // Only a failed schema list fails the whole call, and the error message passes through
         // unchanged.
         ASSERT_FALSE(db.ok());
         EXPECT_EQ(db.error().message(), "injected failure");
       }},
      {"table list drops the schema", Statement(kTablesStmt, schema_),
       [&](const Result<DatabaseInfo> &db) {
         ASSERT_TRUE(db.ok());
         // A failed table list for one schema removes that schema only; the empty schema stays.
         EXPECT_EQ(FindSchema(tree(db), schema_), nullptr);
         EXPECT_NE(FindSchema(tree(db), empty_), nullptr);
       }},
      {"columns drop the table", Statement(kColumnsStmt, oid),
       [&](const Result<DatabaseInfo> &db) {
         ASSERT_TRUE(db.ok());
         const SchemaInfo *s = FindSchema(tree(db), schema_);
         // A failed column query removes only order_items; the other tables stay.
         EXPECT_EQ(FindTable(s, "order_items"), nullptr);
         EXPECT_NE(FindTable(s, "customers"), nullptr);
         EXPECT_NE(FindTable(s, "products"), nullptr);
       }},
      {"indexes leave the columns", Statement(kIndexesStmt, oid),
       [&](const Result<DatabaseInfo> &db) {
         ASSERT_TRUE(db.ok());
         const TableInfo *t = FindTable(FindSchema(tree(db), schema_), "order_items");
         ASSERT_NE(t, nullptr);
         // Ten plain columns remain, counting every surviving column once the dropped one is gone,
         // and all three triggers are kept.
         EXPECT_EQ(Names(t->columns, false).size(), 10u);
         EXPECT_TRUE(Names(t->columns, true).empty());
         EXPECT_EQ(t->triggers.size(), 3u);
       }},
      {"triggers are left out", Statement(kTriggersStmt, oid),
       [&](const Result<DatabaseInfo> &db) {
         ASSERT_TRUE(db.ok());
         const TableInfo *t = FindTable(FindSchema(tree(db), schema_), "order_items");
         ASSERT_NE(t, nullptr);
         EXPECT_TRUE(t->triggers.empty());
         // All five index entries stay when only the triggers fail.
         EXPECT_EQ(Names(t->columns, true).size(), 5u);
       }},
      {"functions are left out", Statement(kFunctionsStmt, schema_),
       [&](const Result<DatabaseInfo> &db) {
         ASSERT_TRUE(db.ok());
         const SchemaInfo *s = FindSchema(tree(db), schema_);
         ASSERT_NE(s, nullptr);
         EXPECT_TRUE(s->functions.empty());
         EXPECT_EQ(s->compositeTypes.size(), 1u);
         // The other per-schema parts stay: one composite type and all eight relations.
         EXPECT_EQ(s->tables.size(), 8u);
       }},
      {"composite types are left out", Statement(kCompositeStmt, schema_),
       [&](const Result<DatabaseInfo> &db) {
         ASSERT_TRUE(db.ok());
         const SchemaInfo *s = FindSchema(tree(db), schema_);
         ASSERT_NE(s, nullptr);
         EXPECT_TRUE(s->compositeTypes.empty());
         // All six routines stay when the composite-type statement fails.
         EXPECT_EQ(s->functions.size(), 6u);
       }},
      {"routine names are left out", Statement(kRoutineNamesStmt),
       [&](const Result<DatabaseInfo> &db) {
         ASSERT_TRUE(db.ok());
         EXPECT_TRUE(tree(db).builtinFunctions.empty());
         // After the routine-name statement fails, the encoding omits the key rather than writing
         // an empty array.
         EXPECT_FALSE(AsJson(tree(db)).contains("builtinFunctions"));
         EXPECT_NE(FindTable(FindSchema(tree(db), schema_), "order_items"), nullptr);
       }},
  };
  // Each case gets a fresh probe, so failure matchers and call records never carry over. The
  // objects are shared, since walks only read.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProbeQuerier probe(*querier_);
    probe.FailWhen(c.fail);
    c.check(Walk(probe));
  }
}

// Sets one cell of the row whose first cell is key.
ProbeQuerier::Rewrite SetCell(std::string key, std::size_t col, std::optional<std::string> v) {
  // Sets the cell in every row whose first cell equals key. row.at throws on a column index past
  // the row's end, so a wrong index fails the test instead of writing elsewhere.
  return [key, col, v](PgTextRows &rows) {
    for (auto &row : rows) {
      if (row.at(0) == key) {
        row.at(col) = v;
      }
    }
  };
}

TEST_F(PgCatalogTest, UnreadableRowsAreSkipped) {
  ASSERT_TRUE(ready_);
  ProbeQuerier probe(*querier_);
  // After cell 2 of the products row is changed, products must vanish while the rest of the schema
  // stays.
  probe.RewriteWhen(Statement(kTablesStmt, schema_), SetCell("products", 2, "not-an-oid"));
  // Only the price row is rewritten here, and only price must drop out of the column list below.
  probe.RewriteWhen(Statement(kColumnsStmt, orderItemsOid_), SetCell("price", 3, "70000"));
  // Malformed JSON in region's cell 9 keeps the column. Its foreignKeys becomes empty while
  // isForeign stays true, as checked below.
  probe.RewriteWhen(Statement(kColumnsStmt, orderItemsOid_), SetCell("region", 9, "{not json"));
  // Array text holding a NULL element makes ix_multi unreadable, so only that index is dropped.
  probe.RewriteWhen(Statement(kIndexesStmt, orderItemsOid_), SetCell("ix_multi", 3, "{sku,NULL}"));
  // Unreadable trigger text drops trg_b_after alone; the other two triggers stay.
  probe.RewriteWhen(Statement(kTriggersStmt, orderItemsOid_), SetCell("trg_b_after", 2, "yes"));
  // A NULL cell drops touch, while the other routines, such as p, stay.
  probe.RewriteWhen(Statement(kFunctionsStmt, schema_), SetCell("touch", 1, std::nullopt));
  probe.RewriteWhen(Statement(kCompositeStmt, schema_), SetCell("money_pair", 2, std::nullopt));
  auto db = Walk(probe);
  ASSERT_TRUE(db.ok()) << db.error().message();
  const SchemaInfo *s = FindSchema(*db, schema_);
  ASSERT_NE(s, nullptr);

  EXPECT_EQ(FindTable(s, "products"), nullptr);
  const TableInfo *t = FindTable(s, "order_items");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Names(t->columns, false),
            (std::vector<std::string>{"region", "code", "line", "customer_id", "sku", "qty", "id",
                                      "note", "created_at"}));
  ASSERT_FALSE(t->columns.empty());
  ASSERT_TRUE(t->columns[0].foreignKeys.has_value());
  EXPECT_TRUE(t->columns[0].foreignKeys->empty());
  EXPECT_EQ(t->columns[0].isForeign, std::optional<bool>(true));
  EXPECT_EQ(Names(t->columns, true),
            (std::vector<std::string>{"ix_expr", "ix_hash", "ix_mixed", "ix_unique_rev"}));
  EXPECT_EQ(Names(t->triggers), (std::vector<std::string>{"trg_a_before", "trg_c_truncate"}));
  EXPECT_FALSE(Contains(Names(s->functions), "touch"));
  EXPECT_TRUE(Contains(Names(s->functions), "p"));
  // Every field row of the type failed to read, so the type has no entry.
  EXPECT_TRUE(s->compositeTypes.empty());
}

// A tree thinned because the call ended must not pass for the database's.
TEST_F(PgCatalogTest, EndedCallFailsInsteadOfThinning) {
  ASSERT_TRUE(ready_);
  // A cancellable context that the hook below ends partway through the walk.
  auto ctx = Context::WithCancel(Context::Background());
  ProbeQuerier probe(*querier_);
  probe.AfterEachCall([&] {
    // The hook cancels after the third statement returns, so later statements see the ended
    // context through LibpqQuerier's check.
    if (probe.calls().size() == 3) {
      ctx->Cancel();
    }
  });
  auto db = pgGetDatabaseInfo(probe, ctx);
  // The walk must fail with kContextCanceled instead of returning the partial tree built so far.
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), kContextCanceled);
}

} // namespace
} // namespace vex
