/*
 * Declares one function pointer for each DuckDB C API function the engine calls, then redefines
 * each of those function names as a macro that calls the matching pointer. VEX_DUCKDB_SYMBOLS is
 * the single list of names, and it is expanded once here to define the pointers. A .cpp file that
 * includes this header last keeps writing ordinary calls such as duckdb_query(conn, sql, &res),
 * and those calls are routed through the pointers. Every pointer starts as nullptr, so
 * LoadDuckDB() must succeed before any of these calls runs. DuckDBDriver::Open(DuckDBOptions)
 * calls it before it acquires an instance, and every later call depends on that order.
 */
#pragma once

// The DuckDB C API as this engine calls it, through pointers that
// LoadDuckDB() fills from a library opened with dlopen when the first DuckDB
// source connects: a sidecar that never opens one never maps the 70 MB
// library nor pays for its relocations at start, and a missing library is
// that connect's error instead of a failed start.
//
// Include it last, and only from the engine's .cpp files: each call below is
// a function-like macro over its pointer, so code outside (tests that call
// the C API themselves) keeps binding to the library directly. A new call to
// the C API in this engine adds its name to both lists.

#include <duckdb.h>

#include "backend/platform/result.h"

namespace vex::duckdb_api {

// An X-macro list: each entry is handed to whatever X the caller passes, so one list can produce
// several pieces of code. Each entry must name a function declared in duckdb.h, because the
// pointer type is taken from that declaration. The entries are kept in alphabetical order, like
// the forwarding macros below.
#define VEX_DUCKDB_SYMBOLS(X)                                                                      \
  X(duckdb_array_type_array_size)                                                                  \
  X(duckdb_array_type_child_type)                                                                  \
  X(duckdb_array_vector_get_child)                                                                 \
  X(duckdb_bind_blob)                                                                              \
  X(duckdb_bind_boolean)                                                                           \
  X(duckdb_bind_double)                                                                            \
  X(duckdb_bind_float)                                                                             \
  X(duckdb_bind_int64)                                                                             \
  X(duckdb_bind_null)                                                                              \
  X(duckdb_bind_timestamp)                                                                         \
  X(duckdb_bind_uint64)                                                                            \
  X(duckdb_bind_varchar_length)                                                                    \
  X(duckdb_close)                                                                                  \
  X(duckdb_column_count)                                                                           \
  X(duckdb_column_logical_type)                                                                    \
  X(duckdb_column_name)                                                                            \
  X(duckdb_connect)                                                                                \
  X(duckdb_create_config)                                                                          \
  X(duckdb_data_chunk_get_size)                                                                    \
  X(duckdb_data_chunk_get_vector)                                                                  \
  X(duckdb_decimal_internal_type)                                                                  \
  X(duckdb_decimal_scale)                                                                          \
  X(duckdb_decimal_width)                                                                          \
  X(duckdb_destroy_config)                                                                         \
  X(duckdb_destroy_data_chunk)                                                                     \
  X(duckdb_destroy_extracted)                                                                      \
  X(duckdb_destroy_logical_type)                                                                   \
  X(duckdb_destroy_pending)                                                                        \
  X(duckdb_destroy_prepare)                                                                        \
  X(duckdb_destroy_result)                                                                         \
  X(duckdb_disconnect)                                                                             \
  X(duckdb_enum_dictionary_size)                                                                   \
  X(duckdb_enum_dictionary_value)                                                                  \
  X(duckdb_enum_internal_type)                                                                     \
  X(duckdb_execute_pending)                                                                        \
  X(duckdb_execute_prepared)                                                                       \
  X(duckdb_extract_statements)                                                                     \
  X(duckdb_extract_statements_error)                                                               \
  X(duckdb_fetch_chunk)                                                                            \
  X(duckdb_free)                                                                                   \
  X(duckdb_from_time_tz)                                                                           \
  X(duckdb_get_type_id)                                                                            \
  X(duckdb_interrupt)                                                                              \
  X(duckdb_list_type_child_type)                                                                   \
  X(duckdb_list_vector_get_child)                                                                  \
  X(duckdb_logical_type_get_alias)                                                                 \
  X(duckdb_map_type_key_type)                                                                      \
  X(duckdb_map_type_value_type)                                                                    \
  X(duckdb_nparams)                                                                                \
  X(duckdb_open_ext)                                                                               \
  X(duckdb_pending_error)                                                                          \
  X(duckdb_pending_execute_task)                                                                   \
  X(duckdb_pending_execution_is_finished)                                                          \
  X(duckdb_pending_prepared)                                                                       \
  X(duckdb_pending_prepared_streaming)                                                             \
  X(duckdb_prepare)                                                                                \
  X(duckdb_prepare_error)                                                                          \
  X(duckdb_prepare_extracted_statement)                                                            \
  X(duckdb_prepared_statement_type)                                                                \
  X(duckdb_query)                                                                                  \
  X(duckdb_result_error)                                                                           \
  X(duckdb_result_error_type)                                                                      \
  X(duckdb_result_return_type)                                                                     \
  X(duckdb_rows_changed)                                                                           \
  X(duckdb_set_config)                                                                             \
  X(duckdb_string_t_data)                                                                          \
  X(duckdb_string_t_length)                                                                        \
  X(duckdb_struct_type_child_count)                                                                \
  X(duckdb_struct_type_child_name)                                                                 \
  X(duckdb_struct_type_child_type)                                                                 \
  X(duckdb_struct_vector_get_child)                                                                \
  X(duckdb_union_type_member_count)                                                                \
  X(duckdb_union_type_member_name)                                                                 \
  X(duckdb_union_type_member_type)                                                                 \
  X(duckdb_validity_row_is_valid)                                                                  \
  X(duckdb_vector_get_data)                                                                        \
  X(duckdb_vector_get_validity)

// decltype(&::name) gives each pointer exactly the signature duckdb.h declares. "&::name" is not
// followed by a parenthesis, so the function-like macros below would not rewrite it. Being inline
// variables, each p_ pointer is a single object shared by every translation unit that includes
// this header, so filling it once makes it visible everywhere.
#define VEX_DUCKDB_POINTER(name) inline decltype(&::name) p_##name = nullptr;
// Defines p_duckdb_array_type_array_size and the rest: one null pointer per entry of the list.
VEX_DUCKDB_SYMBOLS(VEX_DUCKDB_POINTER)
#undef VEX_DUCKDB_POINTER

} // namespace vex::duckdb_api

