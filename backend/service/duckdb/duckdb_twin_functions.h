#pragma once

// The functions a statement on a DuckDB twin may call, written out by hand.
// A name is admitted only when it computes its answer from its arguments and
// the database's own catalogue: nothing that takes SQL text, a file path, an
// address, a setting or a variable name, that writes, sleeps or shows the
// session, whatever DuckDB itself says of it. A function DuckDB adds later is
// refused until someone reads it and puts it here.

#include <string_view>

namespace vex {

// Scalar, aggregate, window and built-in macro names, lower-cased, operators
// included (the parser writes "a + b" as a call of "+").
bool duckDBTwinFunctionAdmitted(std::string_view name);

// Table functions a statement may name itself: generators that make rows from
// their arguments alone, and the readers of the database's own catalogue.
bool duckDBTwinTableFunctionAdmitted(std::string_view name);

} // namespace vex
