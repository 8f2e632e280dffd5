#pragma once

// The manager of "cassandra" and "scylladb" data sources over our CQL
// client: options from the connection request, sessions opened under a
// deadline, USE by swapping sessions, paged statements, statement lists
// with their partial-failure messages, and the schema tree.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/cql/cql_client.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/cassandra/cql_paging.h"
#include "backend/service/records.h"
#include "backend/service/statement_policy.h"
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

class CassandraManager : public PagedStatementPolicy,
                         public std::enable_shared_from_this<CassandraManager> {
public:
  CassandraManager(std::string uuid, std::string sourceType, bool readonly,
                   cassandraOptions options);
  ~CassandraManager() override;

  bool Close() override;
  std::string GetVersion(const ContextPtr &ctx) override;
  bool IsConnected() override;
  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  bool IsReadOnly(const std::string &sql) override;

  // Opens the first session; the constructor leaves the manager closed.
  Status open();
  Status use(const std::string &statement);

  // The holders of one session. A session a USE replaced waits in retired
  // for the last of them, who closes it.
  struct Users {
    std::mutex mu; // guards n and retired
    int n = 0;
    std::shared_ptr<cql::Session> retired;
  };
  struct Held {
    std::shared_ptr<cql::Session> session;
    std::string keyspace;
    std::shared_ptr<Users> users;
    ~Held();
  };
  std::unique_ptr<Held> acquire();

protected:
  Result<StatementOutcome> runStatement(StatementRun &run) override;
  Result<StatementOutcome> runPage(StatementRun &run, std::int64_t pageSize,
                                   std::int64_t offset) override;
  std::optional<Error> refuseList(const std::vector<std::string> &statements) override;
  std::string_view trimInList(std::string_view statement) const override;
  std::optional<std::string> refuseInList(std::string_view trimmed,
                                          const std::string &given) override;
  Result<ListOutcome> runStatementList(const ContextPtr &ctx, const StatementList &list) override;
  Result<std::shared_ptr<ManagedTransaction>> beginTransaction(const ContextPtr &ctx) override;

private:
  Result<std::shared_ptr<cql::Session>> openSession(const std::string &keyspace);
  Result<StatementOutcome> execute(StatementRun &run, bool paged, std::int64_t pageSize,
                                   std::int64_t offset);
  // A conditional statement or batch whose condition was not met is an
  // answer, not a failure: the run goes on and note says what was not
  // applied.
  Status runBatch(const ContextPtr &ctx, cql::Session &s, const std::vector<std::string> &stmts,
                  std::string &note);
  Status runInOrder(const ContextPtr &ctx, cql::Session &s, const std::vector<std::string> &stmts,
                    std::string &note);

  const std::string sourceType_;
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
