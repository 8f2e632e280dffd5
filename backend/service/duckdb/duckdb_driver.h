#pragma once

// The DuckDB driver of the generic SQL connection layer, over DuckDB's C API.
//
// One database (duckdb_database) per file and process: two handles on one
// file in one process do not see each other's writes and can lose data on
// checkpoint, so every driver opened on the same file shares one instance,
// found by canonical path and reference-counted (the driver and each of its
// connections hold a reference). ":memory:" and the empty path always open a
// database of their own. Each pooled connection is one duckdb_connection.
//
// Statements are split with duckdb_extract_statements (Query refuses a text
// of several), and run through the pending API, so a cancel is seen between
// tasks; duckdb_interrupt reaches DuckDB only while this connection's own call
// runs. Query results stream chunk by chunk; an error that DuckDB meets in a
// later chunk ends the rows and is reported by Err().
//
// Cell values are made by a DuckDBRowDecoder: the service layer supplies the
// one that renders every type; without one, the driver's own decoder serves
// the plain scalar types and refuses the rest.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <duckdb.h>

#include "backend/platform/sql/sql_driver.h"

namespace vex {

// Type ids newer than the C header we build against.
inline constexpr duckdb_type kDuckDBTypeGeometry = static_cast<duckdb_type>(40);
inline constexpr duckdb_type kDuckDBTypeVariant = static_cast<duckdb_type>(41);

// DuckDB's own text for an interrupted query, also used when the driver stops
// a query between tasks.
inline constexpr std::string_view kDuckDBInterrupted = "INTERRUPT Error: Interrupted!";

// Commit of a transaction that a failed statement had already aborted: DuckDB
// itself would answer success and silently roll back.
inline constexpr std::string_view kDuckDBCommitAborted =
    "cannot commit: the transaction was aborted by an earlier error and has been rolled back";

// Turns the rows of data chunks into cells. One decoder serves one result;
// the driver calls Begin for every chunk, then Read for each of its rows.
class DuckDBRowDecoder {
public:
  virtual ~DuckDBRowDecoder() = default;
  virtual void Begin(duckdb_data_chunk chunk) = 0;
  // row has one cell per column already. An error (a row past the memory
  // bounds) ends the result with it.
  virtual Status Read(idx_t index, Row &row) = 0;
  // Whether Encode serves; a decoder that only reads leaves it false.
  virtual bool CanEncode() const { return false; }
  // The row written straight into out (BeginRow and its cells, no EndRow),
  // each cell encoded as Read's Value of it would be; an error as Read's.
  virtual Status Encode(idx_t /*index*/, EncodedRows & /*out*/) { return OkStatus(); }
};

// Builds the decoder of a result from its column types (owned by the caller
// for the decoder's whole life). An error refuses the query.
using DuckDBDecoderFactory = std::function<Result<std::unique_ptr<DuckDBRowDecoder>>(
    const std::vector<duckdb_logical_type> &types)>;

struct DuckDBOptions {
  // The database file; ":memory:" or empty for a database in memory. Taken
  // as a plain path: settings go in `settings`, never after a "?".
  std::string path;
  // Configuration options passed to duckdb_set_config before the database
  // opens, in order ("threads", "autoinstall_known_extensions", ...). They
  // take effect only when this driver opens the instance; a driver that finds
  // the file's instance already open shares it as it is.
  std::vector<std::pair<std::string, std::string>> settings;
  // Absent: the driver's own decoder (plain scalar types only).
  DuckDBDecoderFactory decoder;
};

// A connection string as DuckDB's own clients read it: the path, then after
// the first "?" settings as key=value pairs joined by "&".
Result<DuckDBOptions> ParseDuckDBConnectionString(std::string_view text);

// DuckDB's name of a type: "INTEGER", "DECIMAL(18,3)", "INTEGER[]",
// "DOUBLE[3]", "MAP(VARCHAR, INTEGER)", "STRUCT(\"a\" INTEGER)", "JSON" for
// VARCHAR carrying the JSON alias, "ENUM" for every enumeration.
std::string DuckDBTypeName(duckdb_logical_type type);

namespace duckdb_detail {
class Instance;
// The driver's own decoder, of the scalar types whose cells need no rendering.
Result<std::unique_ptr<DuckDBRowDecoder>>
NewScalarDecoder(const std::vector<duckdb_logical_type> &types);
} // namespace duckdb_detail

class DuckDBDriver final : public SqlDriver {
public:
  // Opens (or joins) the database. DuckDB's error text is returned as is.
  static Result<std::shared_ptr<DuckDBDriver>> Open(DuckDBOptions opts);

  std::string_view Name() const override { return "duckdb"; }
  Result<std::unique_ptr<SqlDriverConn>> Open(const ContextPtr &ctx) override;
  // Lets go of the database; it closes once the last connection and every
  // other driver on the same file have let go too.
  Status Close() override;

  // True when another open driver shares this driver's instance.
  bool SharesInstanceWith(const DuckDBDriver &other) const;

  DuckDBDriver(std::shared_ptr<duckdb_detail::Instance> instance, DuckDBDecoderFactory decoder);
  ~DuckDBDriver() override;

private:
  mutable std::mutex mu_; // guards instance_
  std::shared_ptr<duckdb_detail::Instance> instance_;
  const DuckDBDecoderFactory decoder_;
};

// What raw access to a DuckDB connection sees (SqlConn::Raw, SqlTx::Raw).
class DuckDBConn : public SqlDriverConn {
public:
  virtual duckdb_connection handle() const = 0;
};

} // namespace vex