namespace vex {

// Opens the DuckDB library once per process and resolves every symbol above;
// later calls return the first outcome. Thread-safe.
Status LoadDuckDB();

} // namespace vex

// From here on, each listed name becomes a function-like macro that passes its arguments unchanged
// to ::vex::duckdb_api::p_<name>. The expansion names the pointer and not the macro, so it is not
// expanded again. Only a use followed by "(" is rewritten.
#define duckdb_array_type_array_size(...)                                                          \
  ::vex::duckdb_api::p_duckdb_array_type_array_size(__VA_ARGS__)
#define duckdb_array_type_child_type(...)                                                          \
  ::vex::duckdb_api::p_duckdb_array_type_child_type(__VA_ARGS__)
#define duckdb_array_vector_get_child(...)                                                         \
  ::vex::duckdb_api::p_duckdb_array_vector_get_child(__VA_ARGS__)
// Each bind call takes the prepared statement and a parameter position. The driver passes its
// argument index plus one. It binds both a Null value and a zero time through duckdb_bind_null,
// and binds an empty byte string with a pointer to a static byte, so the data pointer is never
// null.
#define duckdb_bind_blob(...) ::vex::duckdb_api::p_duckdb_bind_blob(__VA_ARGS__)
#define duckdb_bind_boolean(...) ::vex::duckdb_api::p_duckdb_bind_boolean(__VA_ARGS__)
#define duckdb_bind_double(...) ::vex::duckdb_api::p_duckdb_bind_double(__VA_ARGS__)
#define duckdb_bind_float(...) ::vex::duckdb_api::p_duckdb_bind_float(__VA_ARGS__)
#define duckdb_bind_int64(...) ::vex::duckdb_api::p_duckdb_bind_int64(__VA_ARGS__)
#define duckdb_bind_null(...) ::vex::duckdb_api::p_duckdb_bind_null(__VA_ARGS__)
#define duckdb_bind_timestamp(...) ::vex::duckdb_api::p_duckdb_bind_timestamp(__VA_ARGS__)
#define duckdb_bind_uint64(...) ::vex::duckdb_api::p_duckdb_bind_uint64(__VA_ARGS__)
// Takes an explicit length, so the driver can pass the data of a Text or NumberText value without
// it needing to end in a NUL.
#define duckdb_bind_varchar_length(...) ::vex::duckdb_api::p_duckdb_bind_varchar_length(__VA_ARGS__)
// A bare duckdb_close, with no parenthesis after it (for example, taken as a function pointer), is
// not rewritten and still names the library's own symbol.
#define duckdb_close(...) ::vex::duckdb_api::p_duckdb_close(__VA_ARGS__)
#define duckdb_column_count(...) ::vex::duckdb_api::p_duckdb_column_count(__VA_ARGS__)
#define duckdb_column_logical_type(...) ::vex::duckdb_api::p_duckdb_column_logical_type(__VA_ARGS__)
#define duckdb_column_name(...) ::vex::duckdb_api::p_duckdb_column_name(__VA_ARGS__)
// DuckDBDriver::Open(ctx) calls this once per new connection, on the instance it copied under its
// mutex. The resulting handle is closed by duckdb_disconnect in ConnImpl's destructor.
#define duckdb_connect(...) ::vex::duckdb_api::p_duckdb_connect(__VA_ARGS__)
#define duckdb_create_config(...) ::vex::duckdb_api::p_duckdb_create_config(__VA_ARGS__)
// RowsImpl::Advance stores this count as size_ and resets pos_ to 0. A chunk of zero rows makes it
// fetch the next chunk without calling the decoder's Begin.
#define duckdb_data_chunk_get_size(...) ::vex::duckdb_api::p_duckdb_data_chunk_get_size(__VA_ARGS__)
#define duckdb_data_chunk_get_vector(...)                                                          \
  ::vex::duckdb_api::p_duckdb_data_chunk_get_vector(__VA_ARGS__)
