/*
 * Wraps each kind of DuckDB C API handle in a std::unique_ptr whose deleter calls the matching
 * destroy or free function, so the handle is released when its owner leaves scope. Each deleter
 * passes the address of its own copy of the pointer, because the destroy functions take a pointer
 * to the handle; whatever they write back touches only that copy.
 */
#pragma once

// Owners of the DuckDB C API's handles, so that every handle is released on
// every way out of the code that made it.

#include <memory>

#include <duckdb.h>

namespace vex::duckdb_detail {

struct PreparedDeleter {
  void operator()(_duckdb_prepared_statement *p) const { duckdb_destroy_prepare(&p); }
};
struct ExtractedDeleter {
  void operator()(_duckdb_extracted_statements *p) const { duckdb_destroy_extracted(&p); }
};
struct PendingDeleter {
  void operator()(_duckdb_pending_result *p) const { duckdb_destroy_pending(&p); }
};
struct ChunkDeleter {
  void operator()(_duckdb_data_chunk *p) const { duckdb_destroy_data_chunk(&p); }
};
struct LogicalTypeDeleter {
  void operator()(_duckdb_logical_type *p) const { duckdb_destroy_logical_type(&p); }
};
struct ConfigDeleter {
  void operator()(_duckdb_config *p) const { duckdb_destroy_config(&p); }
};
// Frees strings that DuckDB allocates, such as the error text from duckdb_open_ext.
struct DuckFree {
  void operator()(char *p) const { duckdb_free(p); }
};

using PreparedPtr = std::unique_ptr<_duckdb_prepared_statement, PreparedDeleter>;
using ExtractedPtr = std::unique_ptr<_duckdb_extracted_statements, ExtractedDeleter>;
using PendingPtr = std::unique_ptr<_duckdb_pending_result, PendingDeleter>;
using ChunkPtr = std::unique_ptr<_duckdb_data_chunk, ChunkDeleter>;
using LogicalTypePtr = std::unique_ptr<_duckdb_logical_type, LogicalTypeDeleter>;
using ConfigPtr = std::unique_ptr<_duckdb_config, ConfigDeleter>;
using DuckString = std::unique_ptr<char, DuckFree>;

} // namespace vex::duckdb_detail
