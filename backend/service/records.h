#pragma once

// The shared records of the service core: connection requests, results,
// parameters and TLS settings. Every record lists its fields once (record.h)
// for CBOR encoding and lenient JSON decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/record.h"
#include "backend/platform/value.h"

namespace vex {

// How an engine writes bound-parameter placeholders.
enum class ParamPlaceholderStyle : int {
  PlaceholderQuestion = 0, // "?"
  PlaceholderDollar = 1,   // "$1", "$2", ... counted over all arguments
  PlaceholderCQL = 2,      // "?", and "//" also opens a line comment
};

struct ParamValue {
  std::string key;
  std::string value;
  bool isNull = false;
  bool isList = false;
  static constexpr auto fields() {
    using S = ParamValue;
    return std::make_tuple(Field("key", &S::key), Field("value", &S::value),
                           Field("isNull", &S::isNull), Field("isList", &S::isList));
  }
};

struct SSLConfig {
  std::string mode;
  std::string rootCertPath;
  std::string clientCertPath;
  std::string clientKeyPath;
  static constexpr auto fields() {
    using S = SSLConfig;
    return std::make_tuple(Field("mode", &S::mode),
                           Field("rootCertPath", &S::rootCertPath, kOmitEmpty),
                           Field("clientCertPath", &S::clientCertPath, kOmitEmpty),
                           Field("clientKeyPath", &S::clientKeyPath, kOmitEmpty));
  }
};

// ---------------------------------------------------------------- results

// Outcome of a query or statement.
using RC = std::string;
inline constexpr char kRCOk[] = "OK";                    // the statement returned rows
inline constexpr char kRCOkExecution[] = "OK_EXECUTION"; // executed, no rows
inline constexpr char kRCError[] = "ERROR";              // failed; "message" holds the text

// Kind of statement; only managed transactions and a few engines set it.
using ST = std::string;
inline constexpr char kSTQuery[] = "query";
inline constexpr char kSTDDL[] = "ddl";
inline constexpr char kSTDML[] = "dml";

// The one success code: the statement waits in an open managed transaction.
inline constexpr char kSuccessPendingCommit[] = "PENDING_COMMIT";

// Failure codes the host tells apart.
inline constexpr char kErrUnsupportedForDataSource[] = "UNSUPPORTED_FOR_DATA_SOURCE";
inline constexpr char kErrTxNotFound[] = "ERROR_TX_NOT_FOUND";

// The portable kind of a result column; each engine maps its own type names
// onto these words.
using VexmarinColumnType = std::string;
inline constexpr char kColumnTypeInteger[] = "INTEGER";
inline constexpr char kColumnTypeDecimal[] = "DECIMAL";
inline constexpr char kColumnTypeBoolean[] = "BOOLEAN";
inline constexpr char kColumnTypeText[] = "TEXT";
inline constexpr char kColumnTypeJSON[] = "JSON";
inline constexpr char kColumnTypeUUID[] = "UUID";
inline constexpr char kColumnTypeDate[] = "DATE";
inline constexpr char kColumnTypeTime[] = "TIME";
inline constexpr char kColumnTypeDatetime[] = "DATETIME";
inline constexpr char kColumnTypeInterval[] = "INTERVAL";
inline constexpr char kColumnTypeBinary[] = "BINARY";
inline constexpr char kColumnTypeArray[] = "ARRAY";
inline constexpr char kColumnTypeMap[] = "MAP";
inline constexpr char kColumnTypeStruct[] = "STRUCT";
inline constexpr char kColumnTypeEnum[] = "ENUM";
inline constexpr char kColumnTypeGeometry[] = "GEOMETRY";
inline constexpr char kColumnTypeRange[] = "RANGE";
inline constexpr char kColumnTypeOther[] = "OTHER";

// The generic classifier of the engines behind the shared SQL manager: the
// name is lower-cased and compared whole (no trimming, no length suffix
// removed), so "varchar(20)" is "OTHER". It never answers BOOLEAN, TIME,
// BINARY and the other kinds only the engines' own classifiers know.
VexmarinColumnType classifyType(std::string_view typeName);

struct QueryStats {
  std::int64_t executionTimeMs = 0;
  std::int64_t rowCount = 0;
  // Set by paging: true when a further page exists.
  std::optional<bool> hasNext;
  // The total number of rows, when the engine knows it.
  std::optional<std::int64_t> totalCount;
  static constexpr auto fields() {
    using S = QueryStats;
    return std::make_tuple(
        Field("executionTimeMs", &S::executionTimeMs), Field("rowCount", &S::rowCount),
        Field("hasNext", &S::hasNext, kOmitEmpty), Field("totalCount", &S::totalCount, kOmitEmpty));
  }
};

struct ColumnMetadata {
  std::string name;
  VexmarinColumnType columnType;
  std::string sqlTypeName; // the engine's own spelling
  bool nullable = false;
  // Position in the source table and the table's identifier (PostgreSQL only).
  std::optional<std::int16_t> attnum;
  std::optional<std::string> tableOid;
  static constexpr auto fields() {
    using S = ColumnMetadata;
    return std::make_tuple(Field("name", &S::name), Field("columnType", &S::columnType),
                           Field("sqlTypeName", &S::sqlTypeName), Field("nullable", &S::nullable),
                           Field("attnum", &S::attnum, kOmitEmpty),
                           Field("tableOid", &S::tableOid, kOmitEmpty));
  }
};

// The answer of every query, statement list or managed-transaction step.
struct DBResult {
  RC resultCode;
  std::string errorCode;
  std::string successCode;
  std::vector<ColumnMetadata> columns;
  std::vector<Row> results;
  std::string message;
  std::optional<QueryStats> stats;
  std::string transactionId;
  ST statementType;
  static constexpr auto fields() {
    using S = DBResult;
    return std::make_tuple(
        Field("resultCode", &S::resultCode), Field("errorCode", &S::errorCode, kOmitEmpty),
        Field("successCode", &S::successCode, kOmitEmpty),
        Field("columns", &S::columns, kOmitEmpty), Field("results", &S::results, kOmitEmpty),
        Field("message", &S::message, kOmitEmpty), Field("stats", &S::stats, kOmitEmpty),
        Field("transactionId", &S::transactionId, kOmitEmpty),
        Field("statementType", &S::statementType, kOmitEmpty));
  }
};

// An "ERROR" result carrying message and, when the host tells it apart, a code.
DBResult ErrorResult(std::string message, std::string errorCode = {});

} // namespace vex
