#pragma once

// The manager of "cassandra" and "scylladb" data sources over our CQL
// client: options from the connection request, sessions opened under a
// deadline, USE by swapping sessions, paged statements, statement lists
// with their partial-failure messages, and the schema tree.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/platform/cql/cql_client.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/cassandra/cql_paging.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"
#include "backend/service/tls_config.h"

namespace vex {

struct cqlTLSOptions {
  std::string caCertPath;
  std::string clientCertPath;
  std::string clientKeyPath;
  bool verifyHostname = true;
  std::vector<std::string> contactHosts;
};

struct cassandraOptions {
  std::vector<std::string> nodes;
  std::string keyspace;
  std::string user;
  SecretBytes password;
  std::string localDatacenter;
  std::uint16_t consistency = cql::kLocalOne;
  std::int64_t fetchSize = 500;
  std::chrono::seconds connectTimeout{15};
  std::chrono::seconds requestTimeout{11};
  std::optional<cqlTLSOptions> tls;
};

Result<cassandraOptions> cassandraOptionsFromParams(const ConnectParams &params);
// (host, dial text).
Result<std::pair<std::string, std::string>> cqlContactPoint(const std::string &token,
                                                            int defaultPort);
std::string cqlKeyspaceName(const std::string &text);
// A name between double quotes without them, each doubled quote made one.
std::string cqlUnquoteName(std::string_view quoted);
Result<std::uint16_t> cqlConsistency(const ConnectParams &params);
Result<cql::ClusterConfig> cqlClusterConfig(const cassandraOptions &options,
                                            const std::string &keyspace);

// The client's TLS settings: a context without verification of its own and
// verify, which checks the chain and the names inside the handshake.
struct cqlTLSSettings {
  std::shared_ptr<SSL_CTX> context;
  std::shared_ptr<const TLSTrustedRoots> roots; // none: the system's
};
Result<cqlTLSSettings> cqlTLSConfig(const cqlTLSOptions &options);
Status cqlVerifyPeer(const cqlTLSOptions &options, const TLSTrustedRoots *roots,
                     const std::string &nodeAddress, const std::vector<std::string> &derChain);

Result<std::shared_ptr<cql::Session>> cqlOpenSession(const cql::ClusterConfig &config,
                                                     std::chrono::milliseconds deadline);

// The texts of the first column of every row, all pages, at consistency ONE;
// every page from the control connection's node when onControlNode is set.
Status cqlScanAll(const ContextPtr &ctx, cql::Session &session, const std::string &query,
                  const std::function<bool(const std::vector<cql::ColumnSpec> &,
                                           const std::vector<cql::CellRef> &)> &row,
                  bool onControlNode = false);

bool cqlRefusedByServer(const Error &err);
std::string cqlErrorText(const ContextPtr &ctx, const Error &err);
bool cqlIsBatch(const std::string &statement);

class CassandraManager : public cursorManager,
                         public std::enable_shared_from_this<CassandraManager> {
public:
  CassandraManager(std::string uuid, std::string sourceType, bool readonly,
                   cassandraOptions options);
  ~CassandraManager() override;

  bool Close() override;
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;
  Result<std::shared_ptr<ManagedTransaction>> BeginManagedTx(const ContextPtr &ctx) override;
  DBResult Execute(const ContextPtr &ctx, const std::string &sql,
                   const std::vector<Value> &args) override;
  DBResult ExecuteUpdates(const ContextPtr &ctx,
                          const std::vector<std::string> &statements) override;
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  DBResult ExecutePage(const ContextPtr &ctx, const std::string &sql, std::int64_t pageSize,
                       std::int64_t offset, const std::vector<Value> &args) override;
  bool IsReadOnly(const std::string &sql) override;

  // Opens the first session; the constructor leaves the manager closed.
  Status open();
  Status use(const std::string &statement);

  struct Users {
    std::mutex mu; // guards n
    std::condition_variable cv;
    int n = 0;
  };
  struct Held {
    std::shared_ptr<cql::Session> session;
    std::string keyspace;
    std::shared_ptr<Users> users;
    ~Held();
  };
  std::unique_ptr<Held> acquire();

private:
  Result<std::shared_ptr<cql::Session>> openSession(const std::string &keyspace);
  DBResult run(const ContextPtr &ctx, const std::string &sql, const std::vector<Value> &args,
               std::int64_t pageSize, std::int64_t offset, bool paged);
  // A conditional statement or batch whose condition was not met is an
  // answer, not a failure: the run goes on and note says what was not
  // applied.
  Status runBatch(const ContextPtr &ctx, cql::Session &s, const std::vector<std::string> &stmts,
                  std::string &note);
  Status runInOrder(const ContextPtr &ctx, cql::Session &s, const std::vector<std::string> &stmts,
                    std::string &note);

  const std::string uuid_;
  const std::string sourceType_;
  const bool readonly_;
  cassandraOptions options_;
  cqlPagingStates cursors_;

  std::shared_mutex mu_; // guards session_, keyspace_, users_
  std::shared_ptr<cql::Session> session_;
  std::string keyspace_;
  std::shared_ptr<Users> users_;
};

Result<std::shared_ptr<CassandraManager>> NewCassandraManager(const std::string &uuid,
                                                              const ConnectParams &params);

// The schema tree (cql_introspection.cpp).
Result<DatabaseInfo> cqlLoadSchema(const ContextPtr &ctx, cql::Session &session);
DatabaseInfo cqlAddEditKeys(DatabaseInfo info);
std::string cqlVersion(const ContextPtr &ctx, cql::Session &session, const std::string &sourceType);

} // namespace vex