#define duckdb_decimal_internal_type(...)                                                          \
  ::vex::duckdb_api::p_duckdb_decimal_internal_type(__VA_ARGS__)
#define duckdb_decimal_scale(...) ::vex::duckdb_api::p_duckdb_decimal_scale(__VA_ARGS__)
#define duckdb_decimal_width(...) ::vex::duckdb_api::p_duckdb_decimal_width(__VA_ARGS__)
#define duckdb_destroy_config(...) ::vex::duckdb_api::p_duckdb_destroy_config(__VA_ARGS__)
#define duckdb_destroy_data_chunk(...) ::vex::duckdb_api::p_duckdb_destroy_data_chunk(__VA_ARGS__)
#define duckdb_destroy_extracted(...) ::vex::duckdb_api::p_duckdb_destroy_extracted(__VA_ARGS__)
#define duckdb_destroy_logical_type(...)                                                           \
  ::vex::duckdb_api::p_duckdb_destroy_logical_type(__VA_ARGS__)
#define duckdb_destroy_pending(...) ::vex::duckdb_api::p_duckdb_destroy_pending(__VA_ARGS__)
#define duckdb_destroy_prepare(...) ::vex::duckdb_api::p_duckdb_destroy_prepare(__VA_ARGS__)
// ResultHolder calls this only when out() has handed out the struct, then zeroes the struct. This
// means a holder that was never filled, or that was reset twice, does not destroy anything.
#define duckdb_destroy_result(...) ::vex::duckdb_api::p_duckdb_destroy_result(__VA_ARGS__)
#define duckdb_disconnect(...) ::vex::duckdb_api::p_duckdb_disconnect(__VA_ARGS__)
#define duckdb_enum_dictionary_size(...)                                                           \
  ::vex::duckdb_api::p_duckdb_enum_dictionary_size(__VA_ARGS__)
