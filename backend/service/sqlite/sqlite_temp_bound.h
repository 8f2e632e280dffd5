#pragma once

// A file layer over SQLite's own that bounds the temporary storage of the
// connections opened through it: sort spills, materialised views and
// subqueries, the queues of recursive CTEs and temporary tables all go
// through it, and a write that would take the files open at that moment past
// the bound fails as a full disk, which ends the statement with SQLite's own
// "database or disk is full". The main database file passes untouched.

#include <cstdint>

#include "backend/platform/result.h"

namespace vex {

// The name of the layer whose connections share a bound of bytes, for
// sqlite3_open_v2; registered on first use (not as the default) and kept.
Result<const char *> sqliteTempBoundVfs(std::uint64_t bytes);

// Bytes the temporary files of that layer hold now.
std::uint64_t sqliteTempBoundInUse(std::uint64_t bytes);

} // namespace vex
