#pragma once

// The shared records of the service core: connection requests, results,
// parameters and TLS settings. Every record lists its fields once (record.h)
// for CBOR encoding and lenient JSON decoding.
//
// Every member carries an initializer, so that a record built with designated
// initializers naming only some fields stays -Wextra clean.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/encoded_rows.h"
#include "backend/platform/json.h"
#include "backend/platform/record.h"
#include "backend/platform/result_memory.h"
#include "backend/platform/secret_bytes.h"
#include "backend/platform/value.h"

namespace vex {

// How an engine writes bound-parameter placeholders.
enum class ParamPlaceholderStyle : int {
  PlaceholderQuestion = 0, // "?"
  PlaceholderDollar = 1,   // "$1", "$2", ... counted over all arguments
  PlaceholderCQL = 2,      // "?", and "//" also opens a line comment
};

struct ParamValue {
  std::string key{};
  std::string value{};
  bool isNull = false;
  bool isList = false;
  static constexpr auto fields() {
    using S = ParamValue;
    return std::make_tuple(Field("key", &S::key), Field("value", &S::value),
                           Field("isNull", &S::isNull), Field("isList", &S::isList));
  }
};

struct SSLConfig {
  std::string mode{};
  std::string rootCertPath{};
  std::string clientCertPath{};
  std::string clientKeyPath{};
  static constexpr auto fields() {
    using S = SSLConfig;
    return std::make_tuple(Field("mode", &S::mode),
                           Field("rootCertPath", &S::rootCertPath, kOmitEmpty),
                           Field("clientCertPath", &S::clientCertPath, kOmitEmpty),
                           Field("clientKeyPath", &S::clientKeyPath, kOmitEmpty));
  }
};

// Cloud-provider settings of a "cloud-file", DynamoDB or CloudWatch Logs
// source. The secret that goes with them travels in ConnectParams::cloudSecret,
// never here.
struct CloudConnection {
  std::string provider{};
  std::string profileName{};
  std::string accessKeyId{};
  std::string region{};
  std::string endpoint{};
  std::string urlStyle{};
  std::optional<bool> useSsl{}; // absent differs from false
  std::string accountId{};
  std::string httpAuth{};
  std::string headerName{};
  std::string azureAuth{};
  std::string accountName{};
  std::string tenantId{};
  std::string clientId{};
  static constexpr auto fields() {
    using S = CloudConnection;
    return std::make_tuple(
        Field("provider", &S::provider), Field("profileName", &S::profileName, kOmitEmpty),
        Field("accessKeyId", &S::accessKeyId, kOmitEmpty), Field("region", &S::region, kOmitEmpty),
        Field("endpoint", &S::endpoint, kOmitEmpty), Field("urlStyle", &S::urlStyle, kOmitEmpty),
        Field("useSsl", &S::useSsl, kOmitEmpty), Field("accountId", &S::accountId, kOmitEmpty),
        Field("httpAuth", &S::httpAuth, kOmitEmpty),
        Field("headerName", &S::headerName, kOmitEmpty),
        Field("azureAuth", &S::azureAuth, kOmitEmpty),
        Field("accountName", &S::accountName, kOmitEmpty),
        Field("tenantId", &S::tenantId, kOmitEmpty), Field("clientId", &S::clientId, kOmitEmpty));
  }
};

// The provider word the service core itself writes when it turns the older
// S3Credentials into a CloudConnection.
inline constexpr char kProviderAwsS3[] = "aws-s3";

// No value of it changes behaviour; kept so the older requests still decode.
using S3AuthType = std::string;

// The older form of object-store credentials, read only when "cloud" is absent.
struct S3Credentials {
  S3AuthType type{};
  std::string profileName{};
  std::string accessKeyId{};
  std::string secretKeyId{};
  static constexpr auto fields() {
    using S = S3Credentials;
    return std::make_tuple(Field("type", &S::type),
                           Field("profileName", &S::profileName, kOmitEmpty),
                           Field("accessKeyId", &S::accessKeyId, kOmitEmpty),
                           Field("secretKeyId", &S::secretKeyId, kOmitEmpty));
  }
};

// Per-file settings of a "file" source.
struct ConnectMeta {
  std::vector<std::string> excelSheets{};
  static constexpr auto fields() {
    using S = ConnectMeta;
    return std::make_tuple(Field("excelSheets", &S::excelSheets, kOmitEmpty));
  }
};

// Everything the host knows about one data source. The passwords and the
// cloud secret decode from base64 straight into wiped memory and are never
// encoded: a SecretBytes field always counts as empty on the way out.
struct ConnectParams {
  std::string type{};
  std::string path{};
  std::string host{};
  std::int64_t port = 0;
  std::string db{};
  std::string user{};
  SecretBytes pass{};
  std::optional<S3Credentials> s3{};
  std::optional<CloudConnection> cloud{};
  SecretBytes cloudSecret{};
  std::string dbPath{};
  std::string tableName{};
  bool readonly = false;
  std::optional<SSLConfig> ssl{};
  std::optional<ConnectMeta> meta{};
  std::string redisMode{};
  std::string redisMasterName{};
  std::string redisSentinelNodes{};
  std::string redisSentinelUser{};
  SecretBytes redisSentinelPassword{};
  std::string redisClusterNodes{};
  // Engine options as the host sent them: an object from text to any JSON
  // value (numbers keep their spelling). Read with DriverOption.
  JsonNode driverOptions{};
  static constexpr auto fields() {
    using S = ConnectParams;
    return std::make_tuple(
        Field("type", &S::type), Field("path", &S::path, kOmitEmpty),
        Field("host", &S::host, kOmitEmpty), Field("port", &S::port, kOmitEmpty),
        Field("db", &S::db, kOmitEmpty), Field("user", &S::user, kOmitEmpty),
        Field("pass", &S::pass, kOmitEmpty), Field("s3", &S::s3, kOmitEmpty),
        Field("cloud", &S::cloud, kOmitEmpty), Field("cloudSecret", &S::cloudSecret, kOmitEmpty),
        Field("dbPath", &S::dbPath, kOmitEmpty), Field("tableName", &S::tableName, kOmitEmpty),
        Field("readonly", &S::readonly, kOmitEmpty), Field("ssl", &S::ssl, kOmitEmpty),
        Field("meta", &S::meta, kOmitEmpty), Field("redisMode", &S::redisMode, kOmitEmpty),
        Field("redisMasterName", &S::redisMasterName, kOmitEmpty),
        Field("redisSentinelNodes", &S::redisSentinelNodes, kOmitEmpty),
        Field("redisSentinelUser", &S::redisSentinelUser, kOmitEmpty),
        Field("redisSentinelPassword", &S::redisSentinelPassword, kOmitEmpty),
        Field("redisClusterNodes", &S::redisClusterNodes, kOmitEmpty),
        Field("driverOptions", &S::driverOptions, kOmitEmpty));
  }
};

// The value of one driver option: the last member spelled exactly so (option
// keys are case-sensitive, unlike record keys), or nullptr when it is missing,
// null, or "driverOptions" is not an object at all.
const JsonNode *DriverOption(const ConnectParams &p, std::string_view key);
// The option's text when its value is a JSON string; absent for a missing
// option or a value of another kind.
std::optional<std::string> DriverOptionText(const ConnectParams &p, std::string_view key);

// The answer of connect and test.
struct ConnectResult {
  std::string version{};
  static constexpr auto fields() {
    using S = ConnectResult;
    return std::make_tuple(Field("version", &S::version, kOmitEmpty));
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
  std::optional<bool> hasNext{};
  // The total number of rows, when the engine knows it.
  std::optional<std::int64_t> totalCount{};
  static constexpr auto fields() {
    using S = QueryStats;
    return std::make_tuple(
        Field("executionTimeMs", &S::executionTimeMs), Field("rowCount", &S::rowCount),
        Field("hasNext", &S::hasNext, kOmitEmpty), Field("totalCount", &S::totalCount, kOmitEmpty));
  }
};

struct ColumnMetadata {
  std::string name{};
  VexmarinColumnType columnType{};
  std::string sqlTypeName{}; // the engine's own spelling
  bool nullable = false;
  // Position in the source table and the table's identifier (PostgreSQL only).
  std::optional<std::int16_t> attnum{};
  std::optional<std::string> tableOid{};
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
  RC resultCode{};
  std::string errorCode{};
  std::string successCode{};
  std::vector<ColumnMetadata> columns{};
  std::vector<Row> results{};
  std::string message{};
  std::optional<QueryStats> stats{};
  std::string transactionId{};
  ST statementType{};
  // The rows encoded as they were read, in place of results, when the call
  // asked for them so (see result_rows.h); never part of the record itself.
  std::shared_ptr<EncodedRows> encoded{};
  // The claim of the rows on the memory bounds, given back with the last copy
  // of the rows; never part of the record either.
  std::shared_ptr<HeldRowsCounter> held{};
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