#define duckdb_enum_dictionary_value(...)                                                          \
  ::vex::duckdb_api::p_duckdb_enum_dictionary_value(__VA_ARGS__)
#define duckdb_enum_internal_type(...) ::vex::duckdb_api::p_duckdb_enum_internal_type(__VA_ARGS__)
#define duckdb_execute_pending(...) ::vex::duckdb_api::p_duckdb_execute_pending(__VA_ARGS__)
#define duckdb_execute_prepared(...) ::vex::duckdb_api::p_duckdb_execute_prepared(__VA_ARGS__)
// Splits the text with DuckDB's parser and returns the number of statements. A count of zero with
// an error text means the text did not parse. A count of zero without one means the text held only
// blanks or comments.
#define duckdb_extract_statements(...) ::vex::duckdb_api::p_duckdb_extract_statements(__VA_ARGS__)
#define duckdb_extract_statements_error(...)                                                       \
  ::vex::duckdb_api::p_duckdb_extract_statements_error(__VA_ARGS__)
// Returns no chunk both at the end of the rows and on a failure. The driver then reads
// duckdb_result_error to tell the two cases apart.
#define duckdb_fetch_chunk(...) ::vex::duckdb_api::p_duckdb_fetch_chunk(__VA_ARGS__)
#define duckdb_free(...) ::vex::duckdb_api::p_duckdb_free(__VA_ARGS__)
#define duckdb_from_time_tz(...) ::vex::duckdb_api::p_duckdb_from_time_tz(__VA_ARGS__)
#define duckdb_get_type_id(...) ::vex::duckdb_api::p_duckdb_get_type_id(__VA_ARGS__)
// Acts on whatever the connection runs next. For that reason, ConnImpl::Interrupt sends it only
// while running_ is set, and holds the mutex that also guards running_.
#define duckdb_interrupt(...) ::vex::duckdb_api::p_duckdb_interrupt(__VA_ARGS__)
#define duckdb_list_type_child_type(...)                                                           \
  ::vex::duckdb_api::p_duckdb_list_type_child_type(__VA_ARGS__)
#define duckdb_list_vector_get_child(...)                                                          \
  ::vex::duckdb_api::p_duckdb_list_vector_get_child(__VA_ARGS__)
#define duckdb_logical_type_get_alias(...)                                                         \
  ::vex::duckdb_api::p_duckdb_logical_type_get_alias(__VA_ARGS__)
#define duckdb_map_type_key_type(...) ::vex::duckdb_api::p_duckdb_map_type_key_type(__VA_ARGS__)
#define duckdb_map_type_value_type(...) ::vex::duckdb_api::p_duckdb_map_type_value_type(__VA_ARGS__)
#define duckdb_nparams(...) ::vex::duckdb_api::p_duckdb_nparams(__VA_ARGS__)
#define duckdb_open_ext(...) ::vex::duckdb_api::p_duckdb_open_ext(__VA_ARGS__)
#define duckdb_pending_error(...) ::vex::duckdb_api::p_duckdb_pending_error(__VA_ARGS__)
// Run calls this in a loop, one task per call. The interrupt flag is checked before each task.
// When no task is available, the loop yields the first 63 times in a row and then sleeps 200 µs
// per poll. Any other state resets that count.
#define duckdb_pending_execute_task(...)                                                           \
  ::vex::duckdb_api::p_duckdb_pending_execute_task(__VA_ARGS__)
// Run stops calling duckdb_pending_execute_task once this reports a finished state, error
// included. A DUCKDB_PENDING_ERROR state is reported as the pending error text, or as the
// interrupted message when that text is empty.
#define duckdb_pending_execution_is_finished(...)                                                  \
  ::vex::duckdb_api::p_duckdb_pending_execution_is_finished(__VA_ARGS__)
// The streaming variant produces its rows chunk by chunk as they are fetched. Query uses it unless
// the statement may change the transaction. Exec uses it only for SELECT and EXPLAIN, then drains
// the chunks.
#define duckdb_pending_prepared(...) ::vex::duckdb_api::p_duckdb_pending_prepared(__VA_ARGS__)
#define duckdb_pending_prepared_streaming(...)                                                     \
  ::vex::duckdb_api::p_duckdb_pending_prepared_streaming(__VA_ARGS__)
