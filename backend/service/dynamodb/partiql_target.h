#pragma once

// Which table a PartiQL SELECT reads, read the way DynamoDB's own lexer reads
// the statement: strings, quoted names and Ion literals are never keywords,
// FROM may touch the name after it, and a name is one token compared whole.

#include <optional>
#include <string>
#include <string_view>

namespace vex {

struct PartiQLReadTarget {
  std::string table;
  std::string index; // empty without one
};

// The target of a SELECT with exactly one FROM followed by one table name
// (bare or double-quoted), optionally "." and an index name, then the end or
// WHERE. Anything else (no SELECT, several FROMs, a path or a list after the
// name, an unterminated string or comment, a character no token begins
// with) has no target.
std::optional<PartiQLReadTarget> partiQLReadTarget(std::string_view statement);

} // namespace vex
