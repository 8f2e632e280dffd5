#pragma once

// The manager of a "redis" data source: a standalone server, a master found
// through sentinels, or a cluster. It owns one client for its own database
// and, on a standalone or sentinel connection, one more per database that a
// request names, each made on first use and kept until Close.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/platform/redis/redis_client.h"
#include "backend/platform/redis/redis_cluster.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/kv_records.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"
#include "backend/service/redis/redis_scan.h"

namespace vex {

struct redisOptions {
  RedisTopology topology{};
  std::string host{};
  std::int64_t port = 0;
  std::string db{}; // as typed; blank means 0
  std::string user{};
  SecretBytes pass{};
  std::optional<SSLConfig> ssl{};
  std::string masterName{};
  std::vector<std::string> sentinelNodes{}; // raw texts of addresses
  std::string sentinelUser{};
  SecretBytes sentinelPassword{};
  std::vector<std::string> clusterNodes{}; // raw texts of addresses
};

redisOptions redisOptionsFromParams(const ConnectParams &p);

// "redisMode" trimmed and lower-cased: "cluster" and "sentinel" are
// themselves, anything else standalone.
RedisTopology redisTopologyFromParams(const ConnectParams &params);

// Splits at commas, blanks and newlines; a field without ":" gets the port.
std::vector<std::string> parseAddrs(const std::vector<std::string> &texts, int defaultPort);

// The command interface of every client the manager hands out.
using redisCmdable = redis::Cmdable;

class RedisManager : public KVManager {
public:
  // Settings of the manager's clients, fixed at construction (for tests).
  struct Tuning {
    std::chrono::milliseconds connectDeadline{10000};
    std::chrono::milliseconds dialTimeout{10000};
    std::chrono::milliseconds readTimeout{30000};
    std::chrono::milliseconds writeTimeout{30000};
    clusterScanSessions::NowFn now; // the scan store's clock
  };

  RedisManager(std::string uuid, RedisTopology topology, std::int64_t db, const Tuning &tuning);
  ~RedisManager() override;

  // Connector
  bool Close() override;
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;

  // KVManager
  Result<WriteResult> AddValue(const ContextPtr &ctx, const KeyWriteRequest &req) override;
  Result<WriteResult> DeleteKeys(const ContextPtr &ctx, const KeyDeleteRequest &req) override;
  Result<KeyValue> GetValue(const ContextPtr &ctx, const ValueRequest &req) override;
  Result<KeyMetaList> KeyMeta(const ContextPtr &ctx, std::int64_t db,
                              const std::vector<Bytes> &keys) override;
  Result<WriteResult> RemoveValue(const ContextPtr &ctx, const KeyWriteRequest &req) override;
  Result<WriteResult> RenameKey(const ContextPtr &ctx, const KeyRenameRequest &req) override;
  Result<CommandResult> RunCommand(const ContextPtr &ctx, std::int64_t db,
                                   const std::vector<std::string> &argv) override;
  Result<KeyScanResult> ScanKeys(const ContextPtr &ctx, const KeyScanRequest &req) override;
  Result<WriteResult> SetTTL(const ContextPtr &ctx, const KeyWriteRequest &req) override;
  Result<WriteResult> SetValue(const ContextPtr &ctx, const KeyWriteRequest &req) override;
  Result<std::vector<StreamConsumer>> StreamConsumers(const ContextPtr &ctx,
                                                      const StreamRequest &req) override;
  Result<StreamPage> StreamEntries(const ContextPtr &ctx, const StreamRequest &req) override;
  Result<std::vector<StreamGroup>> StreamGroups(const ContextPtr &ctx,
                                                const StreamRequest &req) override;
  Result<std::vector<StreamPendingEntry>> StreamPending(const ContextPtr &ctx,
                                                        const StreamRequest &req) override;

  std::int64_t currentDB();
  // The client for database db; clients live until Close, so there is no
  // release step beyond dropping the pointer.
  Result<std::shared_ptr<redisCmdable>> conn(const ContextPtr &ctx, std::int64_t db);
  // A stream operation's or an edit's key and the client for db: decodeKey
  // of keyRaw first, then conn, each error returned in that order.
  struct keyedClient {
    std::string key;
    std::shared_ptr<redisCmdable> client;
  };
  Result<keyedClient> keyConn(const ContextPtr &ctx, std::int64_t db, std::string_view keyRaw);
  // SELECT of the console: checks that the database can be reached and
  // answers its index, leaving the manager's own database as it is.
  CommandResult selectDB(const ContextPtr &ctx, const std::vector<std::string> &argv);
  bool isCluster() const { return topology_ == kRedisTopologyCluster; }
  Result<std::vector<std::string>> masterAddrs(const ContextPtr &ctx);
  Result<std::shared_ptr<redisCmdable>> masterClient(const ContextPtr &ctx,
                                                     const std::string &address);
  const std::string &uuid() const { return uuid_; }

private:
  friend Result<std::shared_ptr<RedisManager>>
  NewRedisManager(const std::string &uuid, const redisOptions &opts, const Tuning &tuning);
  Result<KeyScanResult> scanStandaloneKeys(const ContextPtr &ctx, const KeyScanRequest &req,
                                           const std::string &pattern);
  Result<KeyScanResult> scanClusterKeys(const ContextPtr &ctx, const KeyScanRequest &req,
                                        const std::string &pattern);
  std::int64_t clusterDBSize(const ContextPtr &ctx, const std::vector<std::string> &masters);
  // Runs fn with each master's client; fails on a manager that is not a
  // cluster or is closed.
  Status forEachMaster(const ContextPtr &ctx,
                       const std::function<void(const std::shared_ptr<redis::Client> &)> &fn);

  // The type of keys whose values were read lately, by database and key, so
  // that the next page of a value asks TYPE in the same round trip as the
  // page itself; a guess the TYPE reply contradicts costs the round trip it
  // saved. Bounded: the map starts afresh when full.
  std::optional<std::string> knownType(std::int64_t db, std::string_view key);
  void rememberType(std::int64_t db, std::string_view key, const std::string &type);
  void forgetType(std::int64_t db, std::string_view key);

  const std::string uuid_;
  const RedisTopology topology_;
  const Tuning tuning_;
  std::shared_mutex mu_; // guards client_, cluster_, closed_, db_ and dbClients_
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<redis::ClusterClient> cluster_;
  bool closed_ = false;
  std::int64_t db_ = 0;
  std::map<std::int64_t, std::shared_ptr<redis::Client>> dbClients_;
  clusterScanSessions scans_;
  std::mutex typesMu_; // guards types_
  std::unordered_map<std::string, std::string> types_;
};

Result<std::shared_ptr<RedisManager>> NewRedisManager(const std::string &uuid,
                                                      const redisOptions &opts,
                                                      const RedisManager::Tuning &tuning = {});

} // namespace vex
