/*
 * Builds the program's single shared engine table, along with helpers that pull engine-specific
 * settings out of a connection request. BuiltinEngines constructs the registry in a function-local
 * static on the first call, which the language initializes once even across threads, so every
 * caller shares the same const table. Each entry pairs an engine's facts with a lambda that calls
 * that engine's manager factory and converts its result with AsConnector. The DuckDB read-only
 * wrapper is set beside the entries, and cloudSettingsFromParams and sheetsFromParams feed the
 * cloud-file and file constructors.
 */
#include "backend/service/engine_registry.h"

#include "backend/service/cassandra/cassandra_manager.h"
#include "backend/service/cloudwatch/cloudwatch_manager.h"
#include "backend/service/duckdb/cloud_file_manager.h"
#include "backend/service/duckdb/duckdb_manager.h"
#include "backend/service/duckdb/duckdb_readonly.h"
#include "backend/service/duckdb/file_views.h"
#include "backend/service/dynamodb/dynamodb_manager.h"
#include "backend/service/mysql/mysql_manager.h"
#include "backend/service/postgres/postgres_manager.h"
#include "backend/service/redis/redis_commands.h"
#include "backend/service/redis/redis_manager.h"
#include "backend/service/sqlite/sqlite_manager.h"
#include "backend/service/twin_uuid.h"

namespace vex {

std::shared_ptr<const EngineRegistry> BuiltinEngines() {
  static const std::shared_ptr<const EngineRegistry> registry = [] {
    auto r = std::make_shared<EngineRegistry>();
    // One entry per engine. The engines that are not part of the program yet
    // have their facts and no constructor, so their words answer "unsupported
    // data source type" and their twins and tests behave as they will.
    using enum TwinKind;
    using enum TestKind;
    using enum ParamPlaceholderStyle;
    // cassandra and scylladb share the Cassandra manager and CQL placeholders. cloud-file and file
    // keep the NoTest default, and redis keeps NoTwin. dynamodb is the only entry that lists
    // tables and redis the only one that classifies commands, which TableListing and
    // CommandClassification rely on by returning the first offering entry.
    r->engines = {
        {"cassandra", EngineEntry()
                          .Twin(ReadOnlySession)
                          .Test(TestAsIs)
                          .Placeholders(PlaceholderCQL)
                          .Build([](const std::string &u, const ConnectParams &p) {
                            return AsConnector(NewCassandraManager(u, p));
                          })},
        {"cloud-file", EngineEntry()
                           .Twin(DuckDBGuard)
                           .Library("duckdb")
                           .Build([](const std::string &u, const ConnectParams &p) {
                             // With neither cloud nor s3 set, the constructor receives nullopt for
                             // the cloud settings.
                             return AsConnector(
                                 NewCloudFileDBManager(u, p.path, p.dbPath, p.tableName,
                                                       cloudSettingsFromParams(p), p.cloudSecret));
                           })},
        {"cloudwatch", EngineEntry()
                           .Twin(ReadOnlySession)
                           .Test(TestAsIs)
                           .Library("libcurl")
                           .Build([](const std::string &u, const ConnectParams &p) {
                             return AsConnector(NewCloudWatchLogsManager(u, p));
                           })},
        {"duckdb", EngineEntry()
                       .Twin(DuckDBGuard)
                       .Test(TestAsIs)
                       .FileBacked()
                       .Library("duckdb")
                       .Build([](const std::string &u, const ConnectParams &p) {
                         return AsConnector(NewDuckDBManager(u, p.path));
                       })},
        {"dynamodb", EngineEntry()
                         .Twin(ReadOnlySession)
                         .Test(TestAsIs)
                         .Library("libcurl")
                         .Build([](const std::string &u, const ConnectParams &p) {
                           return AsConnector(NewDynamoDBManager(u, p));
                         })
                         .ListsTables(ListDynamoDBTables)},
        {"file", EngineEntry()
                     .Twin(DuckDBGuard)
                     .Library("duckdb")
                     .Build([](const std::string &u, const ConnectParams &p) {
                       // A file source without meta gets an empty sheet list.
                       return AsConnector(NewFileDBManager(
                           u, p.path, p.dbPath, p.tableName,
                           sheetsFromParams(p).value_or(std::vector<std::string>{})));
                     })},
        {"mysql", EngineEntry()
                      .Twin(ReadOnlySession)
                      .Test(TestAsIs)
                      .Library("libmariadb")
                      .Build([](const std::string &u, const ConnectParams &p) {
                        return AsConnector(NewMySQLManager(u, p.host, p.port, p.db, p.user, p.pass,
                                                           p.readonly, p.ssl));
                      })},
        {"postgres", EngineEntry()
                         .Twin(ReadOnlySession)
                         .Test(TestAsIs)
                         .Placeholders(PlaceholderDollar)
                         .Library("libpq")
                         .Build([](const std::string &u, const ConnectParams &p) {
                           return AsConnector(NewPostgresManager(u, p.host, p.port, p.db, p.user,
                                                                 p.pass, p.readonly, p.ssl));
                         })},
        {"redis", EngineEntry()
                      .Test(TestAsIs)
                      .Build([](const std::string &u, const ConnectParams &p) {
                        return AsConnector(NewRedisManager(u, redisOptionsFromParams(p)));
                      })
                      .ClassifiesCommands(ClassifyCommandArgs)},
        {"scylladb", EngineEntry()
                         .Twin(ReadOnlySession)
                         .Test(TestAsIs)
                         .Placeholders(PlaceholderCQL)
                         .Build([](const std::string &u, const ConnectParams &p) {
                           return AsConnector(NewCassandraManager(u, p));
                         })},
        {"sqlite", EngineEntry()
                       .Twin(ReadOnlySession)
                       .Test(TestReadOnly)
                       .FileBacked()
                       .Library("sqlite3")
                       .Build([](const std::string &u, const ConnectParams &p) {
                         // The sqlite manager is told whether its uuid belongs to a twin.
                         return AsConnector(NewSQLiteManager(u, p.path, p.readonly, IsTwinUUID(u)));
                       })},
    };
    // Wraps a DuckDB-backed source's base manager to serve its DuckDBGuard twin.
    r->duckDBReadOnly = [](const std::string &u, const std::shared_ptr<duckDBBacked> &b) {
      return AsConnector(NewDuckDBReadOnlyManager(u, b));
    };
    return r;
  }();
  return registry;
}

std::optional<CloudConnection> cloudSettingsFromParams(const ConnectParams &params) {
  if (params.cloud) {
    // The newer cloud record wins as it stands; s3 is read only when cloud is absent.
    return params.cloud;
  }
  if (params.s3) {
    // Translates the older s3 settings into an aws-s3 record carrying only the profile name and
    // access key id.
    CloudConnection c;
    c.provider = kProviderAwsS3;
    c.profileName = params.s3->profileName;
    c.accessKeyId = params.s3->accessKeyId;
    return c;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> sheetsFromParams(const ConnectParams &params) {
  if (!params.meta) {
    return std::nullopt;
  }
  // When meta is present, its excelSheets are returned as they stand.
  return params.meta->excelSheets;
}

} // namespace vex
