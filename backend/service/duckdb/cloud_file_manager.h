#pragma once

// The "cloud-file" data source: one file in an object store or behind an
// HTTP(S) address, queried through DuckDB's remote readers as a view, with
// the provider's credentials given to DuckDB as a temporary secret that lives
// in the database until it closes (a database file keeps the view, never the
// secret).
//
// The one secret of the connection (secret key, bearer token, header value,
// connection string or client secret) goes only into the secret statement,
// quoted as a literal; the statement is held in wiped memory, never logged,
// and DuckDB's error texts are masked before anyone sees them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
#include "backend/service/duckdb/duckdb_manager.h"
#include "backend/service/duckdb/file_views.h"
#include "backend/service/records.h"

namespace vex {

// A DuckDB manager that remembers its provider; only the name of its schema
// tree differs ("duckdb:" + the provider).
class CloudFileDBManager final : public DuckDBManager {
public:
  CloudFileDBManager(std::shared_ptr<SqlPool> pool, std::string uuid, std::string provider);

  Result<DatabaseInfo> GetDatabaseInfo(const ContextPtr &ctx) override;
  const std::string &provider() const { return provider_; }

private:
  const std::string provider_;
};

// Connects a "cloud-file" source: the secret, then the view, then the ETag
// setting, which this source cannot do without. Any failure after the
// database opened closes it before it is reported.
Result<std::shared_ptr<CloudFileDBManager>>
NewCloudFileDBManager(const std::string &uuid, const std::string &path, const std::string &dbPath,
                      const std::string &tableName, const std::optional<CloudConnection> &cloud,
                      const SecretBytes &secret,
                      const DuckDBConnectSteps &steps = DefaultDuckDBConnectSteps());

// "INSTALL azure;" then "LOAD azure;".
Status loadAzureExtension(const std::shared_ptr<SqlPool> &db);

// The statement that creates the provider's secret; empty when the provider
// needs none ("http" without authentication).
Result<SecretBytes> buildCloudSecretSQL(const CloudConnection &cloud, std::string_view secret);

// The access key id and the secret quoted as literals.
struct QuotedKeySecret {
  std::string keyId;
  SecretBytes secret;
};
Result<QuotedKeySecret> quoteKeySecret(std::string_view accessKeyId, std::string_view secret);

// The view over the remote file, named tableName or "data"; an existing view
// of that name is kept.
Result<std::string> buildCloudViewSQL(std::string_view path, std::string_view tableName);

// message with every occurrence of the secret, in its quoted form (each "'"
// doubled) and as it is, replaced by "***".
std::string redactSecret(std::string_view message, std::string_view secret);

} // namespace vex
