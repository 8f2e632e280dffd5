#pragma once

// The text line of what a read-only AI twin of a PostgreSQL source may run:
// the second line. The engine comes first: the twin's session takes the
// built-in role pg_read_all_data where the login may (file access,
// large-object export, administration and other sessions are then out of
// reach by privilege), every twin statement runs in a read-only transaction
// that is always rolled back (whatever a statement set, created or queued is
// undone), session advisory locks are released before the connection is used
// again, and pg_twin_plan.h admits a statement only from what the server
// resolved. This line refuses by name what reaches server files, large
// objects, other sessions, replication, server administration, credential
// catalogues, statements run from text, and the role and settings of the
// session, before the server sees the text; the plan line applies the same
// list to the functions the server resolved.
//
// Names are read as the server reads them: unquoted names folded, quoted
// names compared without regard to case, every part of a qualified name on
// its own, nested block comments, E'' strings with backslash escapes and
// dollar-quoted strings skipped. Unicode-escaped names (U&"...") are refused
// outright, so no spelling of a name can hide from the list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vex {

// Why the twin refuses sql ("read-only AI connection refuses pg_read_file:
// it reaches the server's files"); none when the text passes. Besides the
// names, a statement must be a read or a write (which the read-only
// transaction refuses): DO, CALL, PREPARE, SET, LOAD and every other kind
// are refused by their leading keyword.
std::optional<std::string> pgTwinRefusal(std::string_view sql);

// The same list for one name the server resolved (a function of a plan).
std::optional<std::string> pgTwinNameRefusal(std::string_view name);

// A name written as a call: schema empty when the name stands alone; each
// part folded as the server folds it (unquoted names to lower case).
struct PgTwinCall {
  std::string schema;
  std::string name;
};

// What a text calls by name, read with the lexical rules above: every name
// followed by "(" (some are no functions: key words, column lists of
// aliases) and every operator.
struct PgTwinNames {
  std::string leading; // the statement's first key word, in lower case
  std::vector<PgTwinCall> functions;
  std::vector<std::string> operators;
  // Names after the field dot of a parenthesised expression or a parameter:
  // the server calls a function there when the value has no such field
  // ("('i'::regclass).brin_summarize_new_values"), and a field otherwise.
  std::vector<PgTwinCall> attributes;
};
PgTwinNames pgTwinNames(std::string_view sql);

} // namespace vex