#define duckdb_prepare(...) ::vex::duckdb_api::p_duckdb_prepare(__VA_ARGS__)
#define duckdb_prepare_error(...) ::vex::duckdb_api::p_duckdb_prepare_error(__VA_ARGS__)
// Prepares the statement at index i of the extracted set. ExecStatements prepares them one at a
// time, so statements before a failing one have already run.
#define duckdb_prepare_extracted_statement(...)                                                    \
  ::vex::duckdb_api::p_duckdb_prepare_extracted_statement(__VA_ARGS__)
// The statement type decides both streaming and whether a transaction probe follows. TRANSACTION
// and EXECUTE statements are probed.
#define duckdb_prepared_statement_type(...)                                                        \
  ::vex::duckdb_api::p_duckdb_prepared_statement_type(__VA_ARGS__)
// Runs a whole statement with no preparing and no task loop. The driver uses it for BEGIN, COMMIT
// and ROLLBACK, and for the txid_current() probe.
#define duckdb_query(...) ::vex::duckdb_api::p_duckdb_query(__VA_ARGS__)
#define duckdb_result_error(...) ::vex::duckdb_api::p_duckdb_result_error(__VA_ARGS__)
// A FATAL or INTERNAL error type marks the connection as broken, and a broken connection is
// reported through Broken().
#define duckdb_result_error_type(...) ::vex::duckdb_api::p_duckdb_result_error_type(__VA_ARGS__)
// Only a result of type DUCKDB_RESULT_TYPE_CHANGED_ROWS adds its duckdb_rows_changed count to the
// total that Exec returns across statements.
#define duckdb_result_return_type(...) ::vex::duckdb_api::p_duckdb_result_return_type(__VA_ARGS__)
#define duckdb_rows_changed(...) ::vex::duckdb_api::p_duckdb_rows_changed(__VA_ARGS__)
#define duckdb_set_config(...) ::vex::duckdb_api::p_duckdb_set_config(__VA_ARGS__)
#define duckdb_string_t_data(...) ::vex::duckdb_api::p_duckdb_string_t_data(__VA_ARGS__)
#define duckdb_string_t_length(...) ::vex::duckdb_api::p_duckdb_string_t_length(__VA_ARGS__)
#define duckdb_struct_type_child_count(...)                                                        \
  ::vex::duckdb_api::p_duckdb_struct_type_child_count(__VA_ARGS__)
#define duckdb_struct_type_child_name(...)                                                         \
  ::vex::duckdb_api::p_duckdb_struct_type_child_name(__VA_ARGS__)
#define duckdb_struct_type_child_type(...)                                                         \
  ::vex::duckdb_api::p_duckdb_struct_type_child_type(__VA_ARGS__)
#define duckdb_struct_vector_get_child(...)                                                        \
  ::vex::duckdb_api::p_duckdb_struct_vector_get_child(__VA_ARGS__)
#define duckdb_union_type_member_count(...)                                                        \
  ::vex::duckdb_api::p_duckdb_union_type_member_count(__VA_ARGS__)
#define duckdb_union_type_member_name(...)                                                         \
  ::vex::duckdb_api::p_duckdb_union_type_member_name(__VA_ARGS__)
#define duckdb_union_type_member_type(...)                                                         \
  ::vex::duckdb_api::p_duckdb_union_type_member_type(__VA_ARGS__)
#define duckdb_validity_row_is_valid(...)                                                          \
  ::vex::duckdb_api::p_duckdb_validity_row_is_valid(__VA_ARGS__)
// TxId reads the probe's answer as the first std::uint64_t in column 0 of the single chunk. It
// does this only after checking that the chunk holds exactly one row.
#define duckdb_vector_get_data(...) ::vex::duckdb_api::p_duckdb_vector_get_data(__VA_ARGS__)
#define duckdb_vector_get_validity(...) ::vex::duckdb_api::p_duckdb_vector_get_validity(__VA_ARGS__)
