#pragma once

// The SQLite driver of the generic SQL connection layer.
//
// Values come out as SQLite stores them: INTEGER as a 64-bit integer, REAL as
// a double, TEXT as text (as bytes when it is not well-formed UTF-8, which
// SQLite stores as given), BLOB as bytes, NULL as null; column type names are
// the declared types as written in the table's definition.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/sql/sql_driver.h"

struct sqlite3;

namespace vex {

// Decides, while a statement is compiled, on each thing it would do, with the
// arguments SQLite's authorizer callback receives (null ones as empty texts).
// Absent: allowed. Otherwise the statement fails with the refusal's text.
// Statements the driver sends of its own (BEGIN, COMMIT, its pragmas) are
// never asked about.
class SqliteAuthorizer {
public:
  enum class Verdict { kAllow, kIgnore, kDeny };
  struct Decision {
    Verdict verdict = Verdict::kAllow;
    std::string refusal;
  };
  virtual ~SqliteAuthorizer() = default;
  virtual Decision Check(int action, std::string_view arg1, std::string_view arg2,
                         std::string_view database, std::string_view inner) const = 0;
};

struct SqliteOptions {
  // A file path, taken literally (never as a URI). ":memory:" and the empty
  // path give a database private to its connection, which the pool then
  // keeps as its only one.
  std::string path;
  // Opens with SQLITE_OPEN_READONLY (the file must exist) and sets
  // PRAGMA query_only on every connection.
  bool readOnly = false;
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busyTimeout{5000};
  // Set: every connection is also kept from attaching databases and from
  // changing its schema by hand (defensive mode).
  std::shared_ptr<const SqliteAuthorizer> authorizer;
  // The file layer to open with (sqlite3_vfs_find's name); null for the
  // default one.
  const char *vfs = nullptr;
};

class SqliteDriver final : public SqlDriver {
public:
  explicit SqliteDriver(SqliteOptions opts) : opts_(std::move(opts)) {}

  std::string_view Name() const override { return "sqlite"; }
  Result<std::unique_ptr<SqlDriverConn>> Open(const ContextPtr &ctx) override;
  bool SingleConnection() const override;

private:
  const SqliteOptions opts_;
};

// What raw access to a SQLite connection sees (SqlConn::Raw, SqlTx::Raw).
class SqliteConn : public SqlDriverConn {
public:
  virtual sqlite3 *handle() const = 0;
};

} // namespace vex
