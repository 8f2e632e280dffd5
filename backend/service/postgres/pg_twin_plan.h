#pragma once

// The engine line of what a read-only AI twin of a PostgreSQL source may run,
// decided from what the server itself resolved, before the statement runs:
//
// - every function the text calls by name is looked up in the twin's own
//   search path (every overload, every schema it could come from) before the
//   server even plans the text, since planning may already call immutable
//   and stable functions;
// - the server then plans the text with its parameters (EXPLAIN VERBOSE, so
//   views, search_path, quoting and escapes are resolved); the plan must be a
//   plain read: known reading nodes only, no row locks, no foreign or custom
//   scans, no change of data below the top (a statement that is a write as a
//   whole meets the read-only transaction's own refusal before it touches a
//   row);
// - every relation the plan scans is the source's own data (any schema that
//   is not a system one), a table of information_schema, or a catalogue
//   relation on a short list that holds no credentials;
// - every function and operator the plan's expressions show (views and
//   inlined functions included) resolves, and every one of them is admitted:
//   a built-in function that is immutable or stable and not on the text
//   line's list, a built-in volatile one on a short list of functions that
//   only read, a function of an extension that is immutable, or one of the
//   source's own that is immutable or stable. A call name that resolves to
//   nothing and is no key word of the server is refused.
//
// What a plan does not show stays out of reach only as far as the rules
// above reach: the bodies of the source's own stable functions, type input
// and cast functions, and domain checks are its owner's code.

#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/context.h"
#include "backend/service/postgres/pg_session.h"

namespace vex {

// Runs in the twin's open read-only transaction, on its session, with ctx
// marked as introspection. Why the twin refuses sql ("read-only AI connection
// refuses pg_catalog.pg_statistic: ..."), or none when it may run. A failure
// of the server while planning (a syntax error, an unknown table) is
// answered with the server's text, as the statement's own run would be.
std::optional<std::string> pgTwinPlanRefusal(PgSession &session, const ContextPtr &ctx,
                                             std::string_view sql, const PgParams *params);

} // namespace vex
