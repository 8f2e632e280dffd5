#include "backend/service/engine_registry.h"

#include <cctype>

#include "backend/service/duckdb/cloud_file_manager.h"
#include "backend/service/duckdb/duckdb_manager.h"
#include "backend/service/duckdb/duckdb_readonly.h"
#include "backend/service/duckdb/file_views.h"
#include "backend/service/dynamodb/dynamodb_manager.h"
#include "backend/service/mysql/mysql_manager.h"
#include "backend/service/postgres/postgres_manager.h"
#include "backend/service/sqlite/sqlite_manager.h"

namespace vex {

std::shared_ptr<const EngineRegistry> BuiltinEngines() {
  static const std::shared_ptr<const EngineRegistry> registry = [] {
    auto r = std::make_shared<EngineRegistry>();
    // One entry per engine: the type word and a call of its constructor with
    // the fields it takes. Engines that are not part of the program yet are
    // simply absent, so their words answer "unsupported data source type".
    r->engines = {
        {"cloud-file",
         [](const std::string &u, const ConnectParams &p) {
           return AsConnector(NewCloudFileDBManager(u, p.path, p.dbPath, p.tableName,
                                                    cloudSettingsFromParams(p), p.cloudSecret));
         }},
        {"duckdb",
         [](const std::string &u, const ConnectParams &p) {
           return AsConnector(NewDuckDBManager(u, p.path));
         }},
        {"dynamodb",
         [](const std::string &u, const ConnectParams &p) {
           return AsConnector(NewDynamoDBManager(u, p));
         }},
        {"file",
         [](const std::string &u, const ConnectParams &p) {
           return AsConnector(
               NewFileDBManager(u, p.path, p.dbPath, p.tableName,
                                sheetsFromParams(p).value_or(std::vector<std::string>{})));
         }},
        {"mysql",
         [](const std::string &u, const ConnectParams &p) {
           return AsConnector(
               NewMySQLManager(u, p.host, p.port, p.db, p.user, p.pass, p.readonly, p.ssl));
         }},
        {"postgres",
         [](const std::string &u, const ConnectParams &p) {
           return AsConnector(
               NewPostgresManager(u, p.host, p.port, p.db, p.user, p.pass, p.readonly, p.ssl));
         }},
        {"sqlite",
         [](const std::string &u, const ConnectParams &p) {
           return AsConnector(NewSQLiteManager(u, p.path, p.readonly));
         }},
    };
    r->duckDBReadOnly = [](const std::string &u, const std::shared_ptr<duckDBBacked> &b) {
      return AsConnector(NewDuckDBReadOnlyManager(u, b));
    };
    return r;
  }();
  return registry;
}

RedisTopology redisTopologyFromParams(const ConnectParams &params) {
  std::string_view mode = params.redisMode;
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!mode.empty() && isSpace(mode.front())) {
    mode.remove_prefix(1);
  }
  while (!mode.empty() && isSpace(mode.back())) {
    mode.remove_suffix(1);
  }
  std::string lower(mode);
  for (char &c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == kRedisTopologyCluster) {
    return kRedisTopologyCluster;
  }
  if (lower == kRedisTopologySentinel) {
    return kRedisTopologySentinel;
  }
  return kRedisTopologyStandalone;
}

std::optional<CloudConnection> cloudSettingsFromParams(const ConnectParams &params) {
  if (params.cloud) {
    return params.cloud;
  }
  if (params.s3) {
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
  return params.meta->excelSheets;
}

} // namespace vex
