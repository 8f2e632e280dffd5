#pragma once

// The DuckDB databases open in this process: one instance per database file,
// shared by every pool on that file, so that two instances never have one
// file at once; a database in memory is an instance of its own.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <duckdb.h>

#include "backend/platform/result.h"
#include "backend/service/duckdb/duckdb_driver.h"

namespace vex::duckdb_detail {

// The opening and closing of one database file, serialised by mu: an open
// that arrives while the last user's close is still running waits for it,
// so two instances never have the file at once.
struct Slot {
  std::mutex mu; // guards db and refs
  duckdb_database db = nullptr;
  int refs = 0;
};

// One reference to an open database: the driver holds one, and each of its
// connections shares it, so the database outlives every connection on it.
class Instance {
public:
  Instance(std::string key, std::shared_ptr<Slot> slot, duckdb_database db)
      : key_(std::move(key)), slot_(std::move(slot)), db_(db) {}
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;
  ~Instance();

  duckdb_database db() const { return db_; }
  const Slot *slot() const { return slot_.get(); }

private:
  const std::string key_; // empty for a database in memory
  const std::shared_ptr<Slot> slot_;
  const duckdb_database db_;
};

// The instance of opts.path, opened with opts' settings when no pool holds it
// yet; DuckDB's error as it is.
Result<std::shared_ptr<Instance>> AcquireInstance(const DuckDBOptions &opts);

} // namespace vex::duckdb_detail
