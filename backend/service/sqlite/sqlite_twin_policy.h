#pragma once

// What a read-only AI twin of a SQLite source may do, decided by SQLite's
// authorizer while each statement is compiled, so that neither the text's
// spelling nor a parameter can route around it: reading the database's own
// tables and views, with functions of a fixed list, and the few pragmas that
// describe tables. Writes, ATTACH, transactions, every other pragma and every
// function off the list are refused by name.

#include <memory>

#include "backend/service/sqlite/sqlite_driver.h"

namespace vex {

std::shared_ptr<const SqliteAuthorizer> sqliteTwinAuthorizer();

} // namespace vex
