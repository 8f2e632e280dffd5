#pragma once

// The schema tree of a PostgreSQL data source, read from the system
// catalogues: every schema but pg_catalog and information_schema, with its
// relations (tables, views, materialized views, foreign and partitioned
// tables), their columns, keys, foreign keys, indexes and triggers, the
// schema's routines and stand-alone composite types, and the names of every
// routine in the database that is a plain lower-case identifier.
//
// The catalogue code talks to the server through PgCatalogQuerier only;
// PgSessionCatalogQuerier puts it on the manager's leased connection, and
// tests can put it on anything that answers text rows.
//
// A failing sub-query thins the tree instead of failing the call: a schema
// whose table list cannot be read is left out, a table whose columns cannot
// be read is left out, a failed index query leaves the table's columns alone,
// and failed trigger, routine, composite-type or routine-name lists are left
// out. Only a failure of the schema list fails the call.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/context.h"
#include "backend/platform/result.h"
#include "backend/service/postgres/pg_session.h"
#include "backend/service/schema_tree.h"
#include "backend/service/statement_log.h"

namespace vex {

// One result row in text format, as libpq delivers it: std::nullopt is SQL
// NULL.
using PgTextRow = std::vector<std::optional<std::string>>;
using PgTextRows = std::vector<PgTextRow>;

// What the catalogue needs of a session. Query runs one statement by the
// extended protocol with the given parameters ($1, $2, ...), each sent as
// text with its type left for the server to infer, and answers every result
// row in text format, or the error of the statement (the server's or the
// client's text unchanged). It is called one statement at a time, each after
// the previous one has returned, under the given context.
class PgCatalogQuerier {
public:
  virtual ~PgCatalogQuerier() = default;
  virtual Result<PgTextRows> Query(const ContextPtr &ctx, const std::string &sql,
                                   const std::vector<std::string> &params) = 0;
};

// The schema tree. Marks ctx with kIntrospectionQueryMark for every
// statement. Fails only when the schema list cannot be read, or when ctx has
// ended by the time the tree is built (a tree thinned by a cancelled call
// must not pass for the database's).
Result<DatabaseInfo> pgGetDatabaseInfo(PgCatalogQuerier &querier, const ContextPtr &ctx);

// The catalogue on one session of the pool. Inline, so that code which never
// builds a tree from a session does not need the session layer linked in.
class PgSessionCatalogQuerier final : public PgCatalogQuerier {
public:
  explicit PgSessionCatalogQuerier(PgSession &session) : session_(session) {}
  Result<PgTextRows> Query(const ContextPtr &ctx, const std::string &sql,
                           const std::vector<std::string> &params) override {
    PgParams values(params.begin(), params.end());
    auto rows = session_.Query(ctx, sql, values);
    if (!rows.ok()) {
      return rows.error();
    }
    return std::move(rows->rows);
  }

private:
  PgSession &session_;
};

// What the manager's GetDatabaseInfo calls with the session of its lease.
// The lease should be acquired under Context::WithMark(ctx,
// kIntrospectionQueryMark): when the acquire opens the connection, the
// after-connect statements then stay out of the query log as well.
inline Result<DatabaseInfo> pgGetDatabaseInfo(PgSession &session, const ContextPtr &ctx) {
  PgSessionCatalogQuerier querier(session);
  return pgGetDatabaseInfo(querier, ctx);
}

} // namespace vex
